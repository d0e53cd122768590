// Host stand-ins for what the image has and a host process has not: the
// objects behind the global offset table, the character-output hook (here it
// records), and the halt (here it returns control to the test).
#ifndef TOVRA_TESTS_HOST_SUPPORT_H
#define TOVRA_TESTS_HOST_SUPPORT_H

#include <stdint.h>

#include <functional>
#include <string>

#include "image/got.h"

namespace host_image {

// Points the global offset table at fresh host objects, empties the recorded
// output, and sets the payload.
void reset(const uint8_t *payload = nullptr, size_t payload_size = 0);

extern uint32_t heap_end, heap_start, output_address, machine_number, heap_next;
extern int32_t heap_count;
extern uint32_t crc32_table[256];

// The packer's words about the kernel that the firmware boot stub reads:
// the size word behind the payload (with the XZ stream's index, which
// records the same size) and the size table's BSS word. They hold the
// defaults until a test sets them; damage_size_word() flips a bit of the
// size word alone, until the next set_kernel_sizes().
constexpr uint32_t default_kernel_size = 4 << 20;
constexpr uint32_t default_kernel_bss = 0x3000;
void set_kernel_sizes(uint32_t decompressed = default_kernel_size, uint32_t bss = default_kernel_bss);
void damage_size_word();

// Everything written through boot_putc since the last reset.
const std::string &output();

// Runs fn. When it ends in boot_halt, returns true and the halt's message;
// when it returns, false.
bool halts(const std::function<void()> &fn, std::string *message = nullptr);

}  // namespace host_image

#endif
