// The boot decompressor's one failure sink and the fixed-message traps that
// feed it. None of them returns.
#ifndef TOVRA_DECOMPRESS_TRAPS_H
#define TOVRA_DECOMPRESS_TRAPS_H

#ifdef __cplusplus
extern "C" {
#endif

// Character-output hook for every text of the boot decompressor.
void boot_putc(char c);

// Writes a text through boot_putc, one character at a time.
void boot_puts(const char *text);

// Writes the message between "\n\n" and "\n\n -- System halted", then halts.
[[noreturn]] void boot_error_halt(const char *message);

// Spins forever with the message still in r0, where a debugger finds it.
[[noreturn]] void boot_halt(const char *message);

[[noreturn]] void division_by_zero_handler(void);
[[noreturn]] void stack_guard_failure(void);
[[noreturn]] void buffer_overflow_detected(const char *routine);
// The start-up's check of the global offset table failed: the image was cut
// short, or damaged, before the table's end.
[[noreturn]] void global_offset_table_damaged(void);

#ifdef __cplusplus
}
#endif

#endif
