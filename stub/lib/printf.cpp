// The stub's bounded formatter. Every byte goes through one output record
// that stores it only while it fits and counts it always; a UTF-8 sequence
// that would not fit whole is not begun, so a cut text never ends inside a
// character that came from UTF-16.
#include "stub/lib/printf.h"

#include "lib/string.h"
#include "stub/efi.h"
#include "stub/lib/utf16.h"

namespace {

// Flags in the order of their characters in flag_chars, then the marks that
// the conversion sets.
constexpr uint32_t FLAG_LEFT = 1;
constexpr uint32_t FLAG_PLUS = 2;
constexpr uint32_t FLAG_SPACE = 4;
constexpr uint32_t FLAG_ALTERNATE = 8;
constexpr uint32_t FLAG_ZERO = 16;
constexpr uint32_t FLAG_SIGNED = 32;
constexpr uint32_t FLAG_LOWER = 64;

const char flag_chars[] = "-+ #0";

// What each conversion does to the flags, and its bits per digit (0 for
// decimal), in one byte.
constexpr uint32_t RULE_SHIFT = 7;
constexpr uint32_t RULE_NO_ALTERNATE = 8;
const char conversion_chars[] = "Xcdiopsux";
const uint8_t conversion_rules[] = {
    4,                                // X
    0,                                // c
    RULE_NO_ALTERNATE | FLAG_SIGNED,  // d
    RULE_NO_ALTERNATE | FLAG_SIGNED,  // i
    3,                                // o
    4 | FLAG_LOWER,                   // p
    0,                                // s
    RULE_NO_ALTERNATE,                // u
    4 | FLAG_LOWER,                   // x
};
static_assert(sizeof conversion_rules == sizeof conversion_chars - 1);
const char digit_chars[] = "0123456789ABCDEF";
constexpr int32_t no_limit = 0x7FFFFFFF;

struct output {
    char *buf;
    uint32_t size;
    uint32_t count;  // every byte of the output, also those that did not fit
};

// The count stops at its largest value instead of wrapping: an output of 4 GiB
// or more (widths from arguments can ask for that) must not look short, or
// its NUL would land inside it and a caller would not see that it was cut.
void advance(output *out, uint32_t n)
{
    out->count = out->count > UINT32_MAX - n ? UINT32_MAX : out->count + n;
}

void put_byte(output *out, char c)
{
    if (out->count < out->size)
        out->buf[out->count] = c;
    advance(out, 1);
}

void put_repeat(output *out, char c, int32_t n)
{
    for (; n > 0 && out->count < out->size; n--)
        put_byte(out, c);
    if (n > 0)
        advance(out, n);
}

// A multi-byte character: stored only when it ends before the buffer's last
// byte; its first place gets a NUL either way.
void put_sequence(output *out, const char *bytes, uint32_t k)
{
    uint32_t p = out->count;
    if (p < out->size) {
        out->buf[p] = 0;
        if (out->size - p > k)
            memcpy(out->buf + p, bytes, k);
    }
    advance(out, k);
}

// The place of c in the set, or the length of the set.
uint32_t index_in(const char *set, char c)
{
    uint32_t i = 0;
    while (set[i] && set[i] != c)
        i++;
    return i;
}

bool is_digit(char c)
{
    return static_cast<uint8_t>(c - '0') < 10;
}

int32_t parse_int_or_star(const char **cursor, va_list *args)
{
    const char *p = *cursor;
    if (is_digit(*p)) {
        uint32_t value = 0;  // wraps: such widths have no fixed meaning
        for (; is_digit(*p); p++)
            value = value * 10 + (*p - '0');
        *cursor = p;
        return static_cast<int32_t>(value);
    }
    if (*p == '*') {
        *cursor = p + 1;
        return va_arg(*args, int);
    }
    return 0;
}

// UTF-8 bytes of the UTF-16 text, at most limit of them and never part of a
// character. It reads no unit once the limit is reached and looks behind a
// high surrogate only when the pair could still fit, so a text that holds
// exactly limit bytes' worth of units is never read past.
int32_t utf16_length(const CHAR16 *text, int32_t limit)
{
    int32_t n = 0;
    while (n < limit) {
        uint32_t u = *text;
        if (!u)
            break;
        int32_t need = u <= 0x7F ? 1 : u <= 0x7FF ? 2 : 3;
        if (need > limit - n)
            break;
        if (is_high_surrogate(u)) {
            if (limit - n == 3)
                break;
            if (is_low_surrogate(text[1])) {
                need = 4;
                text++;
            }
        }
        text++;
        n += need;
    }
    return n;
}

// The first n bytes of the text in UTF-8, as utf16_length measured them.
void put_utf16(output *out, const CHAR16 *text, int32_t n)
{
    while (n > 0) {
        uint32_t c = *text++;
        if (c <= 0x7F) {
            put_byte(out, static_cast<char>(c));
            n--;
            continue;
        }
        uint32_t k;
        if (is_high_surrogate(c) && is_low_surrogate(*text)) {
            c = 0x10000 + ((c - 0xD800) << 10) + (*text++ - 0xDC00);
            k = 4;
        } else if (is_high_surrogate(c) || is_low_surrogate(c)) {
            c = 0xFFFD;
            k = 3;
        } else {
            k = c < 0x800 ? 2 : 3;
        }
        char bytes[4];
        for (uint32_t i = k - 1; i > 0; i--, c >>= 6)
            bytes[i] = static_cast<char>(0x80 | (c & 0x3F));
        bytes[0] = static_cast<char>(((0xFF00 >> k) & 0xFF) | c);  // lead byte 0xC0, 0xE0 or 0xF0
        put_sequence(out, bytes, k);
        n -= k;
    }
}

// Decimal digits of a value above 0 into the 20 places before end; returns
// the first digit. With 2^16 = 6 * 10^4 + 5536, 2^32 = 42 * 10^8 + 9496 *
// 10^4 + 7296 and 2^48 = 281 * 10^12 + 4749 * 10^8 + 7671 * 10^4 + 656, the
// 16-bit parts fold into base-10000 groups by 32-bit multiplications alone;
// each group's sum stays below 1,125,520,956, where put_4_digits_divmod is
// exact.
char *put_decimal(char *end, uint64_t value)
{
    uint32_t low = static_cast<uint32_t>(value), high = static_cast<uint32_t>(value >> 32);
    uint32_t d0 = low & 0xFFFF, d1 = low >> 16, d2 = high & 0xFFFF, d3 = high >> 16;
    uint32_t q = put_4_digits_divmod(end, d0 + 5536 * d1 + 656 * d3 + 7296 * d2);
    q = put_4_digits_divmod(end - 4, 9496 * d2 + 7671 * d3 + 6 * d1 + q);
    q = put_4_digits_divmod(end - 8, 42 * d2 + 4749 * d3 + q);
    q = put_4_digits_divmod(end - 12, 281 * d3 + q);
    put_4_digits(end - 16, q);
    char *first = end - 20;
    while (*first == '0')
        first++;
    return first;
}

// One directive, behind its '%'. False, with nothing output, when its
// conversion is unknown: that ends the whole output.
bool put_directive(output *out, const char **fmt, va_list *args)
{
    const char *p = *fmt;
    uint32_t flags = 0;
    for (uint32_t i; (i = index_in(flag_chars, *p)) < sizeof flag_chars - 1; p++)
        flags |= 1u << i;

    int32_t width = parse_int_or_star(&p, args);
    if (width < 0) {
        flags |= FLAG_LEFT;
        width = static_cast<int32_t>(0u - static_cast<uint32_t>(width));
        if (width < 0)
            width = no_limit;  // the smallest int has no positive form
    }
    if (flags & FLAG_LEFT)
        flags &= ~FLAG_ZERO;

    int32_t precision = -1;
    if (*p == '.') {
        p++;
        precision = parse_int_or_star(&p, args);
        if (precision >= 0)
            flags &= ~FLAG_ZERO;
    }

    char qualifier = 0;
    bool doubled = false;
    if (*p == 'h' || *p == 'l') {
        qualifier = *p++;
        if (*p == qualifier) {
            doubled = true;
            p++;
        }
    }
    bool wide = qualifier == 'l' && !doubled;

    char conversion = *p;
    uint32_t i = index_in(conversion_chars, conversion);
    if (i == sizeof conversion_chars - 1)
        return false;
    uint32_t rule = conversion_rules[i];
    if (rule & RULE_NO_ALTERNATE)
        flags &= ~FLAG_ALTERNATE;
    flags |= rule & (FLAG_SIGNED | FLAG_LOWER);
    uint32_t shift = rule & RULE_SHIFT;
    *fmt = p + 1;

    char scratch[24];
    char *end = scratch + sizeof scratch;
    const char *body = scratch;
    const CHAR16 *wide_text = nullptr;
    CHAR16 wide_char[2];
    int32_t body_bytes, positions;
    int32_t room = width;  // the width less the sign and the prefix
    char sign = 0, prefix = 0;

    if (conversion == 'c' || conversion == 's') {
        if (conversion == 'c' && wide) {
            wide_char[0] = static_cast<CHAR16>(va_arg(*args, int));
            wide_char[1] = 0;
            wide_text = wide_char;
            body_bytes = utf16_length(wide_text, no_limit);
        } else if (conversion == 'c') {
            scratch[0] = static_cast<char>(va_arg(*args, int));
            body_bytes = 1;
        } else {
            const void *text = va_arg(*args, const void *);
            int32_t limit = precision < 0 ? no_limit : precision;
            if (!text) {
                text = limit > 5 ? "(null)" : "";
                wide = false;
            }
            if (wide) {
                wide_text = static_cast<const CHAR16 *>(text);
                body_bytes = utf16_length(wide_text, limit);
            } else {
                body = static_cast<const char *>(text);
                body_bytes = static_cast<int32_t>(strnlen(body, limit));
            }
        }
        positions = body_bytes;
    } else {
        uint64_t value;
        if (conversion == 'p') {
            value = reinterpret_cast<uintptr_t>(va_arg(*args, void *));
        } else if (qualifier == 'l' && doubled) {
            value = va_arg(*args, unsigned long long);
        } else {
            uint32_t word = va_arg(*args, unsigned int);
            bool is_signed = flags & FLAG_SIGNED;
            if (qualifier == 'h' && doubled)
                word = is_signed ? static_cast<uint32_t>(static_cast<int8_t>(word)) : static_cast<uint8_t>(word);
            else if (qualifier == 'h')
                word = is_signed ? static_cast<uint32_t>(static_cast<int16_t>(word)) : static_cast<uint16_t>(word);
            value = is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(word))) : word;
        }

        if (flags & FLAG_SIGNED) {
            if (static_cast<int64_t>(value) < 0) {
                value = 0 - value;  // in 64 bits, so the smallest values print in full
                sign = '-';
            } else if (flags & FLAG_PLUS) {
                sign = '+';
            } else if (flags & FLAG_SPACE) {
                sign = ' ';
            }
            if (sign)
                room--;
        }

        char *digits = end;
        if (value && !shift) {
            digits = put_decimal(end, value);
        } else {
            char lower = flags & FLAG_LOWER ? 0x20 : 0;  // leaves '0' to '9' as they are
            for (; value; value = shift == 3 ? value >> 3 : value >> 4)
                *--digits = static_cast<char>(digit_chars[value & ((1u << shift) - 1)] | lower);
        }
        body = digits;
        body_bytes = static_cast<int32_t>(end - digits);

        positions = precision < 0 ? (conversion == 'p' ? 8 : 1) : precision;
        if (positions < body_bytes)
            positions = body_bytes;
        if (flags & FLAG_ALTERNATE) {
            if (conversion == 'o') {
                if (body_bytes == positions)
                    positions++;
            } else if (positions > 0) {
                prefix = conversion == 'X' ? 'X' : 'x';
                room -= 2;
            }
        }
        if ((flags & FLAG_ZERO) && positions < room)
            positions = room;
    }

    int32_t fill = room > positions ? room - positions : 0;
    if (!(flags & FLAG_LEFT))
        put_repeat(out, ' ', fill);
    if (sign)
        put_byte(out, sign);
    if (prefix) {
        put_byte(out, '0');
        put_byte(out, prefix);
    }
    put_repeat(out, '0', positions - body_bytes);
    if (wide_text) {
        put_utf16(out, wide_text, body_bytes);
    } else {
        for (int32_t i = 0; i < body_bytes; i++)
            put_byte(out, body[i]);
    }
    if (flags & FLAG_LEFT)
        put_repeat(out, ' ', fill);
    return true;
}

}  // namespace

char *put_4_digits(char *end, uint32_t x)
{
    for (int i = 1; i <= 3; i++) {
        uint32_t q = (x * 0xCCD) >> 15;  // x / 10 for every x below 16389
        end[-i] = static_cast<char>('0' + (x - 10 * q));
        x = q;
    }
    end[-4] = static_cast<char>('0' + x);
    return end;
}

uint32_t put_4_digits_divmod(char *end, uint32_t x)
{
    // The high word of the 64-bit product, shifted by 11: x / 10000.
    uint32_t q = static_cast<uint32_t>((static_cast<uint64_t>(x) * 0x346DC5D7) >> 32) >> 11;
    put_4_digits(end, x - 10000 * q);
    return q;
}

uint32_t stub_vsnprintf(char *buf, uint32_t size, const char *fmt, va_list args)
{
    output out = {buf, size, 0};
    va_list ap;
    va_copy(ap, args);
    while (*fmt) {
        if (*fmt != '%') {
            put_byte(&out, *fmt++);
        } else if (fmt[1] == '%') {
            put_byte(&out, '%');
            fmt += 2;
        } else {
            fmt++;
            if (!put_directive(&out, &fmt, &ap))
                break;
        }
    }
    va_end(ap);
    if (size)
        buf[out.count < size ? out.count : size - 1] = 0;
    return out.count;
}

uint32_t stub_snprintf(char *buf, uint32_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    uint32_t count = stub_vsnprintf(buf, size, fmt, args);
    va_end(args);
    return count;
}
