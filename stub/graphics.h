// The firmware's graphics frame buffer for the kernel: one graphics-output
// device and mode chosen as the "efifb:" option asks, described in a
// screen-information record that the stub publishes as a configuration table.
#ifndef TOVRA_STUB_GRAPHICS_H
#define TOVRA_STUB_GRAPHICS_H

#include <stddef.h>
#include <stdint.h>

#include "stub/efi.h"

// The kernel reads this layout byte for byte: 64 bytes, little-endian, with
// 32-bit fields at 0x36 and 0x3A. The record is packed, so the compiler
// writes those fields byte-wise (the image is built without unaligned
// accesses). Fields not named here stay 0.
struct [[gnu::packed]] screen_info_record {
    uint8_t reserved_00[15];
    uint8_t video_type;  // video_type_efi
    uint16_t reserved_10;
    uint16_t width;   // low 16 bits of the resolution
    uint16_t height;
    uint16_t depth;   // bits per pixel
    uint32_t base_low;
    uint32_t frame_buffer_bytes;  // line_bytes * height
    uint32_t reserved_20;
    uint16_t line_bytes;
    uint8_t red_bits;
    uint8_t red_shift;
    uint8_t green_bits;
    uint8_t green_shift;
    uint8_t blue_bits;
    uint8_t blue_shift;
    uint8_t spare_bits;
    uint8_t spare_shift;
    uint8_t reserved_2e[4];
    uint16_t page_count;
    uint16_t reserved_34;
    uint32_t capability_flags;
    uint32_t base_high;
    uint16_t reserved_3e;
};
static_assert(sizeof(screen_info_record) == 64);
static_assert(alignof(screen_info_record) == 1);
static_assert(offsetof(screen_info_record, video_type) == 0x0F);
static_assert(offsetof(screen_info_record, width) == 0x12);
static_assert(offsetof(screen_info_record, depth) == 0x16);
static_assert(offsetof(screen_info_record, base_low) == 0x18);
static_assert(offsetof(screen_info_record, frame_buffer_bytes) == 0x1C);
static_assert(offsetof(screen_info_record, line_bytes) == 0x24);
static_assert(offsetof(screen_info_record, red_bits) == 0x26);
static_assert(offsetof(screen_info_record, spare_shift) == 0x2D);
static_assert(offsetof(screen_info_record, page_count) == 0x32);
static_assert(offsetof(screen_info_record, capability_flags) == 0x36);
static_assert(offsetof(screen_info_record, base_high) == 0x3A);

// The kernel's code for a firmware graphics-output frame buffer.
constexpr uint8_t video_type_efi = 0x70;
constexpr uint32_t screen_capability_always = 1u << 0;
constexpr uint32_t screen_capability_64bit_base = 1u << 1;  // base_high is not 0

// A zero-filled EfiRuntimeServicesData record, installed under
// screen_info_table_guid; NULL (nothing held, nothing logged) when either
// step fails.
screen_info_record *install_screen_info_table();

// Withdraws the table and frees the record; nothing for NULL. When the
// firmware cannot withdraw it, the record stays allocated, since the table
// still points at it.
void remove_screen_info_table(screen_info_record *record);

// Chooses a device among the handle_bytes of handles with the protocol (the
// console's output first), chooses its mode as graphics_option_record asks,
// switches to it and fills the record from the mode then current. Mode
// errors are logged and keep the current mode; the result is a failure only
// when there is no handle list or no usable device (EFI_NOT_FOUND).
EFI_STATUS setup_screen_from_gop(screen_info_record *record, const EFI_GUID *protocol, uint32_t handle_bytes);

#endif
