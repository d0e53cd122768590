#include "stub/lib/console.h"

#include <stdarg.h>

#include "stub/data.h"
#include "stub/lib/printf.h"

namespace {

constexpr uint32_t line_bytes = 256;

// Pieces of at most 127 units go to the firmware; a character adds at most
// two units (CR LF, or a surrogate pair) to a piece of 125.
constexpr uint32_t console_piece_units = 125;

uint32_t leading_ones(uint8_t byte)
{
    uint32_t k = 0;
    while (k < 8 && (byte & (0x80 >> k)))
        k++;
    return k;
}

// The code point of a valid UTF-8 sequence of k bytes (k from 2 to 4), or
// 0xFFFFFFFF. The scan stops at the first byte that does not continue the
// sequence, so it never passes the NUL.
uint32_t utf8_sequence(const uint8_t *p, uint32_t k)
{
    uint32_t c = p[0] & (0x7F >> k);
    for (uint32_t i = 1; i < k; i++) {
        if ((p[i] & 0xC0) != 0x80)
            return 0xFFFFFFFF;
        c = c * 64 + (p[i] & 0x3F);
    }
    uint32_t shortest = c < 0x80 ? 0 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (c >= 0x110000 || (c >= 0xD800 && c <= 0xDFFF) || shortest != k)
        return 0xFFFFFFFF;
    return c;
}

}  // namespace

EFI_STATUS console_write_utf16(const CHAR16 *text)
{
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *con_out = firmware_system_table->ConOut;
    return con_out->OutputString(con_out, text);
}

void console_write(const char *text)
{
    CHAR16 units[console_piece_units + 5];
    uint32_t i = 0;
    auto *p = reinterpret_cast<const uint8_t *>(text);
    while (*p) {
        if (*p == '\n')
            units[i++] = '\r';
        uint32_t k = leading_ones(*p);
        uint32_t c = k >= 2 && k <= 4 ? utf8_sequence(p, k) : 0xFFFFFFFF;
        if (c == 0xFFFFFFFF) {
            c = *p;  // ISO 8859-1
            k = 1;
        }
        p += k;
        if (c < 0x10000) {
            units[i++] = static_cast<CHAR16>(c);
        } else {
            units[i++] = static_cast<CHAR16>(0xD7C0 + (c >> 10));
            units[i++] = static_cast<CHAR16>(0xDC00 + (c & 0x3FF));
        }
        if (i > console_piece_units || !*p) {
            units[i] = 0;
            console_write_utf16(units);
            i = 0;
        }
    }
}

int32_t log_printf(const char *fmt, ...)
{
    int32_t level = -1;
    const char *text = fmt;
    if (fmt[0] == LOG_LINE_MARKER[0]) {
        if (fmt[1] >= '0' && fmt[1] <= '7') {
            level = fmt[1] - '0';
            text += 2;
        } else if (fmt[1] == 'c') {
            text += 2;
        }
    }
    if (level >= log_level)
        return 0;
    if (level >= 0)
        console_write("EFI stub: ");

    char line[line_bytes];
    va_list args;
    va_start(args, fmt);
    uint32_t count = stub_vsnprintf(line, sizeof line, text, args);
    va_end(args);
    console_write(line);
    if (count > line_bytes - 1) {
        console_write("[Message truncated]\n");
        return -1;
    }
    return static_cast<int32_t>(count);
}

EFI_STATUS wait_for_key_timeout(uint32_t usec, EFI_INPUT_KEY *key)
{
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *con_in = firmware_system_table->ConIn;
    if (!con_in)
        return EFI_UNSUPPORTED;
    EFI_BOOT_SERVICES *bs = boot_services();
    EFI_EVENT timer;
    EFI_STATUS status = bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
    if (status != EFI_SUCCESS)
        return status;
    status = bs->SetTimer(timer, TimerRelative, static_cast<UINT64>(usec) * 10);  // units of 100 ns
    if (status == EFI_SUCCESS) {
        EFI_EVENT events[2] = {con_in->WaitForKey, timer};
        UINTN index;
        status = bs->WaitForEvent(2, events, &index);
        if (status == EFI_SUCCESS)
            status = index == 0 ? con_in->ReadKeyStroke(con_in, key) : EFI_TIMEOUT;
    }
    bs->CloseEvent(timer);
    return status;
}
