# The image's objects for the target, and the test programs that run on it.
# The image itself is linked by the packer, around the payload it is given.

set(DEPS_DIR ${CMAKE_SOURCE_DIR}/deps)
# The flags below are all there is: no build-type defaults on top of them.
foreach(lang C CXX ASM)
    set(CMAKE_${lang}_FLAGS_RELEASE "")
endforeach()
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

# Everything is position independent and reaches its data relative to the
# program counter: hidden visibility for every declaration, so that only
# what is reached through the image's own global offset table is not.
set(TARGET_ARCH_FLAGS -marm -march=armv7-a -mfloat-abi=soft -mno-unaligned-access)
set(TARGET_CODE_FLAGS
    ${TARGET_ARCH_FLAGS} -ffreestanding -fpic -ffunction-sections -fdata-sections
    -fno-common -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
    $<$<COMPILE_LANGUAGE:C,CXX>:-include$<SEMICOLON>${CMAKE_SOURCE_DIR}/image/hidden.h>
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions$<SEMICOLON>-fno-rtti$<SEMICOLON>-fno-threadsafe-statics$<SEMICOLON>-fno-use-cxa-atexit>
    -Os)
set(TARGET_WARNINGS -Wall -Wextra -Werror)

include_directories(
    ${CMAKE_SOURCE_DIR}
    ${CMAKE_SOURCE_DIR}/decompress     # libfdt_env.h, xz_config.h
    ${DEPS_DIR}/libfdt
    ${DEPS_DIR}/xz)

# The libraries, as their sources stand.
include(${CMAKE_SOURCE_DIR}/cmake/dependency_sources.cmake)
add_library(libfdt OBJECT ${LIBFDT_SOURCES})
# The library declares fdt_ro_probe_ as returning int and defines it as
# returning int32_t: the same on hosts, where int32_t is int, but not here,
# where it is long. Both are 32-bit words to the procedure call standard, so
# the library is built with the hosts' int32_t.
target_compile_options(libfdt PRIVATE ${TARGET_CODE_FLAGS} -w -U__INT32_TYPE__ -D__INT32_TYPE__=int)

add_library(xz_embedded OBJECT ${XZ_SOURCES})
target_compile_options(xz_embedded PRIVATE ${TARGET_CODE_FLAGS} -w)
# Decoding is nearly all of the boot, and nearly all of decoding is the LZMA
# loop: at -O3 it runs 14% fewer instructions to the kernel than at -Os (-O2
# alone gains nothing) for 864 bytes of code. The stream and BCJ code gain
# nothing from it and stay small. The CRC-32 over the kernel gains 0.3% at
# -O2 for 36 bytes. Measured with tools/bench.
set_source_files_properties(${DEPS_DIR}/xz/xz_dec_lzma2.c PROPERTIES COMPILE_OPTIONS -O3)

include(${CMAKE_SOURCE_DIR}/cmake/stub_sources.cmake)

# What the decoder calls besides itself: the CRC-32, the boot heap and the
# string routines. The benchmark's floor harness links these same objects.
add_library(decoder_support OBJECT
    decompress/crc32.cpp
    decompress/heap.cpp
    lib/string.cpp)
target_compile_options(decoder_support PRIVATE ${TARGET_CODE_FLAGS} ${TARGET_WARNINGS})
set_source_files_properties(decompress/crc32.cpp PROPERTIES COMPILE_OPTIONS -O2)

add_library(image_code OBJECT
    image/header.S
    image/layout.S
    boot/entry.S
    boot/cache.S
    boot/minihyp.S
    decompress/halt.S
    decompress/boot_putc.cpp
    decompress/decompress.cpp
    decompress/kernel_size.cpp
    decompress/memory_start.cpp
    decompress/placement.cpp
    decompress/traps.cpp
    lib/ctype.cpp
    lib/divide.cpp
    stub/cpu_registers.S
    ${STUB_SOURCES})
target_compile_options(image_code PRIVATE ${TARGET_CODE_FLAGS} ${TARGET_WARNINGS})
# No loop of the string routines may be turned back into a call to itself.
set_source_files_properties(lib/string.cpp PROPERTIES COMPILE_OPTIONS "-fno-builtin;-fno-tree-loop-distribute-patterns")

set(IMAGE_OBJECT_LIBRARIES image_code decoder_support libfdt xz_embedded)

# The linker script, through the preprocessor for the shared layout numbers.
add_custom_command(OUTPUT image.ld
    COMMAND ${CMAKE_C_COMPILER} -E -P -x c -I${CMAKE_SOURCE_DIR} -D__ASSEMBLER__
            ${CMAKE_SOURCE_DIR}/image/image.ld.S -o image.ld
    DEPENDS image/image.ld.S image/layout.h image/got.h stub/data_objects.h
    VERBATIM)

# The list of objects the packer links, rewritten whenever one changes.
set(objects_list "")
foreach(lib ${IMAGE_OBJECT_LIBRARIES})
    string(APPEND objects_list "$<JOIN:$<TARGET_OBJECTS:${lib}>,\n>\n")
endforeach()
file(GENERATE OUTPUT image-objects.list CONTENT "${objects_list}")
set(object_deps "")
foreach(lib ${IMAGE_OBJECT_LIBRARIES})
    list(APPEND object_deps $<TARGET_OBJECTS:${lib}>)
endforeach()
add_custom_command(OUTPUT image-objects.txt
    COMMAND ${CMAKE_COMMAND} -E copy image-objects.list image-objects.txt
    DEPENDS ${object_deps} ${CMAKE_CURRENT_BINARY_DIR}/image-objects.list
    VERBATIM)
add_custom_target(image_objects ALL DEPENDS image-objects.txt image.ld)

add_subdirectory(tests/probe)
add_subdirectory(tests/loader)
add_subdirectory(tests/hyp)
add_subdirectory(tests/cache)
add_subdirectory(bench/floor)
