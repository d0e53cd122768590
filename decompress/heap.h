// The boot heap: a bump allocator over the 64 KiB above the boot stack, for
// the XZ decoder's state. Blocks carry no header; frees only count down, and
// the whole heap is free again when the count reaches zero.
#ifndef TOVRA_DECOMPRESS_HEAP_H
#define TOVRA_DECOMPRESS_HEAP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A 4-byte aligned block that ends strictly below the heap end (an end of 0
// is 4 GiB), or NULL.
void *boot_malloc(int32_t size);
void boot_free(void *block);

#ifdef __cplusplus
}
#endif

#endif
