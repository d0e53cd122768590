// A graphics-output device for the fake firmware: EFI_GRAPHICS_OUTPUT_PROTOCOL
// over a list of modes, installed on a handle of its own (with
// EFI_CONSOLE_OUT_DEVICE_GUID when it is the console's). Its members go
// through fake_firmware::enter() as "Gop.QueryMode" and "Gop.SetMode" (args:
// the mode number; detail: the device's name), so they are logged and can be
// made to fail like any service.
//
// QueryMode hands out an exact-size pool buffer that the stub must free (an
// unfreed one is a leak). Mode.Info is a host allocation of its own for each
// current mode, replaced by every SetMode, so that a stub that reads the old
// one after a switch reads freed memory.
#ifndef TOVRA_TESTS_HOST_FAKE_GOP_H
#define TOVRA_TESTS_HOST_FAKE_GOP_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "stub/efi.h"
#include "tests/host/fake_firmware.h"

struct fake_gop_mode {
    uint32_t width;
    uint32_t height;
    uint32_t pixel_format;  // any 32-bit value, as firmware may report it
    EFI_PIXEL_BITMASK masks = {};
    uint32_t pixels_per_scan_line = 0;  // 0: the width
    uint64_t frame_buffer_base = 0x80000000;
    // What QueryMode of this mode answers: its status, and the size of the
    // information it reports and hands out (the copy is cut to it).
    EFI_STATUS query_status = EFI_SUCCESS;
    UINTN info_bytes = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);

    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info() const;
};

struct fake_gop {
    // The stub's This: the device is found from it.
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode;  // MaxMode is the number of modes unless a test changes it
    std::vector<fake_gop_mode> modes;
    std::string name;
    EFI_HANDLE handle;

    fake_gop(fake_firmware &fw, std::string name, std::vector<fake_gop_mode> modes, uint32_t current,
             bool console_out);
    ~fake_gop();
    fake_gop(const fake_gop &) = delete;
    fake_gop &operator=(const fake_gop &) = delete;

    // Makes mode m current, as a successful SetMode does, without a call.
    void make_current(uint32_t m);
    // The mode numbers of the QueryMode and SetMode calls on this device.
    std::vector<uint32_t> queried() const;
    std::vector<uint32_t> switched() const;

  private:
    std::unique_ptr<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> current_info;
};

#endif
