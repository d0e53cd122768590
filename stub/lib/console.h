// Console and log output of the stub, through the firmware's text console.
#ifndef TOVRA_STUB_LIB_CONSOLE_H
#define TOVRA_STUB_LIB_CONSOLE_H

#include <stdint.h>

#include "stub/efi.h"

// A log line's format may begin with a marker: the byte 0x01 and a level
// digit (the line shows only below log_level, after "EFI stub: "), or 0x01
// and 'c' (no level: it always shows, without the prefix). The marker is not
// printed.
#define LOG_LINE_MARKER "\x01"
#define LOG_ERROR LOG_LINE_MARKER "3"
#define LOG_WARNING LOG_LINE_MARKER "4"
#define LOG_INFO LOG_LINE_MARKER "6"
#define LOG_DEBUG LOG_LINE_MARKER "7"
#define LOG_CONTINUED LOG_LINE_MARKER "c"

// Formats one line into 256 bytes and writes it. 0 when the level hides it,
// -1 when it was cut (it then ends in "[Message truncated]\n"), else the
// length of the text.
int32_t log_printf(const char *fmt, ...);

// Writes UTF-8 as UTF-16, each line feed after a carriage return; bytes that
// are not UTF-8 show as the ISO 8859-1 characters of their values.
void console_write(const char *text);

EFI_STATUS console_write_utf16(const CHAR16 *text);

// Waits for a key stroke, at most usec microseconds: EFI_SUCCESS with the key,
// EFI_TIMEOUT, EFI_UNSUPPORTED without console input, or the failing call's
// status.
EFI_STATUS wait_for_key_timeout(uint32_t usec, EFI_INPUT_KEY *key);

#endif
