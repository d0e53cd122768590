// The global offset table: the ten words through which the decompression
// driver, its heap and the XZ glue reach their data. Each holds a link
// address; the start-up code adds the load offset to every word once, after
// any self-relocation, before that code runs. Shared by layout.S, which
// emits the words, and the C++ code, which reads them.
#ifndef TOVRA_IMAGE_GOT_H
#define TOVRA_IMAGE_GOT_H

#define GOT_SIZE 0x28

// The table's words in their order, each as entry(object, offset): layout.S
// emits them from this list, the linker script sums their link addresses for
// the start-up's check of the table, and the record below is checked
// against it.
#define GOT_ENTRIES(entry) \
    entry(payload_end, 0x00) \
    entry(boot_heap_next, 0x04) \
    entry(payload_start, 0x08) \
    entry(boot_heap_count, 0x0c) \
    entry(crc32_table, 0x10) \
    entry(boot_heap_end, 0x14) \
    entry(boot_error_halt, 0x18) \
    entry(boot_output_address, 0x1c) \
    entry(boot_machine_number, 0x20) \
    entry(boot_heap_start, 0x24)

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
#define GOT_RECORD_FIELD(name, offset) \
    static_assert(offsetof(global_offset_table_words, name) == offset, "the record must follow the list");
GOT_ENTRIES(GOT_RECORD_FIELD)
#undef GOT_RECORD_FIELD
static_assert(sizeof(global_offset_table_words) == GOT_SIZE);
#endif
#endif

#endif
