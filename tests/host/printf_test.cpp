// The stub's formatter: its results against the rules, against the C
// library where both define the same thing, and the bounded buffer.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stub/efi.h"
#include "stub/lib/printf.h"

namespace {

// The whole output (NULs included) with a buffer that is large enough.
template <typename... Args>
std::string format(const char *fmt, Args... args)
{
    // The count excludes the closing NUL, so only a count below 600 means that the whole text
    // fitted.
    char buf[600];
    uint32_t count = stub_snprintf(buf, sizeof buf, fmt, args...);
    EXPECT_LT(count, sizeof buf) << fmt;
    // The count is the full length even when the output was cut, so a count of 600 or more must
    // not reach the string constructor, which would read past buf. The explicit length also keeps
    // NUL bytes that "%c" of 0 puts into the text.
    return std::string(buf, count < sizeof buf ? count : 0);
}

// The buffer after formatting into its first size bytes: '~' marks the bytes
// not written, four of them beyond size.
struct stored {
    uint32_t count;
    std::string bytes;
};

template <typename... Args>
stored into(uint32_t size, const char *fmt, Args... args)
{
    // The string is really size + 4 bytes long while the formatter is told only size, so a write
    // past the limit changes a '~' instead of memory outside the string. With size 0 the result
    // must be the four marks untouched.
    std::string buf(size + 4, '~');
    uint32_t count = stub_snprintf(buf.data(), size, fmt, args...);
    return {count, buf};
}

// Keeps the format beside its result so that check() can name the directive that failed. Only the
// pointer is held, which suits the string literals passed in.
struct formatted {
    const char *fmt;
    std::string text;
};

// The argument types are deduced from the call, so a literal's suffix has to agree with its
// directive: "%lld" needs 2ll, because a plain 2 passes an int.
template <typename... Args>
formatted f(const char *fmt, Args... args)
{
    return {fmt, format(fmt, args...)};
}

struct text_case {
    formatted got;
    std::string want;
};

// The formatting has already happened by the time this runs, while the list was being built.
// EXPECT rather than ASSERT lets one run report each wrong line of the table.
void check(std::initializer_list<text_case> cases)
{
    for (auto &c : cases)
        EXPECT_EQ(c.got.text, c.want) << "format \"" << c.got.fmt << '"';
}

TEST(Formatter, StoresOnlyWhatFitsAndCountsEverything)
{
    // An expected string is size + 4 bytes long, and its explicit length keeps the NULs inside the
    // literal. "ab%scd" with "XY" makes the six characters abXYcd; into 4 bytes go "abX" and a
    // NUL, four marks stay, and the count is still 6.
    const struct {
        stored got;
        uint32_t count;
        std::string bytes;
    } cases[] = {
        {into(0, "abc"), 3, "~~~~"},  // nothing at all
        {into(1, "abc"), 3, std::string("\0~~~~", 5)},
        {into(4, "ab%scd", "XY"), 6, std::string("abX\0~~~~", 8)},
        {into(3, "%5d", 123), 5, std::string("  \0~~~~", 7)},
        {into(8, "ab"), 2, std::string("ab\0~~~~~~~~~", 12)},
        {into(3, "ab"), 2, std::string("ab\0~~~~", 7)},
        {into(2, "ab"), 2, std::string("a\0~~~~", 6)},
        {into(4, "%c%c", 'x', 0), 2, std::string("x\0\0~~~~~", 8)},  // a NUL byte is output too
        {into(3, "%10s|", "ab"), 11, std::string("  \0~~~~", 7)},
        {into(3, "%-10s|", "ab"), 11, std::string("ab\0~~~~", 7)},
        // 4 GiB of output and more: the count stops at its top instead of
        // wrapping around to a short length.
        {into(4, "%*c%*c|", INT32_MAX, 'x', INT32_MAX, 'y'), UINT32_MAX, std::string("   \0~~~~", 8)},
        {into(4, "%*c%*c%*c", INT32_MAX, 'x', INT32_MAX, 'y', 2, 'z'), UINT32_MAX, std::string("   \0~~~~", 8)},
        // A '*' width of INT_MIN has no positive form: it stands for the
        // largest, left-justified (the sign must not take it below INT_MIN).
        {into(4, "%+*d", INT32_MIN, 5), INT32_MAX, std::string("+5 \0~~~~", 8)},
    };
    for (auto &c : cases) {
        EXPECT_EQ(c.got.count, c.count) << c.bytes;
        EXPECT_EQ(c.got.bytes, c.bytes);
    }
}

TEST(Formatter, IntegersFlagsWidthsAndPrecisions)
{
    // A precision switches the '0' flag off: "%010.3d" of 5 is 005 behind seven spaces. Precision
    // 0 with value 0 gives no digits, yet the sign and the width still apply. A negative '*' width
    // means '-' plus its positive value, and '-' beats '0', so "%0*d" with -4 and 7 is a 7
    // followed by three spaces.
    check({
        {f("%d", 0), "0"},
        {f("%.0d", 0), ""},
        {f("%.d", 0), ""},
        {f("%5.0d", 0), "     "},
        {f("%+.0d", 0), "+"},
        {f("%05d", -42), "-0042"},
        {f("% 05d", 5), " 0005"},
        {f("%+ d", 5), "+5"},
        {f("%+u", 5), "5"},
        {f("%+x", 5), "5"},
        {f("%#d", 5), "5"},
        {f("%-05d", 7), "7    "},
        {f("%0-5d", 7), "7    "},
        {f("%010.3d", 5), "       005"},
        {f("%0*d", -4, 7), "7   "},
        {f("%*d", 4, 7), "   7"},
        {f("%.*d", 3, 7), "007"},
        {f("%.*d", -3, 7), "7"},  // a negative precision counts as absent
        {f("%0.*d|%0*d", -1, 7, 3, 7), "7|007"},
        {f("%i", -17), "-17"},
        {f("%d", INT32_MIN), "-2147483648"},
        {f("%u", UINT32_MAX), "4294967295"},
        {f("%x %X", 0xABCDEFu, 0xABCDEFu), "abcdef ABCDEF"},
        {f("%o", 8), "10"},
    });
}

TEST(Formatter, AlternateForms)
{
    // The prefix is part of the width: "%#08x" of 255 is "0x" and six digits. Zero keeps its "0x"
    // unless precision 0 removes the digit too. For octal, '#' only guarantees a leading zero, so
    // "%#.5o" of 8 stays 00010, where the precision has already supplied one.
    check({
        {f("%#x", 0), "0x0"},
        {f("%#.0x", 0), ""},
        {f("%#5x", 0), "  0x0"},
        {f("%#08x", 255), "0x0000ff"},
        {f("%#8x", 255), "    0xff"},
        {f("%-#8x|", 255), "0xff    |"},
        {f("%#X", 0xABC), "0XABC"},
        {f("%#o", 8), "010"},
        {f("%#o", 0), "0"},
        {f("%#.0o", 0), "0"},
        {f("%#.5o", 8), "00010"},
        {f("%#3.2o", 8), "010"},
        {f("%#u", 5), "5"},
    });
}

TEST(Formatter, Pointers)
{
    // A pointer prints as hexadecimal with at least eight digits, and "0x" appears only with '#'.
    // A given precision replaces the eight, so "%.4p" of 0x12345 shows just its five digits. The
    // sign flags change nothing. The "%d" after "%llp" must still find its 5, which it would miss
    // if "ll" made the pointer take up two arguments.
    check({
        {f("%p", reinterpret_cast<void *>(0x1234)), "00001234"},
        {f("%p", nullptr), "00000000"},
        {f("%#p", reinterpret_cast<void *>(0x1234)), "0x00001234"},
        {f("%.4p", reinterpret_cast<void *>(0x12345)), "12345"},
        {f("%.0p", nullptr), ""},
        {f("%#.0p", nullptr), ""},
        {f("%+p|% p", reinterpret_cast<void *>(1), reinterpret_cast<void *>(2)), "00000001|00000002"},
        {f("%012p", reinterpret_cast<void *>(0xAB)), "0000000000ab"},
        {f("%llp|%d", reinterpret_cast<void *>(0xAB), 5), "000000ab|5"},  // one 32-bit argument
    });
}

TEST(Formatter, Qualifiers)
{
    // The value is cut to the qualifier's size first and given its sign afterwards: 0x18765 under
    // "h" becomes 0x8765, which is 34661, and less 65536 that is -30875. In "%d %lld %d" the last
    // value comes out right only if the middle one takes exactly 64 bits from the argument list.
    check({
        {f("%hd", 0x18765), "-30875"},
        {f("%hhd", 0x1FF), "-1"},
        {f("%hu", -1), "65535"},
        {f("%hhu", -1), "255"},
        {f("%hhx", 0x1FF), "ff"},
        {f("%ld", -5L), "-5"},
        {f("%lld", INT64_MIN), "-9223372036854775808"},
        {f("%llu", UINT64_MAX), "18446744073709551615"},
        {f("%llo", UINT64_MAX), "1777777777777777777777"},
        {f("%llx", 0x123456789ABCDEF0ull), "123456789abcdef0"},
        {f("%d %lld %d", 1, 2ll, 3), "1 2 3"},
        {f("%.0hhu|%.0hhu", 0, 24), "|24"},
    });
}

TEST(Formatter, NarrowText)
{
    // A typed pointer, because a bare nullptr would deduce std::nullptr_t instead of a character
    // pointer.
    const char *null_text = nullptr;
    // "(null)" is printed whole or not at all: it needs six characters, so precision 5 gives
    // nothing and 6 gives all of it. Precision counts bytes here, and the '0' flag pads text with
    // spaces. For "%c" a zero is a real output byte, so the expected string needs an explicit
    // length of 1.
    check({
        {f("%s", null_text), "(null)"},
        {f("%ls", null_text), "(null)"},
        {f("%.5s|%.5ls", null_text, null_text), "|"},
        {f("%.6s", null_text), "(null)"},
        {f("%10s", null_text), "    (null)"},
        {f("%05s", "ab"), "   ab"},
        {f("%-4s|", "ab"), "ab  |"},
        {f("%.2s", "hello"), "he"},
        {f("%.*s", -1, "hello"), "hello"},
        {f("%.3s", "\xc3\xa9\xc3\xa9"), "\xc3\xa9\xc3"},  // may cut a character
        {f("%hs|%lls|%hhs", "a", "b", "c"), "a|b|c"},
        {f("%c", 0), std::string(1, '\0')},
        {f("%05c", 'x'), "    x"},
        {f("%.0c", 'A'), "A"},
        {f("%hc%llc%hhc", 'a', 'b', 'c'), "abc"},
        {f("%c", 0x141), "A"},  // the low byte
    });
}

TEST(Formatter, Utf16Text)
{
    // A surrogate pair for U+1F600, four bytes in UTF-8. The arrays below end in 0, which is what
    // stops "%ls".
    const CHAR16 smile[] = {0xD83D, 0xDE00, 0};
    const CHAR16 high_then_a[] = {0xD83D, 'A', 0};
    const CHAR16 low_then_a[] = {0xDE00, 'A', 0};
    // The first 0xD800 has no partner and becomes U+FFFD; the second pairs with 0xDC00 and gives
    // U+10000.
    const CHAR16 high_high_low[] = {0xD800, 0xD800, 0xDC00, 0};
    const CHAR16 lone_high[] = {0xD800, 0};
    const CHAR16 lone_low[] = {0xDC00, 0};
    const CHAR16 e_acute[] = {0x00E9, 0};
    const CHAR16 ab_high[] = {'A', 'B', 0xD800, 0};
    const CHAR16 h_e_acute[] = {'h', 0x00E9, 0};
    const CHAR16 euro[] = {0x20AC, 0};
    // Width and precision count UTF-8 bytes, so "%6ls" of the three-byte "h\xc3\xa9" gets three
    // spaces. A high surrogate needs room for four bytes even when it ends up as the three-byte
    // U+FFFD: lone_high is dropped at precision 3, while lone_low fits. That is also why precision
    // 5 stops ab_high after "AB", as 2 + 4 is 6. "%lc" of 0 prints nothing, unlike "%c" of 0.
    check({
        {f("%lc", 0), ""},
        {f("%3lc", 0), "   "},
        {f("%lc", 0xE9), "\xc3\xa9"},
        {f("%lc", 0x10041), "A"},  // the low 16 bits
        {f("%5lc", 0xD800), "  \xef\xbf\xbd"},
        {f("%.0lc", 'x'), "x"},  // precision ignored
        {f("%ls", smile), "\xf0\x9f\x98\x80"},
        {f("%ls", high_then_a), "\xef\xbf\xbd" "A"},
        {f("%ls", low_then_a), "\xef\xbf\xbd" "A"},
        {f("%ls", high_high_low), "\xef\xbf\xbd\xf0\x90\x80\x80"},
        {f("%ls", euro), "\xe2\x82\xac"},
        {f("%.3ls", smile), ""},
        {f("%.4ls", smile), "\xf0\x9f\x98\x80"},
        {f("%.3ls", lone_high), ""},
        {f("%.4ls", lone_high), "\xef\xbf\xbd"},
        {f("%.3ls", lone_low), "\xef\xbf\xbd"},
        {f("%.1ls", e_acute), ""},
        {f("%.*ls", 5, ab_high), "AB"},
        {f("%6ls", h_e_acute), "   h\xc3\xa9"},
        {f("%-6ls|", h_e_acute), "h\xc3\xa9   |"},
        {f("%lls", "narrow"), "narrow"},
    });
}

// A UTF-8 sequence that would not end before the buffer's last byte is not
// begun: its first place gets a NUL and the rest stays as it was.
TEST(Formatter, Utf16NeverCutInsideACharacter)
{
    const CHAR16 e_euro[] = {0x00E9, 0x20AC, 0};
    const CHAR16 smile[] = {0xD83D, 0xDE00, 0};
    // The last byte inside size gets a NUL as well, whatever was skipped before it. With "a%lsb",
    // smile and size 5, 'a' fills byte 0 and the four-byte character would need bytes 1 to 4, but
    // 4 is reserved. So byte 1 becomes NUL, 2 and 3 keep their marks, and 4 is NUL. The count
    // still covers the whole text, 1 + 4 + 1.
    const struct {
        stored got;
        uint32_t count;
        std::string bytes;
    } cases[] = {
        {into(16, "a%lsb", e_euro), 7, std::string("a\xc3\xa9\xe2\x82\xac" "b\0~~~~~~~~~~~~", 20)},
        {into(4, "a%lsb", e_euro), 7, std::string("a\xc3\xa9\0~~~~", 8)},
        {into(3, "a%lsb", e_euro), 7, std::string("a\0\0~~~~", 7)},
        {into(6, "a%lsb", smile), 6, std::string("a\xf0\x9f\x98\x80\0~~~~", 10)},
        {into(5, "a%lsb", smile), 6, std::string("a\0~~\0~~~~", 9)},
        {into(3, "%lc", 0xE9), 2, std::string("\xc3\xa9\0~~~~", 7)},
        {into(2, "%lc", 0xE9), 2, std::string("\0\0~~~~", 6)},
    };
    for (auto &c : cases) {
        EXPECT_EQ(c.got.count, c.count);
        EXPECT_EQ(c.got.bytes, c.bytes);
    }
}

TEST(Formatter, UnknownConversionEndsTheOutput)
{
    // Output stops at the directive's '%', and the count covers only what came before it, so in
    // "x%d%jd%d" the last "%d" is not reached. "%%" is literal only when nothing stands between
    // the two signs: "%5%" and "%-3%" count as unknown. Mixed qualifiers such as "hl" do too.
    const struct {
        stored got;
        uint32_t count;
        std::string text;
    } cases[] = {
        {into(16, "a%5%b"), 1, "a"},
        {into(16, "a%fb"), 1, "a"},
        {into(16, "a%"), 1, "a"},
        {into(16, "%hld", 5), 0, ""},
        {into(16, "%-3%"), 0, ""},
        {into(16, "x%d%jd%d", 1, 2, 3), 2, "x1"},
        {into(16, "%%%d%%", 7), 3, "%7%"},
        {into(16, "%n", nullptr), 0, ""},
    };
    for (auto &c : cases) {
        EXPECT_EQ(c.got.count, c.count) << c.text;
        // One byte more than the text is compared, so the closing NUL is checked too. Building the
        // expected string from c_str() with size() + 1 copies its terminator as an ordinary byte.
        EXPECT_EQ(c.got.bytes.substr(0, c.text.size() + 1), std::string(c.text.c_str(), c.text.size() + 1));
    }
}

TEST(Formatter, TheModeListLine)
{
    // "%.0hhu" lets one format serve both kinds of mode: a depth of 0 prints nothing behind a name
    // such as "rgb", and a depth of 24 prints behind an empty name.
    const char *line = "Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n";
    EXPECT_EQ(format(line, 3, '*', ' ', 1024, 768, "rgb", 0), "Mode   3 * : Resolution 1024x768-rgb\n");
    EXPECT_EQ(format(line, 12, ' ', '-', 800, 600, "", 24), "Mode  12  -: Resolution 800x600-24\n");
}

// Every directive of the integer conversions that the C library defines the
// same way, over flags, widths, precisions, qualifiers and values. The
// alternate form of 'x' and 'X' of zero differs by design ("0x0") and is left
// out.
TEST(Formatter, IntegersAgreeWithTheCLibrary)
{
    const char *flag_sets[] = {"", "-", "+", " ", "#", "0", "-+", "+ 0", "#0", "-#", "0 ", "+#0", "-0 #"};
    const char *widths[] = {"", "1", "5", "12", "22"};
    const char *precisions[] = {"", ".", ".0", ".1", ".3", ".12", ".21"};
    const char *qualifiers[] = {"", "h", "hh", "l"};
    const int32_t values[] = {0, 1, 7, -1, -42, 255, 0x12345, 99999, INT32_MIN, INT32_MAX};
    const uint64_t wide_values[] = {0, 1, UINT64_MAX, 0x8000000000000000ull, 9999999999999999999ull, 10000000000ull};
    unsigned compared = 0;
    for (const char *flags : flag_sets) {
        for (const char *width : widths) {
            for (const char *precision : precisions) {
                for (char conversion : std::string("diouxX")) {
                    bool alt_hex = strchr(flags, '#') && (conversion == 'x' || conversion == 'X');
                    for (const char *qualifier : qualifiers) {
                        // The brackets make padding on either side visible when a comparison
                        // fails.
                        std::string fmt = std::string("[%") + flags + width + precision + qualifier + conversion + "]";
                        for (int32_t v : values) {
                            // The zero test must look at the value as it will be printed:
                            // INT32_MIN is not zero, but under "h" or "hh" its low bits are, and C
                            // then omits the prefix.
                            uint32_t reduced = qualifier[0] == 'h' ? (qualifier[1] ? v & 0xFF : v & 0xFFFF) : v;
                            if (alt_hex && reduced == 0)
                                continue;
                            char want[64];
                            snprintf(want, sizeof want, fmt.c_str(), v);
                            // ASSERT stops at the first difference; one wrong rule could otherwise
                            // be reported thousands of times.
                            ASSERT_EQ(format(fmt.c_str(), v), want) << fmt << " of " << v;
                            compared++;
                        }
                    }
                    // "ll" has its own loop because it reads a 64-bit argument, which the int32_t
                    // values cannot supply.
                    std::string fmt = std::string("[%") + flags + width + precision + "ll" + conversion + "]";
                    for (uint64_t v : wide_values) {
                        if (alt_hex && v == 0)
                            continue;
                        char want[64];
                        snprintf(want, sizeof want, fmt.c_str(), v);
                        ASSERT_EQ(format(fmt.c_str(), v), want) << fmt << " of " << v;
                        compared++;
                    }
                }
            }
        }
    }
    // Guards against loops that compare nothing. 13 flag sets, 5 widths, 7 precisions and 6
    // conversions are 2,730 formats, each with 40 narrow and 6 wide values: 125,580 comparisons
    // before the zeros are skipped.
    EXPECT_GT(compared, 100000u);
}

// The division-free decimal conversion, against the C library's, on values
// whose 16-bit parts sit at the edges of the folding and on random ones.
TEST(Formatter, DecimalDigitsOfEverySize)
{
    // The fixed seed gives the same values in each run, so a failure can be repeated.
    std::mt19937_64 random(20240501);
    const uint32_t parts[] = {0, 1, 9, 10, 9999, 10000, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF};
    std::vector<uint64_t> values;
    for (uint32_t a : parts)
        for (uint32_t b : parts)
            for (uint32_t c : parts)
                for (uint32_t d : parts)
                    values.push_back(uint64_t(a) << 48 | uint64_t(b) << 32 | uint64_t(c) << 16 | d);
    // The bound keeps p * 10 within 64 bits. The last p is 10^18, whose p * 10 - 1 is nineteen
    // nines. The values around a power of ten are where the number of digits changes.
    for (uint64_t p = 1; p && p <= UINT64_MAX / 10; p *= 10)
        for (uint64_t v : {p - 1, p, p + 1, p * 10 - 1})
            values.push_back(v);
    for (int i = 0; i < 64; i++)
        for (uint64_t v : {uint64_t(1) << i, (uint64_t(1) << i) - 1})
            values.push_back(v);
    // The random shift of 0 to 63 bits spreads the values over all lengths; unshifted, nearly all
    // would have 19 or 20 digits.
    for (int i = 0; i < 200000; i++)
        values.push_back(random() >> (random() % 64));
    for (uint64_t v : values) {
        char want[32];
        // The cast matters because uint64_t may be unsigned long on the host, while "%llu" takes
        // unsigned long long.
        snprintf(want, sizeof want, "%llu", static_cast<unsigned long long>(v));
        ASSERT_EQ(format("%llu", v), want);
    }
    for (uint32_t v = 0; v < 200000; v++) {
        char want[16];
        snprintf(want, sizeof want, "%u", v);
        ASSERT_EQ(format("%u", v), want);
    }
}

TEST(Formatter, FourDigitGroups)
{
    char digits[8];
    for (uint32_t x = 0; x <= 9999; x++) {
        char want[8];
        snprintf(want, sizeof want, "%04u", x);
        // The pointer passed is the end of the group: the four digits go in front of it, with
        // leading zeros, and the same pointer comes back. So 5 leaves "0005" in digits.
        ASSERT_EQ(put_4_digits(digits + 4, x), digits + 4);
        ASSERT_EQ(std::string(digits, 4), want);
    }
    // The reciprocal division is exact up to the largest sum the decimal
    // conversion forms (1,125,520,955) and a little beyond: check it on both
    // sides of every multiple of 10000.
    for (uint32_t q = 0; q <= 112885; q++) {
        // The first and last x that share a quotient. For a quotient that does not fall as x
        // grows, being right at both ends settles the values between them.
        for (uint32_t x : {q * 10000, q * 10000 + 9999}) {
            char want[8];
            snprintf(want, sizeof want, "%04u", x % 10000);
            // One call does both halves of the division: it returns the quotient and writes the
            // remainder as four digits. For 19999 it returns 1 and writes "9999".
            ASSERT_EQ(put_4_digits_divmod(digits + 4, x), x / 10000) << x;
            ASSERT_EQ(std::string(digits, 4), want) << x;
        }
    }
}

}  // namespace
