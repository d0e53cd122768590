// The image's EFI application entry: the firmware road from the system table
// to the boot decompressor.
#ifndef TOVRA_STUB_ENTRY_H
#define TOVRA_STUB_ENTRY_H

#include <stddef.h>
#include <stdint.h>

#include "stub/efi.h"

extern "C" {
// The PE entry point. Runs the whole firmware boot flow and, once boot
// services are left, enters firmware_reentry for good. Returns only when the
// boot fails: before the exit from boot services after giving back what it
// took (the initrd, a "dtb=" file, the kernel reservation, the
// screen-information table and the command line; the other tables stay), or,
// when the exit itself failed, at once with nothing logged and nothing given
// back, since the firmware then allows no other call.
EFI_STATUS firmware_stub_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table);

// The boot decompressor's way in from the firmware road: the kernel address
// (bit 0 clear), the device tree for the kernel and its size in bytes. Boot
// services must have been left. In the image it is the start-up code's; the
// host tests stand in for it.
[[noreturn]] void firmware_reentry(uint32_t kernel_address, uint32_t tree_address, uint32_t tree_size);
}

// The record installed under memory_reservation_table_guid, all zeros: an
// empty list that the kernel links its own reservations to.
struct memory_reservation_record {
    uint32_t entry_capacity;
    uint32_t entry_count;
    uint64_t next;
};
static_assert(sizeof(memory_reservation_record) == 16);
static_assert(offsetof(memory_reservation_record, entry_count) == 4 && offsetof(memory_reservation_record, next) == 8);

// The highest address of the initrd's pages for a kernel at image_address:
// the kernel address rounded down to 4 MiB, plus 512 MiB, and no more than
// the last byte below 4 GiB.
uint32_t initrd_limit(uint32_t image_address);

#endif
