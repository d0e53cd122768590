// The "efifb:" value of the "video" option, and the pixel routines that go
// with the mode choice it asks for.
#ifndef TOVRA_STUB_LIB_EFIFB_H
#define TOVRA_STUB_LIB_EFIFB_H

#include <stdint.h>

#include "stub/efi.h"

// What the command line asks of the graphics set-up. The last accepted item
// decides; an item writes its kind and only its own fields.
enum : uint32_t {
    GRAPHICS_NO_CHOICE,
    GRAPHICS_MODE_NUMBER,
    GRAPHICS_RESOLUTION,
    GRAPHICS_AUTO,
    GRAPHICS_LIST,
};

struct graphics_options {
    uint32_t kind;
    uint32_t width;        // mode number, or horizontal resolution
    uint32_t height;       // vertical resolution
    int32_t pixel_format;  // -1 any, else the EFI_GRAPHICS_PIXEL_FORMAT
    uint8_t depth;         // bits per pixel as mode_pixel_depth counts them; 0 any
};
static_assert(sizeof(graphics_options) == 20);

// Reads the comma-separated items behind "efifb:" into graphics_option_record.
// Items that match no form are skipped without a message.
void parse_efifb_options(const char *option);

// Bits per pixel of a mode: the span of its masks for PixelBitMask, else 32.
uint8_t mode_pixel_depth(EFI_GRAPHICS_PIXEL_FORMAT format, EFI_PIXEL_BITMASK masks);

// Lowest set bit of mask, and the span up to its highest; 0 and 0 for 0.
void mask_to_field(uint32_t mask, uint8_t *shift, uint8_t *size);

#endif
