// Text output of the test programs on the virt board's PL011 UART.
// puts(r0 = NUL-terminated text), put_hex(r0 = word as eight hex digits).
// Both change r0-r3 and r12, use no stack.
#include "boot/asm.h"

#define UART 0x09000000

    .section .text.uart, "ax"
func puts
    mov     r3, #UART
1:  ldrb    r1, [r0], #1
    cmp     r1, #0
    moveq   pc, lr
2:  ldr     r2, [r3, #0x18]
    tst     r2, #(1 << 5)
    bne     2b
    str     r1, [r3]
    b       1b
endfunc puts

func put_hex
    mov     r3, #UART
    mov     r12, #28
1:  lsr     r1, r0, r12
    and     r1, r1, #0xf
    cmp     r1, #10
    addlo   r1, r1, #'0'
    addhs   r1, r1, #('a' - 10)
2:  ldr     r2, [r3, #0x18]
    tst     r2, #(1 << 5)
    bne     2b
    str     r1, [r3]
    subs    r12, r12, #4
    bpl     1b
    mov     pc, lr
endfunc put_hex
