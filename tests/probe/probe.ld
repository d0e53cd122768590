/* The probe, linked at 0 and run wherever the image enters it. */
OUTPUT_FORMAT("elf32-littlearm")
ENTRY(probe_entry)
SECTIONS
{
    . = 0;
    .text : {
        KEEP(*(.text.probe_entry))
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(8);
    }
    /DISCARD/ : { *(.data .data.* .bss .bss.* COMMON .ARM.exidx* .comment .note*) }
}
