/*
 * The firmware boot stub's data objects: the one list of them. Each has its
 * fixed place in .data, counted from the start of .data (the global offset
 * table comes first, 40 bytes), and its value at load; every byte of .data
 * between them is zero. The stub runs before the image has a BSS, so all of
 * its data is initialised data here, and every object stays in the image
 * (the linker keeps its section) whether or not code uses it yet.
 *
 *   STUB_OBJECT(name, place, size, type, value)  value: a number, or
 *                                                STUB_ZEROS for a record
 *   STUB_GUID(name, place, data1, data2, data3, b0, ..., b7)
 *                                                a constant GUID, 16 bytes
 *                                                in the UEFI byte order
 *
 * The list is read by stub/data.h and stub/data.cpp (declarations,
 * definitions, size checks), image/image.ld.S through the preprocessor
 * (places and their assertions), tools/stub_data.py (what the layout
 * checker expects of a linked image) and the host tests' stub_globals.h.
 * Nothing but these lines, in the order of their places, and comments.
 */

/* Virtual address of the first runtime region in the virtual map. */
STUB_OBJECT(runtime_virtual_base, 0x28, 8, uint64_t, 0x20000000)
/* The firmware's system table, stored first by the PE entry; every
 * firmware call of the stub goes through it. */
STUB_OBJECT(firmware_system_table, 0x30, 4, EFI_SYSTEM_TABLE *, 0)
/* 1: runtime regions keep their physical addresses in the virtual map. */
STUB_OBJECT(identity_runtime_map, 0x34, 1, uint8_t, 0)
/* What the "video=efifb:" option asks of the graphics set-up. */
STUB_OBJECT(graphics_option_record, 0x38, 20, graphics_options, STUB_ZEROS)
/* GUIDs of the processor-state and screen-information tables. */
STUB_GUID(cpu_state_table_guid, 0x4c, 0xef79e4aa, 0x3c3d, 0x4989, 0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2)
STUB_GUID(screen_info_table_guid, 0x5c, 0xe03fc20a, 0x85dc, 0x406e, 0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95)
/* The processor-state record, once it is allocated. */
STUB_OBJECT(cpu_state_record_ptr, 0x6c, 4, uint32_t *, 0)
/* A log line shows when its level is below this. */
STUB_OBJECT(log_level, 0x70, 4, int32_t, 7)
/* Option flags, set by parse_options: 0 or 1. */
STUB_OBJECT(opt_nokaslr, 0x74, 1, uint8_t, 1)
STUB_OBJECT(soft_reserve_off_flag, 0x75, 1, uint8_t, 0)
STUB_OBJECT(opt_noinitrd, 0x76, 1, uint8_t, 0)
STUB_OBJECT(opt_nochunk, 0x77, 1, uint8_t, 0)
STUB_OBJECT(opt_novamap, 0x78, 1, uint8_t, 0)
STUB_OBJECT(opt_disable_pci_dma, 0x79, 1, uint8_t, 0)
