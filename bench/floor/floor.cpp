// The floor of the benchmark: the image's own XZ Embedded build, CRC-32 and
// boot heap decoding the image's payload straight into the kernel's place,
// and nothing else. Then it enters the kernel as the image would (r0 = 0), so
// that the same probe checks the result. On a failed decode it ends the
// emulator through semihosting with status 3.
#include "bench/floor/floor.h"
#include "image/got.h"
#include "xz_config.h"

namespace {

uint32_t crc32_table[256];
uint32_t heap_start, heap_end, heap_next;
int32_t heap_count;

[[noreturn]] void failed()
{
    uint32_t block[2] = {0x20026, 3};       // ADP_Stopped_ApplicationExit
    register uint32_t r0 asm("r0") = 0x20;  // SYS_EXIT_EXTENDED
    register uint32_t *r1 asm("r1") = block;
    asm volatile("svc 0x123456" : : "r"(r0), "r"(r1) : "memory");
    for (;;) {
    }
}

}  // namespace

extern "C" {

extern uint8_t floor_heap[], floor_heap_end[];  // of the linker script

// What the heap and the CRC-32 reach through the image's table; the harness
// runs at its link address, so the table is right as linked.
global_offset_table_words global_offset_table = {
    nullptr, &heap_next, nullptr, &heap_count, crc32_table, &heap_end, nullptr, nullptr, nullptr, &heap_start,
};

[[noreturn]] void floor_main(const floor_parameters *p)
{
    heap_start = reinterpret_cast<uint32_t>(floor_heap);
    heap_end = reinterpret_cast<uint32_t>(floor_heap_end);
    xz_crc32_init();
    xz_dec *dec = xz_dec_init(XZ_SINGLE, 0);
    if (!dec)
        failed();
    xz_buf buf = {p->payload, 0, p->payload_size, p->output, 0, p->output_size};
    xz_ret ret = xz_dec_run(dec, &buf);
    xz_dec_end(dec);
    if (ret != XZ_STREAM_END || buf.out_pos != p->output_size)
        failed();
    reinterpret_cast<void (*)(uint32_t)>(p->output)(0);
    failed();
}

}  // extern "C"
