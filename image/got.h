// The global offset table: the ten words through which the decompression
// driver, its heap and the XZ glue reach their data. Each holds a link
// address; the start-up code adds the load offset to every word once, after
// any self-relocation, before that code runs. Shared by layout.S, which
// emits the words, and the C++ code, which reads them.
#ifndef TOVRA_IMAGE_GOT_H
#define TOVRA_IMAGE_GOT_H

#define GOT_PAYLOAD_END 0x00
#define GOT_BOOT_HEAP_NEXT 0x04
#define GOT_PAYLOAD_START 0x08
#define GOT_BOOT_HEAP_COUNT 0x0c
#define GOT_CRC32_TABLE 0x10
#define GOT_BOOT_HEAP_END 0x14
#define GOT_BOOT_ERROR_HALT 0x18
#define GOT_BOOT_OUTPUT_ADDRESS 0x1c
#define GOT_BOOT_MACHINE_NUMBER 0x20
#define GOT_BOOT_HEAP_START 0x24
#define GOT_SIZE 0x28

// The table's words in their order, each as entry(object, offset): layout.S
// emits them from this list, and the linker script sums their link addresses
// for the start-up's check of the table.
#define GOT_ENTRIES(entry) \
    entry(payload_end, GOT_PAYLOAD_END) \
    entry(boot_heap_next, GOT_BOOT_HEAP_NEXT) \
    entry(payload_start, GOT_PAYLOAD_START) \
    entry(boot_heap_count, GOT_BOOT_HEAP_COUNT) \
    entry(crc32_table, GOT_CRC32_TABLE) \
    entry(boot_heap_end, GOT_BOOT_HEAP_END) \
    entry(boot_error_halt, GOT_BOOT_ERROR_HALT) \
    entry(boot_output_address, GOT_BOOT_OUTPUT_ADDRESS) \
    entry(boot_machine_number, GOT_BOOT_MACHINE_NUMBER) \
    entry(boot_heap_start, GOT_BOOT_HEAP_START)

#ifndef __ASSEMBLER__
#include <stddef.h>
#include <stdint.h>

struct global_offset_table_words {
    const uint8_t *payload_end;
    uint32_t *boot_heap_next;
    const uint8_t *payload_start;
    int32_t *boot_heap_count;
    uint32_t *crc32_table;
    uint32_t *boot_heap_end;
    void (*boot_error_halt)(const char *message);
    uint32_t *boot_output_address;
    uint32_t *boot_machine_number;
    uint32_t *boot_heap_start;
};

#ifdef __cplusplus
extern "C" global_offset_table_words global_offset_table;
#endif

#if __SIZEOF_POINTER__ == 4
static_assert(offsetof(global_offset_table_words, payload_end) == GOT_PAYLOAD_END);
static_assert(offsetof(global_offset_table_words, boot_heap_next) == GOT_BOOT_HEAP_NEXT);
static_assert(offsetof(global_offset_table_words, payload_start) == GOT_PAYLOAD_START);
static_assert(offsetof(global_offset_table_words, boot_heap_count) == GOT_BOOT_HEAP_COUNT);
static_assert(offsetof(global_offset_table_words, crc32_table) == GOT_CRC32_TABLE);
static_assert(offsetof(global_offset_table_words, boot_heap_end) == GOT_BOOT_HEAP_END);
static_assert(offsetof(global_offset_table_words, boot_error_halt) == GOT_BOOT_ERROR_HALT);
static_assert(offsetof(global_offset_table_words, boot_output_address) == GOT_BOOT_OUTPUT_ADDRESS);
static_assert(offsetof(global_offset_table_words, boot_machine_number) == GOT_BOOT_MACHINE_NUMBER);
static_assert(offsetof(global_offset_table_words, boot_heap_start) == GOT_BOOT_HEAP_START);
static_assert(sizeof(global_offset_table_words) == GOT_SIZE);
#endif
#endif

#endif
