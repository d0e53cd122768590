// The processor registers the firmware boot stub reads (stub/cpu_registers.h).
// Leaf routines under the procedure call standard: the value in r0, no other
// register changed, no stack.
#include "boot/asm.h"

    .section .text.read_cpsr, "ax"
func read_cpsr
    mrs     r0, cpsr
    bx      lr
endfunc read_cpsr

// A routine NAME that reads the coprocessor register given by its cp15.h name.
    .macro register_reader name, coproc, opc1, crn, crm, opc2
    .section .text.\name, "ax"
func \name
    mrc     \coproc, \opc1, r0, \crn, \crm, \opc2
    bx      lr
endfunc \name
    .endm

    register_reader read_sctlr, SCTLR
    register_reader read_hsctlr, HSCTLR     // HYP mode only
    register_reader read_id_mmfr0, ID_MMFR0
