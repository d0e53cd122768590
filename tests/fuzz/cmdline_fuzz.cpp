// The command line from arbitrary load options: any units, any size (odd
// ones too), no terminator. The first input byte chooses NULL options (bit 0)
// or a failing pool (bit 1); the rest are the options, in a heap buffer of
// exactly their size. Invariants:
// - no read past the options and no write past the command line's buffer;
// - the pool buffer is n + 1 bytes with n at most 1023, and holds a NUL;
// - an uncut text is the options' text in UTF-8 (an unpaired surrogate as
//   U+FFFD, a lone high surrogate as its last character left out);
// - a text of 1024 bytes or more is cut, with its error line, to a prefix
//   that ends before a blank outside double quotes (or is empty), and no
//   such blank lies between the cut and the 1024th byte;
// - the pool gets back all but the command line.
#include <string.h>

#include <string>
#include <vector>

#include "stub/lib/cmdline.h"
#include "tests/fuzz/fuzz.h"

namespace {

bool is_high(uint32_t u)
{
    return u >= 0xD800 && u <= 0xDBFF;
}

bool is_low(uint32_t u)
{
    return u >= 0xDC00 && u <= 0xDFFF;
}

// The whole text in UTF-8, and whether its last character is a lone high
// surrogate (its U+FFFD is then the last three bytes).
struct reference {
    std::string text;
    bool ends_in_lone_high = false;
};

reference convert(const uint16_t *units, size_t count)
{
    reference r;
    for (size_t i = 0; i < count; i++) {
        uint32_t u = units[i];
        if (u == 0 || u == '\n')
            break;
        if (is_high(u) && i + 1 == count)
            break;
        r.ends_in_lone_high = false;
        if (is_high(u) && is_low(units[i + 1])) {
            append_utf8(r.text, 0x10000 + ((u - 0xD800) << 10) + (units[++i] - 0xDC00));
        } else if (is_high(u) || is_low(u)) {
            append_utf8(r.text, 0xFFFD);
            r.ends_in_lone_high = is_high(u);
        } else {
            append_utf8(r.text, u);
        }
    }
    return r;
}

bool is_blank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!size)
        return 0;
    uint8_t control = data[0];
    size_t bytes = size - 1;
    uint8_t *options = static_cast<uint8_t *>(malloc(bytes));
    memcpy(options, data + 1, bytes);
    std::vector<uint16_t> units(bytes / 2 + 1);  // one more, so that data() is never NULL
    memcpy(units.data(), options, bytes / 2 * 2);

    fake_firmware fw;
    if (control & 2)
        fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    EFI_LOADED_IMAGE_PROTOCOL image = {};
    image.LoadOptions = control & 1 ? nullptr : options;
    image.LoadOptionsSize = static_cast<uint32_t>(bytes);
    int32_t cmdline_size = -7;
    char *cmdline = load_options_to_cmdline(&image, &cmdline_size);
    free(options);

    if (control & 2) {
        REQUIRE(!cmdline && cmdline_size == -7);
        require_all_given_back(fw);
        return 0;
    }
    REQUIRE(cmdline && cmdline_size >= 1 && cmdline_size <= 1024);
    REQUIRE(fw.pool.at(cmdline).size == static_cast<size_t>(cmdline_size));
    size_t length = strnlen(cmdline, cmdline_size);
    REQUIRE(length < static_cast<size_t>(cmdline_size));
    std::string text(cmdline, length);
    std::u16string log = fw.output();
    fw.take_back(cmdline);
    require_all_given_back(fw);

    reference whole = control & 1 ? reference{} : convert(units.data(), bytes / 2);
    size_t n = cmdline_size - 1;
    if (whole.text.size() <= 1023) {
        REQUIRE(log.empty());
        REQUIRE(n == whole.text.size());
        std::string want = whole.text;
        if (whole.ends_in_lone_high)
            want.resize(want.size() - 3);
        REQUIRE(text == want);
        return 0;
    }

    std::string line = "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(n) + " bytes\r\n";
    REQUIRE(log == std::u16string(line.begin(), line.end()));
    REQUIRE(n <= 1023);
    REQUIRE(text.size() == n || (text.size() + 3 == n && whole.text.compare(text.size(), 3, "\xef\xbf\xbd") == 0));
    REQUIRE(whole.text.compare(0, text.size(), text) == 0);
    bool quoted = false;
    for (size_t i = 0; i <= 1023; i++) {
        char c = whole.text[i];
        if (i == n)
            REQUIRE(n == 0 || (!quoted && is_blank(c)));
        else if (i > n && !quoted)
            REQUIRE(!is_blank(c));
        if (c == '"')
            quoted = !quoted;
    }
    return 0;
}
