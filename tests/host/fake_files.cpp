// The volume and initrd-provider fakes (fake_files.h).
#include "tests/host/fake_files.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace {

// Zero-byte reads in a row after which Read gives up with a fault: a
// reader that never stops on them would loop for ever.
constexpr unsigned zero_read_limit = 100;

fake_firmware &fw()
{
    return *fake_firmware::current;
}

// A name for the log: printable ASCII as it is, every other unit as \uXXXX.
std::string printable(const std::u16string &name)
{
    std::string out;
    for (char16_t u : name) {
        if (u >= 0x20 && u < 0x7F) {
            out += static_cast<char>(u);
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(u));
            out += escaped;
        }
    }
    return out;
}

// Whether [start, start + bytes) lies in one page allocation or pool
// buffer of the stub's.
bool taken_by_stub(fake_firmware &f, uint64_t start, uint64_t bytes)
{
    // upper_bound gives the first allocation above start, so with no overlaps the entry before it
    // is the only one that can hold the range. Two pages at 0x1000 end at 0x3000: 0x1000 bytes
    // from 0x2000 fit, one byte more does not.
    auto page = f.pages.upper_bound(start);
    if (page != f.pages.begin()) {
        --page;
        if (page->second.by_stub && start + bytes <= page->first + page->second.pages * EFI_PAGE_SIZE)
            return true;
    }
    auto pool = f.pool.upper_bound(reinterpret_cast<void *>(static_cast<uintptr_t>(start)));
    if (pool != f.pool.begin()) {
        --pool;
        if (pool->second.by_stub && start + bytes <= address_of(pool->first) + pool->second.size)
            return true;
    }
    return false;
}

bool writable(fake_firmware &f, const std::string &service, const void *buffer, uint64_t bytes)
{
    if (taken_by_stub(f, address_of(buffer), bytes))
        return true;
    f.faults.push_back(service + " into " + hex_text(address_of(buffer)) + " for " + std::to_string(bytes) +
                       " bytes, which the stub did not take");
    return false;
}

}  // namespace

// A byte depends only on the seed and its absolute offset, so pieces read one after another join
// up to the same bytes as one large read. The last term makes neighbouring 256-byte blocks differ:
// with seed 1, offset 0 gives 1 and offset 256 gives 1 + 1792 + 3 = 1796, cut to 4.
std::vector<uint8_t> fake_content(uint8_t seed, uint64_t bytes, uint64_t offset)
{
    std::vector<uint8_t> out(bytes);
    for (uint64_t i = 0; i < bytes; i++) {
        uint64_t at = offset + i;
        out[i] = static_cast<uint8_t>(seed + at * 7 + (at >> 8) * 3);
    }
    return out;
}

// ---- The volume -------------------------------------------------------------

struct fake_volume::file_handle {
    EFI_FILE_PROTOCOL protocol;  // first, so that This leads back here
    fake_volume *volume;
    const fake_file *source;  // what it reads; NULL for the root directory
    std::u16string name;
    uint64_t position = 0;
    size_t reads = 0;
    unsigned zero_reads = 0;
};

namespace {

using file_handle = fake_volume::file_handle;

file_handle *handle_of(EFI_FILE_PROTOCOL *file)
{
    return reinterpret_cast<file_handle *>(file);
}

// The handle when it is one of the volume's open ones, else a fault.
file_handle *open_handle(EFI_FILE_PROTOCOL *file, const std::string &service)
{
    file_handle *h = handle_of(file);
    if (fw().open_files.count(h))
        return h;
    fw().faults.push_back(service + " on a file that is not open");
    return nullptr;
}

EFI_STATUS file_open(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, const CHAR16 *, UINT64, UINT64);
EFI_STATUS file_close(EFI_FILE_PROTOCOL *);
EFI_STATUS file_get_info(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN *, void *);
EFI_STATUS file_read(EFI_FILE_PROTOCOL *, UINTN *, void *);

// The volume owns the handle and nothing here removes it on close, so a late call on a closed file
// still finds valid memory and ends as a fault. The firmware's open_files only tracks which
// handles are open.
file_handle *new_handle(fake_volume *volume, const fake_file *source, const std::u16string &name)
{
    auto h = std::make_unique<file_handle>();
    memset(&h->protocol, 0, sizeof h->protocol);
    h->protocol.Revision = 0x00010000;
    h->protocol.Open = file_open;
    h->protocol.Close = file_close;
    h->protocol.GetInfo = file_get_info;
    h->protocol.Read = file_read;
    h->volume = volume;
    h->source = source;
    h->name = name;
    file_handle *raw = h.get();
    volume->handles.push_back(std::move(h));
    fw().open_file(raw, source ? "\"" + printable(name) + "\"" : "root directory");
    return raw;
}

// Args: none.
EFI_STATUS open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs, EFI_FILE_PROTOCOL **root)
{
    fake_call call = fw().enter("SimpleFileSystem.OpenVolume");
    if (call.failed())
        return call.status();
    auto *volume = reinterpret_cast<fake_volume *>(fs);
    *root = &new_handle(volume, nullptr, u"")->protocol;
    return call.finish(EFI_SUCCESS);
}

// Args: OpenMode, Attributes. Detail: the name.
EFI_STATUS file_open(EFI_FILE_PROTOCOL *dir, EFI_FILE_PROTOCOL **opened, const CHAR16 *name, UINT64 mode,
                     UINT64 attributes)
{
    std::u16string text = name ? name : u"";
    fake_call call = fw().enter("File.Open", {mode, attributes}, printable(text));
    file_handle *h = handle_of(dir);
    h->volume->opened.push_back(text);
    if (call.failed())
        return call.status();
    if (!open_handle(dir, "File.Open"))
        return call.finish(EFI_INVALID_PARAMETER);
    if (h->source) {
        fw().faults.push_back("File.Open on a file, not the root directory");
        return call.finish(EFI_INVALID_PARAMETER);
    }
    fake_volume *volume = h->volume;
    const fake_file *source = nullptr;
    // An entry in files wins; resolve is asked only for names without one, and a null result from
    // it means not found as well.
    auto it = volume->files.find(text);
    if (it != volume->files.end())
        source = &it->second;
    else if (volume->resolve)
        source = volume->resolve(text);
    if (!source)
        return call.finish(EFI_NOT_FOUND);
    *opened = &new_handle(volume, source, text)->protocol;
    return call.finish(EFI_SUCCESS);
}

// Args: none. Detail: the name.
EFI_STATUS file_close(EFI_FILE_PROTOCOL *file)
{
    file_handle *h = handle_of(file);
    fake_call call = fw().enter("File.Close", {}, h->source ? printable(h->name) : "root directory");
    if (call.failed())
        return call.status();
    if (!fw().close_file(h))
        return call.finish(EFI_INVALID_PARAMETER);
    return call.finish(EFI_SUCCESS);
}

// Args: *BufferSize as given. Detail: the information type.
EFI_STATUS file_get_info(EFI_FILE_PROTOCOL *file, const EFI_GUID *type, UINTN *size, void *buffer)
{
    fake_call call = fw().enter("File.GetInfo", {size ? *size : 0}, type ? guid_name(*type) : "NULL");
    if (call.failed())
        return call.status();
    file_handle *h = open_handle(file, "File.GetInfo");
    if (!h || !type || !size)
        return call.finish(EFI_INVALID_PARAMETER);
    if (memcmp(type, &EFI_FILE_INFO_ID, sizeof *type))
        return call.finish(EFI_UNSUPPORTED);
    // The record names the file itself, not the path to it.
    std::u16string base = h->name.substr(h->name.rfind(u'\\') + 1);
    // The name needs its terminator too: \EFI\initrd is reported as initrd, 7 units or 14 bytes
    // behind the fixed part. Without a backslash rfind gives npos, and npos + 1 wraps to 0, which
    // keeps the whole name.
    UINTN needed = static_cast<UINTN>(sizeof(EFI_FILE_INFO) + (base.size() + 1) * sizeof(CHAR16));
    // The size is tested before the buffer, so a caller may ask with size 0 and a null buffer,
    // learn the size needed and call again.
    if (*size < needed) {
        *size = needed;
        return call.finish(EFI_BUFFER_TOO_SMALL);
    }
    if (!buffer)
        return call.finish(EFI_INVALID_PARAMETER);
    EFI_FILE_INFO info;
    memset(&info, 0, sizeof info);
    info.Size = needed;
    info.FileSize = h->source ? h->source->size : 0;
    // Rounded up to whole 512-byte units: 513 becomes 1024, while 512 and 0 stay.
    info.PhysicalSize = (info.FileSize + 511) & ~511ull;
    info.Attribute = h->source ? 0 : 0x10;  // EFI_FILE_DIRECTORY for the root
    memcpy(buffer, &info, sizeof info);
    memcpy(static_cast<uint8_t *>(buffer) + sizeof info, base.c_str(), (base.size() + 1) * sizeof(CHAR16));
    *size = needed;
    return call.finish(EFI_SUCCESS);
}

// Args: *BufferSize as given, Buffer. Detail: the name.
EFI_STATUS file_read(EFI_FILE_PROTOCOL *file, UINTN *size, void *buffer)
{
    file_handle *h = handle_of(file);
    fake_call call = fw().enter("File.Read", {size ? *size : 0, address_of(buffer)}, printable(h->name));
    if (call.failed())
        return call.status();
    if (!open_handle(file, "File.Read") || !size)
        return call.finish(EFI_INVALID_PARAMETER);
    if (!h->source) {
        fw().faults.push_back("File.Read of the root directory");
        return call.finish(EFI_UNSUPPORTED);
    }
    if (!writable(fw(), "File.Read", buffer, *size))
        return call.finish(EFI_INVALID_PARAMETER);
    const fake_file &source = *h->source;
    // readable, when set, can end the data early while GetInfo still reports the full size, so a
    // test can have a file that stops short. With size 1000, readable 600 and position 500, 100
    // bytes are left; past the end the result is 0, not a wrapped difference.
    uint64_t end = std::min(source.size, source.readable.value_or(source.size));
    uint64_t left = end > h->position ? end - h->position : 0;
    uint64_t transfer = std::min<uint64_t>(*size, left);
    uint64_t report = transfer;
    // A scripted entry replaces the count reported, but the bytes written never exceed the request
    // or what is left. With 50 bytes asked for and 200 left, an entry of 10 gives a short read of
    // 10, while an entry of 80 writes 50 and reports 80. Reads after the last entry are not
    // altered.
    if (h->reads < source.reads.size()) {
        report = source.reads[h->reads];
        transfer = std::min(transfer, report);
    }
    h->reads++;
    // Zero reports at the end of the file count as well as scripted ones; a nonzero report starts
    // the count again.
    if (report) {
        h->zero_reads = 0;
    } else if (++h->zero_reads >= zero_read_limit) {
        fw().faults.push_back("File.Read gave 0 bytes " + std::to_string(zero_read_limit) + " times in a row");
        return call.finish(EFI_DEVICE_ERROR);
    }
    std::vector<uint8_t> bytes = fake_content(source.seed, transfer, h->position);
    std::copy(bytes.begin(), bytes.end(), static_cast<uint8_t *>(buffer));
    // Moves by the bytes written, not the count reported, so a false report does not skip content.
    h->position += transfer;
    *size = static_cast<UINTN>(report);
    return call.finish(EFI_SUCCESS);
}

}  // namespace

// Publishes the address of a member, so the volume must stay where it is while the firmware can
// call it. open_volume casts that address back to the volume, which needs protocol to be the first
// member.
fake_volume::fake_volume(fake_firmware &f)
{
    memset(&protocol, 0, sizeof protocol);
    protocol.Revision = 0x00010000;
    protocol.OpenVolume = open_volume;
    handle = f.add_handle();
    f.install_protocol(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &protocol);
}

// Defined here because destroying the owned handles needs the complete file_handle, which the
// class itself only declares.
fake_volume::~fake_volume() = default;

// ---- The initrd provider --------------------------------------------------------

namespace {

// Args: FilePath, BootPolicy, *BufferSize as given, Buffer.
EFI_STATUS load_file(EFI_LOAD_FILE2_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN boot_policy,
                     UINTN *size, void *buffer)
{
    fake_call call =
        fw().enter("LoadFile2.LoadFile", {address_of(path), boot_policy, size ? *size : 0, address_of(buffer)});
    if (call.failed())
        return call.status();
    auto *p = reinterpret_cast<fake_initrd_provider *>(This);
    if (!path || !size)
        return call.finish(EFI_INVALID_PARAMETER);
    // The path behind the provider's own: here only its end.
    if (path->Type != END_DEVICE_PATH_TYPE) {
        fw().faults.push_back("LoadFile2.LoadFile with a path that is not the rest behind the provider's");
        return call.finish(EFI_NOT_FOUND);
    }
    if (boot_policy)
        return call.finish(EFI_UNSUPPORTED);
    // The size query: a null buffer or one too small gets the true size and the status the test
    // chose in query_status, with nothing written to the buffer.
    if (!buffer || *size < p->size) {
        *size = p->size;
        return call.finish(p->query_status);
    }
    if (!writable(fw(), "LoadFile2.LoadFile", buffer, *size))
        return call.finish(EFI_INVALID_PARAMETER);
    std::vector<uint8_t> bytes = fake_content(p->seed, p->size);
    std::copy(bytes.begin(), bytes.end(), static_cast<uint8_t *>(buffer));
    *size = static_cast<UINTN>(p->transfer_report.value_or(p->size));
    // The full content is in the buffer by now, whatever transfer_status and transfer_report say,
    // so a test can pair good data with an error or a wrong size.
    return call.finish(p->transfer_status);
}

}  // namespace

// The handle carries a vendor media path with the initrd GUID, by which the LoadFile2 protocol on
// the same handle can be found. The firmware is given the protocol's address, so the provider must
// outlive its use.
fake_initrd_provider::fake_initrd_provider(fake_firmware &f, uint32_t bytes) : size(bytes)
{
    protocol.LoadFile = load_file;
    handle = f.add_handle();
    f.set_device_path(handle, fake_firmware::vendor_media_path(TOVRA_EFI_INITRD_MEDIA_GUID));
    f.install_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &protocol);
}
