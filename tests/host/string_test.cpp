// The image's own string and memory routines, as built for the image (renamed
// tovra_* beside the C library's).
#include <ctype.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/support.h"

extern "C" {
// The tests run the image's string, number and character-class routines in a host process and hold
// each to a table of expected results or to a reference, either a byte-by-byte loop or the C
// library. The tovra_ names let both sets be linked and called side by side. Apart from the
// fortify test, which uses the shared host_image state and has to reset it first, the tests keep
// their data local and can run in any order.
void *tovra_memcpy(void *, const void *, size_t);
void *tovra_memmove(void *, const void *, size_t);
void *tovra_memset(void *, int, size_t);
int tovra_memcmp(const void *, const void *, size_t);
void *tovra_memchr(const void *, int, size_t);
size_t tovra_strlen(const char *);
size_t tovra_strnlen(const char *, size_t);
int tovra_strcmp(const char *, const char *);
int tovra_strncmp(const char *, const char *, size_t);
char *tovra_strchr(const char *, int);
char *tovra_strrchr(const char *, int);
char *tovra_strstr(const char *, const char *);
void *tovra___memcpy_chk(void *, const void *, size_t, size_t);
void *tovra___memset_chk(void *, int, size_t, size_t);
int has_prefix(const char *, const char *);
uint64_t parse_u64(const char *, const char **, unsigned);
int32_t parse_s32(const char *, const char **, unsigned);
extern const uint8_t ctype_table[256];
}

namespace {

// Reduces a comparison result to -1, 0 or 1, since memcmp and strcmp promise only a sign: -37
// gives 0 - 1 = -1. It does not negate v, so INT_MIN is no special case.
int sign(int v)
{
    return (v > 0) - (v < 0);
}

// The bytes run 1, 8, 15 and so on, modulo 256. As 7 is odd, no value repeats within 256 bytes, so
// in these short buffers a byte taken from a wrong offset always shows.
std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 7 + 1);
    return v;
}

// Every length and every pair of misalignments, against a byte-by-byte copy.
TEST(Memory, CopyAndSetAtEveryAlignment)
{
    for (size_t dst_off = 0; dst_off < 4; ++dst_off) {
        for (size_t src_off = 0; src_off < 4; ++src_off) {
            for (size_t n = 0; n < 70; ++n) {
                auto src = pattern(n + 8);
                // The 0xee filler guards both sides of the written span: dst_off bytes before it
                // and at least 13 after it. Comparing whole vectors therefore also catches a write
                // outside the span.
                std::vector<uint8_t> dst(n + 16, 0xee), want = dst;
                for (size_t i = 0; i < n; ++i)
                    want[dst_off + i] = src[src_off + i];
                EXPECT_EQ(tovra_memcpy(dst.data() + dst_off, src.data() + src_off, n), dst.data() + dst_off);
                // ASSERT ends the test at the first bad combination; otherwise one defect could
                // report up to 4 * 4 * 70 times.
                ASSERT_EQ(dst, want) << "memcpy n=" << n << " dst+" << dst_off << " src+" << src_off;

                std::vector<uint8_t> set(n + 16, 0xee), set_want = set;
                for (size_t i = 0; i < n; ++i)
                    set_want[dst_off + i] = 0x5a;
                // Only the low byte of the int may be stored: 0x15a & 0xff is 0x5a.
                EXPECT_EQ(tovra_memset(set.data() + dst_off, 0x15a, n), set.data() + dst_off);
                ASSERT_EQ(set, set_want) << "memset n=" << n << " +" << dst_off;
            }
        }
    }
}

TEST(Memory, MoveHandlesOverlapBothWays)
{
    // The 30 source bytes start at 20 and each shift is shorter than 30, so the spans always
    // overlap. Negative shifts need a copy from the front, positive ones from the back: at shift 1
    // a forward bytewise copy would spread byte 20 over the whole span. The targets, 11 to 40 up
    // to 37 to 66, stay inside the 80 bytes.
    for (int shift : {-9, -4, -1, 1, 3, 4, 17}) {
        auto buf = pattern(80);
        auto want = buf;
        memmove(want.data() + 20 + shift, want.data() + 20, 30);
        tovra_memmove(buf.data() + 20 + shift, buf.data() + 20, 30);
        EXPECT_EQ(buf, want) << "shift " << shift;
    }
}

TEST(Memory, CompareAndSearch)
{
    struct {
        const char *a, *b;
        size_t n;
        int want;
    } cases[] = {
        {"abc", "abc", 3, 0}, {"abc", "abd", 3, -1}, {"abd", "abc", 3, 1},
        {"\x80", "\x7f", 1, 1},  // bytes compare unsigned
        {"abc", "xyz", 0, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(sign(tovra_memcmp(c.a, c.b, c.n)), c.want) << c.a << " " << c.b;

    const char text[] = "abcabc";
    EXPECT_EQ(tovra_memchr(text, 'c', 6), text + 2);
    // The limit of 2 ends the search just before the first 'c', at index 2.
    EXPECT_EQ(tovra_memchr(text, 'c', 2), nullptr);
    EXPECT_EQ(tovra_memchr(text, 0x100 + 'b', 6), text + 1);  // the low byte counts
}

TEST(Strings, LengthsAndComparisons)
{
    EXPECT_EQ(tovra_strlen(""), 0u);
    EXPECT_EQ(tovra_strlen("tovra"), 5u);
    EXPECT_EQ(tovra_strnlen("tovra", 3), 3u);
    EXPECT_EQ(tovra_strnlen("tovra", 9), 5u);
    EXPECT_EQ(tovra_strnlen("tovra", 0), 0u);

    // n applies to strncmp alone, so cmp and ncmp part where n ends before the first difference,
    // as for "abc" and "abd" with n = 2.
    struct {
        const char *a, *b;
        size_t n;
        int cmp, ncmp;
    } cases[] = {
        {"", "", 5, 0, 0},
        {"abc", "abc", 9, 0, 0},  // stops after the shared NUL
        {"abc", "abd", 2, -1, 0},
        {"abd", "abc", 3, 1, 1},
        {"ab", "abc", 3, -1, -1},
        {"abc", "ab", 3, 1, 1},
        {"\xe9", "e", 1, 1, 1},  // unsigned: 0xe9 above 'e'
        {"x", "y", 0, -1, 0},    // n = 0 gives 0
    };
    for (auto &c : cases) {
        EXPECT_EQ(sign(tovra_strcmp(c.a, c.b)), c.cmp) << '"' << c.a << "\" \"" << c.b << '"';
        // Compared without sign(), unlike strcmp above: tovra_strncmp is held to exactly -1, 0 or
        // 1, not to a byte difference such as 0xe9 - 0x65.
        EXPECT_EQ(tovra_strncmp(c.a, c.b, c.n), c.ncmp) << '"' << c.a << "\" \"" << c.b << "\" " << c.n;
    }
}

TEST(Strings, Searches)
{
    const char text[] = "efi=debug,nochunk";
    EXPECT_EQ(tovra_strchr(text, '='), text + 3);
    EXPECT_EQ(tovra_strchr(text, 'z'), nullptr);
    // The terminating NUL counts as part of the string, so a search for it finds the end and not
    // null.
    EXPECT_EQ(tovra_strchr(text, '\0'), text + strlen(text));
    EXPECT_EQ(tovra_strrchr(text, 'e'), text + 5);
    EXPECT_EQ(tovra_strrchr(text, 'z'), nullptr);
    EXPECT_EQ(tovra_strrchr(text, '\0'), text + strlen(text));
    EXPECT_EQ(tovra_strstr(text, "chunk"), text + 12);
    EXPECT_EQ(tovra_strstr(text, "debug,"), text + 4);
    // The first five characters match up to the end of text; the search has to stop at the NUL
    // there.
    EXPECT_EQ(tovra_strstr(text, "chunks"), nullptr);
    EXPECT_EQ(tovra_strstr(text, ""), text);
    EXPECT_EQ(tovra_strstr("", ""), static_cast<const char *>(""));
    EXPECT_EQ(tovra_strstr("", "a"), nullptr);

    EXPECT_EQ(has_prefix("video=efifb:list", "video="), 1);
    EXPECT_EQ(has_prefix("video", "video="), 0);
    EXPECT_EQ(has_prefix("Video=", "video="), 0);
    EXPECT_EQ(has_prefix("anything", ""), 1);
}

// Base 0 lets the text choose: "0x" and a hex digit mean 16, another leading '0' means 8, anything
// else 10. The taken count tells a parsed zero from no number at all: "0" and "" both give 0, but
// take 1 and 0 bytes.
struct number_case {
    const char *text;
    unsigned base;
    uint64_t value;
    size_t taken;  // bytes up to *end
};

TEST(Numbers, ParseU64)
{
    const number_case cases[] = {
        {"0", 0, 0, 1},
        {"123", 0, 123, 3},
        {"0x1f", 0, 0x1f, 4},
        {"0X1F", 0, 0x1f, 4},
        {"0xg", 0, 0, 1},          // no hex digit after "0x": octal, the '0' taken
        {"0x", 0, 0, 1},
        {"0777", 0, 0777, 4},
        {"089", 0, 0, 1},          // octal stops at 8
        {"0x1f", 16, 0x1f, 4},
        {"0xg", 16, 0, 0},         // base 16 steps over "0x" blindly; nothing taken
        {"ff", 16, 0xff, 2},
        {"FfZ", 16, 0xff, 2},
        {"12abc", 10, 12, 2},
        {"z", 36, 0, 0},           // letters past f are no digits
        {"101", 2, 5, 3},
        {" 12", 0, 0, 0},          // no blanks skipped
        {"-5", 0, 0, 0},           // no sign read
        {"+5", 0, 0, 0},
        {"18446744073709551615", 10, UINT64_MAX, 20},
        {"18446744073709551616", 10, 0, 20},  // modulo 2^64
        {"0x123456789abcdef0", 0, 0x123456789abcdef0ull, 18},
        {"", 0, 0, 0},
    };
    for (auto &c : cases) {
        const char *end = nullptr;
        EXPECT_EQ(parse_u64(c.text, &end, c.base), c.value) << '"' << c.text << "\" base " << c.base;
        // The end pointer must be set even when nothing is taken; it then equals the start of the
        // text. The call above has to come first, as it fills end in.
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.taken) << '"' << c.text << "\" base " << c.base;
    }
    // A caller that does not need the end may pass null.
    EXPECT_EQ(parse_u64("42", nullptr, 0), 42u);
}

TEST(Numbers, ParseS32)
{
    const struct {
        const char *text;
        unsigned base;
        int32_t value;
        // The '-' counts as taken, even with no digit after it: "-0x10" takes 5 bytes and "-"
        // takes 1.
        size_t taken;
    } cases[] = {
        {"-5", 0, -5, 2},
        {"5", 0, 5, 1},
        {"-0x10", 0, -16, 5},
        {"4294967295", 0, -1, 10},         // low 32 bits
        {"-2147483648", 0, INT32_MIN, 11},
        {"-4294967297", 0, -1, 11},        // -(0x1_00000001 mod 2^32)
        {"--1", 0, 0, 1},                  // one '-' only
        {"-", 0, 0, 1},
        {"-z", 0, 0, 1},
    };
    for (auto &c : cases) {
        const char *end = nullptr;
        EXPECT_EQ(parse_s32(c.text, &end, c.base), c.value) << '"' << c.text << '"';
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.taken) << '"' << c.text << '"';
    }
}

TEST(Ctype, ClassesOfIso8859_1)
{
    auto cls = [](unsigned c) { return ctype_table[c]; };
    EXPECT_EQ(cls('A'), 0x41);   // upper, hex letter
    EXPECT_EQ(cls('G'), 0x01);
    EXPECT_EQ(cls('f'), 0x42);
    EXPECT_EQ(cls('z'), 0x02);
    EXPECT_EQ(cls('7'), 0x04);
    EXPECT_EQ(cls('\0'), 0x08);
    EXPECT_EQ(cls('\t'), 0x28);  // control and blank
    EXPECT_EQ(cls('\r'), 0x28);
    EXPECT_EQ(cls(0x7f), 0x08);
    EXPECT_EQ(cls(' '), 0xa0);   // blank and hard blank
    EXPECT_EQ(cls(0xa0), 0xa0);
    EXPECT_EQ(cls('~'), 0x10);
    EXPECT_EQ(cls(0xd7), 0x10);  // multiplication sign
    EXPECT_EQ(cls(0xdf), 0x02);  // sharp s
    EXPECT_EQ(cls(0xc0), 0x01);
    EXPECT_EQ(cls(0xff), 0x02);
    // These bytes are expected to have no class, not even the control bit 0x08.
    for (unsigned c = 0x80; c < 0xa0; ++c)
        EXPECT_EQ(cls(c), 0) << c;
    // Every byte of 0x00-0x7f has the class the C library gives it.
    for (unsigned c = 0; c < 0x80; ++c) {
        // The C library's functions may return any nonzero value, so !! brings both sides to 0 or
        // 1 before they are compared.
        EXPECT_EQ(!!(cls(c) & 0x01), !!isupper(c)) << c;
        EXPECT_EQ(!!(cls(c) & 0x02), !!islower(c)) << c;
        EXPECT_EQ(!!(cls(c) & 0x04), !!isdigit(c)) << c;
        EXPECT_EQ(!!(cls(c) & 0x08), !!iscntrl(c)) << c;
        EXPECT_EQ(!!(cls(c) & 0x10), !!ispunct(c)) << c;
        EXPECT_EQ(!!(cls(c) & 0x20), !!isspace(c)) << c;
        // Bit 0x40 marks the hex letters alone, while isxdigit also accepts digits: '7' has 0x04
        // without 0x40.
        EXPECT_EQ(!!(cls(c) & 0x40), isxdigit(c) && !isdigit(c)) << c;
    }
}

TEST(Fortify, OverflowingWriteHalts)
{
    // Points the offset table's halt entry at boot_error_halt and empties the recorded output,
    // which the last check compares as a whole.
    host_image::reset();
    char buf[8];
    std::string message;
    // A write that exactly fills the buffer is allowed: 8 bytes into 8, leaving out the literal's
    // NUL.
    EXPECT_FALSE(host_image::halts([&] { tovra___memcpy_chk(buf, "12345678", 8, sizeof buf); }));
    // One byte too many, 9 into 8, must halt. Control returns here by longjmp, which runs no
    // destructors, so the lambda should own nothing that needs one.
    EXPECT_TRUE(host_image::halts([&] { tovra___memset_chk(buf, 0, 9, sizeof buf); }, &message));
    EXPECT_EQ(message, "detected buffer overflow");
    EXPECT_EQ(host_image::output(), "\n\ndetected buffer overflow\n\n -- System halted");
}

}  // namespace
