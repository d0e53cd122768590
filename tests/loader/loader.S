// A test boot loader, run from address 0 (-bios): it enters a boot image at
// a chosen address with chosen registers, in a chosen processor mode, the
// way a boot loader may. It serves the semihosting "enter SVC mode" request
// that an image entered in User mode makes (QEMU does not), and reports
// every such request and every unexpected exception on the UART.
#include "boot/asm.h"
#include "tests/loader/loader.h"

    .section .text.loader_vectors, "ax"
func loader_vectors
    b       loader_start
    b       .Lundefined
    b       loader_svc
    b       .Lprefetch_abort
    b       .Ldata_abort
    b       .
    b       .Lirq
    b       .Lfiq
endfunc loader_vectors

    // The parameter block (LOADER_PARAMS), filled in by the tests.
object loader_params
    .word   LOADER_MAGIC
    .space  LP_SIZE - 4
endobject loader_params

.Lundefined:
    mov     r0, #1
    b       unexpected
.Lprefetch_abort:
    mov     r0, #3
    b       unexpected
.Ldata_abort:
    mov     r0, #4
    b       unexpected
.Lirq:
    mov     r0, #6
    b       unexpected
.Lfiq:
    mov     r0, #7
    b       unexpected

func loader_start
    adr     r11, loader_params
    ldr     sp, [r11, #LP_STACK]
    ldr     r0, [r11, #LP_FLAGS]
    tst     r0, #LF_QUIET
    bne     1f
    adr     r0, .Lentering
    bl      puts
    ldr     r0, [r11, #LP_ENTRY]
    bl      put_hex
    adr     r0, .Lin_mode
    bl      puts
    ldr     r0, [r11, #LP_PSR]
    bl      put_hex
    adr     r0, .Lnewline
    bl      puts

1:  ldr     r0, [r11, #LP_FLAGS]
    tst     r0, #LF_MMU
    blne    mmu_on

    ldr     r4, [r11, #LP_ENTRY]
    ldr     r5, [r11, #LP_PSR]
    ldr     r0, [r11, #LP_R0]
    ldr     r1, [r11, #LP_R1]
    ldr     r2, [r11, #LP_R2]
    and     r6, r5, #MODE_MASK
    cmp     r6, #MODE_HYP
    moveq   pc, r4                      // HYP (virtualization=on): as we are
    msr     cpsr_c, r5                  // r0-r7 are not banked in any mode
    mov     pc, r4
endfunc loader_start

// Turns the MMU and caches on with an identity map of the 4 GiB: RAM from
// 0x40000000 cacheable, the rest (flash, where this code runs, and the
// devices) strongly ordered. In HYP mode the HYP translation (long
// descriptors: four 1 GiB blocks), otherwise the PL1 one (short descriptors:
// 1 MiB sections). r11 = the parameter block.
func mmu_on
    ldr     r3, [r11, #LP_TABLES]
    mrs     r0, cpsr
    and     r0, r0, #MODE_MASK
    cmp     r0, #MODE_HYP
    beq     .Lhyp_mmu_on
    mov     r1, #0
1:  lsl     r2, r1, #20
    orr     r2, r2, #0xc00              // full access, domain 0
    cmp     r1, #0x400
    orrlo   r2, r2, #0x02               // section, strongly ordered
    orrhs   r2, r2, #0x0e               // section, write-back cacheable
    str     r2, [r3, r1, lsl #2]
    add     r1, r1, #1
    cmp     r1, #0x1000
    blo     1b
    dsb
    stcopr  r3, TTBR0
    mov     r0, #0
    stcopr  r0, TTBCR
    mvn     r0, #0
    stcopr  r0, DACR                    // manager of every domain
    stcopr  r0, TLBIALL
    dsb
    isb
    ldcopr  r0, SCTLR
    orr     r0, r0, #0x5                // M, C
    orr     r0, r0, #0x1000             // I
    stcopr  r0, SCTLR
    isb
    mov     pc, lr
.Lhyp_mmu_on:
    // Block entries, 64 bits each, low word first: AF, the attribute index
    // (0 device, 1 normal) and, for RAM, inner shareable.
    mov     r2, #0
    ldr     r0, =0x00000401
    str     r0, [r3]
    str     r2, [r3, #4]
    ldr     r0, =0x40000705
    str     r0, [r3, #8]
    str     r2, [r3, #12]
    ldr     r0, =0x80000705
    str     r0, [r3, #16]
    str     r2, [r3, #20]
    ldr     r0, =0xc0000705
    str     r0, [r3, #24]
    str     r2, [r3, #28]
    dsb
    ldr     r0, =0x0000ff00             // HMAIR0: attribute 0 device, 1 write-back
    mcr     p15, 4, r0, c10, c2, 0
    ldr     r0, =0x80003500             // HTCR: T0SZ 0, write-back inner-shareable walks
    mcr     p15, 4, r0, c2, c0, 2
    mcrr    p15, 4, r3, r2, c2          // HTTBR
    mcr     p15, 4, r0, c8, c7, 0       // TLBIALLH
    dsb
    isb
    ldcopr  r0, HSCTLR
    orr     r0, r0, #0x5                // M, C
    orr     r0, r0, #0x1000             // I
    stcopr  r0, HSCTLR
    isb
    mov     pc, lr
endfunc mmu_on

// The semihosting request of an image entered in User mode: r0 = 0x17 with
// SVC 0x123456. Returns to the caller in SVC mode.
func loader_svc
    push    {r0-r3, r12, lr}
    mrs     r1, spsr
    and     r1, r1, #MODE_MASK
    cmp     r1, #MODE_USR
    bne     .Lbad_svc
    ldr     r1, [lr, #-4]
    bic     r1, r1, #0xff000000
    ldr     r2, =0x123456
    cmp     r1, r2
    cmpeq   r0, #0x17
    bne     .Lbad_svc
    adr     r0, .Lsemihosting
    bl      puts
    mrs     r0, spsr
    bic     r0, r0, #MODE_MASK
    orr     r0, r0, #MODE_SVC
    msr     spsr_cxsf, r0
    pop     {r0-r3, r12, lr}
    movs    pc, lr
.Lbad_svc:
    mov     r0, #2
    b       unexpected
endfunc loader_svc

// r0 = the vector's number. Reports it and ends the emulator with status 2.
func unexpected
    mov     r4, r0
    mov     r5, lr
    ldr     sp, loader_params + LP_STACK
    adr     r0, .Lunexpected
    bl      puts
    mov     r0, r4
    bl      put_hex
    adr     r0, .Lat
    bl      puts
    mov     r0, r5
    bl      put_hex
    adr     r0, .Lnewline
    bl      puts
    adr     r1, .Lexit_block
    mov     r0, #0x20                   // SYS_EXIT_EXTENDED
    svc     0x123456
    b       .
endfunc unexpected


.Lexit_block:
    .word   0x20026, 2
.Lentering:
    .asciz  "loader: entering 0x"
.Lin_mode:
    .asciz  " in mode 0x"
.Lsemihosting:
    .asciz  "loader: semihosting request: enter SVC mode\n"
.Lunexpected:
    .asciz  "loader: unexpected exception 0x"
.Lat:
    .asciz  " at 0x"
.Lnewline:
    .asciz  "\n"
    .p2align 2
    .ltorg
