# One CTest test per case of a test script built on the boot-test rig
# (tests/qemu/rig.py): the script lists its cases with --list and runs one
# with --build BUILD CASE. Tests are named PREFIX.CASE.
function(add_case_tests prefix script timeout)
    execute_process(COMMAND ${PYTHON3} ${script} --list
        OUTPUT_VARIABLE cases RESULT_VARIABLE listed OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(listed)
        message(FATAL_ERROR "${script} --list failed")
    endif()
    string(REPLACE "\n" ";" cases "${cases}")
    foreach(c ${cases})
        add_test(NAME ${prefix}.${c} COMMAND ${PYTHON3} ${script} --build ${CMAKE_BINARY_DIR} ${c})
        set_tests_properties(${prefix}.${c} PROPERTIES TIMEOUT ${timeout})
    endforeach()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
endfunction()
