/* The hypervisor-stub harness, run from address 0 (flash). */
OUTPUT_FORMAT("elf32-littlearm")
ENTRY(harness_start)
SECTIONS
{
    . = 0;
    .text : { KEEP(*(.text.harness_start)) *(.text .text.*) *(.rodata .rodata.*) }
    /DISCARD/ : { *(.data .data.* .bss .bss.* .ARM.exidx* .comment .note*) }
}
