// The stored tables of the layout that are not headers: the size table for
// boot loaders and the global offset table.
#include "boot/asm.h"
#include "image/got.h"
#include "image/layout.h"

// Tag list for boot loaders that want to know what the image needs; the image
// never reads it. Its words are link-time constants (absolute symbols of the
// linker script), not addresses.
    .section .image_size_table, "a"
    .p2align 2
object image_size_table
    .word   6                       // words in this tag, these two included
    .word   0x5a534c4b              // "KLSZ"
    .word   size_word_offset        // file offset of decompressed_size_word
    .word   kernel_bss_size         // memory the kernel needs past its bytes
    .word   KERNEL_TEXT_OFFSET
    .word   BOOT_HEAP_SIZE
    .word   0                       // end of the tag list
endobject image_size_table

    .macro got_word name, offset
    .if . - global_offset_table - \offset
    .error "global_offset_table: \name is out of place"
    .endif
    .word   \name
    .endm

// The only words of the image that hold link addresses to be moved.
    .section .data.global_offset_table, "aw"
    .p2align 2
object global_offset_table
#define GOT_WORD(name, offset) got_word name, offset;
    GOT_ENTRIES(GOT_WORD)
endobject global_offset_table
