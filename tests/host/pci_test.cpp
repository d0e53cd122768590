// Bus mastering stopped before the exit from boot services, over a table of
// PCI functions on the fake firmware.
#include <string>
#include <vector>

#include "stub/pci.h"
#include "tests/host/fake_pci.h"
#include "tests/host/stub_test.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// The tests compare the entire console output with these texts, so they must match to the
// character, including the CR LF at the end.
constexpr char16_t write_failed[] = u"EFI stub: ERROR: Failed to disable PCI busmastering\r\n";
constexpr char16_t locate_failed[] = u"EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n";

class pci : public stub_test {
  protected:
    fake_pci_bus bus;

    // Returns the handles in the order of the calls, so a test can compare the sequence as well as
    // the set. Along the way it checks that the driver and child arguments are null, which in UEFI
    // asks for all drivers to be disconnected from the controller.
    std::vector<uint64_t> disconnected() const
    {
        std::vector<uint64_t> handles;
        for (auto &call : fw.calls_of("DisconnectController")) {
            EXPECT_EQ(call.args[1], 0u) << "every driver";
            EXPECT_EQ(call.args[2], 0u) << "no child";
            handles.push_back(call.args[0]);
        }
        return handles;
    }
};

// One function on the bus and what must become of it. The writes field counts only writes that
// took effect: the row with a failing write expects 0.
struct pci_case {
    const char *what;
    fake_pci_function function;
    bool without_interface;
    bool disconnected;
    UINT16 command_after;
    unsigned writes;
};

fake_pci_function function(UINTN bus, UINT16 class_word, UINT16 command)
{
    // The braces initialise the remaining fields, so no failure is switched on unless a row asks
    // for it through with().
    fake_pci_function f{};
    f.bus = bus;
    f.class_word = class_word;
    f.command = command;
    return f;
}

// A template because every lambda has a type of its own. The function is changed as a copy and
// returned, which lets a row be written as a single expression.
template <typename Change>
fake_pci_function with(fake_pci_function f, Change change)
{
    change(f);
    return f;
}

const std::vector<pci_case> &pci_cases()
{
    // Bit 2 of the command word (0x0004) is bus mastering, and it is the only bit that may change:
    // 0x0406 becomes 0x0402. Being disconnected and losing the bit are independent. A network
    // controller off bus 0 is only disconnected, a bridge on bus 0 only loses the bit, and a
    // bridge without a location is not disconnected but still loses it.
    static const std::vector<pci_case> cases = {
        {"network controller on bus 0", function(0, 0x0200, 0x0007), false, false, 0x0007, 0},
        {"VGA display off bus 0", function(1, 0x0300, 0x0007), false, false, 0x0007, 0},
        {"other display off bus 0", function(1, 0x0380, 0x0007), false, true, 0x0007, 0},
        {"network controller off bus 0", function(2, 0x0200, 0x0007), false, true, 0x0007, 0},
        {"bridge on bus 0, bus master on", function(0, 0x0604, 0x0007), false, false, 0x0003, 1},
        {"bridge off bus 0, bus master on", function(1, 0x0604, 0x0406), false, true, 0x0402, 1},
        {"bridge, bus master off", function(1, 0x0604, 0x0003), false, true, 0x0003, 0},
        {"bridge without a location", with(function(1, 0x0604, 0x0007), [](auto &f) { f.location_fails = true; }),
         false, false, 0x0003, 1},
        {"bridge whose class cannot be read",
         with(function(1, 0x0604, 0x0007), [](auto &f) { f.class_read_fails = true; }), false, false, 0x0007, 0},
        {"bridge whose command cannot be read",
         with(function(1, 0x0604, 0x0007), [](auto &f) { f.command_read_fails = true; }), false, true, 0x0007, 0},
        {"handle without an interface", function(1, 0x0604, 0x0007), true, false, 0x0007, 0},
        {"bridge whose write fails", with(function(1, 0x0604, 0x0007), [](auto &f) { f.write_fails = true; }), false,
         true, 0x0007, 0},
        {"bridge after the failed write", function(3, 0x0604, 0x0005), false, true, 0x0001, 1},
    };
    return cases;
}

TEST_F(pci, TwoPassesOverEveryFunction)
{
    // Functions are added in table order, since the loop below pairs bus.functions[i] with row i.
    for (auto &c : pci_cases())
        bus.add(fw, c.function, c.without_interface);
    disable_pci_bridge_bus_mastering();

    std::vector<uint64_t> want_disconnected;
    for (size_t i = 0; i < pci_cases().size(); i++) {
        const pci_case &c = pci_cases()[i];
        const fake_pci_function &f = *bus.functions[i];
        EXPECT_EQ(f.command, c.command_after) << c.what;
        EXPECT_EQ(f.writes, c.writes) << c.what;
        if (c.disconnected)
            want_disconnected.push_back(reinterpret_cast<uintptr_t>(f.handle));
    }
    EXPECT_EQ(disconnected(), want_disconnected);
    // Only the failed write is reported; the failed reads and the missing interface stay silent.
    // The last row shows that the pass goes on after that failure.
    EXPECT_EQ(fw.output(), write_failed) << "the failed write, once";

    // The first pass is over before the second begins, and every access is
    // one 16-bit word.
    std::vector<std::string> services = fw.services();
    // The size of the list stands for "no write seen yet", which lets the loop keep the first
    // write and ignore later ones.
    size_t last_disconnect = 0, first_write = services.size();
    for (size_t i = 0; i < services.size(); i++) {
        if (services[i] == "DisconnectController")
            last_disconnect = i;
        if (services[i] == "PciIo.Pci.Write" && first_write == services.size())
            first_write = i;
    }
    EXPECT_LT(last_disconnect, first_write);
    // The first recorded argument is the access width and the third the number of units.
    for (auto &call : fw.calls) {
        if (call.service == "PciIo.Pci.Read" || call.service == "PciIo.Pci.Write") {
            EXPECT_EQ(call.args[0], EfiPciIoWidthUint16);
            EXPECT_EQ(call.args[2], 1u);
        }
    }
    // One call asks for the size and one fills the buffer. Both passes then work from that same
    // buffer, so there is a single allocation.
    EXPECT_EQ(fw.count("LocateHandle"), 2u);
    EXPECT_EQ(fw.count("AllocatePool"), 1u);
}

TEST_F(pci, WithoutPciHandlesNothingIsDone)
{
    // The bus is empty here. The size query alone settles it: no buffer is allocated and no error
    // is printed.
    disable_pci_bridge_bus_mastering();
    EXPECT_THAT(fw.services(), ElementsAre("LocateHandle"));
    EXPECT_EQ(fw.output(), u"");
}

TEST_F(pci, FailuresToListTheHandles)
{
    const struct {
        const char *service;
        unsigned call;
        std::vector<std::string> services;
        std::u16string output;
    } cases[] = {
        {"LocateHandle", 0, {"LocateHandle"}, locate_failed},
        {"AllocatePool", 0, {"LocateHandle", "AllocatePool"},
         u"EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n"},
        {"LocateHandle", 1, {"LocateHandle", "AllocatePool", "LocateHandle", "FreePool"}, locate_failed},
    };
    for (auto &c : cases) {
        // These hide the fixture's members of the same names, giving each row an empty call record
        // and call numbers that start at 0. The fixture's own checks do not cover this firmware,
        // so leaks and faults are checked in the loop.
        fake_firmware fw;
        fake_pci_bus bus;
        bus.add(fw, function(1, 0x0604, 0x0007));
        // Call 1 of LocateHandle is the one that fills the buffer. When it fails, the buffer
        // already exists and must still be freed, hence the FreePool in that row.
        fw.fail(c.service, EFI_DEVICE_ERROR, c.call);
        disable_pci_bridge_bus_mastering();
        EXPECT_EQ(fw.services(), c.services) << c.service << " #" << c.call;
        EXPECT_EQ(fw.output(), c.output) << c.service << " #" << c.call;
        EXPECT_EQ(bus.functions[0]->command, 0x0007) << c.service << " #" << c.call;
        EXPECT_THAT(fw.leaks(), IsEmpty());
        EXPECT_THAT(fw.faults, IsEmpty());
    }
}

TEST_F(pci, EveryFailureLeavesNothingTaken)
{
    unsigned calls = expect_clean_failure_paths([](fake_firmware &fw, const injected_failure *) {
        // The bus is built inside the callback, so that every run starts with unchanged command
        // words on the firmware it is handed.
        fake_pci_bus bus;
        for (auto &c : pci_cases())
            bus.add(fw, c.function, c.without_interface);
        disable_pci_bridge_bus_mastering();
    });
    // A lower bound, so that a callback which hardly reached the firmware would not pass
    // unnoticed.
    EXPECT_GT(calls, 40u);
}

// A firmware that reports more handles than it wrote into the buffer.
decltype(EFI_BOOT_SERVICES::LocateHandle) real_locate_handle;
// The size is inflated only on success. The first call, which merely asks for the size, is passed
// on unchanged, so the buffer is allocated at its true size and only the filling call overstates.
EFI_STATUS overstating_locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key, UINTN *size,
                                     EFI_HANDLE *buffer)
{
    EFI_STATUS status = real_locate_handle(type, protocol, key, size, buffer);
    if (status == EFI_SUCCESS)
        *size *= 4;
    return status;
}

TEST_F(pci, OnlyTheHandlesInTheBufferAreRead)
{
    bus.add(fw, function(1, 0x0604, 0x0007));
    // Saved before the replacement, because the wrapper calls through this pointer.
    real_locate_handle = fw.boot_services.LocateHandle;
    fw.boot_services.LocateHandle = overstating_locate_handle;
    disable_pci_bridge_bus_mastering();
    EXPECT_EQ(bus.functions[0]->command, 0x0003);
    // One handle looked up in each of the two passes. Going by the overstated size, each pass
    // would take four handles from a buffer that holds one.
    EXPECT_EQ(fw.count("HandleProtocol"), 2u);
}

}  // namespace
