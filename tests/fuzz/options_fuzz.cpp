// The option parser and its helpers on arbitrary text. The first input byte
// is a control byte (bit 0: the pool fails; the byte is also the slot count
// for parse_int_list), the rest the text up to its first NUL. Invariants:
// - parse_options succeeds (or gives the pool's failure and applies nothing),
//   leaves the command line as it was and gives its copy back;
// - the globals only take the values the options can give them;
// - split_next_param keeps its results inside the token and always moves on;
// - parse_int_list writes no slot outside its array (an exact-size heap
//   array) and counts at least 0;
// - the number parsers' end pointers stay inside the text.
#include <string.h>

#include <memory>
#include <string>

#include "stub/data.h"
#include "stub/lib/options.h"
#include "tests/fuzz/fuzz.h"

namespace {

bool is_flag(uint8_t value)
{
    return value == 0 || value == 1;
}

void parse_all_options(uint8_t control, const std::string &text)
{
    globals_at_load.restore();
    fake_firmware fw;
    if (control & 1)
        fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    std::string copy = text;
    EFI_STATUS status = parse_options(copy.c_str());
    REQUIRE(copy == text);
    require_all_given_back(fw);
    if (control & 1) {
        REQUIRE(status == EFI_OUT_OF_RESOURCES);
        REQUIRE(stub_globals::now_but_system_table() == globals_at_load);
        return;
    }
    REQUIRE(status == EFI_SUCCESS);
    REQUIRE(log_level == 7 || log_level == 4 || log_level == 10);
    REQUIRE(opt_nokaslr == 1 && soft_reserve_off_flag == 0);
    REQUIRE(is_flag(opt_noinitrd) && is_flag(opt_nochunk) && is_flag(opt_novamap) && is_flag(opt_disable_pci_dma));
    const graphics_options &g = graphics_option_record;
    REQUIRE(g.kind <= GRAPHICS_LIST);
    REQUIRE(g.pixel_format >= -1 && g.pixel_format <= 1);
}

void split_all_tokens(const std::string &text)
{
    size_t length = text.size();
    std::unique_ptr<char[]> buf(new char[length + 1]);
    memcpy(buf.get(), text.c_str(), length + 1);
    char *end = buf.get() + length;
    for (char *p = skip_whitespace(buf.get()); *p;) {
        char *param, *value;
        char *next = split_next_param(p, &param, &value);
        REQUIRE(next > p && next <= end);
        REQUIRE(param >= p && param <= next);
        REQUIRE(!value || (value > param && value <= next));
        p = next;
    }
}

void parse_numbers(uint8_t control, const std::string &text)
{
    const char *start = text.c_str(), *end = start + text.size();
    int32_t nints = control >> 1;
    size_t slots = nints ? nints : 1;
    std::unique_ptr<int32_t[]> ints(new int32_t[slots]);
    const char *stop = parse_int_list(start, nints, ints.get());
    REQUIRE(stop >= start && stop <= end);
    REQUIRE(ints[0] >= 0);

    for (const char *cursor = start; cursor < end;) {
        int32_t value;
        const char *before = cursor;
        int r = parse_int_item(&cursor, &value);
        REQUIRE(r >= 0 && r <= 3 && cursor >= before && cursor <= end);
        if (r != 2)
            cursor = before + 1;
    }

    const char *size_end;
    parse_size_with_suffix(start, &size_end);
    REQUIRE(size_end >= start && size_end <= end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!size)
        return 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text.resize(strlen(text.c_str()));
    parse_all_options(data[0], text);
    split_all_tokens(text);
    parse_numbers(data[0], text);
    globals_at_load.restore();
    return 0;
}
