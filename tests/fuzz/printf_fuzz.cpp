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
#include <regex>
#include <string>
#include <vector>

#include "stub/efi.h"
#include "stub/lib/printf.h"
#include "tests/fuzz/fuzz.h"

namespace {

constexpr size_t max_words = 16;
constexpr int32_t small_number = 300;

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

// A directive behind its '%', read as the formatter reads it: flags, width,
// precision ('.' alone is 0) and qualifier; the conversion byte follows.
const std::regex directive(R"(([-+ #0]*)(\d+|\*)?(\.(\d*|\*))?(hh|h|ll|l)?)");

// A width or precision: '*' takes an int argument.
void take_number(const std::string &number, fuzz_input &in, arguments &args)
{
    if (number == "*") {
        int32_t value = static_cast<int32_t>(in.word());
        if (value > small_number || value < -small_number)
            args.comparable = false;
        args.add(static_cast<uint32_t>(value));
    } else if (number.size() > 3 || (!number.empty() && std::stoi(number) > small_number)) {
        args.comparable = false;
    }
}

// Makes the argument of each directive of the format. The format is cut
// before the first directive that ends the output or that would need more
// than max_words words.
void make_arguments(std::string &fmt, fuzz_input &in, arguments &args)
{
    for (size_t at = fmt.find('%'); at != std::string::npos; at = fmt.find('%', at)) {
        if (fmt[at + 1] == '%') {
            at += 2;
            continue;
        }
        std::smatch parts;
        std::regex_search(fmt.cbegin() + at + 1, fmt.cend(), parts, directive,
                          std::regex_constants::match_continuous);
        size_t end = at + 1 + parts.length(0);
        char conversion = fmt[end];  // the string's NUL at its end
        std::string qualifier = parts[5];
        bool wide = qualifier == "l";
        size_t words = (parts[2] == "*") + (parts[4] == "*") +
                       (qualifier == "ll" && strchr("diouxX", conversion) ? 2 : 1);
        if (!conversion || !strchr("Xcdiopsux", conversion) || !args.room(words)) {
            fmt.resize(at);
            return;
        }
        take_number(parts[2], in, args);
        take_number(parts[4], in, args);
        if (conversion == 's') {
            uint8_t length = in.byte();
            args.comparable = false;
            uintptr_t pointer = 0;  // NULL for the length 0xFF
            if (length != 0xFF && wide) {
                std::u16string &text = args.wide_texts.emplace_back();
                for (uint8_t i = 0; i < length % 64 && in.size; i++) {
                    text += static_cast<char16_t>(in.half());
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
            bool alternate = parts[1].str().find('#') != std::string::npos;
            if (strchr("cp", conversion) || (alternate && strchr("xX", conversion)))
                args.comparable = false;
            for (size_t i = words - (parts[2] == "*") - (parts[4] == "*"); i > 0; i--)
                args.add(in.word());
        }
        at = end + 1;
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
    fuzz_input in = {data, size};
    uint32_t buffer_size = in.half() % 600u;
    std::string fmt;
    while (in.size) {
        char c = static_cast<char>(in.byte());
        if (!c)
            break;
        fmt += c;
    }
    arguments args;
    make_arguments(fmt, in, args);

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
