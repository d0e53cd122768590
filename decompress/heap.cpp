#include "decompress/heap.h"

#include "image/got.h"

extern "C" {

void *boot_malloc(int32_t size)
{
    const global_offset_table_words &got = global_offset_table;
    if (size < 0)
        return nullptr;
    uint32_t next = *got.boot_heap_next;
    if (next == 0)
        next = *got.boot_heap_start;
    uint32_t end = *got.boot_heap_end;
    uint32_t block = (next + 3) & ~3u;
    // The block must end strictly below the heap end. Compared as distances
    // so that no sum can wrap; a refused request leaves the next position at
    // the end, which refuses every later request until the heap restarts.
    if (block < next || block >= end || static_cast<uint32_t>(size) >= end - block) {
        *got.boot_heap_next = end;
        return nullptr;
    }
    *got.boot_heap_next = block + size;
    ++*got.boot_heap_count;
    return reinterpret_cast<void *>(block);
}

void boot_free(void *)
{
    const global_offset_table_words &got = global_offset_table;
    if (--*got.boot_heap_count == 0)
        *got.boot_heap_next = *got.boot_heap_start;
}

}  // extern "C"
