/*
 * Takes the firmware's list of handles with a PCI I/O interface and walks it twice. The first pass
 * disconnects drivers from functions off bus 0, the second clears Bus Master Enable on PCI-to-PCI
 * bridges. The order matters: a driver being stopped may still need its device's DMA, which a
 * bridge forwards only while its own bit is set. Both passes skip a handle they cannot read.
 */
#include "stub/pci.h"

#include "stub/data.h"
#include "stub/efi.h"
#include "stub/lib/console.h"

namespace {

// Configuration space, as the PCI Local Bus Specification lays it out.
constexpr UINT32 pci_command = 0x04;
constexpr UINT32 pci_class = 0x0A;  // sub-class low, base class high
constexpr UINT16 pci_class_vga = 0x0300;
// Read as one word at 0x0A, base class 0x06 and sub-class 0x04 give 0x0604. The programming
// interface byte at 0x09 is not part of the comparison.
constexpr UINT16 pci_class_bridge = 0x0604;
constexpr UINT16 pci_command_bus_master = 0x0004;

// The handle's PCI I/O interface, looked up afresh; NULL when it has none.
EFI_PCI_IO_PROTOCOL *pci_io_of(EFI_BOOT_SERVICES *bs, EFI_HANDLE handle)
{
    // Disconnecting one handle's drivers can remove interfaces or whole child handles that are
    // still in the list, so no interface pointer is carried from one pass to the next.
    void *io = nullptr;
    if (bs->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &io) != EFI_SUCCESS)
        return nullptr;
    return static_cast<EFI_PCI_IO_PROTOCOL *>(io);
}

bool read_config_word(EFI_PCI_IO_PROTOCOL *io, UINT32 offset, UINT16 *value)
{
    return io->Pci.Read(io, EfiPciIoWidthUint16, offset, 1, value) == EFI_SUCCESS;
}

// A function off bus 0 that is not a VGA display loses its drivers.
void disconnect_if_off_bus_0(EFI_BOOT_SERVICES *bs, EFI_HANDLE handle)
{
    EFI_PCI_IO_PROTOCOL *io = pci_io_of(bs, handle);
    if (!io)
        return;
    UINTN segment, bus, device, function;
    if (io->GetLocation(io, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0)
        return;
    UINT16 class_word;
    // A function whose class cannot be read keeps its drivers, as does a VGA display, and with it
    // any console drawn through it.
    if (!read_config_word(io, pci_class, &class_word) || class_word == pci_class_vga)
        return;
    // The two null arguments mean all drivers and all child handles. The status is dropped, so a
    // driver that refuses to stop does not end the pass.
    bs->DisconnectController(handle, nullptr, nullptr);
}

void stop_bridge_bus_master(EFI_BOOT_SERVICES *bs, EFI_HANDLE handle)
{
    EFI_PCI_IO_PROTOCOL *io = pci_io_of(bs, handle);
    if (!io)
        return;
    UINT16 class_word, command;
    if (!read_config_word(io, pci_class, &class_word) || class_word != pci_class_bridge)
        return;
    if (!read_config_word(io, pci_command, &command) || !(command & pci_command_bus_master))
        return;
    // Only this bit changes, so the bridge goes on decoding I/O and memory: a command of 0x0007 is
    // written back as 0x0003.
    command &= static_cast<UINT16>(~pci_command_bus_master);
    if (io->Pci.Write(io, EfiPciIoWidthUint16, pci_command, 1, &command) != EFI_SUCCESS)
        log_printf(LOG_ERROR "ERROR: Failed to disable PCI busmastering\n");
}

}  // namespace

void disable_pci_bridge_bus_mastering()
{
    EFI_BOOT_SERVICES *bs = boot_services();
    UINTN size = 0;
    // Size 0 asks only for the space needed, so EFI_BUFFER_TOO_SMALL is the answer that leads on.
    EFI_STATUS status = bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr);
    if (status == EFI_SUCCESS || status == EFI_NOT_FOUND)
        return;
    if (status != EFI_BUFFER_TOO_SMALL) {
        log_printf(LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
        return;
    }

    EFI_HANDLE *pci_handle = nullptr;
    // The second LocateHandle overwrites size, so the allocated size is kept apart.
    UINTN capacity = size;
    if (bs->AllocatePool(EfiLoaderData, capacity, reinterpret_cast<void **>(&pci_handle)) != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
        return;
    }
    if (bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, pci_handle) != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    } else {
        // Only what fits in the buffer is read, whatever size the firmware
        // reports.
        UINTN count = (size < capacity ? size : capacity) / sizeof(EFI_HANDLE);
        for (UINTN i = 0; i < count; i++)
            disconnect_if_off_bus_0(bs, pci_handle[i]);
        for (UINTN i = 0; i < count; i++)
            stop_bridge_bus_master(bs, pci_handle[i]);
    }
    bs->FreePool(pci_handle);
}
