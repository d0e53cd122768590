// The probe's first instructions: record the registers as the image handed
// them over, before anything changes them, then report from C++.
#include "boot/asm.h"
#include "tests/probe/probe.h"

    .section .text.probe_entry, "ax"
func probe_entry
    b       probe_start
    .word   PROBE_MAGIC
    .word   0                           // PROBE_INFO_SIZE
    .word   0                           // PROBE_INFO_CRC
    .word   PROBE_WORK_SIZE             // PROBE_INFO_WORK
    .word   0                           // PROBE_INFO_WATCH
    .word   0                           // PROBE_INFO_WATCH_SIZE
    .word   0                           // PROBE_INFO_FLAGS
probe_start:
    adr     r12, probe_entry
    ldr     r11, [r12, #PROBE_INFO_SIZE]
    add     r11, r11, r12
    add     r11, r11, #7
    bic     r11, r11, #7                // work area: just past the file
    str     r0, [r11, #REC_R0]
    str     r1, [r11, #REC_R1]
    str     r2, [r11, #REC_R2]
    str     r12, [r11, #REC_PC]
    mrs     r0, cpsr
    str     r0, [r11, #REC_CPSR]
    ldcopr  r1, SCTLR
    str     r1, [r11, #REC_SCTLR]
    ldcopr  r1, TTBR0
    str     r1, [r11, #REC_TTBR0]
    ldcopr  r1, TTBCR
    str     r1, [r11, #REC_TTBCR]
    ldcopr  r1, MIDR
    str     r1, [r11, #REC_MIDR]
    ldcopr  r1, MPIDR
    str     r1, [r11, #REC_MPIDR]
    ldcopr  r1, DACR
    str     r1, [r11, #REC_DACR]
    ldcopr  r1, ID_PFR1
    str     r1, [r11, #REC_ID_PFR1]
    mvn     r1, #0                      // not read: all ones
    str     r1, [r11, #REC_HSCTLR]
    str     r1, [r11, #REC_HVBAR]
    str     r1, [r11, #REC_ICC_HSRE]
    str     r1, [r11, #REC_ICH_HCR]
    and     r0, r0, #MODE_MASK
    cmp     r0, #MODE_HYP
    bne     1f
    ldcopr  r1, HSCTLR
    str     r1, [r11, #REC_HSCTLR]
    ldcopr  r1, HVBAR
    str     r1, [r11, #REC_HVBAR]
    ldcopr  r1, HCR
    str     r1, [r11, #REC_HCR]
    ldcopr  r1, HCPTR
    str     r1, [r11, #REC_HCPTR]
    ldcopr  r1, HSTR
    str     r1, [r11, #REC_HSTR]
    ldcopr  r1, VPIDR
    str     r1, [r11, #REC_VPIDR]
    ldcopr  r1, VMPIDR
    str     r1, [r11, #REC_VMPIDR]
    ldcopr  r1, HDCR
    str     r1, [r11, #REC_HDCR]
    mrs     r1, spsr
    str     r1, [r11, #REC_SPSR]
    ldr     r1, [r11, #REC_ID_PFR1]
    tst     r1, #0xf0000000             // GIC system registers?
    beq     1f
    ldcopr  r1, ICC_HSRE
    str     r1, [r11, #REC_ICC_HSRE]
    tst     r1, #1
    beq     1f
    ldcopr  r1, ICH_HCR
    str     r1, [r11, #REC_ICH_HCR]
1:  add     sp, r11, #PROBE_STACK_TOP
    mov     r0, r11
    mov     r1, r12
    bl      probe_main
2:  b       2b
endfunc probe_entry
