// Runs before the image has fixed itself up: no global variable, no heap, a
// few hundred bytes of the boot stack; its texts are reached relative to the
// program counter.
#include "decompress/memory_start.h"

#include "decompress/libfdt_cxx.h"

namespace {

constexpr uint32_t no_region = 0xffffffff;

// Cells are big-endian, read a byte at a time.
uint32_t cell(const fdt32_t *cells, int i)
{
    auto *p = reinterpret_cast<const uint8_t *>(cells + i);
    return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

bool is_memory_node(const void *tree, int node)
{
    auto *type = static_cast<const char *>(fdt_getprop(tree, node, "device_type", nullptr));
    return type && strcmp(type, "memory") == 0;
}

}  // namespace

extern "C" {

bool sound_tree(const void *tree)
{
    uintptr_t start = reinterpret_cast<uintptr_t>(tree);
    return tree && !(start & 7) && fdt_check_header(tree) == 0 && !(fdt_off_mem_rsvmap(tree) & 7)
           && !(fdt_off_dt_struct(tree) & 3) && fdt_num_mem_rsv(tree) >= 0
           && start + static_cast<uint64_t>(fdt_totalsize(tree)) <= uint64_t(1) << 32;
}

uint32_t root_cell_count(const void *tree, const char *name)
{
    int root = fdt_path_offset(tree, "/");
    if (root < 0)
        return 1;
    int len;
    auto *value = static_cast<const fdt32_t *>(fdt_getprop(tree, root, name, &len));
    if (!value || len <= 3)
        return 1;
    return cell(value, 0);
}

uint32_t choose_memory_start(uint32_t guess, const void *tree)
{
    if (!sound_tree(tree))
        return guess;

    uint32_t a = root_cell_count(tree, "#address-cells");
    uint32_t s = root_cell_count(tree, "#size-cells");
    if (a == 0 || a > 2 || s == 0 || s > 2)
        return guess;

    int node = fdt_next_node(tree, -1, nullptr);
    if (node < 0)
        return guess;

    uint32_t lowest = no_region;
    for (; node >= 0; node = fdt_next_node(tree, node, nullptr)) {
        if (!is_memory_node(tree, node))
            continue;
        int len;
        auto *regs = static_cast<const fdt32_t *>(fdt_getprop(tree, node, "tovra,usable-memory", &len));
        if (!regs)
            regs = static_cast<const fdt32_t *>(fdt_getprop(tree, node, "reg", &len));
        // Whole entries only; a trailing part of one is ignored.
        const uint32_t entry_bytes = 4 * (a + s);
        if (!regs)
            continue;
        for (uint32_t left = len; left >= entry_bytes; left -= entry_bytes, regs += a + s) {
            uint64_t size = cell(regs, a);
            if (s == 2)
                size = size << 32 | cell(regs, a + 1);
            if (size == 0 || (a == 2 && cell(regs, 0) != 0))
                continue;
            uint32_t base = cell(regs, a - 1);
            if (guess >= base && guess < static_cast<uint64_t>(base) + size)
                return guess;
            if (base < lowest)
                lowest = base;
        }
    }
    // No 2 MiB boundary lies above a base past 0xffe00000 in 32 bits.
    if (lowest == no_region || lowest > 0xffe00000)
        return guess;
    return ((lowest - 1) | 0x1fffff) + 1;
}

}  // extern "C"
