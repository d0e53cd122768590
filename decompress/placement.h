// Where the kernel and the image's moved copy may lie beside the device tree
// that the boot loader passed. Both routines run before the image has fixed
// itself up, like the memory-start check: no global variable, no heap, a few
// hundred bytes of the boot stack, texts reached relative to the program
// counter. A tree is taken into account only when it is sound (sound_tree,
// memory_start.h); any other r2 is boot data of another kind.
#ifndef TOVRA_DECOMPRESS_PLACEMENT_H
#define TOVRA_DECOMPRESS_PLACEMENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Halts, through boot_error_halt, when the decompressed kernel
// [kernel_address, kernel_address + size) would pass 4 GiB or cover a byte of
// the tree's blocks (header, reservation map, structure, strings). Its free
// space behind them may be covered: boot loaders pad trees generously.
void check_kernel_placement(uint32_t kernel_address, uint32_t size, const void *tree);

// Where the image copies itself when the kernel ending at kernel_end would
// overlap it: kernel_end + RELOCATION_HEADROOM rounded down to
// RELOCATION_ALIGNMENT, or, when the copy's span bytes from there (the
// stored image from the restart point up to its heap's end) would cover a
// byte of the tree, the tree's end rounded up to RELOCATION_ALIGNMENT. Halts
// when the copy would pass 4 GiB (its heap may end exactly there).
uint32_t relocation_destination(uint32_t kernel_end, uint32_t span, const void *tree);

#ifdef __cplusplus
}
#endif

#endif
