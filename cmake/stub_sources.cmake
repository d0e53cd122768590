# The firmware boot stub's sources, relative to the top of the tree: built
# into the image, and for the host tests and the fuzz targets.
set(STUB_SOURCES
    stub/cpu.cpp
    stub/data.cpp
    stub/entry.cpp
    stub/files.cpp
    stub/graphics.cpp
    stub/handover.cpp
    stub/initrd.cpp
    stub/memory.cpp
    stub/pci.cpp
    stub/placement.cpp
    stub/random_seed.cpp
    stub/secure_boot.cpp
    stub/tpm_log.cpp
    stub/lib/cmdline.cpp
    stub/lib/console.cpp
    stub/lib/efifb.cpp
    stub/lib/options.cpp
    stub/lib/printf.cpp)
