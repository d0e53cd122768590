#include "tests/host/support.h"

#include <setjmp.h>
#include <string.h>

#include "decompress/traps.h"

global_offset_table_words global_offset_table;

// The image's words that the stub reads relative to the program counter
// (declared const in stub/placement.h; here the tests write them).
extern "C" {
uint8_t decompressed_size_word[4] = {host_image::default_kernel_size & 0xFF, host_image::default_kernel_size >> 8 & 0xFF,
                                     host_image::default_kernel_size >> 16 & 0xFF,
                                     host_image::default_kernel_size >> 24};
uint32_t image_size_table[7] = {6, 0x5A534C4B, 0, host_image::default_kernel_bss, 0x8000, 0x10000, 0};
}

namespace host_image {

uint32_t heap_end, heap_start, output_address, machine_number, heap_next;
int32_t heap_count;
uint32_t crc32_table[256];

namespace {
std::string recorded;
jmp_buf halt_jump;
bool halt_armed;
const char *halt_message;
}  // namespace

void reset(const uint8_t *payload, size_t payload_size)
{
    heap_end = heap_start = output_address = machine_number = heap_next = 0;
    heap_count = 0;
    memset(crc32_table, 0, sizeof crc32_table);
    recorded.clear();
    global_offset_table = {
        .payload_end = payload + payload_size,
        .boot_heap_next = &heap_next,
        .payload_start = payload,
        .boot_heap_count = &heap_count,
        .crc32_table = crc32_table,
        .boot_heap_end = &heap_end,
        .boot_error_halt = boot_error_halt,
        .boot_output_address = &output_address,
        .boot_machine_number = &machine_number,
        .boot_heap_start = &heap_start,
    };
}

void set_kernel_sizes(uint32_t decompressed, uint32_t bss)
{
    for (int i = 0; i < 4; i++)
        decompressed_size_word[i] = static_cast<uint8_t>(decompressed >> 8 * i);
    image_size_table[3] = bss;
}

const std::string &output()
{
    return recorded;
}

bool halts(const std::function<void()> &fn, std::string *message)
{
    halt_armed = true;
    if (setjmp(halt_jump)) {
        halt_armed = false;
        if (message)
            *message = halt_message;
        return true;
    }
    fn();
    halt_armed = false;
    return false;
}

}  // namespace host_image

extern "C" void boot_putc(char c)
{
    host_image::recorded += c;
}

extern "C" void boot_halt(const char *message)
{
    if (!host_image::halt_armed)
        abort();
    host_image::halt_message = message;
    longjmp(host_image::halt_jump, 1);
}
