// The image's string and memory routines. Built without the compiler's
// builtins so that no loop here is turned back into a call to itself.
#define TOVRA_STRING_IMPLEMENTATION
#include "lib/string.h"

#include "decompress/traps.h"

namespace {

constexpr uintptr_t word_mask = sizeof(uint32_t) - 1;

unsigned digit_value(uint8_t c)
{
    uint8_t cls = ctype_table[c];
    if (cls & CTYPE_DIGIT)
        return c - '0';
    // Setting bit 0x20 folds case: 'F' (0x46) becomes 0x66, and less 0x61 plus 10 that is 15.
    // Letters past F get 36 below.
    if (cls & CTYPE_HEX_LETTER)
        return (c | 0x20) - 'a' + 10;
    return 36;  // above every base
}

}  // namespace

extern "C" {

void *memcpy(void *dst, const void *src, size_t n)
{
    auto *d = static_cast<uint8_t *>(dst);
    auto *s = static_cast<const uint8_t *>(src);
    // Equal low address bits mean that both pointers reach a word boundary after the same number
    // of bytes: with endings 1 and 5, after three. Otherwise one side would stay unaligned, which
    // faults with the MMU off, so bytes are copied singly.
    if (((reinterpret_cast<uintptr_t>(d) ^ reinterpret_cast<uintptr_t>(s)) & word_mask) == 0) {
        for (; n && (reinterpret_cast<uintptr_t>(d) & word_mask); --n)
            *d++ = *s++;
        for (; n >= 16; n -= 16, d += 16, s += 16) {
            auto *dw = reinterpret_cast<uint32_t *>(d);
            auto *sw = reinterpret_cast<const uint32_t *>(s);
            uint32_t a = sw[0], b = sw[1], c = sw[2], e = sw[3];
            dw[0] = a;
            dw[1] = b;
            dw[2] = c;
            dw[3] = e;
        }
        for (; n >= 4; n -= 4, d += 4, s += 4)
            *reinterpret_cast<uint32_t *>(d) = *reinterpret_cast<const uint32_t *>(s);
    }
    while (n--)
        *d++ = *s++;
    return dst;
}

void *memmove(void *dst, const void *src, size_t n)
{
    auto *d = static_cast<uint8_t *>(dst);
    auto *s = static_cast<const uint8_t *>(src);
    // This relies on memcpy copying upwards: with dst below src, it writes only over source bytes
    // already read. With dst inside the source, that would destroy bytes still to be copied, so
    // the loop below runs downwards.
    if (d <= s || d >= s + n)
        return memcpy(dst, src, n);
    d += n;
    s += n;
    while (n--)
        *--d = *--s;
    return dst;
}

void *memset(void *dst, int c, size_t n)
{
    auto *d = static_cast<uint8_t *>(dst);
    uint8_t byte = static_cast<uint8_t>(c);
    for (; n && (reinterpret_cast<uintptr_t>(d) & word_mask); --n)
        *d++ = byte;
    uint32_t word = byte * 0x01010101u;
    for (; n >= 4; n -= 4, d += 4)
        *reinterpret_cast<uint32_t *>(d) = word;
    while (n--)
        *d++ = byte;
    return dst;
}

int memcmp(const void *a, const void *b, size_t n)
{
    auto *x = static_cast<const uint8_t *>(a);
    auto *y = static_cast<const uint8_t *>(b);
    for (; n; --n, ++x, ++y) {
        if (*x != *y)
            return *x < *y ? -1 : 1;
    }
    return 0;
}

void *memchr(const void *s, int c, size_t n)
{
    auto *p = static_cast<const uint8_t *>(s);
    for (; n; --n, ++p) {
        if (*p == static_cast<uint8_t>(c))
            return const_cast<uint8_t *>(p);
    }
    return nullptr;
}

size_t strlen(const char *s)
{
    const char *p = s;
    while (*p)
        ++p;
    return p - s;
}

size_t strnlen(const char *s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n])
        ++n;
    return n;
}

int strcmp(const char *a, const char *b)
{
    for (;; ++a, ++b) {
        // Compared as unsigned, so bytes from 0x80 up sort after ASCII whether or not plain char
        // is signed.
        uint8_t x = *a, y = *b;
        if (x != y)
            return x < y ? -1 : 1;
        if (!x)
            return 0;
    }
}

int strncmp(const char *a, const char *b, size_t n)
{
    for (; n; --n, ++a, ++b) {
        uint8_t x = *a, y = *b;
        if (x != y)
            return x < y ? -1 : 1;
        if (!x)
            break;
    }
    return 0;
}

char *strchr(const char *s, int c)
{
    for (;; ++s) {
        // The match comes before the end test, so searching for 0 returns the terminator's
        // address, not null.
        if (*s == static_cast<char>(c))
            return const_cast<char *>(s);
        if (!*s)
            return nullptr;
    }
}

char *strrchr(const char *s, int c)
{
    const char *last = nullptr;
    for (;; ++s) {
        if (*s == static_cast<char>(c))
            last = s;
        if (!*s)
            return const_cast<char *>(last);
    }
}

char *strstr(const char *text, const char *part)
{
    size_t n = strlen(part);
    // An empty part matches at once, even in an empty text, where *text alone would skip the loop.
    for (; *text || !n; ++text) {
        if (!strncmp(text, part, n))
            return const_cast<char *>(text);
    }
    return nullptr;
}

void *__memcpy_chk(void *dst, const void *src, size_t n, size_t dst_size)
{
    // A size the compiler cannot determine arrives as the largest size_t, so the check then
    // passes.
    if (n > dst_size)
        buffer_overflow_detected("memcpy");
    return memcpy(dst, src, n);
}

void *__memmove_chk(void *dst, const void *src, size_t n, size_t dst_size)
{
    if (n > dst_size)
        buffer_overflow_detected("memmove");
    return memmove(dst, src, n);
}

void *__memset_chk(void *dst, int c, size_t n, size_t dst_size)
{
    if (n > dst_size)
        buffer_overflow_detected("memset");
    return memset(dst, c, n);
}

int has_prefix(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

uint64_t parse_u64(const char *text, const char **end, unsigned base)
{
    auto *p = reinterpret_cast<const uint8_t *>(text);
    if (base == 0) {
        // The tests stop at the terminator, so no byte past it is read. "0xg" fails the digit test
        // and is read as octal: value 0, with *end at the x.
        if (p[0] == '0' && (p[1] | 0x20) == 'x' && digit_value(p[2]) < 16) {
            base = 16;
            p += 2;
        } else {
            base = p[0] == '0' ? 8 : 10;
        }
    } else if (base == 16 && p[0] == '0' && (p[1] | 0x20) == 'x') {
        p += 2;
    }
    const uint8_t *first = p;
    uint64_t value = 0;
    // The terminator counts as 36 and ends the loop. A value past 64 bits wraps, and its digits
    // are still taken.
    for (unsigned digit; (digit = digit_value(*p)) < base; ++p)
        value = value * base + digit;
    // With no digit taken, *end is text itself, even after a skipped 0x, which tells an absent
    // number from a zero.
    if (end)
        *end = reinterpret_cast<const char *>(p == first ? reinterpret_cast<const uint8_t *>(text) : p);
    return value;
}

int32_t parse_s32(const char *text, const char **end, unsigned base)
{
    // Negating as unsigned avoids signed overflow: 2147483648 is 0x80000000, whose negation has
    // the same bits, the lowest int32_t.
    if (*text == '-')
        return static_cast<int32_t>(0u - static_cast<uint32_t>(parse_u64(text + 1, end, base)));
    return static_cast<int32_t>(static_cast<uint32_t>(parse_u64(text, end, base)));
}

}  // extern "C"
