// The kernel's device tree, the exit from boot services and the runtime
// services' virtual map, on the fake firmware. The fake notes as a fault
// every call that UEFI forbids once ExitBootServices has been called, console
// output included.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "decompress/libfdt_cxx.h"
#include "stub/data.h"
#include "stub/handover.h"
#include "tests/host/extra_descriptors.h"
#include "tests/host/fake_pci.h"
#include "tests/host/fdt_failures.h"
#include "tests/host/stub_test.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using bytes = std::vector<uint8_t>;
using region = fake_firmware::region;

constexpr uint64_t page = EFI_PAGE_SIZE;
constexpr uint64_t mib = 1 << 20;

// The stub logs this once the first memory map has been taken and before it allocates the new
// tree's pages: in FailuresBeforeTheExit a failure of the first map comes without it, a failed
// AllocatePages with it. Later errors are therefore expected as exiting followed by their own
// line.
const std::u16string exiting = u"EFI stub: Exiting boot services...\r\n";
const std::u16string construct_failed = u"EFI stub: ERROR: Unable to construct new device tree.\r\n";
const std::u16string exit_failed = u"EFI stub: ERROR: Exit boot services failed.\r\n";

// The most significant byte comes first, as a device tree stores its numbers. be(0x1234, 8) gives
// six zero bytes, then 0x12 and 0x34. The size may be at most 8, since a larger one would shift a
// 64-bit value by 64 bits or more.
bytes be(uint64_t value, unsigned size)
{
    bytes out(size);
    for (unsigned i = 0; i < size; i++)
        out[i] = static_cast<uint8_t>(value >> 8 * (size - 1 - i));
    return out;
}

// The inverse of be for up to 8 bytes; a longer value would lose its leading bytes, and an empty
// one gives 0.
uint64_t from_be(const bytes &b)
{
    uint64_t value = 0;
    for (uint8_t byte : b)
        value = value << 8 | byte;
    return value;
}

// The big-endian word at offset at of a tree, read and written.
uint32_t word_at(const bytes &t, size_t at)
{
    return static_cast<uint32_t>(from_be(bytes(&t[at], &t[at + 4])));
}

// Overwrites four bytes in place and never grows the tree, so at + 4 must not pass its end.
void put_word(bytes &t, size_t at, uint32_t value)
{
    bytes b = be(value, 4);
    memcpy(&t[at], b.data(), 4);
}

// The terminating NUL is included because a string property holds it too: text("old") is 4 bytes
// long.
bytes text(const char *s)
{
    return bytes(s, s + strlen(s) + 1);
}

// The handover passes trees as 32-bit addresses. Going through uintptr_t widens the number to the
// host's pointer size before it becomes a pointer.
const void *tree_at(uint32_t address)
{
    return reinterpret_cast<const void *>(static_cast<uintptr_t>(address));
}

// A missing node and a missing property both give nullopt, while a property that is present but
// empty gives an empty vector. The tests can thus tell "not there" from "there without a value".
std::optional<bytes> property(uint32_t tree, const char *path, const char *name)
{
    int node = fdt_path_offset(tree_at(tree), path);
    if (node < 0)
        return std::nullopt;
    int length;
    auto *value = static_cast<const uint8_t *>(fdt_getprop(tree_at(tree), node, name, &length));
    if (!value)
        return std::nullopt;
    return bytes(value, value + length);
}

// A missing property is a test failure that does not stop the caller, which goes on with 0.
// final_map relies on this: a stride of 0 makes it return an empty map instead of looping.
uint64_t number(uint32_t tree, const char *name)
{
    auto value = property(tree, "/chosen", name);
    EXPECT_TRUE(value) << name;
    return value ? from_be(*value) : 0;
}

// A source tree: a memory node, and as asked for a "chosen" node with a
// command line, an initrd start and a property of its own, reservations,
// and a property that fills the tree.
struct source_spec {
    // The flag brings in the node with all three of its properties, so a test can see which of
    // them the handover replaces and which it leaves alone.
    bool chosen = false;
    unsigned reservations = 0;
    // Length in bytes of one extra root property; 0 leaves the property out.
    uint32_t filler = 0;
};

bytes make_source(const source_spec &s)
{
    // The 64 KiB beyond the filler are working room for the nodes and properties. Packing and the
    // resize at the end take away what was not used.
    bytes t(s.filler + 0x10000);
    void *fdt = t.data();
    EXPECT_EQ(fdt_create_empty_tree(fdt, static_cast<int>(t.size())), 0);
    EXPECT_EQ(fdt_setprop_u32(fdt, 0, "#address-cells", 1), 0);
    EXPECT_EQ(fdt_setprop_u32(fdt, 0, "#size-cells", 1), 0);
    int memory = fdt_add_subnode(fdt, 0, "memory@40000000");
    EXPECT_GE(memory, 0);
    EXPECT_EQ(fdt_setprop_string(fdt, memory, "device_type", "memory"), 0);
    // With one address cell and one size cell, a "reg" entry is two 32-bit words. The single
    // 64-bit value writes both: base 0x40000000, then size 0x08000000, which is 128 MiB.
    EXPECT_EQ(fdt_setprop_u64(fdt, memory, "reg", 0x4000000008000000), 0);
    if (s.chosen) {
        int chosen = fdt_add_subnode(fdt, 0, "chosen");
        EXPECT_GE(chosen, 0);
        EXPECT_EQ(fdt_setprop_string(fdt, chosen, "bootargs", "old"), 0);
        EXPECT_EQ(fdt_setprop_u64(fdt, chosen, "tovra,initrd-start", 0x1234), 0);
        EXPECT_EQ(fdt_setprop_string(fdt, chosen, "stdout-path", "/pl011@9000000"), 0);
    }
    // The entries are 4 KiB long and 64 KiB apart: 0x48000000, 0x48010000, 0x48020000 and so on.
    for (unsigned i = 0; i < s.reservations; i++)
        EXPECT_EQ(fdt_add_mem_rsv(fdt, 0x48000000 + i * 0x10000, 0x1000), 0);
    if (s.filler)
        EXPECT_EQ(fdt_setprop(fdt, 0, "filler", bytes(s.filler, 0xAB).data(), static_cast<int>(s.filler)), 0);
    EXPECT_EQ(fdt_pack(fdt), 0);
    // The vector ends where the header says the tree ends. The truncation test needs this, as it
    // takes the vector's size as the header's and passes one byte less.
    t.resize(fdt_totalsize(fdt));
    return t;
}

// The vector must outlive the use of the address and must not be resized meanwhile. Its storage
// has to lie below 4 GiB, since the cast keeps only the lower 32 bits.
uint32_t address_of_bytes(const bytes &b)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(b.data()));
}

// The defaults describe the plainest handover: no command line, no source tree, so that an empty
// one is made, and no initrd. A source_size of 0 means that no size is given to compare with the
// header's.
struct handover_call {
    const char *cmdline = nullptr;
    uint32_t source = 0, source_size = 0;
    uint64_t initrd_address = 0, initrd_length = 0;
};

struct outcome {
    handover_result result = {EFI_SUCCESS, handover_done};
    uint32_t tree = 0;
    std::vector<std::string> fdt_calls;  // the routine's own
};

// Declares what the stub holds afterwards as handed on: on success the tree
// and the two map buffers (and nothing else), after a failed exit whatever
// it still holds, since it may give back nothing then.
void keep_handed_on(fake_firmware &fw, const outcome &o)
{
    // Collected before anything is marked, so that the two buffers can be counted and one of them
    // matched with the tree's map address. Blocks already marked as kept are left out.
    std::vector<void *> held;
    for (auto &[p, b] : fw.pool)
        if (b.by_stub && !b.kept)
            held.push_back(p);
    // Pool blocks and pages are both marked here, because the leak check would otherwise report
    // memory that the stub is no longer allowed to free.
    if (o.result.stage == handover_exit_failed) {
        for (void *p : held)
            fw.keep(p);
        for (auto &[a, p] : fw.pages)
            if (p.by_stub)
                p.kept = true;
        return;
    }
    // When the handover fails before the exit, nothing is marked: the stub has to give everything
    // back, and whatever it still holds shows up in the leak check.
    if (o.result.stage != handover_done)
        return;
    ASSERT_EQ(fw.pages.count(o.tree), 1u);
    // 512 pages of 4 KiB are 2 MiB, the whole allocation for the tree, although the packed tree
    // uses far less of it.
    EXPECT_EQ(fw.pages.at(o.tree).pages, 512u);
    EXPECT_EQ(fw.pages.at(o.tree).type, EfiLoaderData);
    fw.keep_pages(o.tree);
    ASSERT_EQ(held.size(), 2u) << "the two maps";
    uint64_t final_map = number(o.tree, "tovra,uefi-mmap-start");
    // Either block may be the final map, since the pool is not walked in the order of allocation.
    // The other one is the buffer of the first map.
    EXPECT_TRUE(address_of(held[0]) == final_map || address_of(held[1]) == final_map);
    for (void *p : held) {
        EXPECT_EQ(fw.pool.at(p).type, EfiLoaderData);
        fw.keep(p);
    }
}

outcome hand_over(fake_firmware &fw, const handover_call &c = {})
{
    outcome o;
    o.result = finish_boot_handover(fw.image_handle, &o.tree, c.initrd_address, c.initrd_length, c.cmdline,
                                    c.source, c.source_size);
    // Copied before keep_handed_on reads the tree through libfdt, so that no call made by the
    // checks can end up in the list.
    o.fdt_calls = fdt_calls.calls;
    keep_handed_on(fw, o);
    return o;
}

// The final map as the tree describes it.
std::vector<EFI_MEMORY_DESCRIPTOR> final_map(uint32_t tree)
{
    // The map is found only through the properties of the tree, the way a kernel would find it. It
    // is therefore wrong here if the tree describes it wrongly, even when the buffer itself is
    // right.
    auto *map = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(number(tree, "tovra,uefi-mmap-start")));
    uint64_t size = number(tree, "tovra,uefi-mmap-size"), stride = number(tree, "tovra,uefi-mmap-desc-size");
    std::vector<EFI_MEMORY_DESCRIPTOR> descriptors;
    // The step is the firmware's descriptor size, not sizeof, because UEFI lets descriptors be
    // longer than the structure. The map size has to be a multiple of the stride, or the last copy
    // would read past it.
    for (uint64_t at = 0; stride && at < size; at += stride) {
        EFI_MEMORY_DESCRIPTOR d;
        memcpy(&d, map + at, sizeof d);
        descriptors.push_back(d);
    }
    return descriptors;
}

// Brings descriptors into the form in which the fake reports its own memory map, so that the two
// can be compared as whole vectors, virtual addresses included.
std::vector<region> regions(const std::vector<EFI_MEMORY_DESCRIPTOR> &map)
{
    std::vector<region> out;
    for (auto &d : map)
        out.push_back({d.Type, d.PhysicalStart, d.NumberOfPages, d.Attribute, d.VirtualStart});
    return out;
}

// The services called after the first ExitBootServices.
std::vector<std::string> after_exit_call(const fake_firmware &fw)
{
    std::vector<std::string> after;
    bool seen = false;
    for (auto &call : fw.calls) {
        if (seen)
            after.push_back(call.service);
        // Set after the check above, so the first ExitBootServices is left out of the list while a
        // retried one is in it.
        seen |= call.service == "ExitBootServices";
    }
    return after;
}

class handover : public stub_test {
  protected:
    // The record of libfdt calls is shared by the tests, so it is cleared before each of them;
    // otherwise calls or failures set up by an earlier test could reach the next one.
    void SetUp() override { fdt_calls.reset(); }
};

TEST_F(handover, ANewEmptyTree)
{
    // Not the version that UEFI defines for the descriptor, which is 1. The property checked below
    // can hold 3 only if the handover passes on what the firmware answered.
    fw.descriptor_version = 3;
    outcome o;
    bytes at_exit;  // the tree as the exit begins
    // Calls are counted from 0, so this hook belongs to the second GetMemoryMap, the one that
    // begins the exit. By then the tree is built and packed, and its address must already be
    // stored in o.tree for the snapshot to work.
    fw.when("GetMemoryMap", 1, [&] {
        auto *t = static_cast<const uint8_t *>(tree_at(o.tree));
        at_exit.assign(t, t + fdt_totalsize(t));
    });
    // Called directly and not through hand_over, because the hook above has to read o.tree while
    // the routine is still running.
    o.result = finish_boot_handover(fw.image_handle, &o.tree, 0, 0, "console=ttyAMA0 root=/dev/vda", 0, 0);
    keep_handed_on(fw, o);
    ASSERT_EQ(o.result.status, EFI_SUCCESS);
    EXPECT_EQ(o.result.stage, handover_done);
    EXPECT_EQ(fw.output(), exiting);
    EXPECT_TRUE(fw.exited);

    EXPECT_EQ(fdt_check_header(tree_at(o.tree)), 0);
    // A tree made from nothing gets two cells for addresses and two for sizes, so both can be 64
    // bits wide. SourceTrees checks the other case, where the source's single cells stay.
    EXPECT_EQ(property(o.tree, "/", "#address-cells"), be(2, 4));
    EXPECT_EQ(property(o.tree, "/", "#size-cells"), be(2, 4));
    EXPECT_EQ(property(o.tree, "/chosen", "bootargs"), text("console=ttyAMA0 root=/dev/vda"));
    EXPECT_EQ(property(o.tree, "/chosen", "tovra,initrd-start"), std::nullopt);
    EXPECT_EQ(property(o.tree, "/chosen", "tovra,initrd-end"), std::nullopt);
    EXPECT_EQ(property(o.tree, "/chosen", "tovra,uefi-system-table"), be(address_of(&fw.system_table), 8));
    EXPECT_EQ(property(o.tree, "/chosen", "tovra,uefi-mmap-desc-size"), be(48, 4));
    EXPECT_EQ(property(o.tree, "/chosen", "tovra,uefi-mmap-desc-ver"), be(3, 4));
    EXPECT_EQ(regions(final_map(o.tree)), fw.memory_map()) << "the map as it was left";
    EXPECT_EQ(fdt_num_mem_rsv(tree_at(o.tree)), 0);

    // Packed before the exit, with placeholders the exit filled in place.
    ASSERT_FALSE(at_exit.empty());
    uint32_t snapshot = address_of_bytes(at_exit);
    EXPECT_EQ(property(snapshot, "/chosen", "tovra,uefi-mmap-start"), bytes(8, 0xFF));
    EXPECT_EQ(property(snapshot, "/chosen", "tovra,uefi-mmap-size"), bytes(4, 0xFF));
    EXPECT_EQ(property(snapshot, "/chosen", "tovra,uefi-mmap-desc-size"), bytes(4, 0xFF));
    EXPECT_EQ(property(snapshot, "/chosen", "tovra,uefi-mmap-desc-ver"), bytes(4, 0xFF));
    // Equal sizes show that the exit replaced values of the same length and inserted nothing into
    // the packed tree.
    EXPECT_EQ(fdt_totalsize(tree_at(o.tree)), at_exit.size());
    EXPECT_LT(at_exit.size(), 4096u) << "packed";
}

TEST_F(handover, SourceTrees)
{
    const struct {
        const char *what;
        source_spec source;
        const char *cmdline;
        uint64_t initrd_address, initrd_length;
        // The values expected in the new tree, with nullopt for a property that must not be there.
        // An empty command line counts as none, so "old" stays; an initrd without a length counts
        // as none, so the source's start of 0x1234 stays and no end is added.
        std::optional<bytes> bootargs, initrd_start, initrd_end;
    } cases[] = {
        {"a new command line", {true}, "new", 0, 0, text("new"), be(0x1234, 8), std::nullopt},
        {"an empty command line", {true}, "", 0, 0, text("old"), be(0x1234, 8), std::nullopt},
        {"no command line", {true}, nullptr, 0, 0, text("old"), be(0x1234, 8), std::nullopt},
        {"an initrd", {true}, nullptr, 0x80000000, 0x1000, text("old"), bytes{0, 0, 0, 0, 0x80, 0, 0, 0},
         bytes{0, 0, 0, 0, 0x80, 0, 0x10, 0}},
        {"an initrd above 4 GiB", {true}, nullptr, 0xFFFFF000, 0x2000, text("old"), be(0xFFFFF000, 8),
         be(0x100001000, 8)},
        {"an initrd address without a length", {true}, nullptr, 0x80000000, 0, text("old"), be(0x1234, 8),
         std::nullopt},
        {"no chosen node", {false}, "x", 0, 0, text("x"), std::nullopt, std::nullopt},
        {"no chosen node, no command line", {false}, nullptr, 0, 0, std::nullopt, std::nullopt, std::nullopt},
        {"reservations", {true, 3}, nullptr, 0, 0, text("old"), be(0x1234, 8), std::nullopt},
    };
    for (auto &c : cases) {
        // Hides the fixture's fake, so that each row starts with its own memory map, call record
        // and fault list. The source is declared after it and lives until the end of the row.
        fake_firmware fw;
        bytes source = make_source(c.source);
        outcome o = hand_over(fw, {c.cmdline, address_of_bytes(source), 0, c.initrd_address, c.initrd_length});
        ASSERT_EQ(o.result.status, EFI_SUCCESS) << c.what;
        EXPECT_EQ(property(o.tree, "/chosen", "bootargs"), c.bootargs) << c.what;
        // The end is the first address after the initrd: 0x80000000 plus 0x1000 gives 0x80001000.
        // The row above 4 GiB needs the sum in 64 bits: 0xFFFFF000 plus 0x2000 gives 0x100001000,
        // which would wrap to 0x1000 in 32 bits.
        EXPECT_EQ(property(o.tree, "/chosen", "tovra,initrd-start"), c.initrd_start) << c.what;
        EXPECT_EQ(property(o.tree, "/chosen", "tovra,initrd-end"), c.initrd_end) << c.what;
        EXPECT_EQ(property(o.tree, "/chosen", "stdout-path"),
                  c.source.chosen ? std::optional(text("/pl011@9000000")) : std::nullopt)
            << c.what;
        EXPECT_EQ(property(o.tree, "/", "#address-cells"), be(1, 4)) << c.what << ": the source's";
        EXPECT_EQ(property(o.tree, "/memory@40000000", "reg"), be(0x4000000008000000, 8)) << c.what;
        EXPECT_EQ(property(o.tree, "/chosen", "tovra,uefi-system-table"), be(address_of(&fw.system_table), 8))
            << c.what;
        EXPECT_EQ(regions(final_map(o.tree)), fw.memory_map()) << c.what;
        // The reservations are dropped from the new tree only. The next check finds them still in
        // the source, which shows that the handover edits its copy and leaves the original as it
        // was.
        EXPECT_EQ(fdt_num_mem_rsv(tree_at(o.tree)), 0) << c.what;
        EXPECT_EQ(fdt_num_mem_rsv(source.data()), static_cast<int>(c.source.reservations)) << c.what;
        EXPECT_THAT(fw.leaks(), IsEmpty()) << c.what;
        EXPECT_THAT(fw.faults, IsEmpty()) << c.what;
    }
}

// A tree whose reservation block has no end before the tree does: every
// 16-byte entry up to its end has a size that is not 0.
bytes tree_without_reservation_end()
{
    // The header takes 40 bytes, a single reservation entry 16 and the structure block 64,
    // together 120. The strings block is empty and starts at 120, the end of the tree.
    bytes t(40 + 16 + 64);
    put_word(t, 0, 0xD00DFEED);
    put_word(t, 4, static_cast<uint32_t>(t.size()));
    put_word(t, 8, 56);                               // structure block
    put_word(t, 12, static_cast<uint32_t>(t.size())); // strings block: empty, at the end
    put_word(t, 16, 40);                              // reservation block
    put_word(t, 20, 17);
    put_word(t, 24, 16);
    put_word(t, 32, 0);
    put_word(t, 36, 64);
    // An entry is a 64-bit address followed by a 64-bit size. This word is the upper half of the
    // address, and the word at 52 is the lower half of the size, which makes the size 0x1000 and
    // so not the end mark.
    put_word(t, 40, 0x48000000);                      // one entry, and no zero entry after it
    put_word(t, 52, 0x1000);
    // Twelve no-ops fill 56 to 103. They are harmless as structure tokens, and read as reservation
    // entries they give three more whose sizes are not 0.
    for (size_t at = 56; at < 104; at += 4)           // no-ops
        put_word(t, at, 4);
    // Begin node, an empty name, end node and end of structure. Read as a reservation entry at
    // 104, the words 2 and 9 form its size, so this one is no end mark either, and the next entry
    // would start at 120, past the tree.
    put_word(t, 104, 1);                              // the root node, the end
    put_word(t, 112, 2);
    put_word(t, 116, 9);
    return t;
}

// The tree with n bytes put in at offset at, and every block behind them
// moved on.
bytes with_gap(const bytes &tree, uint32_t at, uint32_t n)
{
    bytes t = tree;
    t.insert(t.begin() + at, n, 0);
    put_word(t, 4, word_at(t, 4) + n);
    // A block that starts exactly at the gap moves as well, since the zeros go in before it. With
    // a gap of 4 at offset 40, a reservation block at 40 goes to 44, off its 8-byte boundary,
    // while the structure block also moves by 4 and keeps its 4-byte alignment.
    for (size_t offset : {8, 12, 16})  // structure, strings, reservations
        if (word_at(t, offset) >= at)
            put_word(t, offset, word_at(t, offset) + n);
    // Since the library accepts the header, the refusals that the tests expect for these trees
    // must come from an alignment check made on top of fdt_check_header.
    EXPECT_EQ(fdt_check_header(t.data()), 0) << "a header the library takes";
    return t;
}

TEST_F(handover, SourceTreesThatCannotBeUsed)
{
    bytes good = make_source({true, 2});
    bytes bad_magic = good;
    bad_magic[0] ^= 1;
    bytes reservations_off_8 = with_gap(good, 40, 4);
    // The gap lies behind the reservation block, so only the structure and the strings move, by 2
    // bytes each. This keeps the fault to the structure block's alignment.
    bytes structure_off_4 = with_gap(good, fdt_off_dt_struct(good.data()), 2);
    bytes too_large = make_source({false, 0, handover_tree_bytes});
    // The filler leaves 0x180, or 384, bytes for the rest of the tree and for the new properties.
    // The source fits into that by itself, as the fdt_open_into below proves, so the failure can
    // only come from what the handover adds.
    bytes nearly_full = make_source({false, 0, handover_tree_bytes - 0x180});
    bytes copy(handover_tree_bytes);
    ASSERT_EQ(fdt_open_into(nearly_full.data(), copy.data(), handover_tree_bytes), 0) << "the source fits";
    bytes no_reservation_end = tree_without_reservation_end();
    ASSERT_EQ(fdt_check_header(no_reservation_end.data()), 0);
    // This tree passes the header check and fails only when its reservations are counted, so the
    // row reaches a later step of the handover than the bad headers do.
    ASSERT_LT(fdt_num_mem_rsv(no_reservation_end.data()), 0);
    const uint32_t size = static_cast<uint32_t>(good.size());
    const struct {
        const char *what;
        const bytes &source;
        uint32_t source_size;
        std::u16string lines;
    } cases[] = {
        {"a bad header", bad_magic, 0, u"EFI stub: ERROR: Device Tree header not valid!\r\n" + construct_failed},
        {"a reservation block off its 8-byte boundary", reservations_off_8, 0,
         u"EFI stub: ERROR: Device Tree header not valid!\r\n" + construct_failed},
        {"a structure block off its 4-byte boundary", structure_off_4, 0,
         u"EFI stub: ERROR: Device Tree header not valid!\r\n" + construct_failed},
        {"a byte shorter than its header says", good, size - 1,
         u"EFI stub: ERROR: Truncated device tree! foo!\r\n" + construct_failed},
        {"too large for 2 MiB", too_large, 0, construct_failed},
        {"no room for the new properties", nearly_full, 0, construct_failed},
        {"a reservation block without its end", no_reservation_end, 0, construct_failed},
    };
    for (auto &c : cases) {
        fake_firmware fw;
        outcome o = hand_over(fw, {"x", address_of_bytes(c.source), c.source_size});
        EXPECT_EQ(o.result.status, EFI_LOAD_ERROR) << c.what;
        EXPECT_EQ(o.result.stage, handover_failed) << c.what;
        EXPECT_EQ(fw.output(), exiting + c.lines) << c.what;
        auto services = fw.services();
        ASSERT_GE(services.size(), 2u) << c.what;
        // The tree's pages go back first and the buffer of the first map last, the reverse of the
        // order in which they were taken. The size assertion before this keeps end() - 2 inside
        // the vector.
        EXPECT_THAT(std::vector(services.end() - 2, services.end()), ElementsAre("FreePages", "FreePool")) << c.what;
        EXPECT_EQ(fw.count("ExitBootServices"), 0u) << c.what;
        EXPECT_THAT(fw.leaks(), IsEmpty()) << c.what;
        EXPECT_THAT(fw.faults, IsEmpty()) << c.what;
    }

    // A size at or above the header's is fine, and so is none.
    for (uint32_t source_size : {0u, size, size + 1}) {
        fake_firmware fw;
        EXPECT_EQ(hand_over(fw, {"x", address_of_bytes(good), source_size}).result.status, EFI_SUCCESS)
            << source_size;
        EXPECT_THAT(fw.leaks(), IsEmpty());
    }
}

TEST_F(handover, FailuresBeforeTheExit)
{
    const struct {
        const char *service;
        // Which call of the service fails, counted from 0. For GetMemoryMap, 0 is the first map
        // and 1 the one taken at the start of the exit.
        unsigned call;
        EFI_STATUS status;
        std::u16string lines;
        // The whole sequence of calls, including the cleanup. The frees run backwards through what
        // was taken: when the second map fails, its buffer goes first, then the tree's pages, then
        // the first map's buffer.
        std::vector<std::string> services;
    } cases[] = {
        {"AllocatePool", 0, EFI_OUT_OF_RESOURCES, u"EFI stub: ERROR: Unable to retrieve UEFI memory map.\r\n",
         {"AllocatePool"}},
        {"GetMemoryMap", 0, EFI_DEVICE_ERROR, u"EFI stub: ERROR: Unable to retrieve UEFI memory map.\r\n",
         {"AllocatePool", "GetMemoryMap", "FreePool"}},
        {"AllocatePages", 0, EFI_LOAD_ERROR,
         exiting + u"EFI stub: ERROR: Unable to allocate memory for new device tree.\r\n",
         {"AllocatePool", "GetMemoryMap", "AllocatePages", "FreePool"}},
        {"AllocatePool", 1, EFI_LOAD_ERROR, exiting + exit_failed,
         {"AllocatePool", "GetMemoryMap", "AllocatePages", "AllocatePool", "FreePages", "FreePool"}},
        {"GetMemoryMap", 1, EFI_LOAD_ERROR, exiting + exit_failed,
         {"AllocatePool", "GetMemoryMap", "AllocatePages", "AllocatePool", "GetMemoryMap", "FreePool", "FreePages",
          "FreePool"}},
    };
    for (auto &c : cases) {
        fake_firmware fw;
        // Once the first map is there, the handover reports EFI_LOAD_ERROR whatever the cause.
        // Those rows inject a different status, so that one merely passed through would be
        // noticed; the first two rows expect the injected status itself.
        fw.fail(c.service, c.status == EFI_LOAD_ERROR ? EFI_OUT_OF_RESOURCES : c.status, c.call);
        outcome o = hand_over(fw, {"x"});
        std::string what = std::string(c.service) + " #" + std::to_string(c.call);
        EXPECT_EQ(o.result.status, c.status) << what;
        EXPECT_EQ(o.result.stage, handover_failed) << what;
        EXPECT_EQ(fw.output(), c.lines) << what;
        EXPECT_EQ(fw.services(), c.services) << what;
        EXPECT_THAT(fw.leaks(), IsEmpty()) << what;
        EXPECT_THAT(fw.faults, IsEmpty()) << what;
    }
}

// Once ExitBootServices has been called, a failure is handed back as it
// stands: no line, nothing given back, no call but GetMemoryMap and
// ExitBootServices.
TEST_F(handover, AFailedExitTouchesNothing)
{
    const struct {
        const char *what;
        // Prepares the row's own fake. The rows show that only EFI_INVALID_PARAMETER, the answer
        // to a stale map key, leads to a retry: EFI_DEVICE_ERROR ends the exit at once. The growth
        // by 40 descriptors no longer fits the buffer, and no larger one may be allocated at that
        // point.
        std::function<void(fake_firmware &)> set_up;
        EFI_STATUS status;
        std::vector<std::string> after_exit;
    } cases[] = {
        {"the exit fails", [](fake_firmware &fw) { fw.fail("ExitBootServices", EFI_DEVICE_ERROR); },
         EFI_DEVICE_ERROR, {}},
        {"the retry fails as well",
         [](fake_firmware &fw) { fw.fail("ExitBootServices", EFI_INVALID_PARAMETER, 0, 2); },
         EFI_INVALID_PARAMETER, {"GetMemoryMap", "ExitBootServices"}},
        {"the map grows past its headroom before the retry",
         [](fake_firmware &fw) { fw.when("ExitBootServices", 0, [&fw] { fw.grow_map(40); }); },
         EFI_BUFFER_TOO_SMALL, {"GetMemoryMap"}},
        {"the retry's map fails", [](fake_firmware &fw) {
             fw.fail("ExitBootServices", EFI_INVALID_PARAMETER);
             fw.fail("GetMemoryMap", EFI_DEVICE_ERROR, 2);
         },
         EFI_DEVICE_ERROR, {"GetMemoryMap"}},
    };
    for (auto &c : cases) {
        fake_firmware fw;
        c.set_up(fw);
        size_t pool_before = 0, pages_before = 0;
        // Taken as the first exit begins, when the tree and both map buffers are held.
        fw.when("ExitBootServices", 0, [&] {
            pool_before = fw.pool.size();
            pages_before = fw.pages.size();
        });
        outcome o = hand_over(fw, {"x"});
        EXPECT_EQ(o.result.status, c.status) << c.what;
        EXPECT_EQ(o.result.stage, handover_exit_failed) << c.what;
        EXPECT_EQ(after_exit_call(fw), c.after_exit) << c.what;
        EXPECT_EQ(fw.output(), exiting) << c.what;
        // The counts are needed beside the leak check: keep_handed_on marks whatever is still
        // held, so leaks() would say nothing if a block had been freed after the exit.
        EXPECT_EQ(fw.pool.size(), pool_before) << c.what << ": the maps stay";
        EXPECT_EQ(fw.pages.size(), pages_before) << c.what << ": the tree stays";
        EXPECT_NE(fw.pages.count(o.tree), 0u) << c.what;
        EXPECT_THAT(fw.leaks(), IsEmpty()) << c.what;
        EXPECT_THAT(fw.faults, IsEmpty()) << c.what;
    }
}

TEST_F(handover, TheRetryTakesTheMapAgainIntoTheSameBuffer)
{
    // The growth changes the map after its key was taken, so the first exit is refused with
    // EFI_INVALID_PARAMETER. Three more descriptors still fit the spare room in the buffer, unlike
    // the 40 in the test before.
    fw.when("ExitBootServices", 0, [&] { fw.grow_map(3); });
    outcome o = hand_over(fw, {"x"});
    ASSERT_EQ(o.result.status, EFI_SUCCESS);
    auto exits = fw.calls_of("ExitBootServices");
    ASSERT_EQ(exits.size(), 2u);
    EXPECT_EQ(exits[0].status, EFI_INVALID_PARAMETER);
    // The second argument of ExitBootServices is the map key. The retry must pass the key of the
    // map it has just taken, because the old one would be refused again.
    EXPECT_EQ(exits[1].args[1], fw.map_key);
    auto maps = fw.calls_of("GetMemoryMap");
    ASSERT_EQ(maps.size(), 3u);
    void *final_buffer = reinterpret_cast<void *>(static_cast<uintptr_t>(number(o.tree, "tovra,uefi-mmap-start")));
    // The size goes in as the buffer's capacity and comes out as the map's length. Passing the
    // earlier length again would make GetMemoryMap refuse the grown map although there is room for
    // it.
    EXPECT_EQ(maps[2].args[0], fw.pool.at(final_buffer).size) << "at the buffer's full size";
    EXPECT_EQ(regions(final_map(o.tree)), fw.memory_map()) << "the grown map";
    EXPECT_EQ(fw.count("AllocatePool"), 2u);
}

// GetMemoryMap answers on the retry that a map of these cannot be walked.
struct retry_answer {
    // A factor of 0 keeps the size the fake gave; any other sets the map size to that many times
    // the buffer's capacity. The descriptor size replaces the fake's in either case.
    UINTN map_bytes_factor, descriptor_size;
};
// These two are globals because the replacement below is installed as a plain function pointer in
// the boot services table and cannot capture anything.
retry_answer answer;
decltype(EFI_BOOT_SERVICES::GetMemoryMap) fake_get_memory_map;

EFI_STATUS get_memory_map_with_answer(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptor_size,
                                      UINT32 *version)
{
    // Asked before the fake is called, so two calls are already recorded when the third, the
    // retry's, comes in.
    bool retry = fake_firmware::current->count("GetMemoryMap") == 2;
    // Read first, because the fake overwrites *size with the length of the map.
    UINTN capacity = *size;
    EFI_STATUS status = fake_get_memory_map(size, map, key, descriptor_size, version);
    if (retry && status == EFI_SUCCESS) {
        *size = answer.map_bytes_factor ? capacity * answer.map_bytes_factor : *size;
        *descriptor_size = answer.descriptor_size;
    }
    return status;
}

// A retry map that cannot be walked ends the exit; one whose size is the
// buffer's, no multiple of the stride, is walked up to its last whole
// descriptor.
TEST_F(handover, TheRetrysMapIsWalkedOnlyWhereItCanBe)
{
    const struct {
        // A map said to be twice the buffer gives EFI_BAD_BUFFER_SIZE, since walking it would
        // leave the buffer. A stride of 16 is shorter than a descriptor and gives EFI_UNSUPPORTED.
        retry_answer answer;
        EFI_STATUS status;
    } cases[] = {
        {{2, 48}, EFI_BAD_BUFFER_SIZE},
        {{1, 48}, EFI_SUCCESS},
        {{0, 16}, EFI_UNSUPPORTED},
        {{0, 0}, EFI_UNSUPPORTED},  // would walk the map for ever
    };
    for (auto &c : cases) {
        fake_firmware fw;
        fw.fail("ExitBootServices", EFI_INVALID_PARAMETER);
        answer = c.answer;
        // The fake's function has to be saved before the table entry is replaced, or the
        // replacement would call itself without end.
        fake_get_memory_map = fw.boot_services.GetMemoryMap;
        fw.boot_services.GetMemoryMap = get_memory_map_with_answer;
        outcome o = hand_over(fw, {"x"});
        std::string what = std::to_string(c.answer.map_bytes_factor) + " " + std::to_string(c.answer.descriptor_size);
        EXPECT_EQ(o.result.status, c.status) << what;
        EXPECT_EQ(o.result.stage, c.status == EFI_SUCCESS ? handover_done : handover_exit_failed) << what;
        EXPECT_EQ(fw.count("ExitBootServices"), c.status == EFI_SUCCESS ? 2u : 1u) << what;
        ASSERT_EQ(fw.count("GetMemoryMap"), 3u) << what;
        // Checks the premise of this row: were the buffer a multiple of 48, the walk would have no
        // partial descriptor at its end to leave out.
        if (c.status == EFI_SUCCESS)
            EXPECT_NE(fw.calls_of("GetMemoryMap")[2].args[0] % 48, 0u) << what << ": the buffer is no multiple";
        EXPECT_THAT(fw.leaks(), IsEmpty());
        EXPECT_THAT(fw.faults, IsEmpty());
    }
}

TEST_F(handover, ThePciStepChangesTheMapAndTheExitIsRetried)
{
    opt_disable_pci_dma = 1;
    fake_pci_bus bus;
    // A PCI-to-PCI bridge with I/O, memory and bus mastering enabled. The step clears only the bus
    // master bit, 0x0004, which turns 0x0007 into 0x0003.
    fake_pci_function &bridge = bus.add(fw, {.bus = 1, .class_word = 0x0604, .command = 0x0007});
    outcome o = hand_over(fw, {"x"});
    ASSERT_EQ(o.result.status, EFI_SUCCESS);
    EXPECT_EQ(bridge.command, 0x0003);
    auto exits = fw.calls_of("ExitBootServices");
    ASSERT_EQ(exits.size(), 2u);
    // The PCI step runs between taking the map and the first exit, so the key is stale by then.
    // The retry leaves the step out; otherwise it could change the map once more, and boot
    // services may not be used for it any longer.
    EXPECT_EQ(exits[0].status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(exits[1].status, EFI_SUCCESS);
    EXPECT_THAT(after_exit_call(fw), ElementsAre("GetMemoryMap", "ExitBootServices", "SetVirtualAddressMap"))
        << "no PCI step on the retry";
    EXPECT_EQ(fw.count("DisconnectController"), 1u);
    EXPECT_EQ(regions(final_map(o.tree)), fw.memory_map());
}

// Runtime regions of the firmware, one not 64 KiB aligned.
const uint64_t runtime = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;
// The 0x5555 is a mark in the virtual addresses: it must survive in descriptors that are not for
// the runtime and be replaced in the three that are.
std::vector<region> runtime_layout(fake_firmware &fw)
{
    return {{EfiConventionalMemory, fw.arena(0), 8 * mib / page},
            {EfiRuntimeServicesCode, fw.arena(8 * mib), 16, runtime, 0x5555},
            {EfiBootServicesData, fw.arena(9 * mib), 16, EFI_MEMORY_WB, 0x5555},
            {EfiRuntimeServicesData, fw.arena(10 * mib + 0x12000), 3, runtime, 0x5555},
            {EfiMemoryMappedIO, 0x09010000, 1, EFI_MEMORY_RUNTIME | EFI_MEMORY_UC, 0x5555},
            {EfiConventionalMemory, fw.arena(16 * mib), 48 * mib / page}};
}

TEST_F(handover, TheRuntimeMapsModes)
{
    // Each address keeps the physical offset within 64 KiB. The first region is 16 pages long and
    // ends at 0x20010000; the second lies 0x2000 into its 64 KiB unit, so it starts at 0x20012000
    // and ends at 0x20015000; the third is aligned and goes to the next unit, 0x20020000.
    const std::vector<uint64_t> virtual_addresses = {0x20000000, 0x20012000, 0x20020000};
    const struct {
        const char *what;
        bool novamap, identity, set_fails;
        bool set;              // SetVirtualAddressMap is called
        bool physical;         // the virtual addresses are the physical ones
    } cases[] = {
        {"a virtual map", false, false, false, true, false},
        {"an identity map", false, true, false, true, true},
        {"novamap", true, false, false, false, true},
        {"novamap with identity", true, true, false, false, true},
        {"SetVirtualAddressMap failing", false, false, true, true, false},
    };
    for (auto &c : cases) {
        fake_firmware fw;
        fw.lay_out(runtime_layout(fw));
        // The rows with novamap show that it wins over the identity option: the virtual addresses
        // are the physical ones and SetVirtualAddressMap is not called.
        opt_novamap = c.novamap;
        identity_runtime_map = c.identity;
        if (c.set_fails)
            fw.fail("SetVirtualAddressMap", EFI_UNSUPPORTED);
        outcome o = hand_over(fw, {"x"});
        // The handover succeeds even where SetVirtualAddressMap fails. The kernel then learns of
        // it from the map, in which the runtime descriptors have a virtual address of 0.
        ASSERT_EQ(o.result.status, EFI_SUCCESS) << c.what;

        // Only the runtime descriptors change.
        std::vector<region> want = fw.memory_map();
        std::vector<EFI_MEMORY_DESCRIPTOR> runtime_descriptors;
        size_t i = 0;
        // Starts from the fake's own map, so the marks of the other descriptors stay in the
        // expectation. The addresses are used up in map order, one for each runtime descriptor.
        for (auto &r : want)
            if (r.attribute & EFI_MEMORY_RUNTIME)
                r.virtual_start = c.set_fails ? 0 : c.physical ? r.start : virtual_addresses.at(i++);
        EXPECT_EQ(regions(final_map(o.tree)), want) << c.what;
        for (auto &d : final_map(o.tree))
            if (d.Attribute & EFI_MEMORY_RUNTIME)
                runtime_descriptors.push_back(d);
        ASSERT_EQ(runtime_descriptors.size(), 3u) << c.what;

        auto calls = fw.calls_of("SetVirtualAddressMap");
        ASSERT_EQ(calls.size(), c.set ? 1u : 0u) << c.what;
        if (!c.set)
            continue;
        // The size passed covers the three runtime descriptors alone, 3 * 48 = 144 bytes, and not
        // the whole map.
        EXPECT_THAT(calls[0].args, ElementsAre(3 * 48, 48, EFI_MEMORY_DESCRIPTOR_VERSION, testing::_)) << c.what;
        if (c.set_fails)
            continue;
        ASSERT_EQ(fw.virtual_map.size(), 3u) << c.what;
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(fw.virtual_map[i].PhysicalStart, runtime_descriptors[i].PhysicalStart) << c.what;
            EXPECT_EQ(fw.virtual_map[i].VirtualStart, runtime_descriptors[i].VirtualStart) << c.what;
            EXPECT_EQ(fw.virtual_map[i].NumberOfPages, runtime_descriptors[i].NumberOfPages) << c.what;
        }
    }
}

// The 0x7777 is a stale virtual address, there to show whether the code under test has replaced
// it.
EFI_MEMORY_DESCRIPTOR runtime_region(uint64_t start, uint64_t pages)
{
    return {EfiRuntimeServicesData, start, 0x7777, pages, EFI_MEMORY_RUNTIME};
}

TEST_F(handover, AfterTheRetryTheArrayHoldsTheFinalMapsRuntimeDescriptors)
{
    fw.lay_out(runtime_layout(fw));
    fw.when("ExitBootServices", 0, [&] { fw.grow_map(1); });
    // The two extra descriptors come with call 2 of GetMemoryMap, the retry's. Together with the
    // three of the layout they make five, so an array left over from the map before the retry
    // would give 144 bytes below and not 240.
    extra_descriptors::install(fw, {runtime_region(0x0A000000, 1), runtime_region(0x0A100000, 1)}, 2);
    outcome o = hand_over(fw, {"x"});
    ASSERT_EQ(o.result.status, EFI_SUCCESS);
    EXPECT_EQ(fw.count("ExitBootServices"), 2u);
    auto calls = fw.calls_of("SetVirtualAddressMap");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[0], 5 * 48u);
    EXPECT_EQ(fw.virtual_map.size(), 5u);
}

// The array of runtime descriptors has the first map's size: a final map
// with more of them than that gets no virtual map at all.
TEST_F(handover, AFinalMapThatOutgrowsTheArrayGetsNoVirtualMap)
{
    std::vector<EFI_MEMORY_DESCRIPTOR> late;
    // Forty separate regions, 64 KiB apart, that come with the second map. The array was sized by
    // the first, which did not have them.
    for (unsigned i = 0; i < 40; i++)
        late.push_back(runtime_region(0x0A000000 + i * 0x10000, 1));
    extra_descriptors::install(fw, late, 1);
    outcome o = hand_over(fw, {"x"});
    ASSERT_EQ(o.result.status, EFI_SUCCESS);
    EXPECT_EQ(fw.count("SetVirtualAddressMap"), 0u);
    unsigned runtime_descriptors = 0;
    for (auto &d : final_map(o.tree)) {
        if (d.Attribute & EFI_MEMORY_RUNTIME) {
            // The fallback is the same as with novamap: virtual addresses equal to the physical
            // ones, so no descriptor keeps an address from a half-made map.
            EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
            runtime_descriptors++;
        }
    }
    EXPECT_EQ(runtime_descriptors, 40u);
}

// The worked example, at the firmware's stride, with a descriptor that is
// not for the runtime in between.
TEST(runtime_map, TheWorkedExample)
{
    // The regions are placed in map order from 0x20000000. The second starts after 2 MiB at its
    // offset of 0x2000, and the 16-page one at the next 64 KiB unit, 0x20210000. The 4 MiB one,
    // aligned to 2 MiB physically, goes up to a 2 MiB boundary, 0x20400000. The 16-page region is
    // aligned to 2 MiB as well but is too short to be placed that way.
    const struct {
        EFI_MEMORY_DESCRIPTOR d;
        uint64_t virtual_start;
    } rows[] = {
        {runtime_region(0x8F000000, 512), 0x20000000},
        {runtime_region(0x8F412000, 3), 0x20202000},
        {{EfiConventionalMemory, 0x90000000, 0x7777, 16, EFI_MEMORY_WB}, 0x7777},
        {runtime_region(0x8FE00000, 16), 0x20210000},
        {runtime_region(0x8FA00000, 1024), 0x20400000},
        {runtime_region(0x8F7F0000, 2), 0x20800000},
    };
    const uint32_t stride = 48;
    // There are five runtime rows, so the first room fits exactly and the second is one descriptor
    // short.
    for (uint32_t room : {5u, 4u}) {
        // The filling also lands in the bytes between the end of a structure and the next stride,
        // so the memcmp below can tell whether a copy covers the full stride.
        bytes map(std::size(rows) * stride, 0xEE);
        for (size_t i = 0; i < std::size(rows); i++)
            memcpy(&map[i * stride], &rows[i].d, sizeof rows[i].d);
        auto *out = static_cast<uint8_t *>(malloc(room * stride));  // exact, for AddressSanitizer
        memset(out, 0xCC, room * stride);
        // Neither 0 nor 5, so the check shows that the count is written on failure too.
        int32_t count = -1;
        bool made = build_runtime_map(reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()),
                                      static_cast<uint32_t>(map.size()), stride,
                                      reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(out), room * stride, &count);
        EXPECT_EQ(made, room == 5) << room;
        EXPECT_EQ(count, room == 5 ? 5 : 0) << room;
        int32_t slot = 0;
        for (size_t i = 0; i < std::size(rows); i++) {
            EFI_MEMORY_DESCRIPTOR d;
            memcpy(&d, &map[i * stride], sizeof d);
            bool runtime_row = rows[i].d.Attribute & EFI_MEMORY_RUNTIME;
            // With too little room the whole map falls back to physical addresses, including the
            // four rows that would have fitted. The row that is not for the runtime keeps its mark
            // either way.
            uint64_t want = !runtime_row ? 0x7777 : room == 5 ? rows[i].virtual_start : d.PhysicalStart;
            EXPECT_EQ(d.VirtualStart, want) << room << ": row " << i;
            if (!runtime_row || room != 5)
                continue;
            // The copies lie without gaps, so slot advances only on runtime rows: row 3 of the map
            // is slot 2 of the array. The comparison also shows that the copy was given the new
            // virtual address.
            EXPECT_EQ(memcmp(out + slot * stride, &map[i * stride], stride), 0) << "slot " << slot;
            slot++;
        }
        if (room != 5)
            EXPECT_EQ(out[0], 0xCC) << "nothing copied";
        free(out);
    }
    // The builder advances an address of its own, so a second build, as a retry of the exit needs,
    // starts again from the same base.
    EXPECT_EQ(runtime_virtual_base, 0x20000000u) << "not moved";
}

TEST_F(handover, TheFirmwaresTree)
{
    bytes good = make_source({true});
    bytes bad = good;
    bad[0] ^= 1;  // the magic
    bytes misaligned = with_gap(good, 40, 4);
    const std::u16string ignored = u"EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\r\n";
    const struct {
        const char *what;
        // A null pointer means that no table is installed. That is no error and logs nothing,
        // while a table with an unusable header is reported and then treated as absent.
        const bytes *table;
        bool found;
        std::u16string line;
    } cases[] = {
        {"none", nullptr, false, u""},
        {"a valid header", &good, true, u""},
        {"a bad header", &bad, false, ignored},
        {"a reservation block off its 8-byte boundary", &misaligned, false, ignored},
    };
    for (auto &c : cases) {
        fake_firmware fw;
        if (c.table)
            fw.install_table(EFI_DTB_TABLE_GUID, const_cast<uint8_t *>(c.table->data()));
        // A mark that must survive where no tree is found: the size is written only together with
        // a valid address.
        uint32_t size = 0xA5A5A5A5;
        uint32_t tree = find_config_table_fdt(&size);
        EXPECT_EQ(tree, c.found ? address_of_bytes(good) : 0u) << c.what;
        EXPECT_EQ(size, c.found ? good.size() : 0xA5A5A5A5u) << c.what;
        EXPECT_EQ(fw.output(), c.line) << c.what;
    }
}

// Every firmware call failing in turn, on the way with a source tree, an
// initrd, runtime regions and the PCI step with its retry, and on the way
// with a new empty tree: no leak, no fault, and a failed exit logs nothing
// and gives back nothing.
TEST_F(handover, EveryFirmwareFailure)
{
    for (bool full : {true, false}) {
        // Runs once for each injected failure and also with a null failure, the clean run, which
        // must succeed. Everything it needs is built inside, so no run sees what another has
        // changed.
        expect_clean_failure_paths([full](fake_firmware &fw, const injected_failure *failure) {
            fw.partial_frees = false;
            fw.lay_out(runtime_layout(fw));
            bytes source = make_source({true, 2});
            fake_pci_bus bus;
            handover_call call = {"console=ttyAMA0"};
            if (full) {
                opt_disable_pci_dma = 1;
                bus.add(fw, {.bus = 1, .class_word = 0x0604, .command = 0x0007});
                call = {"console=ttyAMA0", address_of_bytes(source), 0, 0x48000000, 0x1000};
            }
            outcome o = hand_over(fw, call);
            if (!failure)
                EXPECT_EQ(o.result.status, EFI_SUCCESS);
            // Checked in both directions: a success status comes only with handover_done, and
            // handover_done only with a success status.
            EXPECT_EQ(o.result.status == EFI_SUCCESS, o.result.stage == handover_done);
            // A failure of any other service must have been dealt with before the exit began or
            // must not count as one, so it may not end in this stage.
            if (o.result.stage == handover_exit_failed)
                EXPECT_TRUE(failure && (failure->service == "ExitBootServices" || failure->service == "GetMemoryMap"));
        });
    }
}

// Every call of libfdt failing in turn: a failure while the tree is built
// gives the construct line, one while the exit fills it in (before the first
// ExitBootServices) the exit line; only a failed packing is no failure, and
// a failed search for "chosen" where the source has none.
TEST_F(handover, EveryLibraryFailure)
{
    for (bool with_source : {false, true}) {
        // The libfdt calls of a run without failures, in order. The loop below repeats the
        // handover once for each of them and lets that one fail.
        std::vector<std::string> clean;
        {
            fake_firmware fw;
            bytes source = make_source({true, 2});
            // Cleared after make_source, which uses libfdt itself, so that the list starts with
            // the handover.
            fdt_calls.reset();
            outcome o = hand_over(fw, {"x", with_source ? address_of_bytes(source) : 0});
            ASSERT_EQ(o.result.status, EFI_SUCCESS);
            clean = o.fdt_calls;
        }
        // Packing ends the building of the tree. Its position in the list decides which error line
        // a failing call is expected to give.
        auto pack = std::find(clean.begin(), clean.end(), "fdt_pack");
        ASSERT_NE(pack, clean.end());
        // Turns a position in the list into the number of the call among those of the same
        // function: for the calls a, b, a the numbers are 0, 0 and 1.
        std::map<std::string, unsigned> seen;
        for (size_t i = 0; i < clean.size(); i++) {
            const std::string &function = clean[i];
            unsigned number = seen[function]++;
            fake_firmware fw;
            bytes source = make_source({true, 2});
            // Set only after make_source, which expects its own libfdt calls to succeed. The code
            // is negative because that is how libfdt returns errors.
            fdt_calls.fail(function, number, -FDT_ERR_NOSPACE);
            outcome o = hand_over(fw, {"x", with_source ? address_of_bytes(source) : 0});
            std::string what = (with_source ? "source, " : "empty tree, ") + function + " #" + std::to_string(number);
            bool harmless = function == "fdt_pack" || (function == "fdt_subnode_offset" && !with_source);
            if (harmless) {
                EXPECT_EQ(o.result.status, EFI_SUCCESS) << what;
                EXPECT_EQ(fw.output(), exiting) << what;
            } else {
                EXPECT_EQ(o.result.status, EFI_LOAD_ERROR) << what;
                EXPECT_EQ(o.result.stage, handover_failed) << what;
                std::u16string line = i < size_t(pack - clean.begin()) ? construct_failed : exit_failed;
                std::u16string out = fw.output();
                // Only the end of the output is compared, since some failures log a more precise
                // line first. The length is tested before substr, because the subtraction would
                // wrap around on a shorter output.
                EXPECT_TRUE(out.size() >= line.size() && out.substr(out.size() - line.size()) == line) << what;
                EXPECT_EQ(fw.count("ExitBootServices"), 0u) << what;
            }
            EXPECT_THAT(fw.leaks(), IsEmpty()) << what;
            EXPECT_THAT(fw.faults, IsEmpty()) << what;
        }
        // Drops the last injected failure, which would otherwise still be set when the next round
        // builds its source and makes its clean run.
        fdt_calls.reset();
    }
}

}  // namespace
