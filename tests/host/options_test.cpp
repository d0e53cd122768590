// Option parsing: the option table, the tokeniser and the small parsers.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "lib/string.h"
#include "stub/lib/options.h"
#include "tests/host/stub_test.h"

namespace {

// The globals as the options leave them; a record of expected values is a
// stub_globals, whose defaults are the values at load.
stub_globals current_options()
{
    // The expected records do not set the system table pointer, so the snapshot compared with them
    // leaves it out.
    return stub_globals::now_but_system_table();
}

// The texts below write Q for a double quote.
std::string quoted(std::string text)
{
    // The text comes in by value, so the caller's string is untouched. Each Q becomes exactly one
    // quote, so lengths and offsets stay the same, but no table text can contain a literal capital
    // Q.
    for (char &ch : text)
        if (ch == 'Q')
            ch = '"';
    return text;
}

using options = stub_test;

TEST_F(options, TheOptionTable)
{
    // Rows with two `efi=` lists show what carries over: novamap from the first list is cleared by
    // the second, while a log level of 10 and the PCI DMA flag stay set. Within one list
    // no_disable_early_pci_dma wins in either order. A bare `--` ends the parsing, but `--=x` is
    // an ordinary parameter with a value. After `mode=2` and then `auto`, the record has the new
    // kind and still the 2 in width.
    const struct {
        const char *cmdline;
        stub_globals want;
        stub_globals start = {};  // the globals before the options act
    } cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"quiet", {.log_level = 4}},
        {"efi=debug quiet", {.log_level = 4}},
        {"quiet efi=debug", {.log_level = 10}},
        {"  quiet\t", {.log_level = 4}},
        {"quiet=no", {.log_level = 4}},  // the value is not looked at
        {"efi=novamap efi=debug", {.log_level = 10}},
        {"efi=novamap,nochunk", {.opt_nochunk = 1, .opt_novamap = 1}},
        {"efi=nochunk efi=novamap", {.opt_novamap = 1}},
        {"efi=QnovamapQ", {.opt_novamap = 1}},
        {"efi=disable_early_pci_dma", {.opt_disable_pci_dma = 1}},
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {}},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {}},
        {"efi=disable_early_pci_dma efi=debug", {.log_level = 10, .opt_disable_pci_dma = 1}},
        {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", {}},
        {"efi=Debug,NOVAMAP,novamap2", {}},
        {"efi", {}},
        {"efi novamap", {}},
        {"noinitrd", {.opt_noinitrd = 1}},
        {"noinitrd=0", {.opt_noinitrd = 1}},
        {"QnoinitrdQ", {.opt_noinitrd = 1}},
        {"NOINITRD", {}},
        {"noinitrd2 xnoinitrd", {}},
        {"nokaslr", {}, {.opt_nokaslr = 0}},  // the flag is 1 at load
        {"-- noinitrd", {}},
        {"quiet -- noinitrd", {.log_level = 4}},
        {"--=x noinitrd", {.opt_noinitrd = 1}},
        {"video=efifb:list", {.graphics_option_record = {.kind = GRAPHICS_LIST}}},
        {"video=efifb:mode=2 video=efifb:auto", {.graphics_option_record = {.kind = GRAPHICS_AUTO, .width = 2}}},
        {"video=vesa video video=efifb", {}},
        {"video=EFIFB:list", {}},
        {"console=ttyAMA0 root=/dev/vda dtb=x.dtb noinitrd", {.opt_noinitrd = 1}},
        {"a\xa0quiet", {.log_level = 4}},  // 0xA0 is a blank
        {"Qquiet noinitrdQ", {}},          // one token: the name "quiet noinitrd"
    };
    for (auto &c : cases) {
        // Each row starts from its own record and puts back the globals found here, so no option
        // leaks into the next row.
        stub_globals before = stub_globals::now();
        stub_globals start = c.start;
        // The start record holds only the default for this pointer. Without the live value copied
        // in, restore() would overwrite the one the fixture's firmware is reached through.
        start.firmware_system_table = firmware_system_table;
        start.restore();
        std::string text = quoted(c.cmdline);
        EXPECT_EQ(parse_options(text.c_str()), EFI_SUCCESS);
        EXPECT_EQ(current_options(), c.want) << '"' << text << '"';
        EXPECT_EQ(text, quoted(c.cmdline)) << "the command line itself is left as it was";
        before.restore();
    }
}

TEST_F(options, EfiListsClearTheFlagsTheyDoNotName)
{
    // Neither list below names this flag, so it must be back at its load value afterwards. The
    // empty second list also clears nochunk and novamap, which the first one set; the log level
    // and the PCI DMA flag are not cleared that way.
    soft_reserve_off_flag = 1;
    EXPECT_EQ(parse_options("efi=nochunk,novamap,disable_early_pci_dma,debug efi="), EFI_SUCCESS);
    EXPECT_EQ(current_options(), (stub_globals{.log_level = 10, .opt_disable_pci_dma = 1}));
}

TEST_F(options, OnlyTheFirst1023BytesAreParsed)
{
    // With 1017 bytes in front, the blank is byte 1017 and the option takes bytes 1018 to 1022,
    // the last ones that are parsed. One byte more pushes the final "t" to byte 1023, where it is
    // cut off.
    const struct {
        size_t before;  // bytes before the blank that precedes "quiet"
        int32_t log_level;
    } cases[] = {
        {1017, 4},  // "quiet" ends at byte 1022
        {1018, 7},  // "quie" fits, which is no option
    };
    for (auto &c : cases) {
        std::string text = std::string(c.before, 'x') + " quiet";
        EXPECT_EQ(parse_options(text.c_str()), EFI_SUCCESS);
        EXPECT_EQ(log_level, c.log_level) << c.before;
        // Back to the load value: the first row leaves 4 behind, which would make the second row
        // fail.
        log_level = 7;
    }
}

TEST_F(options, TheCopyIsAPoolBufferGivenBack)
{
    // A null command line counts as success and returns before any buffer is asked for.
    EXPECT_EQ(parse_options(nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw.count("AllocatePool"), 0u);

    // Only the next allocation fails; the two parses further down get their buffers. When the copy
    // cannot be made, the error is passed on and no option has taken effect.
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(parse_options("quiet noinitrd"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(current_options(), stub_globals{});

    EXPECT_EQ(parse_options("quiet"), EFI_SUCCESS);
    std::string long_line = "quiet " + std::string(2000, 'x');
    EXPECT_EQ(parse_options(long_line.c_str()), EFI_SUCCESS);
    // The copy: EfiLoaderData, the line's bytes and a NUL, at most 1024.
    auto copies = fw.calls_of("AllocatePool");
    // The failed request is recorded too, as entry 0, so the successful ones are entries 1 and 2.
    // This has to be an ASSERT, because the indexing below needs all three entries.
    ASSERT_EQ(copies.size(), 3u);
    EXPECT_THAT(copies[1].args, testing::ElementsAre(EfiLoaderData, 6));
    EXPECT_THAT(copies[2].args, testing::ElementsAre(EfiLoaderData, 1024));
    // The fixture checks that the buffers went back to the pool.
}

TEST(split_next_param, Tokens)
{
    // A quote hides blanks from the splitter wherever it stands, but it is removed only around the
    // whole token or the whole value: `x=Qy zQ` gives "y z", while `a=bQc dQ` keeps its quotes. An
    // equals sign in first place belongs to the name, so `=x` has no value and `==x` is the name
    // "=" with the value "x". Later equals signs stay in the value, as in `a=b=c`.
    const struct {
        const char *text;
        const char *param;
        const char *value;  // nullptr: none
        const char *rest;   // where the next token starts
    } cases[] = {
        {"foo=bar baz", "foo", "bar", "baz"},
        {"x=Qy zQ w", "x", "y z", "w"},
        {"a=bQc dQ e", "a", "bQc dQ", "e"},
        {"QaQ", "a", nullptr, ""},
        {"Qa=bQ c", "a", "b", "c"},
        {"Qa bQ=c d", "a bQ", "c", "d"},
        {"QxQy z", "xQy", nullptr, "z"},
        {"a=Qb", "a", "b", ""},
        {"a=QQ b", "a", "", "b"},
        {"a=Q", "a", "", ""},
        {"a= b", "a", "", "b"},
        {"=x y", "=x", nullptr, "y"},
        {"==x y", "=", "x", "y"},
        {"a=b=c", "a", "b=c", ""},
        {"Q", "", nullptr, ""},
        {"QQ", "", nullptr, ""},
        {"abc", "abc", nullptr, ""},
        {"abc \t\n def", "abc", nullptr, "def"},
        {"a\xa0" "b c", "a", nullptr, "b c"},
        {"Qa b", "a b", nullptr, ""},  // a quote that never closes
        {"aQ b", "aQ b", nullptr, ""},
        {"a\x85" "b", "a\x85" "b", nullptr, ""},  // 0x85 is no blank
    };
    for (auto &c : cases) {
        std::string text = quoted(c.text);
        // The buffer is exactly the text and its NUL, on the heap, so that AddressSanitizer can
        // report an access past the end. It must outlive the checks, since the name, the value and
        // the rest are read after the call.
        std::unique_ptr<char[]> buf(new char[text.size() + 1]);
        memcpy(buf.get(), text.c_str(), text.size() + 1);
        char *param = nullptr, *value = nullptr;
        char *rest = split_next_param(buf.get(), &param, &value);
        EXPECT_EQ(param, quoted(c.param)) << text;
        // A std::string must not be built from a null pointer, so a value missing against
        // expectation is compared as "(none)" and reported as an ordinary mismatch.
        if (c.value)
            EXPECT_EQ(value ? std::string(value) : "(none)", quoted(c.value)) << text;
        else
            EXPECT_EQ(value, nullptr) << text;
        EXPECT_EQ(rest, quoted(c.rest)) << text;
    }
}

TEST(skip_whitespace, StepsOverTheBlankClass)
{
    // Byte 0 is left out because it would end the text. The byte stands twice in front of the "x",
    // so a blank must be skipped as a run and not just once. Where char is signed, values from
    // 0x80 up arrive negative, and 0xA0 must still count as a blank.
    for (int byte = 1; byte < 256; byte++) {
        char text[] = {static_cast<char>(byte), static_cast<char>(byte), 'x', 0};
        bool blank = (byte >= 0x09 && byte <= 0x0D) || byte == 0x20 || byte == 0xA0;
        EXPECT_EQ(skip_whitespace(text), blank ? text + 2 : text) << byte;
    }
    char empty[] = "";
    EXPECT_EQ(skip_whitespace(empty), empty);
}

TEST(option_list_contains, WholeItemsOnly)
{
    // An item matches only when it fills the whole space between commas or the ends of the list,
    // so neither a prefix nor a suffix is enough. The empty item is found between two adjacent
    // commas, but not in "debug" or in front of it.
    const struct {
        const char *list, *item;
        int want;
    } cases[] = {
        {"x,novamap", "novamap", 1},
        {"a,,novamap,b", "novamap", 1},
        {"novamap", "novamap", 1},
        {"novamapx", "novamap", 0},
        {"nova", "novamap", 0},
        {"no_disable_early_pci_dma", "disable_early_pci_dma", 0},
        {"debug,", "debug", 1},
        {",debug", "debug", 1},
        {"", "debug", 0},
        {"debug", "", 0},
        {"a,,b", "", 1},
    };
    for (auto &c : cases)
        EXPECT_EQ(option_list_contains(c.list, c.item), c.want) << '"' << c.item << "\" in \"" << c.list << '"';
}

TEST(soft_reserve_query, IsTheFlagInverted)
{
    // This test has no fixture, so it saves and restores the globals itself. The first check
    // relies on the flag being 0 on entry.
    stub_globals saved = stub_globals::now();
    EXPECT_EQ(soft_reserve_query(), 1);
    soft_reserve_off_flag = 1;
    EXPECT_EQ(soft_reserve_query(), 0);
    saved.restore();
}

TEST(parse_int_item, OneNumberOfAList)
{
    // The result tells what follows the number: 0 for no number, 1 for a number with no separator
    // after it, 2 for a comma, which is consumed, and 3 for a '-', which is left for the caller.
    // So "5,6" moves the cursor by two bytes and "5-7" by one. Text without a number still stores
    // 0, except for the empty string, which stores nothing.
    const struct {
        const char *text;
        int result;
        bool written;
        int32_t value;
        size_t taken;  // bytes the cursor moved
    } cases[] = {
        {"5", 1, true, 5, 1},
        {"5,6", 2, true, 5, 2},
        {"5-7", 3, true, 5, 1},
        {"-5,", 2, true, -5, 3},
        {"x", 0, true, 0, 0},
        {"", 0, false, 0, 0},
        {"0x10,", 2, true, 16, 5},
        {"7 ", 1, true, 7, 1},
        {"-", 0, true, 0, 1},  // after a lone '-' the cursor stays behind it
        {"-x", 0, true, 0, 1},
        {"010", 1, true, 8, 3},
        {"4294967297", 1, true, 1, 10},  // the low 32 bits
        {"-2147483648", 1, true, INT32_MIN, 11},
    };
    for (auto &c : cases) {
        const char *cursor = c.text;
        // No row expects 1234, so finding it afterwards proves that nothing was written.
        int32_t out = 1234;
        EXPECT_EQ(parse_int_item(&cursor, &out), c.result) << c.text;
        EXPECT_EQ(out, c.written ? c.value : 1234) << c.text;
        EXPECT_EQ(static_cast<size_t>(cursor - c.text), c.taken) << c.text;
        // The second call starts again from the beginning: a null output pointer must change only
        // the storing, not the result.
        cursor = c.text;
        EXPECT_EQ(parse_int_item(&cursor, nullptr), c.result) << c.text;
    }
    const char *none = nullptr;
    EXPECT_EQ(parse_int_item(&none, nullptr), 0);
}

// The slots lie in a heap array of exactly nints entries (one for nints 0),
// so that AddressSanitizer stops a write outside it.
TEST(parse_int_list, NumbersAndRanges)
{
    // A range counts the numbers below its upper end, and the upper end is then read as the next
    // number. With three slots, "1-4,7" therefore counts 3, stores 1 and 2 beside the count, and
    // stops at offset 2 in front of the 4. With nints 0 nothing but the count is stored and the
    // whole text is counted. A number can be stored without being counted, as with "5-3,9".
    const struct {
        const char *text;
        int32_t nints;
        std::vector<int32_t> ints;  // the count, then the values written
        size_t stop;                // where the parse stopped
    } cases[] = {
        {"1,2,3", 10, {3, 1, 2, 3}, 5},
        {"1-4,7", 10, {5, 1, 2, 3, 4, 7}, 5},
        {"1-4,7", 3, {3, 1, 2}, 2},
        {"5-3,9", 10, {0, 5}, 2},
        {"2-2,4", 10, {2, 2, 4}, 5},
        {"1-5", 0, {5}, 3},
        {"1,x", 10, {1, 1, 0}, 2},
        {"-2--1,0", 10, {3, -2, -1, 0}, 7},
        {"1,2,3", 3, {2, 1, 2}, 4},
        {"7", 1, {0}, 0},
        {"", 10, {0}, 0},
        {"1-3", 2, {2, 1}, 2},
        // Ranges longer than an int32_t counts: the count stops at INT32_MAX,
        // and no slot outside the array is written.
        {"-2000-2147483000", 10, {INT32_MAX, -2000, -1999, -1998, -1997, -1996, -1995, -1994, -1993, -1992}, 6},
        {"-2147483648-2147483647", 4, {INT32_MAX, INT32_MIN, INT32_MIN + 1, INT32_MIN + 2}, 12},
        {"0-2147483647,5", 0, {INT32_MAX}, 14},
        {"0-2000000000,0-2000000000", 0, {INT32_MAX}, 25},
        {"0-2000000000,9", 3, {2000000000, 0, 1}, 2},
    };
    for (auto &c : cases) {
        // Slot 0 takes the count even when nints is 0, so the array is never empty.
        size_t slots = c.nints > 0 ? c.nints : 1;
        std::unique_ptr<int32_t[]> ints(new int32_t[slots]);
        for (size_t i = 0; i < slots; i++)
            ints[i] = 0x5a5a5a5a;
        const char *stop = parse_int_list(c.text, c.nints, ints.get());
        std::vector<int32_t> got(ints.get(), ints.get() + std::min(slots, c.ints.size()));
        EXPECT_EQ(got, c.ints) << c.text << " into " << c.nints;
        // Slots behind the expected values must still hold the fill pattern, which shows writes
        // that stay inside the array but were not due.
        for (size_t i = c.ints.size(); i < slots; i++)
            EXPECT_EQ(ints[i], 0x5a5a5a5a) << c.text << ": slot " << i;
        EXPECT_EQ(static_cast<size_t>(stop - c.text), c.stop) << c.text;
    }
}

TEST(parse_size_with_suffix, Units)
{
    // Each suffix multiplies by a further 1024, in either case of the letter. The product is kept
    // to 64 bits: "16E" is 16 times 2^60, or 2^64, which wraps to 0. An unknown letter is left
    // unread, so "3x" ends at offset 1, while a lone "k" is consumed although no digit precedes
    // it.
    const struct {
        const char *text;
        uint64_t value;
        size_t end;
    } cases[] = {
        {"4k", 4096, 2},
        {"4K", 4096, 2},
        {"3m", 3ull << 20, 2},
        {"1G", 1ull << 30, 2},
        {"2t", 2ull << 40, 2},
        {"5P", 5ull << 50, 2},
        {"1E", 1ull << 60, 2},
        {"16E", 0, 3},
        {"0x10m", 1ull << 24, 5},
        {"3x", 3, 1},
        {"1F", 1, 1},
        {"12", 12, 2},
        {"k", 0, 1},
        {"", 0, 0},
    };
    for (auto &c : cases) {
        const char *end = nullptr;
        EXPECT_EQ(parse_size_with_suffix(c.text, &end), c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << c.text;
        EXPECT_EQ(parse_size_with_suffix(c.text, nullptr), c.value) << c.text;
    }
}

}  // namespace
