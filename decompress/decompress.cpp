#include "decompress/decompress.h"

#include "decompress/traps.h"
#include "image/got.h"
#include "image/layout.h"
#include "xz_config.h"

namespace {

const char *message_for(xz_ret ret)
{
    switch (ret) {
    case XZ_MEM_ERROR:
        return "XZ decompressor ran out of memory";
    case XZ_FORMAT_ERROR:
        return "Input is not in the XZ format (wrong magic bytes)";
    case XZ_OPTIONS_ERROR:
        return "Input was encoded with settings that are not supported by this XZ decoder";
    case XZ_DATA_ERROR:
    case XZ_BUF_ERROR:
        return xz_corrupt_message;
    default:
        return "Bug in the XZ decompressor";
    }
}

constexpr uint32_t stack_guard_value = 0x000a0dff;

}  // namespace

extern "C" {

const char xz_corrupt_message[] = "XZ-compressed data is corrupt";

int32_t xz_decompress_buffer(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_size, error_sink error_cb)
{
    xz_crc32_init();
    xz_dec *dec = xz_dec_init(XZ_SINGLE, 0);
    if (!dec) {
        error_cb("XZ decompressor ran out of memory");
        return -1;
    }
    // The output is bounded by the size the image was packed with, so that a
    // damaged stream cannot write past the kernel's place before its check
    // fails. The stream must also fill that place exactly.
    xz_buf buf = {in, 0, in_len, out, 0, out_size};
    xz_ret ret = xz_dec_run(dec, &buf);
    xz_dec_end(dec);
    if (ret == XZ_STREAM_END && buf.out_pos == out_size)
        return 0;
    error_cb(ret == XZ_STREAM_END ? xz_corrupt_message : message_for(ret));
    return -1;
}

void decompress_payload(uint32_t output, uint32_t heap_start, uint32_t heap_end, uint32_t machine_number)
{
    const global_offset_table_words &got = global_offset_table;
    *got.boot_output_address = output;
    *got.boot_heap_start = heap_start;
    *got.boot_heap_end = heap_end;
    *got.boot_machine_number = machine_number;

    // The boot stack lies directly below the heap; a guard word at its bottom
    // tells whether the decoder ran it over.
    auto *stack_bottom = reinterpret_cast<volatile uint32_t *>(heap_start - BOOT_STACK_SIZE);
    *stack_bottom = stack_guard_value;

    boot_puts("Uncompressing Tovra...");
    const uint8_t *start = got.payload_start;
    const uint8_t *end = got.payload_end;
    uint32_t size = get_unaligned_le32(end - 4);  // the size word is not aligned
    if (xz_decompress_buffer(start, end - start, reinterpret_cast<uint8_t *>(output), size, got.boot_error_halt) != 0)
        boot_error_halt("decompressor returned an error");
    if (*stack_bottom != stack_guard_value)
        stack_guard_failure();
    boot_puts(" done, booting the kernel.\n");
}

}  // extern "C"
