// Little-endian fields at any alignment, read byte by byte: firmware data
// (load options, TPM events) packs them without gaps, and the image is built
// without unaligned accesses.
#ifndef TOVRA_STUB_UNALIGNED_H
#define TOVRA_STUB_UNALIGNED_H

#include <stdint.h>

inline uint16_t read_le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint32_t read_le32(const uint8_t *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

#endif
