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
    ldr     r0, =.Lnewline
    bl      puts

1:  ldr     r0, [r11, #LP_FLAGS]
    tst     r0, #LF_MMU
    blne    mmu_on
    ldr     r0, [r11, #LP_FLAGS]
    tst     r0, #LF_HYP_DIRTY
    blne    hyp_dirty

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

// " name=0x..." on the UART: the register as it reads now.
    .macro report_reg name, coproc, opc1, crn, crm, opc2
    .pushsection .rodata.loader_names, "a"
.Lreg_name\@:
    .asciz  " \name=0x"
    .popsection
    ldr     r0, =.Lreg_name\@
    bl      puts
    ldcopr  r0, \coproc, \opc1, \crn, \crm, \opc2
    bl      put_hex
    .endm

// In HYP mode only: puts values other than QEMU's reset ones in every
// register that the image's hypervisor stub must set, and sets the control
// bits it must clear (and clears CP15BEN, which it must set), so that a
// write it leaves out shows when the kernel is entered. The traps chosen
// are of things that neither the image nor the probe does (interrupts,
// WFI, SMC, CPACR, the floating-point and trace coprocessors, CRn 11 and
// 15, the debug and performance registers), so that a stub that leaves them
// still boots. Unmasks A, I and F, which the image must mask itself when it
// leaves HYP mode. Reports every register as it reads back: QEMU keeps some
// bits as they are.
func hyp_dirty
    mrs     r0, cpsr
    and     r0, r0, #MODE_MASK
    cmp     r0, #MODE_HYP
    movne   pc, lr
    mov     r10, lr
    ldr     r0, =0x00086038             // FMO, IMO, AMO, TWI, TWE, TSC
    stcopr  r0, HCR
    ldr     r0, =0x80100c00             // TCP10, TCP11, TTA, TCPAC
    stcopr  r0, HCPTR
    ldr     r0, =0x00008800             // T11, T15
    stcopr  r0, HSTR
    ldr     r0, =0x00001004             // C, I; the HYP MMU stays off
    stcopr  r0, HSCTLR
    ldcopr  r0, HDCR
    orr     r0, r0, #0xfe0              // TPMCR, TPM, HPME, TDE, TDA, TDOSA, TDRA
    stcopr  r0, HDCR
    ldcopr  r0, SCTLR
    orr     r0, r0, #((1 << 7) | (1 << 8))      // ITD, SED
    orr     r0, r0, #((1 << 19) | (1 << 20))    // WXN, UWXN
    bic     r0, r0, #(1 << 5)                   // CP15BEN
    stcopr  r0, SCTLR
    ldcopr  r0, MIDR
    eor     r0, r0, #0x00f00000         // another variant
    eor     r0, r0, #0x0000000f         // and revision
    stcopr  r0, VPIDR
    ldcopr  r0, MPIDR
    eor     r0, r0, #0x0000ff00         // another cluster
    stcopr  r0, VMPIDR
    ldcopr  r0, ID_PFR1
    tst     r0, #0xf0000000             // GIC system registers?
    beq     1f
    mov     r0, #1                      // En: the virtual interface on
    stcopr  r0, ICH_HCR
    ldcopr  r0, ICC_HSRE
    bic     r0, r0, #9                  // SRE and Enable
    stcopr  r0, ICC_HSRE
    isb
1:  cpsie   aif
    ldr     r0, =.Lhyp_registers
    bl      puts
    report_reg hcr, HCR
    report_reg hcptr, HCPTR
    report_reg hstr, HSTR
    report_reg hsctlr, HSCTLR
    report_reg hdcr, HDCR
    report_reg sctlr, SCTLR
    report_reg vpidr, VPIDR
    report_reg vmpidr, VMPIDR
    ldcopr  r0, ID_PFR1
    tst     r0, #0xf0000000
    beq     2f
    report_reg icc_hsre, ICC_HSRE
    ldcopr  r0, ICC_HSRE
    tst     r0, #1                      // ICH_HCR only with SRE set
    beq     2f
    report_reg ich_hcr, ICH_HCR
2:  ldr     r0, =.Lcpsr
    bl      puts
    mrs     r0, cpsr
    bl      put_hex
    ldr     r0, =.Lnewline
    bl      puts
    mov     pc, r10
endfunc hyp_dirty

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
.Lhyp_registers:
    .asciz  "loader: hyp-registers"
.Lcpsr:
    .asciz  " cpsr=0x"
.Lnewline:
    .asciz  "\n"
    .p2align 2
    .ltorg
