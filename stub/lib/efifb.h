// What the "efifb:" value of the "video" option asks of the graphics set-up.
#ifndef TOVRA_STUB_LIB_EFIFB_H
#define TOVRA_STUB_LIB_EFIFB_H

#include <stdint.h>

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

#endif
