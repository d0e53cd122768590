# The image's own string routines for a host program: built freestanding as
# in the image, then renamed (tovra_memcpy, ...) so that they sit beside the C
# library's. The routines the C library does not have (has_prefix, parse_u64,
# parse_s32, ctype_table) keep their names. Makes the static library NAME.
function(add_host_string_routines name)
    get_filename_component(top ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/.. ABSOLUTE)
    set(renamed memcpy memmove memset memcmp memchr strlen strnlen strcmp strncmp
        strchr strrchr strstr __memcpy_chk __memmove_chk __memset_chk)
    set(rename_map "")
    foreach(r ${renamed})
        string(APPEND rename_map "${r} tovra_${r}\n")
    endforeach()
    set(map_file ${CMAKE_CURRENT_BINARY_DIR}/${name}-renames.txt)
    file(WRITE ${map_file} "${rename_map}")
    add_library(${name}_objects OBJECT ${top}/lib/string.cpp ${top}/lib/ctype.cpp)
    target_compile_options(${name}_objects PRIVATE -ffreestanding -fno-builtin
        $<$<CXX_COMPILER_ID:GNU>:-fno-tree-loop-distribute-patterns>)
    set(object ${CMAKE_CURRENT_BINARY_DIR}/${name}-renamed.o)
    add_custom_command(OUTPUT ${object}
        COMMAND ld -m elf_i386 -r -o ${object} $<TARGET_OBJECTS:${name}_objects>
        COMMAND objcopy --redefine-syms=${map_file} ${object}
        DEPENDS ${name}_objects $<TARGET_OBJECTS:${name}_objects>
        COMMAND_EXPAND_LISTS VERBATIM)
    add_library(${name} STATIC ${object})
    set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX)
endfunction()
