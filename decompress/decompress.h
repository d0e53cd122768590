// The decompression driver and its XZ call wrapper.
#ifndef TOVRA_DECOMPRESS_DECOMPRESS_H
#define TOVRA_DECOMPRESS_DECOMPRESS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*error_sink)(const char *message);

// Decompresses the payload to output, its size given by the size word behind
// the stream; the heap is [heap_start, heap_end), an end of 0 meaning 4 GiB.
// Returns only when the kernel is there; halts otherwise.
void decompress_payload(uint32_t output, uint32_t heap_start, uint32_t heap_end, uint32_t machine_number);

// Decodes the XZ stream at in into out, which holds exactly out_size bytes.
// 0 when the stream decoded to exactly out_size bytes; otherwise error_cb gets
// one of the wrapper's messages and, should it return, the result is -1.
int32_t xz_decompress_buffer(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_size, error_sink error_cb);

// The message of a stream that does not decode, and of a size word that its
// stream does not confirm.
extern const char xz_corrupt_message[];

#ifdef __cplusplus
}
#endif

#endif
