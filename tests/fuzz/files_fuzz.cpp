// Files named behind "dtb=" in fuzzed load options, from a volume of fuzzed
// files: their sizes (up to and past 4 GiB), scripted short, empty and
// over-long reads, files that end before their size, the page limits and
// one failing firmware call. Input:
//   byte 0: bit 0 NULL options; bits 1-2 the soft limit, bit 3 the hard one;
//           bits 4-7 the service to fail (0: none)
//   byte 1: which call of it fails; byte 2: with which status (of three)
//   byte 3: the number of files (0-7), then per file
//           4 bytes: a size word; 1 byte: bits 0-1 how to read the word
//           (small, up to 1 MiB, just below 4 GiB, 4 GiB and more), bit 2 the
//           file ends at half its size (when it has no script), bits 3-7 its
//           content seed; 1 byte: r, the number of scripted reads (0-7),
//           then r 16-bit reports
//   the rest: the load options, in a heap buffer of exactly their size.
// A name opens file (sum of its units) mod the number of files, or nothing
// when it begins with 'x' or there are no files. Invariants:
// - no read outside the options, no write outside what the stub took (the
//   volume refuses any other buffer as a fault), every file and the root
//   closed, every page given back or handed on, nothing given back twice;
// - the names opened are those the load options name, in order (a prefix
//   of them on failure);
// - success only when every name opened a file, every size and the total
//   fit in 32 bits and every read moved on without passing what was left;
//   the buffer then holds the files back to back in whole pages of its own,
//   and is 0 exactly when the total is;
// - a failure logs one error line and writes no output;
// - with no failure injected, files that all resolve, read well and total
//   at most 16 MiB load.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "stub/files.h"
#include "stub/memory.h"
#include "tests/fuzz/fuzz.h"
#include "tests/host/fake_files.h"

namespace {

constexpr uint32_t unwritten = 0xA5A5A5A5;
constexpr uint32_t no_limit = 0xFFFFFFFF;

// The names behind "dtb=", by the rules of the load options, written out
// plainly: the first "dtb=" with a unit behind it, separators skipped, up
// to 255 units taken, a space, line feed or NUL consumed as the end.
std::vector<std::u16string> named_files(const uint8_t *bytes, size_t size)
{
    std::u16string text;
    for (size_t i = 0; i + 1 < size; i += 2)
        text += static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
    std::vector<std::u16string> names;
    size_t at = 0;
    for (;;) {
        size_t found = text.find(u"dtb=", at);
        if (found == std::u16string::npos || found + 4 >= text.size())
            return names;
        size_t p = found + 4;
        while (p < text.size() && (text[p] == u'/' || text[p] == u'\\'))
            p++;
        std::u16string name;
        for (size_t taken = 0; taken < 255 && p < text.size(); taken++) {
            char16_t u = text[p++];
            if (u == 0 || u == u'\n' || u == u' ')
                break;
            name += u == u'/' ? u'\\' : u;
        }
        names.push_back(name);
        at = p;
    }
}

// Whether reads as scripted bring size bytes in, each moving on and none
// passing what is left.
bool reads_well(const fake_file &f)
{
    uint64_t left = f.size;
    for (uint64_t report : f.reads) {
        if (!left)
            return true;
        if (report == 0 || report > left)
            return false;
        left -= report;
    }
    return !left || !f.readable || *f.readable >= f.size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    globals_at_load.restore();
    fuzz_input in = {data, size};
    uint32_t flags = in.byte();
    uint32_t fail_call = in.byte();
    uint32_t fail_status = in.byte();
    std::vector<fake_file> files(in.byte() & 7);
    for (auto &f : files) {
        uint32_t word = in.word();
        uint32_t how = in.byte();
        static const uint64_t sizes[] = {word & 0x3FFFu, word & 0xFFFFFu, 0xFFFFFFFFu - (word & 0xFFFFu),
                                         (1ull << 32) + word};
        f.size = sizes[how & 3];
        f.seed = static_cast<uint8_t>(how >> 3);
        f.reads.resize(in.byte() & 7);
        for (auto &r : f.reads)
            r = in.half();
        // A file cut short only without a script, so that no read reports
        // bytes it did not write.
        if (how & 4 && f.reads.empty())
            f.readable = f.size / 2;
    }
    const size_t options_bytes = in.size;
    std::vector<uint8_t> options(in.data, in.data + in.size);

    fake_firmware fw;
    fake_volume volume(fw);
    fw.loaded_image.DeviceHandle = volume.handle;
    volume.resolve = [&](const std::u16string &name) -> const fake_file * {
        if (files.empty() || (!name.empty() && name[0] == u'x'))
            return nullptr;
        uint32_t sum = 0;
        for (char16_t u : name)
            sum += u;
        return &files[sum % files.size()];
    };
    uint8_t *heap_options = static_cast<uint8_t *>(malloc(options_bytes ? options_bytes : 1));
    std::copy(options.begin(), options.end(), heap_options);
    fw.loaded_image.LoadOptions = flags & 1 ? nullptr : heap_options;
    fw.loaded_image.LoadOptionsSize = static_cast<uint32_t>(options_bytes);

    const uint32_t limits[] = {no_limit, fw.arena_base() + (32u << 20) - 1, 0x1FFF, 0};
    const uint32_t soft = limits[flags >> 1 & 3];
    const uint32_t hard = flags & 8 ? fw.arena_base() + (48u << 20) - 1 : no_limit;
    static const char *const services[] = {"HandleProtocol", "SimpleFileSystem.OpenVolume", "File.Open",
                                           "File.GetInfo", "AllocatePages", "File.Read"};
    static const EFI_STATUS statuses[] = {EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND};
    uint32_t service = flags >> 4;
    if (service >= 1 && service <= 6)
        fw.fail(services[service - 1], statuses[fail_status % 3], fail_call);

    uint32_t address = unwritten, loaded = unwritten;
    EFI_STATUS status = load_files_by_option(&fw.loaded_image, u"dtb=", 8, soft, hard, &address, &loaded);
    free(heap_options);

    std::vector<std::u16string> names;
    if (!(flags & 1))
        names = named_files(options.data(), options_bytes);
    REQUIRE(volume.opened.size() <= names.size());
    REQUIRE(std::equal(volume.opened.begin(), volume.opened.end(), names.begin()));
    bool injected = false;
    for (auto &call : fw.calls)
        injected = injected || call.injected;

    // What a clean run of these names would load.
    bool resolves = true, reads = true;
    uint64_t total = 0;
    std::vector<uint8_t> content;
    for (auto &name : names) {
        const fake_file *f = volume.resolve(name);
        if (!f) {
            resolves = false;
            break;
        }
        total += f->size;
        reads = reads && reads_well(*f) && f->size < (1ull << 32);
        if (total <= (16u << 20)) {
            std::vector<uint8_t> bytes = fake_content(f->seed, f->size);
            content.insert(content.end(), bytes.begin(), bytes.end());
        }
    }

    if (status != EFI_SUCCESS) {
        REQUIRE(address == unwritten && loaded == unwritten);
        std::u16string log = fw.output();
        REQUIRE(log.rfind(u"EFI stub: ERROR: ", 0) == 0);
        REQUIRE(log.find(u"EFI stub: ", 1) == std::u16string::npos);
        bool soft_refuses = soft < hard && soft < EFI_PAGE_SIZE - 1;
        REQUIRE(injected || !resolves || !reads || total > (16u << 20) || (total && soft_refuses));
        require_all_given_back(fw);
        return 0;
    }

    REQUIRE(volume.opened == names);
    REQUIRE(resolves && reads && total <= UINT32_MAX);
    REQUIRE(loaded == total);
    REQUIRE((address == 0) == (total == 0));
    if (total) {
        REQUIRE(fw.pages.count(address) && fw.pages.at(address).pages == page_count(loaded));
        REQUIRE(total > (16u << 20) ||
                memcmp(reinterpret_cast<const void *>(static_cast<uintptr_t>(address)), content.data(), total) == 0);
        release_pages(loaded, address);
    }
    if (!injected)
        REQUIRE(fw.output().empty());
    require_all_given_back(fw);
    return 0;
}
