// The memory-start check of the boot-loader path, and what in r2 it and the
// kernel's and the copy's placement take for a device tree.
#ifndef TOVRA_DECOMPRESS_MEMORY_START_H
#define TOVRA_DECOMPRESS_MEMORY_START_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Whether tree is a device tree that may be read in place: 8-byte aligned,
// with a header that libfdt accepts, a reservation map at an 8-byte offset
// and with its closing entry, a structure block at a 4-byte offset, and no
// byte past 4 GiB. libfdt reads the header, the map and the structure's
// tags with aligned loads, which fault on anything less aligned with the MMU
// off. Any other r2 is boot data of another kind: it is neither read nor
// kept clear of.
bool sound_tree(const void *tree);

// The memory start: guess when a usable memory region of the tree contains it
// or when there is no usable tree; otherwise the lowest usable region's base
// rounded up to 2 MiB. Reads the tree in place and changes nothing.
uint32_t choose_memory_start(uint32_t guess, const void *tree);

// The first cell of the root's property name, or 1.
uint32_t root_cell_count(const void *tree, const char *name);

#ifdef __cplusplus
}
#endif

#endif
