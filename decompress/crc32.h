// The CRC-32 of XZ streams: reflected, polynomial 0xEDB88320.
#ifndef TOVRA_DECOMPRESS_CRC32_H
#define TOVRA_DECOMPRESS_CRC32_H

#include <stddef.h>
#include <stdint.h>

// Eight shifts of r, each one that drops a 1 bit followed by an XOR with the
// polynomial: entry r of the lookup table, and one byte's step of the CRC
// done bit by bit.
static inline uint32_t crc32_shift_byte(uint32_t r)
{
    for (int bit = 0; bit < 8; ++bit)
        r = (r >> 1) ^ (0xedb88320u & (0u - (r & 1)));
    return r;
}

// The CRC-32 of n bytes at p, bit by bit: for code that runs before BSS, and
// with it the lookup table, is there.
static inline uint32_t crc32_bitwise(const uint8_t *p, size_t n)
{
    uint32_t crc = 0xffffffff;
    while (n--)
        crc = crc32_shift_byte(crc ^ *p++);
    return ~crc;
}

#endif
