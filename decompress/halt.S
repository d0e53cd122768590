// boot_halt(message): the end of every failure. Spins on one instruction
// with the message in r0, so that a debugger attached to a stopped machine
// sees both where and why. Interrupt masks are left as they are.
#include "boot/asm.h"

    .section .text.boot_halt, "ax"
func boot_halt
1:  b       1b
endfunc boot_halt
