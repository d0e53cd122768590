// The memory map, pages and configuration tables on the fake firmware.
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "stub/memory.h"
#include "tests/host/stub_test.h"

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using region = fake_firmware::region;

// Firmware counts memory in these units; the cases below write offsets and addresses as multiples
// of it, so 15 * page is the sixteenth page of a region.
constexpr uint64_t page = EFI_PAGE_SIZE;

// A request into variables of its own; version and key hold marks until
// the routine writes them.
struct map_request {
    // The map pointer starts as 1, not null, so a test that finds null after a failure knows that
    // the routine stored it.
    EFI_MEMORY_DESCRIPTOR *map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(1);
    UINTN map_bytes = 0, descriptor_size = 0, key = 0xC0FFEE, buffer_bytes = 0;
    UINT32 version = 0xC0FFEE;
    // The request holds the addresses of this object's own members. A copy of a map_request would
    // still point into the one it was copied from, so each test makes its own and uses it in
    // place.
    memory_map_request request = {&map, &map_bytes, &descriptor_size, &version, &key, &buffer_bytes};
};

// A map of n descriptors: a conventional region for the pool's pages, then
// single reserved pages, each a descriptor of its own.
void lay_out_descriptors(fake_firmware &fw, unsigned n)
{
    // The reserved pages lie two pages apart, which leaves a hole after each, so no two of them
    // touch and could count as one region. With n = 24 there are 23 of them behind the
    // conventional region, and at 40 bytes each the map takes 960 bytes.
    std::vector<region> regions = {{EfiConventionalMemory, fw.arena(0), 256}};
    for (unsigned i = 1; i < n; i++)
        regions.push_back({EfiReservedMemoryType, fw.arena(256 * page + 2 * i * page), 1, 0});
    fw.lay_out(regions);
}

// The sizes come in call order, one for each buffer tried, so the last is the size of the buffer
// that was kept or that failed. The memory type of each call is checked on the way.
std::vector<uint64_t> pool_sizes(const fake_firmware &fw)
{
    std::vector<uint64_t> sizes;
    for (auto &call : fw.calls_of("AllocatePool")) {
        EXPECT_EQ(call.args[0], EfiLoaderData);
        sizes.push_back(call.args[1]);
    }
    return sizes;
}

// The map as the routine gave it, walked at its stride.
std::vector<region> walk(const map_request &r)
{
    std::vector<region> regions;
    // The step is the firmware's descriptor size, which may exceed sizeof d: with a stride of 48
    // the walk reads the known fields and skips the rest. The stride must not be 0, or the loop
    // would not end on a map that holds anything.
    for (UINTN at = 0; at < r.map_bytes; at += r.descriptor_size) {
        EFI_MEMORY_DESCRIPTOR d;
        memcpy(&d, reinterpret_cast<const uint8_t *>(r.map) + at, sizeof d);
        regions.push_back({d.Type, d.PhysicalStart, d.NumberOfPages, d.Attribute, d.VirtualStart});
    }
    return regions;
}

using memory_map_request_fields = stub_test;

TEST(memory_map, AttemptsAndHeadroom)
{
    // The first buffer is 1280 bytes whatever the stride, and a map is kept only with room for 8
    // more descriptors. 24 of 40 bytes take 960 and leave 320, exactly 8. 25 take 1000 and leave
    // 7, so the next buffer is 1000 + 8 * 40 = 1320. 26 of 48 bytes take 1248, and the next is
    // 1248 + 8 * 48 = 1632.
    const struct {
        const char *what;
        unsigned descriptors;
        UINTN stride;
        bool pool_takes_pages;
        int grow_at;  // the GetMemoryMap call under which the map grows by one, or -1
        std::vector<uint64_t> attempts;
    } cases[] = {
        {"960 bytes: exactly 8 spare", 24, 40, false, -1, {1280}},
        {"1000 bytes: 7 spare", 25, 40, false, -1, {1280, 1320}},
        {"1600 bytes: too small for the first buffer", 40, 40, false, -1, {1280, 1920}},
        {"48-byte descriptors", 26, 48, false, -1, {1280, 1632}},
        {"one more descriptor after a growth step", 25, 40, false, 1, {1280, 1320, 1360}},
        {"the buffer's own pages in the map", 24, 40, true, -1, {1280, 1320}},
    };
    for (auto &c : cases) {
        fake_firmware fw;
        lay_out_descriptors(fw, c.descriptors);
        fw.descriptor_size = c.stride;
        fw.descriptor_version = 3;
        fw.pool_takes_pages = c.pool_takes_pages;
        // Growth under call 1 makes 26 descriptors, 1040 bytes, when the 1320-byte buffer is
        // already chosen. That leaves 7 spare again, so a third buffer of 1040 + 320 = 1360 is
        // needed.
        if (c.grow_at >= 0)
            fw.when("GetMemoryMap", c.grow_at, [&] { fw.grow_map(1); });
        map_request r;
        ASSERT_EQ(fetch_memory_map(&r.request), EFI_SUCCESS) << c.what;
        EXPECT_EQ(pool_sizes(fw), c.attempts) << c.what;
        EXPECT_EQ(r.buffer_bytes, c.attempts.back()) << c.what;
        EXPECT_EQ(r.descriptor_size, c.stride) << c.what;
        EXPECT_EQ(r.version, 3u) << c.what;
        EXPECT_EQ(r.key, fw.map_key) << c.what;
        EXPECT_GE((r.buffer_bytes - r.map_bytes) / r.descriptor_size, 8u) << c.what;
        ASSERT_EQ(fw.pool.count(r.map), 1u) << c.what;
        EXPECT_EQ(fw.pool.at(r.map).size, r.buffer_bytes) << c.what;
        // This has to come before FreePool: the walk reads the buffer, and with pool_takes_pages
        // the buffer's own pages are part of the map it is compared with.
        EXPECT_EQ(walk(r), fw.memory_map()) << c.what;
        // Each buffer but the last is given back by the routine; the last belongs to the caller,
        // who frees it below before leaks are counted.
        EXPECT_EQ(fw.count("FreePool"), c.attempts.size() - 1) << c.what;
        fw.boot_services.FreePool(r.map);
        EXPECT_THAT(fw.leaks(), testing::IsEmpty()) << c.what;
        EXPECT_THAT(fw.faults, testing::IsEmpty()) << c.what;
    }
}

TEST_F(memory_map_request_fields, VersionAndKeyAreWrittenOnlyWhereAsked)
{
    fw.descriptor_version = 5;
    map_request r;
    // Both pointers may be null. The variables they pointed to then keep their marks, while the
    // map itself arrives as usual.
    r.request.descriptor_version = nullptr;
    r.request.map_key = nullptr;
    ASSERT_EQ(fetch_memory_map(&r.request), EFI_SUCCESS);
    EXPECT_EQ(r.version, 0xC0FFEEu);
    EXPECT_EQ(r.key, 0xC0FFEEu);
    EXPECT_EQ(walk(r), fw.memory_map());
    EXPECT_EQ(pool_sizes(fw), (std::vector<uint64_t>{1280}));
    fw.boot_services.FreePool(r.map);
}

// GetMemoryMap answers that no firmware gives on demand: the fake's own
// answer, then changed as the script says.
struct map_answer {
    EFI_STATUS status;
    UINTN map_bytes;
    UINTN descriptor_size;
};
std::deque<map_answer> script;
// The service is a plain function pointer with no room for context, so the script and the real
// routine are kept in globals that every case sets anew.
decltype(EFI_BOOT_SERVICES::GetMemoryMap) real_get_memory_map;

EFI_STATUS scripted_get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptor_size,
                                   UINT32 *version)
{
    // The fake answers first, so its own record of the call and what it writes to the buffer stay
    // genuine; only the size, the stride and the status are replaced. Once the script is empty its
    // answers pass unchanged, which lets a retry succeed.
    EFI_STATUS status = real_get_memory_map(size, map, key, descriptor_size, version);
    if (script.empty())
        return status;
    map_answer a = script.front();
    script.pop_front();
    *size = a.map_bytes;
    *descriptor_size = a.descriptor_size;
    return a.status;
}

TEST(memory_map, FirmwareAnswersThatCannotBeUsedAreRefused)
{
    // A too-small answer sets the next size from its own stride: 2000 + 8 * 48 = 2384, and with
    // stride 0 just 1600. An error status is returned before the stride is judged. Strides under
    // the 40 bytes of a descriptor are refused even if they divide the map evenly, as 39 does 390.
    // 0xFFFFFF00 + 320 passes 32 bits, so no second buffer is asked for.
    const struct {
        const char *what;
        std::vector<map_answer> answers;
        EFI_STATUS status;
        std::vector<uint64_t> attempts;
    } cases[] = {
        {"too small, 2000 bytes of 48", {{EFI_BUFFER_TOO_SMALL, 2000, 48}}, EFI_SUCCESS, {1280, 2384}},
        {"too small, descriptor size left 0", {{EFI_BUFFER_TOO_SMALL, 1600, 0}}, EFI_SUCCESS, {1280, 1600}},
        {"an error, descriptor size 0", {{EFI_DEVICE_ERROR, 0, 0}}, EFI_DEVICE_ERROR, {1280}},
        {"descriptor size 0", {{EFI_SUCCESS, 960, 0}}, EFI_UNSUPPORTED, {1280}},
        {"descriptor size 32", {{EFI_SUCCESS, 960, 32}}, EFI_UNSUPPORTED, {1280}},
        {"descriptor size 39", {{EFI_SUCCESS, 390, 39}}, EFI_UNSUPPORTED, {1280}},
        {"a map larger than its buffer", {{EFI_SUCCESS, 1320, 40}}, EFI_BAD_BUFFER_SIZE, {1280}},
        {"grown past 32 bits", {{EFI_BUFFER_TOO_SMALL, 0xFFFFFF00, 40}}, EFI_OUT_OF_RESOURCES, {1280}},
    };
    for (auto &c : cases) {
        fake_firmware fw;
        // The real routine must be saved before the pointer is replaced, or the scripted one would
        // call itself. Each case has a new fake, so this is never the scripted routine from the
        // case before.
        real_get_memory_map = fw.boot_services.GetMemoryMap;
        fw.boot_services.GetMemoryMap = scripted_get_memory_map;
        script.assign(c.answers.begin(), c.answers.end());
        map_request r;
        EXPECT_EQ(fetch_memory_map(&r.request), c.status) << c.what;
        EXPECT_EQ(pool_sizes(fw), c.attempts) << c.what;
        if (c.status == EFI_SUCCESS) {
            fw.boot_services.FreePool(r.map);
        } else {
            // Some of these answers carried EFI_SUCCESS, yet the caller sees no map, key or
            // version: they are handed over only once the whole answer has been accepted.
            EXPECT_EQ(r.map, nullptr) << c.what;
            EXPECT_EQ(r.key, 0xC0FFEEu) << c.what;
            EXPECT_EQ(r.version, 0xC0FFEEu) << c.what;
        }
        EXPECT_THAT(fw.leaks(), testing::IsEmpty()) << c.what;
        EXPECT_THAT(fw.faults, testing::IsEmpty()) << c.what;
    }
}

TEST(memory_map, FailuresLeaveNothingAndReportWhatWasAsked)
{
    // 40 descriptors take 1600 bytes, so the first buffer is too small and the second is 1600 +
    // 320 = 1920. Both sizes report the attempt that failed, even where its buffer was never
    // allocated.
    const struct {
        const char *service;
        unsigned call;
        EFI_STATUS status;
        UINTN map_bytes, buffer_bytes;  // as the routine leaves them
    } cases[] = {
        {"AllocatePool", 0, EFI_OUT_OF_RESOURCES, 1280, 1280},
        {"GetMemoryMap", 0, EFI_INVALID_PARAMETER, 1280, 1280},
        {"AllocatePool", 1, EFI_OUT_OF_RESOURCES, 1920, 1920},
        {"GetMemoryMap", 1, EFI_DEVICE_ERROR, 1920, 1920},
    };
    for (auto &c : cases) {
        fake_firmware fw;
        lay_out_descriptors(fw, 40);
        fw.descriptor_size = 40;
        fw.fail(c.service, c.status, c.call);
        map_request r;
        std::string what = std::string(c.service) + " #" + std::to_string(c.call);
        EXPECT_EQ(fetch_memory_map(&r.request), c.status) << what;
        EXPECT_EQ(r.map, nullptr) << what;
        EXPECT_EQ(r.map_bytes, c.map_bytes) << what;
        EXPECT_EQ(r.buffer_bytes, c.buffer_bytes) << what;
        EXPECT_EQ(r.key, 0xC0FFEEu) << what;
        EXPECT_EQ(r.version, 0xC0FFEEu) << what;
        // For call 1 the first call had already reported a stride of 40, which the size 1920 was
        // built from. The 0 expected here means that this stride does not outlive the failed call.
        if (!strcmp(c.service, "GetMemoryMap"))
            EXPECT_EQ(r.descriptor_size, 0u) << what << ": as the firmware left it";
        EXPECT_THAT(fw.leaks(), testing::IsEmpty()) << what;
        EXPECT_THAT(fw.faults, testing::IsEmpty()) << what;
    }
}

using pages = stub_test;

TEST_F(pages, RoundingAndCeilings)
{
    const uint64_t base = fw.arena(0);
    // The fake gives pages from the top of these 16 downwards, so one page lands at 15 * page and
    // two at 14 * page.
    fw.lay_out({{EfiConventionalMemory, base, 16}});
    auto at = [&](uint64_t offset) { return static_cast<uint32_t>(base + offset); };
    const struct {
        uint32_t size;
        // The highest address allowed, itself included. The firmware gets the last byte of the
        // last whole page under it: 4 * page and 4 * page + 0x800 both become 4 * page - 1, while
        // 4 * page - 1 stays. 0xFFF still covers page 0, so the firmware is asked; 0xFFE covers no
        // whole page, so it is not. 0xFFFFFFFF must not wrap to 0 on the way.
        uint32_t highest;
        bool calls;         // the firmware is asked at all
        uint64_t pages;     // what it is asked for
        uint64_t ceiling;
        EFI_STATUS status;
        uint32_t address;
    } cases[] = {
        {1, 0xFFFFFFFF, true, 1, 0xFFFFFFFF, EFI_SUCCESS, at(15 * page)},
        {4096, 0xFFFFFFFF, true, 1, 0xFFFFFFFF, EFI_SUCCESS, at(15 * page)},
        {4097, 0xFFFFFFFF, true, 2, 0xFFFFFFFF, EFI_SUCCESS, at(14 * page)},
        {0x200000, 0xFFFFFFFF, true, 512, 0xFFFFFFFF, EFI_OUT_OF_RESOURCES, 0},
        {0xFFFFF001, 0xFFFFFFFF, true, 0x100000, 0xFFFFFFFF, EFI_OUT_OF_RESOURCES, 0},
        {0xFFFFFFFF, 0xFFFFFFFF, true, 0x100000, 0xFFFFFFFF, EFI_OUT_OF_RESOURCES, 0},
        {1, at(4 * page - 1), true, 1, at(4 * page - 1), EFI_SUCCESS, at(3 * page)},  // a page's last byte
        {1, at(4 * page), true, 1, at(4 * page - 1), EFI_SUCCESS, at(3 * page)},      // a page's first byte
        {1, at(4 * page + 0x800), true, 1, at(4 * page - 1), EFI_SUCCESS, at(3 * page)},
        {1, 0xFFF, true, 1, 0xFFF, EFI_OUT_OF_RESOURCES, 0},
        {1, 0xFFE, false, 0, 0, EFI_NOT_FOUND, 0},
        {1, 0, false, 0, 0, EFI_NOT_FOUND, 0},
    };
    for (auto &c : cases) {
        fw.calls.clear();
        uint32_t address = 0xA5A5A5A5;
        std::string what = std::to_string(c.size) + " bytes below " + std::to_string(c.highest);
        EXPECT_EQ(allocate_pages_below(c.size, &address, c.highest), c.status) << what;
        if (!c.calls) {
            EXPECT_THAT(fw.calls, testing::IsEmpty()) << what;
        } else {
            ASSERT_EQ(fw.calls.size(), 1u) << what;
            EXPECT_EQ(fw.calls[0].service, "AllocatePages") << what;
            EXPECT_THAT(fw.calls[0].args, ElementsAre(AllocateMaxAddress, EfiLoaderData, c.pages, c.ceiling)) << what;
        }
        if (c.status != EFI_SUCCESS) {
            EXPECT_EQ(address, 0xA5A5A5A5) << what << ": written only on success";
            continue;
        }
        EXPECT_EQ(address, c.address) << what;
        // The pages go back so that the next case finds all 16 free again; the expected addresses
        // depend on it.
        release_pages(c.size, address);
    }
}

TEST_F(pages, ReleaseSizes)
{
    const struct {
        uint32_t size;
        uint64_t pages;  // 0: no call
    } cases[] = {
        {0, 0},
        {1, 1},
        {4096, 1},
        {4097, 2},
        {0x200000, 512},
    };
    for (auto &c : cases) {
        uint32_t address = 0;
        // Size 0 has nothing to allocate; releasing it must not reach the firmware at all,
        // whatever the address.
        if (c.size)
            ASSERT_EQ(allocate_pages_below(c.size, &address, 0xFFFFFFFF), EFI_SUCCESS);
        // Cleared after the allocation, so that the release is the only call left to look at.
        fw.calls.clear();
        release_pages(c.size, address);
        if (!c.pages) {
            EXPECT_THAT(fw.calls, testing::IsEmpty());
            continue;
        }
        ASSERT_EQ(fw.calls.size(), 1u);
        EXPECT_EQ(fw.calls[0].service, "FreePages");
        EXPECT_THAT(fw.calls[0].args, ElementsAre(address, c.pages)) << c.size;
        EXPECT_EQ(fw.calls[0].status, EFI_SUCCESS) << c.size;
    }

    // A size whose rounding would wrap asks for 4 GiB of pages, not none.
    fw.calls.clear();
    // Rounded up in 32 bits, 0xFFFFFFFF + 0xFFF would wrap to 0xFFE, which is 0 pages. The right
    // count is 0x100000.
    release_pages(0xFFFFFFFF, fw.arena_base());
    ASSERT_EQ(fw.calls.size(), 1u);
    EXPECT_THAT(fw.calls[0].args, ElementsAre(fw.arena_base(), 0x100000u));
    fw.faults.clear();  // no such pages were given
}

using configuration_tables = stub_test;

TEST_F(configuration_tables, TheFirstEntryOfTheGuid)
{
    // This GUID differs from the real one in a single bit of its last byte, so a comparison that
    // stops short of all 16 bytes would take them for equal. It is tried both as the entry and as
    // the GUID asked for.
    EFI_GUID near_rng = EFI_RNG_PROTOCOL_GUID;
    near_rng.Data4[7] ^= 1;
    // Only the addresses of these serve, as table pointers that can be told apart; their values
    // are never read.
    int a, b, c;
    const struct {
        std::vector<EFI_CONFIGURATION_TABLE> entries;
        EFI_GUID guid;
        void *table;
    } cases[] = {
        {{}, EFI_DTB_TABLE_GUID, nullptr},
        {{{EFI_DTB_TABLE_GUID, &a}}, EFI_DTB_TABLE_GUID, &a},
        {{{EFI_DTB_TABLE_GUID, &a}, {EFI_RNG_PROTOCOL_GUID, &b}}, EFI_RNG_PROTOCOL_GUID, &b},
        {{{EFI_DTB_TABLE_GUID, &a}, {EFI_RNG_PROTOCOL_GUID, &b}, {EFI_RNG_PROTOCOL_GUID, &c}},
         EFI_RNG_PROTOCOL_GUID, &b},
        {{{near_rng, &a}}, EFI_RNG_PROTOCOL_GUID, nullptr},  // differs in the last byte
        {{{EFI_RNG_PROTOCOL_GUID, &a}}, near_rng, nullptr},
    };
    for (auto &k : cases) {
        // An array of exactly the entries, as firmware may hold two of one GUID.
        std::vector<EFI_CONFIGURATION_TABLE> entries = k.entries;
        fw.system_table.NumberOfTableEntries = static_cast<UINTN>(entries.size());
        // An empty table has a null pointer and a count of 0, so the lookup has to go by the count
        // before it touches an entry.
        fw.system_table.ConfigurationTable = entries.empty() ? nullptr : entries.data();
        EXPECT_EQ(get_configuration_table(k.guid), k.table) << guid_text(k.guid) << " among " << entries.size();
    }
}

TEST(memory_failures, EveryFailureGivesEverythingBack)
{
    // The scenario runs with failure null when nothing is made to fail, and otherwise with the
    // call that fails. It must free whatever it was given on either path, so that anything left
    // over is the routines' doing.
    unsigned calls = expect_clean_failure_paths([](fake_firmware &fw, const injected_failure *failure) {
        lay_out_descriptors(fw, 40);  // too many for the first buffer
        fw.descriptor_size = 40;
        fw.pool_takes_pages = true;
        map_request r;
        EFI_STATUS status = fetch_memory_map(&r.request);
        // A failing AllocatePages does not touch the map request, so the map must then arrive as
        // in the run without a failure.
        if (failure && failure->service != "AllocatePages") {
            EXPECT_EQ(status, failure->status);
            EXPECT_EQ(r.map, nullptr);
        } else {
            ASSERT_EQ(status, EFI_SUCCESS);
            fw.boot_services.FreePool(r.map);
        }
        uint32_t address = 0;
        status = allocate_pages_below(0x3000, &address, 0xFFFFFFFF);
        if (status == EFI_SUCCESS)
            release_pages(0x3000, address);
        else
            EXPECT_TRUE(failure && status == failure->status);
    });
    // With the buffer's own pages in it the map has 41 descriptors, 1640 bytes. The first buffer
    // of 1280 is too small and the second, 1640 + 320 = 1960, leaves exactly 8 spare, so there is
    // no third round. A change to the headroom or the first size can change this count.
    EXPECT_EQ(calls, 5u);  // two pool buffers, two maps, the pages
}

}  // namespace
