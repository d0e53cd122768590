// Cache and MMU control by processor type. Each of the three operations sets
// its slot offset in r3 and branches to cache_dispatch, which finds the first
// row of processor_type_table that matches the Main ID Register and branches
// into that row's slot; the family routine there returns straight to the
// caller. No stack, no variable, no register saved; everything is found from
// the program counter, so the routines run at any address, in the image's
// relocated copy, before the global offset table is fixed up, and (clean and
// disable) in HYP mode or with the firmware's mapping still live.
//
// Register contract (the start-up code relies on every line):
//   cache_enable       r4 = kernel_address (bit 0 clear), kept: the section
//                      map goes 16 KiB below it; r0-r3, r6, r9-r12 scratch;
//                      r5, r7, r8, sp kept; lr may point into the routine
//                      on return
//   cache_disable      r0-r3, r9, r12 scratch; everything else kept
//   cache_clean_range  r0 = start, r1 = end (exclusive), r4 = kernel_address,
//                      kept; bit 0 set: the caches are not on yet, so no
//                      data-cache work (ARMv6 and ARMv7 still invalidate the
//                      instruction cache); r0-r3, r9-r12 scratch; r5-r8, sp,
//                      lr kept
// On entry to a family routine: r9 = MIDR, r12 = the row, r2 = its mask,
// r3 = the slot offset, r0 = the caller's r0, r11 = the range end (clean).
//
// The routines of cores older than ARMv7 must run on those cores, and the
// ARMv7 row also takes the ARMv6K cores (their MIDR uses the CPUID scheme):
// everything here is ARMv4 code but for one ISB, which runs only where the
// CP15 barriers are off, that is only on ARMv7.
#include "boot/asm.h"
#include "image/layout.h"

    .arch   armv4

#define SLOT_ENABLE 8
#define SLOT_DISABLE 12
#define SLOT_CLEAN 16
#define ROW_SIZE 20
#define SECTION_AP_DOMAIN0 0xc00        // full access, domain 0
#define SECTION 0x2
#define SECTION_XN_OR_BIT4 0x10         // XN on ARMv7; one on older cores
#define RAM_BITS_OLDER 0x1e             // section, B, C, bit 4
#define RAM_BITS_V7 0x0e                // section, B, C; executable
#define TTBCR_EAE 0x80000000
#define TTBCR_PD0_N 0x17

// The CP15 barrier operations may be off on ARMv7 (CP15BEN clear; older
// cores read the bit as one): turn them on, with a real ISB after the
// change. Changes \reg.
    .macro cp15_barriers_on reg
    ldcopr  \reg, SCTLR
    tst     \reg, #SCTLR_CP15BEN
    bne     .Lbarriers_on\@
    orr     \reg, \reg, #SCTLR_CP15BEN
    stcopr  \reg, SCTLR
    .arch   armv7-a
    isb
    .arch   armv4
.Lbarriers_on\@:
    .endm

    .section .text.cache_enable, "ax"

// Turns on the caches, and the MMU or the protection unit, for the processor
// at hand (see the contract above). MMU families: identity section map 16 KiB
// below r4. Protection units: one region over the 4 GiB.
    .p2align 5
func cache_enable
    mov     r3, #SLOT_ENABLE
    b       cache_dispatch
endfunc cache_enable

// ARMv4 protection unit: region 7 over 4 GiB, cacheable and bufferable, full
// access; then the caches, write buffer and unit on. Changes r0, r1.
func v4mpu_cache_enable
    mov     r1, #0
    mov     r0, #0x3f                   // base 0, 2^32 bytes, enabled
    stcopr  r0, PU_REGION7_D
    stcopr  r0, PU_REGION7_I
    mov     r0, #0x80                   // region 7
    stcopr  r0, PU_CACHEABLE_D
    stcopr  r0, PU_CACHEABLE_I
    stcopr  r0, PU_WRITE_BUFFER
    mov     r0, #0xc000                 // region 7: full access
    stcopr  r0, PU_ACCESS_I
    stcopr  r0, PU_ACCESS_D
    stcopr  r1, CP15DSB
    stcopr  r1, ICIALLU
    stcopr  r1, INVALIDATE_D
    ldcopr  r0, SCTLR
    orr     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W | 0x20)
    orr     r0, r0, #SCTLR_I
    stcopr  r0, SCTLR
    stcopr  r1, ICIALLU
    stcopr  r1, INVALIDATE_D
    mov     pc, lr
endfunc v4mpu_cache_enable

// ARMv3 protection unit: the same through its one unified set of region
// registers. Changes r0, r1.
func v3mpu_cache_enable
    mov     r1, #0
    mov     r0, #0x3f
    stcopr  r0, PU_REGION7_D
    mov     r0, #0x80
    stcopr  r0, PU_CACHEABLE_D
    stcopr  r0, PU_WRITE_BUFFER
    mov     r0, #0xc000
    stcopr  r0, PU_ACCESS_D
    stcopr  r1, FLUSH_CACHE_V3
    ldcopr  r0, SCTLR
    orr     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
    stcopr  r0, SCTLR
    stcopr  r1, FLUSH_CACHE_V3
    mov     pc, lr
endfunc v3mpu_cache_enable

// Fills the 16 KiB identity map of 1 MiB sections.
// In: r4 = kernel_address, r6 = the low attribute bits of RAM sections
// (RAM_BITS_OLDER or RAM_BITS_V7). Out: r3 = the table,
// (r4 - 16 KiB) rounded down to 16 KiB. Changes r0-r2, r9, r10, the flags.
//
// The 256 MiB from the table rounded down to 256 KiB are taken to be RAM:
// write-back cacheable; everything else uncached (and execute-never on
// ARMv7). A window that would pass 4 GiB ends there: RAM at the top of the
// address space stays cacheable and executable, which the image's relocated
// copy needs. The megabyte of this code and the next one always get the RAM
// attributes, so that the code runs on from wherever it was loaded; past the
// last megabyte there is no next one, and nothing is written beyond the
// table.
func build_section_map
    table       .req r3
    section     .req r1
    entry       .req r2
    window      .req r9
    window_last .req r10
    section_map_table table, r4
    ram_window_start window, table
    adds    window_last, window, #RAM_WINDOW_SIZE
    subcc   window_last, window_last, #1
    mvncs   window_last, #0             // clamped at 4 GiB
    mov     r0, #SECTION_AP_DOMAIN0
    orr     r0, r0, #SECTION
    mov     section, #0
.Lmap_section:
    orr     entry, section, r0
    cmp     section, window
    cmphs   window_last, section
    orrhs   entry, entry, r6
    orrlo   entry, entry, #SECTION_XN_OR_BIT4
    str     entry, [table, section, lsr #18]
    adds    section, section, #0x100000
    bcc     .Lmap_section

    mov     section, pc, lsr #20        // the code's megabyte
    orr     entry, r6, #SECTION_AP_DOMAIN0
    orr     entry, entry, #0x4          // C, which r6 holds already
    orr     entry, entry, section, lsl #20
    str     entry, [table, section, lsl #2]
    add     section, section, #1
    cmp     section, #0x1000
    addlo   entry, entry, #0x100000
    strlo   entry, [table, section, lsl #2]
    mov     pc, lr
    .unreq  table
    .unreq  section
    .unreq  entry
    .unreq  window
    .unreq  window_last
endfunc build_section_map

// ARMv6: unaligned accesses in the ARMv6 model, no alignment checks; then as
// the ARMv4 MMU.
func v6_cache_enable
    ldcopr  r0, SCTLR
    bic     r0, r0, #SCTLR_A
    orr     r0, r0, #SCTLR_U
    stcopr  r0, SCTLR
    b       v4mmu_cache_enable
endfunc v6_cache_enable

// ARMv4 and ARMv5 MMU (and the tail of ARMv6): the section map, then the
// MMU, caches and write buffer on, round-robin replacement. Returns through
// r12.
func v4mmu_cache_enable
    mov     r12, lr
    mov     r6, #RAM_BITS_OLDER
    bl      build_section_map
    mov     r0, #0
    stcopr  r0, CP15DSB
    stcopr  r0, TLBIALL
    ldcopr  r0, SCTLR
    orr     r0, r0, #(SCTLR_I | SCTLR_RR)
    orr     r0, r0, #0x30
    bl      mmu_enable_common
    mov     r0, #0
    stcopr  r0, TLBIALL
    mov     pc, r12
endfunc v4mmu_cache_enable

// ARMv7 (and ARMv6K, which shares its MIDR scheme): with a VMSA, the section
// map, TTBR0, domain 0 as client and short descriptors through TTBR0 alone;
// without one the MMU stays as it was. Either way the caches, write buffer,
// barriers and the ARMv6 unaligned model on; alignment checks and TEX remap
// off. Returns through r12; r6 and r11 come back changed.
func v7_cache_enable
    vmsa    .req r11
    cp15_barriers_on r0
    mov     r12, lr
    ldcopr  vmsa, ID_MMFR0
    ands    vmsa, vmsa, #0xf
    movne   r6, #RAM_BITS_V7
    blne    build_section_map           // r3 = the table
    mov     r1, #0
    stcopr  r1, CP15DSB
    teq     vmsa, #0
    beq     .Lv7_control
    stcopr  r1, TLBIALL
.Lv7_control:
    ldcopr  r0, SCTLR
    bic     r0, r0, #SCTLR_TRE
    bic     r0, r0, #SCTLR_A
    orr     r0, r0, #(SCTLR_C | SCTLR_W | 0x30)
    orr     r0, r0, #(SCTLR_I | SCTLR_RR)
    orr     r0, r0, #SCTLR_U
    beq     .Lv7_on                     // no VMSA: M as it was
    orr     r0, r0, #SCTLR_M
    stcopr  r3, TTBR0
    mvn     r2, #2                      // domain 0 client, 1-15 manager
    stcopr  r2, DACR
    ldcopr  r2, TTBCR
    bic     r2, r2, #TTBCR_EAE
    bic     r2, r2, #TTBCR_PD0_N
    stcopr  r2, TTBCR
.Lv7_on:
    stcopr  r1, CP15ISB
    stcopr  r0, SCTLR
    ldcopr  r0, SCTLR
    stcopr  r1, CP15ISB
    mov     pc, r12
    .unreq  vmsa
endfunc v7_cache_enable

// FA526: the section map, then the MMU, caches and write buffer on. Returns
// through r12.
func fa526_cache_enable
    mov     r12, lr
    mov     r6, #RAM_BITS_OLDER
    bl      build_section_map
    mov     r0, #0
    stcopr  r0, INVALIDATE_ID
    stcopr  r0, CP15DSB
    stcopr  r0, TLBIALL
    ldcopr  r0, SCTLR
    orr     r0, r0, #SCTLR_I
    bl      mmu_enable_common
    mov     r0, #0
    stcopr  r0, TLBIALL
    mov     pc, r12
endfunc fa526_cache_enable

// In: r0 = the new control register but M, C and W, r3 = the section map.
// Sets M, C and W, points TTBR0 at the map, makes every domain manager (no
// permission checks) and turns the MMU on. Changes r0, r1.
func mmu_enable_common
    orr     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
    stcopr  r3, TTBR0
    mvn     r1, #0
    stcopr  r1, DACR
    b       .Lmmu_on
    // The write that turns the MMU on, its read-back and a return that waits
    // for the read-back, together in one aligned block.
    .p2align 5
.Lmmu_on:
    stcopr  r0, SCTLR
    ldcopr  r0, SCTLR
    sub     pc, lr, r0, lsr #32
endfunc mmu_enable_common

    .section .text.cache_ops, "ax"

// r3 = slot offset. Walks processor_type_table from its first row and
// branches into the slot of the first row that matches the MIDR, leaving
// r9 = MIDR, r12 = the row, r1 = its value XOR the MIDR, r2 = its mask. The
// last row matches any processor.
func cache_dispatch
    adr     r12, processor_type_table
    ldcopr  r9, MIDR
1:  ldr     r1, [r12]
    ldr     r2, [r12, #4]
    eor     r1, r1, r9
    tst     r1, r2
    addeq   pc, r12, r3
    add     r12, r12, #ROW_SIZE
    b       1b
endfunc cache_dispatch

    .macro slot routine
    .ifc    \routine, return
    mov     pc, lr
    .else
    b       \routine
    .endif
    .endm

    .macro processor_type value, mask, enable, disable, clean
    .word   \value, \mask
    slot    \enable
    slot    \disable
    slot    \clean
    .endm

// Rows of {id value, id mask, enable slot, disable slot, clean slot}; a row
// matches when ((MIDR ^ value) & mask) == 0, and the first match wins. Rows
// overlap, so the order matters. Values with bits [15:12] 0 or 7 are of the
// older identification formats and are told by plain bit ranges; the others
// by implementer [31:24], variant [23:20], architecture [19:16] and part
// number [15:4].
object processor_type_table
    // ARM, older format, bits [15:12] = 0: caches as found
    processor_type 0x41000000, 0xff00f000, return, return, return
    // ARM, older format, bits [23:19] = 0 and [15:9] = 0x38: as found
    processor_type 0x41007000, 0xfff8fe00, return, return, return
    // ARM, older format, bits [23:8] = 0x8072: an MMU without a clean
    processor_type 0x41807200, 0xffffff00, v4mmu_cache_enable, v4mmu_cache_disable, return
    // ARM, older format, bits [15:8] = 0x74: ARMv3 protection unit
    processor_type 0x41007400, 0xff00ff00, v3mpu_cache_enable, v3mpu_cache_disable, v3mpu_cache_clean
    // ARM, part numbers 0x940-0x94f: ARMv4 protection unit
    processor_type 0x41009400, 0xff00ff00, v4mpu_cache_enable, v4mpu_cache_disable, v4mpu_cache_clean
    // ARM, ARMv5TEJ, part 0x926
    processor_type 0x41069260, 0xff0ffff0, v4mmu_cache_enable, v4mmu_cache_disable, v5tej_cache_clean
    // bits [15:12] = 7, any implementer (older format): as found
    processor_type 0x00007000, 0x0000f000, return, return, return
    // implementer 0x44, ARMv4, parts 0xa10 and 0xa11
    processor_type 0x4401a100, 0xffffffe0, v4mmu_cache_enable, v4mmu_cache_disable, v4mmu_cache_clean
    // implementer 0x69, ARMv4, part 0xb11
    processor_type 0x6901b110, 0xfffffff0, v4mmu_cache_enable, v4mmu_cache_disable, v4mmu_cache_clean
    // implementer 0x56, variant 0, ARMv5TE, parts 0x690-0x69f
    processor_type 0x56056900, 0xffffff00, v4mmu_cache_enable, v4mmu_cache_disable, v4mmu_cache_clean
    // implementer 0x56, variant 1, ARMv5TE, parts 0x800-0x8ff
    processor_type 0x56158000, 0xfffff000, v4mmu_cache_enable, v4mmu_cache_disable, v5tej_cache_clean
    // implementer 0x56, ARMv5TE
    processor_type 0x56050000, 0xff0f0000, v4mmu_cache_enable, v4mmu_cache_disable, v5tej_cache_clean
    // implementer 0x66, bit 16, part 0x526, bit 0: FA526
    processor_type 0x66015261, 0xff01fff1, fa526_cache_enable, v4mmu_cache_disable, fa526_cache_clean
    // ARMv4T
    processor_type 0x00020000, 0x000f0000, v4mmu_cache_enable, v4mmu_cache_disable, v4mmu_cache_clean
    // ARMv5TE
    processor_type 0x00050000, 0x000f0000, v4mmu_cache_enable, v4mmu_cache_disable, v4mmu_cache_clean
    // ARMv5TEJ
    processor_type 0x00060000, 0x000f0000, v4mmu_cache_enable, v4mmu_cache_disable, v5tej_cache_clean
    // ARMv6, bits [15:12] = 0xb
    processor_type 0x0007b000, 0x000ff000, v6_cache_enable, v4mmu_cache_disable, v6_cache_clean
    // CPUID scheme: ARMv7 (and ARMv6K)
    processor_type 0x000f0000, 0x000f0000, v7_cache_enable, v7_cache_disable, v7_cache_clean
    // any other processor: caches as found
    processor_type 0x00000000, 0x00000000, return, return, return
endobject processor_type_table

// Turns off the MMU (or the protection unit) and the data cache; the
// instruction cache stays as it was. No clean: the caller cleans first. See
// the contract above.
    .p2align 5
func cache_disable
    mov     r3, #SLOT_DISABLE
    b       cache_dispatch
endfunc cache_disable

// Protection unit, data cache and write buffer off, then the data cache and
// the instruction cache invalidated. Changes r0.
func v4mpu_cache_disable
    ldcopr  r0, SCTLR
    bic     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
    stcopr  r0, SCTLR
    mov     r0, #0
    stcopr  r0, CP15DSB
    stcopr  r0, INVALIDATE_D
    stcopr  r0, ICIALLU
    mov     pc, lr
endfunc v4mpu_cache_disable

// ARMv3: protection unit, cache and write buffer off, cache flushed.
// Changes r0.
func v3mpu_cache_disable
    ldcopr  r0, SCTLR
    bic     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
    stcopr  r0, SCTLR
    mov     r0, #0
    stcopr  r0, FLUSH_CACHE_V3
    mov     pc, lr
endfunc v3mpu_cache_disable

// MMU, data cache and write buffer off; caches and TLB invalidated.
// Changes r0.
func v4mmu_cache_disable
    ldcopr  r0, SCTLR
    bic     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
    stcopr  r0, SCTLR
    mov     r0, #0
    stcopr  r0, INVALIDATE_ID
    stcopr  r0, TLBIALL
    mov     pc, lr
endfunc v4mmu_cache_disable

// ARMv7: MMU and data cache off; TLB and branch predictor invalidated.
// Changes r0. Runs in HYP mode too.
func v7_cache_disable
    ldcopr  r0, SCTLR
    bic     r0, r0, #(SCTLR_M | SCTLR_C)
    stcopr  r0, SCTLR
    mov     r0, #0
    stcopr  r0, TLBIALL
    stcopr  r0, BPIALL
    stcopr  r0, CP15DSB
    stcopr  r0, CP15ISB
    mov     pc, lr
endfunc v7_cache_disable

// Makes what was written to [r0, r1) visible in memory and to instruction
// fetches; only ARMv7 cleans by line, the others clean their whole data
// cache. See the contract above.
    .p2align 5
func cache_clean_range
    mov     r11, r1
    mov     r3, #SLOT_CLEAN
    b       cache_dispatch
endfunc cache_clean_range

// The clean routines: r0 = start, r11 = end, r4 bit 0 = caches not on yet.

// ARMv4 protection unit: every entry of the data cache by segment and index,
// then the instruction cache. Changes r0-r2.
func v4mpu_cache_clean
    tst     r4, #CACHE_DEFERRED_BIT
    movne   pc, lr
    mov     r1, #(7 << 5)               // segment 7 down to 0
1:  orr     r2, r1, #(63 << 26)         // index 63 down to 0
2:  stcopr  r2, CLEAN_INVALIDATE_D_ENTRY
    subs    r2, r2, #(1 << 26)
    bcs     2b
    subs    r1, r1, #(1 << 5)
    bcs     1b
    mov     r0, #0
    stcopr  r0, ICIALLU
    stcopr  r0, CP15DSB
    mov     pc, lr
endfunc v4mpu_cache_clean

// FA526: the whole data cache, then the instruction cache. Changes r0.
func fa526_cache_clean
    tst     r4, #CACHE_DEFERRED_BIT
    movne   pc, lr
    mov     r0, #0
    stcopr  r0, CLEAN_INVALIDATE_D
    stcopr  r0, ICIALLU
    stcopr  r0, CP15DSB
    mov     pc, lr
endfunc fa526_cache_clean

// ARMv6: the whole data and unified caches while the caches are on; the
// instruction cache and the barrier always. Changes r0.
func v6_cache_clean
    mov     r0, #0
    tst     r4, #CACHE_DEFERRED_BIT
    stcopr_if eq, r0, CLEAN_INVALIDATE_D
    stcopr  r0, ICIALLU
    stcopr_if eq, r0, CLEAN_INVALIDATE_UNIFIED
    stcopr  r0, CP15DSB
    mov     pc, lr
endfunc v6_cache_clean

// ARMv7 (and ARMv6K): every line of the smallest data-cache line size that
// holds a byte of [r0, r11), compared unsigned, so that a range across
// 0x80000000 or up to the top line is whole; the whole data cache instead
// where ID_MMFR1 says that whole-cache operations are the way. Then the
// instruction cache and the barriers, also while the caches are not on yet.
// Changes r0-r3, r11.
func v7_cache_clean
    line    .req r2
    last    .req r11
    cp15_barriers_on r1
    tst     r4, #CACHE_DEFERRED_BIT
    bne     .Lv7_clean_tail
    ldcopr  r1, ID_MMFR1
    tst     r1, #0xf0000                // L1 Harvard whole-cache maintenance
    beq     .Lv7_clean_lines
    mov     r1, #0
    stcopr  r1, CLEAN_INVALIDATE_D
    b       .Lv7_clean_tail
.Lv7_clean_lines:
    ldcopr  r1, CTR
    mov     r1, r1, lsr #16
    and     r1, r1, #0xf                // DminLine: log2 of the words in a line
    mov     line, #4
    mov     line, line, lsl r1
    sub     r3, line, #1
    bic     r0, r0, r3                  // the first line
    sub     last, last, #1
    bic     last, last, r3
    cmp     r0, last
    bhi     .Lv7_clean_tail             // an empty range
1:  stcopr  r0, DCCIMVAC
    cmp     r0, last
    add     r0, r0, line
    blo     1b
.Lv7_clean_tail:
    mov     r1, #0
    stcopr  r1, CP15DSB
    stcopr  r1, ICIALLU
    stcopr  r1, CP15DSB
    stcopr  r1, CP15ISB
    mov     pc, lr
    .unreq  line
    .unreq  last
endfunc v7_cache_clean

// ARMv5TEJ: test, clean and invalidate until the data cache is clean, then
// the instruction cache. Changes r0.
func v5tej_cache_clean
    tst     r4, #CACHE_DEFERRED_BIT
    movne   pc, lr
1:  ldcopr  APSR_nzcv, TEST_CLEAN_INVALIDATE_D
    bne     1b
    mov     r0, #0
    stcopr  r0, ICIALLU
    stcopr  r0, CP15DSB
    mov     pc, lr
endfunc v5tej_cache_clean

// ARMv4 MMU: no clean operation, so reading a cache's size of the image's
// own code from here on pushes every dirty line out; the size and line from
// the Cache Type Register, 64 KiB and 32 bytes where there is none (such a
// core reads its MIDR there). Then the caches are invalidated. Changes
// r0-r3.
func v4mmu_cache_clean
    tst     r4, #CACHE_DEFERRED_BIT
    movne   pc, lr
    mov     r1, #0x10000                // size
    mov     r2, #32                     // line
    ldcopr  r3, CTR
    teq     r3, r9
    beq     1f
    mov     r0, r3, lsr #18
    and     r0, r0, #7
    mov     r1, #1024
    mov     r1, r1, lsl r0              // 1 KiB << Dsize
    tst     r3, #(1 << 14)
    addne   r1, r1, r1, lsr #1          // M: half as much again
    mov     r0, r3, lsr #12
    and     r0, r0, #3
    mov     r2, #8
    mov     r2, r2, lsl r0              // 8 << Dlen
1:  mov     r0, pc
    bic     r0, r0, #63
    add     r1, r0, r1
2:  ldr     r3, [r0], r2
    cmp     r0, r1
    blo     2b
    mov     r0, #0
    stcopr  r0, ICIALLU
    stcopr  r0, INVALIDATE_D
    stcopr  r0, CP15DSB
    mov     pc, lr
endfunc v4mmu_cache_clean

// ARMv3: flush the one cache. Changes r0.
func v3mpu_cache_clean
    tst     r4, #CACHE_DEFERRED_BIT
    movne   pc, lr
    mov     r0, #0
    stcopr  r0, FLUSH_CACHE_V3
    mov     pc, lr
endfunc v3mpu_cache_clean

    .global cache_ops_end
cache_ops_end:
