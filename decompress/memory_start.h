// The memory-start check of the boot-loader path.
#ifndef TOVRA_DECOMPRESS_MEMORY_START_H
#define TOVRA_DECOMPRESS_MEMORY_START_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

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
