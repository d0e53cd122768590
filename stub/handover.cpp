#include "stub/handover.h"

#include "decompress/libfdt_cxx.h"
#include "lib/string.h"
#include "stub/data.h"
#include "stub/lib/console.h"
#include "stub/pci.h"

namespace {

constexpr uint64_t align_64k = 0x10000;
constexpr uint64_t align_2m = 0x200000;

bool is_runtime(const EFI_MEMORY_DESCRIPTOR *d)
{
    return d->Attribute & EFI_MEMORY_RUNTIME;
}

// A tree the library can read: a valid header, and the reservation and
// structure blocks on the 8- and 4-byte boundaries that the library reads
// their entries at (elsewhere the reads are unaligned, and fault).
bool readable_tree(const void *tree)
{
    uintptr_t at = reinterpret_cast<uintptr_t>(tree);
    return fdt_check_header(tree) == 0 && !((at + fdt_off_mem_rsvmap(tree)) & 7) &&
           !((at + fdt_off_dt_struct(tree)) & 3);
}

// The new tree's contents before the exit: a copy of the source or a new
// empty tree, its reservations gone, and /chosen with its properties, the
// memory map's as placeholders of their final lengths. False on any
// failure, after the lines of its own.
bool build_tree(void *tree, uint32_t source_tree, uint32_t source_tree_size, const char *cmdline,
                uint64_t initrd_address, uint64_t initrd_length)
{
    if (source_tree) {
        const void *source = at_address(source_tree);
        if (!readable_tree(source)) {
            log_printf(LOG_ERROR "ERROR: Device Tree header not valid!\n");
            return false;
        }
        if (source_tree_size && source_tree_size < fdt_totalsize(source)) {
            log_printf(LOG_ERROR "ERROR: Truncated device tree! foo!\n");
            return false;
        }
        // The library sizes the copy of the reservation block by its count:
        // a block without its end would be copied with a negative size.
        if (fdt_num_mem_rsv(source) < 0 || fdt_open_into(source, tree, handover_tree_bytes) != 0)
            return false;
    } else {
        if (fdt_create_empty_tree(tree, handover_tree_bytes) != 0)
            return false;
        int root = fdt_path_offset(tree, "/");
        if (root < 0 || fdt_setprop_u32(tree, root, "#address-cells", 2) != 0 ||
            fdt_setprop_u32(tree, root, "#size-cells", 2) != 0)
            return false;
    }

    int reservations = fdt_num_mem_rsv(tree);
    if (reservations < 0)
        return false;
    for (int i = reservations - 1; i >= 0; i--)
        if (fdt_del_mem_rsv(tree, i) != 0)
            return false;

    int chosen = fdt_subnode_offset(tree, 0, "chosen");
    if (chosen < 0)
        chosen = fdt_add_subnode(tree, 0, "chosen");
    if (chosen < 0)
        return false;
    if (cmdline && cmdline[0] &&
        fdt_setprop(tree, chosen, "bootargs", cmdline, static_cast<int>(strlen(cmdline) + 1)) != 0)
        return false;
    if (initrd_length && (fdt_setprop_u64(tree, chosen, "tovra,initrd-start", initrd_address) != 0 ||
                          fdt_setprop_u64(tree, chosen, "tovra,initrd-end", initrd_address + initrd_length) != 0))
        return false;
    return fdt_setprop_u64(tree, chosen, "tovra,uefi-system-table",
                           reinterpret_cast<uintptr_t>(firmware_system_table)) == 0 &&
           fdt_setprop_u64(tree, chosen, "tovra,uefi-mmap-start", ~0ull) == 0 &&
           fdt_setprop_u32(tree, chosen, "tovra,uefi-mmap-size", ~0u) == 0 &&
           fdt_setprop_u32(tree, chosen, "tovra,uefi-mmap-desc-size", ~0u) == 0 &&
           fdt_setprop_u32(tree, chosen, "tovra,uefi-mmap-desc-ver", ~0u) == 0;
}

}  // namespace

uint32_t find_config_table_fdt(uint32_t *size)
{
    const void *tree = get_configuration_table(EFI_DTB_TABLE_GUID);
    if (!tree)
        return 0;
    if (!readable_tree(tree)) {
        log_printf(LOG_ERROR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
        return 0;
    }
    *size = fdt_totalsize(tree);
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tree));
}

bool build_runtime_map(EFI_MEMORY_DESCRIPTOR *map, uint32_t map_bytes, uint32_t descriptor_size,
                       EFI_MEMORY_DESCRIPTOR *out, uint32_t out_bytes, int32_t *count)
{
    *count = 0;
    uint32_t descriptors = map_bytes / descriptor_size;
    uint64_t runtime_bytes = 0;
    for (uint32_t i = 0; i < descriptors; i++) {
        EFI_MEMORY_DESCRIPTOR *d = map_descriptor(map, i, descriptor_size);
        if (is_runtime(d)) {
            d->VirtualStart = d->PhysicalStart;
            runtime_bytes += descriptor_size;
        }
    }
    // A map that has grown past the array since the first map was taken
    // gets no virtual map at all: a part of one would leave the firmware
    // with addresses it was never told about.
    if (opt_novamap || runtime_bytes > out_bytes)
        return false;

    uint64_t base = runtime_virtual_base;
    for (uint32_t i = 0; i < descriptors; i++) {
        EFI_MEMORY_DESCRIPTOR *d = map_descriptor(map, i, descriptor_size);
        if (!is_runtime(d))
            continue;
        if (!identity_runtime_map) {
            uint64_t head = d->PhysicalStart & (align_64k - 1);
            uint64_t size = d->NumberOfPages * EFI_PAGE_SIZE + head;
            bool large = !(d->PhysicalStart & (align_2m - 1)) && size >= align_2m;
            base = round_up(base, large ? align_2m : align_64k);
            d->VirtualStart = base + head;
            base += size;
        }
        memcpy(map_descriptor(out, *count, descriptor_size), d, descriptor_size);
        ++*count;
    }
    return true;
}

EFI_STATUS exit_boot_services_callback(memory_map_request *request, void *context)
{
    exit_callback_context *c = static_cast<exit_callback_context *>(context);
    c->virtual_map = build_runtime_map(*request->map_buffer, *request->map_bytes, *request->descriptor_size,
                                       c->runtime_descriptors, c->runtime_capacity, c->runtime_descriptor_count);
    void *tree = at_address(c->new_tree);
    int chosen = fdt_path_offset(tree, "/chosen");
    if (chosen < 0)
        return EFI_LOAD_ERROR;
    if (fdt_setprop_inplace_u64(tree, chosen, "tovra,uefi-mmap-start",
                                reinterpret_cast<uintptr_t>(*request->map_buffer)) != 0 ||
        fdt_setprop_inplace_u32(tree, chosen, "tovra,uefi-mmap-size", *request->map_bytes) != 0 ||
        fdt_setprop_inplace_u32(tree, chosen, "tovra,uefi-mmap-desc-size", *request->descriptor_size) != 0 ||
        fdt_setprop_inplace_u32(tree, chosen, "tovra,uefi-mmap-desc-ver", *request->descriptor_version) != 0)
        return EFI_LOAD_ERROR;
    return EFI_SUCCESS;
}

handover_result exit_boot_services_with_map(EFI_HANDLE image_handle, memory_map_request *request, void *context,
                                            exit_map_callback callback)
{
    EFI_BOOT_SERVICES *bs = boot_services();
    EFI_STATUS status = fetch_memory_map(request);
    if (status != EFI_SUCCESS)
        return {status, handover_failed};
    status = callback(request, context);
    if (status != EFI_SUCCESS) {
        bs->FreePool(*request->map_buffer);
        return {status, handover_failed};
    }
    if (opt_disable_pci_dma)
        disable_pci_bridge_bus_mastering();

    // From here on only GetMemoryMap and ExitBootServices: nothing is freed
    // or printed, whatever the firmware answers.
    status = bs->ExitBootServices(image_handle, *request->map_key);
    if (status == EFI_INVALID_PARAMETER) {
        // The map changed since it was taken: once more into the same
        // buffer, at its full size.
        *request->map_bytes = *request->buffer_bytes;
        status = bs->GetMemoryMap(request->map_bytes, *request->map_buffer, request->map_key,
                                  request->descriptor_size, request->descriptor_version);
        if (status == EFI_SUCCESS)
            status = check_memory_map(*request->map_bytes, *request->descriptor_size, *request->buffer_bytes);
        if (status == EFI_SUCCESS)
            status = callback(request, context);
        if (status == EFI_SUCCESS)
            status = bs->ExitBootServices(image_handle, *request->map_key);
    }
    return {status, status == EFI_SUCCESS ? handover_done : handover_exit_failed};
}

handover_result finish_boot_handover(EFI_HANDLE image_handle, uint32_t *tree_address, uint64_t initrd_address,
                                     uint64_t initrd_length, const char *cmdline, uint32_t source_tree,
                                     uint32_t source_tree_size)
{
    EFI_BOOT_SERVICES *bs = boot_services();
    // One request for both maps: the first one's buffer becomes the array of
    // runtime descriptors, the other fields end up describing the final map.
    EFI_MEMORY_DESCRIPTOR *runtime_descriptors = nullptr, *final_map = nullptr;
    UINTN map_bytes = 0, descriptor_size = 0, map_key = 0, buffer_bytes = 0;
    UINT32 descriptor_version = 0;
    memory_map_request request = {&runtime_descriptors, &map_bytes,  &descriptor_size,
                                  &descriptor_version,  &map_key,    &buffer_bytes};
    EFI_STATUS status = fetch_memory_map(&request);
    if (status != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Unable to retrieve UEFI memory map.\n");
        return {status, handover_failed};
    }
    log_printf(LOG_INFO "Exiting boot services...\n");
    request.map_buffer = &final_map;
    uint32_t runtime_capacity = buffer_bytes;

    if (allocate_pages_below(handover_tree_bytes, tree_address, 0xFFFFFFFF) != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Unable to allocate memory for new device tree.\n");
        bs->FreePool(runtime_descriptors);
        return {EFI_LOAD_ERROR, handover_failed};
    }
    void *tree = at_address(*tree_address);
    if (!build_tree(tree, source_tree, source_tree_size, cmdline, initrd_address, initrd_length)) {
        log_printf(LOG_ERROR "ERROR: Unable to construct new device tree.\n");
        release_pages(handover_tree_bytes, *tree_address);
        bs->FreePool(runtime_descriptors);
        return {EFI_LOAD_ERROR, handover_failed};
    }
    fdt_pack(tree);  // unpacked, the tree is as valid

    int32_t count = 0;
    exit_callback_context context = {runtime_descriptors, runtime_capacity, &count, *tree_address, 0};
    handover_result exit = exit_boot_services_with_map(image_handle, &request, &context, exit_boot_services_callback);
    if (exit.stage == handover_exit_failed)
        return exit;
    if (exit.stage == handover_failed) {
        log_printf(LOG_ERROR "ERROR: Exit boot services failed.\n");
        release_pages(handover_tree_bytes, *tree_address);
        bs->FreePool(runtime_descriptors);
        return {EFI_LOAD_ERROR, handover_failed};
    }

    if (context.virtual_map &&
        firmware_system_table->RuntimeServices->SetVirtualAddressMap(count * descriptor_size, descriptor_size,
                                                                     descriptor_version,
                                                                     runtime_descriptors) != EFI_SUCCESS) {
        // The firmware keeps its physical addresses: the kernel must not
        // believe the virtual ones.
        for (uint32_t i = 0; i < map_bytes / descriptor_size; i++)
            if (is_runtime(map_descriptor(final_map, i, descriptor_size)))
                map_descriptor(final_map, i, descriptor_size)->VirtualStart = 0;
    }
    return {EFI_SUCCESS, handover_done};
}
