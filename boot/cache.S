// Cache and MMU control by processor type. Each of the three operations sets
// its slot offset in r3 and branches to cache_dispatch, which finds the first
// row of processor_type_table that matches the Main ID Register and branches
// into that row's slot. No stack, no variable; everything is found from the
// program counter.
//
// Register contract (the start-up code relies on every line):
//   cache_enable       r4 in (bit 0 clear), kept; r0-r3, r6, r9-r12 scratch;
//                      r5, r7, r8, sp kept
//   cache_disable      r0-r3, r9, r12 scratch; everything else kept
//   cache_clean_range  r0 = start, r1 = end (exclusive), r4 kept (bit 0 set:
//                      caches not yet on, no data-cache work); r0-r3, r9-r12
//                      scratch; r5-r8, sp kept
// On entry to a family routine: r9 = MIDR, r12 = the row, r2 = its mask,
// r3 = the slot offset, r0 = the caller's r0, r11 = the range end (clean).
#include "boot/asm.h"

#define SLOT_ENABLE 8
#define SLOT_DISABLE 12
#define SLOT_CLEAN 16

    .section .text.cache_enable, "ax"
    .p2align 5
func cache_enable
    mov     r3, #SLOT_ENABLE
    b       cache_dispatch
endfunc cache_enable

    .section .text.cache_ops, "ax"
func cache_dispatch
    adr     r12, processor_type_table
    ldcopr  r9, MIDR
1:  ldr     r1, [r12]
    ldr     r2, [r12, #4]
    eor     r1, r1, r9
    tst     r1, r2
    addeq   pc, r12, r3
    add     r12, r12, #20
    b       1b
endfunc cache_dispatch

// Rows of {id value, id mask, enable slot, disable slot, clean slot}; a row
// matches when ((MIDR ^ value) & mask) == 0, and the first match wins.
object processor_type_table
    .word   0x00000000, 0x00000000      // any other processor: caches as found
    mov     pc, lr
    mov     pc, lr
    mov     pc, lr
endobject processor_type_table

    .p2align 5
func cache_disable
    mov     r3, #SLOT_DISABLE
    b       cache_dispatch
endfunc cache_disable

    .p2align 5
func cache_clean_range
    mov     r11, r1
    mov     r3, #SLOT_CLEAN
    b       cache_dispatch
endfunc cache_clean_range

    .global cache_ops_end
cache_ops_end:
