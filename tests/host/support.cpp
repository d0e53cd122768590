#include "tests/host/support.h"

#include <setjmp.h>
#include <string.h>

#include "decompress/crc32.h"
#include "decompress/traps.h"

global_offset_table_words global_offset_table;

// The image's words that the stub reads relative to the program counter
// (declared const in stub/placement.h; here the tests write them): the size
// table, and the payload, of which only its end matters to the stub: the XZ
// stream's index and footer, which record the kernel's size, and the size
// word behind them. Both payload symbols bound one buffer.
constexpr size_t payload_bytes = 64;
asm(".pushsection .data\n"
    ".p2align 2\n"
    ".global payload_start\n"
    "payload_start:\n"
    ".space 64\n"
    ".global payload_end\n"
    "payload_end:\n"
    ".popsection\n");
extern "C" {
extern uint8_t payload_start[payload_bytes];
uint32_t image_size_table[7] = {6, 0x5A534C4B, 0, host_image::default_kernel_bss, 0x8000, 0x10000, 0};
}

namespace {

void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> 8 * i);
}

// The stream's tail for a kernel of size bytes, right behind zeros that
// stand for the stream header and the block: an index of one record, the
// footer, the size word.
void write_payload_tail(uint32_t size)
{
    uint8_t index[16] = {0x00, 0x01, 0x10};  // indicator, one record, unpadded size 16
    size_t n = 3;
    for (uint32_t v = size;; v >>= 7) {
        index[n++] = static_cast<uint8_t>((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
        if (v <= 0x7f)
            break;
    }
    n = (n + 3) & ~size_t(3);
    put_le32(index + n, crc32_bitwise(index, n));
    n += 4;
    uint8_t footer[12] = {};
    put_le32(footer + 4, static_cast<uint32_t>(n / 4 - 1));
    footer[9] = 0x01;  // CRC32 check
    footer[10] = 'Y';
    footer[11] = 'Z';
    put_le32(footer, crc32_bitwise(footer + 4, 6));

    uint8_t *end = payload_start + payload_bytes;
    memset(payload_start, 0, payload_bytes);
    put_le32(end - 4, size);
    memcpy(end - 4 - sizeof footer, footer, sizeof footer);
    memcpy(end - 4 - sizeof footer - n, index, n);
}

// The defaults, as if set_kernel_sizes() had run before main.
const bool payload_written = (write_payload_tail(host_image::default_kernel_size), true);

}  // namespace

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
    write_payload_tail(decompressed);
    image_size_table[3] = bss;
}

void damage_size_word()
{
    payload_start[payload_bytes - 1] ^= 0x10;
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
