/*
 * Answers the stub's QueryMode and SetMode from a test's list of modes. Both get only a protocol
 * pointer, so a list of live devices leads back to the object; the constructor enters each device
 * there and the destructor takes it out. Both need fake_firmware::current to be set, and enter
 * each call under the device's name, by which queried() and switched() pick the mode numbers out
 * again. SetMode and the constructor share make_current(), which fills the Mode structure.
 */
#include "tests/host/fake_gop.h"

#include <string.h>

#include <algorithm>

namespace {

std::vector<fake_gop *> devices;  // the live ones

// Matches the address of the protocol embedded in each device, which works because a device can't
// be copied and so stays where it was built.
fake_gop *device_of(EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol)
{
    for (fake_gop *d : devices)
        if (&d->protocol == protocol)
            return d;
    return nullptr;
}

EFI_STATUS query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol, UINT32 number, UINTN *size_of_info,
                      EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info)
{
    fake_firmware &fw = *fake_firmware::current;
    fake_gop *d = device_of(protocol);
    fake_call call = fw.enter("Gop.QueryMode", {number}, d ? d->name : "an unknown device");
    if (call.failed())
        return call.status();
    if (!d) {
        fw.faults.push_back("Gop.QueryMode with This " + hex_text(address_of(protocol)) + ", which is no device");
        return call.finish(EFI_INVALID_PARAMETER);
    }
    // The list bounds the number, not mode.MaxMode, so a test that changes MaxMode doesn't change
    // which modes answer.
    if (!size_of_info || !info || number >= d->modes.size())
        return call.finish(EFI_INVALID_PARAMETER);
    const fake_gop_mode &m = d->modes[number];
    if (m.query_status != EFI_SUCCESS)
        return call.finish(m.query_status);
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION full = m.info();
    void *buffer = fw.pool_for_stub(m.info_bytes);
    // With info_bytes below the structure's size only that many leading bytes are copied; above
    // it, the rest of the buffer isn't written here.
    memcpy(buffer, &full, std::min<size_t>(m.info_bytes, sizeof full));
    *size_of_info = m.info_bytes;
    *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(buffer);
    return call.finish(EFI_SUCCESS);
}

EFI_STATUS set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol, UINT32 number)
{
    fake_firmware &fw = *fake_firmware::current;
    fake_gop *d = device_of(protocol);
    fake_call call = fw.enter("Gop.SetMode", {number}, d ? d->name : "an unknown device");
    if (call.failed())
        return call.status();
    if (!d) {
        fw.faults.push_back("Gop.SetMode with This " + hex_text(address_of(protocol)) + ", which is no device");
        return call.finish(EFI_INVALID_PARAMETER);
    }
    if (number >= d->modes.size())
        return call.finish(EFI_UNSUPPORTED);
    d->make_current(number);
    return call.finish(EFI_SUCCESS);
}

std::vector<uint32_t> mode_numbers(const std::string &service, const std::string &name)
{
    std::vector<uint32_t> numbers;
    for (auto &c : fake_firmware::current->calls_of(service))
        if (c.detail == name)
            numbers.push_back(static_cast<uint32_t>(c.args[0]));
    return numbers;
}

}  // namespace

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION fake_gop_mode::info() const
{
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION i = {};
    i.HorizontalResolution = width;
    i.VerticalResolution = height;
    i.PixelFormat = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(pixel_format);
    i.PixelInformation = masks;
    i.PixelsPerScanLine = pixels_per_scan_line ? pixels_per_scan_line : width;
    return i;
}

fake_gop::fake_gop(fake_firmware &fw, std::string device_name, std::vector<fake_gop_mode> mode_list,
                   uint32_t current, bool console_out)
    : modes(std::move(mode_list)), name(std::move(device_name))
{
    memset(&protocol, 0, sizeof protocol);
    memset(&mode, 0, sizeof mode);
    protocol.QueryMode = query_mode;
    protocol.SetMode = set_mode;
    protocol.Mode = &mode;
    mode.MaxMode = static_cast<UINT32>(modes.size());
    // An out-of-range current makes modes.at() throw here, before the list or the firmware holds a
    // pointer to the unfinished device.
    make_current(current);
    devices.push_back(this);
    handle = fw.add_handle();
    fw.install_protocol(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &protocol);
    if (console_out)
        fw.install_protocol(handle, EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);  // EDK2 installs it without an interface
}

fake_gop::~fake_gop()
{
    devices.erase(std::find(devices.begin(), devices.end(), this));
}

void fake_gop::make_current(uint32_t m)
{
    const fake_gop_mode &chosen = modes.at(m);
    // The new copy is allocated before the assignment frees the old one, so a stale Mode.Info
    // can't equal the new one by chance.
    current_info = std::make_unique<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION>(chosen.info());
    mode.Mode = m;
    mode.Info = current_info.get();
    mode.SizeOfInfo = sizeof *current_info;
    mode.FrameBufferBase = chosen.frame_buffer_base;
    // Whole scan lines at 4 bytes a pixel, whatever the format: 800x600 with 832 pixels per scan
    // line gives 832 * 600 * 4 = 1996800.
    mode.FrameBufferSize = current_info->PixelsPerScanLine * chosen.height * 4;
}

std::vector<uint32_t> fake_gop::queried() const
{
    return mode_numbers("Gop.QueryMode", name);
}

std::vector<uint32_t> fake_gop::switched() const
{
    return mode_numbers("Gop.SetMode", name);
}
