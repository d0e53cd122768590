// The fake firmware itself: the UEFI behaviour the stub's tests rely on, its
// faults and its accounting. Calls go through the tables, as the stub's do.
#include <string.h>

#include <string>
#include <vector>

#include "tests/host/stub_test.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using region = fake_firmware::region;

constexpr uint64_t page = EFI_PAGE_SIZE;

class fake : public stub_test {
  protected:
    // bs and rt point straight into the fake's own structures rather than through system_table, so
    // they stay callable after a successful ExitBootServices has set system_table.BootServices to
    // NULL.
    EFI_BOOT_SERVICES *bs = &fw.boot_services;
    EFI_RUNTIME_SERVICES *rt = &fw.runtime_services;

    // address goes both ways: it carries the ceiling or the wanted address in, and the address
    // that was taken out. The memory type is fixed, which lets the tests look for EfiLoaderData in
    // the map.
    EFI_STATUS allocate(EFI_ALLOCATE_TYPE type, UINTN pages, uint64_t *address)
    {
        return bs->AllocatePages(type, EfiLoaderData, pages, address);
    }

    // The map as the stub would read it, at the fake's stride.
    std::vector<EFI_MEMORY_DESCRIPTOR> read_map(UINTN *key = nullptr)
    {
        // A size of 0 with no buffer turns the first call into a query. Each read_map is therefore
        // two GetMemoryMap calls, which matters to a test that counts or schedules them.
        UINTN size = 0, unused_key, descriptor_size;
        UINT32 version;
        EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &unused_key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
        // The buffer has exactly the size the query gave. That suffices because nothing between
        // the two calls takes firmware memory; the vector itself lives on the host's heap.
        std::vector<uint8_t> buffer(size);
        EXPECT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()),
                                   key ? key : &unused_key, &descriptor_size, &version),
                  EFI_SUCCESS);
        std::vector<EFI_MEMORY_DESCRIPTOR> map;
        // The step is the stride the firmware reported, not sizeof d. At a stride of 48, stepping
        // by 40 would read the second descriptor from the tail of the first.
        for (UINTN at = 0; at < size; at += descriptor_size) {
            EFI_MEMORY_DESCRIPTOR d;
            // This copies a full 40-byte descriptor whatever the stride, so descriptor_size must
            // be at least 40 here; a shorter stride would make the last copy run past the buffer.
            memcpy(&d, buffer.data() + at, sizeof d);
            map.push_back(d);
        }
        return map;
    }
};

TEST_F(fake, TheArenaIsOneConventionalRegionAt2MiB)
{
    uint64_t base = fw.arena_base();
    EXPECT_EQ(base % (2 << 20), 0u);
    // Regions are compared member by member, so this also pins the defaults: write-back as the
    // attribute and no virtual address.
    EXPECT_THAT(fw.memory_map(), ElementsAre(region{EfiConventionalMemory, base, fw.arena_bytes / page}));
}

TEST_F(fake, PagesAreTakenTopDownAndTheMapJoinsAgain)
{
    uint64_t base = fw.arena(0);
    // Sixteen free pages, 0 to 15, end directly at a runtime page. The top of the free memory is
    // thus known exactly, and a request that reaches page 16 has to fail.
    fw.lay_out({{EfiConventionalMemory, base, 16}, {EfiRuntimeServicesData, base + 16 * page, 1, EFI_MEMORY_RUNTIME}});
    auto layout = fw.memory_map();
    // Each case starts from the whole layout, since the loop gives back what it took. A ceiling
    // names the last byte a block may use: base + 4 pages - 1 allows pages 2 and 3, and one byte
    // more adds no whole page. With base + 2 pages - 2 the last byte of page 1 is out of reach, so
    // just page 0 fits and two pages do not. The ceiling of all ones would wrap to 0 if one were
    // added to it.
    const struct {
        EFI_ALLOCATE_TYPE type;
        uint64_t in;  // the ceiling or the address
        UINTN pages;
        EFI_STATUS status;
        // Compared for successful cases alone; the 0 in the failing ones is a filler.
        uint64_t at;
    } cases[] = {
        {AllocateAnyPages, 0, 2, EFI_SUCCESS, base + 14 * page},
        {AllocateMaxAddress, base + 4 * page - 1, 2, EFI_SUCCESS, base + 2 * page},  // the last byte of a page
        {AllocateMaxAddress, base + 4 * page, 2, EFI_SUCCESS, base + 2 * page},      // a page's first byte
        {AllocateMaxAddress, base + 2 * page - 2, 2, EFI_OUT_OF_RESOURCES, 0},
        {AllocateMaxAddress, 0xFFFFFFFFFFFFFFFF, 16, EFI_SUCCESS, base},
        {AllocateAddress, base + 5 * page, 3, EFI_SUCCESS, base + 5 * page},
        {AllocateAddress, base + 15 * page, 2, EFI_NOT_FOUND, 0},  // the runtime page is not free
        {AllocateAddress, base + 5 * page + 1, 1, EFI_NOT_FOUND, 0},
        {AllocateAnyPages, 0, 17, EFI_OUT_OF_RESOURCES, 0},
    };
    for (auto &c : cases) {
        // A copy, because AllocatePages writes its result over the ceiling or address it was
        // given.
        uint64_t address = c.in;
        UINTN key_before = fw.map_key;
        EXPECT_EQ(allocate(c.type, c.pages, &address), c.status) << c.type << " " << c.in;
        // A failed request took nothing, so there is nothing to look for in the map or to give
        // back.
        if (c.status != EFI_SUCCESS)
            continue;
        EXPECT_EQ(address, c.at) << c.type << " " << c.in;
        EXPECT_NE(fw.map_key, key_before);
        auto map = read_map();
        bool found = false;
        // The match is on the exact start and page count, so the allocation must show as a
        // descriptor of its own, not merged with a neighbour or split.
        for (auto &d : map)
            found |= d.Type == EfiLoaderData && d.PhysicalStart == c.at && d.NumberOfPages == c.pages;
        EXPECT_TRUE(found) << "the map shows the allocation";
        EXPECT_EQ(bs->FreePages(address, c.pages), EFI_SUCCESS);
        // Equality with the first layout needs the freed pages to merge with the free regions on
        // both sides. Pieces left apart would fail here, even though the same pages are free.
        EXPECT_EQ(fw.memory_map(), layout) << "given back, the map is as laid out";
    }
}

TEST_F(fake, FreePagesTakesOnlyWhatWasGiven)
{
    uint64_t a = 0, b = 0;
    ASSERT_EQ(allocate(AllocateAnyPages, 4, &a), EFI_SUCCESS);
    ASSERT_EQ(allocate(AllocateAnyPages, 1, &b), EFI_SUCCESS);
    // The first two attempts name pages that really are taken, but not the pair AllocatePages
    // gave: one has the right address with a wrong count, the other is the block's tail. Neither
    // may release anything, as the leak of all 4 pages below confirms.
    EXPECT_EQ(bs->FreePages(a, 3), EFI_NOT_FOUND);
    EXPECT_EQ(bs->FreePages(a + page, 3), EFI_NOT_FOUND);
    EXPECT_EQ(bs->FreePages(b, 1), EFI_SUCCESS);
    // Giving back the same page twice is the third fault.
    EXPECT_EQ(bs->FreePages(b, 1), EFI_NOT_FOUND);
    EXPECT_EQ(fw.faults.size(), 3u);
    fw.faults.clear();
    EXPECT_THAT(fw.leaks(), ElementsAre(testing::HasSubstr("4 pages at")));

    // The kernel placement's way: head and tail of one block.
    fw.partial_frees = true;
    // The record follows what remains: freeing page 0 moves its start to a + page with 3 pages,
    // and freeing page 3 then leaves 2. The last call must name that remainder.
    EXPECT_EQ(bs->FreePages(a, 1), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePages(a + 3 * page, 1), EFI_SUCCESS);
    EXPECT_EQ(fw.pages.begin()->first, a + page);
    EXPECT_EQ(fw.pages.begin()->second.pages, 2u);
    EXPECT_EQ(bs->FreePages(a + page, 2), EFI_SUCCESS);
}

TEST_F(fake, FreeArenaPagesArePoisoned)
{
    uint64_t address = 0;
    ASSERT_EQ(allocate(AllocateAnyPages, 1, &address), EFI_SUCCESS);
    // volatile keeps the compiler from dropping writes nobody reads. The cast by way of uintptr_t
    // narrows the 64-bit address to the host's 32-bit pointer.
    auto *bytes = reinterpret_cast<volatile uint8_t *>(static_cast<uintptr_t>(address));
    bytes[0] = 1;
    bytes[page - 1] = 1;
    // The byte before the page belongs to the free page below, as pages are taken from the top.
    // The death test runs the write in a child process, so this process goes on with its memory
    // intact. The expected text is AddressSanitizer's, hence the test needs a build with it.
    EXPECT_DEATH(bytes[-1] = 1, "use-after-poison");
    EXPECT_EQ(bs->FreePages(address, 1), EFI_SUCCESS);
    EXPECT_DEATH(bytes[0] = 1, "use-after-poison");
}

TEST_F(fake, TheMapIsReportedAtTheStrideAndInTheLaidOutOrder)
{
    uint64_t base = fw.arena(0);
    // The regions are deliberately out of address order, with device memory between two pieces of
    // the arena, so a map that came back sorted would fail.
    fw.lay_out({{EfiConventionalMemory, base + 8 * page, 8},
                {EfiMemoryMappedIO, 0x09000000, 1, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME},
                {EfiConventionalMemory, base, 4},
                {EfiReservedMemoryType, base + 4 * page, 4, 0}});
    for (UINTN stride : {40u, 48u}) {
        fw.descriptor_size = stride;
        fw.descriptor_version = 7;
        // Room for three of the four descriptors. The call must refuse and put the full size, 4 *
        // stride, into size, which the second call then uses without a reset.
        UINTN size = 3 * stride, key = 0, descriptor_size = 0;
        UINT32 version = 0;
        std::vector<uint8_t> buffer(4 * stride);
        auto *map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data());
        EXPECT_EQ(bs->GetMemoryMap(&size, map, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
        EXPECT_EQ(size, 4 * stride);
        EXPECT_EQ(descriptor_size, stride);
        EXPECT_EQ(bs->GetMemoryMap(&size, map, &key, &descriptor_size, &version), EFI_SUCCESS);
        EXPECT_EQ(key, fw.map_key);
        EXPECT_EQ(version, 7u);
        EFI_MEMORY_DESCRIPTOR second;
        memcpy(&second, buffer.data() + stride, sizeof second);
        EXPECT_EQ(second.Type, EfiMemoryMappedIO);
        EXPECT_EQ(second.PhysicalStart, 0x09000000u);
        EXPECT_EQ(second.Attribute, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
        // At stride 48 this is byte 47, beyond the 40 bytes of the descriptor, so it holds the
        // filler. At stride 40 it is byte 39, the highest byte of the first descriptor's
        // Attribute, which is 0 because the write-back bit lies in the lowest byte.
        EXPECT_EQ(buffer[stride - 1], stride > 40 ? 0xEE : 0x00);  // the tail of the first descriptor
    }
}

TEST_F(fake, LayingOutConventionalMemoryOutsideTheArenaIsAFault)
{
    // The first region lies below 4 GiB but outside the arena. The second covers arena pages 0 and
    // 1 and the third pages 1 and 2, so they share page 1.
    fw.lay_out({{EfiConventionalMemory, 0x1000, 1}, {EfiConventionalMemory, fw.arena(0), 2},
                {EfiConventionalMemory, fw.arena(page), 2}});
    EXPECT_EQ(fw.faults.size(), 2u);  // outside the arena; overlapping
    fw.faults.clear();
}

TEST_F(fake, PoolBuffersCanTakePagesOfTheMap)
{
    auto descriptors = fw.memory_map().size();
    fw.pool_takes_pages = true;
    void *buffer;
    UINTN key = fw.map_key;
    // 5000 bytes need two pages of 4096, which is the count the new descriptor must show.
    ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 5000, &buffer), EFI_SUCCESS);
    EXPECT_NE(fw.map_key, key);
    auto map = fw.memory_map();
    ASSERT_EQ(map.size(), descriptors + 1);
    // Pages come from the top of the arena, so the buffer's descriptor stands last.
    EXPECT_EQ(map.back().type, EfiLoaderData);
    EXPECT_EQ(map.back().pages, 2u);
    EXPECT_EQ(bs->FreePool(buffer), EFI_SUCCESS);
    EXPECT_EQ(fw.memory_map().size(), descriptors);
}

TEST_F(fake, AddressesAtOrAbove4GiBOnlyWhenAsked)
{
    uint64_t address = 0;
    ASSERT_EQ(allocate(AllocateAnyPages, 1, &address), EFI_SUCCESS);
    EXPECT_LT(address, 1ull << 32);
    EXPECT_EQ(bs->FreePages(address, 1), EFI_SUCCESS);

    // 1 MiB is 256 pages from 4 GiB up, and the topmost starts at 0x1000FF000. The test compares
    // this address but must not write there, as no host memory lies behind it.
    fw.hand_out_addresses_above_4g(1 << 20);
    ASSERT_EQ(allocate(AllocateAnyPages, 1, &address), EFI_SUCCESS);
    EXPECT_EQ(address, (1ull << 32) + (1 << 20) - page);
    // The ceiling is the last byte below 4 GiB, which rules out the new region although it is
    // otherwise preferred.
    uint64_t below = 0xFFFFFFFF;
    ASSERT_EQ(allocate(AllocateMaxAddress, 1, &below), EFI_SUCCESS);
    EXPECT_LT(below, 1ull << 32);
    EXPECT_EQ(bs->FreePages(address, 1), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePages(below, 1), EFI_SUCCESS);
}

TEST_F(fake, GrowMapAddsDescriptors)
{
    auto before = fw.memory_map().size();
    UINTN key = fw.map_key;
    fw.grow_map(3);
    EXPECT_EQ(fw.memory_map().size(), before + 3);
    EXPECT_NE(fw.map_key, key);
    EXPECT_THAT(fw.leaks(), IsEmpty()) << "the firmware's own pages";
}

TEST_F(fake, HandlesAndProtocols)
{
    // The interfaces are told apart by address alone, so plain integers will do.
    int interface_a, interface_b;
    const EFI_GUID &a = EFI_RNG_PROTOCOL_GUID, &b = EFI_PCI_IO_PROTOCOL_GUID;
    EFI_HANDLE h1 = fw.add_handle(), h2 = fw.add_handle();
    fw.install_protocol(h1, a, &interface_a);
    fw.install_protocol(h2, a, &interface_b);
    fw.install_protocol(h2, b, &interface_b);

    // got starts as something other than NULL, so the NULL found after the failed lookup must have
    // been written by HandleProtocol.
    void *got = &got;
    EXPECT_EQ(bs->HandleProtocol(h1, &b, &got), EFI_UNSUPPORTED);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(bs->HandleProtocol(h2, &b, &got), EFI_SUCCESS);
    EXPECT_EQ(got, &interface_b);
    EXPECT_EQ(bs->HandleProtocol(fw.image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &got), EFI_SUCCESS);
    EXPECT_EQ(got, &fw.loaded_image);
    // Both h1 and h2 carry this protocol; the handle created first decides which interface comes
    // back.
    EXPECT_EQ(bs->LocateProtocol(&a, nullptr, &got), EFI_SUCCESS);
    EXPECT_EQ(got, &interface_a);
    EXPECT_EQ(bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &got), EFI_NOT_FOUND);

    UINTN size = 0;
    EXPECT_EQ(bs->LocateHandle(ByProtocol, &a, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
    EFI_HANDLE list[2];
    // size still holds what the query asked for, room for two handles.
    EXPECT_EQ(bs->LocateHandle(ByProtocol, &a, nullptr, &size, list), EFI_SUCCESS);
    EXPECT_THAT(list, ElementsAre(h1, h2));
    size = 0;
    // With no matching handle the answer is EFI_NOT_FOUND, not a request for a larger buffer, even
    // though size is 0.
    EXPECT_EQ(bs->LocateHandle(ByProtocol, &EFI_TCG2_PROTOCOL_GUID, nullptr, &size, nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(fw.calls_of("LocateHandle")[0].detail, "EFI_RNG_PROTOCOL_GUID");

    int stray;
    // An address that is no handle gets EFI_INVALID_PARAMETER and a fault, whereas a known handle
    // without the protocol got EFI_UNSUPPORTED above and no fault.
    EXPECT_EQ(bs->HandleProtocol(&stray, &a, &got), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.faults.size(), 1u);
    fw.faults.clear();
}

TEST_F(fake, LocateDevicePathTakesTheLongestWholeNodePrefix)
{
    // A node is a 4-byte header followed by its data, so one byte of data makes 5 bytes and two
    // make 6. The offsets checked below rest on this.
    auto node = [](uint8_t sub_type, std::vector<uint8_t> data) {
        return fake_firmware::device_path_node(1, sub_type, data);
    };
    auto path = [](std::vector<std::vector<uint8_t>> nodes) {
        std::vector<uint8_t> all;
        for (auto &n : nodes)
            all.insert(all.end(), n.begin(), n.end());
        auto end = fake_firmware::end_node();
        all.insert(all.end(), end.begin(), end.end());
        return all;
    };
    int iface;
    const EFI_GUID &protocol = EFI_LOAD_FILE2_PROTOCOL_GUID;
    // Four candidates for one source path: root and deeper are prefixes of it, other equals it but
    // lacks the protocol for now, and cut shares just its first node.
    EFI_HANDLE root = fw.add_handle(), deeper = fw.add_handle(), other = fw.add_handle(), cut = fw.add_handle();
    fw.set_device_path(root, path({node(1, {1})}));
    fw.set_device_path(deeper, path({node(1, {1}), node(2, {2, 2})}));
    fw.set_device_path(other, path({node(1, {1}), node(2, {2, 2}), node(3, {3})}));
    fw.set_device_path(cut, path({node(1, {1}), node(2, {2})}));  // its second node differs
    for (EFI_HANDLE h : {root, deeper, cut})
        fw.install_protocol(h, protocol, &iface);  // other has no LoadFile2

    std::vector<uint8_t> source = path({node(1, {1}), node(2, {2, 2}), node(3, {3})});
    // LocateDevicePath takes the cursor at the start of the path and moves it past the nodes that
    // matched.
    auto *cursor = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(source.data());
    EFI_HANDLE device = nullptr;
    EXPECT_EQ(bs->LocateDevicePath(&protocol, &cursor, &device), EFI_SUCCESS);
    // deeper wins over root because it matches two nodes instead of one. other would match all
    // three, but a handle without the protocol does not count.
    EXPECT_EQ(device, deeper);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(cursor), source.data() + 5 + 6);  // onto the third node

    auto media = fake_firmware::vendor_media_path(TOVRA_EFI_INITRD_MEDIA_GUID);
    // The vendor node is a 4-byte header and a 16-byte GUID, and the end node adds 4, giving 24.
    // The cursor therefore ends at offset 20 once the vendor node has matched.
    EXPECT_EQ(media.size(), 24u);
    cursor = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(media.data());
    // The cursor is used again below without a reset, so a failed lookup has to leave it at the
    // start of the path.
    EXPECT_EQ(bs->LocateDevicePath(&protocol, &cursor, &device), EFI_NOT_FOUND);
    // This replaces the three-node path other had before. Together with the protocol installed
    // next, it turns the failed lookup into a match.
    fw.set_device_path(other, media);
    fw.install_protocol(other, protocol, &iface);
    EXPECT_EQ(bs->LocateDevicePath(&protocol, &cursor, &device), EFI_SUCCESS);
    EXPECT_EQ(device, other);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(cursor), media.data() + 20) << "onto the end node";
}

TEST_F(fake, ConfigurationTablesAreInstalledReplacedAndRemoved)
{
    int firmware_tree, a, b;
    fw.install_table(EFI_DTB_TABLE_GUID, &firmware_tree);
    const EFI_GUID &guid = random_seed_table_guid;
    // Kept for comparison of addresses alone. The array is replaced on each change, so the old
    // pointer must not be followed.
    EFI_CONFIGURATION_TABLE *array = fw.system_table.ConfigurationTable;

    EXPECT_EQ(bs->InstallConfigurationTable(&guid, &a), EFI_SUCCESS);
    EXPECT_EQ(fw.system_table.NumberOfTableEntries, 2u);
    EXPECT_NE(fw.system_table.ConfigurationTable, array) << "the array moves on every change";
    EXPECT_EQ(fw.table(guid), &a);
    EXPECT_THAT(fw.leaks(), ElementsAre(testing::HasSubstr("random_seed_table_guid")));

    array = fw.system_table.ConfigurationTable;
    EXPECT_EQ(bs->InstallConfigurationTable(&guid, &b), EFI_SUCCESS);
    EXPECT_EQ(fw.system_table.NumberOfTableEntries, 2u);
    EXPECT_NE(fw.system_table.ConfigurationTable, array) << "also when only a pointer changes";
    // The replacement keeps its place: the device tree's entry stays at index 0 and this one at
    // index 1.
    EXPECT_EQ(fw.system_table.ConfigurationTable[1].VendorTable, &b);
    // A NULL table means removal. It clears the leak too, since the stub has taken back what it
    // installed.
    EXPECT_EQ(bs->InstallConfigurationTable(&guid, nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw.system_table.NumberOfTableEntries, 1u);
    EXPECT_EQ(fw.table(EFI_DTB_TABLE_GUID), &firmware_tree);
    EXPECT_THAT(fw.leaks(), IsEmpty());

    EXPECT_EQ(bs->InstallConfigurationTable(&guid, nullptr), EFI_NOT_FOUND);
    // Removing the firmware's own table works as it would on a real machine, yet it counts as a
    // fault, so the status alone does not reveal the misuse.
    EXPECT_EQ(bs->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw.faults.size(), 2u) << "removing what is not there, removing the firmware's own";
    fw.faults.clear();
}

TEST_F(fake, AccountingOfPoolAndTables)
{
    void *record, *other;
    ASSERT_EQ(bs->AllocatePool(EfiRuntimeServicesData, 64, &record), EFI_SUCCESS);
    ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 8, &other), EFI_SUCCESS);
    EXPECT_EQ(fw.pool.at(record).size, 64u);
    EXPECT_EQ(fw.pool.at(record).type, EfiRuntimeServicesData);
    ASSERT_EQ(bs->InstallConfigurationTable(&memory_reservation_table_guid, record), EFI_SUCCESS);
    // Two pool buffers and the table entry. A buffer and a table that points at it are counted
    // separately.
    EXPECT_EQ(fw.leaks().size(), 3u);

    // The free succeeds although the table still points at the buffer; only faults records the
    // dangling entry. Removing the table before freeing its record avoids this.
    EXPECT_EQ(bs->FreePool(record), EFI_SUCCESS);
    EXPECT_THAT(fw.faults, ElementsAre(testing::HasSubstr("still points at")));
    EXPECT_EQ(bs->InstallConfigurationTable(&memory_reservation_table_guid, nullptr), EFI_SUCCESS);
    // The fake remembers what it has taken back, so a second free is reported as such and the
    // memory is not released twice.
    EXPECT_EQ(bs->FreePool(record), EFI_INVALID_PARAMETER);
    EXPECT_THAT(fw.faults, ElementsAre(testing::HasSubstr("still points at"), testing::HasSubstr("has back already")));
    fw.faults.clear();

    // Keeping other is valid and ends its leak, which the empty list below shows. The next two
    // calls name a buffer and pages that were not given out, and account for the two faults.
    fw.keep(other);
    int never_given;
    fw.keep(&never_given);
    fw.keep_pages(0x1000);
    EXPECT_EQ(fw.faults.size(), 2u);
    fw.faults.clear();

    // The two helpers differ in who owes the release: this buffer may be freed or left, while one
    // from pool_for_stub is a leak until it is freed.
    void *firmwares = fw.firmware_pool(32);
    EXPECT_THAT(fw.leaks(), IsEmpty());
    EXPECT_EQ(bs->FreePool(firmwares), EFI_SUCCESS);
    void *handed = fw.pool_for_stub(36);
    EXPECT_THAT(fw.leaks(), ElementsAre(testing::HasSubstr("36 bytes")));
    EXPECT_EQ(bs->FreePool(handed), EFI_SUCCESS);

    int file;
    fw.open_file(&file, "dtb");
    EXPECT_THAT(fw.leaks(), ElementsAre(testing::HasSubstr("file dtb")));
    EXPECT_TRUE(fw.close_file(&file));
    EXPECT_FALSE(fw.close_file(&file));
    EXPECT_EQ(fw.faults.size(), 1u);
    fw.faults.clear();
}

TEST_F(fake, Variables)
{
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                    {1, 0});
    // Filled with 9 so that the failed call below can be seen to leave the data alone while it
    // still reports the size needed.
    uint8_t data[2] = {9, 9};
    UINT32 attributes = 0;
    UINTN size = 1;
    EXPECT_EQ(rt->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, &attributes, &size, data), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(data[0], 9);
    EXPECT_EQ(rt->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, &attributes, &size, data), EFI_SUCCESS);
    EXPECT_EQ(data[0], 1);
    // Boot service access is 2 and runtime access is 4, together 6.
    EXPECT_EQ(attributes, 6u);
    // The name exists, but under another vendor GUID. Both are part of the key, and a NULL
    // attributes pointer is accepted.
    EXPECT_EQ(rt->GetVariable(u"SecureBoot", &shim_variable_guid, nullptr, &size, data), EFI_NOT_FOUND);
    EXPECT_EQ(rt->GetVariable(u"SetupMode", &EFI_GLOBAL_VARIABLE, nullptr, &size, data), EFI_NOT_FOUND);
    // set_variable is the test's own setup and is not logged, so entry 0 is the first GetVariable.
    EXPECT_EQ(fw.calls[0].detail, "SecureBoot EFI_GLOBAL_VARIABLE");
}

TEST_F(fake, StallAdvancesTheClock)
{
    // Stall counts microseconds and the clock units of 100 ns: ten million microseconds are 10 s,
    // or 100 million units. No real time passes.
    EXPECT_EQ(bs->Stall(10000000), EFI_SUCCESS);
    EXPECT_EQ(fw.now, 100000000u);
}

TEST_F(fake, ExitBootServicesChecksTheKeyAndEndsTheBootServices)
{
    // Read before the allocation on purpose: AllocatePool changes the map key, so this one is
    // stale by the time of the exit.
    UINTN key = fw.map_key;
    void *buffer;
    ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 16, &buffer), EFI_SUCCESS);
    fw.keep(buffer);
    EXPECT_EQ(bs->ExitBootServices(fw.image_handle, key), EFI_INVALID_PARAMETER) << "a stale key";
    EXPECT_TRUE(fw.exit_called);
    EXPECT_THAT(fw.faults, IsEmpty());

    // Only the map and the exit may follow, and runtime services.
    UINTN size = 0, descriptor_size;
    UINT32 version;
    EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
    UINTN data_size = 1;
    uint8_t data;
    EXPECT_EQ(rt->GetVariable(u"x", &EFI_GLOBAL_VARIABLE, nullptr, &data_size, &data), EFI_NOT_FOUND);
    EXPECT_THAT(fw.faults, IsEmpty());
    // The failed attempt is enough to forbid these three calls. They still do their work and
    // return success, so the misuse shows in faults alone.
    EXPECT_EQ(fw.system_table.ConOut->OutputString(fw.system_table.ConOut, u"x"), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePool(buffer), EFI_SUCCESS);
    EXPECT_EQ(bs->Stall(1), EFI_SUCCESS);
    EXPECT_THAT(fw.faults, ElementsAre("ConOut.OutputString after ExitBootServices was called",
                                       "FreePool after ExitBootServices was called",
                                       "Stall after ExitBootServices was called"));
    fw.faults.clear();

    EXPECT_EQ(rt->SetVirtualAddressMap(0, 48, 1, nullptr), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.faults.size(), 1u) << "before a successful exit";
    fw.faults.clear();

    // The current key is taken from the fake, because the FreePool above changed it again after
    // key was last read.
    EXPECT_EQ(bs->ExitBootServices(fw.image_handle, fw.map_key), EFI_SUCCESS);
    EXPECT_EQ(fw.system_table.BootServices, nullptr);
    EXPECT_EQ(fw.system_table.ConOut, nullptr);
    // Reset, since the earlier query left the needed size here and this call has to be a query
    // again.
    size = 0;
    EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
    EXPECT_THAT(fw.faults, ElementsAre("GetMemoryMap after ExitBootServices succeeded"));
    fw.faults.clear();

    // Two descriptors at a stride of 48, the first all zero. Finding the second one's virtual
    // address at index 1 shows that the fake walks the map by the stride it is given, not by
    // sizeof.
    uint8_t map[2 * 48] = {};
    EFI_MEMORY_DESCRIPTOR runtime = {EfiRuntimeServicesCode, 0x8F000000, 0x20000000, 512, EFI_MEMORY_RUNTIME};
    memcpy(map + 48, &runtime, sizeof runtime);
    EXPECT_EQ(rt->SetVirtualAddressMap(sizeof map, 48, 1, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map)),
              EFI_SUCCESS);
    ASSERT_EQ(fw.virtual_map.size(), 2u);
    EXPECT_EQ(fw.virtual_map[1].VirtualStart, 0x20000000u);
    EXPECT_EQ(rt->SetVirtualAddressMap(sizeof map, 48, 1, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map)),
              EFI_UNSUPPORTED);
    EXPECT_EQ(fw.faults.size(), 1u) << "only once";
    fw.faults.clear();
}

TEST_F(fake, CallKOfAServiceFails)
{
    // Two failures from call 1 on, so calls 1 and 2 of the four fail. Failed calls advance the
    // count too; otherwise call 3 would fail as well.
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES, 1, 2);
    std::vector<EFI_STATUS> got;
    for (int i = 0; i < 4; i++) {
        void *buffer = nullptr;
        got.push_back(bs->AllocatePool(EfiLoaderData, 8, &buffer));
        if (got.back() == EFI_SUCCESS)
            bs->FreePool(buffer);
        else
            EXPECT_EQ(buffer, nullptr) << "a failed call writes nothing";
    }
    EXPECT_THAT(got, ElementsAre(EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, EFI_SUCCESS));
    EXPECT_TRUE(fw.calls_of("AllocatePool")[1].injected);
    // The arguments are the memory type, where EfiLoaderData is 2, and the size. The output
    // pointer is not logged, which keeps the text the same from run to run.
    EXPECT_EQ(fw.calls_of("AllocatePool")[1].text(), "AllocatePool(0x2, 0x8) -> EFI_OUT_OF_RESOURCES (injected)");

    // A protocol fake's member, through enter().
    static auto get_rng = [](EFI_RNG_PROTOCOL *, const EFI_RNG_ALGORITHM *, UINTN length, UINT8 *out) {
        fake_call call = fake_firmware::current->enter("Rng.GetRNG", {length});
        if (call.failed())
            return call.status();
        memset(out, 0x5A, length);
        return call.finish(EFI_SUCCESS);
    };
    // The lambda captures nothing, so it converts to the plain function pointer the protocol
    // needs, and it finds its fake through current. The first member stays NULL because the test
    // does not call it.
    EFI_RNG_PROTOCOL rng = {nullptr, get_rng};
    fw.fail("Rng.GetRNG", EFI_DEVICE_ERROR, 0, fake_firmware::every_call);
    UINT8 seed[4] = {};
    EXPECT_EQ(rng.GetRNG(&rng, nullptr, 4, seed), EFI_DEVICE_ERROR);
    EXPECT_EQ(rng.GetRNG(&rng, nullptr, 4, seed), EFI_DEVICE_ERROR);
    // The early return on failed() comes before the memset, so the seed keeps its zeros.
    EXPECT_EQ(seed[0], 0);

    // An action when a call begins: the map grows under the first GetMemoryMap.
    UINTN grown = 0;
    fw.when("GetMemoryMap", 0, [&] {
        fw.grow_map(2);
        grown = fw.memory_map().size();
    });
    // The map grows before the size is worked out, so the query already asks for the larger buffer
    // and the fetch that follows fits.
    auto first = read_map();  // the size query is call 0
    EXPECT_EQ(first.size(), grown) << "the action ran before the call's work";
}

// A routine of two allocations that leaks the first when the second fails,
// or gives it back, as the walk must tell.
EFI_STATUS take_two(bool leaky)
{
    // Going through the global is what lets the walk run this routine on a fresh fake each time,
    // since each fake points the global at itself.
    EFI_BOOT_SERVICES *bs = firmware_system_table->BootServices;
    void *a, *b;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, 16, &a);
    if (status != EFI_SUCCESS)
        return status;
    status = bs->AllocatePool(EfiLoaderData, 16, &b);
    // a is held at this point and b is not. This is the one path where the two variants differ.
    if (status != EFI_SUCCESS) {
        if (!leaky)
            bs->FreePool(a);
        return status;
    }
    bs->FreePool(b);
    bs->FreePool(a);
    return EFI_SUCCESS;
}

TEST(failure_walk, ReportsEveryPathThatLeaks)
{
    for (bool leaky : {false, true}) {
        // Collected across all runs of one walk: first the run without failures, then one run for
        // each allocation that is made to fail.
        std::vector<EFI_STATUS> results;
        failure_walk walk = walk_every_failure(
            [&](fake_firmware &, const injected_failure *failure) {
                EFI_STATUS status = take_two(leaky);
                results.push_back(status);
                EXPECT_EQ(status, failure ? failure->status : EFI_SUCCESS);
            },
            EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(walk.calls, 2u) << "the two allocations; the frees are skipped";
        EXPECT_THAT(results, ElementsAre(EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES));
        // Failing call 0 leaves nothing held, so even the leaky variant has a single problem, from
        // the run where call 1 fails. Both numbers in the text are 1 because the allocations are
        // the first two entries in the log.
        if (leaky)
            EXPECT_THAT(walk.problems, ElementsAre(testing::StartsWith(
                                           "with call 1 (AllocatePool #1) failing with EFI_OUT_OF_RESOURCES: leak")));
        else
            EXPECT_THAT(walk.problems, IsEmpty());
    }
}

TEST(failure_walk, ACallThatARunDoesNotMakeIsAProblem)
{
    // Counts the runs so that the Stall happens in the first one alone. The second run is set to
    // fail a Stall that never comes, which the walk must report instead of passing it as a
    // success.
    int run = 0;
    failure_walk walk = walk_every_failure([&](fake_firmware &fw, const injected_failure *) {
        if (run++ == 0)
            fw.boot_services.Stall(1);
    });
    EXPECT_EQ(walk.calls, 1u);
    EXPECT_THAT(walk.problems, ElementsAre(testing::HasSubstr("the call was not made")));
}

}  // namespace
