/*
 * Cuts a private copy of the command line into tokens in place and sets the option globals from
 * those it knows, in order, so a later token can override an earlier one. The values of "efi" and
 * "video" go on to list parsers, which look for whole comma-separated items. The number, range and
 * size parsers at the end stand apart from that loop and share no state with it.
 */
#include "stub/lib/options.h"

#include "lib/string.h"
#include "stub/data.h"
#include "stub/lib/cmdline.h"
#include "stub/lib/efifb.h"

namespace {

// log_printf hides levels at or above log_level, so 4 lets 0 to 3 through.
constexpr int32_t quiet_log_level = 4;  // errors and worse
constexpr int32_t debug_log_level = 10;  // every level

const char size_suffixes[] = "KMGTPE";  // powers of 2^10, from 1

bool is_blank(char c)
{
    // Without the cast, a byte above 0x7F could become a negative index where char is signed.
    return ctype_table[static_cast<uint8_t>(c)] & CTYPE_BLANK;
}

// Every "efi" option with a value assigns the chunk and virtual-map flags from
// its own list; the PCI flag and the log level change only when named.
void apply_efi_list(const char *list)
{
    // Assigned, not only set: after "efi=nochunk efi=debug" opt_nochunk is 0 again.
    opt_nochunk = option_list_contains(list, "nochunk");
    opt_novamap = option_list_contains(list, "novamap");
    soft_reserve_off_flag = 0;
    if (option_list_contains(list, "disable_early_pci_dma"))
        opt_disable_pci_dma = 1;
    // Tested second, so it wins when a list names both.
    if (option_list_contains(list, "no_disable_early_pci_dma"))
        opt_disable_pci_dma = 0;
    if (option_list_contains(list, "debug"))
        log_level = debug_log_level;
}

}  // namespace

char *skip_whitespace(char *text)
{
    while (is_blank(*text))
        text++;
    return text;
}

char *split_next_param(char *args, char **param, char **value)
{
    // Blanks inside quotes do not end the token, and an '=' inside them still splits: "name=a b"
    // in quotes gives name and the value a b.
    bool opened = *args == '"';
    bool quoted = opened;
    if (opened)
        args++;

    uint32_t i = 0, split = 0;  // an '=' at index 0 never splits
    for (; args[i] && (quoted || !is_blank(args[i])); i++) {
        if (args[i] == '"')
            quoted = !quoted;
        else if (args[i] == '=' && i > 0 && !split)
            split = i;
    }

    *param = args;
    *value = nullptr;
    bool value_opened = false;
    if (split) {
        args[split] = 0;
        *value = args + split + 1;
        if (**value == '"') {
            ++*value;
            value_opened = true;
        }
    }
    // Only a token or value that began with a quote loses its last one; x=a"b" keeps both.
    if ((opened || value_opened) && i > 0 && args[i - 1] == '"')
        args[i - 1] = 0;

    char *next = args + i;
    if (*next)
        *next++ = 0;
    return skip_whitespace(next);
}

int option_list_contains(const char *list, const char *item)
{
    size_t len = strlen(item);
    while (*list) {
        // list[len] is read only after len bytes matched, so it lies within the string. "nochunky"
        // does not match "nochunk".
        if (!strncmp(list, item, len) && (list[len] == ',' || !list[len]))
            return 1;
        while (*list && *list != ',')
            list++;
        if (*list)
            list++;
    }
    return 0;
}

uint8_t soft_reserve_query()
{
    return soft_reserve_off_flag ^ 1;
}

EFI_STATUS parse_options(const char *cmdline)
{
    if (!cmdline)
        return EFI_SUCCESS;
    size_t len = strnlen(cmdline, cmdline_max_bytes);
    char *copy;
    EFI_BOOT_SERVICES *bs = boot_services();
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, len + 1, reinterpret_cast<void **>(&copy));
    if (status != EFI_SUCCESS)
        return status;
    // The splitting writes NULs into the text, so it needs a copy of its own.
    memcpy(copy, cmdline, len);
    copy[len] = 0;

    for (char *p = skip_whitespace(copy); *p;) {
        char *param, *value;
        p = split_next_param(p, &param, &value);
        if (!strcmp(param, "--")) {
            // A bare "--" ends the options; "--=x" is skipped like an unknown name.
            if (!value)
                break;
        } else if (!strcmp(param, "nokaslr")) {
            opt_nokaslr = 1;
        } else if (!strcmp(param, "quiet")) {
            log_level = quiet_log_level;
        } else if (!strcmp(param, "noinitrd")) {
            opt_noinitrd = 1;
        } else if (!value) {
            // "efi" and "video" need a value
        } else if (!strcmp(param, "efi")) {
            apply_efi_list(value);
        } else if (!strcmp(param, "video") && !strncmp(value, "efifb:", 6)) {
            parse_efifb_options(value + 6);
        }
    }

    // param and value point into the copy, so it is freed only after the last token.
    bs->FreePool(copy);
    return EFI_SUCCESS;
}

int parse_int_item(const char **cursor, int32_t *out)
{
    const char *text = *cursor;
    if (!text || !*text)
        return 0;
    const char *digits = *text == '-' ? text + 1 : text;
    uint32_t value = static_cast<uint32_t>(parse_u64(digits, cursor, 0));
    if (digits != text)
        value = 0u - value;
    if (out)
        *out = static_cast<int32_t>(value);
    if (*cursor == digits)
        return 0;
    if (**cursor == ',') {
        ++*cursor;
        return 2;
    }
    return **cursor == '-' ? 3 : 1;
}

const char *parse_int_list(const char *text, int32_t nints, int32_t *ints)
{
    const char *cursor = text;
    // The next slot, in 64 bits: a range may hold more numbers than an
    // int32_t counts, and slots are written only below nints.
    int64_t i = 1;
    while (i < nints || nints == 0) {
        // When only counting, ints[0] takes each number in turn, so ints needs room for one
        // element even then.
        int32_t *slot = nints ? ints + i : ints;
        int r = parse_int_item(&cursor, slot);
        if (!r)
            break;
        if (r == 3) {
            cursor++;
            int32_t b = parse_s32(cursor, nullptr, 0);  // read again as the next item
            int32_t a = *slot;
            // A falling range such as "5-3" ends the parse, and its start is not counted.
            if (b < a)
                break;
            // The range's end is left for the next pass: "1-4" stores 1, 2 and 3 here, then 4 as
            // an item of its own.
            int64_t span = static_cast<int64_t>(b) - a;
            int64_t room = nints ? nints - i : 0;
            for (int64_t j = 0; j < span && j < room; j++)
                slot[j] = static_cast<int32_t>(a + j);
            i += span;
            continue;
        }
        i++;
        if (r == 1)
            break;
    }
    // Written last, because ints[0] may have served as the scratch slot until now.
    ints[0] = i - 1 > INT32_MAX ? INT32_MAX : static_cast<int32_t>(i - 1);
    return cursor;
}

uint64_t parse_size_with_suffix(const char *text, const char **end)
{
    const char *cursor;
    uint64_t value = parse_u64(text, &cursor, 0);
    // Clearing bit 0x20 folds lower case to upper. For "2m" the match is at index 1, so two shifts
    // by 10 give 2097152.
    char upper = static_cast<char>(*cursor & ~0x20);
    for (uint32_t i = 0; size_suffixes[i]; i++) {
        if (size_suffixes[i] == upper) {
            for (uint32_t j = 0; j <= i; j++)
                value <<= 10;  // bits beyond 64 are lost
            cursor++;
            break;
        }
    }
    if (end)
        *end = cursor;
    return value;
}
