// The "efifb:" option and the pixel routines.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stub/data.h"
#include "stub/lib/efifb.h"
#include "tests/host/stub_globals.h"

namespace {

TEST(parse_efifb_options, ItemsAndTheLastThatCounts)
{
    // The mode number and the width share the record's second field, so "mode=7" after "1024x768"
    // replaces 1024 and leaves the height 768. Values wrap to their field: 4294967299 is 2^32 + 3
    // and gives 3, and depth 288 gives 32 in eight bits. Mode numbers accept 0x and octal
    // prefixes, while "0800" in a resolution is decimal. A malformed item leaves what earlier
    // items set.
    const struct {
        std::vector<const char *> options;  // one call each, in order
        graphics_options want;
    } cases[] = {
        {{}, {}},
        {{""}, {}},
        {{",,,"}, {}},
        {{"mode=3"}, {GRAPHICS_MODE_NUMBER, 3}},
        {{"mode=3,list"}, {GRAPHICS_LIST, 3}},  // the mode number stays
        {{"list,mode=3"}, {GRAPHICS_MODE_NUMBER, 3}},
        {{"1024x768", "mode=7"}, {GRAPHICS_MODE_NUMBER, 7, 768, -1, 0}},
        {{"mode="}, {GRAPHICS_MODE_NUMBER, 0}},
        {{"mode=,auto"}, {GRAPHICS_AUTO, 0}},
        {{"mode=0x10"}, {GRAPHICS_MODE_NUMBER, 16}},
        {{"mode=010"}, {GRAPHICS_MODE_NUMBER, 8}},
        {{"mode=08"}, {}},
        {{"mode=7a"}, {}},
        {{"mode=4294967299"}, {GRAPHICS_MODE_NUMBER, 3}},
        {{"mode=1,mode=08"}, {GRAPHICS_MODE_NUMBER, 1}},
        {{"800x600"}, {GRAPHICS_RESOLUTION, 800, 600, -1, 0}},
        {{"800x600-rgb"}, {GRAPHICS_RESOLUTION, 800, 600, 0, 0}},
        {{"800x600-bgr"}, {GRAPHICS_RESOLUTION, 800, 600, 1, 0}},
        {{"800x600-16"}, {GRAPHICS_RESOLUTION, 800, 600, -1, 16}},
        {{"800x600-0"}, {GRAPHICS_RESOLUTION, 800, 600, -1, 0}},
        {{"800x600-288"}, {GRAPHICS_RESOLUTION, 800, 600, -1, 32}},
        {{"800x600-bgr,640x480"}, {GRAPHICS_RESOLUTION, 640, 480, -1, 0}},
        {{"0800x0600"}, {GRAPHICS_RESOLUTION, 800, 600, -1, 0}},
        {{"4294967296x1"}, {GRAPHICS_RESOLUTION, 0, 1, -1, 0}},
        {{"800X600"}, {}},
        {{"800x600-"}, {}},
        {{"800x600-rgb16"}, {}},
        {{"800x600-RGB"}, {}},
        {{"800x"}, {}},
        {{"800xy"}, {}},
        {{"x600"}, {}},
        {{"800x600x"}, {}},
        {{"auto,"}, {GRAPHICS_AUTO}},
        {{"list,auto"}, {GRAPHICS_AUTO}},
        {{"autox"}, {}},
        {{"Auto"}, {}},
        {{"automatic"}, {}},
        {{"list"}, {GRAPHICS_LIST}},
        {{"lists,listx"}, {}},
        {{"1024x768-24,junk,mode=x"}, {GRAPHICS_RESOLUTION, 1024, 768, -1, 24}},
        {{"auto", ""}, {GRAPHICS_AUTO}},  // an empty option changes nothing
    };
    for (auto &c : cases) {
        // The parser adds to a global record, so it is put back after each case; otherwise a case
        // that expects an empty record would see the options of the one before. The check below
        // must not return early, or the restore would be skipped.
        stub_globals saved;
        std::string all;
        for (const char *option : c.options) {
            parse_efifb_options(option);
            all += std::string(" \"") + option + '"';
        }
        EXPECT_EQ(graphics_option_record, c.want) << all;
        saved.restore();
    }
}

TEST(mode_pixel_depth, SpanOfTheMasks)
{
    // Masks count only for PixelBitMask; the other formats give 32 whatever the masks hold. The
    // depth runs from the lowest to the highest bit set in any mask, the reserved one included:
    // 0x0F00 alone covers bits 8 to 11 and gives 4. No bits at all give 0.
    const struct {
        EFI_GRAPHICS_PIXEL_FORMAT format;
        EFI_PIXEL_BITMASK masks;
        uint8_t depth;
    } cases[] = {
        {PixelRedGreenBlueReserved8BitPerColor, {}, 32},
        {PixelBlueGreenRedReserved8BitPerColor, {0xF800, 0x07E0, 0x001F, 0}, 32},
        {PixelBltOnly, {}, 32},
        {PixelFormatMax, {}, 32},
        {PixelBitMask, {0xF800, 0x07E0, 0x001F, 0}, 16},
        {PixelBitMask, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}, 32},
        {PixelBitMask, {0xFF000000, 0, 0, 0x000000FF}, 32},  // a span, not a sum
        {PixelBitMask, {0x7C00, 0x03E0, 0x001F, 0}, 15},
        {PixelBitMask, {0, 0, 0x0F00, 0}, 4},
        {PixelBitMask, {}, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(mode_pixel_depth(c.format, c.masks), c.depth) << c.format << " " << c.masks.RedMask;
}

TEST(mask_to_field, ShiftAndSize)
{
    // The size also counts gaps: 0x0000F00F runs from bit 0 to bit 15, so it is 16 and not 8.
    const struct {
        uint32_t mask;
        uint8_t shift, size;
    } cases[] = {
        {0x07E0, 5, 6}, {0x80000000, 31, 1}, {0x0000F00F, 0, 16}, {0, 0, 0}, {0xFFFFFFFF, 0, 32}, {1, 0, 1},
    };
    for (auto &c : cases) {
        // Start values that no case expects, so an output left unwritten shows, also for the zero
        // mask.
        uint8_t shift = 99, size = 99;
        mask_to_field(c.mask, &shift, &size);
        // The unary plus promotes the bytes to int, so a failure prints numbers and not
        // characters.
        EXPECT_EQ(+shift, +c.shift) << std::hex << c.mask;
        EXPECT_EQ(+size, +c.size) << std::hex << c.mask;
    }
    // Every contiguous mask.
    for (uint32_t shift = 0; shift < 32; shift++) {
        // The bound keeps the field within 32 bits.
        for (uint32_t size = 1; size <= 32 - shift; size++) {
            // The 64-bit one is needed for size 32, where shifting a 32-bit value would be
            // undefined. Size 3 at shift 4 gives 7 << 4, which is 0x70.
            uint32_t mask = static_cast<uint32_t>(((uint64_t(1) << size) - 1) << shift);
            uint8_t got_shift, got_size;
            mask_to_field(mask, &got_shift, &got_size);
            ASSERT_EQ(got_shift, shift) << std::hex << mask;
            ASSERT_EQ(got_size, size) << std::hex << mask;
        }
    }
}

}  // namespace
