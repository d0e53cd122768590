// The test boot loader's parameter block, at LOADER_PARAMS in its binary;
// the boot tests write it before they start the machine.
#ifndef TOVRA_TESTS_LOADER_H
#define TOVRA_TESTS_LOADER_H

#define LOADER_MAGIC 0x444c5654     // "TVLD"
#define LOADER_PARAMS 0x20
#define LP_MAGIC 0x00
#define LP_ENTRY 0x04               // address to jump to
#define LP_R0 0x08
#define LP_R1 0x0c
#define LP_R2 0x10
#define LP_PSR 0x14                 // CPSR control byte to enter with (mode, I, F);
                                    // mode HYP stays in HYP as started
#define LP_STACK 0x18               // top of a stack for the loader's own use
#define LP_FLAGS 0x1c
#define LP_TABLES 0x20              // 16 KiB-aligned room for translation tables
#define LP_SIZE 0x24

#define LF_MMU 1                    // turn the MMU and caches on first, with an
                                    // identity map (HYP's own in HYP mode)
#define LF_QUIET 2                  // no UART: the machine has none
#define LF_HYP_DIRTY 4              // in HYP mode: other values than QEMU's
                                    // reset ones in the registers the image's
                                    // hypervisor stub sets, A, I and F unmasked

#endif
