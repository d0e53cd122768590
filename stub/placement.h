// Where the firmware path puts the decompressed kernel: a reservation taken
// from the firmware while boot services last, found by a search of the
// memory map for free memory above a minimum.
#ifndef TOVRA_STUB_PLACEMENT_H
#define TOVRA_STUB_PLACEMENT_H

#include <stdint.h>

#include "stub/efi.h"

extern "C" {
// Written by the packer: the payload, one XZ stream and behind it the
// kernel's decompressed size as a little-endian word at an unaligned place,
// and the size table for boot loaders, whose word 3 is the kernel's BSS. The
// stub reaches them relative to the program counter; the host tests define
// them.
extern const uint8_t payload_start[], payload_end[];
extern const uint32_t image_size_table[7];
}

// What the packed kernel needs in memory from its address on.
struct kernel_sizes {
    uint32_t decompressed;  // the bytes the decoder writes
    uint32_t bss;           // the memory the kernel needs past them
};
// False when the size word disagrees with the XZ stream's own record of the
// kernel's size (a damaged or cut image).
bool packed_kernel_sizes(kernel_sizes *sizes);

// The reservation: from kernel_base + 0x3000, at least 32 MiB, and more when
// the kernel from its address (kernel_base + 0x8000) on does not fit in that.
constexpr uint32_t kernel_reservation_offset = 0x3000;
constexpr uint32_t kernel_reservation_bytes = 0x2000000;
constexpr uint32_t kernel_text_offset = 0x8000;

// Takes a block 2 MiB larger than the reservation, puts kernel_base on the 2
// MiB boundary that leaves the reservation inside it, gives the rest back and
// writes the four out-values (only on success): the kernel address
// kernel_base + 0x8000, a length of 0, the reservation's address and length.
// A kernel too large for 32-bit memory is refused with an error line
// (EFI_OUT_OF_RESOURCES), and so is an image whose size word does not match
// its XZ stream (EFI_LOAD_ERROR). loaded_image is not used.
EFI_STATUS place_kernel_image(uint32_t *image_address, uint32_t *image_length, uint32_t *reserve_addr,
                              uint32_t *reserve_length, EFI_LOADED_IMAGE_PROTOCOL *loaded_image);

// EfiLoaderData pages for size bytes at the first place, in the map's order,
// of conventional memory at or above min, aligned to align (a power of two;
// below 4096 it counts as 4096) and wholly below 4 GiB. The address is
// written only on success; EFI_NOT_FOUND when no region takes the pages.
EFI_STATUS alloc_pages_lowest_above(uint32_t size, uint32_t align, uint32_t *address, uint32_t min);

// Copies image_size bytes from *image_address into a new allocation of
// alloc_size bytes, at preferred when it is free, else found above min at
// align, and replaces *image_address with the copy's address. The old copy
// is not given back.
EFI_STATUS relocate_image(uint32_t *image_address, uint32_t image_size, uint32_t alloc_size, uint32_t preferred,
                          uint32_t align, uint32_t min);

#endif
