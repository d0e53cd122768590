/*
 * Turns the text behind "efifb:" into one graphics choice in the shared graphics_option_record,
 * and works out pixel depths from colour masks. The parser tries each form at the start of an
 * item, and the form that fits fills the record and yields the start of the next item. Rejected
 * text leaves the record alone, so an earlier accepted item stays in force.
 */
#include "stub/lib/efifb.h"

#include "lib/string.h"
#include "stub/data.h"

namespace {

bool is_digit(char c)
{
    // The cast wraps characters below '0' to large values ('/' gives 255), so one comparison
    // checks both bounds.
    return static_cast<uint8_t>(c - '0') < 10;
}

// An item part ends properly at a NUL or at a comma; *next gets the start of
// the next item.
bool item_ends(const char *p, const char **next)
{
    if (*p && *p != ',')
        return false;
    *next = *p ? p + 1 : p;
    return true;
}

// "WIDTHxHEIGHT", optionally followed by "-rgb", "-bgr" or "-DEPTH".
bool parse_resolution(const char *p, const char **next)
{
    const char *end;
    uint64_t width = parse_u64(p, &end, 10);
    if (end[0] != 'x' || !is_digit(end[1]))
        return false;
    uint64_t height = parse_u64(end + 1, &end, 10);
    int32_t pixel_format = -1;
    uint64_t depth = 0;
    if (*end == '-') {
        end++;
        if (has_prefix(end, "rgb")) {
            pixel_format = PixelRedGreenBlueReserved8BitPerColor;
            end += 3;
        } else if (has_prefix(end, "bgr")) {
            pixel_format = PixelBlueGreenRedReserved8BitPerColor;
            end += 3;
        } else if (is_digit(*end)) {
            depth = parse_u64(end, &end, 10);
        } else {
            return false;
        }
    }
    if (!item_ends(end, next))
        return false;
    // Nothing is stored until the whole item has passed: "1024x768-32" stores format -1 and depth
    // 32, "1024x768-rgbx" stores nothing.
    graphics_options &record = graphics_option_record;
    record.kind = GRAPHICS_RESOLUTION;
    record.width = static_cast<uint32_t>(width);
    record.height = static_cast<uint32_t>(height);
    record.pixel_format = pixel_format;
    record.depth = static_cast<uint8_t>(depth);
    return true;
}

// A word that makes the whole item, such as "auto".
bool parse_word(const char *p, const char *word, uint32_t kind, const char **next)
{
    if (!has_prefix(p, word) || !item_ends(p + strlen(word), next))
        return false;
    graphics_option_record.kind = kind;
    return true;
}

}  // namespace

void parse_efifb_options(const char *option)
{
    const char *p = option;
    while (*p) {
        const char *next;
        if (has_prefix(p, "mode=")) {
            const char *end;
            uint64_t mode = parse_u64(p + 5, &end, 0);
            if (item_ends(end, &next)) {
                graphics_option_record.kind = GRAPHICS_MODE_NUMBER;
                graphics_option_record.width = static_cast<uint32_t>(mode);
                p = next;
                continue;
            }
        }
        if ((is_digit(*p) && parse_resolution(p, &next)) || parse_word(p, "auto", GRAPHICS_AUTO, &next) ||
            parse_word(p, "list", GRAPHICS_LIST, &next)) {
            p = next;
            continue;
        }
        // At an empty item p is already on the comma; stepping over it keeps the loop moving.
        while (*p && *p != ',')
            p++;
        if (*p)
            p++;
    }
}

void mask_to_field(uint32_t mask, uint8_t *shift, uint8_t *size)
{
    if (!mask) {
        *shift = 0;
        *size = 0;
        return;
    }
    // Zero has to leave above, as both builtins are undefined for it. 0x00FF0000 has 16 zeros
    // below and 8 above: shift 16, size 32 - 8 - 16 = 8.
    uint32_t low = __builtin_ctz(mask);
    *shift = static_cast<uint8_t>(low);
    *size = static_cast<uint8_t>(32 - __builtin_clz(mask) - low);
}

uint8_t mode_pixel_depth(EFI_GRAPHICS_PIXEL_FORMAT format, EFI_PIXEL_BITMASK masks)
{
    if (format != PixelBitMask)
        return 32;
    uint8_t shift, span;
    // Gaps between the masks count too: 0xF800, 0x07E0 and 0x001F join to 0xFFFF, a depth of 16.
    mask_to_field(masks.RedMask | masks.GreenMask | masks.BlueMask | masks.ReservedMask, &shift, &span);
    return span;
}
