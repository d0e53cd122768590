// Assembly conventions of the boot code: routine markers, coprocessor
// register names and the accessors that take them.
#ifndef TOVRA_BOOT_ASM_H
#define TOVRA_BOOT_ASM_H

#include "boot/cp15.h"
#include "image/layout.h"

// Bit 0 of kernel_address (r4) in the start-up code and the cache routines:
// set while the caches are still to be turned on.
#define CACHE_DEFERRED_BIT 1

    .syntax unified
    .arm
    .arch_extension sec
    .arch_extension virt

// A routine with a type and a size in the symbol table.
    .macro func name
    .global \name
    .type \name, %function
\name:
    .endm

    .macro endfunc name
    .size \name, . - \name
    .endm

// A data object with a type and a size.
    .macro object name
    .global \name
    .type \name, %object
\name:
    .endm

    .macro endobject name
    .size \name, . - \name
    .endm

// Read and write a coprocessor register named in cp15.h: ldcopr r0, SCTLR.
    .macro ldcopr reg, coproc, opc1, crn, crm, opc2
    mrc     \coproc, \opc1, \reg, \crn, \crm, \opc2
    .endm

    .macro stcopr reg, coproc, opc1, crn, crm, opc2
    mcr     \coproc, \opc1, \reg, \crn, \crm, \opc2
    .endm

// The same under a condition: stcopr_if eq, r0, ICIALLU.
    .macro stcopr_if cond, reg, coproc, opc1, crn, crm, opc2
    mcr\cond \coproc, \opc1, \reg, \crn, \crm, \opc2
    .endm

// reg := running address of sym, for a sym that adr cannot reach (another
// section, or too far): a distance from the program counter, never a link
// address. The add, two instructions after the movw, reads pc as its own
// address + 8, the movw's + 16; at the movt "." is 4 further on, so + 12.
    .macro adr_far reg, sym
    movw    \reg, #:lower16:(\sym - (. + 16))
    movt    \reg, #:upper16:(\sym - (. + 12))
    add     \reg, \reg, pc
    .endm

// dst := the little-endian word at addr, read one byte at a time (the word
// need not be aligned).
    .macro ldr_le32_bytes dst, addr, tmp
    ldrb    \dst, [\addr]
    ldrb    \tmp, [\addr, #1]
    orr     \dst, \dst, \tmp, lsl #8
    ldrb    \tmp, [\addr, #2]
    orr     \dst, \dst, \tmp, lsl #16
    ldrb    \tmp, [\addr, #3]
    orr     \dst, \dst, \tmp, lsl #24
    .endm

// The section map's place for a kernel at kernel: 16 KiB aligned, at least
// 16 KiB below it. The map's RAM window starts at that place rounded down to
// 256 KiB (dst may be table).
    .macro section_map_table dst, kernel
    sub     \dst, \kernel, #PAGE_TABLE_SIZE
    mov     \dst, \dst, lsr #14
    mov     \dst, \dst, lsl #14
    .endm

    .macro ram_window_start dst, table
    mov     \dst, \table, lsr #18
    mov     \dst, \dst, lsl #18
    .endm

// From HYP mode to SVC mode with IRQ, FIQ and asynchronous aborts masked,
// going on at label: an exception return through SPSR_hyp (which HYP mode
// writes as its own SPSR) and ELR_hyp. Changes reg.
    .macro hyp_to_svc reg, label
    mrs     \reg, cpsr
    bic     \reg, \reg, #MODE_MASK
    orr     \reg, \reg, #(MODE_SVC | PSR_I | PSR_F)
    orr     \reg, \reg, #PSR_A
    msr     spsr_cxsf, \reg
    adr     \reg, \label
    msr     elr_hyp, \reg
    eret
    .endm

#endif
