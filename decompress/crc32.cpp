// CRC-32 for the XZ decoder: the reflected polynomial 0xEDB88320, one table
// lookup per byte. The table lives in BSS and is reached through the global
// offset table.
#include "image/got.h"
#include "xz_config.h"

extern "C" {

void xz_crc32_init(void)
{
    uint32_t *table = global_offset_table.crc32_table;
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int bit = 0; bit < 8; ++bit)
            r = (r >> 1) ^ (0xedb88320u & (0u - (r & 1)));
        table[i] = r;
    }
}

uint32_t xz_crc32(const uint8_t *buf, size_t size, uint32_t crc)
{
    const uint32_t *table = global_offset_table.crc32_table;
    crc = ~crc;
    for (const uint8_t *end = buf + size; buf != end; ++buf)
        crc = table[(crc ^ *buf) & 0xff] ^ (crc >> 8);
    return ~crc;
}

}  // extern "C"
