// The formatter on arbitrary formats. The input is the buffer size (two
// bytes), the format (up to its first NUL) and the bytes its arguments are
// made from: each directive takes the argument of the kind it reads, so that
// every format is a valid call. Invariants:
// - nothing is written outside the buffer (it is an exact-size heap buffer),
//   and with size 0 nothing at all;
// - the count does not depend on the size;
// - a NUL stands at min(count, size - 1), nothing is written behind it, and
//   every byte before the first NUL is the byte of the whole output;
// - where the C library defines the same output (integer conversions with
//   small widths and precisions), the output is the C library's.
#include <stdio.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "stub/efi.h"
#include "stub/lib/printf.h"
#include "tests/fuzz/fuzz.h"

namespace {

constexpr size_t max_words = 16;
constexpr int32_t small_number = 300;

struct input {
    const uint8_t *data;
    size_t size;

    uint8_t byte()
    {
        if (!size)
            return 0;
        size--;
        return *data++;
    }
    uint32_t word()
    {
        uint32_t w = 0;
        for (int i = 0; i < 4; i++)
            w |= uint32_t(byte()) << (8 * i);
        return w;
    }
};

// The arguments of one call: 4-byte words as the 32-bit calling convention
// passes them, and the texts the pointers among them point at (a deque does
// not move them).
struct arguments {
    uint32_t words[max_words] = {};
    size_t used = 0;
    std::deque<std::string> texts;
    std::deque<std::u16string> wide_texts;
    bool comparable = true;  // the C library defines the same output

    bool room(size_t n) const
    {
        return used + n <= max_words;
    }
    void add(uint32_t w)
    {
        words[used++] = w;
    }
};

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A width or precision: digits, or '*' with an int argument.
bool take_number(char *&p, input &in, arguments &args)
{
    if (is_digit(*p)) {
        uint32_t value = 0;
        int digits = 0;
        for (; is_digit(*p); p++, digits++)
            value = value * 10 + (*p - '0');
        if (digits > 3 || value > small_number)
            args.comparable = false;
    } else if (*p == '*') {
        if (!args.room(1))
            return false;
        p++;
        int32_t value = static_cast<int32_t>(in.word());
        if (value > small_number || value < -small_number)
            args.comparable = false;
        args.add(static_cast<uint32_t>(value));
    }
    return true;
}

// Walks the format as the formatter reads it and makes the argument of each
// directive. The format is cut before the first directive that ends the
// output or that would need more than max_words words.
void make_arguments(std::string &fmt, input &in, arguments &args)
{
    char *p = fmt.data();
    while (*p) {
        if (*p != '%') {
            p++;
            continue;
        }
        if (p[1] == '%') {
            p += 2;
            continue;
        }
        char *start = p++;
        bool alternate = false;
        while (*p && strchr("-+ #0", *p))
            alternate |= *p++ == '#';
        bool ok = take_number(p, in, args);
        if (ok && *p == '.') {
            p++;
            ok = take_number(p, in, args);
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
        char conversion = *p;
        bool wide = qualifier == 'l' && !doubled;
        size_t words = qualifier == 'l' && doubled && strchr("diouxX", conversion) ? 2 : 1;
        if (!ok || !conversion || !strchr("Xcdiopsux", conversion) || !args.room(words)) {
            *start = 0;
            return;
        }
        if (conversion == 's') {
            uint8_t length = in.byte();
            args.comparable = false;
            uintptr_t pointer = 0;  // NULL for the length 0xFF
            if (length != 0xFF && wide) {
                std::u16string &text = args.wide_texts.emplace_back();
                for (uint8_t i = 0; i < length % 64 && in.size; i++) {
                    uint8_t low = in.byte();
                    text += static_cast<char16_t>(low | in.byte() << 8);
                }
                pointer = reinterpret_cast<uintptr_t>(text.c_str());
            } else if (length != 0xFF) {
                std::string &text = args.texts.emplace_back();
                for (uint8_t i = 0; i < length % 64 && in.size; i++)
                    text += static_cast<char>(in.byte());
                pointer = reinterpret_cast<uintptr_t>(text.c_str());
            }
            args.add(static_cast<uint32_t>(pointer));
        } else {
            if (strchr("cp", conversion) || (alternate && strchr("xX", conversion)))
                args.comparable = false;
            for (size_t i = 0; i < words; i++)
                args.add(in.word());
        }
        p++;
    }
}

template <typename Format>
uint32_t call(Format format, char *buf, uint32_t size, const char *fmt, const uint32_t *w)
{
    return format(buf, size, fmt, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12],
                  w[13], w[14], w[15]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    input in = {data, size};
    uint8_t low = in.byte();
    uint32_t buffer_size = (low | in.byte() << 8) % 600;
    std::string fmt;
    while (in.size) {
        char c = static_cast<char>(in.byte());
        if (!c)
            break;
        fmt += c;
    }
    arguments args;
    make_arguments(fmt, in, args);
    fmt.resize(strlen(fmt.c_str()));

    constexpr uint32_t whole_size = 1 << 13;
    std::vector<char> whole(whole_size);
    uint32_t count = call(stub_snprintf, whole.data(), whole_size, fmt.c_str(), args.words);

    const char untouched = '\xa5';
    char *buf = static_cast<char *>(malloc(buffer_size));
    memset(buf, untouched, buffer_size);
    REQUIRE(call(stub_snprintf, buf, buffer_size, fmt.c_str(), args.words) == count);
    if (buffer_size) {
        uint32_t nul = count < buffer_size ? count : buffer_size - 1;
        REQUIRE(buf[nul] == 0);
        for (uint32_t i = nul + 1; i < buffer_size; i++)
            REQUIRE(buf[i] == untouched);
        if (count < whole_size) {
            uint32_t first_nul = static_cast<uint32_t>(strnlen(buf, buffer_size));
            REQUIRE(memcmp(buf, whole.data(), first_nul) == 0);
            for (uint32_t i = first_nul; i < nul; i++)
                REQUIRE(buf[i] == whole[i] || buf[i] == 0 || buf[i] == untouched);
        }
    }
    free(buf);

    if (args.comparable && count < whole_size) {
        std::vector<char> want(whole_size);
        int want_count = call(snprintf, want.data(), whole_size, fmt.c_str(), args.words);
        REQUIRE(want_count >= 0 && static_cast<uint32_t>(want_count) == count);
        REQUIRE(memcmp(want.data(), whole.data(), count) == 0);
    }
    return 0;
}
