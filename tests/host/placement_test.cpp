// The kernel's and the moved copy's places beside a device tree made with
// dtc. The routines only compare addresses: the kernel and the copy are
// numbers near the tree's own host address, never touched.
#include <stdint.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "decompress/libfdt_cxx.h"
#include "decompress/placement.h"
#include "tests/host/support.h"

namespace {

uint32_t at(const void *p)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

constexpr uint32_t padded_size = 0x10000;
constexpr uint32_t headroom = 0x900;

// The tree "two-regions" moved into a blob of padded_size bytes at a
// 256-byte boundary (where the copy's destinations fall): its blocks first,
// free space behind them.
void *place_tree(void *where)
{
    std::ifstream f(std::string(TOVRA_TREES) + "/two-regions.dtb", std::ios::binary);
    EXPECT_TRUE(f);
    std::string bytes{std::istreambuf_iterator<char>(f), {}};
    std::vector<uint64_t> raw((bytes.size() + 7) / 8);
    memcpy(raw.data(), bytes.data(), bytes.size());
    EXPECT_EQ(fdt_open_into(raw.data(), where, padded_size), 0);
    return where;
}

class TreeInMemory : public testing::Test {
protected:
    std::vector<uint8_t> storage = std::vector<uint8_t>(padded_size + 0x100);
    void *tree = nullptr;
    uint32_t start = 0, blocks_end = 0, end = 0;

    void SetUp() override
    {
        tree = place_tree(storage.data() + (0x100 - (at(storage.data()) & 0xff)));
        start = at(tree);
        blocks_end = start + fdt_off_dt_strings(tree) + fdt_size_dt_strings(tree);
        end = start + padded_size;
        ASSERT_LT(blocks_end, start + 0x200) << "the blocks are expected at the blob's start";
        host_image::reset();
    }

    // A copy of the blob to damage.
    std::vector<uint64_t> copy() const
    {
        std::vector<uint64_t> c(padded_size / 8);
        memcpy(c.data(), tree, padded_size);
        return c;
    }


    // The message the kernel's placement halts with, or "" when it passes.
    std::string kernel_halt(uint32_t kernel, uint32_t size, const void *tree)
    {
        std::string message;
        return host_image::halts([&] { check_kernel_placement(kernel, size, tree); }, &message) ? message : "";
    }

    // The copy's destination; 0 when the routine halted instead.
    uint32_t destination(uint32_t kernel_end, uint32_t span, const void *tree, std::string *message = nullptr)
    {
        uint32_t dest = 0;
        if (host_image::halts([&] { dest = relocation_destination(kernel_end, span, tree); }, message))
            return 0;
        return dest;
    }
};

const char over_tree[] = "The kernel would be decompressed over the device tree";

TEST_F(TreeInMemory, TheKernelMayNotCoverTheTreesBlocks)
{
    const struct {
        const char *what;
        uint32_t kernel, size;
        const char *message;
    } cases[] = {
        {"ending at the tree's start", start - 0x1000, 0x1000, ""},
        {"one byte more", start - 0x1000, 0x1001, over_tree},
        {"over the header", start, 4, over_tree},
        {"over the blocks' last byte", blocks_end - 1, 0x100000, over_tree},
        {"over the free space behind the blocks only", blocks_end, 0x100000, ""},
        {"across the whole tree", start - 0x8000, 0x100000, over_tree},
    };
    for (auto &c : cases)
        EXPECT_EQ(kernel_halt(c.kernel, c.size, tree), c.message) << c.what;
}

TEST_F(TreeInMemory, WhatIsNoSoundTreeIsNotAvoided)
{
    // Boot data of another kind, a tree off its 8-byte boundary, a header
    // that libfdt rejects, one that reaches past 4 GiB.
    std::vector<uint64_t> other(64, 0x0123456789abcdefull);
    std::vector<uint64_t> shifted(padded_size / 8 + 1);
    memcpy(reinterpret_cast<uint8_t *>(shifted.data()) + 4, tree, padded_size);
    auto bad = copy();
    reinterpret_cast<uint8_t *>(bad.data())[8] = 0xff;   // structure block far outside
    auto map_off = copy();
    fdt_set_off_mem_rsvmap(map_off.data(), fdt_off_mem_rsvmap(tree) + 4);
    const struct {
        const char *what;
        const void *tree;
        const char *message;
    } cases[] = {
        {"no tree", nullptr, ""},
        {"other boot data", other.data(), ""},
        {"a tree 4 bytes off", reinterpret_cast<uint8_t *>(shifted.data()) + 4, ""},
        {"a header libfdt rejects", bad.data(), ""},
        {"a reservation map off its 8-byte boundary", map_off.data(), ""},
    };
    for (auto &c : cases) {
        uint32_t tree = at(c.tree);
        EXPECT_EQ(kernel_halt(tree ? tree : start, 0x1000, c.tree), c.message) << c.what;
    }
}

TEST(KernelPlacement, TheKernelMustEndBy4GiB)
{
    host_image::reset();
    std::string message;
    EXPECT_FALSE(host_image::halts([&] { check_kernel_placement(0xffff0000, 0x10000, nullptr); }));
    EXPECT_TRUE(host_image::halts([&] { check_kernel_placement(0xffff0000, 0x10001, nullptr); }, &message));
    EXPECT_EQ(message, "The kernel does not fit below 4 GiB");
    EXPECT_TRUE(host_image::halts([&] { check_kernel_placement(0x40008000, 0xffffffff, nullptr); }));
}

TEST_F(TreeInMemory, TheCopyGoesAboveTheTreeWhenItWouldCoverAnyOfIt)
{
    constexpr uint32_t span = 0x20000;
    auto plain = [](uint32_t kernel_end) { return (kernel_end + headroom) & ~0xffu; };
    const struct {
        const char *what;
        uint32_t kernel_end;
        uint32_t want;
    } cases[] = {
        {"the copy ends at the tree's start", start - span - headroom, start - span},
        {"it would reach the tree's first byte", start - span - headroom + 0x100, end},
        {"it would cover only the free space", end - 0x1000 - headroom, end},
        {"it would start on the tree's last 256 bytes", end - 0x100 - headroom + 0xff, end},
        {"it starts at the tree's end", end - headroom, end},
        {"past the tree", end + 0x1234, plain(end + 0x1234)},
    };
    for (auto &c : cases)
        EXPECT_EQ(destination(c.kernel_end, span, tree), c.want) << c.what;
    // Without a tree the rule alone: the kernel's end + 0x900, rounded down
    // to 256 bytes.
    EXPECT_EQ(destination(0x40123456, span, nullptr), 0x40123d00u);
    EXPECT_EQ(destination(0x401236ff, span, nullptr), 0x40123f00u);
}

TEST_F(TreeInMemory, TheCopyMustEndBy4GiB)
{
    std::string message;
    // Its heap may end exactly at 4 GiB, not one byte further.
    EXPECT_EQ(destination(0xfff00000 - headroom, 0x100000, nullptr), 0xfff00000u);
    EXPECT_EQ(destination(0xfff00100 - headroom, 0x100000, nullptr, &message), 0u);
    EXPECT_EQ(message, "The image's copy does not fit below 4 GiB");
    EXPECT_EQ(destination(0xffffff00, 0x100, nullptr), 0u);          // the kernel's end + 0x900 wraps
}

// A tree high in the address space, whose header claims everything up to
// 4 GiB (its blocks are all that is read): where this 32-bit host process can
// map memory that high.
TEST(TreeAtTheTop, ATreeMayEndAt4GiBNotPastIt)
{
    void *high = MAP_FAILED;
    for (uintptr_t where : {0xc0000000u, 0xa0000000u, 0x90000000u}) {
        high = mmap(reinterpret_cast<void *>(where), padded_size, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (high != MAP_FAILED)
            break;
    }
    if (high == MAP_FAILED)
        GTEST_SKIP() << "no room for a tree above 2 GiB in this process";
    void *tree = place_tree(high);
    const uint32_t start = at(tree);
    host_image::reset();
    std::string message;

    fdt_set_totalsize(tree, 0 - start);
    EXPECT_TRUE(host_image::halts([&] { check_kernel_placement(start, 0x1000, tree); }, &message))
        << "a tree that ends at 4 GiB is sound";
    fdt_set_totalsize(tree, 0 - start + 1);
    EXPECT_FALSE(host_image::halts([&] { check_kernel_placement(start, 0x1000, tree); }))
        << "a tree past 4 GiB is no tree";

    // The copy moved above a tree that leaves 256 bytes up to 4 GiB.
    fdt_set_totalsize(tree, 0 - start - 0x100);
    uint32_t dest = 0;
    EXPECT_FALSE(host_image::halts([&] { dest = relocation_destination(start - headroom, 0x100, tree); }));
    EXPECT_EQ(dest, 0xffffff00u);
    EXPECT_TRUE(host_image::halts([&] { relocation_destination(start - headroom, 0x101, tree); }, &message));
    EXPECT_EQ(message, "The image's copy does not fit below 4 GiB");
    munmap(high, padded_size);
}

}  // namespace
