/*
 * Chooses where the decompressed kernel goes and takes that memory from the firmware, so boot
 * services must still be running. place_kernel_image reads the kernel's sizes, gets an oversized
 * block from alloc_pages_lowest_above, and trims it to a reservation around a 2 MiB boundary.
 * relocate_image copies an image to a preferred address, falling back on the same search. Sizes
 * are summed in 64 bits and checked against 4 GiB before they are narrowed to 32.
 */
#include "stub/placement.h"

#include "decompress/kernel_size.h"
#include "lib/string.h"
#include "stub/data.h"
#include "stub/lib/console.h"
#include "stub/memory.h"

namespace {

constexpr uint32_t size_table_kernel_bss = 3;  // word of image_size_table
constexpr uint32_t kernel_block_slack = 0x200000;  // room to reach a 2 MiB boundary
constexpr uint32_t two_mib_mask = 0x1FFFFF;

}  // namespace

// The one place that reads the kernel's sizes from the image: the size word
// only as the stream's index confirms it, as the start-up code takes it on
// the boot loader's road.
bool packed_kernel_sizes(kernel_sizes *sizes)
{
    if (!payload_kernel_size(payload_start, payload_end, &sizes->decompressed))
        return false;
    // The BSS size is filled in only once the stream's size is confirmed, so neither field may be
    // used after a false return.
    sizes->bss = image_size_table[size_table_kernel_bss];
    return true;
}

// First fit in the map's order, so the result is the lowest address only when the firmware lists
// its regions in ascending order.
EFI_STATUS alloc_pages_lowest_above(uint32_t size, uint32_t align, uint32_t *address, uint32_t min)
{
    EFI_MEMORY_DESCRIPTOR *map = nullptr;
    UINTN map_bytes = 0, descriptor_size = 0, buffer_bytes = 0;
    // The key and version matter only for leaving boot services, so they are not asked for.
    memory_map_request request = {&map, &map_bytes, &descriptor_size, nullptr, nullptr, &buffer_bytes};
    EFI_STATUS status = fetch_memory_map(&request);
    if (status != EFI_SUCCESS)
        return status;

    // In 64 bits a size of 0xFFFFFFFF rounds to 0x100000000, or 0x100000 pages, instead of
    // wrapping to 0.
    uint64_t bytes = round_up(size, EFI_PAGE_SIZE);
    uint64_t pages = bytes / EFI_PAGE_SIZE;
    if (align < EFI_PAGE_SIZE)
        align = EFI_PAGE_SIZE;
    status = EFI_NOT_FOUND;
    UINTN count = map_bytes / descriptor_size;
    for (UINTN i = 0; i < count; i++) {
        const EFI_MEMORY_DESCRIPTOR *d = map_descriptor(map, i, descriptor_size);
        // Every address here has 32 bits: memory at or above 4 GiB is
        // never a candidate, and the pages must end at or below it.
        if (d->Type != EfiConventionalMemory || d->NumberOfPages < pages || d->PhysicalStart >= four_gib)
            continue;
        uint64_t end = d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE;
        if (end > four_gib)
            end = four_gib;
        // With align 0x200000 and min 0, a region at 0x101000 gives a start of 0x200000. Rounding
        // may carry the start past the region's end; the next test rejects that too.
        uint64_t start = round_up(d->PhysicalStart > min ? d->PhysicalStart : min, align);
        if (start + bytes > end)
            continue;
        EFI_PHYSICAL_ADDRESS at = start;
        // The firmware may still refuse a range that the map shows as free. The search then goes
        // on with the next region and tries no other address in this one.
        if (boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages, &at) == EFI_SUCCESS) {
            *address = static_cast<uint32_t>(start);
            status = EFI_SUCCESS;
            break;
        }
    }
    // Reached on success and failure alike, as the map is needed only for the search.
    boot_services()->FreePool(map);
    return status;
}

EFI_STATUS place_kernel_image(uint32_t *image_address, uint32_t *image_length, uint32_t *reserve_addr,
                              uint32_t *reserve_length, EFI_LOADED_IMAGE_PROTOCOL *)
{
    // Nothing may be decompressed outside the reservation: it holds the
    // kernel from its address on, its BSS included.
    kernel_sizes kernel;
    if (!packed_kernel_sizes(&kernel)) {
        log_printf(LOG_ERROR "ERROR: The kernel's size does not match its XZ stream: the image is damaged\n");
        return EFI_LOAD_ERROR;
    }
    // Counted from the reservation's start, 0x5000 below the kernel. With 0x1800000 bytes
    // decompressed and 0x100000 of BSS it is 0x1905000, so the minimum length of 0x2000000 holds
    // and the block is 0x2200000.
    uint64_t needed = static_cast<uint64_t>(kernel_text_offset - kernel_reservation_offset) + kernel.decompressed +
                      kernel.bss;
    uint64_t length = needed <= kernel_reservation_bytes ? kernel_reservation_bytes : round_up(needed, EFI_PAGE_SIZE);
    uint64_t block = length + kernel_block_slack;
    // Past this check, length and block fit in 32 bits, which the casts below rely on.
    if (block >= four_gib) {
        log_printf(LOG_ERROR "ERROR: Kernel of %u bytes with %u bytes of BSS does not fit below 4 GiB\n",
                   kernel.decompressed, kernel.bss);
        return EFI_OUT_OF_RESOURCES;
    }

    uint32_t base;
    // Page alignment is enough here: the slack in the block lets kernel_base be moved to a 2 MiB
    // boundary afterwards.
    EFI_STATUS status = alloc_pages_lowest_above(static_cast<uint32_t>(block), EFI_PAGE_SIZE, &base, 0);
    if (status != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
        return status;
    }
    uint32_t offset = base & two_mib_mask;
    uint32_t kernel_base = base - offset;
    // Up to an offset of 0x3000 the boundary below base serves, because the reservation still
    // starts at or after base. Beyond that the next boundary is taken: base 0x100000 gives
    // kernel_base 0x200000 and a reservation from 0x203000.
    if (offset > kernel_reservation_offset) {
        kernel_base += two_mib_mask + 1;
        log_printf(LOG_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n", base, kernel_base);
    }
    uint32_t reserve = kernel_base + kernel_reservation_offset;
    uint32_t reserve_end = reserve + static_cast<uint32_t>(length);
    if (reserve > base)
        release_pages(reserve - base, base);
    // At most 0x1FF000 bytes go back in front, so at least one page is left over here. A block
    // that ends exactly at 4 GiB makes base + block wrap to 0, and the subtraction still gives the
    // right size modulo 2^32.
    release_pages(base + static_cast<uint32_t>(block) - reserve_end, reserve_end);

    *reserve_addr = reserve;
    *reserve_length = static_cast<uint32_t>(length);
    *image_address = kernel_base + kernel_text_offset;
    *image_length = 0;
    log_printf(LOG_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n", *image_address, *reserve_addr);
    return EFI_SUCCESS;
}

EFI_STATUS relocate_image(uint32_t *image_address, uint32_t image_size, uint32_t alloc_size, uint32_t preferred,
                          uint32_t align, uint32_t min)
{
    // An image larger than its allocation would be copied past the new pages.
    if (!image_address || !image_size || !alloc_size || image_size > alloc_size)
        return EFI_INVALID_PARAMETER;
    uint32_t old = *image_address;
    uint32_t new_address = preferred;
    EFI_PHYSICAL_ADDRESS at = preferred;
    // Any failure at the preferred address, not just an occupied range, leads to the search.
    if (boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, page_count(alloc_size), &at) != EFI_SUCCESS) {
        EFI_STATUS status = alloc_pages_lowest_above(alloc_size, align, &new_address, min);
        if (status != EFI_SUCCESS) {
            log_printf(LOG_ERROR "ERROR: Failed to allocate usable memory for kernel.\n");
            return status;
        }
    }
    // The new pages were free until now, so they cannot overlap an old image that lies in
    // allocated memory. Bytes of the allocation beyond image_size are not cleared.
    memcpy(at_address(new_address), at_address(old), image_size);
    *image_address = new_address;
    return EFI_SUCCESS;
}
