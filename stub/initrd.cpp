#include "stub/initrd.h"

#include "stub/data.h"
#include "stub/lib/console.h"
#include "stub/memory.h"

const initrd_media_path initrd_media_device_path = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, TOVRA_EFI_INITRD_MEDIA_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

namespace {

// The provider's LoadFile2 protocol, and the rest of the path behind its
// handle's own device path.
EFI_STATUS find_provider(EFI_LOAD_FILE2_PROTOCOL **provider, const EFI_DEVICE_PATH_PROTOCOL **rest)
{
    EFI_BOOT_SERVICES *bs = boot_services();
    const EFI_DEVICE_PATH_PROTOCOL *path = &initrd_media_device_path.vendor.Header;
    EFI_HANDLE handle;
    EFI_STATUS status = bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
    if (status != EFI_SUCCESS)
        return status;
    status = bs->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, reinterpret_cast<void **>(provider));
    if (status != EFI_SUCCESS)
        return status;
    *rest = path;
    return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS load_initrd_from_media_path(EFI_LOADED_IMAGE_PROTOCOL *, uint32_t *initrd_address,
                                       uint32_t *initrd_length, uint32_t, uint32_t hard_max_address)
{
    if (!initrd_address || !initrd_length)
        return EFI_INVALID_PARAMETER;

    EFI_LOAD_FILE2_PROTOCOL *provider;
    const EFI_DEVICE_PATH_PROTOCOL *rest;
    uint32_t address;
    UINTN size = 0;  // the pages are taken for it
    EFI_STATUS status = find_provider(&provider, &rest);
    if (status == EFI_SUCCESS) {
        status = provider->LoadFile(provider, rest, false, &size, nullptr);
        if (status != EFI_BUFFER_TOO_SMALL)
            return EFI_LOAD_ERROR;
        status = allocate_pages_below(size, &address, hard_max_address);
    }
    if (status == EFI_NOT_FOUND) {
        // Nothing offers an initrd that can be placed.
        *initrd_address = 0;
        *initrd_length = 0;
        return EFI_SUCCESS;
    }
    if (status != EFI_SUCCESS)
        return status;

    // The provider reports what it delivered; more than the pages hold is a
    // failure, whatever its status says.
    UINTN delivered = size;
    status = provider->LoadFile(provider, rest, false, &delivered, at_address(address));
    if (status != EFI_SUCCESS || delivered > size) {
        release_pages(size, address);
        return EFI_LOAD_ERROR;
    }
    // The pages past what arrived go back now, so that the initrd's length
    // alone says what a later release has to give back.
    uint32_t used = page_count(delivered), taken = page_count(size);
    if (used < taken)
        release_pages((taken - used) * EFI_PAGE_SIZE, address + used * EFI_PAGE_SIZE);
    *initrd_address = address;
    *initrd_length = delivered;
    log_printf(LOG_INFO "Loaded initrd from TOVRA_EFI_INITRD_MEDIA_GUID device path\n");
    return EFI_SUCCESS;
}
