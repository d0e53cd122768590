// The hypervisor stub on its own, run from address 0 (-bios) on a machine
// that starts in HYP mode: minihyp_setup outside HYP changes nothing but r4
// and the flags; from SVC, hypercall 2 returns 0x0badca11 and keeps every
// other register, hypercall 0 moves the vector base and returns 0, and
// hypercall 1 continues at an address in HYP mode. Reports on the UART and
// ends the emulator with status 0 when all of it held.
#include "boot/asm.h"

    .section .text.harness_start, "ax"
func harness_start
    mov     r11, #0                     // failures, one bit each
    bl      minihyp_setup               // in HYP: the stub goes in
    hyp_to_svc r0, .Lin_svc
.Lin_svc:
    ldr     sp, =0x48000000

    // Outside HYP mode minihyp_setup changes nothing but r4 and the flags.
    bl      fill_registers
    bl      minihyp_setup
    bl      compare_registers
    orrne   r11, r11, #1

    // An unknown function number: r0 = 0x0badca11, all else as it was.
    bl      fill_registers
    mov     r0, #2
    hvc     #0
    ldr     r12, =0x0badca11
    cmp     r0, r12
    orrne   r11, r11, #2
    ldr     r0, =0x10101010             // fill_registers' r0
    ldr     r12, =0xc0c0c0c0
    bl      compare_registers
    orrne   r11, r11, #4

    // Function 0: the vector base moves to our own table.
    adr     r1, harness_vectors
    mov     r0, #0
    hvc     #0
    cmp     r0, #0
    orrne   r11, r11, #8

    // Function 1: on in HYP mode, through the new table.
    adr     r0, .Lin_hyp
    bl      minihyp_restart_at
    orr     r11, r11, #16               // it returned
    b       report
.Lin_hyp:
    mrs     r0, cpsr
    and     r0, r0, #MODE_MASK
    cmp     r0, #MODE_HYP
    orrne   r11, r11, #32
    ldcopr  r0, HVBAR
    adr     r1, harness_vectors
    cmp     r0, r1
    orrne   r11, r11, #64
    b       report
endfunc harness_start

// r0-r3, r5-r10, r12 := known values (r4 and r11 are not touched).
func fill_registers
    ldr     r0, =0x10101010
    ldr     r1, =0x20202020
    ldr     r2, =0x30303030
    ldr     r3, =0x40404040
    ldr     r5, =0x60606060
    ldr     r6, =0x70707070
    ldr     r7, =0x80808080
    ldr     r8, =0x90909090
    ldr     r9, =0xa0a0a0a0
    ldr     r10, =0xb0b0b0b0
    ldr     r12, =0xc0c0c0c0
    mov     pc, lr
endfunc fill_registers

// Z set when r0-r3, r5-r10 and r12 hold fill_registers' values.
func compare_registers
    push    {r4, lr}
    ldr     r4, =0x10101010
    cmp     r0, r4
    ldreq   r4, =0x20202020
    cmpeq   r1, r4
    ldreq   r4, =0x30303030
    cmpeq   r2, r4
    ldreq   r4, =0x40404040
    cmpeq   r3, r4
    ldreq   r4, =0x60606060
    cmpeq   r5, r4
    ldreq   r4, =0x70707070
    cmpeq   r6, r4
    ldreq   r4, =0x80808080
    cmpeq   r7, r4
    ldreq   r4, =0x90909090
    cmpeq   r8, r4
    ldreq   r4, =0xa0a0a0a0
    cmpeq   r9, r4
    ldreq   r4, =0xb0b0b0b0
    cmpeq   r10, r4
    ldreq   r4, =0xc0c0c0c0
    cmpeq   r12, r4
    pop     {r4, pc}
endfunc compare_registers

// A second HYP vector table: hypercalls from SVC to the stub's handler.
    .p2align 5
object harness_vectors
    .rept   5
    b       .
    .endr
    b       minihyp_handle_call
    b       .
    b       .
endobject harness_vectors

// Prints "hyp-harness: failures=0x..." and exits with 0 when r11 is 0.
func report
    adr     r0, .Lreport
    bl      puts
    mov     r0, r11
    bl      put_hex
    adr     r0, .Lnewline
    bl      puts
    ldr     sp, =0x48000000
    ldr     r0, =0x20026                // ADP_Stopped_ApplicationExit
    subs    r1, r11, #0
    movne   r1, #1
    push    {r0, r1}
    mov     r1, sp
    mov     r0, #0x20                   // SYS_EXIT_EXTENDED
    svc     0x123456
    b       .
endfunc report

.Lreport:
    .asciz  "hyp-harness: failures=0x"
.Lnewline:
    .asciz  "\n"
    .p2align 2
    .ltorg
