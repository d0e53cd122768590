#include "decompress/placement.h"

#include <stddef.h>

#include "decompress/libfdt_cxx.h"
#include "decompress/memory_start.h"
#include "decompress/traps.h"
#include "image/layout.h"

namespace {

constexpr uint64_t address_space = uint64_t(1) << 32;

// A sound tree in memory: [start, end) as its header's total size gives it;
// a reader reads [start, blocks_end), the rest is free space for edits.
struct tree_extent {
    uint64_t start, blocks_end, end;
};

uint32_t max3(uint32_t a, uint32_t b, uint32_t c)
{
    uint32_t m = a > b ? a : b;
    return m > c ? m : c;
}

// A sound tree's extent; false for anything else in r2.
bool tree_extent_of(const void *tree, tree_extent *extent)
{
    if (!sound_tree(tree))
        return false;
    uint64_t start = reinterpret_cast<uintptr_t>(tree);
    // Before version 17 the header does not give the structure's size.
    uint32_t map_end = fdt_off_mem_rsvmap(tree) + (fdt_num_mem_rsv(tree) + 1) * sizeof(fdt_reserve_entry);
    uint32_t structure_end = fdt_version(tree) >= 17 ? fdt_off_dt_struct(tree) + fdt_size_dt_struct(tree)
                                                      : fdt_totalsize(tree);
    uint32_t strings_end = fdt_off_dt_strings(tree) + fdt_size_dt_strings(tree);
    *extent = {start, start + max3(map_end, structure_end, strings_end), start + fdt_totalsize(tree)};
    return true;
}

bool overlap(uint64_t a, uint64_t a_end, uint64_t b, uint64_t b_end)
{
    return a < b_end && b < a_end;
}

}  // namespace

extern "C" {

void check_kernel_placement(uint32_t kernel_address, uint32_t size, const void *tree)
{
    uint64_t kernel_end = kernel_address + static_cast<uint64_t>(size);
    if (kernel_end > address_space)
        boot_error_halt("The kernel does not fit below 4 GiB");
    tree_extent t;
    if (tree_extent_of(tree, &t) && overlap(kernel_address, kernel_end, t.start, t.blocks_end))
        boot_error_halt("The kernel would be decompressed over the device tree");
}

uint32_t relocation_destination(uint32_t kernel_end, uint32_t span, const void *tree)
{
    constexpr uint64_t round = RELOCATION_ALIGNMENT - 1;
    uint64_t dest = (kernel_end + static_cast<uint64_t>(RELOCATION_HEADROOM)) & ~round;
    tree_extent t;
    if (tree_extent_of(tree, &t) && overlap(dest, dest + span, t.start, t.end))
        dest = (t.end + round) & ~round;
    if (dest + span > address_space)
        boot_error_halt("The image's copy does not fit below 4 GiB");
    return static_cast<uint32_t>(dest);
}

}  // extern "C"
