// PCI functions for the stub's tests: EFI_PCI_IO_PROTOCOL over a record of
// the few configuration words the stub reads and writes. Every member goes
// through the fake firmware's enter() ("PciIo.GetLocation", "PciIo.Pci.Read",
// "PciIo.Pci.Write"), so it is logged, can be made to fail and obeys the exit
// rule; a function's own flags make single reads or writes fail.
#ifndef TOVRA_TESTS_HOST_FAKE_PCI_H
#define TOVRA_TESTS_HOST_FAKE_PCI_H

#include <stdint.h>
#include <string.h>

#include <memory>
#include <type_traits>
#include <vector>

#include "tests/host/fake_firmware.h"

struct fake_pci_function {
    EFI_PCI_IO_PROTOCOL io;  // first, so that This leads back to the record
    EFI_HANDLE handle = nullptr;
    UINTN bus = 0;
    UINT16 class_word = 0;  // at 0x0A: base class high, sub-class low
    UINT16 command = 0;     // at 0x04
    bool location_fails = false;
    bool class_read_fails = false;
    bool command_read_fails = false;
    bool write_fails = false;
    unsigned writes = 0;  // of the command register

    static fake_pci_function &of(EFI_PCI_IO_PROTOCOL *io) { return *reinterpret_cast<fake_pci_function *>(io); }

    static EFI_STATUS get_location(EFI_PCI_IO_PROTOCOL *io, UINTN *segment, UINTN *bus, UINTN *device,
                                   UINTN *function)
    {
        fake_call call = fake_firmware::current->enter("PciIo.GetLocation", {of(io).bus});
        if (call.failed())
            return call.status();
        if (of(io).location_fails)
            return call.finish(EFI_DEVICE_ERROR);
        *segment = 0;
        *bus = of(io).bus;
        *device = 1;
        *function = 0;
        return call.finish(EFI_SUCCESS);
    }

    // Args: Width, Offset, Count.
    static EFI_STATUS config_read(EFI_PCI_IO_PROTOCOL *io, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                  UINTN count, void *buffer)
    {
        fake_call call = fake_firmware::current->enter("PciIo.Pci.Read", {width, offset, count});
        if (call.failed())
            return call.status();
        fake_pci_function &f = of(io);
        UINT16 *word = offset == 0x0A ? &f.class_word : offset == 0x04 ? &f.command : nullptr;
        bool fails = offset == 0x0A ? f.class_read_fails : f.command_read_fails;
        if (width != EfiPciIoWidthUint16 || count != 1 || !word) {
            fake_firmware::current->faults.push_back("PciIo.Pci.Read of what the fake does not have");
            return call.finish(EFI_UNSUPPORTED);
        }
        if (fails)
            return call.finish(EFI_DEVICE_ERROR);
        memcpy(buffer, word, sizeof *word);
        return call.finish(EFI_SUCCESS);
    }

    // Args: Width, Offset, Count, the value.
    static EFI_STATUS config_write(EFI_PCI_IO_PROTOCOL *io, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                   UINTN count, void *buffer)
    {
        UINT16 value;
        memcpy(&value, buffer, sizeof value);
        fake_call call = fake_firmware::current->enter("PciIo.Pci.Write", {width, offset, count, value});
        if (call.failed())
            return call.status();
        fake_pci_function &f = of(io);
        if (width != EfiPciIoWidthUint16 || count != 1 || offset != 0x04) {
            fake_firmware::current->faults.push_back("PciIo.Pci.Write of what the fake does not have");
            return call.finish(EFI_UNSUPPORTED);
        }
        if (f.write_fails)
            return call.finish(EFI_DEVICE_ERROR);
        f.command = value;
        f.writes++;
        return call.finish(EFI_SUCCESS);
    }
};
static_assert(std::is_standard_layout_v<fake_pci_function> && offsetof(fake_pci_function, io) == 0);

// Functions on handles of their own, in the order added; with
// without_interface the protocol is installed with a NULL interface.
struct fake_pci_bus {
    std::vector<std::unique_ptr<fake_pci_function>> functions;

    fake_pci_function &add(fake_firmware &fw, fake_pci_function f, bool without_interface = false)
    {
        functions.push_back(std::make_unique<fake_pci_function>(f));
        fake_pci_function &added = *functions.back();
        memset(&added.io, 0, sizeof added.io);
        added.io.GetLocation = fake_pci_function::get_location;
        added.io.Pci.Read = fake_pci_function::config_read;
        added.io.Pci.Write = fake_pci_function::config_write;
        added.handle = fw.add_handle();
        fw.install_protocol(added.handle, EFI_PCI_IO_PROTOCOL_GUID, without_interface ? nullptr : &added.io);
        return added;
    }
};

#endif
