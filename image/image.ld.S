/*
 * The image, linked at 0: file offset = link address = PE RVA. Headers,
 * code from TEXT_START, the size table, read-only data, the XZ payload and
 * its size word, then .data from the next 4 KiB boundary with the global
 * offset table first. BSS, the boot stack and the boot heap follow the
 * stored bytes at run time.
 */
#include "image/got.h"
#include "image/layout.h"


OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(raw_image_header)
EXTERN(firmware_stub_entry)

SECTIONS
{
    . = 0;
    .head : {
        KEEP(*(.head))
        . = TEXT_START;
    } =0

    .text TEXT_START : {
        /* The start-up code first, in the order its own tests rely on:
         * what runs after the overlap test lies behind
         * boot_fixup_and_decompress, and what firmware_reentry cleans lies
         * together from cache_dispatch to its own end. */
        /* Between routines no-ops, never executed (the fill pattern is
         * given most significant byte first). */
        FILL(((NOP_WORD & 0xff) << 24) | ((NOP_WORD >> 8 & 0xff) << 16) | ((NOP_WORD >> 16 & 0xff) << 8) | (NOP_WORD >> 24))
        KEEP(*(.text.boot_entry))
        KEEP(*(.text.cache_enable))
        KEEP(*(.text.cache_ops))
        KEEP(*(.text.hyp_handover))
        KEEP(*(.text.boot_handover))
        KEEP(*(.text.minihyp))
        *(.text .text.*)
        FILL(0)                 /* from here on zeros, up to .data */
        . = ALIGN(4);
        KEEP(*(.image_size_table))
        *(.rodata .rodata.*)
        KEEP(*(.payload))
        . = ALIGN(SECTION_ALIGNMENT);
    } =0

    .data : {
        KEEP(*(.data.global_offset_table))
        /* The stub's data objects, each at its place (stub/data_objects.h)
         * and kept whether or not code uses it; the gaps stay zero. */
#define STUB_OBJECT(name, place, ...) . = place; KEEP(*(.data.stub.name))
#define STUB_GUID(name, place, ...) STUB_OBJECT(name, place)
#include "stub/data_objects.h"
#undef STUB_OBJECT
#undef STUB_GUID
        *(.data .data.*)
        . = ALIGN(FILE_ALIGNMENT);
    } =0
    image_end = .;

    .bss (NOLOAD) : {
        /* The decompressor's variables, reached only through the global
         * offset table. */
        boot_heap_end = .;
        . += 4;
        boot_heap_start = .;
        . += 4;
        boot_output_address = .;
        . += 4;
        boot_machine_number = .;
        . += 4;
        crc32_table = .;
        . += 1024;
        boot_heap_count = .;
        . += 4;
        boot_heap_next = .;
        . += 4;
        *(.bss .bss.* COMMON)
    }
    bss_start = ADDR(.bss);
    bss_end = bss_start + SIZEOF(.bss);
    stack_end = bss_end + BOOT_STACK_SIZE;
    heap_end = stack_end + BOOT_HEAP_SIZE;

    /DISCARD/ : {
        *(.ARM.exidx*)
        *(.ARM.extab*)
        *(.comment)
        *(.note .note.*)
    }

    /* Link-time constants for the header words, the size table and the
     * start-up code: absolute, so that nothing ever moves them. */
    image_end_offset = ABSOLUTE(image_end);
    image_size_table_offset = ABSOLUTE(image_size_table);
    size_word_offset = ABSOLUTE(decompressed_size_word);
    text_size = ABSOLUTE(ADDR(.data) - TEXT_START);
    data_start_offset = ABSOLUTE(ADDR(.data));
    data_raw_size = ABSOLUTE(image_end - ADDR(.data));
    data_virtual_size = ABSOLUTE(ALIGN(heap_end - ADDR(.data), FILE_ALIGNMENT));
    size_of_image = ABSOLUTE(ADDR(.data) + data_virtual_size);
    pe_entry_point = ABSOLUTE(firmware_stub_entry);
    fixup_constants_link = ABSOLUTE(fixup_constants);
    bss_start_link = ABSOLUTE(bss_start);
    bss_end_link = ABSOLUTE(bss_end);
    got_start_link = ABSOLUTE(global_offset_table);
    got_end_link = ABSOLUTE(global_offset_table + GOT_SIZE);

    ASSERT(raw_image_header == 0, "the header words must open the image")
    ASSERT(boot_entry == TEXT_START, "boot_entry must open the code")
    ASSERT(global_offset_table == ADDR(.data), "the global offset table must open .data")
#define STUB_OBJECT(name, place, ...) \
    ASSERT(name == ADDR(.data) + place, "a stub data object is not at its place in .data")
#define STUB_GUID(name, place, ...) STUB_OBJECT(name, place)
#include "stub/data_objects.h"
#undef STUB_OBJECT
#undef STUB_GUID
    ASSERT(SIZEOF(.bss) == BOOT_BSS_SIZE, "BSS holds the decompressor's variables and nothing else")
    ASSERT(payload_end == decompressed_size_word + 4, "the size word must end the payload")
    ASSERT(ALIGN(stack_end, 8) == stack_end, "the boot stack must end 8-byte aligned")
    ASSERT(ALIGN(cache_enable, 32) == cache_enable && ALIGN(cache_disable, 32) == cache_disable
           && ALIGN(cache_clean_range, 32) == cache_clean_range, "the cache operations start on 32-byte boundaries")
    ASSERT(ALIGN(hyp_handover_vectors, 32) == hyp_handover_vectors
           && ALIGN(minihyp_vector_table, 32) == minihyp_vector_table, "HYP vector tables are 32-byte aligned")
    ASSERT(heap_end <= size_of_image, "the PE image must cover the boot heap")
    /* Code that runs while the image copies itself above the kernel's end
     * (the copy loop and the clean) must lie below the copy's lowest place,
     * which is at least 0x802 bytes past boot_fixup_and_decompress. */
    ASSERT(cache_ops_end <= boot_fixup_and_decompress + 0x802, "the cache routines are too far from boot_fixup_and_decompress")
}
