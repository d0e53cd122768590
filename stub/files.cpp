#include "stub/files.h"

#include "lib/string.h"
#include "stub/data.h"
#include "stub/lib/cmdline.h"
#include "stub/lib/console.h"
#include "stub/memory.h"
#include "stub/unaligned.h"

namespace {

// A name takes at most this many units of the options, its terminator
// included, so that it and its NUL fit in the record's name.
constexpr uint32_t name_units = 255;

// What GetInfo fills: EFI_FILE_INFO's fixed part and room for a name. The
// name to open is composed in that room first.
struct file_info_buffer {
    alignas(8) UINT8 fixed[sizeof(EFI_FILE_INFO)];
    CHAR16 name[name_units + 1];
};
static_assert(sizeof(file_info_buffer) == 592);

// Finds the prefix with at least one unit behind it in the units at *text,
// composes the name behind it in name and moves *text and *units behind
// what the name took. False when there is no such prefix.
bool next_name(const uint8_t **text, uint32_t *units, const CHAR16 *prefix, int32_t prefix_bytes, CHAR16 *name)
{
    const uint8_t *t = *text;
    uint32_t n = *units;
    uint32_t prefix_units = static_cast<uint32_t>(prefix_bytes) / 2;
    uint32_t k = 0;
    while (k + prefix_units < n && memcmp(t + 2 * k, prefix, static_cast<size_t>(prefix_bytes)))
        k++;
    if (k + prefix_units >= n)
        return false;

    uint32_t p = k + prefix_units;
    while (p < n && (read_le16(t + 2 * p) == '/' || read_le16(t + 2 * p) == '\\'))
        p++;
    uint32_t stored = 0;
    for (uint32_t taken = 0; taken < name_units && p < n; taken++) {
        uint32_t u = read_le16(t + 2 * p++);
        if (u == 0 || u == '\n' || u == ' ')
            break;
        name[stored++] = u == '/' ? u'\\' : static_cast<CHAR16>(u);
    }
    name[stored] = 0;
    *text = t + 2 * p;
    *units = n - p;
    return true;
}

// The root directory of the volume the image was loaded from.
EFI_STATUS open_boot_volume(EFI_LOADED_IMAGE_PROTOCOL *image, EFI_FILE_PROTOCOL **root)
{
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs_proto;
    EFI_STATUS status = boot_services()->HandleProtocol(image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                        reinterpret_cast<void **>(&fs_proto));
    if (status != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Failed to handle fs_proto\n");
        return status;
    }
    EFI_FILE_PROTOCOL *opened;
    status = fs_proto->OpenVolume(fs_proto, &opened);
    if (status != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Failed to open volume\n");
        return status;
    }
    *root = opened;
    return EFI_SUCCESS;
}

// Makes the buffer span new_total bytes in fresh pages, the total bytes
// already loaded copied over and the old pages given back.
EFI_STATUS grow_buffer(uint32_t *buffer, uint32_t total, uint32_t new_total, uint32_t soft_max_address,
                       uint32_t hard_max_address)
{
    uint32_t grown;
    EFI_STATUS status = EFI_OUT_OF_RESOURCES;
    if (soft_max_address < hard_max_address)
        status = allocate_pages_below(new_total, &grown, soft_max_address);
    if (status == EFI_OUT_OF_RESOURCES)
        status = allocate_pages_below(new_total, &grown, hard_max_address);
    if (status != EFI_SUCCESS)
        return status;
    if (total) {
        memcpy(at_address(grown), at_address(*buffer), total);
        release_pages(total, *buffer);
    }
    *buffer = grown;
    return EFI_SUCCESS;
}

// Reads the open file in behind the total bytes of the buffer, growing the
// buffer when its pages must. The total grows as soon as the buffer spans
// the file, so that what a failed read took is given back with the rest.
EFI_STATUS read_file(EFI_FILE_PROTOCOL *file, file_info_buffer *info, uint32_t *buffer, uint32_t *total,
                     uint32_t soft_max_address, uint32_t hard_max_address)
{
    UINTN info_bytes = sizeof *info;
    EFI_STATUS status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_bytes, info);
    if (status != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Failed to get file info\n");
        return status;
    }
    UINT64 size;
    memcpy(&size, info->fixed + offsetof(EFI_FILE_INFO, FileSize), sizeof size);

    // The files must fit in a 32-bit buffer together: a size cut to its low
    // word, or a total that wraps, would place them wrongly.
    if (size > UINT32_MAX - *total)
        status = EFI_OUT_OF_RESOURCES;
    else if (round_up(*total + size, EFI_PAGE_SIZE) > round_up(*total, EFI_PAGE_SIZE))
        status = grow_buffer(buffer, *total, static_cast<uint32_t>(*total + size), soft_max_address,
                             hard_max_address);
    if (status != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Failed to allocate memory for files\n");
        return status;
    }

    uint8_t *destination = at_address(*buffer + *total);
    uint32_t remaining = static_cast<uint32_t>(size);
    *total += remaining;
    while (remaining) {
        UINTN chunk = remaining;
        status = file->Read(file, &chunk, destination);
        // No progress would loop for ever; more than was asked for would
        // describe bytes past the buffer.
        if (status == EFI_SUCCESS && (chunk == 0 || chunk > remaining))
            status = EFI_LOAD_ERROR;
        if (status != EFI_SUCCESS) {
            log_printf(LOG_ERROR "ERROR: Failed to read file\n");
            return status;
        }
        destination += chunk;
        remaining -= chunk;
    }
    return EFI_SUCCESS;
}

// Opens the name composed in info, reads the file in and closes it.
EFI_STATUS load_file(EFI_FILE_PROTOCOL *root, file_info_buffer *info, uint32_t *buffer, uint32_t *total,
                     uint32_t soft_max_address, uint32_t hard_max_address)
{
    EFI_FILE_PROTOCOL *file;
    EFI_STATUS status = root->Open(root, &file, info->name, EFI_FILE_MODE_READ, 0);
    if (status != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Failed to open file: %ls\n", info->name);
        return status;
    }
    status = read_file(file, info, buffer, total, soft_max_address, hard_max_address);
    file->Close(file);
    return status;
}

}  // namespace

EFI_STATUS load_files_by_option(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *prefix, int32_t prefix_bytes,
                                uint32_t soft_max_address, uint32_t hard_max_address, uint32_t *loaded_address,
                                uint32_t *loaded_size)
{
    if (!loaded_address || !loaded_size || prefix_bytes < 0)
        return EFI_INVALID_PARAMETER;

    const void *options = image->LoadOptions;
    uint32_t options_bytes = image->LoadOptionsSize;
    adjust_load_options(&options, &options_bytes);
    // NULL options hold no text, whatever size they claim.
    auto *text = static_cast<const uint8_t *>(options);
    uint32_t units = text ? options_bytes / 2 : 0;

    file_info_buffer info;
    EFI_FILE_PROTOCOL *root = nullptr;
    uint32_t buffer = 0, total = 0;  // the buffer spans the total's pages, none while it is 0
    EFI_STATUS status = EFI_SUCCESS;
    while (status == EFI_SUCCESS && next_name(&text, &units, prefix, prefix_bytes, info.name)) {
        if (!root)
            status = open_boot_volume(image, &root);
        if (status == EFI_SUCCESS)
            status = load_file(root, &info, &buffer, &total, soft_max_address, hard_max_address);
    }

    if (root)
        root->Close(root);
    if (status != EFI_SUCCESS) {
        release_pages(total, buffer);
        return status;
    }
    *loaded_address = buffer;
    *loaded_size = total;
    return EFI_SUCCESS;
}
