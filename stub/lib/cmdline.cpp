#include "stub/lib/cmdline.h"

#include "lib/string.h"
#include "stub/data.h"
#include "stub/lib/console.h"
#include "stub/lib/printf.h"
#include "stub/lib/utf16.h"

char *load_options_to_cmdline(EFI_LOADED_IMAGE_PROTOCOL *image, int32_t *cmdline_size)
{
    auto *options = static_cast<const CHAR16 *>(image->LoadOptions);
    uint32_t units = options ? image->LoadOptionsSize / 2 : 0;

    // Count the UTF-8 bytes that "%.*ls" writes for the units, as far as the
    // text goes. No unit behind the last one is ever read: the options need
    // not be terminated.
    uint32_t n = 0, cut = 0;
    bool quoted = false;
    for (uint32_t i = 0; i < units; i++) {
        uint32_t u = options[i];
        if (u == 0 || u == '\n')
            break;
        if (u <= 0x7F) {
            if (u == '"')
                quoted = !quoted;
            else if (!quoted && (ctype_table[u] & CTYPE_BLANK))
                cut = n;
            n += 1;
        } else if (u <= 0x7FF) {
            n += 2;
        } else if (is_high_surrogate(u)) {
            if (i + 1 == units)
                break;
            if (is_low_surrogate(options[i + 1])) {
                n += 4;
                i++;
            } else {
                n += 3;  // written as U+FFFD
            }
        } else {
            n += 3;
        }
        if (n > cmdline_max_bytes) {
            log_printf(LOG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n", cut);
            n = cut;
            break;
        }
    }

    char *cmdline;
    EFI_BOOT_SERVICES *bs = boot_services();
    if (bs->AllocatePool(EfiLoaderData, n + 1, reinterpret_cast<void **>(&cmdline)) != EFI_SUCCESS)
        return nullptr;
    // The conversion takes the same characters with the same lengths and
    // stops at n bytes, where the count stopped.
    stub_snprintf(cmdline, n + 1, "%.*ls", static_cast<int>(n), options);
    *cmdline_size = static_cast<int32_t>(n + 1);
    return cmdline;
}

void adjust_load_options(const void **, uint32_t *)
{
}
