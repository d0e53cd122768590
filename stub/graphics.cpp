/*
 * Picks a graphics-output device, chooses a mode by the parsed graphics options and describes the
 * resulting frame buffer in a record that the firmware lists as a configuration table. The record
 * is allocated, zeroed and listed first; the set-up then fills it in, and its caller takes the
 * table away again if the set-up fails. Every mode chooser answers with the current mode's number
 * when it cannot meet the request, so a bad option leaves the display as it was. The record is
 * filled last, from the device's own mode data, so it describes the mode in force and not the one
 * asked for.
 */
#include "stub/graphics.h"

#include "lib/string.h"
#include "stub/data.h"
#include "stub/lib/console.h"
#include "stub/lib/efifb.h"

namespace {

// Ten seconds in microseconds, used for both the key wait and the Stall that replaces it. The
// prompt in list_modes spells the time out and must change with it.
constexpr uint32_t key_wait_usec = 10000000;

// PixelFormat is compared as a signed number: BltOnly (3) and every larger
// value cannot be drawn into.
bool usable(EFI_GRAPHICS_PIXEL_FORMAT format)
{
    return static_cast<int32_t>(format) <= static_cast<int32_t>(PixelBitMask);
}

// What the mode choice reads of a mode.
struct mode_fields {
    uint32_t width;
    uint32_t height;
    EFI_GRAPHICS_PIXEL_FORMAT format;
    uint8_t depth;  // mode_pixel_depth
};

// Copies the values out, so the result stays valid after query_mode frees the firmware's buffer.
// The current mode and queried modes both pass through here and so compare on equal terms.
mode_fields fields_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info)
{
    return {info->HorizontalResolution, info->VerticalResolution, info->PixelFormat,
            mode_pixel_depth(info->PixelFormat, info->PixelInformation)};
}

// The fields of mode number, from a QueryMode whose buffer is freed at once.
// Information shorter than the record it should hold is not read.
EFI_STATUS query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t number, mode_fields *fields)
{
    UINTN size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
    EFI_STATUS status = gop->QueryMode(gop, number, &size, &info);
    if (status != EFI_SUCCESS)
        return status;
    // On this path and on a failed query *fields stays unwritten, so callers must test the status
    // before they read it.
    if (size < sizeof *info)
        status = EFI_BAD_BUFFER_SIZE;
    else
        *fields = fields_of(info);
    // QueryMode hands over a pool buffer that the caller owns, so it is freed for a short record
    // too.
    boot_services()->FreePool(info);
    return status;
}

uint32_t mode_by_number(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t number)
{
    const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = gop->Mode;
    // The current mode needs no query and no SetMode. For other numbers the range comes first:
    // with MaxMode 4, modes 0 to 3 go on to the query and 4 is refused.
    if (number == mode->Mode)
        return number;
    if (number >= mode->MaxMode) {
        log_printf(LOG_ERROR "ERROR: Requested mode is invalid\n");
        return mode->Mode;
    }
    mode_fields fields;
    if (query_mode(gop, number, &fields) != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Couldn't get mode information\n");
        return mode->Mode;
    }
    if (!usable(fields.format)) {
        log_printf(LOG_ERROR "ERROR: Invalid PixelFormat\n");
        return mode->Mode;
    }
    return number;
}

// A negative pixel_format and a zero depth each match anything. Wanting 1024x768 with format -1
// and depth 32 accepts a 1024x768 mode of depth 32 in whatever format.
bool matches(const mode_fields &m, const graphics_options &want)
{
    return m.width == want.width && m.height == want.height &&
           (want.pixel_format < 0 || want.pixel_format == static_cast<int32_t>(m.format)) &&
           (!want.depth || want.depth == m.depth);
}

uint32_t mode_by_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, const graphics_options &want)
{
    const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = gop->Mode;
    // Testing the current mode first avoids a needless mode switch when several modes match; after
    // it the lowest matching number wins.
    if (matches(fields_of(mode->Info), want))
        return mode->Mode;
    for (uint32_t m = 0; m < mode->MaxMode; m++) {
        mode_fields fields;
        if (m == mode->Mode || query_mode(gop, m, &fields) != EFI_SUCCESS)
            continue;
        if (usable(fields.format) && matches(fields, want))
            return m;
    }
    log_printf(LOG_ERROR "ERROR: Couldn't find requested mode\n");
    return mode->Mode;
}

// The largest area, then the greatest depth; the earlier mode (the current
// one first) of two equal ones. Areas are 64-bit: two resolutions of 65536
// or more must not wrap to a small area.
uint32_t mode_by_largest_area(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = gop->Mode;
    mode_fields current = fields_of(mode->Info);
    uint32_t best = mode->Mode;
    uint64_t best_area = static_cast<uint64_t>(current.width) * current.height;
    uint8_t best_depth = current.depth;
    for (uint32_t m = 0; m < mode->MaxMode; m++) {
        mode_fields fields;
        // The order of the tests matters: fields holds nothing to judge until the query has
        // succeeded.
        if (m == mode->Mode || query_mode(gop, m, &fields) != EFI_SUCCESS || !usable(fields.format))
            continue;
        uint64_t area = static_cast<uint64_t>(fields.width) * fields.height;
        // With 1920x1080 at depth 24 as the best so far, a 1920x1080 mode at depth 32 replaces it,
        // and a later one at 32 does not, since both comparisons are strict.
        if (area > best_area || (area == best_area && fields.depth > best_depth)) {
            best = m;
            best_area = area;
            best_depth = fields.depth;
        }
    }
    return best;
}

const char *format_name(EFI_GRAPHICS_PIXEL_FORMAT format)
{
    switch (format) {
    case PixelRedGreenBlueReserved8BitPerColor:
        return "rgb";
    case PixelBlueGreenRedReserved8BitPerColor:
        return "bgr";
    case PixelBitMask:
        return "";
    case PixelBltOnly:
        return "blt";
    default:
        return "xxx";
    }
}

// Lists the modes and waits for a key, ten seconds at most.
void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = gop->Mode;
    // Without modes there is no range to name (MaxMode - 1 would wrap).
    if (mode->MaxMode)
        log_printf("Available graphics modes are 0-%u\n", mode->MaxMode - 1);
    console_write("  * = current mode\n  - = unusable mode\n");
    for (uint32_t m = 0; m < mode->MaxMode; m++) {
        mode_fields fields;
        if (query_mode(gop, m, &fields) != EFI_SUCCESS)
            continue;
        // Only a bit-mask mode shows a number, as its format name is empty. For the others the
        // depth is 0, which "%.0" prints as nothing by printf's rules: "1024x768-bgr" against
        // "1024x768-16".
        unsigned depth = fields.format == PixelBitMask ? fields.depth : 0;
        log_printf("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", m, m == mode->Mode ? '*' : ' ',
                   usable(fields.format) ? ' ' : '-', fields.width, fields.height, format_name(fields.format), depth);
    }
    console_write("\nPress any key to continue (or wait 10 seconds)\n");
    EFI_INPUT_KEY key;
    EFI_STATUS status = wait_for_key_timeout(key_wait_usec, &key);
    // Running out of time is a normal end of the wait; only other failures need the pause instead.
    // The key itself is not looked at.
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        log_printf(LOG_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
        // The pause is all there is to do; a failed one changes nothing.
        boot_services()->Stall(key_wait_usec);
    }
}

uint32_t choose_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    const graphics_options &want = graphics_option_record;
    switch (want.kind) {
    case GRAPHICS_MODE_NUMBER:
        // For this kind of option the width field carries the mode number.
        return mode_by_number(gop, want.width);
    case GRAPHICS_RESOLUTION:
        return mode_by_resolution(gop, want);
    case GRAPHICS_AUTO:
        return mode_by_largest_area(gop);
    case GRAPHICS_LIST:
        list_modes(gop);
        return gop->Mode->Mode;
    default:
        return gop->Mode->Mode;
    }
}

// The first usable device on the console's output handle, else the first
// usable one; EFI_NOT_FOUND when none is.
EFI_STATUS choose_device(const EFI_HANDLE *handles, uint32_t count, const EFI_GUID *protocol,
                         EFI_GRAPHICS_OUTPUT_PROTOCOL **chosen)
{
    EFI_BOOT_SERVICES *bs = boot_services();
    *chosen = nullptr;
    for (uint32_t i = 0; i < count; i++) {
        void *interface;
        if (bs->HandleProtocol(handles[i], protocol, &interface) != EFI_SUCCESS)
            continue;
        auto *gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(interface);
        // The test is on the device's current mode, so a device now in a blt-only mode is passed
        // over even if it has other modes.
        if (!usable(gop->Mode->Info->PixelFormat))
            continue;
        void *console_out;
        // Only the presence of this protocol counts; the interface pointer is not used. With
        // usable devices A, B and C and the console on B, A is remembered, then B replaces it and
        // ends the search. Without a console device A stays.
        if (bs->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &console_out) == EFI_SUCCESS) {
            *chosen = gop;
            break;
        }
        if (!*chosen)
            *chosen = gop;
    }
    return *chosen ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Both fixed formats are four 8-bit fields in 32 bits with the spare one on top. Only red and blue
// trade places, so green is at 8 in either.
void set_colour_fields(screen_info_record *r, uint8_t red_shift, uint8_t green_shift, uint8_t blue_shift)
{
    r->red_bits = r->green_bits = r->blue_bits = r->spare_bits = 8;
    r->red_shift = red_shift;
    r->green_shift = green_shift;
    r->blue_shift = blue_shift;
    r->spare_shift = 24;
}

void fill_screen_info(screen_info_record *r, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode)
{
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = mode->Info;
    r->video_type = video_type_efi;
    r->width = static_cast<uint16_t>(info->HorizontalResolution);
    r->height = static_cast<uint16_t>(info->VerticalResolution);
    if (info->PixelFormat == PixelBitMask) {
        const EFI_PIXEL_BITMASK &masks = info->PixelInformation;
        mask_to_field(masks.RedMask, &r->red_shift, &r->red_bits);
        mask_to_field(masks.GreenMask, &r->green_shift, &r->green_bits);
        mask_to_field(masks.BlueMask, &r->blue_shift, &r->blue_bits);
        mask_to_field(masks.ReservedMask, &r->spare_shift, &r->spare_bits);
        // Fields of 5, 6, 5 and 0 bits give a depth of 16, and 1024 pixels per scan line then make
        // 1024 * 16 / 8 = 2048 bytes.
        r->depth = static_cast<uint16_t>(r->red_bits + r->green_bits + r->blue_bits + r->spare_bits);
        r->line_bytes = static_cast<uint16_t>((info->PixelsPerScanLine * r->depth) >> 3);
    } else {
        if (info->PixelFormat == PixelRedGreenBlueReserved8BitPerColor)
            set_colour_fields(r, 0, 8, 16);
        else
            set_colour_fields(r, 16, 8, 0);
        r->depth = 32;
        // The line length comes from PixelsPerScanLine, not the width, because lines may be
        // padded: 1366 visible pixels in a line of 1376 take 5504 bytes.
        r->line_bytes = static_cast<uint16_t>(info->PixelsPerScanLine * 4);
    }
    // The cast keeps the product out of signed int, which 16-bit factors would promote to; even
    // 65535 * 65535 fits in 32 unsigned bits.
    r->frame_buffer_bytes = static_cast<uint32_t>(r->line_bytes) * r->height;
    r->base_low = static_cast<uint32_t>(mode->FrameBufferBase);
    r->base_high = static_cast<uint32_t>(mode->FrameBufferBase >> 32);
    r->page_count = 1;
    r->capability_flags = screen_capability_always | (r->base_high ? screen_capability_64bit_base : 0);
}

}  // namespace

screen_info_record *install_screen_info_table()
{
    EFI_BOOT_SERVICES *bs = boot_services();
    void *record;
    // Runtime-services data outlives the exit from boot services, so the table can still be read
    // afterwards.
    if (bs->AllocatePool(EfiRuntimeServicesData, sizeof(screen_info_record), &record) != EFI_SUCCESS)
        return nullptr;
    memset(record, 0, sizeof(screen_info_record));
    if (bs->InstallConfigurationTable(&screen_info_table_guid, record) != EFI_SUCCESS) {
        bs->FreePool(record);
        return nullptr;
    }
    return static_cast<screen_info_record *>(record);
}

void remove_screen_info_table(screen_info_record *record)
{
    if (!record)
        return;
    EFI_BOOT_SERVICES *bs = boot_services();
    // Installing a null table deletes the entry for this GUID. EFI_NOT_FOUND means none was
    // listed, so the record can be freed then as well.
    EFI_STATUS status = bs->InstallConfigurationTable(&screen_info_table_guid, nullptr);
    // A table the firmware still lists must not point at freed memory.
    if (status == EFI_SUCCESS || status == EFI_NOT_FOUND)
        bs->FreePool(record);
}

EFI_STATUS setup_screen_from_gop(screen_info_record *record, const EFI_GUID *protocol, uint32_t handle_bytes)
{
    EFI_BOOT_SERVICES *bs = boot_services();
    EFI_HANDLE *handles = nullptr;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, handle_bytes, reinterpret_cast<void **>(&handles));
    if (status != EFI_SUCCESS)
        return status;

    // LocateHandle overwrites the size with what it really used, so the count below comes from
    // this copy: 12 bytes of 4-byte handles make 3. If the list has grown since the caller
    // measured it, the call fails and so does the set-up.
    UINTN list_bytes = handle_bytes;
    status = bs->LocateHandle(ByProtocol, protocol, nullptr, &list_bytes, handles);
    // A list said to be longer than its buffer cannot be walked.
    if (status == EFI_SUCCESS && list_bytes > handle_bytes)
        status = EFI_BAD_BUFFER_SIZE;
    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
    if (status == EFI_SUCCESS)
        status = choose_device(handles, list_bytes / sizeof(EFI_HANDLE), protocol, &gop);
    if (status == EFI_SUCCESS) {
        uint32_t chosen = choose_mode(gop);
        // A failed switch is only logged; the record is then filled from whatever mode the device
        // reports.
        if (chosen != gop->Mode->Mode && gop->SetMode(gop, chosen) != EFI_SUCCESS)
            log_printf(LOG_ERROR "ERROR: Failed to set requested mode\n");
        fill_screen_info(record, gop->Mode);
    }
    // Reached on success and failure alike once the list is allocated, so no step above may return
    // early.
    bs->FreePool(handles);
    return status;
}
