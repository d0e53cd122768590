// The boot heap: a bump allocator whose frees only count down.
#include <stdint.h>

#include <gtest/gtest.h>

#include "decompress/heap.h"
#include "tests/host/support.h"

namespace {

using host_image::heap_count;
using host_image::heap_next;

class BootHeap : public testing::Test {
protected:
    alignas(8) uint8_t arena[256];
    uint32_t start = 0, end = 0;

    void SetUp() override { use(1, 201); }

    // The heap is [arena + from, arena + to).
    void use(unsigned from, unsigned to)
    {
        host_image::reset();
        start = reinterpret_cast<uintptr_t>(arena) + from;
        end = reinterpret_cast<uintptr_t>(arena) + to;
        host_image::heap_start = start;
        host_image::heap_end = end;
    }
    uint32_t at(void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
};

TEST_F(BootHeap, FirstBlockStartsAtTheAlignedHeapStart)
{
    uint32_t aligned = (start + 3) & ~3u;
    EXPECT_EQ(at(boot_malloc(10)), aligned);
    EXPECT_EQ(heap_count, 1);
    EXPECT_EQ(heap_next, aligned + 10);
    EXPECT_EQ(at(boot_malloc(4)), (aligned + 10 + 3) & ~3u);
}

TEST_F(BootHeap, ZeroBytesIsALiveBlock)
{
    void *a = boot_malloc(0);
    void *b = boot_malloc(0);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(heap_count, 2);
}

TEST_F(BootHeap, BlocksEndStrictlyBelowTheHeapEnd)
{
    use(0, 200);
    EXPECT_EQ(boot_malloc(200), nullptr);   // would end exactly at the end
    use(0, 200);
    EXPECT_EQ(at(boot_malloc(199)), start); // the last byte is never handed out
    EXPECT_EQ(heap_count, 1);
}

TEST_F(BootHeap, NegativeSizeChangesNothing)
{
    boot_malloc(8);
    uint32_t next = heap_next;
    EXPECT_EQ(boot_malloc(-1), nullptr);
    EXPECT_EQ(boot_malloc(INT32_MIN), nullptr);
    EXPECT_EQ(heap_next, next);
    EXPECT_EQ(heap_count, 1);
}

TEST_F(BootHeap, RefusalRefusesEverythingUntilTheHeapRestarts)
{
    void *a = boot_malloc(16);
    EXPECT_EQ(boot_malloc(1000), nullptr);
    EXPECT_EQ(boot_malloc(4), nullptr);  // would have fitted before
    EXPECT_EQ(heap_count, 1);
    boot_free(a);
    EXPECT_EQ(heap_count, 0);
    EXPECT_EQ(at(boot_malloc(4)), (start + 3) & ~3u);
}

TEST_F(BootHeap, HugeRequestsCannotWrapAround)
{
    // A heap near the top of the address space (the allocator never touches
    // its blocks): a size whose sum with the block passes 4 GiB is refused,
    // and leaves nothing behind that a later request could slip through.
    host_image::heap_start = 0xffffff00;
    host_image::heap_end = 0xfffffff0;
    EXPECT_EQ(boot_malloc(0x7fffffff), nullptr);
    EXPECT_EQ(boot_malloc(1), nullptr);
    EXPECT_EQ(heap_count, 0);
    host_image::heap_next = 0;
    EXPECT_EQ(boot_malloc(0x100), nullptr);  // ends exactly past 4 GiB
    EXPECT_EQ(boot_malloc(0), nullptr);
    host_image::heap_next = 0;
    EXPECT_EQ(boot_malloc(0xef), reinterpret_cast<void *>(0xffffff00u));
}

TEST_F(BootHeap, AHeapMayEndAt4GiB)
{
    // Its end wraps to 0; its room is the same 64 KiB (the allocator never
    // touches its blocks).
    host_image::heap_start = 0xffff0000;
    host_image::heap_end = 0;
    EXPECT_EQ(boot_malloc(0x7428), reinterpret_cast<void *>(0xffff0000u));
    EXPECT_EQ(boot_malloc(0x8bd6), reinterpret_cast<void *>(0xffff7428u));
    EXPECT_EQ(boot_malloc(1), nullptr);  // its aligned start passes 4 GiB
    EXPECT_EQ(boot_malloc(0), nullptr);  // and so does everything after a refusal
    EXPECT_EQ(heap_count, 2);
    host_image::heap_next = 0xffff7428;
    EXPECT_EQ(boot_malloc(0x8bd8), nullptr);  // would end exactly at 4 GiB
    host_image::heap_next = 0xffff7428;
    EXPECT_EQ(boot_malloc(0x8bd7), reinterpret_cast<void *>(0xffff7428u));  // the last byte stays
    EXPECT_EQ(heap_count, 3);
}

TEST_F(BootHeap, FreesInAnyOrderFreeNothingUntilTheLast)
{
    void *a = boot_malloc(40), *b = boot_malloc(40), *c = boot_malloc(40);
    uint32_t next = heap_next;
    boot_free(b);
    boot_free(a);
    EXPECT_EQ(heap_next, next);
    EXPECT_EQ(at(boot_malloc(4)), (next + 3) & ~3u);
    boot_free(c);
    boot_free(nullptr);  // the address is not looked at: this is the last one
    EXPECT_EQ(heap_count, 0);
    EXPECT_EQ(heap_next, start);
}

}  // namespace
