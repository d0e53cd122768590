/* The test boot loader, run from address 0. */
OUTPUT_FORMAT("elf32-littlearm")
ENTRY(loader_vectors)
SECTIONS
{
    . = 0;
    .text : { KEEP(*(.text.loader_vectors)) *(.text .text.*) *(.rodata .rodata.*) }
    /DISCARD/ : { *(.data .data.* .bss .bss.* .ARM.exidx* .comment .note*) }
}
