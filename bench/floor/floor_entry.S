// The floor harness's first instruction, its parameter block and the step
// into C++: a stack, and nothing else.
#include "boot/asm.h"
#include "bench/floor/floor.h"

    .section .text.floor_entry, "ax"

// Entered at its first instruction, at its link address, in SVC mode with
// the MMU off (the emulator's loader sets the program counter). Calls
// floor_main(floor_params) on the harness's stack; never returns.
func floor_entry
    b       1f
object floor_params
    .word   FLOOR_MAGIC
    .space  FP_SIZE - 4
endobject floor_params
1:  adr     r0, floor_params
    ldr     sp, 2f
    add     sp, sp, r0
    b       floor_main
2:  .word   floor_stack_end - floor_params
endfunc floor_entry
