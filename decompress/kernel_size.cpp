#include "decompress/kernel_size.h"

#include <stddef.h>

#include "decompress/crc32.h"
#include "decompress/decompress.h"
#include "decompress/traps.h"
#include "xz_config.h"

namespace {

constexpr size_t size_word_bytes = 4;
constexpr size_t stream_header_bytes = 12;
constexpr size_t stream_footer_bytes = 12;  // CRC32, backward size, flags, "YZ"
constexpr size_t crc_bytes = 4;
constexpr size_t smallest_index = 8;        // indicator, count, padding, CRC32

// A number of the index: seven bits a byte, lowest first, the last byte's top
// bit clear, at most nine bytes, read from index[*pos] on but not from end
// on. false when it runs past end or is longer; *fits false when the number
// does not fit in 32 bits.
bool read_number(const uint8_t *index, size_t end, size_t *pos, uint32_t *value, bool *fits)
{
    uint32_t v = 0;
    *fits = true;
    for (unsigned i = 0; i < 9 && *pos < end; ++i) {
        uint8_t byte = index[(*pos)++];
        uint32_t bits = byte & 0x7f;
        if (i < 5)
            v |= bits << (7 * i);
        if ((i == 4 && bits >> 4) || (i > 4 && bits))
            *fits = false;
        if (!(byte & 0x80)) {
            *value = v;
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" {

bool payload_kernel_size(const uint8_t *payload_start, const uint8_t *payload_end, uint32_t *size)
{
    if (payload_end < payload_start
        || static_cast<size_t>(payload_end - payload_start)
               < stream_header_bytes + smallest_index + stream_footer_bytes + size_word_bytes)
        return false;
    const uint8_t *size_word = payload_end - size_word_bytes;
    const uint8_t *footer = size_word - stream_footer_bytes;
    if (footer[10] != 'Y' || footer[11] != 'Z' || crc32_bitwise(footer + 4, 6) != get_unaligned_le32(footer))
        return false;

    // The index lies right before the footer, whose backward size gives its
    // length in words, less one: an indicator byte of 0, the number of
    // records, each record's unpadded and uncompressed sizes, zero padding to
    // a whole word, and its CRC32.
    uint32_t words = get_unaligned_le32(footer + 4);
    size_t room = footer - (payload_start + stream_header_bytes);
    if (words >= room / 4)
        return false;
    size_t index_bytes = (static_cast<size_t>(words) + 1) * 4;
    const uint8_t *index = footer - index_bytes;
    size_t end = index_bytes - crc_bytes;
    if (crc32_bitwise(index, end) != get_unaligned_le32(index + end) || index[0] != 0)
        return false;
    size_t pos = 1;
    uint32_t records, total = 0;
    bool fits;
    // Each record takes two bytes at least, so the index's length bounds the
    // walk whatever the count says.
    if (!read_number(index, end, &pos, &records, &fits) || !fits)
        return false;
    for (; records; --records) {
        uint32_t unpadded, uncompressed;
        bool uncompressed_fits;
        if (!read_number(index, end, &pos, &unpadded, &fits)
            || !read_number(index, end, &pos, &uncompressed, &uncompressed_fits)
            || !uncompressed_fits || uncompressed > 0xffffffff - total)
            return false;
        total += uncompressed;
    }
    if (end - pos > 3)
        return false;
    for (; pos < end; ++pos) {
        if (index[pos] != 0)
            return false;
    }
    uint32_t recorded = get_unaligned_le32(size_word);
    if (total == 0 || total != recorded)
        return false;
    *size = recorded;
    return true;
}

uint32_t checked_kernel_size(const uint8_t *payload_start, const uint8_t *payload_end)
{
    uint32_t size;
    if (!payload_kernel_size(payload_start, payload_end, &size))
        boot_error_halt(xz_corrupt_message);
    return size;
}

}  // extern "C"
