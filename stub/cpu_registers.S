// The processor registers the firmware boot stub reads (stub/cpu_registers.h).
// Leaf routines under the procedure call standard: the value in r0, no other
// register changed, no stack.
#include "boot/asm.h"

    .section .text.read_cpsr, "ax"
func read_cpsr
    mrs     r0, cpsr
    bx      lr
endfunc read_cpsr

    .section .text.read_sctlr, "ax"
func read_sctlr
    ldcopr  r0, SCTLR
    bx      lr
endfunc read_sctlr

// HYP mode only.
    .section .text.read_hsctlr, "ax"
func read_hsctlr
    ldcopr  r0, HSCTLR
    bx      lr
endfunc read_hsctlr

    .section .text.read_id_mmfr0, "ax"
func read_id_mmfr0
    ldcopr  r0, ID_MMFR0
    bx      lr
endfunc read_id_mmfr0
