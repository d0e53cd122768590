// Start-up, self-relocation and hand-over to the kernel.
//
// Runs at any address: every address is formed from the program counter.
// Until boot_restart there is no stack, and until the global offset table is
// fixed up and BSS cleared no compiled code that uses them may run, so the
// start-up state lives in registers:
//   r4  kernel_address; bit 0 set while the caches are still to be turned on
//   r7  machine number
//   r8  device-tree pointer (or whatever boot data the boot loader passed)
//   sp  end of the boot stack, from boot_restart on
//   SPSR of the current mode: boot_mode_record, the CPSR as the image was
//       entered; only its mode field is ever tested, against HYP.
#include "boot/asm.h"
#include "image/layout.h"

#define CACHE_DEFERRED_BIT 1
#define RELOCATION_HEADROOM 0x900       // between the kernel's end and the copy
#define CACHE_WINDOW_EXTRA 0x104000     // the page table's 16 KiB and 1 MiB

    .section .text.boot_entry, "ax"

// Entered from the header words with the boot loader's registers:
// r1 = machine number, r2 = device tree or other boot data; ARM state, any
// processor mode, MMU and caches as the boot loader left them for a kernel.
// Never returns.
func boot_entry
    mrs     r9, cpsr                    // CPSR at entry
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

    // The section map goes 16 KiB below the kernel. When the kernel lies
    // above this code and below BSS end + 1 MiB + 16 KiB (less 8 bytes), the
    // map could land on the image or its copy: turn the caches on only after
    // a possible relocation.
    .global cache_window_test
cache_window_test:
    mov     r0, pc                      // P, the window's lower bound
    adr     r1, boot_restart
    ldr     r2, restart_headroom
    add     r1, r1, r2
    sub     r1, r1, #8                  // H, its upper bound
    cmp     r4, r0
    cmphi   r1, r4
    orrhi   r4, r4, #CACHE_DEFERRED_BIT
    blls    cache_enable
endfunc boot_entry

// The restart point: the image's copy, when it has moved itself, starts here.
// Everything from the 32-byte boundary at or below this point to the image's
// end is copied; what comes before is not needed after a move.
func boot_restart
    adr     r0, restart_constants
    ldr     sp, [r0]
    add     sp, sp, r0                  // stack end
    ldr     r6, [r0, #4]
    add     r6, r6, r0                  // image end
    adr     r1, restart_size_word
    ldr     r2, [r1]
    add     r1, r1, r2
    ldr_le32_bytes r9, r1, r2           // decompressed size
    add     r10, sp, #BOOT_HEAP_SIZE    // heap end

    // No move when the kernel starts at least 16 KiB above the heap's end,
    // or when it ends before the code that has still to run.
    add     r0, r10, #PAGE_TABLE_SIZE
    cmp     r4, r0
    bhs     boot_fixup_and_decompress
    add     r0, r4, r9
    adr     r1, boot_fixup_and_decompress
    cmp     r0, r1
    bls     boot_fixup_and_decompress

    // Move above the kernel's end: dest = (kernel end + 0x900) rounded down
    // to 256 bytes, which lies above everything that runs during the copy.
    add     r0, r0, #RELOCATION_HEADROOM
    bic     r5, r0, #0xff               // dest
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
    adr     r0, boot_restart
    add     r0, r0, r6
    mov     pc, r0
endfunc boot_restart

    .p2align 2
restart_constants:
    .word   stack_end - restart_constants
    .word   image_end - restart_constants
restart_headroom:
    .word   bss_end - boot_restart + CACHE_WINDOW_EXTRA
restart_size_word:
    .word   decompressed_size_word - restart_size_word

// Fixes up the global offset table by the load offset, clears BSS, has the
// caches on, decompresses the kernel, cleans the caches over it, turns the
// MMU and data cache off and enters the kernel. Both paths join here.
func boot_fixup_and_decompress
    adr     r0, fixup_constants
    ldmia   r0, {r1, r2, r3, r5, r6}    // link addresses
    subs    r0, r0, r1                  // load offset
    beq     2f
    add     r2, r2, r0
    add     r3, r3, r0
    add     r5, r5, r0
    add     r6, r6, r0
1:  ldr     r1, [r5]
    add     r1, r1, r0
    str     r1, [r5], #4
    cmp     r5, r6
    blo     1b
2:  mov     r0, #0
3:  cmp     r2, r3                      // BSS, up to its end and no further
    strlo   r0, [r2], #4
    blo     3b

    tst     r4, #CACHE_DEFERRED_BIT
    bicne   r4, r4, #CACHE_DEFERRED_BIT
    blne    cache_enable

    mov     r0, r4
    mov     r1, sp                      // heap: the 64 KiB above the stack
    add     r2, sp, #BOOT_HEAP_SIZE
    mov     r3, r7
    bl      decompress_payload

    // The kernel may now cover everything before this routine, the restart
    // constants too: the size word is found through a distance kept below.
    adr     r0, fixup_size_word
    ldr     r1, [r0]
    add     r0, r0, r1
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
4:  b       4b
endfunc boot_fixup_and_decompress

// Link addresses (absolute symbols of the linker script, never moved).
    .global fixup_constants
fixup_constants:
    .word   fixup_constants_link
    .word   bss_start_link
    .word   bss_end_link
    .word   got_start_link
    .word   got_end_link
fixup_size_word:
    .word   decompressed_size_word - fixup_size_word

    .section .text.boot_handover, "ax"

// kernel_entry_registers: r0 = 0, r1 = machine number, r2 = device-tree
// pointer, continuing at the kernel address in ARM state.
func jump_to_kernel
    mov     r0, #0
    mov     r1, r7
    mov     r2, r8
    mov     pc, r4
endfunc jump_to_kernel

// Entered by the firmware boot stub after it has left boot services:
// r0 = kernel address, r1 = device tree, r2 = its size in bytes; SVC or HYP
// mode, MMU on or off. The caller has placed the kernel clear of the image,
// so there is no overlap test here and no move. Never returns.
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
