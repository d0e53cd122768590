// A minimal hypervisor left behind when the image is entered in HYP mode, so
// that the kernel can be entered in HYP mode again after the start-up has
// done its work in SVC mode. No stack; tables found from the program
// counter, so the relocated copy's tables work as well.
//
// Hypercalls (HVC #0 from SVC mode; function in r0, argument in r1):
//   0  HVBAR := r1, returns r0 = 0
//   1  continue at r1 in HYP mode (bit 0 selects Thumb); does not return
//   other: returns r0 = 0x0badca11
#include "boot/asm.h"

    .section .text.minihyp, "ax"

// Call with the return address in lr; no arguments, no stack. Outside HYP
// mode it changes nothing but r4 and the flags; in HYP mode also r7 and the
// HYP and system registers below.
func minihyp_setup
    mrs     r4, cpsr
    and     r4, r4, #MODE_MASK
    cmp     r4, #MODE_HYP
    movne   pc, lr
    adr     r4, minihyp_vector_table
    stcopr  r4, HVBAR
    mov     r4, #0
    stcopr  r4, HCR                     // no traps, no virtualization controls
    stcopr  r4, HCPTR
    stcopr  r4, HSTR
    stcopr  r4, HSCTLR                  // HYP MMU and caches off
    ldcopr  r4, HDCR
    and     r4, r4, #0x1f               // keep the counters available outside HYP
    stcopr  r4, HDCR
    ldcopr  r4, SCTLR
    orr     r4, r4, #(1 << 5)           // CP15 barriers on
    bic     r4, r4, #((1 << 7) | (1 << 8))      // IT and SETEND allowed
    bic     r4, r4, #((1 << 19) | (1 << 20))    // no WXN, UWXN
    stcopr  r4, SCTLR
    ldcopr  r4, MIDR                    // SVC mode reads the real identification
    stcopr  r4, VPIDR
    ldcopr  r7, MPIDR
    stcopr  r7, VMPIDR
    ldcopr  r4, ID_PFR1
    tst     r4, #0xf0000000             // GIC system registers?
    moveq   pc, lr
    ldcopr  r4, ICC_HSRE
    orr     r4, r4, #9                  // SRE for HYP, Enable for the lower modes
    stcopr  r4, ICC_HSRE
    isb
    ldcopr  r4, ICC_HSRE
    tst     r4, #1
    moveq   pc, lr
    mov     r4, #0
    stcopr  r4, ICH_HCR                 // virtual interface off
    mov     pc, lr
endfunc minihyp_setup

// r0 = the new HYP vector base. Afterwards r0 = 0; everything but r0 and r1
// is kept.
func minihyp_set_vector_base
    mov     r1, r0
    mov     r0, #0
    hvc     #0
    mov     pc, lr
endfunc minihyp_set_vector_base

// r0 = an address to continue at in HYP mode. Returns only if the
// hypervisor call does.
func minihyp_restart_at
    mov     r1, r0
    mov     r0, #1
    hvc     #0
    mov     pc, lr
endfunc minihyp_restart_at

// The stub's vectors: only a hypervisor call from a lower mode (slot 0x14)
// is handled; everything else taken in HYP mode stops here.
    .p2align 5
object minihyp_vector_table
    b       .                           // 0x00 not used
    b       .                           // 0x04 undefined instruction
    b       .                           // 0x08 hypervisor call in HYP mode
    b       .                           // 0x0c prefetch abort
    b       .                           // 0x10 data abort
    b       minihyp_handle_call         // 0x14 hyp trap
    b       .                           // 0x18 IRQ
    b       .                           // 0x1c FIQ
endobject minihyp_vector_table

// Uses only r0, r1 and the flags; the exception return restores the
// caller's flags and mode.
func minihyp_handle_call
    cmp     r0, #1
    beq     .Lrestart
    bhi     .Lunknown
    stcopr  r1, HVBAR
    mov     r0, #0
    eret
.Lrestart:
    bx      r1
.Lunknown:
    movw    r0, #0xca11
    movt    r0, #0x0bad
    eret
endfunc minihyp_handle_call

// The vectors the kernel is entered through in HYP mode. A hypervisor call
// from SVC mode (slot 0x14) goes straight to the kernel; one made in HYP
// mode (slot 0x08, the firmware path with the HYP MMU on) first turns the
// HYP MMU and data cache off.
    .section .text.hyp_handover, "ax"
    .p2align 5
object hyp_handover_vectors
    b       .
    b       .
    b       jump_to_kernel_from_hyp
    b       .
    b       .
    b       jump_to_kernel
    b       .
    b       .
endobject hyp_handover_vectors

func jump_to_kernel_from_hyp
    ldcopr  r0, HSCTLR
    bic     r0, r0, #5                  // M and C
    stcopr  r0, HSCTLR
    isb
    b       jump_to_kernel
endfunc jump_to_kernel_from_hyp
