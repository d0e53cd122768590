// Start-up, self-relocation and hand-over to the kernel.
//
// Runs at any address: every address is formed from the program counter.
// Until boot_entry has set the stack pointer there is no stack, and until the
// global offset table is fixed up and BSS cleared no compiled code that uses
// them may run (the size, placement and memory-start checks use neither), so
// the start-up state lives in registers, as each routine's table below says.
// Throughout:
//   r4  kernel_address; bit 0 (cache_deferred_bit) set while the caches are
//       still to be turned on
//   r7  machine number
//   r8  device-tree pointer (or whatever boot data the boot loader passed)
//   sp  end of the boot stack
//   SPSR of the current mode: boot_mode_record, the CPSR as the image was
//       entered; only its mode field is ever tested, against HYP.
// The cache routines keep r4, r5, r7, r8 and sp; the compiled routines keep
// r4-r11 and sp; minihyp_setup changes r4 and r7.
#include "boot/asm.h"
#include "image/layout.h"

// The deferred-cache window's top: H = BSS end + 1 MiB + 16 KiB - 8. The
// section map fills the 16 KiB below the kernel, so a kernel less than that
// above the image would put the map on it; the 1 MiB covers the boot stack
// and heap behind BSS (68 KiB) with room to spare. The top stays 8 bytes
// short of the sum, where this image has always had it: an edge that moved
// would send a kernel at it the other way.
#define CACHE_WINDOW_EXTRA (0x100000 + PAGE_TABLE_SIZE)

    .section .text.boot_entry, "ax"

// Entered from the header words with the boot loader's registers; ARM state,
// any processor mode, MMU and caches as the boot loader left them for a
// kernel. Falls into boot_restart.
//   in   r0  ignored
//        r1  machine number
//        r2  device tree, or other boot data
//   on   r9  the CPSR at entry, until it is boot_mode_record
//        r0, r3-r8, r10-r12, lr  the shift to a 32-byte boundary (HYP
//            mode only), which keeps r1, r2 and r9
//        r5  the tree pointer, r6 the entry CPSR, across the switch to SVC
//            (r8-r12 are banked in FIQ mode)
//        r9  the kernel's checked size, up to the move decision
//   out  r4  kernel_address; bit 0 set when the caches are to come on after
//            the move (otherwise they are on)
//        r5  where the image copies itself, 0 when it stays
//        r7, r8, sp, SPSR as above; SVC mode, IRQ and FIQ masked (and
//            asynchronous aborts, when it left HYP mode)
func boot_entry
    mrs     r9, cpsr                    // CPSR at entry
    // HVBAR ignores the low five bits of the HYP vectors' address. Entered
    // in HYP mode at an address that is not a multiple of 32, the image
    // first shifts all of itself from boot_entry_aligned on up to the next
    // one, and goes on there.
    adr     r0, boot_entry_aligned
    ands    r3, r0, #31
    beq     boot_entry_aligned
    and     r12, r9, #MODE_MASK
    cmp     r12, #MODE_HYP
    bne     boot_entry_aligned
    rsb     r3, r3, #32                 // the shift
    adr_far lr, image_end               // source pointer
    add     r12, lr, r3                 // destination pointer
    // Backwards, topmost block first: the destination lies above.
1:  ldmdb   lr!, {r3-r8, r10, r11}
    stmdb   r12!, {r3-r8, r10, r11}
    cmp     lr, r0
    bhi     1b
    mov     r0, #0
    dsb
    stcopr  r0, ICIALLU                 // fetch the shifted code, not old lines
    stcopr  r0, BPIALL
    dsb
    isb
    mov     pc, r12                     // boot_entry_aligned, shifted

    .p2align 5
boot_entry_aligned:
    bl      minihyp_setup               // HYP only: leaves the stub behind; uses r4, r7
    mov     r7, r1
    mov     r8, r2
    tst     r9, #3                      // mode bits [1:0] are 0 only in User mode
    bne     1f
    mov     r0, #0x17                   // semihosting: enter SVC mode
    svc     0x123456
1:
    // r8-r12 are banked in FIQ mode: the tree pointer and the entry CPSR
    // cross the mode switch in registers that are not.
    mov     r5, r8
    mov     r6, r9
    mrs     r0, cpsr
    and     r1, r0, #MODE_MASK
    cmp     r1, #MODE_HYP
    bne     .Lto_svc
    hyp_to_svc r0, .Lin_svc
.Lto_svc:
    bic     r0, r0, #MODE_MASK
    orr     r0, r0, #(MODE_SVC | PSR_I | PSR_F)
    msr     cpsr_c, r0                  // mode, I, F, T; the A bit stays
.Lin_svc:
    mov     r8, r5
    msr     spsr_cxsf, r6               // boot_mode_record

    // Memory start: the running address rounded down to 128 MiB, corrected
    // by the device tree's memory nodes.
    mov     r0, pc
    and     r0, r0, #0xf8000000
    adr     r1, restart_constants
    ldr     sp, [r1]
    add     sp, sp, r1                  // stack end
    mov     r1, r8
    bl      choose_memory_start
    add     r4, r0, #KERNEL_TEXT_OFFSET

    // The size word, checked against the stream's own record before
    // anything uses it; then the kernel's place, against the address space
    // and the device tree. Both halt when they fail.
    adr_far r0, payload_start
    adr_far r1, payload_end
    bl      checked_kernel_size
    mov     r9, r0                      // kernel size
    mov     r1, r0
    mov     r0, r4
    mov     r2, r8
    bl      check_kernel_placement

    // The section map goes 16 KiB below the kernel. When the kernel lies
    // above this code (P) and below H = BSS end + 1 MiB + 16 KiB - 8, the
    // map could land on the image or its copy: turn the caches on only after
    // a possible relocation.
    .global cache_window_test
cache_window_test:
    mov     r0, pc                      // P, the window's lower bound
    adr     r1, cache_window_top
    ldr     r2, [r1]
    add     r1, r1, r2                  // H, its upper bound
    cmp     r4, r0
    cmphi   r1, r4
    orrhi   r4, r4, #CACHE_DEFERRED_BIT

    // No move when the kernel starts at least 16 KiB above the heap's end
    // (compared as a distance from the stack end, so that a heap that ends
    // at 4 GiB works), or when it ends before the code that has still to
    // run. Both tests and the destination take kernel_address with its
    // cache_deferred_bit.
    mov     r5, #0
    subs    r0, r4, sp
    cmphs   r0, #(BOOT_HEAP_SIZE + PAGE_TABLE_SIZE)
    bhs     .Lcaches
    adds    r0, r4, r9
    mvncs   r0, #0                      // the end wrapped: 4 GiB, no room above it
    adr     r1, boot_fixup_and_decompress
    cmp     r0, r1
    bls     .Lcaches
    adr     r1, boot_restart
    bic     r1, r1, #0x1f               // what the move copies from
    sub     r1, sp, r1
    add     r1, r1, #BOOT_HEAP_SIZE     // the copy's span, to its heap's end
    mov     r2, r8
    bl      relocation_destination      // above the kernel's end (r0), clear of the tree
    mov     r5, r0

    // With the caches on only the section map's RAM window (and this
    // image's own two megabytes) is executable: a copy whose code would end
    // past the window turns the caches on only after the move.
    tst     r4, #CACHE_DEFERRED_BIT
    bne     .Lcaches
    section_map_table r0, r4
    ram_window_start r0, r0
    adds    r0, r0, #RAM_WINDOW_SIZE    // the window's end
    bcs     .Lcaches                    // it reaches 4 GiB
    adr_far r1, code_end
    adr     r2, boot_restart
    bic     r2, r2, #0x1f
    sub     r1, r1, r2
    add     r1, r1, r5                  // the copy's code end
    cmp     r1, r0
    orrhi   r4, r4, #CACHE_DEFERRED_BIT
.Lcaches:
    tst     r4, #CACHE_DEFERRED_BIT
    bleq    cache_enable
endfunc boot_entry

// The restart point: the image's copy, when it has moved itself, starts here.
// Everything from the 32-byte boundary at or below this point to the image's
// end is copied; what comes before is not needed after a move.
//   in   r5  where to copy the image, 0 to stay: the copy starts with 0
//        r4, r7, r8, SPSR as boot_entry leaves them
//   on   r6  the image's end, then the source pointer, then the copy's
//            distance from here (delta)
//        r5  the destination pointer; lr the first byte copied (src)
//        r0-r3, r9-r12  a 32-byte block
//   out  r4, r7, r8, SPSR unchanged; sp this copy's stack end
func boot_restart
    adr     r0, restart_constants
    ldr     sp, [r0]
    add     sp, sp, r0                  // stack end
    cmp     r5, #0
    beq     boot_fixup_and_decompress
    ldr     r6, [r0, #4]
    add     r6, r6, r0                  // image end
    mrs     r0, spsr
    and     r0, r0, #MODE_MASK
    cmp     r0, #MODE_HYP
    bne     1f
    adr_far r0, minihyp_vector_table    // the stub's vectors move with the image
    adr     r1, boot_restart
    bic     r1, r1, #0x1f
    sub     r0, r0, r1
    add     r0, r0, r5
    bl      minihyp_set_vector_base
1:  adr     lr, boot_restart
    bic     lr, lr, #0x1f               // src
    sub     r0, r6, lr
    add     r0, r0, #31
    bic     r0, r0, #31                 // length, whole 32-byte blocks
    add     r6, lr, r0                  // source pointer
    add     r5, r5, r0                  // destination pointer
    // Backwards, topmost block first: dest lies above src.
2:  ldmdb   r6!, {r0-r3, r9-r12}
    stmdb   r5!, {r0-r3, r9-r12}
    cmp     r6, lr
    bhi     2b
    sub     r6, r5, lr                  // delta
    mov     r0, r5
    add     r1, sp, r6                  // the copy, its BSS and its stack
    bl      cache_clean_range
    mov     r5, #0                      // the copy stays where it is
    adr     r0, boot_restart
    add     r0, r0, r6
    mov     pc, r0
endfunc boot_restart

    .p2align 2
restart_constants:
    .word   stack_end - restart_constants
    .word   image_end - restart_constants
cache_window_top:
    .word   bss_end + CACHE_WINDOW_EXTRA - 8 - cache_window_top

// Fixes up the global offset table by the load offset, checking it, clears
// BSS and has the caches on; then decompress_and_enter. Both paths join here.
//   in   r4, r7, r8, sp, SPSR as above
//   on   r0  the load offset; r1 a table word
//        r2, r3  BSS start (the pointer) and end
//        r5, r6  the table's start (the pointer) and end
//        r9  the sum of the table's link addresses, less what it holds
//   out  r4  bit 0 clear, the caches on; r7, r8, sp, SPSR unchanged
func boot_fixup_and_decompress
    adr     r0, fixup_constants
    ldmia   r0, {r1, r2, r3, r5, r6, r9}    // link addresses, and their sum
    sub     r0, r0, r1                  // load offset
    add     r2, r2, r0
    add     r3, r3, r0
    add     r5, r5, r0
    add     r6, r6, r0
    // A truncated image has lost its table: what its words hold must add up
    // to what the link put there.
1:  ldr     r1, [r5]
    sub     r9, r9, r1
    add     r1, r1, r0
    str     r1, [r5], #4
    cmp     r5, r6
    blo     1b
    cmp     r9, #0
    bne     global_offset_table_damaged
    mov     r0, #0
2:  cmp     r2, r3                      // BSS, up to its end and no further
    strlo   r0, [r2], #4
    blo     2b

    // A deferred cache_enable comes back to decompress_and_enter, behind the
    // section map's own code: it runs on from the map's code megabytes
    // wherever the copy lies.
    tst     r4, #CACHE_DEFERRED_BIT
    beq     decompress_and_enter
    bic     r4, r4, #CACHE_DEFERRED_BIT
    adr_far lr, decompress_and_enter
    b       cache_enable
endfunc boot_fixup_and_decompress

// Link addresses (absolute symbols of the linker script, never moved).
    .global fixup_constants
fixup_constants:
    .word   fixup_constants_link
    .word   bss_start_link
    .word   bss_end_link
    .word   got_start_link
    .word   got_end_link
    .word   got_link_sum

    .section .text.boot_handover, "ax"

// Decompresses the kernel, cleans the caches over it, turns the MMU and data
// cache off and enters it. What runs and is read from here on lies at or
// above boot_fixup_and_decompress, which a kernel may reach exactly.
//   in   r4, r7, r8, sp, SPSR as boot_fixup_and_decompress leaves them
//   out  to jump_to_kernel, in SVC mode or through the hand-over vectors in
//        HYP mode: r4, r7, r8 unchanged; MMU and data cache off
func decompress_and_enter
    mov     r0, r4
    mov     r1, sp                      // heap: the 64 KiB above the stack
    add     r2, sp, #BOOT_HEAP_SIZE     // its end, 0 when that is 4 GiB
    mov     r3, r7
    bl      decompress_payload

    adr_far r0, decompressed_size_word
    ldr_le32_bytes r1, r0, r2
    add     r1, r4, r1
    mov     r0, r4
    bl      cache_clean_range
    bl      cache_disable

    mrs     r0, spsr
    and     r0, r0, #MODE_MASK
    cmp     r0, #MODE_HYP
    bne     jump_to_kernel
    // Back to HYP for the kernel: the next hypervisor call comes back at
    // jump_to_kernel, in HYP mode.
    adr_far r0, hyp_handover_vectors
    bl      minihyp_set_vector_base
    hvc     #0
1:  b       1b
endfunc decompress_and_enter

// kernel_entry_registers, continuing at the kernel address in ARM state.
//   in   r4  kernel_address (bit 0 clear); r7, r8 as above
//   out  r0  0
//        r1  machine number
//        r2  device-tree pointer
func jump_to_kernel
    mov     r0, #0
    mov     r1, r7
    mov     r2, r8
    mov     pc, r4
endfunc jump_to_kernel

// Entered by the firmware boot stub after it has left boot services; SVC or
// HYP mode, MMU on or off. The caller has placed the kernel clear of the
// image, so there is no overlap test here and no move. Joins the boot-loader
// path at boot_fixup_and_decompress.
//   in   r0  kernel address
//        r1  device tree
//        r2  its size in bytes
//   on   r5  the tree's size, up to its clean
//        r9  the kernel address across minihyp_setup (HYP, its MMU off)
//   out  r4  kernel_address; bit 0 set when the MMU was off (also when it
//            left HYP mode here)
//        r7  0xffffffff; r8 the tree; sp the stack end
//        SPSR  boot_mode_record: the CPSR here, or HYP when it left HYP mode
func firmware_reentry
    mov     r4, r0
    mov     r8, r1
    mov     r5, r2                      // kept by the cache routines and minihyp_setup
    // What may run with the MMU off must be in memory.
    adr_far r0, cache_dispatch
    adr     r1, firmware_reentry_end
    bl      cache_clean_range

    mrs     r0, cpsr
    msr     spsr_cxsf, r0               // boot_mode_record
    and     r0, r0, #MODE_MASK
    cmp     r0, #MODE_HYP
    beq     .Lreentry_hyp
    ldcopr  r0, SCTLR
    tst     r0, #1
    orreq   r4, r4, #CACHE_DEFERRED_BIT // MMU off: caches still to come on
    b       .Lreentry_common

.Lreentry_hyp:
    ldcopr  r0, HSCTLR
    tst     r0, #1
    beq     .Lreentry_hyp_mmu_off
    // The firmware's HYP mapping stays: only make HYP exceptions ARM state
    // and point them at the hand-over vectors.
    bic     r0, r0, #(1 << 30)
    stcopr  r0, HSCTLR
    adr_far r0, hyp_handover_vectors
    stcopr  r0, HVBAR
    isb
    b       .Lreentry_common

.Lreentry_hyp_mmu_off:
    mov     r9, r4
    bl      minihyp_setup
    hyp_to_svc r0, 1f
1:  mov     r0, #MODE_HYP
    msr     spsr_cxsf, r0               // boot_mode_record: the kernel goes in HYP
    orr     r4, r9, #CACHE_DEFERRED_BIT

.Lreentry_common:
    mov     r0, r8
    add     r1, r8, r5
    bl      cache_clean_range           // the whole device tree
    adr     r0, reentry_stack
    ldr     r1, [r0]
    add     sp, r0, r1
    mvn     r7, #0                      // machine number 0xffffffff
    b       boot_fixup_and_decompress
endfunc firmware_reentry

reentry_stack:
    .word   stack_end - reentry_stack
    .global firmware_reentry_end
firmware_reentry_end:
