// The probe's report lines, "probe: SECTION key=VALUE ...", and the routines
// that write them. A value is a number (0x and hex digits), a quoted text
// ("..." with \" \\ \0 and \xNN escapes) or a byte string ([hex digits]).
#ifndef TOVRA_TESTS_PROBE_REPORT_H
#define TOVRA_TESTS_PROBE_REPORT_H

#include <stdint.h>

namespace probe {

// Where the report goes. The probe's file is never written (it checks its
// own bytes), so this lives on the stack.
struct output {
    bool semihosting;
};

struct crc_table {
    uint32_t entry[256];
};

void putc(const output &out, char c);
void puts(const output &out, const char *s);
void field(const output &out, const char *name, uint32_t v);

// CRC-32 of size bytes at base; the four bytes at skip count as zero (a skip
// of size or more skips nothing).
uint32_t crc32(const crc_table &t, const uint8_t *base, uint32_t size, uint32_t skip);

// What the boot data in r2 holds when it is a device tree: its header, the
// root's cell counts, every property of /chosen, and what the firmware
// road's properties there point at.
void report_boot_data(const output &out, const crc_table &t, uint32_t r2);

}  // namespace probe

#endif
