// Graphics mode selection and the screen-information table, on the fake
// firmware with fake graphics-output devices.
#include <stdint.h>
#include <string.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "stub/data.h"
#include "stub/graphics.h"
#include "tests/host/fake_gop.h"
#include "tests/host/stub_test.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Gives the GUID a name whose address can be passed, since both LocateHandle and
// setup_screen_from_gop take it by pointer.
const EFI_GUID &gop_guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;

// Red, green, blue and reserved masks. The fields take 5 + 6 + 5 bits, so a mode with these masks
// has depth 16; with masks_8888 the reserved byte counts too and the depth is 32.
constexpr EFI_PIXEL_BITMASK masks_565 = {0xF800, 0x07E0, 0x001F, 0};
constexpr EFI_PIXEL_BITMASK masks_8888 = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};

fake_gop_mode rgb(uint32_t width, uint32_t height)
{
    return {width, height, PixelRedGreenBlueReserved8BitPerColor};
}

fake_gop_mode bgr(uint32_t width, uint32_t height)
{
    return {width, height, PixelBlueGreenRedReserved8BitPerColor};
}

fake_gop_mode bit_mask(uint32_t width, uint32_t height, EFI_PIXEL_BITMASK masks)
{
    return {width, height, PixelBitMask, masks};
}

fake_gop_mode blt(uint32_t width, uint32_t height)
{
    return {width, height, PixelBltOnly};
}

// Works on its own copy, so the same mode elsewhere in a list still answers QueryMode.
fake_gop_mode failing(fake_gop_mode mode)
{
    mode.query_status = EFI_DEVICE_ERROR;
    return mode;
}

// Console text as the firmware gets it: each line feed after a carriage return.
std::u16string console(const std::string &text)
{
    std::u16string out;
    for (char c : text) {
        // The cast below goes through unsigned char because plain char may be signed: a byte above
        // 0x7F would otherwise be widened to a 16-bit unit with its high byte set.
        if (c == '\n')
            out += u'\r';
        out += static_cast<char16_t>(static_cast<unsigned char>(c));
    }
    return out;
}

// An empty text gives an empty string without the prefix, so a row that expects no error also
// checks that nothing at all was printed.
std::u16string error_line(const std::string &text)
{
    return text.empty() ? u"" : console("EFI stub: " + text);
}

// The firmware entry's graphics step: the size query, the table, the set-up,
// and the table's removal when the set-up fails.
struct graphics_outcome {
    EFI_STATUS status;
    screen_info_record *record;  // the table that stays, or NULL
};

graphics_outcome set_up_graphics()
{
    EFI_BOOT_SERVICES *bs = firmware_system_table->BootServices;
    UINTN handle_bytes = 0;
    // With no buffer and a size of 0, a firmware that has such devices answers
    // EFI_BUFFER_TOO_SMALL and stores the bytes the handle list needs. Any other status ends the
    // step before a table is installed, so there is nothing to undo.
    EFI_STATUS status = bs->LocateHandle(ByProtocol, &gop_guid, nullptr, &handle_bytes, nullptr);
    if (status != EFI_BUFFER_TOO_SMALL)
        return {status, nullptr};
    screen_info_record *record = install_screen_info_table();
    if (!record)
        return {EFI_OUT_OF_RESOURCES, nullptr};  // the entry goes on without one
    status = setup_screen_from_gop(record, &gop_guid, static_cast<uint32_t>(handle_bytes));
    if (status != EFI_SUCCESS) {
        // The removal can fail as well, and then the record stays allocated and installed although
        // the outcome says NULL. A test that has to account for it must look it up in the
        // firmware's table, as keep_screen_table does.
        remove_screen_info_table(record);
        record = nullptr;
    }
    return {status, record};
}

// Declares the installed table, if any, handed on to the kernel.
void keep_screen_table(fake_firmware &fw)
{
    // Call this before fw.leaks(): the record is meant to outlive the set-up, so it is still
    // allocated at that point. The lookup goes by GUID and not by graphics_outcome, which also
    // covers a record whose removal failed.
    if (void *table = fw.table(screen_info_table_guid))
        fw.keep(table);
}

// Reads a fixed 64 bytes, the size install_screen_info_table allocates for the record; the
// argument must point to at least that many.
std::vector<uint8_t> bytes_of(const void *record)
{
    auto *b = static_cast<const uint8_t *>(record);
    return {b, b + 64};
}

// The record as the kernel reads it, byte by byte.
struct screen_fields {
    // Sizes and depth are 16 bits wide, as in the record, so an expected value must be given as
    // already cut to its low 16 bits.
    uint16_t width, height, depth;
    uint32_t base_low, frame_buffer_bytes;
    uint16_t line_bytes;
    std::array<uint8_t, 8> colours;  // red bits and shift, green, blue, spare
    uint32_t capability_flags, base_high;
};

std::vector<uint8_t> record_bytes(const screen_fields &f)
{
    // Starting from zeros makes the comparison cover the bytes between the fields too: a stray
    // write anywhere in the 64 bytes shows up as a difference. The offsets are spelled out here
    // instead of taken from screen_info_record, so a change in that struct's layout fails the
    // test.
    std::vector<uint8_t> b(64, 0);
    // Stores the low byte first. A width of 1024 is 0x0400, so offset 0x12 gets 0x00 and 0x13 gets
    // 0x04. The shift is 8 * i because multiplication binds tighter than >>.
    auto put = [&](size_t at, uint64_t value, int bytes) {
        for (int i = 0; i < bytes; i++)
            b[at + i] = static_cast<uint8_t>(value >> 8 * i);
    };
    b[0x0F] = 0x70;
    put(0x12, f.width, 2);
    put(0x14, f.height, 2);
    put(0x16, f.depth, 2);
    put(0x18, f.base_low, 4);
    put(0x1C, f.frame_buffer_bytes, 4);
    put(0x24, f.line_bytes, 2);
    for (size_t i = 0; i < 8; i++)
        b[0x26 + i] = f.colours[i];
    put(0x32, 1, 2);
    put(0x36, f.capability_flags, 4);
    put(0x3A, f.base_high, 4);
    return b;
}

using screen_info = stub_test;

TEST_F(screen_info, RecordBytesForEachPixelLayout)
{
    // How the device comes to the row's mode (its mode 2): current from the
    // start, switched to by "mode=2", or reported by the firmware after a
    // SetMode to mode 1 that failed.
    enum reach { current, switched, failed_switch };
    // Pairs of bit count and shift. The RGB layout has red at bit 0 and blue at bit 16, the BGR
    // layout has these two swapped; green at 8 and the spare byte at 24 are the same in both.
    const std::array<uint8_t, 8> rgb_fields = {8, 0, 8, 8, 8, 16, 8, 24};
    const std::array<uint8_t, 8> bgr_fields = {8, 16, 8, 8, 8, 0, 8, 24};
    // A mode lists width, height, PixelFormat (0 RGB, 1 BGR, 2 bit mask, 3 BltOnly), masks, pixels
    // per line and frame buffer base. Line bytes come from the pixels per line, not from the
    // width: 832 * 32 / 8 = 3328, and 3328 * 600 lines = 1996800 bytes. A mask counts from its
    // lowest to its highest set bit, so 0x0000F00F is 16 bits wide. A base of 0x240001000 is split
    // into 0x40001000 and 2, and the flags become 3 instead of 1 once the upper half is not zero.
    const struct {
        const char *what;
        fake_gop_mode mode;
        reach how;
        screen_fields want;
    } cases[] = {
        {"RGB", {1024, 768, 0, {}, 1024, 0x80000000}, current,
         {1024, 768, 32, 0x80000000, 3145728, 4096, rgb_fields, 1, 0}},
        {"BGR with padded lines, switched to", {800, 600, 1, {}, 832, 0x90000000}, switched,
         {800, 600, 32, 0x90000000, 1996800, 3328, bgr_fields, 1, 0}},
        {"5-6-5 bit mask", {640, 480, 2, masks_565, 640}, current,
         {640, 480, 16, 0x80000000, 614400, 1280, {5, 11, 6, 5, 5, 0, 0, 0}, 1, 0}},
        {"10-10-10-2 bit mask", {1920, 1080, 2, {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000}, 1920}, switched,
         {1920, 1080, 32, 0x80000000, 8294400, 7680, {10, 20, 10, 10, 10, 0, 2, 30}, 1, 0}},
        {"bit mask with a gap between fields: the depth is their sum",
         {800, 600, 2, {0xFF000000, 0, 0x000000FF, 0}, 800}, current,
         {800, 600, 16, 0x80000000, 960000, 1600, {8, 24, 0, 0, 8, 0, 0, 0}, 1, 0}},
        {"bit mask with clear bits inside a field", {640, 480, 2, {0x0000F00F, 0x00FF0000, 0, 0}, 640}, current,
         {640, 480, 24, 0x80000000, 921600, 1920, {16, 0, 8, 16, 0, 0, 0, 0}, 1, 0}},
        {"bit mask without masks", {640, 480, 2, {}, 640}, current,
         {640, 480, 0, 0x80000000, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}, 1, 0}},
        {"a negative PixelFormat is usable and laid out as BGR", {800, 600, 0xFFFFFFFF, {}, 800}, current,
         {800, 600, 32, 0x80000000, 1920000, 3200, bgr_fields, 1, 0}},
        {"BltOnly, current after a failed switch", {800, 600, 3, {}, 800}, failed_switch,
         {800, 600, 32, 0x80000000, 1920000, 3200, bgr_fields, 1, 0}},
        {"PixelFormat 7, current after a failed switch", {1024, 768, 7, {}, 1024}, failed_switch,
         {1024, 768, 32, 0x80000000, 3145728, 4096, bgr_fields, 1, 0}},
        {"frame buffer above 4 GiB", {1024, 768, 0, {}, 1024, 0x240001000}, current,
         {1024, 768, 32, 0x40001000, 3145728, 4096, rgb_fields, 3, 2}},
        {"frame buffer at 4 GiB", {1024, 768, 0, {}, 1024, 0x100000000}, switched,
         {1024, 768, 32, 0, 3145728, 4096, rgb_fields, 3, 1}},
        {"frame buffer in the last page below 4 GiB", {1024, 768, 0, {}, 1024, 0xFFFFF000}, current,
         {1024, 768, 32, 0xFFFFF000, 3145728, 4096, rgb_fields, 1, 0}},
        // 66336 and 70000 are stored as 800 and 4464; 66336 * 4 = 265344
        // bytes a line, stored as 3200; 3200 * 4464 bytes in all.
        {"resolutions of 65536 and more", {66336, 70000, 0, {}, 66336}, current,
         {800, 4464, 32, 0x80000000, 14284800, 3200, rgb_fields, 1, 0}},
    };
    for (auto &c : cases) {
        fake_firmware fw;
        // The row's mode is number 2 on the device. Modes 0 and 1 have other resolutions than most
        // rows, and the start is mode 0 unless the row wants its mode current from the beginning.
        fake_gop gop(fw, "gop", {rgb(1024, 768), rgb(640, 480), c.mode}, c.how == current ? 2 : 0, true);
        // The option record is a global, so the choice of the row before has to be cleared; an
        // empty record asks for no mode change.
        graphics_option_record = {};
        if (c.how == switched)
            graphics_option_record = {GRAPHICS_MODE_NUMBER, 2};
        // This is how a BltOnly or unknown format reaches the record at all. A device whose
        // current mode has such a format is passed over, and a BltOnly mode asked for by number is
        // refused, so the mode has to become current after the device was chosen. The hook does
        // that during the SetMode call, which then reports failure.
        if (c.how == failed_switch) {
            graphics_option_record = {GRAPHICS_MODE_NUMBER, 1};
            fw.when("Gop.SetMode", 0, [&] { gop.make_current(2); });
            fw.fail("Gop.SetMode", EFI_DEVICE_ERROR);
        }
        graphics_outcome got = set_up_graphics();
        // Stops here on failure because the checks below read 64 bytes through got.record, which
        // is NULL unless the set-up succeeded.
        ASSERT_EQ(got.status, EFI_SUCCESS) << c.what;
        EXPECT_EQ(fw.table(screen_info_table_guid), got.record) << c.what;
        EXPECT_EQ(bytes_of(got.record), record_bytes(c.want)) << c.what;
        EXPECT_EQ(fw.output(), error_line(c.how == failed_switch ? "ERROR: Failed to set requested mode\n" : ""))
            << c.what;
        keep_screen_table(fw);
        EXPECT_THAT(fw.leaks(), IsEmpty()) << c.what;
        EXPECT_THAT(fw.faults, IsEmpty()) << c.what;
    }
}

// The number of HandleProtocol calls shows the path taken. Each handle is asked for its graphics
// protocol, and only one whose current mode is usable is asked a second time, whether it is on the
// console; the first usable console device ends the search. For the console after two others that
// makes 2 + 1 + 2 = 5 calls.
TEST(graphics_device, TheConsolesFirstElseTheFirstUsable)
{
    struct device {
        uint32_t pixel_format;  // of its current mode
        bool console_out;
    };
    const struct {
        const char *what;
        std::vector<device> devices;
        // Calls count from 0. In the last row call 3 is the second device's console query; its
        // failure counts as not being on the console, so the choice falls back to device 0.
        int fail_handle_protocol;  // that HandleProtocol call fails, or -1
        int chosen;                // -1: EFI_NOT_FOUND
        unsigned handle_protocol_calls;
    } cases[] = {
        {"only the second on the console", {{0, false}, {0, true}}, -1, 1, 4},
        {"neither on the console", {{0, false}, {1, false}}, -1, 0, 4},
        {"both on the console", {{0, true}, {0, true}}, -1, 0, 2},
        {"a BltOnly console", {{3, true}, {2, false}}, -1, 1, 3},
        {"the console after two others", {{1, false}, {3, true}, {0, true}}, -1, 2, 5},
        {"no device can be drawn into", {{3, true}, {7, false}}, -1, -1, 2},
        {"the first device's protocol fails", {{0, true}, {0, false}}, 0, 1, 3},
        {"the console query fails", {{0, false}, {0, true}}, 3, 0, 4},
    };
    for (auto &c : cases) {
        fake_firmware fw;
        // Declared after fw, so the devices are destroyed before it. The pointers keep each device
        // at a fixed address while the vector grows.
        std::vector<std::unique_ptr<fake_gop>> gops;
        for (size_t i = 0; i < c.devices.size(); i++) {
            // The width carries the device's index, 100 for the first and 101 for the second, so
            // the finished record tells which device was chosen.
            fake_gop_mode mode = {static_cast<uint32_t>(100 + i), 100, c.devices[i].pixel_format};
            gops.push_back(std::make_unique<fake_gop>(fw, "gop" + std::to_string(i), std::vector<fake_gop_mode>{mode},
                                                      0, c.devices[i].console_out));
        }
        if (c.fail_handle_protocol >= 0)
            fw.fail("HandleProtocol", EFI_DEVICE_ERROR, c.fail_handle_protocol);
        graphics_outcome got = set_up_graphics();
        if (c.chosen < 0) {
            EXPECT_EQ(got.status, EFI_NOT_FOUND) << c.what;
            // A device was found by the size query, so the table had been installed before the
            // search came up empty; this checks that it was withdrawn again.
            EXPECT_EQ(fw.table(screen_info_table_guid), nullptr) << c.what;
        } else {
            ASSERT_EQ(got.status, EFI_SUCCESS) << c.what;
            EXPECT_EQ(got.record->width, 100 + c.chosen) << c.what;
        }
        EXPECT_EQ(fw.count("HandleProtocol"), c.handle_protocol_calls) << c.what;
        EXPECT_EQ(fw.output(), u"") << c.what;
        keep_screen_table(fw);
        EXPECT_THAT(fw.leaks(), IsEmpty()) << c.what;
        EXPECT_THAT(fw.faults, IsEmpty()) << c.what;
    }
}

// Besides the final mode, each row fixes the exact QueryMode and SetMode calls. A row therefore
// also fails when a search goes on after its match, asks about the current mode without need, or
// switches to the mode already set.
TEST(graphics_mode, EachKindOfChoice)
{
    // Modes 1 to 4 share one resolution and differ in format or depth only, so a request for
    // 800x600 is decided by its format and depth and, failing those, by the lowest number.
    const std::vector<fake_gop_mode> standard = {
        rgb(1024, 768),                    // 0
        bgr(800, 600),                     // 1
        rgb(800, 600),                     // 2
        bit_mask(800, 600, masks_565),     // 3: depth 16
        bit_mask(800, 600, masks_8888),    // 4: depth 32
        blt(1280, 1024),                   // 5
        rgb(640, 480),                     // 6
    };
    // Changes a copy of the list, so the rows that use the standard list directly are not
    // affected.
    auto with_failing = [&](std::vector<uint32_t> numbers) {
        std::vector<fake_gop_mode> modes = standard;
        for (uint32_t m : numbers)
            modes[m] = failing(modes[m]);
        return modes;
    };
    std::vector<fake_gop_mode> short_info = standard;
    short_info[1].info_bytes = 16;  // cut before the masks
    const graphics_options none = {};
    auto mode = [](uint32_t n) { return graphics_options{GRAPHICS_MODE_NUMBER, n}; };
    // Format -1 and depth 0 match any mode. A row that gives only width and height thus takes the
    // first usable mode of that size.
    auto resolution = [](uint32_t w, uint32_t h, int32_t format = -1, uint8_t depth = 0) {
        return graphics_options{GRAPHICS_RESOLUTION, w, h, format, depth};
    };
    const graphics_options largest = {GRAPHICS_AUTO};
    // What a full search from mode 6 asks about: the current mode is skipped.
    const std::vector<uint32_t> all_but_6 = {0, 1, 2, 3, 4, 5};

    // A resolution that the current mode matches needs no query; otherwise the first match wins.
    // Auto compares area first, then depth, and on a tie keeps what it has. When a larger area
    // wins, its depth becomes the one to beat even if it is smaller: 800x600 at 16 replaces
    // 640x480 at 32, and 800x600 at 32 then replaces that. Areas need more than 32 bits: 65536 *
    // 65536 would wrap to 0 and lose to 1024 * 768.
    const struct {
        const char *what;
        std::vector<fake_gop_mode> modes;
        uint32_t current;
        graphics_options options;
        int switch_to;                  // the SetMode call, or -1 for none
        std::vector<uint32_t> queried;  // the QueryMode calls, in order
        std::string line;               // the error line, if any
        int max_mode = -1;              // MaxMode when not the number of modes
        bool set_mode_fails = false;
    } cases[] = {
        {"no choice", standard, 6, none, -1, {}, ""},
        {"the current mode by number", standard, 6, mode(6), -1, {}, ""},
        {"another mode by number", standard, 6, mode(2), 2, {2}, ""},
        {"MaxMode", standard, 6, mode(7), -1, {}, "ERROR: Requested mode is invalid\n"},
        {"the largest mode number", standard, 6, mode(0xFFFFFFFF), -1, {}, "ERROR: Requested mode is invalid\n"},
        {"a mode of the list at a lowered MaxMode", standard, 6, mode(5), -1, {}, "ERROR: Requested mode is invalid\n", 5},
        {"a mode without information", with_failing({1}), 6, mode(1), -1, {1},
         "ERROR: Couldn't get mode information\n"},
        {"information shorter than its record", short_info, 6, mode(1), -1, {1},
         "ERROR: Couldn't get mode information\n"},
        {"a BltOnly mode by number", standard, 6, mode(5), -1, {5}, "ERROR: Invalid PixelFormat\n"},
        {"a switch that fails", standard, 6, mode(0), 0, {0}, "ERROR: Failed to set requested mode\n", -1, true},

        {"the current resolution", standard, 6, resolution(640, 480), -1, {}, ""},
        {"the current resolution, also matched by a lower mode", standard, 2, resolution(800, 600), -1, {}, ""},
        {"the first mode of a resolution", standard, 6, resolution(800, 600), 1, {0, 1}, ""},
        {"rgb", standard, 6, resolution(800, 600, 0), 2, {0, 1, 2}, ""},
        {"bgr", standard, 2, resolution(800, 600, 1), 1, {0, 1}, ""},
        {"depth 16: the bit mask of that span", standard, 6, resolution(800, 600, -1, 16), 3, {0, 1, 2, 3}, ""},
        {"depth 32 matches BGR", standard, 6, resolution(800, 600, -1, 32), 1, {0, 1}, ""},
        {"depth 32 matches a bit mask spanning 32", with_failing({1, 2}), 6, resolution(800, 600, -1, 32), 4,
         {0, 1, 2, 3, 4}, ""},
        {"a mode without information is passed over", with_failing({1}), 6, resolution(800, 600), 2, {0, 1, 2}, ""},
        {"only a BltOnly mode has the resolution", standard, 6, resolution(1280, 1024), -1, all_but_6,
         "ERROR: Couldn't find requested mode\n"},
        {"no mode has the resolution", standard, 0, resolution(320, 200), -1, {1, 2, 3, 4, 5, 6},
         "ERROR: Couldn't find requested mode\n"},
        {"a resolution without modes", standard, 6, resolution(800, 600), -1, {},
         "ERROR: Couldn't find requested mode\n", 0},

        {"auto: the largest usable area", standard, 6, largest, 0, all_but_6, ""},
        {"auto: nothing larger", standard, 0, largest, -1, {1, 2, 3, 4, 5, 6}, ""},
        {"auto: the same area and depth", {rgb(640, 480), rgb(800, 600), bgr(800, 600)}, 1, largest, -1, {0, 2}, ""},
        {"auto: the first of two equal larger modes", {rgb(640, 480), bgr(1024, 768), rgb(1024, 768)}, 0, largest, 1,
         {1, 2}, ""},
        {"auto: a larger area at a smaller depth", {rgb(800, 600), bit_mask(1024, 768, masks_565)}, 0, largest, 1,
         {1}, ""},
        {"auto: the same area at a greater depth", {bit_mask(800, 600, masks_565), rgb(800, 600)}, 0, largest, 1, {1},
         ""},
        {"auto: the best depth falls with a larger area, then rises",
         {rgb(640, 480), bit_mask(800, 600, masks_565), bgr(800, 600)}, 0, largest, 2, {1, 2}, ""},
        {"auto: BltOnly and modes without information are passed over",
         {rgb(640, 480), blt(1920, 1080), failing(rgb(1600, 1200)), rgb(1024, 768)}, 0, largest, 3, {1, 2, 3}, ""},
        {"auto: an area of 2 to the power 32", {rgb(1024, 768), rgb(65536, 65536)}, 0, largest, 1, {1}, ""},
        {"auto without modes", standard, 6, largest, -1, {}, "", 0},
    };
    for (auto &c : cases) {
        // These are plain TESTs without the fixture, and the device tests rely on an option record
        // they don't set. A choice left behind by a row would change their outcome.
        stub_globals saved = stub_globals::now();
        fake_firmware fw;
        fake_gop gop(fw, "gop", c.modes, c.current, true);
        // Overrides the count after the device is built, while its list keeps all modes. The
        // marker is -1 because 0 is itself a case: a device that claims to have no modes.
        if (c.max_mode >= 0)
            gop.mode.MaxMode = static_cast<UINT32>(c.max_mode);
        if (c.set_mode_fails)
            fw.fail("Gop.SetMode", EFI_DEVICE_ERROR);
        graphics_option_record = c.options;
        graphics_outcome got = set_up_graphics();
        ASSERT_EQ(got.status, EFI_SUCCESS) << c.what;
        EXPECT_EQ(gop.queried(), c.queried) << c.what;
        std::vector<uint32_t> switches;
        // Mode 0 is a valid target, so only a negative number means that no SetMode call is
        // expected. A call that fails is still expected in the list.
        if (c.switch_to >= 0)
            switches.push_back(static_cast<uint32_t>(c.switch_to));
        EXPECT_EQ(gop.switched(), switches) << c.what;
        EXPECT_EQ(fw.output(), error_line(c.line)) << c.what;
        // The record describes the mode the firmware reports afterwards.
        uint32_t now = c.switch_to >= 0 && !c.set_mode_fails ? static_cast<uint32_t>(c.switch_to) : c.current;
        EXPECT_EQ(gop.mode.Mode, now) << c.what;
        // The record keeps the low 16 bits only. For the mode of 65536 by 65536 both sides are 0.
        EXPECT_EQ(got.record->width, static_cast<uint16_t>(c.modes[now].width)) << c.what;
        EXPECT_EQ(got.record->height, static_cast<uint16_t>(c.modes[now].height)) << c.what;
        keep_screen_table(fw);
        EXPECT_THAT(fw.leaks(), IsEmpty()) << c.what;
        EXPECT_THAT(fw.faults, IsEmpty()) << c.what;
        saved.restore();
    }
}

TEST(graphics_mode, ListingAndItsKeyWait)
{
    // Mode 6 has no line because its query fails, yet it is still asked about. Mode 7 has no
    // masks, so its depth is 0 and nothing follows the hyphen. Formats 9 and 0xFFFFFFFF both print
    // as xxx, but only 9 is marked unusable: the other is negative when read as signed and counts
    // as usable, as in the record test.
    const std::string listing =
        "Available graphics modes are 0-8\n"
        "  * = current mode\n"
        "  - = unusable mode\n"
        "Mode   0 * : Resolution 1024x768-rgb\n"
        "Mode   1   : Resolution 800x600-bgr\n"
        "Mode   2   : Resolution 1280x1024-32\n"
        "Mode   3   : Resolution 640x480-16\n"
        "Mode   4  -: Resolution 800x600-blt\n"
        "Mode   5  -: Resolution 320x200-xxx\n"
        "Mode   7   : Resolution 16x16-\n"
        "Mode   8   : Resolution 100x100-xxx\n"
        "\nPress any key to continue (or wait 10 seconds)\n";
    const std::string key_error = "ERROR: Unable to read key, continuing in 10 seconds\n";
    enum console_input { key_at_once, key_after_3s, no_key, no_con_in, read_fails };
    const struct {
        const char *what;
        console_input input;
        // Ten seconds are 100000000 units here, whereas Stall takes microseconds and gets 10000000
        // for the same time. Both ways of waiting must end at the same clock value.
        uint64_t clock;  // afterwards, in units of 100 ns
        bool error;      // the error line and a 10-second Stall
    } cases[] = {
        {"a key at once", key_at_once, 0, false},
        {"a key after 3 seconds", key_after_3s, 30000000, false},
        {"no key: the time-out", no_key, 100000000, false},
        {"no console input", no_con_in, 100000000, true},
        {"the key cannot be read", read_fails, 100000000, true},
    };
    for (auto &c : cases) {
        stub_globals saved = stub_globals::now();
        fake_firmware fw;
        fake_gop gop(fw, "gop",
                     {rgb(1024, 768), bgr(800, 600), bit_mask(1280, 1024, masks_8888), bit_mask(640, 480, masks_565),
                      blt(800, 600), {320, 200, 9}, failing(rgb(1, 1)), bit_mask(16, 16, {}), {100, 100, 0xFFFFFFFF}},
                     0, true);
        graphics_option_record = {GRAPHICS_LIST};
        // The failing read needs a key too: the wait then ends at once and only the reading goes
        // wrong, so the whole ten seconds on the clock come from the Stall that follows the error.
        if (c.input == key_at_once || c.input == read_fails)
            fw.add_key(0, {0, u'k'});
        if (c.input == key_after_3s)
            fw.add_key(30000000, {0, u'k'});
        if (c.input == no_con_in)
            fw.remove_con_in();
        if (c.input == read_fails)
            fw.fail("ConIn.ReadKeyStroke", EFI_DEVICE_ERROR);
        graphics_outcome got = set_up_graphics();
        ASSERT_EQ(got.status, EFI_SUCCESS) << c.what;
        EXPECT_EQ(fw.output(), console(listing) + error_line(c.error ? key_error : "")) << c.what;
        // Unlike a search for a mode, the listing asks about the current mode as well.
        EXPECT_EQ(gop.queried(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8})) << c.what;
        EXPECT_THAT(gop.switched(), IsEmpty()) << c.what;
        // Listing chooses nothing, so the record describes mode 0, which was current all along.
        EXPECT_EQ(got.record->width, 1024) << c.what;
        std::vector<firmware_call> stalls = fw.calls_of("Stall");
        if (c.error) {
            // The size must be known to be 1 before stalls[0] is read.
            ASSERT_EQ(stalls.size(), 1u) << c.what;
            EXPECT_THAT(stalls[0].args, ElementsAre(10000000u)) << c.what;
        } else {
            EXPECT_THAT(stalls, IsEmpty()) << c.what;
        }
        EXPECT_EQ(fw.now, c.clock) << c.what;
        keep_screen_table(fw);
        EXPECT_THAT(fw.leaks(), IsEmpty()) << c.what;
        EXPECT_THAT(fw.faults, IsEmpty()) << c.what;
        saved.restore();
    }
}

TEST_F(screen_info, ListingWithoutModes)
{
    fake_gop gop(fw, "gop", {rgb(1024, 768)}, 0, true);
    // Only the count is cleared. The device still has its current mode 0, so the set-up succeeds
    // and fills the record from it.
    gop.mode.MaxMode = 0;
    graphics_option_record = {GRAPHICS_LIST};
    graphics_outcome got = set_up_graphics();
    ASSERT_EQ(got.status, EFI_SUCCESS);
    // No range to name: MaxMode - 1 would read 4294967295.
    EXPECT_EQ(fw.output(), console("  * = current mode\n  - = unusable mode\n"
                                   "\nPress any key to continue (or wait 10 seconds)\n"));
    EXPECT_THAT(gop.queried(), IsEmpty());
    keep_screen_table(fw);
}

// LocateHandle with the sizes it reports changed: extra bytes on the size
// query's answer and on the list's.
decltype(EFI_BOOT_SERVICES::LocateHandle) real_locate_handle;
// Kept outside the function because LocateHandle is a plain function pointer, which a lambda with
// captures can't become. The handle list test sets all three before each set-up.
UINTN query_extra, list_extra;

// Passes the call on unchanged and adds to the size only afterwards, so the status and the handles
// are the fake's own and just the reported length is off. A NULL buffer marks the size query.
EFI_STATUS padded_locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key, UINTN *size,
                                EFI_HANDLE *buffer)
{
    EFI_STATUS status = real_locate_handle(type, protocol, key, size, buffer);
    *size += buffer ? list_extra : query_extra;
    return status;
}

// A handle is 4 bytes here, so two devices need 8. With 3 extra bytes the list is said to be 11
// long, which still holds two handles. With 4 extra it is 12 bytes in a buffer of 8, and reading a
// third handle would run past the end, so the set-up must refuse it.
TEST(graphics_device, TheHandleList)
{
    const struct {
        const char *what;
        UINTN query_extra, list_extra;
        bool grows;  // a third device comes between the size query and the list
        EFI_STATUS status;
    } cases[] = {
        {"as the size query said", 0, 0, false, EFI_SUCCESS},
        {"a remainder below one handle is ignored", 3, 3, false, EFI_SUCCESS},
        {"a list said to be longer than its buffer", 0, 4, false, EFI_BAD_BUFFER_SIZE},
        {"the handle set grew", 0, 0, true, EFI_BUFFER_TOO_SMALL},
    };
    for (auto &c : cases) {
        fake_firmware fw;
        fake_gop first(fw, "gop0", {rgb(640, 480)}, 0, false);
        fake_gop second(fw, "gop1", {rgb(800, 600)}, 0, false);
        std::unique_ptr<fake_gop> third;
        // Call 0 is the size query and call 1 fetches the list. The new device raises the need to
        // 12 bytes when the buffer was already sized for 8. It is owned by a variable outside the
        // lambda so that it lives on after the hook returns.
        if (c.grows)
            fw.when("LocateHandle", 1,
                    [&] { third = std::make_unique<fake_gop>(fw, "gop2", std::vector{rgb(1, 1)}, 0, true); });
        // Taken from this row's own firmware before the entry is replaced. The other order would
        // make the wrapper call itself without end.
        real_locate_handle = fw.boot_services.LocateHandle;
        fw.boot_services.LocateHandle = padded_locate_handle;
        query_extra = c.query_extra;
        list_extra = c.list_extra;
        graphics_outcome got = set_up_graphics();
        EXPECT_EQ(got.status, c.status) << c.what;
        if (c.status == EFI_SUCCESS) {
            // Neither device is on the console, so the first usable one is taken.
            EXPECT_EQ(got.record->width, 640) << c.what;
            EXPECT_EQ(fw.count("HandleProtocol"), 4u) << c.what << ": two handles, each asked twice";
        } else {
            EXPECT_EQ(fw.table(screen_info_table_guid), nullptr) << c.what;
            EXPECT_EQ(fw.count("HandleProtocol"), 0u) << c.what;
        }
        // The first allocation is the record, the second the handle buffer, which has the size the
        // query reported, including bytes that don't make up a whole handle. The count is asserted
        // because the next check reads entry 1.
        ASSERT_EQ(fw.count("AllocatePool"), 2u) << c.what;
        EXPECT_EQ(fw.calls_of("AllocatePool")[1].args, (std::vector<uint64_t>{EfiLoaderData, 8 + c.query_extra}))
            << c.what;
        keep_screen_table(fw);
        EXPECT_THAT(fw.leaks(), IsEmpty()) << c.what;
        EXPECT_THAT(fw.faults, IsEmpty()) << c.what;
    }
}

TEST_F(screen_info, InstallAnEmptyRecord)
{
    screen_info_record *record = install_screen_info_table();
    ASSERT_NE(record, nullptr);
    // The record is zero until setup_screen_from_gop fills it, including the fixed values that
    // record_bytes expects at 0x0F and 0x32.
    EXPECT_EQ(bytes_of(record), std::vector<uint8_t>(64, 0));
    EXPECT_EQ(fw.table(screen_info_table_guid), record);
    // Boot and loader memory may be reused once boot services end, while runtime data is
    // preserved. The kernel reads the record after that point.
    EXPECT_EQ(fw.pool.at(record).type, EfiRuntimeServicesData);
    EXPECT_EQ(fw.pool.at(record).size, 64u);
    EXPECT_EQ(fw.services(), (std::vector<std::string>{"AllocatePool", "InstallConfigurationTable"}));

    // Forgets the installation's calls, so that the indexes 0 and 1 below mean the removal's.
    fw.calls.clear();
    remove_screen_info_table(record);
    EXPECT_EQ(fw.table(screen_info_table_guid), nullptr);
    // The order matters: if the memory were freed first, the configuration table would point to a
    // freed record until the entry was withdrawn.
    ASSERT_EQ(fw.services(), (std::vector<std::string>{"InstallConfigurationTable", "FreePool"}));
    EXPECT_THAT(fw.calls[0].args, ElementsAre(0u)) << "the table withdrawn by NULL";
    EXPECT_THAT(fw.calls[1].args, ElementsAre(reinterpret_cast<uintptr_t>(record)));

    fw.calls.clear();
    // NULL is accepted and makes no firmware call, so a caller may pass on the result of a failed
    // installation without a check.
    remove_screen_info_table(nullptr);
    EXPECT_THAT(fw.calls, IsEmpty());
}

TEST(screen_info_failures, InstallAndRemove)
{
    const struct {
        const char *service;
        // Counted per service from 0. Call 1 of InstallConfigurationTable exists only when the
        // installation itself succeeded.
        unsigned call;       // 0 and 1: the installation's; 2 the removal's InstallConfigurationTable
        bool installed;      // install_screen_info_table gives a record
        bool stays;          // and it is still installed afterwards
    } cases[] = {
        {"AllocatePool", 0, false, false},
        {"InstallConfigurationTable", 0, false, false},
        {"InstallConfigurationTable", 1, true, true},  // the removal fails: the record may not be freed
    };
    for (auto &c : cases) {
        fake_firmware fw;
        fw.fail(c.service, EFI_OUT_OF_RESOURCES, c.call);
        std::string what = std::string(c.service) + " #" + std::to_string(c.call);
        screen_info_record *record = install_screen_info_table();
        EXPECT_EQ(record != nullptr, c.installed) << what;
        // Called even when the installation failed and record is NULL, as the failure-path test
        // does too.
        remove_screen_info_table(record);
        EXPECT_EQ(fw.table(screen_info_table_guid) != nullptr, c.stays) << what;
        // Just one row frees anything: when the first InstallConfigurationTable call fails, the
        // installer gives back the record it had allocated. Without an allocation there is nothing
        // to free, and after a failed removal the firmware still points to the record. The
        // std::string makes == compare the text and not the pointers.
        EXPECT_EQ(fw.count("FreePool"), c.service == std::string("InstallConfigurationTable") && !c.call ? 1u : 0u)
            << what;
        keep_screen_table(fw);
        EXPECT_THAT(fw.leaks(), IsEmpty()) << what;
        EXPECT_THAT(fw.faults, IsEmpty()) << what;
    }
}

TEST(screen_info_failures, EveryFailureGivesEverythingBack)
{
    // One choice of each kind, picked so that the ones that name or search for a mode lead to a
    // switch on the second device: number 2, 800x600 in RGB (also mode 2), and for auto mode 3 at
    // 1280x1024.
    const graphics_options choices[] = {
        {},
        {GRAPHICS_MODE_NUMBER, 2},
        {GRAPHICS_RESOLUTION, 800, 600, 0, 0},
        {GRAPHICS_AUTO},
        {GRAPHICS_LIST},
    };
    for (auto &choice : choices) {
        SCOPED_TRACE("kind " + std::to_string(choice.kind));
        unsigned calls = expect_clean_failure_paths([&](fake_firmware &fw, const injected_failure *failure) {
            // The console device comes second, so both devices are opened and asked about the
            // console before the choice, and a failure can hit either one.
            fake_gop first(fw, "gop0", {rgb(640, 480), bgr(800, 600), rgb(800, 600)}, 0, false);
            fake_gop second(fw, "gop1", {rgb(1024, 768), blt(1920, 1080), rgb(800, 600), bgr(1280, 1024)}, 0, true);
            // Ends the listing's key wait at once; the other choices leave the key unread.
            fw.add_key(0, {0, u'k'});
            graphics_option_record = choice;
            graphics_outcome got = set_up_graphics();
            // A failure ends with no record: the failing call's status, no
            // usable device left, or no table to fill (EFI_OUT_OF_RESOURCES).
            if (!failure)
                EXPECT_EQ(got.status, EFI_SUCCESS);
            else if (got.status != EFI_SUCCESS)
                EXPECT_TRUE(got.status == failure->status || got.status == EFI_NOT_FOUND ||
                            got.status == EFI_OUT_OF_RESOURCES)
                    << status_name(got.status);
            // On success this takes the table down again, so its own two service calls are part of
            // the scenario as well.
            remove_screen_info_table(got.record);
            keep_screen_table(fw);  // a table whose removal failed
        });
        // Guards against a scenario that stops early and so has hardly any calls to fail.
        EXPECT_GT(calls, 5u);
    }
}

}  // namespace
