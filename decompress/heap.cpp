#include "decompress/heap.h"

#include "image/got.h"

namespace {

// Rounded up to a word it passes 4 GiB; and it is not 0, which means that
// nothing has been handed out yet.
constexpr uint32_t heap_exhausted = 0xffffffff;

}  // namespace

extern "C" {

void *boot_malloc(int32_t size)
{
    const global_offset_table_words &got = global_offset_table;
    if (size < 0)
        return nullptr;
    uint32_t start = *got.boot_heap_start;
    uint32_t next = *got.boot_heap_next;
    if (next == 0)
        next = start;
    // Distances from the start, so that no sum can wrap and a heap that ends
    // at 4 GiB (its end wrapped to 0) has its room all the same.
    uint32_t room = *got.boot_heap_end - start;
    uint32_t block = (next + 3) & ~3u;
    uint32_t offset = block - start;
    // The block must end strictly below the heap end. A refused request
    // leaves the next position where no block can start, which refuses every
    // later request until the heap restarts.
    if (block < next || offset >= room || static_cast<uint32_t>(size) >= room - offset) {
        *got.boot_heap_next = heap_exhausted;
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
