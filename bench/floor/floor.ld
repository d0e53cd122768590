/* The floor harness, run where it is linked. Its variables are stored with
 * it (zeros), so that nothing has to clear them; the stack and the 64 KiB
 * heap follow, as they follow the image. */
OUTPUT_FORMAT("elf32-littlearm")
ENTRY(floor_entry)
SECTIONS
{
    . = 0x50000000;
    .text : {
        KEEP(*(.text.floor_entry))
        *(.text .text.*)
        *(.rodata .rodata.*)
        *(.data .data.*)
        *(.bss .bss.* COMMON)
        LONG(0)
    }
    . = ALIGN(8);
    floor_stack_end = . + 0x1000;
    floor_heap = floor_stack_end;
    floor_heap_end = floor_heap + 0x10000;
    /DISCARD/ : { *(.ARM.exidx* .comment .note*) }
}
