// The probe kernel's report: every register it was entered with, the state
// of the processor, and whether its own bytes arrived intact. Writes to the
// virt machine's PL011 UART and ends the emulator through semihosting:
// status 0 when every check that holds on any road passed, 1 otherwise. The
// test that booted it checks the rest against what it expected.
#include <stddef.h>
#include <stdint.h>

#include "tests/probe/probe.h"

namespace {

constexpr uintptr_t uart_base = 0x09000000;
constexpr uint32_t uart_flag_tx_full = 1 << 5;

void putc(char c)
{
    auto *dr = reinterpret_cast<volatile uint32_t *>(uart_base);
    auto *fr = reinterpret_cast<volatile uint32_t *>(uart_base + 0x18);
    while (*fr & uart_flag_tx_full) {
    }
    *dr = static_cast<uint8_t>(c);
}

void puts(const char *s)
{
    while (*s)
        putc(*s++);
}

void put_hex(uint32_t v)
{
    puts("0x");
    for (int shift = 28; shift >= 0; shift -= 4)
        putc("0123456789abcdef"[(v >> shift) & 0xf]);
}

void field(const char *name, uint32_t v)
{
    putc(' ');
    puts(name);
    putc('=');
    put_hex(v);
}

struct crc_table {
    uint32_t entry[256];
};

void make_crc_table(crc_table &t)
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int bit = 0; bit < 8; ++bit)
            r = (r >> 1) ^ (0xedb88320u & (0u - (r & 1)));
        t.entry[i] = r;
    }
}

// CRC-32 of size bytes at base; the four bytes at skip count as zero (a skip
// of size or more skips nothing).
uint32_t crc32(const crc_table &t, const uint8_t *base, uint32_t size, uint32_t skip)
{
    uint32_t crc = 0xffffffff;
    for (uint32_t i = 0; i < size; ++i) {
        uint8_t byte = (i - skip) < 4 ? 0 : base[i];
        crc = t.entry[(crc ^ byte) & 0xff] ^ (crc >> 8);
    }
    return ~crc;
}

[[noreturn]] void semihosting_exit(uint32_t status)
{
    uint32_t block[2] = {0x20026, status};  // ADP_Stopped_ApplicationExit
    register uint32_t r0 asm("r0") = 0x20;  // SYS_EXIT_EXTENDED
    register uint32_t *r1 asm("r1") = block;
    asm volatile("svc 0x123456" : : "r"(r0), "r"(r1) : "memory");
    for (;;) {
    }
}

}  // namespace

extern "C" [[noreturn]] void probe_main(const probe_record *rec, const uint8_t *base)
{
    const uint32_t mode = rec->cpsr & 0x1f;
    const bool hyp = mode == 0x1a;
    puts("probe: entered");
    field("r0", rec->r0);
    field("r1", rec->r1);
    field("r2", rec->r2);
    field("pc", rec->pc);
    field("cpsr", rec->cpsr);
    puts("\nprobe: system");
    field("sctlr", rec->sctlr);
    field("ttbr0", rec->ttbr0);
    field("ttbcr", rec->ttbcr);
    field("dacr", rec->dacr);
    field("midr", rec->midr);
    field("mpidr", rec->mpidr);
    field("id_pfr1", rec->id_pfr1);
    if (hyp) {
        puts("\nprobe: hyp");
        field("hsctlr", rec->hsctlr);
        field("hvbar", rec->hvbar);
        field("hcr", rec->hcr);
        field("hcptr", rec->hcptr);
        field("hstr", rec->hstr);
        field("vpidr", rec->vpidr);
        field("vmpidr", rec->vmpidr);
        field("icc_hsre", rec->icc_hsre);
        field("ich_hcr", rec->ich_hcr);
    }

    auto info = [base](uint32_t offset) { return *reinterpret_cast<const uint32_t *>(base + offset); };
    crc_table table;
    make_crc_table(table);
    uint32_t size = info(PROBE_INFO_SIZE);
    uint32_t want = info(PROBE_INFO_CRC);
    uint32_t got = crc32(table, base, size, PROBE_INFO_CRC);
    puts("\nprobe: body");
    field("size", size);
    field("crc", got);
    field("expected", want);
    if (uint32_t watch_size = info(PROBE_INFO_WATCH_SIZE)) {
        auto *watch = reinterpret_cast<const uint8_t *>(info(PROBE_INFO_WATCH));
        puts("\nprobe: watch");
        field("address", info(PROBE_INFO_WATCH));
        field("size", watch_size);
        field("crc", crc32(table, watch, watch_size, watch_size));  // nothing skipped
    }

    // What holds on every road into the kernel.
    bool ok = true;
    auto check = [&ok](bool holds, const char *what) {
        if (!holds) {
            puts("\nprobe: FAIL ");
            puts(what);
            ok = false;
        }
    };
    check(rec->r0 == 0, "r0 is not 0");
    check((rec->cpsr & 0x20) == 0, "entered in Thumb state");
    check(mode == 0x13 || hyp, "entered neither in SVC nor in HYP mode");
    check((rec->sctlr & 0x5) == 0, "MMU or data cache on");
    check(!hyp || (rec->hsctlr & 0x5) == 0, "HYP MMU or data cache on");
    check(got == want, "body damaged");
    puts(ok ? "\nprobe: PASS\n" : "\nprobe: done\n");
    semihosting_exit(ok ? 0 : 1);
}
