// Quantities of the image layout shared by the linker script, the assembly
// and the C++ code. Everything else in the layout comes from the linker.
#ifndef TOVRA_IMAGE_LAYOUT_H
#define TOVRA_IMAGE_LAYOUT_H

#define TEXT_START 0x1000           // code begins here; the headers come before it
#define FILE_ALIGNMENT 0x200        // stored sections are padded to this
#define SECTION_ALIGNMENT 0x1000    // .data begins on such a boundary
#define KERNEL_TEXT_OFFSET 0x8000   // kernel address above the memory start
#define BOOT_STACK_SIZE 0x1000
#define BOOT_HEAP_SIZE 0x10000
#define BOOT_BSS_SIZE 0x418         // the decompressor's BSS, object by object below
#define PAGE_TABLE_SIZE 0x4000      // the section map below the kernel address
#define RAM_WINDOW_SIZE 0x10000000  // the section map's RAM, from 256 KiB below the map

// When the image moves out of the kernel's way, its copy goes to the kernel's
// end + RELOCATION_HEADROOM rounded down to RELOCATION_ALIGNMENT (or higher,
// past the device tree). It moves only when the kernel ends at least one byte
// past boot_fixup_and_decompress, so the copy's lowest byte lies at least
// RELOCATION_CLEARANCE (0x900 - 0xff + 1 = 0x802) bytes past it: what runs
// while it is written must lie below that.
#define RELOCATION_HEADROOM 0x900
#define RELOCATION_ALIGNMENT 0x100
#define RELOCATION_CLEARANCE (RELOCATION_HEADROOM - (RELOCATION_ALIGNMENT - 1) + 1)
#define NOP_WORD 0xe1a00000         // mov r0, r0: fills the gaps between routines

#endif
