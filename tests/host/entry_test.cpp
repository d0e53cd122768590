// The firmware entry flow on the fake firmware with the stub's real
// routines: the order of its steps, its lines, what it gives back on each
// failure and in which order, the exit rule, and the registers with which it
// enters the decompressor (firmware_reentry is a stand-in here that records
// them and returns to the test).
#include <setjmp.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "decompress/libfdt_cxx.h"
#include "stub/data.h"
#include "stub/entry.h"
#include "stub/memory.h"
#include "tests/host/extra_descriptors.h"
#include "tests/host/fake_cpu.h"
#include "tests/host/fake_files.h"
#include "tests/host/fake_gop.h"
#include "tests/host/fake_pci.h"
#include "tests/host/fake_rng.h"
#include "tests/host/fake_tcg2.h"
#include "tests/host/stub_test.h"

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

// ---- The way out: firmware_reentry's stand-in ---------------------------------

struct reentry_registers {
    uint32_t kernel_address, tree_address, tree_size;
};

jmp_buf *reentry_return;
reentry_registers reentered;

}  // namespace

extern "C" void firmware_reentry(uint32_t kernel_address, uint32_t tree_address, uint32_t tree_size)
{
    reentered = {kernel_address, tree_address, tree_size};
    longjmp(*reentry_return, 1);
}

namespace {

struct boot_result {
    bool entered;           // the stub reached firmware_reentry
    EFI_STATUS status;      // else what it returned
    reentry_registers registers;
};

boot_result boot(fake_firmware &fw)
{
    jmp_buf back;
    reentry_return = &back;
    if (setjmp(back))
        return {true, EFI_SUCCESS, reentered};
    EFI_STATUS status = firmware_stub_entry(fw.image_handle, &fw.system_table);
    return {false, status, {}};
}

// ---- The machine ------------------------------------------------------------------

constexpr uint32_t initrd_bytes = 10000;   // 3 pages
constexpr uint32_t dtb_file_bytes = 5000;  // 2 pages
constexpr uint32_t reservation_pages = 0x2000;
constexpr uint32_t tree_pages = 512;
constexpr uint32_t first_runtime_page = (60 << 20) / EFI_PAGE_SIZE;  // of the arena

// What the firmware offers. Each field adds its device or table.
struct machine {
    std::u16string options = u"tovra.efi console=ttyAMA0";
    bool graphics = true;
    bool graphics_usable = true;  // a mode with a frame buffer, else blit only
    bool firmware_tree = true;
    bool initrd = true;
    bool dtb_file = false;        // "board.dtb" on the image's volume
    bool rng = true;
    bool tpm = true;
    bool pci = false;             // a bridge and a device behind it
    std::optional<uint8_t> secure_boot = 0;  // the SecureBoot variable
    std::optional<uint32_t> rt_supported;    // EFI_RT_PROPERTIES_TABLE
    std::optional<uint64_t> memory_protection;  // EFI_PROPERTIES_TABLE
    uint32_t tree_pad = 0;        // bytes of a property in the firmware tree's root
};

// The fakes behind a machine, for as long as the boot runs.
struct world {
    std::u16string options;
    std::unique_ptr<fake_gop> gop;
    std::unique_ptr<fake_volume> volume;
    std::unique_ptr<fake_initrd_provider> initrd;
    fake_rng rng;
    fake_tcg2 tcg2;
    fake_pci_bus pci;
    void *tree = nullptr;

    world(fake_firmware &fw, const machine &m);
};

// The pool buffers the stub took, by address, so that a release can be named
// after what it gives back.
struct pool_record {
    UINTN size;
    EFI_MEMORY_TYPE type;
};
std::map<uint64_t, pool_record> pool_taken;
EFI_STATUS (*fake_allocate_pool)(EFI_MEMORY_TYPE, UINTN, void **);

EFI_STATUS recording_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer)
{
    EFI_STATUS status = fake_allocate_pool(type, size, buffer);
    if (status == EFI_SUCCESS)
        pool_taken[address_of(*buffer)] = {size, type};
    return status;
}

void *firmware_tree(fake_firmware &fw, uint32_t pad)
{
    constexpr int size = 0x2000;
    void *tree = fw.firmware_pool(size);
    EXPECT_EQ(fdt_create_empty_tree(tree, size), 0);
    int chosen = fdt_add_subnode(tree, 0, "chosen");
    EXPECT_GE(chosen, 0);
    EXPECT_EQ(fdt_setprop_string(tree, chosen, "stdout-path", "/pl011@9000000"), 0);
    if (pad)
        EXPECT_EQ(fdt_setprop(tree, 0, "pad", std::vector<uint8_t>(pad).data(), pad), 0);
    return tree;
}

void set_variable_byte(fake_firmware &fw, const std::u16string &name, uint8_t value)
{
    fw.set_variable(name, EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {value});
}

template <typename T>
T *firmware_record(fake_firmware &fw, const T &value)
{
    auto *record = static_cast<T *>(fw.firmware_pool(sizeof(T)));
    *record = value;
    return record;
}

world::world(fake_firmware &fw, const machine &m) : options(m.options)
{
    fw.partial_frees = true;  // the kernel placement gives back the ends of its block
    pool_taken.clear();
    fake_allocate_pool = fw.boot_services.AllocatePool;
    fw.boot_services.AllocatePool = recording_allocate_pool;
    // Runtime regions at the arena's top, with heads that the virtual map
    // keeps modulo 64 KiB.
    fw.lay_out({{EfiConventionalMemory, fw.arena(0), first_runtime_page},
                {EfiRuntimeServicesCode, fw.arena(60 << 20) + 0x3000, 16, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME},
                {EfiRuntimeServicesData, fw.arena(62 << 20), 512, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME}});

    fw.loaded_image.LoadOptions = options.data();
    fw.loaded_image.LoadOptionsSize = static_cast<UINT32>((options.size() + 1) * sizeof(char16_t));
    volume = std::make_unique<fake_volume>(fw);
    fw.loaded_image.DeviceHandle = volume->handle;
    if (m.dtb_file)
        volume->files[u"board.dtb"] = {dtb_file_bytes, 0x3C};
    if (m.graphics) {
        EFI_GRAPHICS_PIXEL_FORMAT format = m.graphics_usable ? PixelBlueGreenRedReserved8BitPerColor : PixelBltOnly;
        gop = std::make_unique<fake_gop>(fw, "gop", std::vector<fake_gop_mode>{{800, 600, format}, {1024, 768, format}},
                                         0, true);
    }
    if (m.firmware_tree) {
        tree = firmware_tree(fw, m.tree_pad);
        fw.install_table(EFI_DTB_TABLE_GUID, tree);
    }
    if (m.initrd)
        initrd = std::make_unique<fake_initrd_provider>(fw, initrd_bytes);
    if (m.rng)
        rng.install(fw);
    if (m.tpm) {
        tcg::bytes log = tcg::spec_id_event({tcg::sha1, tcg::sha256});
        size_t last = log.size();
        tcg::append(log, tcg::event_82());
        uint8_t *placed = tcg::place(fw, log);
        tcg2.give(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, address_of(placed), address_of(placed + last));
        tcg2.install(fw);
    }
    if (m.pci) {
        pci.add(fw, {.bus = 0, .class_word = 0x0604, .command = 0x0007});
        pci.add(fw, {.bus = 1, .class_word = 0x0100, .command = 0x0006});
    }
    if (m.secure_boot) {
        set_variable_byte(fw, u"SecureBoot", *m.secure_boot);
        set_variable_byte(fw, u"SetupMode", 0);
    }
    if (m.rt_supported)
        fw.install_table(EFI_RT_PROPERTIES_TABLE_GUID,
                         firmware_record(fw, EFI_RT_PROPERTIES_TABLE{1, 8, *m.rt_supported}));
    if (m.memory_protection)
        fw.install_table(EFI_PROPERTIES_TABLE_GUID,
                         firmware_record(fw, EFI_PROPERTIES_TABLE{0x10000, 16, *m.memory_protection}));
}

// ---- What a boot shows ------------------------------------------------------------

// The console's lines, without their CR LF.
std::vector<std::string> lines(const fake_firmware &fw)
{
    std::vector<std::string> out;
    std::string line;
    for (char16_t c : fw.output()) {
        if (c == u'\r')
            continue;
        if (c == u'\n') {
            out.push_back(line);
            line.clear();
        } else {
            append_utf8(line, c);
        }
    }
    if (!line.empty())
        out.push_back(line);
    return out;
}

std::string stub(const std::string &text)
{
    return "EFI stub: " + text;
}

const std::string entering = stub("Entering in SVC mode with MMU enabled");
const std::string booting = stub("Booting Tovra Kernel...");
const std::string firmware_dtb = stub("Using DTB from configuration table");
const std::string initrd_loaded = stub("Loaded initrd from TOVRA_EFI_INITRD_MEDIA_GUID device path");
const std::string exiting = stub("Exiting boot services...");

// What each release after call number from gives back, named: the pages by
// their count, the pool buffers by their size and type, a withdrawn table by
// its GUID.
std::vector<std::string> releases_after(const fake_firmware &fw, size_t from, size_t cmdline_bytes)
{
    const std::map<uint64_t, std::string> pages = {{reservation_pages, "kernel reservation"},
                                                   {page_count(initrd_bytes), "initrd"},
                                                   {page_count(dtb_file_bytes), "dtb file"},
                                                   {tree_pages, "new tree"}};
    std::vector<std::string> named;
    for (size_t i = from + 1; i < fw.calls.size(); i++) {
        const firmware_call &call = fw.calls[i];
        if (call.service == "FreePages") {
            auto p = pages.find(call.args[1]);
            named.push_back(p != pages.end() ? p->second : "pages " + hex_text(call.args[1]));
        } else if (call.service == "InstallConfigurationTable" && call.args[0] == 0) {
            named.push_back("withdraw " + call.detail);
        } else if (call.service == "FreePool") {
            auto p = pool_taken.find(call.args[0]);
            if (p == pool_taken.end())
                named.push_back("pool not taken");
            else if (p->second.size == 64 && p->second.type == EfiRuntimeServicesData)
                named.push_back("screen record");
            else if (p->second.size == cmdline_bytes && p->second.type == EfiLoaderData)
                named.push_back("cmdline");
            else
                named.push_back("pool");
        }
    }
    return named;
}

// The number, among the calls of service, of the last one before call
// number n of before.
unsigned last_call_before(const fake_firmware &fw, const std::string &service, const std::string &before,
                          unsigned n = 0)
{
    unsigned count = 0, seen = 0;
    for (auto &call : fw.calls) {
        if (call.service == before && seen++ == n)
            return count - 1;
        if (call.service == service)
            count++;
    }
    ADD_FAILURE() << "no call " << n << " of " << before;
    return 0;
}

// The tables the kernel may find after a boot that failed before the exit:
// they stay installed, and their records stay allocated.
const EFI_GUID *const tables_that_stay[] = {&cpu_state_table_guid, &tpm_event_log_table_guid,
                                            &random_seed_table_guid, &memory_reservation_table_guid};

void keep_tables_that_stay(fake_firmware &fw)
{
    for (const EFI_GUID *guid : tables_that_stay)
        if (void *table = fw.table(*guid))
            fw.keep(table);
}

// Everything the stub holds, left as it was when the exit failed.
void keep_everything(fake_firmware &fw)
{
    for (auto &[address, buffer] : fw.pool)
        if (buffer.by_stub)
            fw.keep(address);
    for (auto &[address, allocation] : fw.pages)
        if (allocation.by_stub)
            fw.keep_pages(address);
}

// Keeps the stub's page allocation that holds address, if the fake gave one
// (a test's own region may stand in for the kernel's).
void keep_pages_holding(fake_firmware &fw, uint64_t address)
{
    auto it = fw.pages.upper_bound(address);
    if (it == fw.pages.begin())
        return;
    --it;
    if (it->second.by_stub && address < it->first + it->second.pages * EFI_PAGE_SIZE)
        fw.keep_pages(it->first);
}

// What a boot hands on to the kernel: every table the stub installed, the
// pages of the kernel's reservation, of the tree and of the initrd the tree
// names, and besides the tables three pool buffers, the command line and the
// two memory maps. Whatever else the stub still holds is a leak, also after
// a step that failed without stopping the boot.
void keep_handed_on(fake_firmware &fw, const boot_result &b)
{
    if (!b.entered)
        return;
    for (size_t i = 0; i < fw.config_tables.size(); i++)
        if (fw.config_records[i].by_stub)
            fw.keep(fw.config_tables[i].VendorTable);
    keep_pages_holding(fw, b.registers.kernel_address);
    keep_pages_holding(fw, b.registers.tree_address);
    auto *tree = reinterpret_cast<const void *>(b.registers.tree_address);
    int length = 0;
    auto *initrd = static_cast<const uint8_t *>(
        fdt_getprop(tree, fdt_path_offset(tree, "/chosen"), "tovra,initrd-start", &length));
    if (initrd && length == 8) {
        uint64_t start = 0;
        for (int i = 0; i < 8; i++)
            start = start << 8 | initrd[i];
        keep_pages_holding(fw, start);
    }
    unsigned buffers = 0;
    for (auto &[address, buffer] : fw.pool) {
        if (buffer.by_stub && !buffer.kept) {
            fw.keep(address);
            buffers++;
        }
    }
    EXPECT_EQ(buffers, 3u) << "besides the tables: the command line and the two memory maps";
}

// One boot of machine m on a fresh fake for a table of cases: prepare may
// set the fake up further, check looks at the result; then what the boot
// hands on is declared kept, no leak and no fault may remain, and the
// globals are put back.
void boot_case(const machine &m, const std::function<void(fake_firmware &fw)> &prepare,
               const std::function<void(fake_firmware &fw, const boot_result &b)> &check)
{
    stub_globals saved = stub_globals::now();
    {
        fake_firmware fw;
        world w(fw, m);
        prepare(fw);
        boot_result b = boot(fw);
        check(fw, b);
        keep_handed_on(fw, b);
        EXPECT_THAT(fw.leaks(), IsEmpty());
        EXPECT_THAT(fw.faults, IsEmpty());
    }
    saved.restore();
}

using entry = stub_test;

// ---- A whole boot ---------------------------------------------------------------

TEST_F(entry, BootsAndEntersTheDecompressor)
{
    world w(fw, {});
    boot_result b = boot(fw);
    ASSERT_TRUE(b.entered) << "returned " << status_name(b.status) << "\n" << testing::PrintToString(lines(fw));
    EXPECT_THAT(lines(fw), ElementsAre(entering, booting, firmware_dtb, initrd_loaded, exiting));
    EXPECT_TRUE(fw.exited);

    // r0: 0x8000 above the reservation's 2 MiB-aligned base; r1: the new
    // tree; r2: its size from its header.
    const reentry_registers &r = b.registers;
    EXPECT_EQ(r.kernel_address % 0x200000, 0x8000u);
    ASSERT_TRUE(fw.pages.count(r.tree_address)) << "the tree is not in pages the stub took";
    EXPECT_EQ(fw.pages[r.tree_address].pages, tree_pages);
    auto *tree = reinterpret_cast<const void *>(r.tree_address);
    EXPECT_EQ(fdt_check_header(tree), 0);
    EXPECT_EQ(r.tree_size, fdt_totalsize(tree));

    // The tables for the kernel: the processor state with its exit words, the
    // screen, the TPM log, the seed and the empty memory reservation.
    for (const EFI_GUID *guid : {&cpu_state_table_guid, &screen_info_table_guid, &tpm_event_log_table_guid,
                                 &random_seed_table_guid, &memory_reservation_table_guid})
        EXPECT_TRUE(fw.table(*guid)) << guid_name(*guid);
    auto *cpu = static_cast<const uint32_t *>(fw.table(cpu_state_table_guid));
    EXPECT_EQ(cpu[2], fake_cpu.cpsr);
    EXPECT_EQ(cpu[3], fake_cpu.sctlr);
    EXPECT_EQ(memcmp(fw.table(memory_reservation_table_guid), std::vector<uint8_t>(16).data(), 16), 0);
    EXPECT_TRUE(fw.virtual_map_set);
    keep_handed_on(fw, b);
}

// The new tree's total size is the big-endian word at byte 4: 00 01 00 00
// is 0x10000 (and 0x100 when the bytes are not swapped).
TEST_F(entry, TreeSizeComesFromTheHeaderInTheTreesByteOrder)
{
    world w(fw, {});
    fw.when("ExitBootServices", 0, [&] {
        for (auto &[address, allocation] : fw.pages)
            if (allocation.by_stub && allocation.pages == tree_pages)
                fdt_set_totalsize(reinterpret_cast<void *>(address), 0x10000);
    });
    boot_result b = boot(fw);
    ASSERT_TRUE(b.entered);
    const uint8_t header_size[4] = {0x00, 0x01, 0x00, 0x00};
    EXPECT_EQ(memcmp(reinterpret_cast<const uint8_t *>(b.registers.tree_address) + 4, header_size, 4), 0);
    EXPECT_EQ(b.registers.tree_size, 0x10000u);
    keep_handed_on(fw, b);
}

// ---- Each failing step ----------------------------------------------------------

// A failing step of the flow: how the test makes it fail (after a run of the
// same machine without failures has shown where its calls fall), and what
// then follows: the status, every line, and the releases after the failing
// call (or after the call that after finds, for a failure the machine
// itself makes).
struct failing_step {
    const char *name;
    machine m;
    std::function<void(fake_firmware &fw, const fake_firmware &clean)> fail;
    EFI_STATUS status;
    std::vector<std::string> lines;
    std::vector<std::string> releases;
    std::function<size_t(const fake_firmware &fw)> after = nullptr;
};

machine with_dtb_file()
{
    machine m;
    m.options = u"tovra.efi dtb=board.dtb";
    m.dtb_file = true;
    return m;
}

const std::vector<failing_step> failing_steps = {
    {"processor checks", {}, [](fake_firmware &, const fake_firmware &) { fake_cpu.id_mmfr0 = 0x10201104; },
     EFI_UNSUPPORTED, {entering, stub("ERROR: This LPAE kernel is not supported by your CPU")},
     {"withdraw cpu_state_table_guid", "pool"}},
    {"loaded-image protocol", {},
     [](fake_firmware &fw, const fake_firmware &) { fw.fail("HandleProtocol", EFI_UNSUPPORTED); },
     EFI_UNSUPPORTED, {entering, stub("ERROR: Failed to get loaded image protocol")}, {}},
    // The processor-state record is the first pool buffer, the command
    // line the second, the options' copy of it the third.
    {"command line", {},
     [](fake_firmware &fw, const fake_firmware &) { fw.fail("AllocatePool", EFI_DEVICE_ERROR, 1); },
     EFI_OUT_OF_RESOURCES, {entering, stub("ERROR: getting command line via LOADED_IMAGE_PROTOCOL")}, {}},
    {"options", {},
     [](fake_firmware &fw, const fake_firmware &) { fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES, 2); },
     EFI_OUT_OF_RESOURCES, {entering, stub("ERROR: Failed to parse options")}, {"cmdline"}},
    // The placement's memory map is the first.
    {"kernel placement", {},
     [](fake_firmware &fw, const fake_firmware &clean) {
         fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES, last_call_before(clean, "AllocatePool", "GetMemoryMap"));
     },
     EFI_OUT_OF_RESOURCES,
     {entering, booting, stub("ERROR: Unable to allocate memory for uncompressed kernel."),
      stub("ERROR: Failed to relocate kernel")},
     {"withdraw screen_info_table_guid", "screen record", "cmdline"}},
    {"dtb= file", with_dtb_file(),
     [](fake_firmware &fw, const fake_firmware &) { fw.fail("File.Open", EFI_NOT_FOUND); }, EFI_NOT_FOUND,
     {entering, booting, stub("ERROR: Failed to open file: board.dtb"), stub("ERROR: Failed to load device tree!")},
     {"kernel reservation", "withdraw screen_info_table_guid", "screen record", "cmdline"}},
    // The hand-over's first map is the second; the firmware's tree is never
    // given back.
    {"hand-over with the firmware's tree", {},
     [](fake_firmware &fw, const fake_firmware &clean) {
         fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES, last_call_before(clean, "AllocatePool", "GetMemoryMap", 1));
     },
     EFI_OUT_OF_RESOURCES,
     {entering, booting, firmware_dtb, initrd_loaded, stub("ERROR: Unable to retrieve UEFI memory map."),
      stub("ERROR: Failed to update FDT and exit boot services")},
     {"initrd", "kernel reservation", "withdraw screen_info_table_guid", "screen record", "cmdline"}},
    // The file holds no tree, so the hand-over fails once it has replaced the
    // tree's address with its new tree's, and gives that back itself (with
    // its first map); the file's pages go back once, at the file's address.
    {"hand-over with a dtb= file", with_dtb_file(), [](fake_firmware &, const fake_firmware &) {}, EFI_LOAD_ERROR,
     {entering, booting, stub("Using DTB from command line"), initrd_loaded, exiting,
      stub("ERROR: Device Tree header not valid!"), stub("ERROR: Unable to construct new device tree."),
      stub("ERROR: Failed to update FDT and exit boot services")},
     {"new tree", "pool", "initrd", "dtb file", "kernel reservation", "withdraw screen_info_table_guid",
      "screen record", "cmdline"},
     [](const fake_firmware &fw) {
         size_t maps = 0;
         for (size_t i = 0; i < fw.calls.size(); i++)
             if (fw.calls[i].service == "GetMemoryMap" && maps++ == 1)
                 return i;
         return fw.calls.size();
     }},
};

void PrintTo(const failing_step &step, std::ostream *out)
{
    *out << step.name;
}

class failing : public testing::TestWithParam<failing_step> {
  protected:
    void TearDown() override { saved.restore(); }
    stub_globals saved = stub_globals::now();
};

TEST_P(failing, StepLogsItsLinesAndGivesBackWhatTheFlowTook)
{
    const failing_step &step = GetParam();
    fake_firmware clean;
    {
        world w(clean, step.m);
        boot(clean);
        saved.restore();
    }
    fake_firmware fw;
    world w(fw, step.m);
    step.fail(fw, clean);
    boot_result b = boot(fw);
    ASSERT_FALSE(b.entered);
    EXPECT_EQ(b.status, step.status) << status_name(b.status);
    EXPECT_THAT(lines(fw), ElementsAreArray(step.lines));
    size_t after = step.after ? step.after(fw) : 0;
    for (size_t i = 0; i < fw.calls.size(); i++)
        if (fw.calls[i].injected)
            after = i;
    EXPECT_THAT(releases_after(fw, after, w.options.size() + 1), ElementsAreArray(step.releases));
    EXPECT_FALSE(fw.exit_called);
    keep_tables_that_stay(fw);
    EXPECT_THAT(fw.leaks(), IsEmpty());
    EXPECT_THAT(fw.faults, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(entry, failing, testing::ValuesIn(failing_steps),
                         [](const testing::TestParamInfo<failing_step> &info) {
                             std::string name;
                             for (const char *p = info.param.name; *p; p++)
                                 name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST_F(entry, ABadSystemTableSignatureIsRefusedBeforeAnything)
{
    world w(fw, {});
    fw.calls.clear();
    fw.system_table.Hdr.Signature ^= 1;
    firmware_system_table = nullptr;
    boot_result b = boot(fw);
    ASSERT_FALSE(b.entered);
    EXPECT_EQ(b.status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(firmware_system_table, &fw.system_table);
    EXPECT_THAT(fw.calls, IsEmpty());
    EXPECT_THAT(lines(fw), IsEmpty());
}

// ---- Steps that never stop the boot --------------------------------------------

// The calls of service whose detail (the GUID, the protocol) is detail.
unsigned count_of(const fake_firmware &fw, const std::string &service, const std::string &detail)
{
    unsigned n = 0;
    for (auto &call : fw.calls)
        n += call.service == service && call.detail == detail;
    return n;
}

// "quiet" hides the level-6 lines that follow the options, not the
// processor's before them nor an error.
TEST_F(entry, QuietKeepsTheLinesBeforeTheOptionsAndTheErrors)
{
    machine m;
    m.options = u"tovra.efi quiet dtb=board.dtb";
    m.secure_boot = 1;
    world w(fw, m);
    boot_result b = boot(fw);
    ASSERT_TRUE(b.entered);
    EXPECT_THAT(lines(fw), ElementsAre(entering, stub("ERROR: Ignoring DTB from command line.")));
    keep_handed_on(fw, b);
}

// Unless Secure Boot is off, "dtb=" anywhere in the command line, also
// inside a longer word, gives the Ignoring line and no file is touched; the
// tree is the firmware's, else a new one. The state is undetermined when
// the variable cannot be read.
struct secure_boot_case {
    std::optional<uint8_t> secure_boot;  // none: GetVariable fails
    const char16_t *options;
    bool firmware_tree;
    std::vector<std::string> lines;
};

const std::string secure_boot_line = stub("UEFI Secure Boot is enabled.");
const std::string ignoring = stub("ERROR: Ignoring DTB from command line.");

TEST(entry_secure_boot, DecidesWhetherADtbFileIsLooked)
{
    const secure_boot_case cases[] = {
        {1, u"tovra.efi dtb=board.dtb", true, {entering, booting, secure_boot_line, ignoring, firmware_dtb, exiting}},
        {1, u"tovra.efi root=/dev/xdtb=1", false,
         {entering, booting, secure_boot_line, ignoring, stub("Generating empty DTB"), exiting}},
        {std::nullopt, u"tovra.efi dtb=board.dtb", true,
         {entering, booting, stub("ERROR: Could not determine UEFI Secure Boot status."), ignoring, firmware_dtb,
          exiting}},
        {0, u"tovra.efi console=ttyAMA0", true, {entering, booting, firmware_dtb, exiting}},
        {0, u"tovra.efi console=ttyAMA0", false, {entering, booting, stub("Generating empty DTB"), exiting}},
    };
    for (const secure_boot_case &c : cases) {
        SCOPED_TRACE(std::string(c.options, c.options + std::char_traits<char16_t>::length(c.options)));
        machine m;
        m.options = c.options;
        m.secure_boot = c.secure_boot;
        m.firmware_tree = c.firmware_tree;
        m.dtb_file = true;
        m.initrd = false;
        boot_case(
            m,
            [&](fake_firmware &fw) {
                if (!c.secure_boot)
                    fw.fail("GetVariable", EFI_DEVICE_ERROR, 0, fake_firmware::every_call);
            },
            [&](fake_firmware &fw, const boot_result &b) {
                ASSERT_TRUE(b.entered);
                EXPECT_THAT(lines(fw), ElementsAreArray(c.lines));
                for (auto &call : fw.calls) {
                    EXPECT_NE(call.service.rfind("File.", 0), 0u) << call;
                    EXPECT_NE(call.service.rfind("SimpleFileSystem.", 0), 0u) << call;
                }
            });
    }
}

// Graphics: no handle with the protocol, no table; a device without a frame
// buffer fails the set-up, and the table goes again.
TEST_F(entry, NoGraphicsHandleGivesNoScreenTable)
{
    machine m;
    m.graphics = false;
    world w(fw, m);
    boot_result b = boot(fw);
    ASSERT_TRUE(b.entered);
    EXPECT_EQ(count_of(fw, "InstallConfigurationTable", "screen_info_table_guid"), 0u);
    EXPECT_EQ(fw.count("LocateHandle"), 1u);
    keep_handed_on(fw, b);
}

TEST_F(entry, AFailedGraphicsSetUpLeavesNoScreenTable)
{
    machine m;
    m.graphics_usable = false;
    world w(fw, m);
    boot_result b = boot(fw);
    ASSERT_TRUE(b.entered);
    EXPECT_EQ(count_of(fw, "InstallConfigurationTable", "screen_info_table_guid"), 2u);  // and withdrawn
    EXPECT_FALSE(fw.table(screen_info_table_guid));
    EXPECT_THAT(lines(fw), ElementsAre(entering, booting, firmware_dtb, initrd_loaded, exiting));
    keep_handed_on(fw, b);
}

// "noinitrd": no one is asked for an initrd, and the tree gets none.
TEST_F(entry, NoinitrdAsksForNoInitrd)
{
    machine m;
    m.options = u"tovra.efi noinitrd";
    world w(fw, m);
    boot_result b = boot(fw);
    ASSERT_TRUE(b.entered);
    EXPECT_EQ(fw.count("LocateDevicePath"), 0u);
    EXPECT_EQ(fw.count("LoadFile2.LoadFile"), 0u);
    auto *tree = reinterpret_cast<const void *>(b.registers.tree_address);
    int chosen = fdt_path_offset(tree, "/chosen");
    EXPECT_FALSE(fdt_getprop(tree, chosen, "tovra,initrd-start", nullptr));
    EXPECT_THAT(lines(fw), ElementsAre(entering, booting, firmware_dtb, exiting));
    keep_handed_on(fw, b);
}

// The initrd lies below the kernel's address rounded down to 4 MiB plus
// 512 MiB, and below 4 GiB where that sum would pass it.
TEST(entry_initrd, LimitIsTheKernels4MiBPlus512MiB)
{
    EXPECT_EQ(initrd_limit(0x40208000), 0x60000000u);
    EXPECT_EQ(initrd_limit(0x40608000), 0x60400000u);
    EXPECT_EQ(initrd_limit(0xDFC08000), 0xFFC00000u);
    EXPECT_EQ(initrd_limit(0xE0008000), 0xFFFFFFFFu);
    EXPECT_EQ(initrd_limit(0xFFE08000), 0xFFFFFFFFu);
}

// The kernel's place decides the limit passed to the initrd's allocation.
// For a kernel at a chosen address the firmware reports a free region
// there, first in its map, that is never backed: the stub only takes and
// gives back its pages, and never touches the kernel's.
struct far_region {
    static inline uint64_t base;
    static constexpr uint64_t pages = 0x2400;  // the placement's 34 MiB and room to align
    static inline decltype(EFI_BOOT_SERVICES::AllocatePages) allocate_pages;
    static inline decltype(EFI_BOOT_SERVICES::FreePages) free_pages;

    static bool inside(uint64_t address) { return address >= base && address < base + pages * EFI_PAGE_SIZE; }

    static EFI_STATUS allocate(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE kind, UINTN count, EFI_PHYSICAL_ADDRESS *at)
    {
        return type == AllocateAddress && inside(*at) ? EFI_SUCCESS : allocate_pages(type, kind, count, at);
    }
    static EFI_STATUS free(EFI_PHYSICAL_ADDRESS at, UINTN count)
    {
        return inside(at) ? EFI_SUCCESS : free_pages(at, count);
    }

    static void install(fake_firmware &fw, uint64_t region)
    {
        base = region;
        extra_descriptors::install(fw, {{EfiConventionalMemory, region, 0, pages, EFI_MEMORY_WB}});
        allocate_pages = fw.boot_services.AllocatePages;
        free_pages = fw.boot_services.FreePages;
        fw.boot_services.AllocatePages = allocate;
        fw.boot_services.FreePages = free;
    }
};

TEST(entry_initrd, PagesAreAskedBelowTheLimitOfTheKernelsPlace)
{
    struct limit_case {
        uint64_t region;         // the first free memory
        uint32_t kernel;         // where the placement puts the kernel there
        uint64_t highest_byte;   // the initrd's allocation's highest address
    };
    // The arena lies somewhere in 4 GiB: one of the last two regions is off
    // it, and only a region on the arena is passed over.
    unsigned checked = 0;
    for (const limit_case &c : {limit_case{0x40100000, 0x40208000, 0x5FFFFFFF},
                                limit_case{0x40500000, 0x40608000, 0x603FFFFF},
                                limit_case{0xE0000000, 0xE0008000, 0xFFFFFFFF},
                                limit_case{0xF0000000, 0xF0008000, 0xFFFFFFFF}}) {
        SCOPED_TRACE(hex_text(c.region));
        bool on_arena = false;
        boot_case(
            {},
            [&](fake_firmware &fw) {
                on_arena = c.region + far_region::pages * EFI_PAGE_SIZE > fw.arena_base() &&
                           c.region < fw.arena(fw.arena_bytes);
                if (!on_arena)
                    far_region::install(fw, c.region);
            },
            [&](fake_firmware &fw, const boot_result &b) {
                ASSERT_TRUE(b.entered);
                if (on_arena)
                    return;
                EXPECT_EQ(b.registers.kernel_address, c.kernel);
                std::vector<uint64_t> highest;
                for (auto &call : fw.calls_of("AllocatePages"))
                    if (call.args[0] == AllocateMaxAddress && call.args[2] == page_count(initrd_bytes))
                        highest.push_back(call.args[3]);
                EXPECT_THAT(highest, ElementsAre(c.highest_byte));
                checked++;
            });
    }
    EXPECT_GE(checked, 3u) << "at most one region lies on the arena";
}

// The firmware's properties tables: EFI_PROPERTIES_TABLE's bit 0 keeps the
// runtime regions 1:1; an EFI_RT_PROPERTIES_TABLE without
// SetVirtualAddressMap rules out a virtual map, which the options may also
// do; absent tables change nothing.
struct properties_case {
    const char *name;
    std::optional<uint32_t> rt_supported;
    std::optional<uint64_t> memory_protection;
    const char16_t *options;
    uint8_t novamap, identity;
};

TEST(entry_properties, DecideTheRuntimeMap)
{
    const properties_case cases[] = {
        {"no tables", std::nullopt, std::nullopt, u"tovra.efi", 0, 0},
        {"novamap by option", std::nullopt, std::nullopt, u"tovra.efi efi=novamap", 1, 0},
        {"RT properties supporting nothing", 0, std::nullopt, u"tovra.efi", 1, 0},
        {"RT properties without the virtual map", 0x3F7F, std::nullopt, u"tovra.efi", 1, 0},
        {"RT properties with the virtual map", 0x1B0, std::nullopt, u"tovra.efi", 0, 0},
        {"RT properties with it and novamap", 0x1B0, std::nullopt, u"tovra.efi efi=novamap", 1, 0},
        {"non-executable PE data", std::nullopt, 1, u"tovra.efi", 0, 1},
        {"other memory protection", std::nullopt, 2, u"tovra.efi", 0, 0},
    };
    for (const properties_case &c : cases) {
        SCOPED_TRACE(c.name);
        machine m;
        m.options = c.options;
        m.rt_supported = c.rt_supported;
        m.memory_protection = c.memory_protection;
        boot_case(m, [](fake_firmware &) {}, [&](fake_firmware &fw, const boot_result &b) {
            ASSERT_TRUE(b.entered);
            EXPECT_EQ(opt_novamap, c.novamap);
            EXPECT_EQ(identity_runtime_map, c.identity);
            EXPECT_EQ(fw.virtual_map_set, !c.novamap);
            // The two runtime regions of the machine, 1:1 or from
            // 0x20000000 with their heads.
            if (fw.virtual_map_set) {
                ASSERT_EQ(fw.virtual_map.size(), 2u);
                for (auto &d : fw.virtual_map)
                    EXPECT_EQ(d.VirtualStart, c.identity ? d.PhysicalStart
                                                         : (d.PhysicalStart == fw.arena(60 << 20) + 0x3000
                                                                ? 0x20003000
                                                                : 0x20200000));
            }
        });
    }
}

// The memory-reservation table is the kernel's; when the firmware will not
// take it the boot goes on without one, and its record goes back.
TEST(entry_memreserve, FailuresLogAndTheBootGoesOn)
{
    struct memreserve_case {
        const char *service;
        std::string line;
    };
    for (const memreserve_case &c :
         {memreserve_case{"AllocatePool", stub("ERROR: Failed to allocate memreserve entry!")},
          memreserve_case{"InstallConfigurationTable", stub("ERROR: Failed to install memreserve config table!")}}) {
        SCOPED_TRACE(c.service);
        bool allocation = std::string(c.service) == "AllocatePool";
        // Which call of the service it is, in a boot without failures.
        unsigned n = 0;
        boot_case({}, [](fake_firmware &) {}, [&](fake_firmware &clean, const boot_result &) {
            for (auto &call : clean.calls) {
                if (call.service == "InstallConfigurationTable" && call.detail == "memory_reservation_table_guid")
                    break;
                n += call.service == c.service;
            }
        });
        boot_case(
            {}, [&](fake_firmware &fw) { fw.fail(c.service, EFI_OUT_OF_RESOURCES, allocation ? n - 1 : n); },
            [&](fake_firmware &fw, const boot_result &b) {
                ASSERT_TRUE(b.entered);
                EXPECT_THAT(lines(fw), ElementsAre(entering, booting, firmware_dtb, initrd_loaded, c.line, exiting));
                EXPECT_FALSE(fw.table(memory_reservation_table_guid));
                // The record the firmware did not take goes back at once,
                // after the line.
                bool given_back = false;
                std::vector<firmware_call> calls;
                for (auto &call : fw.calls)
                    if (call.service != "ConOut.OutputString")
                        calls.push_back(call);
                for (size_t i = 0; i + 1 < calls.size(); i++) {
                    if (calls[i].service == "InstallConfigurationTable" &&
                        calls[i].detail == "memory_reservation_table_guid") {
                        EXPECT_EQ(calls[i + 1].service, "FreePool");
                        EXPECT_EQ(calls[i + 1].args, calls[i].args);
                        given_back = true;
                    }
                }
                EXPECT_EQ(given_back, !allocation);
            });
    }
}

// Once ExitBootServices has been called, even when it failed, the firmware
// allows nothing but the exit: no line, no release (the fake notes any
// other call as a fault); the status goes back to the firmware and what the
// flow took stays taken.
TEST_F(entry, AFailedExitReturnsItsStatusAndTouchesNothing)
{
    world w(fw, {});
    fw.fail("ExitBootServices", EFI_DEVICE_ERROR);
    boot_result b = boot(fw);
    ASSERT_FALSE(b.entered);
    EXPECT_EQ(b.status, EFI_DEVICE_ERROR) << status_name(b.status);
    EXPECT_TRUE(fw.exit_called);
    EXPECT_THAT(lines(fw), ElementsAre(entering, booting, firmware_dtb, initrd_loaded, exiting));
    size_t exit = 0;
    while (fw.calls[exit].service != "ExitBootServices")
        exit++;
    for (size_t i = exit + 1; i < fw.calls.size(); i++)
        EXPECT_THAT(fw.calls[i].service, testing::AnyOf("GetMemoryMap", "ExitBootServices")) << fw.calls[i];
    EXPECT_TRUE(fw.table(screen_info_table_guid));
    keep_everything(fw);
}

// ---- Every call of a whole boot failing in turn -----------------------------------

TEST(entry_walk, EveryFailingCallLeavesNothingBehindAndNothingTwice)
{
    machine m;
    m.options = u"tovra.efi efi=disable_early_pci_dma video=efifb:auto";
    m.pci = true;
    expect_clean_failure_paths([&](fake_firmware &fw, const injected_failure *failure) {
        world w(fw, m);
        boot_result b = boot(fw);
        if (!failure) {
            // Every step makes its calls, the exit its retry.
            EXPECT_TRUE(b.entered) << "the machine does not boot without a failure";
            for (const char *service : {"Gop.SetMode", "Tcg2.GetEventLog", "GetVariable", "LoadFile2.LoadFile",
                                        "Rng.GetRNG", "DisconnectController", "PciIo.Pci.Write",
                                        "SetVirtualAddressMap"})
                EXPECT_TRUE(fw.count(service)) << service;
            EXPECT_EQ(fw.count("ExitBootServices"), 2u);
        }
        if (b.entered) {
            keep_handed_on(fw, b);
        } else if (fw.exit_called) {
            keep_everything(fw);  // left as it stood at the exit
        } else {
            EXPECT_NE(b.status, EFI_SUCCESS) << "a failed boot returned success";
            keep_tables_that_stay(fw);
        }
    });
}

}  // namespace
