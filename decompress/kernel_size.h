// The kernel's size as the payload records it twice: in the size word behind
// the XZ stream and in the stream's own index. Both routines run before the
// image has fixed itself up (no global variable, no heap, no CRC table; the
// boot stack at most), so that the start-up code, and the firmware boot stub
// before it reserves memory, can check the size word before they use it.
#ifndef TOVRA_DECOMPRESS_KERNEL_SIZE_H
#define TOVRA_DECOMPRESS_KERNEL_SIZE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// [payload_start, payload_end) holds one XZ stream and the little-endian size
// word right behind it. True, with *size the size word, when the stream
// footer and the index verify against their CRC32s and the index records
// exactly that many uncompressed bytes (at least one); false, and *size
// untouched, otherwise.
bool payload_kernel_size(const uint8_t *payload_start, const uint8_t *payload_end, uint32_t *size);

// For the start-up code: the checked size, or boot_error_halt with
// "XZ-compressed data is corrupt".
uint32_t checked_kernel_size(const uint8_t *payload_start, const uint8_t *payload_end);

#ifdef __cplusplus
}
#endif

#endif
