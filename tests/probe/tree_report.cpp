// The probe's report of the boot data it was handed: the device tree in r2
// and, on the firmware road, what its /chosen properties point at (the
// initrd, the final memory map, the system table and its configuration
// tables). The tree is parsed here by hand, every read bounded by its
// header; firmware records are read byte by byte, since the MMU is off.
#include <stddef.h>
#include <stdint.h>

#include "tests/probe/report.h"

namespace probe {

namespace {

constexpr uint32_t fdt_magic = 0xd00dfeed;
constexpr uint32_t fdt_header_size = 40;
constexpr uint32_t fdt_begin_node = 1, fdt_end_node = 2, fdt_prop = 3, fdt_nop = 4, fdt_end = 9;
// 64 MiB. The cap also keeps the 32-bit offset sums in report_tree, such as o + 16 or a size
// rounded up to 4, far from wrapping.
constexpr uint32_t tree_size_limit = 64u << 20;
constexpr uint64_t address_space = 1ull << 32;
constexpr uint32_t value_shown_limit = 1024;  // longer values: size and CRC only
constexpr uint32_t descriptors_shown = 512;
constexpr uint32_t config_entries_shown = 64;
constexpr uint32_t tpm_log_head = 64;
constexpr uint32_t tcg2_final_events_head = 1024;  // past a measured image and the exit's first event
// The last field the report reads from a descriptor is the 8-byte attribute word at offset 32, so
// a smaller stride could not hold it.
constexpr uint32_t descriptor_min_size = 40;  // EFI_MEMORY_DESCRIPTOR
constexpr uint32_t system_table_size = 72;    // EFI_SYSTEM_TABLE, 32-bit
constexpr uint32_t config_entry_size = 20;    // EFI_CONFIGURATION_TABLE, 32-bit
constexpr uint64_t memory_runtime = 1ull << 63;
constexpr uint32_t memory_mapped_io = 11, memory_mapped_io_port_space = 12;

// Each byte is widened before its shift, since a byte of 0x80 or more moved up by 24 would
// overflow a signed int. The bytes d0 0d fe ed give 0xd00dfeed.
uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint32_t le32(const uint8_t *p)
{
    return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t le16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

uint64_t le64(const uint8_t *p)
{
    return le32(p) | uint64_t(le32(p + 4)) << 32;
}

// Only forms the pointer and checks nothing. Code that follows a firmware address passes it to
// readable first; the tree and the memory map have range tests of their own.
const uint8_t *at(uint32_t address)
{
    return reinterpret_cast<const uint8_t *>(address);
}

// Prints the low digits * 4 bits of v, highest digit first, with leading zeros kept: 5 with two
// digits gives 05. digits must be 1 to 8, as a larger count would shift a 32-bit value by 32 or
// more; field64 therefore prints two halves.
void hex_digits(const output &out, uint32_t v, int digits)
{
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        putc(out, "0123456789abcdef"[(v >> shift) & 0xf]);
}

void field64(const output &out, const char *name, uint64_t v)
{
    putc(out, ' ');
    puts(out, name);
    puts(out, "=0x");
    hex_digits(out, uint32_t(v >> 32), 8);
    hex_digits(out, uint32_t(v), 8);
}

void bytes_field(const output &out, const char *name, const uint8_t *p, uint32_t size)
{
    putc(out, ' ');
    puts(out, name);
    puts(out, "=[");
    for (uint32_t i = 0; i < size; ++i)
        hex_digits(out, p[i], 2);
    putc(out, ']');
}

// Keeps arbitrary bytes on one line and the closing quote unambiguous: a quote or backslash gets a
// backslash, NUL becomes \0, and other bytes outside 0x20 to 0x7e become \x and two digits. The
// bytes 41 00 0a come out as "A\0\x0a".
void quoted(const output &out, const uint8_t *p, uint32_t size)
{
    putc(out, '"');
    for (uint32_t i = 0; i < size; ++i) {
        uint8_t c = p[i];
        if (c == '"' || c == '\\') {
            putc(out, '\\');
            putc(out, char(c));
        } else if (c == 0) {
            puts(out, "\\0");
        } else if (c < 0x20 || c > 0x7e) {
            puts(out, "\\x");
            hex_digits(out, c, 2);
        } else {
            putc(out, char(c));
        }
    }
    putc(out, '"');
}

void text_field(const output &out, const char *name, const uint8_t *p, uint32_t size)
{
    putc(out, ' ');
    puts(out, name);
    putc(out, '=');
    quoted(out, p, size);
}

// The newline comes first, so a record stays open and the fields printed next land on its line
// until another section begins.
void section(const output &out, const char *name)
{
    puts(out, "\nprobe: ");
    puts(out, name);
}

// A string list: printable texts, each ended by its NUL, none empty.
bool printable_strings(const uint8_t *p, uint32_t size)
{
    // The size test comes first so that p[size - 1] exists. An empty value is no string list.
    if (size == 0 || p[size - 1] != 0)
        return false;
    for (uint32_t i = 0; i < size; ++i) {
        // A NUL is refused at the start or right after another NUL, as it would end an empty text;
        // i == 0 is tested first so that p[-1] is never read. "ab\0cd\0" passes, while "\0" and
        // "ab\0\0" fail.
        if (p[i] == 0 ? i == 0 || p[i - 1] == 0 : p[i] < 0x20 || p[i] > 0x7e)
            return false;
    }
    return true;
}

// Compares exactly size bytes and stops at no NUL, so callers match the lengths first, and it also
// serves for binary GUIDs. The cast of s[i] matters where char is signed: a byte of 0x80 or more
// would otherwise never compare equal.
bool same(const uint8_t *p, const char *s, uint32_t size)
{
    for (uint32_t i = 0; i < size; ++i) {
        if (p[i] != uint8_t(s[i]))
            return false;
    }
    return true;
}

// A NUL-terminated name within [p, end): its length, or -1.
int32_t name_length(const uint8_t *p, const uint8_t *end)
{
    for (const uint8_t *q = p; q < end; ++q) {
        if (*q == 0)
            return int32_t(q - p);
    }
    return -1;
}

// A big-endian cell value of 4 or 8 bytes.
struct cell_value {
    bool present;
    uint64_t value;
};

// The more significant cell comes first: 00 00 00 01 80 00 00 00 gives 0x180000000. Any other size
// gives present = false with value 0, so later code can print the value without testing it.
cell_value cells(const uint8_t *p, uint32_t size)
{
    if (size == 4)
        return {true, be32(p)};
    if (size == 8)
        return {true, uint64_t(be32(p)) << 32 | be32(p + 4)};
    return {false, 0};
}

// The /chosen properties the rest of the report follows.
struct handover {
    cell_value initrd_start, initrd_end, system_table;
    cell_value mmap_start, mmap_size, mmap_desc_size, mmap_desc_ver;
};

// length leaves out the terminating NUL and must equal the text's real length, because
// chosen_property compares it with the property's name before it looks at the bytes. A wrong count
// would make the entry match nothing, or the wrong name.
struct chosen_name {
    char text[28];
    uint8_t length;
    uint8_t slot;
};

// Offsets of the members of handover, in the order of names below.
enum : uint8_t { slot_initrd_start, slot_initrd_end, slot_system_table, slot_mmap_start, slot_mmap_size,
                 slot_mmap_desc_size, slot_mmap_desc_ver, slot_count };

constexpr chosen_name handover_names[] = {
    {"tovra,initrd-start", 18, slot_initrd_start},
    {"tovra,initrd-end", 16, slot_initrd_end},
    {"tovra,uefi-system-table", 23, slot_system_table},
    {"tovra,uefi-mmap-start", 21, slot_mmap_start},
    {"tovra,uefi-mmap-size", 20, slot_mmap_size},
    {"tovra,uefi-mmap-desc-size", 25, slot_mmap_desc_size},
    {"tovra,uefi-mmap-desc-ver", 24, slot_mmap_desc_ver},
};

// The slot numbers are only labels for this switch, not byte offsets. The last member is reached
// through default, so a new slot needs a case of its own or it would overwrite mmap_desc_ver.
cell_value &slot(handover &h, uint8_t n)
{
    switch (n) {
    case slot_initrd_start: return h.initrd_start;
    case slot_initrd_end: return h.initrd_end;
    case slot_system_table: return h.system_table;
    case slot_mmap_start: return h.mmap_start;
    case slot_mmap_size: return h.mmap_size;
    case slot_mmap_desc_size: return h.mmap_desc_size;
    default: return h.mmap_desc_ver;
    }
}

// Prints one property and, if its name is in handover_names, stores its value in h for the later
// stages. A repeated property overwrites the earlier one, and one that is not 4 or 8 bytes long
// leaves its slot marked absent.
void chosen_property(const output &out, const crc_table &t, handover &h, const uint8_t *name, int32_t name_size,
                     const uint8_t *value, uint32_t size)
{
    section(out, "chosen-prop");
    text_field(out, "name", name, uint32_t(name_size));
    field(out, "size", size);
    field(out, "crc", crc32(t, value, size, size));
    if (size <= value_shown_limit) {
        bytes_field(out, "bytes", value, size);
        // The final NUL is dropped from the text and inner ones show as \0, so the four bytes of
        // "a\0b\0" print as "a\0b".
        if (printable_strings(value, size))
            text_field(out, "text", value, size - 1);
    }
    for (const chosen_name &n : handover_names) {
        if (n.length == name_size && same(name, n.text, n.length))
            slot(h, n.slot) = cells(value, size);
    }
}

// Walks the tree's structure block: the header, the root's cell counts and
// /chosen. Returns false when the tree is not one.
bool report_tree(const output &out, const crc_table &t, const uint8_t *fdt, handover &h)
{
    section(out, "fdt");
    field(out, "address", uint32_t(reinterpret_cast<uintptr_t>(fdt)));
    // These reads come before any check of the total size. The caller has already matched the
    // magic and made sure that 40 header bytes fit below the top of the address space.
    uint32_t total = be32(fdt + 4), struct_off = be32(fdt + 8), strings_off = be32(fdt + 12);
    uint32_t rsv_off = be32(fdt + 16), version = be32(fdt + 20);
    uint32_t strings_size = be32(fdt + 32), struct_size = be32(fdt + 36);
    field(out, "totalsize", total);
    field(out, "version", version);
    field(out, "last_comp_version", be32(fdt + 24));
    // Each offset is checked against total before total - offset is used, so the subtraction
    // cannot wrap, and a huge size cannot slip through as it could in a sum. Version 17 is the
    // first whose header holds the structure block's size, on which the walk's end depends.
    bool sane = total >= fdt_header_size && total <= tree_size_limit &&
                reinterpret_cast<uintptr_t>(fdt) + uint64_t(total) <= address_space && version >= 17 &&
                struct_off <= total && struct_size <= total - struct_off && strings_off <= total &&
                strings_size <= total - strings_off && rsv_off <= total && rsv_off % 8 == 0 && struct_off % 4 == 0;
    if (!sane) {
        field(out, "bad", 1);
        return false;
    }
    uint32_t reservations = 0;
    // Each entry is a 64-bit address and a 64-bit size, and one with both zero ends the list. The
    // terminator is not counted, and a list without one stops at the end of the tree.
    for (uint32_t o = rsv_off; o + 16 <= total; o += 16, ++reservations) {
        if ((be32(fdt + o) | be32(fdt + o + 4) | be32(fdt + o + 8) | be32(fdt + o + 12)) == 0)
            break;
    }
    field(out, "reservations", reservations);

    const uint8_t *strings = fdt + strings_off, *strings_end = strings + strings_size;
    const uint8_t *p = fdt + struct_off, *end = p + struct_size;
    uint32_t depth = 0, chosen_depth = 0, chosen_props = 0;
    bool in_chosen = false, seen_chosen = false;
    bool root_cells[2] = {false, false};
    uint32_t root_cell_values[2] = {0, 0};
    // A malformed token, name or property ends the walk but does not make the result false: what
    // was gathered up to there is still reported and used.
    while (p + 4 <= end) {
        uint32_t token = be32(p);
        p += 4;
        if (token == fdt_begin_node) {
            int32_t n = name_length(p, end);
            if (n < 0)
                break;
            ++depth;
            // The root is at depth 1, so only its direct child named exactly "chosen" matches, and
            // only the first one. A deeper node of that name is ignored.
            if (depth == 2 && !seen_chosen && n == 6 && same(p, "chosen", 6)) {
                in_chosen = seen_chosen = true;
                chosen_depth = depth;
            }
            // Skips the name and its NUL, rounded up to 4 bytes, to reach the next token. For
            // "chosen", n is 6 and (6 + 4) & ~3 is 8; for the root's empty name it is 4.
            p += (uint32_t(n) + 4) & ~3u;
        } else if (token == fdt_end_node) {
            if (depth == 0)
                break;
            // Tested before depth is lowered, so that the end of a subnode of /chosen does not end
            // /chosen itself.
            if (in_chosen && depth == chosen_depth)
                in_chosen = false;
            --depth;
        } else if (token == fdt_prop) {
            // The size and name offset must lie within the block before they are read. This also
            // keeps end - value below from being negative, which the cast would turn into a huge
            // limit.
            if (p + 8 > end)
                break;
            uint32_t size = be32(p), name_off = be32(p + 4);
            const uint8_t *value = p + 8;
            if (size > uint32_t(end - value) || name_off >= strings_size)
                break;
            const uint8_t *name = strings + name_off;
            int32_t n = name_length(name, strings_end);
            if (n < 0)
                break;
            if (depth == 1) {
                for (int i = 0; i < 2; ++i) {
                    // i = 0 stands for #address-cells, 14 characters, and i = 1 for #size-cells,
                    // 11 characters. The length is matched first, so same never reads past either
                    // name.
                    if (n == (i ? 11 : 14) && same(name, i ? "#size-cells" : "#address-cells", uint32_t(n)) &&
                        size == 4) {
                        root_cells[i] = true;
                        root_cell_values[i] = be32(value);
                    }
                }
            } else if (in_chosen && depth == chosen_depth) {
                chosen_property(out, t, h, name, n, value, size);
                ++chosen_props;
            }
            // Values are padded to 4 bytes: a size of 5 moves p on by 8. Padding may carry p past
            // end by up to 3 bytes, which the loop condition then catches.
            p = value + ((size + 3) & ~3u);
        } else if (token == fdt_end) {
            break;
        } else if (token != fdt_nop) {
            break;
        }
    }
    section(out, "root");
    if (root_cells[0])
        field(out, "address_cells", root_cell_values[0]);
    if (root_cells[1])
        field(out, "size_cells", root_cell_values[1]);
    if (seen_chosen) {
        section(out, "chosen");
        field(out, "properties", chosen_props);
    }
    return true;
}

// The final memory map, as the four /chosen properties describe it.
struct memory_map {
    bool valid;
    const uint8_t *base;
    uint32_t size, stride;
};

// Prints the raw values first, so that a refused map can still be seen. The map is checked by its
// bounds alone, since readable itself depends on the result.
memory_map report_memory_map(const output &out, const handover &h)
{
    memory_map map = {false, nullptr, 0, 0};
    section(out, "mmap");
    field64(out, "start", h.mmap_start.value);
    field(out, "size", uint32_t(h.mmap_size.value));
    field(out, "desc_size", uint32_t(h.mmap_desc_size.value));
    field(out, "desc_ver", uint32_t(h.mmap_desc_ver.value));
    uint64_t start = h.mmap_start.value, size = h.mmap_size.value, stride = h.mmap_desc_size.value;
    // The limits on start and size come before their sum, so start + size cannot wrap in 64 bits.
    // The same limits make the narrowing casts below lossless.
    if (!h.mmap_size.present || !h.mmap_desc_size.present || start >> 32 || size > (1u << 20) ||
        stride < descriptor_min_size || stride > 0x1000 || stride % 8 || start + size > address_space) {
        field(out, "bad", 1);
        return map;
    }
    map = {true, at(uint32_t(start)), uint32_t(size), uint32_t(stride)};
    uint32_t count = 0;
    // Only whole descriptors count: with a size of 100 and a stride of 48, those at 0 and 48 are
    // read and the last 4 bytes are left alone.
    for (uint32_t o = 0; o + map.stride <= map.size; o += map.stride) {
        // Descriptors past the limit are still counted, so mmap-end gives the true number even
        // when not all are printed.
        if (++count > descriptors_shown)
            continue;
        const uint8_t *d = map.base + o;
        section(out, "mmap-desc");
        field(out, "type", le32(d));
        field64(out, "phys", le64(d + 8));
        field64(out, "virt", le64(d + 16));
        field64(out, "pages", le64(d + 24));
        field64(out, "attr", le64(d + 32));
    }
    section(out, "mmap-end");
    field(out, "count", count);
    return map;
}

// Whether size bytes at address lie below 4 GiB and in one descriptor of
// memory (not I/O) of the map: what the probe may read. Without a map in the
// tree (the boot-loader road) it trusts the tree; with a bad one it reads
// nothing.
struct reader {
    bool has_map;
    memory_map map;
};

// The sum is taken in 64 bits, so a range that runs past 4 GiB is seen and not wrapped. A range
// that crosses from one descriptor into the next is refused even if both are memory.
bool readable(const reader &r, uint32_t address, uint64_t size)
{
    if (address + size > address_space)
        return false;
    if (!r.has_map)
        return true;
    if (!r.map.valid)
        return false;
    for (uint32_t o = 0; o + r.map.stride <= r.map.size; o += r.map.stride) {
        const uint8_t *d = r.map.base + o;
        uint32_t type = le32(d);
        uint64_t phys = le64(d + 8), bytes = le64(d + 24) << 12;
        if (type == memory_mapped_io || type == memory_mapped_io_port_space)
            continue;
        // Comparing with what is left of the descriptor avoids overflow and underflow. For two
        // pages at 0x40000000, 0x10 bytes at 0x40001ff0 fit, since 0x2000 - 0x1ff0 is 0x10, but
        // 0x11 bytes do not.
        if (address >= phys && address - phys <= bytes && size <= bytes - (address - phys))
            return true;
    }
    return false;
}

// A pointer that SetVirtualAddressMap may have converted: an address in a
// runtime descriptor's virtual range goes back to its physical one.
uint32_t physical(const reader &r, uint32_t address)
{
    if (!r.has_map || !r.map.valid)
        return address;
    for (uint32_t o = 0; o + r.map.stride <= r.map.size; o += r.map.stride) {
        const uint8_t *d = r.map.base + o;
        uint64_t attr = le64(d + 32), phys = le64(d + 8), virt = le64(d + 16), bytes = le64(d + 24) << 12;
        // Ranges whose virtual and physical addresses are equal need no change and are skipped.
        // With virt 0x60000000 and phys 0x7f000000, the address 0x60000120 becomes 0x7f000120.
        if ((attr & memory_runtime) && virt != phys && address >= virt && address - virt < bytes)
            return uint32_t(address - virt + phys);
    }
    return address;
}

// The first three parts are little-endian numbers and the last eight bytes print in memory order,
// with a dash after two of them. So aa e4 79 ef at the start prints as ef79e4aa.
void guid_field(const output &out, const uint8_t *g)
{
    puts(out, " guid=\"");
    hex_digits(out, le32(g), 8);
    putc(out, '-');
    hex_digits(out, le16(g + 4), 4);
    putc(out, '-');
    hex_digits(out, le16(g + 6), 4);
    putc(out, '-');
    for (int i = 8; i < 16; ++i) {
        if (i == 10)
            putc(out, '-');
        hex_digits(out, g[i], 2);
    }
    putc(out, '"');
}

enum : uint8_t { table_cpu_state, table_screen_info, table_memreserve, table_random_seed, table_tpm_log,
                 table_rt_properties, table_tcg2_final_events };

// The bytes are compared directly with the first 16 of a configuration entry, so the first three
// parts of a GUID must be entered with their bytes reversed from the written form.
struct known_table {
    uint8_t guid[16];  // in memory order
    uint8_t kind;
};

constexpr known_table known_tables[] = {
    {{0xaa, 0xe4, 0x79, 0xef, 0x3d, 0x3c, 0x89, 0x49, 0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2},
     table_cpu_state},  // ef79e4aa-3c3d-4989-b902-07a943e550d2
    {{0x0a, 0xc2, 0x3f, 0xe0, 0xdc, 0x85, 0x6e, 0x40, 0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95},
     table_screen_info},  // e03fc20a-85dc-406e-b90e-4ab502371d95
    {{0xc6, 0xb0, 0x8e, 0x88, 0xde, 0x8e, 0xf5, 0x4f, 0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2},
     table_memreserve},  // 888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2
    {{0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b},
     table_random_seed},  // 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b
    {{0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa},
     table_tpm_log},  // b7799cb0-eca2-4943-9667-1fae07b747fa
    {{0x8a, 0x91, 0x66, 0xeb, 0xef, 0x7e, 0x2a, 0x40, 0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9},
     table_rt_properties},  // eb66918a-7eef-402a-842e-931d21c38ae9
    {{0x96, 0xd0, 0x2e, 0x1e, 0xe2, 0x30, 0x54, 0x42, 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25},
     table_tcg2_final_events},  // 1e2ed096-30e2-4254-bd89-863bbef82325
};

void unread(const output &out)
{
    field(out, "unread", 1);
}

// The size bytes behind a header of header bytes at address, reported by
// their CRC when they may be read and are no more than limit; else
// "unread" and nullptr.
const uint8_t *body(const output &out, const crc_table &t, const reader &r, uint32_t address, uint32_t header,
                    uint32_t size, uint32_t limit)
{
    // header is widened before the addition, so a size near 0xffffffff read from memory cannot
    // wrap to a small range and pass the check.
    if (size > limit || !readable(r, address, uint64_t(header) + size)) {
        unread(out);
        return nullptr;
    }
    const uint8_t *p = at(address) + header;
    field(out, "crc", crc32(t, p, size, size));
    return p;
}

// The contents of one of the tables the kernel is meant to read.
void report_table(const output &out, const crc_table &t, const reader &r, uint8_t kind, uint32_t address)
{
    const uint8_t *p = at(address);
    switch (kind) {
    case table_cpu_state:
        section(out, "cpu-state");
        if (!readable(r, address, 16))
            return unread(out);
        field(out, "entry_cpsr", le32(p));
        field(out, "entry_control", le32(p + 4));
        field(out, "exit_cpsr", le32(p + 8));
        field(out, "exit_control", le32(p + 12));
        return;
    case table_screen_info:
    case table_memreserve: {
        uint32_t size = kind == table_screen_info ? 64 : 16;
        section(out, kind == table_screen_info ? "screen-info" : "memreserve");
        if (!readable(r, address, size))
            return unread(out);
        bytes_field(out, "bytes", p, size);
        return;
    }
    case table_random_seed: {
        section(out, "random-seed");
        if (!readable(r, address, 4))
            return unread(out);
        uint32_t size = le32(p);
        field(out, "size", size);
        const uint8_t *seed = body(out, t, r, address, 4, size, 0x10000);
        // seed is null when body refused the range. A seed of 1025 to 65536 bytes is reported by
        // its CRC alone.
        if (seed && size <= value_shown_limit)
            bytes_field(out, "bytes", seed, size);
        return;
    }
    case table_tpm_log: {
        section(out, "tpm-log");
        // The header is two 32-bit sizes and one format byte, 9 bytes with no padding, and the log
        // follows directly.
        if (!readable(r, address, 9))
            return unread(out);
        uint32_t size = le32(p);
        field(out, "log_size", size);
        field(out, "final_events_size", le32(p + 4));
        field(out, "format", p[8]);
        if (const uint8_t *log = body(out, t, r, address, 9, size, 16u << 20))
            bytes_field(out, "head", log, size < tpm_log_head ? size : tpm_log_head);
        return;
    }
    case table_tcg2_final_events: {
        // The firmware's: its events, as far as they can be shown.
        section(out, "tcg2-final-events");
        if (!readable(r, address, 16))
            return unread(out);
        field64(out, "version", le64(p));
        field64(out, "events", le64(p + 8));
        // The fixed part and the events are checked apart, so that version and events still print
        // when fewer than 1024 bytes can be read behind them. The head is then shown as empty
        // brackets.
        uint32_t head = readable(r, address, 16 + tcg2_final_events_head) ? tcg2_final_events_head : 0;
        bytes_field(out, "head", p + 16, head);
        return;
    }
    // This branch serves table_rt_properties, and a new kind without its own case would be printed
    // as one too.
    default:
        section(out, "rt-properties");
        if (!readable(r, address, 8))
            return unread(out);
        field(out, "version", le16(p));
        field(out, "length", le16(p + 2));
        field(out, "supported", le32(p + 4));
        return;
    }
}

void report_system_table(const output &out, const crc_table &t, const reader &r, const handover &h)
{
    section(out, "systab");
    field64(out, "address", h.system_table.value);
    uint32_t address = uint32_t(h.system_table.value);
    if (h.system_table.value >> 32 || !readable(r, address, system_table_size))
        return unread(out);
    const uint8_t *st = at(address);
    uint32_t header_size = le32(st + 12);
    field64(out, "signature", le64(st));
    field(out, "revision", le32(st + 8));
    field(out, "header_size", header_size);
    field(out, "crc32", le32(st + 16));
    // The header's own size may exceed the 72 bytes checked above, so it is checked anew. At least
    // 24 bytes are needed to cover the common header, and 16 is the offset of its CRC32 field,
    // which UEFI takes as zero when the sum is made.
    if (header_size >= 24 && header_size <= 0x1000 && readable(r, address, header_size))
        field(out, "crc_computed", crc32(t, st, header_size, 16));
    uint32_t runtime = le32(st + 56), entries = le32(st + 64), config = le32(st + 68);
    field(out, "runtime", runtime);
    field(out, "runtime_phys", physical(r, runtime));
    field(out, "entries", entries);
    field(out, "config", config);
    // After SetVirtualAddressMap the table's pointers may be virtual, while the probe runs with
    // the MMU off. Both forms are printed, but only the physical one is followed.
    uint32_t config_phys = physical(r, config);
    field(out, "config_phys", config_phys);
    // The limit on entries is tested first, which keeps the 32-bit product small: at most 64 * 20
    // = 1280 bytes. With more entries, none is listed.
    if (entries > config_entries_shown || !readable(r, config_phys, entries * config_entry_size))
        return unread(out);
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t *entry = at(config_phys + i * config_entry_size);
        // An entry is a 16-byte GUID followed by a 32-bit pointer. Entries with an unknown GUID
        // get only their config record, and their pointer is not followed.
        uint32_t table = le32(entry + 16), table_phys = physical(r, table);
        section(out, "config");
        guid_field(out, entry);
        field(out, "address", table);
        field(out, "phys", table_phys);
        for (const known_table &k : known_tables) {
            if (same(entry, reinterpret_cast<const char *>(k.guid), 16))
                report_table(out, t, r, k.kind, table_phys);
        }
    }
}

void report_initrd(const output &out, const crc_table &t, const reader &r, const handover &h)
{
    section(out, "initrd");
    uint64_t start = h.initrd_start.value, end = h.initrd_end.value;
    field64(out, "start", start);
    field64(out, "end", end);
    // end is exclusive. As start is no greater than end, this one test on end also shows that both
    // fit in 32 bits before they are narrowed.
    if (end < start || end >> 32)
        return unread(out);
    uint32_t size = uint32_t(end - start);
    field(out, "size", size);
    // No header and no limit of its own: the size is bounded only by what readable allows.
    body(out, t, r, uint32_t(start), 0, size, 0xffffffff);
}

}  // namespace

// Runs the stages in the order they depend on each other: the tree fills h, h gives the memory
// map, and the map decides what the initrd and system table reports may read. Prints nothing if r2
// does not point at a tree.
void report_boot_data(const output &out, const crc_table &t, uint32_t r2)
{
    const uint8_t *fdt = at(r2);
    // The tests run left to right, so the magic is read only once the address is aligned and has
    // room for a whole header above it.
    if (r2 % 4 || r2 > 0xffffffff - fdt_header_size || be32(fdt) != fdt_magic)
        return;
    handover h = {};
    if (!report_tree(out, t, fdt, h))
        return;
    // The map starts as invalid, so if the tree names one and it proves bad, readable refuses
    // every address.
    reader r = {h.mmap_start.present, {false, nullptr, 0, 0}};
    if (r.has_map)
        r.map = report_memory_map(out, h);
    if (h.initrd_start.present && h.initrd_end.present)
        report_initrd(out, t, r, h);
    if (h.system_table.present)
        report_system_table(out, t, r, h);
}

}  // namespace probe

// The compiler clears records with memset; nothing else here provides it.
// Its own loop must not become a call to itself.
extern "C" __attribute__((optimize("no-tree-loop-distribute-patterns"))) void *memset(void *s, int c, size_t n)
{
    auto *p = static_cast<uint8_t *>(s);
    while (n--)
        *p++ = uint8_t(c);
    return s;
}
