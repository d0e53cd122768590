// The initrd, from whatever offers it through LoadFile2 on the initrd media
// device path (a boot loader, a driver, the firmware's shell).
#ifndef TOVRA_STUB_INITRD_H
#define TOVRA_STUB_INITRD_H

#include <stdint.h>

#include "stub/efi.h"

// The device path of the initrd: one vendor media node of
// TOVRA_EFI_INITRD_MEDIA_GUID and the end node.
struct initrd_media_path {
    VENDOR_DEVICE_PATH vendor;
    EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(sizeof(initrd_media_path) == 24 && offsetof(initrd_media_path, end) == 20);

extern const initrd_media_path initrd_media_device_path;

// Asks the provider on the initrd media device path for the initrd's size
// and loads it into EfiLoaderData pages at or below hard_max_address:
// *initrd_address and *initrd_length are then the pages and the bytes
// delivered (the caller releases the pages for that length; they may be
// more). No provider, or no pages below the limit (EFI_NOT_FOUND from the
// search or the allocation): EFI_SUCCESS with both 0. A size query that
// does not answer EFI_BUFFER_TOO_SMALL, or a transfer that fails or
// delivers more than the query said: EFI_LOAD_ERROR, nothing kept. Other
// failures give their status. The outputs are written only on success;
// NULL ones give EFI_INVALID_PARAMETER. image and soft_max_address are not
// used.
EFI_STATUS load_initrd_from_media_path(EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t *initrd_address,
                                       uint32_t *initrd_length, uint32_t soft_max_address,
                                       uint32_t hard_max_address);

#endif
