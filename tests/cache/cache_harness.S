// The cache routines on their own, on any ARM core model (-M none: RAM at 0,
// this program loaded there, entered in SVC mode with the MMU off). ARMv4
// code, so that the oldest cores run it too. It reports through semihosting
// (SYS_WRITE0) one line per observation and exits with status 0; an
// unexpected exception ends it with status 3. cache_tests.py sets the
// parameter block and judges the lines:
//   start     MIDR and CTR
//   dispatch  for each operation, the family routine that its slot reaches
//             (none: a return slot) and the row that the dispatcher left in
//             r12; found with every family routine's first word turned into
//             a branch to a marker, and put back afterwards
//   regs      every register as an operation returned, called with known
//             values in all of them and sp at an address where any access
//             aborts
//   state     the system-control register, and the protection-unit or
//             translation registers of the family, before and after
//   map, run  the section map as runs of entries with equal attributes
//   guard     words changed below the kernel: below the table, in it, above
// harness_phase marks each step for a debugger that traces the cache
// maintenance (QEMU has no cache model).
#include "boot/asm.h"
#include "tests/cache/cache_harness.h"

    .arch   armv4

#define SYS_WRITE0 0x04
#define SYS_EXIT_EXTENDED 0x20
#define STACK_TOP 0x00080000
#define EXCEPTION_STACK 0x00070000
#define GUARD 0xa5a55a5a
#define GUARD_BELOW 0x8000              // guarded from kernel_address - this
#define GUARD_ABOVE 0x40                // up to kernel_address + this
#define TABLE_ENTRIES 4096
#define RUNS_SHOWN 64

#define KIND_NONE 0
#define KIND_PU 1
#define KIND_MMU 2
#define KIND_V7 3

#define PHASE_IDENTIFY 1                // + the operation: 1-3
#define PHASE_ENABLE 10
#define PHASE_CLEAN 11                  // + the range: 11-13
#define PHASE_CLEAN_DEFERRED 14
#define PHASE_DISABLE 15
#define PHASE_TOP_WINDOW 20
#define PHASE_TOP_MEGABYTE 21

// A step: the operation, its phase, its name, flags, the range to clean.
#define STEP_OPERATION 0
#define STEP_PHASE 4
#define STEP_NAME 8
#define STEP_FLAGS 12
#define STEP_RANGE 16                   // -1: none
#define STEP_SIZE 20
#define STEP_STATE 1                    // report the state afterwards
#define STEP_DEFERRED 2                 // cache_deferred_bit set
#define STEP_CLEAR_FIRST 4              // clear HP_SCTLR_CLEAR's bits first

#define TOP_WINDOW_KERNEL 0xf8008000    // its map at VA 0xf8004000, on RAM at
#define TOP_WINDOW_RAM 0x02000000       // this address
#define TOP_MEGABYTE_KERNEL 0x03008000  // the map, built from the code's alias
                                        // in the last megabyte

// " name=0x..." with the value of a CP15 register: report_cp15 .Ln_dacr, DACR.
    .macro report_cp15 name, coproc, opc1, crn, crm, opc2
    ldr     r0, =\name
    ldcopr  r1, \coproc, \opc1, \crn, \crm, \opc2
    bl      line_field
    .endm

// " name=0x..." with the value in reg, and " name=text" with the text at reg.
    .macro report_field name, reg
    ldr     r0, =\name
    mov     r1, \reg
    bl      line_field
    .endm

    .macro report_text name, reg
    ldr     r0, =\name
    mov     r1, \reg
    bl      line_text
    .endm

    .section .text.harness_vectors, "ax"
// Every exception but the reset is unexpected; the mode tells which.
func harness_vectors
    b       harness_start
    .rept   7
    b       unexpected
    .endr
endfunc harness_vectors

object harness_params
    .word   HARNESS_MAGIC
    .space  HP_SIZE - 4
endobject harness_params

    .text

func harness_start
    ldr     sp, =STACK_TOP
    // FIQ mode's own r8 points at the capture area: see call_op.
    msr     cpsr_c, #(MODE_FIQ | PSR_I | PSR_F)
    ldr     r8, =capture
    msr     cpsr_c, #(MODE_SVC | PSR_I | PSR_F)
    ldr     r0, =.Lw_start
    bl      line_start
    report_cp15 .Ln_midr, MIDR
    report_cp15 .Ln_ctr, CTR
    bl      line_end

    bl      identify
    bl      prepare
    ldr     r11, =harness_params
    ldr     r0, [r11, #HP_KERNEL]
    bl      fill_guard
    ldr     r0, =.Lp_before
    bl      report_state

    ldr     r0, =step_enable
    bl      step
    bl      report_kernel_map
    ldr     r11, =harness_params
    ldr     r0, [r11, #HP_KERNEL]
    ldr     r1, =.Lp_enable
    bl      report_guard

    ldr     r4, =step_clean_0
    ldr     r5, =step_disable
.Lcleans:
    mov     r0, r4
    bl      step
    add     r4, r4, #STEP_SIZE
    cmp     r4, r5
    blo     .Lcleans

    ldr     r11, =harness_params
    ldr     r0, [r11, #HP_FLAGS]
    tst     r0, #HF_TOP
    blne    top_tests

    ldr     r0, =step_disable
    bl      step

    ldr     r0, =.Lw_done
    bl      line_start
    bl      line_end
    mov     r0, #0
    b       exit
endfunc harness_start

// Each operation once with every family routine turned into a marker: which
// routine the slot reaches, and the row in r12 (the marker's, or r12 after a
// return slot). Records the kind of the enable routine.
func identify
    push    {r4-r11, lr}
    mov     r5, #0                      // the operation
.Lidentify_op:
    bl      patch_families
    ldr     r0, =marker_seen
    mvn     r1, #0
    str     r1, [r0]
    add     r0, r5, #PHASE_IDENTIFY
    bl      harness_phase
    ldr     r11, =harness_params
    ldr     r4, [r11, #HP_KERNEL]
    ldr     r0, [r11, #HP_RANGES]
    ldr     r1, [r11, #(HP_RANGES + 4)]
    ldr     r6, =operations
    ldr     r6, [r6, r5, lsl #2]
    mov     r12, #0
    adr     lr, .Lidentified
    mov     pc, r6
.Lidentified:
    ldr     r0, =marker_seen
    ldr     r1, [r0]
    cmn     r1, #1
    streq   r12, [r0, #4]               // a return slot: the row is in r12
    bl      unpatch_families

    ldr     r0, =.Lw_dispatch
    bl      line_start
    ldr     r0, =.Ln_op
    ldr     r1, =operation_names
    ldr     r1, [r1, r5, lsl #2]
    bl      line_text
    ldr     r6, =marker_seen
    ldr     r7, [r6]
    ldr     r8, =families
    mov     r9, #KIND_NONE
    ldr     r1, =.Lt_none
    cmn     r7, #1
    addne   r7, r7, r7, lsl #1
    addne   r7, r8, r7, lsl #2          // the family's entry
    ldrne   r1, [r7, #4]
    ldrne   r9, [r7, #8]
    ldr     r0, =.Ln_routine
    bl      line_text
    ldr     r0, =.Ln_row
    ldr     r1, [r6, #4]
    bl      line_field
    bl      line_end
    cmp     r5, #0
    ldreq   r0, =enable_kind
    streq   r9, [r0]
    add     r5, r5, #1
    cmp     r5, #3
    blo     .Lidentify_op
    pop     {r4-r11, pc}
endfunc identify

// Each family routine's first word becomes a branch to its marker; the
// words are kept in saved_words. QEMU notices the change of code.
func patch_families
    push    {r4, r5, lr}
    ldr     r0, =families
    ldr     r1, =saved_words
    ldr     r2, =marker_stubs
    ldr     r3, =family_total
    ldr     r3, [r3]
1:  ldr     r4, [r0], #12
    ldr     r5, [r4]
    str     r5, [r1], #4
    sub     r5, r2, r4
    sub     r5, r5, #8
    mov     r5, r5, asr #2
    bic     r5, r5, #0xff000000
    orr     r5, r5, #0xea000000         // b marker
    str     r5, [r4]
    add     r2, r2, #8
    subs    r3, r3, #1
    bne     1b
    pop     {r4, r5, pc}
endfunc patch_families

func unpatch_families
    ldr     r0, =families
    ldr     r1, =saved_words
    ldr     r3, =family_total
    ldr     r3, [r3]
1:  ldr     r2, [r0], #12
    ldr     r12, [r1], #4
    str     r12, [r2]
    subs    r3, r3, #1
    bne     1b
    mov     pc, lr
endfunc unpatch_families

// r0 = the marker's number, r12 as the dispatcher left it.
func marker_hit
    ldr     r1, =marker_seen
    str     r0, [r1]
    str     r12, [r1, #4]
    mov     pc, lr
endfunc marker_hit

// The settings of the case before the enable: TTBCR, the instruction side of
// a protection unit, control-register bits.
func prepare
    ldr     r2, =harness_params
    ldr     r0, [r2, #HP_FLAGS]
    tst     r0, #HF_TTBCR
    beq     1f
    ldr     r1, [r2, #HP_TTBCR]
    stcopr  r1, TTBCR
1:  tst     r0, #HF_PU_ACCESS_I
    beq     2f
    ldr     r1, [r2, #HP_PU_ACCESS_I]
    stcopr  r1, PU_ACCESS_I
2:  ldcopr  r0, SCTLR
    ldr     r1, [r2, #HP_SCTLR_SET]
    orr     r0, r0, r1
    ldr     r1, [r2, #HP_SCTLR_CLEAR]
    bic     r0, r0, r1
    stcopr  r0, SCTLR
    mov     pc, lr
endfunc prepare

func apply_sctlr_clear
    ldr     r2, =harness_params
    ldcopr  r0, SCTLR
    ldr     r1, [r2, #HP_SCTLR_CLEAR]
    bic     r0, r0, r1
    stcopr  r0, SCTLR
    mov     pc, lr
endfunc apply_sctlr_clear

// r0 = a step of the table below. Calls its operation through call_op with
// kernel_address in r4 (and cache_deferred_bit where the step says so) and
// a range to clean in r0 and r1, or 0 and 0x11111111; reports the
// registers, and the state where the step says so.
func step
    push    {r4, r5, lr}
    mov     r4, r0
    ldr     r5, [r4, #STEP_FLAGS]
    tst     r5, #STEP_CLEAR_FIRST
    blne    apply_sctlr_clear
    ldr     r3, =fill_block
    ldr     r2, =harness_params
    ldr     r0, [r2, #HP_KERNEL]
    tst     r5, #STEP_DEFERRED
    orrne   r0, r0, #1
    str     r0, [r3, #16]
    mov     r0, #0
    ldr     r1, =0x11111111
    ldr     r12, [r4, #STEP_RANGE]
    cmn     r12, #1
    addne   r2, r2, r12, lsl #3
    ldrne   r0, [r2, #HP_RANGES]
    ldrne   r1, [r2, #(HP_RANGES + 4)]
    str     r0, [r3]
    str     r1, [r3, #4]
    ldr     r0, [r4, #STEP_OPERATION]
    ldr     r1, [r4, #STEP_PHASE]
    bl      call_op
    ldr     r0, [r4, #STEP_NAME]
    bl      report_regs
    tst     r5, #STEP_STATE
    ldrne   r0, [r4, #STEP_NAME]
    blne    report_state
    pop     {r4, r5, pc}
endfunc step

// r0 = an operation, r1 = its phase. Calls it as the start-up code does
// (lr = the return address) with r0-r12 from fill_block and
// sp = HARNESS_FILL_SP, and stores r0-r12, sp and lr as it returned in
// capture. Keeps r4-r11.
func call_op
    push    {r4-r11, lr}
    ldr     r2, =saved_sp
    str     sp, [r2]
    ldr     r2, =op_target
    str     r0, [r2]
    mov     r0, r1
    bl      harness_phase
    ldr     sp, =HARNESS_FILL_SP
    ldr     lr, =harness_returned
    ldr     r12, =fill_block
    ldmia   r12, {r0-r12}
    ldr     pc, op_target
    .global harness_returned
harness_returned:
    // No register is free here: r0-r7 go out through FIQ mode's r8, then
    // the rest through r0.
    msr     cpsr_c, #(MODE_FIQ | PSR_I | PSR_F)
    stmia   r8, {r0-r7}
    msr     cpsr_c, #(MODE_SVC | PSR_I | PSR_F)
    ldr     r0, =(capture + 32)
    stmia   r0, {r8-r12}
    str     sp, [r0, #20]
    str     lr, [r0, #24]
    ldr     r0, =saved_sp
    ldr     sp, [r0]
    pop     {r4-r11, pc}
op_target:
    .word   0
endfunc call_op

// r0 = the phase. A place for the debugger to stop at.
func harness_phase
    mov     pc, lr
endfunc harness_phase

// r0 = the phase's name: "regs phase=... r0=... lr=...".
func report_regs
    push    {r4-r6, lr}
    mov     r4, r0
    ldr     r0, =.Lw_regs
    bl      line_start
    report_text .Ln_phase, r4
    ldr     r5, =register_names
    ldr     r6, =capture
    mov     r4, #15
1:  ldr     r0, [r5], #4
    ldr     r1, [r6], #4
    bl      line_field
    subs    r4, r4, #1
    bne     1b
    bl      line_end
    pop     {r4-r6, pc}
endfunc report_regs

// r0 = the phase's name: "state phase=... sctlr=..." and the registers of the
// enable routine's family.
func report_state
    push    {r4, lr}
    mov     r4, r0
    ldr     r0, =.Lw_state
    bl      line_start
    report_text .Ln_phase, r4
    report_cp15 .Ln_sctlr, SCTLR
    ldr     r0, =enable_kind
    ldr     r0, [r0]
    cmp     r0, #KIND_PU
    beq     .Lstate_pu
    cmp     r0, #KIND_MMU
    beq     .Lstate_mmu
    cmp     r0, #KIND_V7
    bne     .Lstate_end
    ldr     r0, =.Ln_id_mmfr0
    ldcopr  r1, ID_MMFR0
    mov     r4, r1
    bl      line_field
    tst     r4, #0xf
    beq     .Lstate_end                 // no VMSA: no translation registers
    report_cp15 .Ln_ttbcr, TTBCR
.Lstate_mmu:
    report_cp15 .Ln_ttbr0, TTBR0
    report_cp15 .Ln_dacr, DACR
    b       .Lstate_end
.Lstate_pu:
    report_cp15 .Ln_region7_d, PU_REGION7_D
    report_cp15 .Ln_region7_i, PU_REGION7_I
    report_cp15 .Ln_cacheable_d, PU_CACHEABLE_D
    report_cp15 .Ln_cacheable_i, PU_CACHEABLE_I
    report_cp15 .Ln_write_buffer, PU_WRITE_BUFFER
    report_cp15 .Ln_access_d, PU_ACCESS_D
    report_cp15 .Ln_access_i, PU_ACCESS_I
.Lstate_end:
    bl      line_end
    pop     {r4, pc}
endfunc report_state

// The map below kernel_address, for the families that build one.
func report_kernel_map
    ldr     r0, =enable_kind
    ldr     r0, [r0]
    cmp     r0, #KIND_MMU
    beq     1f
    cmp     r0, #KIND_V7
    movne   pc, lr
    ldcopr  r0, ID_MMFR0
    tst     r0, #0xf
    moveq   pc, lr
1:  ldr     r0, =harness_params
    ldr     r0, [r0, #HP_KERNEL]
    sub     r0, r0, #0x4000
    mov     r0, r0, lsr #14
    mov     r0, r0, lsl #14
    ldr     r1, =.Lp_enable
    b       report_map
endfunc report_kernel_map

// r0 = a section map, r1 = the phase's name: "map" and one "run" line per
// stretch of entries whose value less their own address is the same.
func report_map
    table   .req r4
    first   .req r6
    attr    .req r7
    index   .req r8
    push    {r4-r9, lr}
    mov     table, r0
    mov     r5, r1
    ldr     r0, =.Lw_map
    bl      line_start
    report_text .Ln_phase, r5
    report_field .Ln_table, table
    bl      line_end
    mov     r9, #RUNS_SHOWN
    mov     first, #0
    ldr     attr, [table]
    mov     index, #1
1:  cmp     index, #TABLE_ENTRIES
    beq     2f
    ldr     r0, [table, index, lsl #2]
    eor     r0, r0, index, lsl #20
    cmp     r0, attr
    addeq   index, index, #1
    beq     1b
2:  subs    r9, r9, #1
    bmi     3f
    ldr     r0, =.Lw_run
    bl      line_start
    report_text .Ln_phase, r5
    report_field .Ln_first, first
    ldr     r0, =.Ln_last
    sub     r1, index, #1
    bl      line_field
    report_field .Ln_attr, attr
    bl      line_end
3:  cmp     index, #TABLE_ENTRIES
    popeq   {r4-r9, pc}
    mov     first, index
    ldr     attr, [table, index, lsl #2]
    eor     attr, attr, index, lsl #20
    add     index, index, #1
    b       1b
    .unreq  table
    .unreq  first
    .unreq  attr
    .unreq  index
endfunc report_map

// r0 = kernel_address: GUARD in every word from GUARD_BELOW under it to
// GUARD_ABOVE over it.
func fill_guard
    ldr     r2, =GUARD
    sub     r1, r0, #GUARD_BELOW
    add     r0, r0, #GUARD_ABOVE
1:  str     r2, [r1], #4
    cmp     r1, r0
    blo     1b
    mov     pc, lr
endfunc fill_guard

// r0 = from, r1 = to: r0 = the words between them that are not GUARD.
func count_changed
    ldr     r3, =GUARD
    mov     r2, #0
1:  cmp     r0, r1
    bhs     2f
    ldr     r12, [r0], #4
    cmp     r12, r3
    addne   r2, r2, #1
    b       1b
2:  mov     r0, r2
    mov     pc, lr
endfunc count_changed

// r0 = kernel_address, r1 = the phase's name: "guard phase=... below=...
// table=... above=...", the words changed in each stretch.
func report_guard
    push    {r4-r6, lr}
    mov     r4, r0
    mov     r5, r1
    sub     r6, r4, #0x4000
    mov     r6, r6, lsr #14
    mov     r6, r6, lsl #14             // where the table goes
    ldr     r0, =.Lw_guard
    bl      line_start
    report_text .Ln_phase, r5
    sub     r0, r4, #GUARD_BELOW
    mov     r1, r6
    bl      count_changed
    mov     r1, r0
    ldr     r0, =.Ln_below
    bl      line_field
    mov     r0, r6
    add     r1, r6, #0x4000
    bl      count_changed
    mov     r1, r0
    ldr     r0, =.Ln_table
    bl      line_field
    add     r0, r6, #0x4000
    add     r1, r4, #GUARD_ABOVE
    bl      count_changed
    mov     r1, r0
    ldr     r0, =.Ln_above
    bl      line_field
    bl      line_end
    pop     {r4-r6, pc}
endfunc report_guard

// ARMv7 with the MMU on through the map below kernel_address: section maps
// whose window would pass 4 GiB (at VA 0xf8000000, on RAM at
// TOP_WINDOW_RAM) and built by code in the last megabyte (VA 0xfff00000 is
// made an alias of this program's megabyte).
func top_tests
    push    {r4, lr}
    ldr     r0, =harness_params
    ldr     r0, [r0, #HP_KERNEL]
    sub     r0, r0, #0x4000
    mov     r0, r0, lsr #14
    mov     r0, r0, lsl #14             // the live map
    ldr     r1, =(TOP_WINDOW_RAM | 0xc0e)
    add     r2, r0, #(0xf80 * 4)
    str     r1, [r2]
    ldr     r1, =0xc0e
    add     r2, r0, #0x4000
    str     r1, [r2, #-4]               // entry 0xfff
    mov     r0, #0
    stcopr  r0, CP15DSB
    stcopr  r0, TLBIALL
    stcopr  r0, CP15DSB
    stcopr  r0, CP15ISB

    ldr     r0, =TOP_WINDOW_KERNEL
    mov     r1, #PHASE_TOP_WINDOW
    ldr     r2, =.Lp_top_window
    ldr     r3, =build_section_map
    bl      top_map
    ldr     r0, =TOP_MEGABYTE_KERNEL
    mov     r1, #PHASE_TOP_MEGABYTE
    ldr     r2, =.Lp_top_megabyte
    ldr     r3, =build_section_map
    orr     r3, r3, #0xff000000
    orr     r3, r3, #0x00f00000         // its alias in the last megabyte
    bl      top_map
    pop     {r4, pc}
endfunc top_tests

// r0 = kernel_address, r1 = the phase, r2 = its name, r3 = where to call
// build_section_map. Builds the map for r0 with the ARMv7 attributes and
// reports it and the guard around it.
func top_map
    push    {r4-r10, lr}
    mov     r4, r0
    mov     r5, r1
    mov     r7, r2
    mov     r8, r3
    bl      fill_guard
    mov     r0, r5
    bl      harness_phase
    mov     r6, #0x0e
    adr     lr, 1f
    mov     pc, r8                      // r4 = kernel_address, r6 = attributes
1:  mov     r0, r3                      // the map
    mov     r1, r7
    bl      report_map
    mov     r0, r4
    mov     r1, r7
    bl      report_guard
    pop     {r4-r10, pc}
endfunc top_map

// Reports the exception's mode and lr and exits with 3.
func unexpected
    mrs     r4, cpsr
    and     r4, r4, #MODE_MASK
    mov     r5, lr
    ldr     sp, =EXCEPTION_STACK
    ldr     r0, =.Lw_exception
    bl      line_start
    report_field .Ln_mode, r4
    report_field .Ln_lr, r5
    bl      line_end
    mov     r0, #3
    b       exit
endfunc unexpected

// r0 = exit status.
func exit
    ldr     r1, =exit_block
    str     r0, [r1, #4]
    mov     r0, #SYS_EXIT_EXTENDED
    svc     0x123456
    b       .
endfunc exit

// The output line: "cache-harness: WORD", then fields, then the end.
func line_start
    ldr     r1, =line_buffer
    ldr     r2, =line_pos
    str     r1, [r2]
    push    {r0, lr}
    ldr     r0, =.Lprefix
    bl      line_append
    pop     {r0, lr}
    b       line_append
endfunc line_start

// r0 = text to append. Changes r0-r3.
func line_append
    ldr     r2, =line_pos
    ldr     r1, [r2]
1:  ldrb    r3, [r0], #1
    cmp     r3, #0
    strbne  r3, [r1], #1
    bne     1b
    str     r1, [r2]
    mov     pc, lr
endfunc line_append

// r0 = name: " name=".
func line_name
    push    {r4, lr}
    mov     r4, r0
    ldr     r0, =.Lspace
    bl      line_append
    mov     r0, r4
    bl      line_append
    ldr     r0, =.Lequals
    bl      line_append
    pop     {r4, pc}
endfunc line_name

// r0 = name, r1 = text: " name=text".
func line_text
    push    {r4, lr}
    mov     r4, r1
    bl      line_name
    mov     r0, r4
    bl      line_append
    pop     {r4, pc}
endfunc line_text

// r0 = name, r1 = value: " name=0x%08x".
func line_field
    push    {r4, lr}
    mov     r4, r1
    bl      line_name
    ldr     r2, =line_pos
    ldr     r1, [r2]
    mov     r0, #'0'
    strb    r0, [r1], #1
    mov     r0, #'x'
    strb    r0, [r1], #1
    mov     r3, #28
1:  mov     r0, r4, lsr r3
    and     r0, r0, #0xf
    cmp     r0, #10
    addlo   r0, r0, #'0'
    addhs   r0, r0, #('a' - 10)
    strb    r0, [r1], #1
    subs    r3, r3, #4
    bpl     1b
    str     r1, [r2]
    pop     {r4, pc}
endfunc line_field

func line_end
    ldr     r2, =line_pos
    ldr     r1, [r2]
    mov     r0, #'\n'
    strb    r0, [r1], #1
    mov     r0, #0
    strb    r0, [r1]
    ldr     r1, =line_buffer
    mov     r0, #SYS_WRITE0
    svc     0x123456
    mov     pc, lr
endfunc line_end

    .ltorg

// The family routines that a slot can reach, each with its marker: its
// address, its name and, for the enable routines, the kind of state it sets.
    .set    family_count, 0
    .macro family name, kind
    .pushsection .rodata.harness_names, "a"
.Lname_\name:
    .asciz  "\name"
    .popsection
    .pushsection .text.harness_markers, "ax"
    mov     r0, #family_count
    b       marker_hit
    .popsection
    .word   \name, .Lname_\name, \kind
    .set    family_count, family_count + 1
    .endm

    .pushsection .text.harness_markers, "ax"
marker_stubs:
    .popsection

    .section .rodata.harness_tables, "a"
    .p2align 2
families:
    family  v4mpu_cache_enable, KIND_PU
    family  v3mpu_cache_enable, KIND_PU
    family  v6_cache_enable, KIND_MMU
    family  v4mmu_cache_enable, KIND_MMU
    family  v7_cache_enable, KIND_V7
    family  fa526_cache_enable, KIND_MMU
    family  v4mpu_cache_disable, KIND_NONE
    family  v3mpu_cache_disable, KIND_NONE
    family  v4mmu_cache_disable, KIND_NONE
    family  v7_cache_disable, KIND_NONE
    family  v4mpu_cache_clean, KIND_NONE
    family  fa526_cache_clean, KIND_NONE
    family  v6_cache_clean, KIND_NONE
    family  v7_cache_clean, KIND_NONE
    family  v5tej_cache_clean, KIND_NONE
    family  v4mmu_cache_clean, KIND_NONE
    family  v3mpu_cache_clean, KIND_NONE
family_total:
    .word   family_count

operations:
    .word   cache_enable, cache_disable, cache_clean_range
operation_names:
    .word   .Lp_enable, .Lp_disable, .Lt_clean
step_enable:
    .word   cache_enable, PHASE_ENABLE, .Lp_enable, STEP_STATE, -1
step_clean_0:
    .word   cache_clean_range, PHASE_CLEAN, .Lp_clean_0, 0, 0
    .word   cache_clean_range, PHASE_CLEAN + 1, .Lp_clean_1, 0, 1
    .word   cache_clean_range, PHASE_CLEAN + 2, .Lp_clean_2, 0, 2
    // The first range again, before the caches would be on.
    .word   cache_clean_range, PHASE_CLEAN_DEFERRED, .Lp_clean_deferred
    .word   STEP_STATE | STEP_DEFERRED | STEP_CLEAR_FIRST, 0
step_disable:
    .word   cache_disable, PHASE_DISABLE, .Lp_disable, STEP_STATE, -1
register_names:
    .word   .Ln_r0, .Ln_r1, .Ln_r2, .Ln_r3, .Ln_r4, .Ln_r5, .Ln_r6, .Ln_r7
    .word   .Ln_r8, .Ln_r9, .Ln_r10, .Ln_r11, .Ln_r12, .Ln_sp, .Ln_lr

.Lprefix:       .asciz "cache-harness: "
.Lspace:        .asciz " "
.Lequals:       .asciz "="
.Lw_start:      .asciz "start"
.Lw_dispatch:   .asciz "dispatch"
.Lw_regs:       .asciz "regs"
.Lw_state:      .asciz "state"
.Lw_map:        .asciz "map"
.Lw_run:        .asciz "run"
.Lw_guard:      .asciz "guard"
.Lw_exception:  .asciz "exception"
.Lw_done:       .asciz "done"
.Lp_before:     .asciz "before"
.Lp_enable:     .asciz "enable"
.Lp_disable:    .asciz "disable"
.Lt_clean:      .asciz "clean"
.Lp_clean_0:    .asciz "clean_0"
.Lp_clean_1:    .asciz "clean_1"
.Lp_clean_2:    .asciz "clean_2"
.Lp_clean_deferred: .asciz "clean_deferred"
.Lp_top_window: .asciz "top_window"
.Lp_top_megabyte: .asciz "top_megabyte"
.Lt_none:       .asciz "none"
.Ln_midr:       .asciz "midr"
.Ln_ctr:        .asciz "ctr"
.Ln_op:         .asciz "op"
.Ln_routine:    .asciz "routine"
.Ln_row:        .asciz "row"
.Ln_phase:      .asciz "phase"
.Ln_sctlr:      .asciz "sctlr"
.Ln_id_mmfr0:   .asciz "id_mmfr0"
.Ln_ttbr0:      .asciz "ttbr0"
.Ln_ttbcr:      .asciz "ttbcr"
.Ln_dacr:       .asciz "dacr"
.Ln_region7_d:  .asciz "region7_d"
.Ln_region7_i:  .asciz "region7_i"
.Ln_cacheable_d: .asciz "cacheable_d"
.Ln_cacheable_i: .asciz "cacheable_i"
.Ln_write_buffer: .asciz "write_buffer"
.Ln_access_d:   .asciz "access_d"
.Ln_access_i:   .asciz "access_i"
.Ln_table:      .asciz "table"
.Ln_first:      .asciz "first"
.Ln_last:       .asciz "last"
.Ln_attr:       .asciz "attr"
.Ln_below:      .asciz "below"
.Ln_above:      .asciz "above"
.Ln_mode:       .asciz "mode"
.Ln_lr:         .asciz "lr"
.Ln_sp:         .asciz "sp"
.Ln_r0:         .asciz "r0"
.Ln_r1:         .asciz "r1"
.Ln_r2:         .asciz "r2"
.Ln_r3:         .asciz "r3"
.Ln_r4:         .asciz "r4"
.Ln_r5:         .asciz "r5"
.Ln_r6:         .asciz "r6"
.Ln_r7:         .asciz "r7"
.Ln_r8:         .asciz "r8"
.Ln_r9:         .asciz "r9"
.Ln_r10:        .asciz "r10"
.Ln_r11:        .asciz "r11"
.Ln_r12:        .asciz "r12"

    .section .data.harness, "aw"
    .p2align 2
// r0-r12 for call_op: r0, r1 and r4 set by step, the others fixed.
fill_block:
    .word   0x00000000, 0x11111111, 0x22222222, 0x33333333
    .word   0x44444444, 0x55555555, 0x66666666, 0x77777777
    .word   0x88888888, 0x99999999, 0xaaaaaaaa, 0xbbbbbbbb
    .word   0xcccccccc
capture:
    .space  15 * 4                      // r0-r12, sp, lr
saved_sp:
    .word   0
marker_seen:
    .word   0, 0                        // the marker's number (-1: none), r12
enable_kind:
    .word   KIND_NONE
saved_words:
    .space  family_count * 4
exit_block:
    .word   0x20026, 0                  // ADP_Stopped_ApplicationExit, status
line_pos:
    .word   0
line_buffer:
    .space  512
