// The probe kernel's report: every register it was entered with, the state
// of the processor, and whether its own bytes arrived intact. Writes to the
// virt machine's PL011 UART (or through semihosting, on machines without
// it) and ends the emulator through semihosting: status 0 when every check
// that holds on any road passed, 1 otherwise. The test that booted it checks
// the rest against what it expected.
#include <stddef.h>
#include <stdint.h>

#include "tests/probe/probe.h"
#include "tests/probe/report.h"

namespace probe {

namespace {

constexpr uintptr_t uart_base = 0x09000000;
constexpr uint32_t uart_flag_tx_full = 1 << 5;
constexpr uint32_t map_runs_shown = 32;

}  // namespace

void semihosting_call(uint32_t reason, const void *argument)
{
    register uint32_t r0 asm("r0") = reason;
    register const void *r1 asm("r1") = argument;
    asm volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory");
}

void putc(const output &out, char c)
{
    if (out.semihosting) {
        semihosting_call(0x03, &c);  // SYS_WRITEC
        return;
    }
    auto *dr = reinterpret_cast<volatile uint32_t *>(uart_base);
    auto *fr = reinterpret_cast<volatile uint32_t *>(uart_base + 0x18);
    while (*fr & uart_flag_tx_full) {
    }
    *dr = static_cast<uint8_t>(c);
}

void puts(const output &out, const char *s)
{
    while (*s)
        putc(out, *s++);
}

void field(const output &out, const char *name, uint32_t v)
{
    putc(out, ' ');
    puts(out, name);
    puts(out, "=0x");
    for (int shift = 28; shift >= 0; shift -= 4)
        putc(out, "0123456789abcdef"[(v >> shift) & 0xf]);
}

void make_crc_table(crc_table &t)
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int bit = 0; bit < 8; ++bit)
            r = (r >> 1) ^ (0xedb88320u & (0u - (r & 1)));
        t.entry[i] = r;
    }
}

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
    semihosting_call(0x20, block);          // SYS_EXIT_EXTENDED
    for (;;) {
    }
}

}  // namespace probe

using namespace probe;

extern "C" [[noreturn]] void probe_main(const probe_record *rec, const uint8_t *base)
{
    auto info = [base](uint32_t offset) { return *reinterpret_cast<const uint32_t *>(base + offset); };
    const output out = {(info(PROBE_INFO_FLAGS) & PROBE_SEMIHOSTING_OUTPUT) != 0};
    const uint32_t mode = rec->cpsr & 0x1f;
    const bool hyp = mode == 0x1a;
    puts(out, "probe: entered");
    field(out, "r0", rec->r0);
    field(out, "r1", rec->r1);
    field(out, "r2", rec->r2);
    field(out, "pc", rec->pc);
    field(out, "cpsr", rec->cpsr);
    puts(out, "\nprobe: system");
    field(out, "sctlr", rec->sctlr);
    field(out, "ttbr0", rec->ttbr0);
    field(out, "ttbcr", rec->ttbcr);
    field(out, "dacr", rec->dacr);
    field(out, "midr", rec->midr);
    field(out, "mpidr", rec->mpidr);
    field(out, "id_pfr1", rec->id_pfr1);
    if (hyp) {
        puts(out, "\nprobe: hyp");
        field(out, "hsctlr", rec->hsctlr);
        field(out, "hvbar", rec->hvbar);
        field(out, "hcr", rec->hcr);
        field(out, "hcptr", rec->hcptr);
        field(out, "hstr", rec->hstr);
        field(out, "vpidr", rec->vpidr);
        field(out, "vmpidr", rec->vmpidr);
        field(out, "icc_hsre", rec->icc_hsre);
        field(out, "ich_hcr", rec->ich_hcr);
        field(out, "hdcr", rec->hdcr);
        field(out, "spsr", rec->spsr);
    }

    crc_table table;
    make_crc_table(table);
    uint32_t size = info(PROBE_INFO_SIZE);
    uint32_t want = info(PROBE_INFO_CRC);
    uint32_t got = crc32(table, base, size, PROBE_INFO_CRC);
    puts(out, "\nprobe: body");
    field(out, "size", size);
    field(out, "crc", got);
    field(out, "expected", want);
    if (uint32_t watch_size = info(PROBE_INFO_WATCH_SIZE)) {
        auto *watch = reinterpret_cast<const uint8_t *>(info(PROBE_INFO_WATCH));
        puts(out, "\nprobe: watch");
        field(out, "address", info(PROBE_INFO_WATCH));
        field(out, "size", watch_size);
        field(out, "crc", crc32(table, watch, watch_size, watch_size));  // nothing skipped
    }

    // The section map that the image's MMU families build below the kernel
    // (here: whatever lies there), as runs of entries whose value less their
    // own address is the same.
    auto *map = reinterpret_cast<const uint32_t *>((rec->pc - 0x4000) & ~0x3fffu);
    puts(out, "\nprobe: map");
    field(out, "table", reinterpret_cast<uintptr_t>(map));
    uint32_t first = 0, runs = 0;
    for (uint32_t i = 1; i <= 4096; ++i) {
        uint32_t attr = map[first] ^ first << 20;
        if (i < 4096 && (map[i] ^ i << 20) == attr)
            continue;
        if (++runs > map_runs_shown)
            break;
        puts(out, "\nprobe: map-run");
        field(out, "first", first);
        field(out, "last", i - 1);
        field(out, "attr", attr);
        first = i;
    }

    report_boot_data(out, table, rec->r2);

    // What holds on every road into the kernel.
    bool ok = true;
    auto check = [&](bool holds, const char *what) {
        if (!holds) {
            puts(out, "\nprobe: FAIL ");
            puts(out, what);
            ok = false;
        }
    };
    check(rec->r0 == 0, "r0 is not 0");
    check((rec->cpsr & 0x20) == 0, "entered in Thumb state");
    check(mode == 0x13 || hyp, "entered neither in SVC nor in HYP mode");
    check((rec->sctlr & 0x5) == 0, "MMU or data cache on");
    check(!hyp || (rec->hsctlr & 0x5) == 0, "HYP MMU or data cache on");
    check(got == want, "body damaged");
    puts(out, ok ? "\nprobe: PASS\n" : "\nprobe: done\n");
    semihosting_exit(ok ? 0 : 1);
}
