// The "efifb:" parser and the pixel routines on arbitrary input: the text up
// to the first NUL, then, when 20 bytes follow it, a pixel format and four
// masks. Invariants:
// - the record takes only the values its kinds allow;
// - items are independent: the whole list leaves what its last accepted item
//   leaves when parsed alone;
// - mask_to_field gives a field that covers exactly the mask's lowest to
//   highest set bit, and mode_pixel_depth the span of the masks or 32.
#include <string.h>

#include <string>

#include "stub/data.h"
#include "stub/lib/efifb.h"
#include "tests/fuzz/fuzz.h"

namespace {

graphics_options parse(const std::string &text)
{
    graphics_option_record = {};
    parse_efifb_options(text.c_str());
    return graphics_option_record;
}

void check_record(const std::string &text)
{
    graphics_options whole = parse(text);
    REQUIRE(whole.kind <= GRAPHICS_LIST);
    if (whole.kind == GRAPHICS_RESOLUTION) {
        REQUIRE(whole.pixel_format >= -1 && whole.pixel_format <= 1);
        REQUIRE(whole.pixel_format < 0 || whole.depth == 0);
    }

    graphics_options last = {};
    for (size_t start = 0; start <= text.size();) {
        size_t comma = text.find(',', start);
        size_t end = comma == std::string::npos ? text.size() : comma;
        graphics_options item = parse(text.substr(start, end - start));
        if (item.kind != GRAPHICS_NO_CHOICE)
            last = item;
        start = end + 1;
    }
    REQUIRE(whole.kind == last.kind);
    if (last.kind == GRAPHICS_MODE_NUMBER)
        REQUIRE(whole.width == last.width);
    if (last.kind == GRAPHICS_RESOLUTION)
        REQUIRE(whole == last);
}

void check_pixels(const uint8_t *data)
{
    uint32_t w[5];
    memcpy(w, data, sizeof w);
    for (uint32_t mask : {w[1], w[2], w[3], w[4], w[1] | w[2] | w[3] | w[4]}) {
        uint8_t shift, size;
        mask_to_field(mask, &shift, &size);
        if (!mask) {
            REQUIRE(shift == 0 && size == 0);
            continue;
        }
        REQUIRE(size >= 1 && shift + size <= 32);
        REQUIRE((mask >> shift) & 1);
        REQUIRE(shift + size == 32 || (mask >> (shift + size)) == 0);
        REQUIRE((mask & ((1u << shift) - 1)) == 0);
    }
    EFI_PIXEL_BITMASK masks = {w[1], w[2], w[3], w[4]};
    auto format = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(w[0] % 6);
    uint8_t depth = mode_pixel_depth(format, masks);
    uint8_t shift, span;
    mask_to_field(w[1] | w[2] | w[3] | w[4], &shift, &span);
    REQUIRE(depth == (format == PixelBitMask ? span : 32));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(data, 0, size));
    size_t length = nul ? nul - data : size;
    std::string text(reinterpret_cast<const char *>(data), length);
    check_record(text);
    if (size >= length + 1 + 20)
        check_pixels(data + length + 1);
    globals_at_load.restore();
    return 0;
}
