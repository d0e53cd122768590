// The memory-start check against device trees made with dtc.
#include <stdint.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decompress/memory_start.h"

namespace {

// The header's big-endian words, by byte offset.
uint32_t be32(const uint8_t *bytes, int at)
{
    return uint32_t(bytes[at]) << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3];
}

void put_be32(uint8_t *bytes, int at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        bytes[at + i] = uint8_t(v >> (24 - 8 * i));
}

// The tree's bytes, 8-byte aligned as a flattened tree always is.
std::vector<uint64_t> tree(const std::string &name)
{
    std::ifstream f(std::string(TOVRA_TREES) + "/" + name + ".dtb", std::ios::binary);
    EXPECT_TRUE(f) << name;
    std::string bytes{std::istreambuf_iterator<char>(f), {}};
    std::vector<uint64_t> words((bytes.size() + 7) / 8);
    memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

TEST(MemoryStart, ByTheTreesMemoryNodes)
{
    const struct {
        const char *tree;
        uint32_t guess, want;
    } cases[] = {
        // Without cell counts an entry is one address cell and one size cell.
        {"no-cells", 0x80000000, 0x80000000},
        {"no-cells", 0x00000000, 0x80000000},
        {"address-cells-3", 0x40000000, 0x40000000},
        {"size-cells-0", 0x40000000, 0x40000000},
        // Neither region holds the guess: the lowest base, rounded up to 2 MiB.
        {"two-regions", 0x10000000, 0x40200000},
        {"two-regions", 0x60000000, 0x60000000},
        {"base-zero", 0x80000000, 0x00000000},
        // Regions at or above 4 GiB are ignored, for the lowest base too.
        {"above-4g", 0x10000000, 0x80000000},
        {"size-4g", 0xf8000000, 0xf8000000},
        {"top-1g", 0xf0000000, 0xf0000000},
        {"past-4g", 0xf8000000, 0xf8000000},
        // A present usable-memory property decides alone, even when empty:
        // the node counts for nothing, and "reg" (0x40000000, 256 MiB) would
        // have made the result 0x40000000.
        {"usable-empty", 0x10000000, 0x10000000},
        {"usable-decides", 0x40000000, 0x50000000},
        {"partial-entry", 0x40000000, 0x60000000},
        {"size-zero", 0x08000000, 0x60000000},
        {"under-bus", 0x08000000, 0x70000000},
        {"other-type", 0x08000000, 0x08000000},
        {"no-memory", 0x08000000, 0x08000000},
        // No 2 MiB boundary above the base within 32 bits: the guess stays.
        {"top-base", 0x08000000, 0x08000000},
    };
    for (auto &c : cases) {
        auto t = tree(c.tree);
        EXPECT_EQ(choose_memory_start(c.guess, t.data()), c.want) << c.tree << " guess " << std::hex << c.guess;
    }
}

TEST(MemoryStart, NoUsableTreeKeepsTheGuess)
{
    EXPECT_EQ(choose_memory_start(0x40000000, nullptr), 0x40000000u);

    std::vector<uint64_t> other(64, 0x0123456789abcdefull);
    EXPECT_EQ(choose_memory_start(0x40000000, other.data()), 0x40000000u);

    // A tree not on an 8-byte boundary is not a flattened tree: not even its
    // first word is read (that could fault with the MMU off).
    auto t = tree("two-regions");
    std::vector<uint8_t> shifted(t.size() * 8 + 8);
    memcpy(shifted.data() + 4, t.data(), t.size() * 8);
    EXPECT_EQ(choose_memory_start(0x10000000, shifted.data() + 4), 0x10000000u);
    EXPECT_EQ(choose_memory_start(0x10000000, t.data()), 0x40200000u);

    // A structure block two bytes off its word boundary (moved up, the
    // strings behind it): its tags would be read with misaligned word loads.
    auto moved = tree("two-regions");
    moved.resize(moved.size() + 1);
    auto *bytes = reinterpret_cast<uint8_t *>(moved.data());
    uint32_t total = be32(bytes, 4), structure = be32(bytes, 8);
    memmove(bytes + structure + 2, bytes + structure, total - structure);
    put_be32(bytes, 4, total + 2);
    put_be32(bytes, 8, structure + 2);
    put_be32(bytes, 12, be32(bytes, 12) + 2);
    EXPECT_EQ(choose_memory_start(0x10000000, moved.data()), 0x10000000u);

    // The reservation map four bytes off its 8-byte boundary (everything
    // from it on moved up by 4): its entries are 64-bit loads.
    auto off_map = tree("two-regions");
    off_map.resize(off_map.size() + 1);
    bytes = reinterpret_cast<uint8_t *>(off_map.data());
    uint32_t map = be32(bytes, 16);
    total = be32(bytes, 4);
    memmove(bytes + map + 4, bytes + map, total - map);
    for (int field : {4, 8, 12, 16})
        put_be32(bytes, field, be32(bytes, field) + 4);
    EXPECT_EQ(choose_memory_start(0x10000000, off_map.data()), 0x10000000u);

    // A reservation map without its closing entry: it starts less than one
    // entry before the tree's end.
    auto endless = tree("two-regions");
    bytes = reinterpret_cast<uint8_t *>(endless.data());
    put_be32(bytes, 16, ((be32(bytes, 4) - 8) & ~7u));
    EXPECT_EQ(choose_memory_start(0x10000000, endless.data()), 0x10000000u);

    // A header that libfdt rejects: the walk fails, the guess stays.
    auto bad = tree("two-regions");
    reinterpret_cast<uint8_t *>(bad.data())[8] = 0xff;  // structure block far outside
    EXPECT_EQ(choose_memory_start(0x10000000, bad.data()), 0x10000000u);
}

TEST(MemoryStart, RootCellCounts)
{
    auto t = tree("above-4g");
    EXPECT_EQ(root_cell_count(t.data(), "#address-cells"), 2u);
    EXPECT_EQ(root_cell_count(t.data(), "#size-cells"), 2u);
    auto none = tree("no-cells");
    EXPECT_EQ(root_cell_count(none.data(), "#address-cells"), 1u);
    EXPECT_EQ(root_cell_count(none.data(), "#size-cells"), 1u);
}

}  // namespace
