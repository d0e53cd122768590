// The kernel's reservation and the search for pages above a minimum, on the
// fake firmware.
#include <string.h>

#include <string>
#include <vector>

#include "stub/data.h"
#include "stub/placement.h"
#include "tests/host/extra_descriptors.h"
#include "tests/host/stub_test.h"
#include "tests/host/support.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using region = fake_firmware::region;

// Checks how the stub takes memory on a fake firmware: reserving room for the kernel, finding the
// first region of the map that takes some pages above a minimum, and copying an image to a
// preferred address or elsewhere. Most tests lay out a memory map, make one call per table row,
// and compare the outputs, the recorded calls, the console text and the pages still held. Outputs
// that a failure must not touch start as a marker value. The kernel's sizes live outside the
// firmware object, so the placement fixture resets them after each test.
constexpr uint64_t page = EFI_PAGE_SIZE;
constexpr uint64_t mib = 1 << 20;

// Widens each char by itself, which is right for the ASCII messages and hex digits used here but
// not for multi-byte text.
std::u16string u16(const std::string &text)
{
    return std::u16string(text.begin(), text.end());
}

class placement : public stub_test {
  protected:
    // The placement allocates one block with room to spare and then frees its head and tail
    // separately, so the fake must accept a free of part of an allocation.
    void SetUp() override { fw.partial_frees = true; }
    void TearDown() override
    {
        // Some tests change the sizes; without this the next test would place a kernel of the
        // wrong size.
        host_image::set_kernel_sizes();
        stub_test::TearDown();
    }
};

struct placed {
    EFI_STATUS status;
    uint32_t image_address = 0xA5A5A5A5, image_length = 0xA5A5A5A5;
    uint32_t reserve_addr = 0xA5A5A5A5, reserve_length = 0xA5A5A5A5;
};

// Places the kernel; the reservation, when taken, is kept.
placed place(fake_firmware &fw)
{
    placed p;
    p.status =
        place_kernel_image(&p.image_address, &p.image_length, &p.reserve_addr, &p.reserve_length, &fw.loaded_image);
    // A successful placement is meant to stay, so its pages are marked as kept and leaks() reports
    // only what else was left. After a failure the address is still the marker and names no pages.
    if (p.status == EFI_SUCCESS)
        fw.keep_pages(p.reserve_addr);
    return p;
}

// The pages the stub holds at address, 0 when it holds none there.
uint64_t pages_at(const fake_firmware &fw, uint64_t address)
{
    // Finds a block only by its first page; an address in the middle of one gives 0. After the
    // trim the reservation must therefore be a block of its own.
    auto it = fw.pages.find(address);
    return it == fw.pages.end() ? 0 : it->second.pages;
}

TEST_F(placement, TheTableOfBases)
{
    // The kernel base is the lowest 2 MiB boundary whose address plus 0x3000 is not below the
    // start of free memory. A base of 0x3000 still fits boundary 0, with no head to free. At
    // 0x4000 the next boundary is needed: the reservation starts at 0x203000, which leaves
    // (0x203000 - 0x4000) / 0x1000 = 511 pages in front.
    const struct {
        uint64_t base_offset;  // into the arena, which lies on a 2 MiB boundary
        uint64_t kernel_base_offset;
        // Printed when the kernel base had to move up past the start of free memory, not when it
        // lies at or just below it.
        bool info_line;
        // Head and tail add up to 512 pages, the 2 MiB allocated on top of the reservation to
        // allow for the alignment.
        uint64_t head_pages, tail_pages;
    } cases[] = {
        {0x0000, 0x000000, false, 3, 509},
        {0x1000, 0x000000, false, 2, 510},
        {0x3000, 0x000000, false, 0, 512},
        {0x4000, 0x200000, true, 511, 1},
        {0x100000, 0x200000, true, 259, 253},
    };
    // The debug line is part of the output expected below, and it appears only at a raised log
    // level.
    log_level = 10;
    for (auto &c : cases) {
        fake_firmware fw;
        fw.partial_frees = true;
        uint64_t base = fw.arena(c.base_offset);
        fw.lay_out({{EfiConventionalMemory, base, 36 * mib / page}});
        placed p = place(fw);
        std::string what = "base " + hex_text(c.base_offset);
        ASSERT_EQ(p.status, EFI_SUCCESS) << what;
        uint64_t kernel_base = fw.arena(c.kernel_base_offset);
        EXPECT_EQ(p.reserve_addr, kernel_base + 0x3000) << what;
        EXPECT_EQ(p.reserve_length, 0x2000000u) << what;
        EXPECT_EQ(p.image_address, kernel_base + 0x8000) << what;
        // Success writes a zero here, whereas a failure leaves the marker.
        EXPECT_EQ(p.image_length, 0u) << what;

        auto allocations = fw.calls_of("AllocatePages");
        ASSERT_EQ(allocations.size(), 1u) << what;
        // 0x2000 pages for the 32 MiB reservation plus 0x200 for the alignment, taken in a single
        // call at the start of free memory.
        EXPECT_THAT(allocations[0].args, ElementsAre(AllocateAddress, EfiLoaderData, 0x2200, base)) << what;
        std::vector<std::vector<uint64_t>> frees;
        for (auto &call : fw.calls_of("FreePages"))
            frees.push_back(call.args);
        std::vector<std::vector<uint64_t>> want;
        // With the base at 0x3000 there is nothing in front, and then no FreePages call for zero
        // pages may be made.
        if (c.head_pages)
            want.push_back({base, c.head_pages});
        want.push_back({p.reserve_addr + 0x2000000ull, c.tail_pages});
        EXPECT_EQ(frees, want) << what;
        EXPECT_EQ(pages_at(fw, p.reserve_addr), 0x2000u) << what << ": the reservation stays taken";

        std::u16string lines;
        if (c.info_line)
            lines += u16("EFI stub: Free memory starts at " + hex_text(base) + ", setting kernel_base to " +
                         hex_text(kernel_base) + "\r\n");
        lines += u16("EFI stub: DEBUG: image addr == " + hex_text(p.image_address) + ", reserve_addr == " +
                     hex_text(p.reserve_addr) + "\r\n");
        EXPECT_EQ(fw.output(), lines) << what;
        EXPECT_THAT(fw.leaks(), IsEmpty()) << what;
        EXPECT_THAT(fw.faults, IsEmpty()) << what;
    }
}

TEST_F(placement, TheDebugLineOnlyWithDebug)
{
    // The arena starts on a 2 MiB boundary, so the line about a moved kernel base is not due
    // either, and the output has to be empty.
    fw.lay_out({{EfiConventionalMemory, fw.arena(0), 36 * mib / page}});
    ASSERT_EQ(place(fw).status, EFI_SUCCESS);
    EXPECT_EQ(fw.output(), u"");
}

// A kernel from its address on (0x5000 bytes into the reservation) with its
// BSS gets the whole of it in the reservation; up to 32 MiB the reservation
// is the usual one.
TEST_F(placement, TheReservationHoldsTheWholeKernel)
{
    // The length is 0x5000 + decompressed + bss rounded up to a page, but at least 32 MiB. One
    // byte more than 0x2000000 thus gives 0x2001000, and 40 MiB with 1 MiB of BSS gives 0x2800000
    // + 0x100000 + 0x5000 = 0x2905000.
    const struct {
        const char *what;
        uint32_t decompressed, bss;
        uint32_t reserve_length;
    } cases[] = {
        {"small", 4 << 20, 0x3000, 0x2000000},
        {"exactly 32 MiB from the reservation's start", 0x2000000 - 0x5000 - 0x10000, 0x10000, 0x2000000},
        {"one byte more", 0x2000000 - 0x5000 - 0x10000, 0x10001, 0x2001000},
        {"40 MiB and 1 MiB of BSS", 40 << 20, 1 << 20, 0x2905000},
        {"all of it BSS", 0x1000, 0x2400000, 0x2406000},
    };
    for (auto &c : cases) {
        fake_firmware fw;
        fw.partial_frees = true;
        host_image::set_kernel_sizes(c.decompressed, c.bss);
        placed p = place(fw);
        ASSERT_EQ(p.status, EFI_SUCCESS) << c.what;
        EXPECT_EQ(p.reserve_length, c.reserve_length) << c.what;
        // The extra 512 pages for the alignment stay the same however large the kernel is.
        EXPECT_EQ(fw.calls_of("AllocatePages").at(0).args[2], c.reserve_length / page + 512) << c.what;
        EXPECT_EQ(pages_at(fw, p.reserve_addr) * page, c.reserve_length) << c.what;
        // Added in 64 bits, so that a sum past 4 GiB could not wrap and pass the check.
        EXPECT_GE(uint64_t{p.reserve_addr} + p.reserve_length, uint64_t{p.image_address} + c.decompressed + c.bss)
            << c.what;
        EXPECT_EQ(p.image_address, p.reserve_addr + 0x5000) << c.what;
        // A longer reservation grows at its end only; the image keeps its offset of 0x8000 from a
        // 2 MiB boundary.
        EXPECT_EQ(p.image_address % 0x200000, 0x8000u) << c.what;
        EXPECT_THAT(fw.leaks(), IsEmpty()) << c.what;
        EXPECT_THAT(fw.faults, IsEmpty()) << c.what;
    }
}

TEST_F(placement, AKernelTooLargeFor32BitMemoryIsRefused)
{
    // In 32 bits, 0x5000 + 0xFFFFFFFF + 0x1000 would wrap to 0x5FFF and pass for a tiny kernel, so
    // the sum has to be checked without wrapping.
    host_image::set_kernel_sizes(0xFFFFFFFF, 0x1000);
    placed p = place(fw);
    EXPECT_EQ(p.status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(p.reserve_addr, 0xA5A5A5A5u);
    // The refusal comes before the first firmware call, so there is nothing to give back.
    EXPECT_THAT(fw.services(), IsEmpty());
    EXPECT_EQ(fw.output(), u"EFI stub: ERROR: Kernel of 4294967295 bytes with 4096 bytes of BSS does not fit below "
                           u"4 GiB\r\n");
}

// A size word that its stream's index does not confirm is not used: the
// reservation could be too small for what the decoder then writes.
TEST_F(placement, ADamagedSizeWordIsRefused)
{
    host_image::damage_size_word();
    placed p = place(fw);
    EXPECT_EQ(p.status, EFI_LOAD_ERROR);
    EXPECT_EQ(p.reserve_addr, 0xA5A5A5A5u);
    EXPECT_THAT(fw.services(), IsEmpty());
    EXPECT_EQ(fw.output(),
              u"EFI stub: ERROR: The kernel's size does not match its XZ stream: the image is damaged\r\n");
}

TEST_F(placement, WithoutRoomNothingIsWritten)
{
    const struct {
        const char *service;  // that fails, or the map is too small
        EFI_STATUS status;
    } cases[] = {
        {nullptr, EFI_NOT_FOUND},
        {"AllocatePool", EFI_OUT_OF_RESOURCES},
        {"GetMemoryMap", EFI_DEVICE_ERROR},
    };
    for (auto &c : cases) {
        fake_firmware fw;
        // One page short of the 0x2200 that the smallest reservation needs with its alignment
        // room: 34 MiB are 8704 pages, and this region has 8703.
        fw.lay_out({{EfiConventionalMemory, fw.arena(0), 34 * mib / page - 1}});
        if (c.service)
            fw.fail(c.service, c.status);
        placed p = place(fw);
        const char *what = c.service ? c.service : "no room";
        // The status of a failing service is passed on as it is, while the message printed is the
        // same for all three causes.
        EXPECT_EQ(p.status, c.status) << what;
        EXPECT_EQ(p.image_address, 0xA5A5A5A5u) << what;
        EXPECT_EQ(p.image_length, 0xA5A5A5A5u) << what;
        EXPECT_EQ(p.reserve_addr, 0xA5A5A5A5u) << what;
        EXPECT_EQ(p.reserve_length, 0xA5A5A5A5u) << what;
        EXPECT_EQ(fw.output(), u"EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n") << what;
        EXPECT_THAT(fw.leaks(), IsEmpty()) << what;
        EXPECT_THAT(fw.faults, IsEmpty()) << what;
    }
}

TEST_F(placement, EveryFailureLeavesNothingTaken)
{
    // Only the cleanup matters here, so the injected failure and the resulting status are ignored.
    // Each run gets its own firmware, which needs partial_frees set again.
    expect_clean_failure_paths([](fake_firmware &fw, const injected_failure *) {
        fw.partial_frees = true;
        place(fw);
    });
}

using lowest_above = stub_test;

// The search over a map in an order that is not by address: the first
// region that takes the pages wins.
TEST_F(lowest_above, FirstFitInTheMapsOrder)
{
    const uint64_t b = fw.arena(0);
    // The region at 16 MiB is listed before the one at 4 MiB. A request for 17 pages is too large
    // for the first free region and would fit at 4 MiB, but it gets 16 MiB because that comes
    // first in the map.
    fw.lay_out({{EfiReservedMemoryType, b, 256, 0},
                {EfiConventionalMemory, b + 1 * mib, 16},
                {EfiConventionalMemory, b + 16 * mib, 4096},
                {EfiConventionalMemory, b + 4 * mib, 1024},
                {EfiLoaderData, b + 40 * mib, 4096}});
    const struct {
        const char *what;
        uint32_t size, align;
        // The search starts in each region at the higher of its start and min, rounded up to the
        // alignment. For b + 16 MiB + 1, an alignment of 1 MiB leads to b + 17 MiB, and one of
        // 4096 to the next page.
        uint64_t min;
        bool first_allocation_fails;
        EFI_STATUS status;
        uint64_t address;
    } cases[] = {
        {"exactly the region's size", 16 * page, 0, 0, false, EFI_SUCCESS, b + 1 * mib},
        {"a page more: the next region in the map", 17 * page, 0, 0, false, EFI_SUCCESS, b + 16 * mib},
        {"a part of a page takes the page", 15 * page + 1, 0, 0, false, EFI_SUCCESS, b + 1 * mib},
        {"above min, ending at the region's end", page, 0, b + 1 * mib + 15 * page, false, EFI_SUCCESS,
         b + 1 * mib + 15 * page},
        {"past the region's end from min", 2 * page, 0, b + 1 * mib + 15 * page, false, EFI_SUCCESS, b + 16 * mib},
        {"min rounded up to the alignment", page, 0x100000, b + 16 * mib + 1, false, EFI_SUCCESS, b + 17 * mib},
        {"alignment 0 counts as 4096", page, 0, b + 16 * mib + 1, false, EFI_SUCCESS, b + 16 * mib + page},
        {"alignment 100 counts as 4096", page, 100, b + 16 * mib + 1, false, EFI_SUCCESS, b + 16 * mib + page},
        {"a refused allocation moves the search on", page, 0, 0, true, EFI_SUCCESS, b + 16 * mib},
        {"too large for every region", 17 * mib, 0, 0, false, EFI_NOT_FOUND, 0},
        {"min above every free region", page, 0, b + 33 * mib, false, EFI_NOT_FOUND, 0},
    };
    for (auto &c : cases) {
        fw.calls.clear();
        fw.injections.clear();
        // Only the first attempt of this row is refused; the one in the next region must go
        // through.
        if (c.first_allocation_fails)
            fw.fail("AllocatePages", EFI_NOT_FOUND, fw.count("AllocatePages"));
        uint32_t address = 0xA5A5A5A5;
        EXPECT_EQ(alloc_pages_lowest_above(c.size, c.align, &address, static_cast<uint32_t>(c.min)), c.status)
            << c.what;
        auto allocations = fw.calls_of("AllocatePages");
        if (c.status != EFI_SUCCESS) {
            EXPECT_EQ(address, 0xA5A5A5A5u) << c.what;
            // Regions that are too small or too low are ruled out from the map alone, without
            // trying an allocation.
            EXPECT_THAT(allocations, IsEmpty()) << c.what;
        } else {
            EXPECT_EQ(address, c.address) << c.what;
            ASSERT_FALSE(allocations.empty()) << c.what;
            // The last attempt is the one that succeeded, since a refused one may come before it.
            // The size is rounded up, so 15 pages and one byte ask for 16.
            EXPECT_THAT(allocations.back().args,
                        ElementsAre(AllocateAddress, EfiLoaderData, (c.size + page - 1) / page, c.address))
                << c.what;
            // Gives the pages back so that the next row finds the same free memory.
            EXPECT_EQ(fw.boot_services.FreePages(address, (c.size + page - 1) / page), EFI_SUCCESS) << c.what;
        }
        EXPECT_EQ(fw.count("AllocatePool"), fw.count("FreePool")) << c.what << ": the map is freed";
    }
}

TEST_F(lowest_above, MemoryAtOrAbove4GiBIsNeverTaken)
{
    // The high region comes first in the map and has ample room, so first fit alone would choose
    // it. Its address does not fit the 32-bit result and would be cut to 0.
    fw.lay_out({{EfiConventionalMemory, 1ull << 32, 1 << 18}, {EfiConventionalMemory, fw.arena(0), 1024}});
    uint32_t address = 0;
    ASSERT_EQ(alloc_pages_lowest_above(page, 0, &address, 0), EFI_SUCCESS);
    EXPECT_EQ(address, fw.arena(0));
    EXPECT_THAT(fw.calls_of("AllocatePages"), testing::SizeIs(1));
    EXPECT_EQ(fw.boot_services.FreePages(address, 1), EFI_SUCCESS);
}

// Regions of a map that reach 4 GiB: only what lies below it is tried.
TEST_F(lowest_above, NoPagesReachPast4GiB)
{
    // A region may end exactly at 4 GiB: 0xFFE00000 + 0x200000 is accepted. With 0x201000 the
    // pages would reach 0x100001000 and are not tried, although the region is long enough. In the
    // last row the region's end wraps to 0 in 64 bits, which must not make it look low.
    const struct {
        const char *what;
        EFI_MEMORY_DESCRIPTOR region;
        uint32_t size;
        bool tried;  // at the region's start
    } cases[] = {
        {"ending at 4 GiB", {EfiConventionalMemory, 0xFFE00000, 0, 0x200, 0}, 0x200000, true},
        {"running past 4 GiB", {EfiConventionalMemory, 0xFFE00000, 0, 0x400, 0}, 0x201000, false},
        {"at 4 GiB", {EfiConventionalMemory, 1ull << 32, 0, 0x400, 0}, 0x1000, false},
        {"ending at the top of 64 bits", {EfiConventionalMemory, 0xFFFFFFFFFFFFF000, 0, 1, 0}, 0x1000, false},
    };
    // The place where each row's search ends up once the added region has been passed over or
    // refused.
    fw.lay_out({{EfiConventionalMemory, fw.arena(0), 1024}});
    for (auto &c : cases) {
        fw.calls.clear();
        extra_descriptors::install(fw, {c.region});
        uint32_t address = 0;
        ASSERT_EQ(alloc_pages_lowest_above(c.size, 0, &address, 0), EFI_SUCCESS) << c.what;
        EXPECT_EQ(address, fw.arena(0)) << c.what;
        std::vector<uint64_t> tried = fw.args_of("AllocatePages", 3);
        // The fake does not grant the pages of the added region, so an attempt there shows up as a
        // first call before the one in the arena.
        if (c.tried)
            EXPECT_THAT(tried, ElementsAre(c.region.PhysicalStart, fw.arena(0))) << c.what;
        else
            EXPECT_THAT(tried, ElementsAre(fw.arena(0))) << c.what;
        EXPECT_EQ(fw.boot_services.FreePages(address, c.size / page), EFI_SUCCESS);
        // Puts the saved function back, so that the next row adds its region to the plain map
        // again.
        fw.boot_services.GetMemoryMap = extra_descriptors::real;
    }
}

using relocation = stub_test;

TEST_F(relocation, CopiesToThePreferredPlaceOrAboveMin)
{
    const uint64_t b = fw.arena(0);
    // The reserved pages at 1 MiB stand for a preferred place that is taken. The last free region
    // ends 256 KiB above b + 2 MiB, so a minimum of b + 3 MiB leaves nowhere to go.
    fw.lay_out({{EfiConventionalMemory, b, 64}, {EfiReservedMemoryType, b + 1 * mib, 16, 0},
                {EfiConventionalMemory, b + 2 * mib, 64}});
    std::vector<uint8_t> image(5000);
    // Neighbouring bytes differ, so a copy that is off by a byte does not compare equal.
    for (size_t i = 0; i < image.size(); i++)
        image[i] = static_cast<uint8_t>(i * 7);
    const struct {
        const char *what;
        uint64_t preferred, min;
        EFI_STATUS status;
        uint64_t address;
    } cases[] = {
        {"the preferred place is free", b + 16 * page, 0, EFI_SUCCESS, b + 16 * page},
        {"the preferred place is taken", b + 1 * mib, b + 2 * mib, EFI_SUCCESS, b + 2 * mib},
        {"nowhere", b + 1 * mib, b + 3 * mib, EFI_NOT_FOUND, 0},
    };
    for (auto &c : cases) {
        fw.calls.clear();
        fw.output_calls.clear();
        // Goes in as the place of the image and comes out as the place of the copy. The cast keeps
        // the address only if the vector lies below 4 GiB.
        uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(image.data()));
        EXPECT_EQ(relocate_image(&address, 5000, 3 * page, static_cast<uint32_t>(c.preferred), 0,
                                 static_cast<uint32_t>(c.min)),
                  c.status)
            << c.what;
        auto allocations = fw.calls_of("AllocatePages");
        ASSERT_FALSE(allocations.empty()) << c.what;
        // The preferred place is tried first in every row, even where it is taken; the search
        // above min is only the fallback.
        EXPECT_THAT(allocations.front().args, ElementsAre(AllocateAddress, EfiLoaderData, 3, c.preferred)) << c.what;
        if (c.status != EFI_SUCCESS) {
            // After a failure the address still names the original image, which the caller can go
            // on using.
            EXPECT_EQ(address, reinterpret_cast<uintptr_t>(image.data())) << c.what;
            EXPECT_EQ(fw.output(), u"EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n") << c.what;
            continue;
        }
        EXPECT_EQ(address, c.address) << c.what;
        EXPECT_EQ(memcmp(reinterpret_cast<void *>(static_cast<uintptr_t>(address)), image.data(), image.size()), 0)
            << c.what;
        // Falling back to another place is not reported; only finding none is.
        EXPECT_EQ(fw.output(), u"") << c.what;
        EXPECT_EQ(fw.boot_services.FreePages(address, 3), EFI_SUCCESS) << c.what;
    }
}

TEST_F(relocation, ArgumentsThatCannotBeUsedAreRefused)
{
    uint32_t address = fw.arena(0);
    // A null address, an empty image, an empty allocation, and an image one byte larger than its
    // allocation, which the copy would overrun.
    const struct {
        uint32_t *address;
        uint32_t image_size, alloc_size;
    } cases[] = {
        {nullptr, 1, 1},
        {&address, 0, 1},
        {&address, 1, 0},
        {&address, 4097, 4096},
    };
    for (auto &c : cases) {
        EXPECT_EQ(relocate_image(c.address, c.image_size, c.alloc_size, fw.arena(0), 0, 0), EFI_INVALID_PARAMETER)
            << c.image_size << " " << c.alloc_size;
        EXPECT_EQ(address, fw.arena(0));
    }
    // Checked once after the loop, so it covers all the rows: each was refused before reaching the
    // firmware.
    EXPECT_THAT(fw.calls, IsEmpty());
}

}  // namespace
