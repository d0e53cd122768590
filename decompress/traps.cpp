// Failure traps. They reach their texts relative to the program counter and
// use no variable, so they work before the start-up code has fixed up the
// global offset table, and from the firmware boot stub.
#include "decompress/traps.h"

extern "C" {

void boot_puts(const char *text)
{
    while (*text)
        boot_putc(*text++);
}

void boot_error_halt(const char *message)
{
    boot_puts("\n\n");
    boot_puts(message);
    boot_puts("\n\n -- System halted");
    boot_halt(message);
}

void division_by_zero_handler(void)
{
    boot_error_halt("Attempting division by 0!");
}

void stack_guard_failure(void)
{
    boot_error_halt("stack-protector: Kernel stack is corrupted\n");
}

void buffer_overflow_detected(const char *)
{
    boot_error_halt("detected buffer overflow");
}

void global_offset_table_damaged(void)
{
    boot_error_halt("The image is truncated or damaged");
}

}  // extern "C"
