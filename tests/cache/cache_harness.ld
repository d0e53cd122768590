/* The cache harness, run from address 0 (RAM on -M none). */
OUTPUT_FORMAT("elf32-littlearm")
ENTRY(harness_vectors)
SECTIONS
{
    . = 0;
    .text : {
        KEEP(*(.text.harness_vectors))
        *(.text .text.harness_*)
        KEEP(*(.text.cache_enable))
        KEEP(*(.text.cache_ops))
        *(.rodata .rodata.*)
        *(.data .data.*)
    }
    /DISCARD/ : { *(.bss .bss.* .ARM.exidx* .comment .note*) }
}
