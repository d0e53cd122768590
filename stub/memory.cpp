#include "stub/memory.h"

#include "lib/string.h"
#include "stub/data.h"

namespace {

// Only the first request assumes a descriptor size: room for 32 of them.
constexpr UINTN first_request_descriptors = 32;

// What a map that GetMemoryMap wrote is good for: EFI_SUCCESS when it leaves
// the headroom in its buffer, EFI_BUFFER_TOO_SMALL when it needs a larger
// one; else the refusal of check_memory_map.
EFI_STATUS judge_map(UINTN map_bytes, UINTN descriptor_size, UINTN buffer_bytes)
{
    EFI_STATUS status = check_memory_map(map_bytes, descriptor_size, buffer_bytes);
    if (status != EFI_SUCCESS)
        return status;
    if ((buffer_bytes - map_bytes) / descriptor_size < memory_map_headroom)
        return EFI_BUFFER_TOO_SMALL;
    return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS fetch_memory_map(memory_map_request *request)
{
    EFI_BOOT_SERVICES *bs = boot_services();
    UINTN &map_bytes = *request->map_bytes;
    UINTN &descriptor_size = *request->descriptor_size;
    UINTN &buffer_bytes = *request->buffer_bytes;
    descriptor_size = sizeof(EFI_MEMORY_DESCRIPTOR);
    map_bytes = first_request_descriptors * descriptor_size;
    buffer_bytes = map_bytes;
    *request->map_buffer = nullptr;

    for (;;) {
        void *buffer = nullptr;
        EFI_STATUS status = bs->AllocatePool(EfiLoaderData, map_bytes, &buffer);
        if (status != EFI_SUCCESS)
            return status;
        UINTN key = 0;
        UINT32 version = 0;
        descriptor_size = 0;
        status = bs->GetMemoryMap(&map_bytes, static_cast<EFI_MEMORY_DESCRIPTOR *>(buffer), &key, &descriptor_size,
                                  &version);
        if (status == EFI_SUCCESS)
            status = judge_map(map_bytes, descriptor_size, buffer_bytes);
        if (status == EFI_SUCCESS) {
            if (request->map_key)
                *request->map_key = key;
            if (request->descriptor_version)
                *request->descriptor_version = version;
            *request->map_buffer = static_cast<EFI_MEMORY_DESCRIPTOR *>(buffer);
            return EFI_SUCCESS;
        }
        bs->FreePool(buffer);
        if (status != EFI_BUFFER_TOO_SMALL)
            return status;

        // The size last reported plus the headroom, at the stride reported
        // (none when the firmware left it 0: the next map says).
        uint64_t next = map_bytes + static_cast<uint64_t>(memory_map_headroom) * descriptor_size;
        if (next > UINT32_MAX)
            return EFI_OUT_OF_RESOURCES;
        map_bytes = static_cast<UINTN>(next);
        buffer_bytes = map_bytes;
    }
}

uint32_t page_count(uint32_t bytes)
{
    return bytes / EFI_PAGE_SIZE + (bytes % EFI_PAGE_SIZE != 0);
}

EFI_STATUS allocate_pages_below(uint32_t size, uint32_t *address, uint32_t highest)
{
    // The last byte of the last whole page at or below highest: 0xFFFFFFFF
    // stays, and below the first page's last byte there is none.
    if (highest < EFI_PAGE_SIZE - 1)
        return EFI_NOT_FOUND;
    uint32_t ceiling = ((highest + 1) & ~(EFI_PAGE_SIZE - 1)) - 1;
    EFI_PHYSICAL_ADDRESS memory = ceiling;
    EFI_STATUS status = boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData, page_count(size), &memory);
    if (status == EFI_SUCCESS)
        *address = static_cast<uint32_t>(memory);
    return status;
}

void release_pages(uint32_t size, uint32_t address)
{
    if (size)
        boot_services()->FreePages(address, page_count(size));
}

void *get_configuration_table(EFI_GUID guid)
{
    UINTN count = firmware_system_table->NumberOfTableEntries;
    const EFI_CONFIGURATION_TABLE *tables = firmware_system_table->ConfigurationTable;
    for (UINTN i = 0; i < count; i++)
        if (!memcmp(&tables[i].VendorGuid, &guid, sizeof guid))
            return tables[i].VendorTable;
    return nullptr;
}
