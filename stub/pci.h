// Stopping PCI devices from mastering the bus before boot services are left,
// for "efi=disable_early_pci_dma".
#ifndef TOVRA_STUB_PCI_H
#define TOVRA_STUB_PCI_H

// Two passes over the handles with EFI_PCI_IO_PROTOCOL: first the firmware's
// drivers are disconnected from every function off bus 0 that is not a
// VGA-compatible display controller, then Bus Master Enable is cleared on
// every PCI-to-PCI bridge. Every failure is logged or skips its handle; the
// caller leaves boot services whatever happened here.
void disable_pci_bridge_bus_mastering();

#endif
