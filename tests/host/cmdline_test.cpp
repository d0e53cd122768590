// The command line from the load options. The options always lie in a heap
// buffer of exactly LoadOptionsSize bytes with nothing behind it, so that
// AddressSanitizer stops any read past them.
#include <string.h>

#include <memory>
#include <string>

#include "stub/lib/cmdline.h"
#include "tests/host/stub_test.h"

namespace {

struct converted {
    std::string text;
    int32_t cmdline_size;
    std::u16string log;
};

class cmdline : public stub_test {
  protected:
    // The units as load options of size bytes (by default their own size).
    converted convert(const std::u16string &units, int64_t size = -1)
    {
        uint32_t bytes = static_cast<uint32_t>(size < 0 ? units.size() * 2 : size);
        std::unique_ptr<uint8_t[]> options(new uint8_t[bytes]);
        memcpy(options.get(), units.data(), std::min<size_t>(bytes, units.size() * 2));
        EFI_LOADED_IMAGE_PROTOCOL image = {};
        image.LoadOptions = options.get();
        image.LoadOptionsSize = bytes;
        return convert(&image);
    }

    converted convert(EFI_LOADED_IMAGE_PROTOCOL *image)
    {
        fw.output_calls.clear();
        int32_t cmdline_size = -7;
        char *line = load_options_to_cmdline(image, &cmdline_size);
        if (!line) {
            ADD_FAILURE() << "no command line";
            return {};
        }
        EXPECT_EQ(fw.pool.at(line).size, static_cast<size_t>(cmdline_size));
        EXPECT_EQ(fw.pool.at(line).type, EfiLoaderData);
        EXPECT_LT(strnlen(line, cmdline_size), static_cast<size_t>(cmdline_size));
        converted result = {line, cmdline_size, fw.output()};
        fw.take_back(line);
        return result;
    }
};

std::u16string operator*(const std::u16string &text, size_t n)
{
    std::u16string out;
    for (size_t i = 0; i < n; i++)
        out += text;
    return out;
}

const std::u16string a = u"a", b = u"b", c = u"c", quote = u"\"", blank = u" ";

std::u16string cut_line(int n)
{
    std::string text = "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(n) + " bytes\r\n";
    return std::u16string(text.begin(), text.end());
}

TEST_F(cmdline, TheTextUpToItsEnd)
{
    const struct {
        std::u16string units;
        int64_t size;  // bytes of load options, -1: the units' own
        std::string text;
        int32_t cmdline_size;
    } cases[] = {
        {u"", -1, "", 1},
        {u"a", 0, "", 1},
        {u"a", 1, "", 1},  // half a unit is none
        {u"abcdef", 7, "abc", 4},
        {u"ab\ncd", -1, "ab", 3},
        {std::u16string(u"ab\0cd", 5), -1, "ab", 3},
        {u"ab\rcd", -1, "ab\rcd", 6},  // a carriage return is a blank, not an end
        {u"quiet efi=debug", -1, "quiet efi=debug", 16},
        {u"a\u00e9", -1, "a\xc3\xa9", 4},
        {u"\u20ac", -1, "\xe2\x82\xac", 4},
        {u"\U0001F600", -1, "\xf0\x9f\x98\x80", 5},
        {u"\xd800" u"a", -1, "\xef\xbf\xbd" "a", 5},
        {u"\xdc00", -1, "\xef\xbf\xbd", 4},
        {u"a\xd800", -1, "a", 2},  // a high surrogate as the last unit: the text ends before it
        {u"\xd800\xd801\xdc00" u"b", -1, "\xef\xbf\xbd\xf0\x90\x90\x80" "b", 9},
        // A lone high surrogate as the last character counted is left out,
        // while the buffer keeps its place.
        {u"\xd800\n", -1, "", 4},
        {u"x\xd800", 4, "x", 2},
    };
    for (auto &c : cases) {
        converted got = convert(c.units, c.size);
        EXPECT_EQ(got.text, c.text);
        EXPECT_EQ(got.cmdline_size, c.cmdline_size) << got.text;
        EXPECT_EQ(got.log, u"");
    }
}

TEST_F(cmdline, LongTextsAreCutBeforeTheirLastBlankOutsideQuotes)
{
    const std::u16string quoted = quote + a * 100 + blank + b * 1000 + quote;
    const struct {
        std::u16string units;
        std::string text;  // empty: cut to nothing
        int cut;           // the number of the error line, -1: none
    } cases[] = {
        {a * 1023, std::string(1023, 'a'), -1},
        {a * 1021 + u"\u00e9", std::string(1021, 'a') + "\xc3\xa9", -1},
        {a * 1022 + u"\u00e9", "", 0},
        {a * 1024, "", 0},
        {a * 500 + blank + b * 600, std::string(500, 'a'), 500},
        {a * 1023 + blank + b, std::string(1023, 'a'), 1023},
        {blank + a * 1100, "", 0},
        {a * 300 + blank + a * 300 + blank + a * 600, std::string(300, 'a') + " " + std::string(300, 'a'), 601},
        // Blanks inside double quotes make no cut point.
        {quoted, "", 0},
        {u"x" + blank + quoted, "x", 1},
        {quote + a * 10 + blank + b * 10 + quote + blank + c * 1100,
         "\"" + std::string(10, 'a') + " " + std::string(10, 'b') + "\"", 23},
        {quote + a * 10 + quote + blank + quote + blank + c * 1100, "\"aaaaaaaaaa\"", 12},
        // A tab is a blank; a no-break space is not.
        {a * 10 + u"\t" + b * 1100, std::string(10, 'a'), 10},
        {a * 10 + u"\u00a0" + b * 1100, "", 0},
        // The character that crosses the limit counts whole.
        {a * 1021 + u"\u20ac", "", 0},
        {a * 1020 + blank + u"\u20ac", std::string(1020, 'a'), 1020},
        {a * 1019 + blank + u"\U0001F600", std::string(1019, 'a'), 1019},
        {a * 1019 + blank + u"\xd800" + u"x", std::string(1019, 'a'), 1019},
        // The cut leaves out a lone high surrogate before the blank.
        {a * 10 + u"\xd800" + blank + b * 1100, std::string(10, 'a'), 13},
    };
    for (auto &c : cases) {
        converted got = convert(c.units);
        EXPECT_EQ(got.text, c.text) << c.units.size() << " units";
        EXPECT_EQ(got.cmdline_size, c.cut < 0 ? static_cast<int32_t>(c.text.size() + 1) : c.cut + 1);
        EXPECT_EQ(got.log, c.cut < 0 ? u"" : cut_line(c.cut)) << c.units.size() << " units";
    }
}

TEST_F(cmdline, NoLoadOptions)
{
    EFI_LOADED_IMAGE_PROTOCOL image = {};
    image.LoadOptionsSize = 40;
    converted got = convert(&image);
    EXPECT_EQ(got.text, "");
    EXPECT_EQ(got.cmdline_size, 1);
}

TEST_F(cmdline, PoolFailureGivesNull)
{
    const CHAR16 units[] = u"quiet";
    EFI_LOADED_IMAGE_PROTOCOL image = {};
    image.LoadOptions = const_cast<CHAR16 *>(units);
    image.LoadOptionsSize = sizeof units;
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    int32_t cmdline_size = -7;
    EXPECT_EQ(load_options_to_cmdline(&image, &cmdline_size), nullptr);
    EXPECT_EQ(cmdline_size, -7);
}

TEST_F(cmdline, AdjustingTheLoadOptionsChangesNothing)
{
    const CHAR16 units[] = u"dtb=x";
    const void *options = units;
    uint32_t size = sizeof units;
    adjust_load_options(&options, &size);
    EXPECT_EQ(options, units);
    EXPECT_EQ(size, sizeof units);
}

}  // namespace
