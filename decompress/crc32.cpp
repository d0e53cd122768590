// CRC-32 for the XZ decoder: one table lookup per byte. The table lives in
// BSS and is reached through the global offset table.
#include "decompress/crc32.h"
#include "image/got.h"
#include "xz_config.h"

extern "C" {

void xz_crc32_init(void)
{
    uint32_t *table = global_offset_table.crc32_table;
    for (uint32_t i = 0; i < 256; ++i)
        table[i] = crc32_shift_byte(i);
}

uint32_t xz_crc32(const uint8_t *buf, size_t size, uint32_t crc)
{
    // Still one lookup per byte, but the bytes of an aligned word come in
    // with one load and one XOR: the decoder runs this over the whole kernel.
    typedef uint32_t __attribute__((__may_alias__)) word;
    const uint32_t *table = global_offset_table.crc32_table;
    crc = ~crc;
    for (; size && (reinterpret_cast<uintptr_t>(buf) & 3); --size)
        crc = table[(crc ^ *buf++) & 0xff] ^ (crc >> 8);
    for (; size >= 4; size -= 4, buf += 4) {
        crc ^= *reinterpret_cast<const word *>(buf);  // little-endian: first byte lowest
        crc = table[crc & 0xff] ^ (crc >> 8);
        crc = table[crc & 0xff] ^ (crc >> 8);
        crc = table[crc & 0xff] ^ (crc >> 8);
        crc = table[crc & 0xff] ^ (crc >> 8);
    }
    for (; size; --size)
        crc = table[(crc ^ *buf++) & 0xff] ^ (crc >> 8);
    return ~crc;
}

}  // extern "C"
