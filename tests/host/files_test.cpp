// Files named behind "dtb=" in the load options, from the image's own
// volume. The options lie in a heap buffer of exactly LoadOptionsSize bytes,
// so that AddressSanitizer stops any read past them; the volume's Read
// writes only into what the stub took.
#include <string.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "stub/files.h"
#include "stub/memory.h"
#include "tests/host/fake_files.h"
#include "tests/host/stub_test.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Start value of both outputs. Success without any content writes 0, so a value other than 0 is
// needed to tell "written as 0" from "not written".
constexpr uint32_t unwritten = 0xA5A5A5A5;
// The highest 32-bit address: as a ceiling for AllocateMaxAddress it allows all pages below 4 GiB.
constexpr uint32_t no_limit = 0xFFFFFFFF;

// The image's own volume, and its load options.
struct boot_volume {
    // Declared before volume, whose initializer uses it; members are initialized in the order of
    // declaration.
    fake_firmware &fw;
    fake_volume volume{fw};
    std::unique_ptr<uint8_t[]> options;

    // The routine looks for the file system on the image's DeviceHandle, so the loaded image has
    // to name the volume's handle before any load.
    explicit boot_volume(fake_firmware &f) : fw(f) { fw.loaded_image.DeviceHandle = volume.handle; }

    // The units as load options of bytes bytes (by default their own size).
    void set_options(const std::u16string &units, int64_t bytes = -1)
    {
        // The size is in bytes and a unit takes two: u"dtb=a" gives 10 by default, while a passed
        // 9 cuts the last unit in half.
        uint32_t size = static_cast<uint32_t>(bytes < 0 ? units.size() * 2 : bytes);
        options.reset(new uint8_t[size]);
        // The smaller of both sizes is copied, so neither the string nor the buffer is overrun
        // when a case gives its own size.
        memcpy(options.get(), units.data(), std::min<size_t>(size, units.size() * 2));
        // The loaded image gets only a raw pointer. The buffer stays owned here, so this object
        // must outlive the load, and a second set_options() replaces the pointer along with the
        // buffer.
        fw.loaded_image.LoadOptions = options.get();
        fw.loaded_image.LoadOptionsSize = size;
    }

    void add(const std::u16string &name, uint64_t size, uint8_t seed = 0)
    {
        // Replaces a file of the same name whole. The seed selects the content, which
        // fake_content(seed, size) reproduces for the comparison.
        volume.files[name] = {size, seed};
    }
};

// What one load returned and wrote; outputs that the routine left alone still hold the start
// value.
struct loaded {
    EFI_STATUS status;
    uint32_t address = unwritten, size = unwritten;
};

// Loads with the prefix "dtb=", whose length is given in bytes: four units of two bytes make 8,
// without the terminating NUL. By default both limits are equal, which leaves one try for each
// allocation.
loaded load(fake_firmware &fw, uint32_t soft = no_limit, uint32_t hard = no_limit)
{
    loaded r;
    r.status = load_files_by_option(&fw.loaded_image, u"dtb=", 8, soft, hard, &r.address, &r.size);
    return r;
}

// Addresses from the fake firmware are host addresses that fit 32 bits, so they can be read
// directly. The result is a copy and stays valid after the pages are released.
std::vector<uint8_t> bytes_at(uint32_t address, uint32_t size)
{
    auto *p = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
    return {p, p + size};
}

// Takes the left side by value, so that a chain such as a + b + c builds the expected buffer
// without changing the named parts.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The complete console output of one failure, prefix and line end included.
std::u16string error(const std::u16string &text)
{
    return u"EFI stub: ERROR: " + text + u"\r\n";
}

// Built from a count and a unit, because a string made from the literal u"\0" would stop at its
// NUL and be empty.
const std::u16string nul(1, u'\0');

// Checks a load that succeeded with files in it and gives the pages back,
// by the size the routine reported.
void expect_buffer(fake_firmware &fw, const loaded &r, const std::vector<uint8_t> &content)
{
    // A failed ASSERT leaves only this helper, not the test that called it. It does keep the
    // checks below from reading memory at an address that was never written.
    ASSERT_EQ(r.status, EFI_SUCCESS);
    ASSERT_EQ(r.size, content.size());
    // The fake keys its pages by the start of each allocation, so finding the address there shows
    // that the buffer begins one.
    ASSERT_EQ(fw.pages.count(r.address), 1u) << "the buffer is one allocation";
    EXPECT_EQ(fw.pages.at(r.address).pages, page_count(r.size));
    EXPECT_EQ(fw.pages.at(r.address).type, EfiLoaderData);
    EXPECT_TRUE(bytes_at(r.address, r.size) == content) << "the files back to back";
    // Releasing by the reported size shows that a caller can free the buffer from the two outputs
    // alone. It also has to come before a test looks at leaks().
    release_pages(r.size, r.address);
}

// Compares the whole console output, so the firmware must have printed nothing earlier and the
// routine must log exactly one line.
void expect_failed(fake_firmware &fw, const loaded &r, EFI_STATUS status, const std::u16string &line)
{
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.address, unwritten) << "no output on failure";
    EXPECT_EQ(r.size, unwritten) << "no output on failure";
    EXPECT_EQ(fw.output(), error(line));
}

using files = stub_test;

// Checks how names are cut out of the options, apart from any loading: every name opens the same
// empty file, so the outputs stay 0 and the volume's list of opened names is the result.
TEST(files_names, TheNamesBehindThePrefix)
{
    const std::u16string a255 = std::u16string(255, u'a');
    // With 11 bytes u"dtb=ab" has five whole units and gives "a"; with 9 bytes u"dtb=a" has four,
    // only the prefix. Leading separators are dropped and later slashes become backslashes. A
    // space, a line feed or a NUL ends a name, a tab or a carriage return does not. A name is cut
    // at 255 units and the search goes on right behind the cut, so a prefix found there starts a
    // new name, while one within a name does not.
    const struct {
        const char *what;
        std::u16string options;
        int64_t bytes;  // LoadOptionsSize, -1 for the units' own
        std::vector<std::u16string> names;
    } cases[] = {
        {"no prefix", u"root=/dev/vda quiet", -1, {}},
        {"the prefix ends the options", u"quiet dtb=", -1, {}},
        {"a name that ends the options", u"quiet dtb=board.dtb", -1, {u"board.dtb"}},
        {"several names", u"dtb=a.dtb quiet dtb=b.dtb\ndtb=c.dtb", -1, {u"a.dtb", u"b.dtb", u"c.dtb"}},
        {"quotes are part of a name", u"dtb=\"a b\" c", -1, {u"\"a"}},
        {"an odd size drops the last byte", u"dtb=ab", 11, {u"a"}},
        {"an odd size that leaves only the prefix", u"dtb=a", 9, {}},
        {"behind a NUL", u"quiet" + nul + u"dtb=x.dtb", -1, {u"x.dtb"}},
        {"a NUL ends a name", u"dtb=a" + nul + u"dtb=b", -1, {u"a", u"b"}},
        {"inside a longer word", u"xdtb=a.dtb", -1, {u"a.dtb"}},
        {"a prefix inside a name belongs to it", u"dtb=adtb=b", -1, {u"adtb=b"}},
        {"letter case matters", u"DTB=a dtB=b", -1, {}},
        {"slashes", u"dtb=/\\//dir/sub\\a.dtb", -1, {u"dir\\sub\\a.dtb"}},
        {"a tab and a carriage return in a name", u"dtb=a\tb\rc d", -1, {u"a\tb\rc"}},
        {"an empty name before a space", u"dtb= dtb=b", -1, {u"", u"b"}},
        {"an empty name before a line feed", u"dtb=\ndtb=b", -1, {u"", u"b"}},
        {"only separators at the end", u"dtb=//", -1, {u""}},
        {"a name of 300 units", u"dtb=" + std::u16string(300, u'a'), -1, {a255}},
        {"the rest of a long name is searched", u"dtb=" + a255 + u"dtb=b", -1, {a255, u"b"}},
        {"254 units and the space make 255", u"dtb=" + std::u16string(254, u'a') + u" dtb=b", -1,
         {std::u16string(254, u'a'), u"b"}},
    };
    // Static, so that the lambda below can return its address without a capture and the pointer
    // stays valid throughout the load.
    static const fake_file empty_file;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_firmware fw;
        boot_volume v(fw);
        v.volume.resolve = [](const std::u16string &) { return &empty_file; };
        v.set_options(c.options, c.bytes);
        loaded r = load(fw);
        EXPECT_EQ(r.status, EFI_SUCCESS);
        EXPECT_EQ(r.address, 0u);
        EXPECT_EQ(r.size, 0u);
        // Compares number and order too: a name missed, opened twice or split differently shows up
        // here.
        EXPECT_EQ(v.volume.opened, c.names);
        if (c.names.empty())
            EXPECT_THAT(fw.services(), IsEmpty()) << "the volume is not even opened";
        EXPECT_THAT(fw.leaks(), IsEmpty());
        EXPECT_THAT(fw.faults, IsEmpty());
    }
}

TEST_F(files, NullOptionsAreNotRead)
{
    boot_volume v(fw);
    fw.loaded_image.LoadOptions = nullptr;
    // A size without a pointer: the routine has to test the pointer as well, or it would read 20
    // bytes from address 0. The result is the same as for options without a name.
    fw.loaded_image.LoadOptionsSize = 20;
    loaded r = load(fw);
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.address, 0u);
    EXPECT_EQ(r.size, 0u);
    EXPECT_THAT(fw.calls, IsEmpty());
}

TEST_F(files, ArgumentsRefusedBeforeAnyWork)
{
    boot_volume v(fw);
    // Options and file are valid, so a refusal below can come only from the one bad argument of
    // each call.
    v.set_options(u"dtb=a");
    v.add(u"a", 10);
    uint32_t address = unwritten, size = unwritten;
    EXPECT_EQ(load_files_by_option(&fw.loaded_image, u"dtb=", 8, no_limit, no_limit, nullptr, &size),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(load_files_by_option(&fw.loaded_image, u"dtb=", 8, no_limit, no_limit, &address, nullptr),
              EFI_INVALID_PARAMETER);
    // The prefix length is signed; a negative one must be refused before it is used as a size.
    EXPECT_EQ(load_files_by_option(&fw.loaded_image, u"dtb=", -2, no_limit, no_limit, &address, &size),
              EFI_INVALID_PARAMETER);
    EXPECT_THAT(fw.calls, IsEmpty());
    EXPECT_EQ(address, unwritten);
    EXPECT_EQ(size, unwritten);
}

TEST_F(files, FilesShareOneBufferThatGrowsOnlyByWholePages)
{
    boot_volume v(fw);
    v.add(u"a", 100, 1);
    v.add(u"b", 200, 2);
    v.add(u"c", 5000, 3);
    const auto a = fake_content(1, 100), b = fake_content(2, 200), c = fake_content(3, 5000);

    // 100 and 200 bytes: one page, the second file read straight behind the first.
    v.set_options(u"dtb=a dtb=b");
    loaded r = load(fw);
    // 100 + 200 bytes fit the first page, so the second file is opened and read without another
    // AllocatePages. The last File.Close is that of the root directory.
    EXPECT_THAT(fw.services(), ElementsAre("HandleProtocol", "SimpleFileSystem.OpenVolume", "File.Open",
                                           "File.GetInfo", "AllocatePages", "File.Read", "File.Close", "File.Open",
                                           "File.GetInfo", "File.Read", "File.Close", "File.Close"));
    EXPECT_THAT(fw.args_of("AllocatePages", 2), ElementsAre(1u));
    // Argument 1 of File.Read is the destination, argument 0 the size asked for.
    EXPECT_THAT(fw.args_of("File.Read", 1), ElementsAre(r.address, r.address + 100));
    expect_buffer(fw, r, a + b);

    // A third file of 5000 bytes: 5300 in two new pages, the 300 copied, the old page given back.
    fw.calls.clear();
    v.set_options(u"dtb=a dtb=b dtb=c");
    r = load(fw);
    // 300 + 5000 = 5300 bytes need two pages where one is held. The new pages are allocated before
    // the old one is freed, since the 300 bytes already read must be copied across.
    EXPECT_THAT(fw.services(), ElementsAre("HandleProtocol", "SimpleFileSystem.OpenVolume", "File.Open",
                                           "File.GetInfo", "AllocatePages", "File.Read", "File.Close", "File.Open",
                                           "File.GetInfo", "File.Read", "File.Close", "File.Open", "File.GetInfo",
                                           "AllocatePages", "FreePages", "File.Read", "File.Close", "File.Close"));
    auto allocations = fw.calls_of("AllocatePages");
    // The arguments are the kind of allocation, the memory type, the number of pages and the
    // highest address allowed.
    EXPECT_THAT(allocations[0].args, ElementsAre(AllocateMaxAddress, EfiLoaderData, 1u, no_limit));
    EXPECT_THAT(allocations[1].args, ElementsAre(AllocateMaxAddress, EfiLoaderData, 2u, no_limit));
    // The first buffer is gone by the end and r.address names the second, so its address has to be
    // taken from the first read.
    uint64_t first = fw.calls_of("File.Read")[0].args[1];
    EXPECT_THAT(fw.calls_of("FreePages")[0].args, ElementsAre(first, 1u));
    EXPECT_THAT(fw.args_of("File.Read", 1), ElementsAre(first, first + 100, r.address + 300));
    EXPECT_THAT(fw.args_of("File.Open", 0), testing::Each(EFI_FILE_MODE_READ));
    EXPECT_THAT(fw.args_of("File.Open", 1), testing::Each(0u));
    EXPECT_THAT(fw.args_of("File.GetInfo", 0), testing::Each(592u));
    EXPECT_EQ(fw.calls_of("File.GetInfo")[0].detail, "EFI_FILE_INFO_ID");
    EXPECT_EQ(fw.calls_of("HandleProtocol")[0].detail, "EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID");
    EXPECT_EQ(fw.calls_of("HandleProtocol")[0].args[0], address_of(v.volume.handle));
    expect_buffer(fw, r, a + b + c);
    EXPECT_EQ(fw.output(), u"");
}

TEST_F(files, EmptyFilesAndNamesGivenTwice)
{
    // A name given twice is loaded twice: a, empty, a gives 200 bytes in one page with two reads.
    // An empty file is opened and closed but causes neither an allocation nor a read, wherever it
    // stands in the list.
    const struct {
        std::u16string options;
        std::vector<uint8_t> content;
        unsigned allocations, reads;
    } cases[] = {
        {u"dtb=empty", {}, 0, 0},
        {u"dtb=a dtb=empty dtb=a", fake_content(1, 100) + fake_content(1, 100), 1, 2},
        {u"dtb=empty dtb=a", fake_content(1, 100), 1, 1},
    };
    boot_volume v(fw);
    v.add(u"a", 100, 1);
    v.add(u"empty", 0);
    for (auto &c : cases) {
        fw.calls.clear();
        v.set_options(c.options);
        loaded r = load(fw);
        EXPECT_EQ(fw.calls_of("AllocatePages").size(), c.allocations);
        EXPECT_EQ(fw.calls_of("File.Read").size(), c.reads);
        // The root comes from OpenVolume and is closed by File.Close, which makes one close more
        // than there are opens.
        EXPECT_EQ(fw.calls_of("File.Close").size(), fw.calls_of("File.Open").size() + 1)
            << "every file and the root closed";
        if (c.content.empty()) {
            EXPECT_EQ(r.status, EFI_SUCCESS);
            EXPECT_EQ(r.address, 0u);
            EXPECT_EQ(r.size, 0u);
        } else {
            expect_buffer(fw, r, c.content);
        }
    }
}

TEST_F(files, ShortReadsGoOnBehindWhatCame)
{
    boot_volume v(fw);
    v.add(u"a", 5000, 4);
    // The sizes that successive reads give: 1000 + 1 + 3999 = 5000.
    v.volume.files[u"a"].reads = {1000, 1, 3999};
    v.set_options(u"dtb=a");
    loaded r = load(fw);
    // Each read asks for what is left, 5000, then 5000 - 1000 = 4000, then 4000 - 1 = 3999, and
    // its destination moves on by the same amounts.
    EXPECT_THAT(fw.args_of("File.Read", 0), ElementsAre(5000u, 4000u, 3999u));
    EXPECT_THAT(fw.args_of("File.Read", 1), ElementsAre(r.address, r.address + 1000, r.address + 1001));
    expect_buffer(fw, r, fake_content(4, 5000));
}

TEST(files_failing, ReadsThatGoNowhereOrTooFarFail)
{
    // With 3000 readable bytes the first read gives 3000 and the second nothing, which ends the
    // load instead of repeating forever. A count above what was asked for is refused too: 5001 of
    // 5000, or 4001 when 4000 are left after the first 1000.
    const struct {
        const char *what;
        std::optional<uint64_t> readable;
        std::vector<uint64_t> reads;
        unsigned read_calls;
    } cases[] = {
        {"the file ends early", 3000, {}, 2},
        {"a read of nothing", {}, {0}, 1},
        {"more than was asked for", {}, {5001}, 1},
        {"more than is left after a short read", {}, {1000, 4001}, 2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_firmware fw;
        boot_volume v(fw);
        // A good file goes first, so that the failure meets a buffer already in use and the
        // outputs must still stay unwritten.
        v.add(u"a", 100, 1);
        v.volume.files[u"bad"] = {5000, 2, c.readable, c.reads};
        v.set_options(u"dtb=a dtb=bad");
        loaded r = load(fw);
        expect_failed(fw, r, EFI_LOAD_ERROR, u"Failed to read file");
        // The 1 is the read of the good file.
        EXPECT_EQ(fw.count("File.Read"), 1 + c.read_calls);
        // The new buffer of 5100 bytes was given back with all it holds.
        auto frees = fw.calls_of("FreePages");
        // The first FreePages gives back the single page of the good file when the buffer grows to
        // 100 + 5000 bytes, the second the two new pages after the failed read.
        ASSERT_EQ(frees.size(), 2u);
        EXPECT_EQ(frees[1].args[1], 2u);
        EXPECT_THAT(fw.leaks(), IsEmpty());
        EXPECT_THAT(fw.faults, IsEmpty());
    }
}

TEST(files_failing, SizesBeyond32BitsAreRefused)
{
    // 0xFFFFF001 bytes round up to 0x100000 pages, a span of 4 GiB that is 0 in 32 bits. 0x2000 +
    // 0xFFFFF000 = 0x100001000 would wrap to 0x1000 and seem to fit the two pages held. 0x1000 +
    // 0xFFFFEFFF = 0xFFFFFFFF is still a valid 32-bit total, so the firmware is asked and has no
    // such space; one byte more is refused without asking.
    const struct {
        const char *what;
        std::vector<uint64_t> sizes;
        std::vector<uint64_t> allocations;  // pages asked for
    } cases[] = {
        {"0xFFFFF001 bytes, a span that wraps", {0xFFFFF001}, {0x100000}},
        {"4 GiB and 100 bytes, cut to 100", {0x100000064}, {}},
        {"exactly 4 GiB, cut to 0", {0x100000000}, {}},
        {"the largest size of all", {~0ull}, {}},
        {"a total that wraps", {0x2000, 0xFFFFF000}, {2}},
        {"a total of 4 GiB less 1 fits", {0x1000, 0xFFFFEFFF}, {1, 0x100000}},
        {"a total of 4 GiB", {0x1000, 0xFFFFF000}, {1}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_firmware fw;
        boot_volume v(fw);
        std::u16string options;
        // Files are named a, b and so on by index, and listed in that order, so the last size is
        // the one refused.
        for (size_t i = 0; i < c.sizes.size(); i++) {
            std::u16string name(1, static_cast<char16_t>(u'a' + i));
            v.add(name, c.sizes[i], static_cast<uint8_t>(i));
            options += u"dtb=" + name + u" ";
        }
        v.set_options(options);
        loaded r = load(fw);
        expect_failed(fw, r, EFI_OUT_OF_RESOURCES, u"Failed to allocate memory for files");
        // A request that the firmware turns down appears once, because equal limits leave no
        // second try.
        EXPECT_EQ(fw.args_of("AllocatePages", 2), c.allocations);
        EXPECT_EQ(fw.count("File.Read"), c.sizes.size() - 1) << "only the files before the last are read";
        EXPECT_THAT(fw.leaks(), IsEmpty());
        EXPECT_THAT(fw.faults, IsEmpty());
    }
}

TEST(files_failing, SoftAndHardLimits)
{
    // The limits: none, the last byte of the arena's first 16 MiB, and one
    // below the arena, with no free page under it.
    enum limit { any, low, nothing };
    // A second try up to the hard limit follows only EFI_OUT_OF_RESOURCES, and only where the soft
    // limit is the lower one; EFI_NOT_FOUND or another error ends the load at once. A soft limit
    // above the hard one is brought down to it, so the single ceiling seen is the hard limit.
    const struct {
        const char *what;
        limit soft, hard;
        EFI_STATUS inject;  // on the first AllocatePages, or success for none
        std::vector<limit> ceilings;
        EFI_STATUS status;
    } cases[] = {
        {"no limit", any, any, EFI_SUCCESS, {any}, EFI_SUCCESS},
        {"the soft limit first", low, any, EFI_SUCCESS, {low}, EFI_SUCCESS},
        {"nothing below the soft limit", nothing, any, EFI_SUCCESS, {nothing, any}, EFI_SUCCESS},
        {"no resources below the soft limit", low, any, EFI_OUT_OF_RESOURCES, {low, any}, EFI_SUCCESS},
        {"not found below the soft limit", low, any, EFI_NOT_FOUND, {low}, EFI_NOT_FOUND},
        {"another failure below the soft limit", low, any, EFI_DEVICE_ERROR, {low}, EFI_DEVICE_ERROR},
        {"a soft limit above the hard one", any, low, EFI_SUCCESS, {low}, EFI_SUCCESS},
        {"equal limits", low, low, EFI_OUT_OF_RESOURCES, {low}, EFI_OUT_OF_RESOURCES},
        {"nothing below the hard limit", any, nothing, EFI_SUCCESS, {nothing}, EFI_OUT_OF_RESOURCES},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_firmware fw;
        // Indexed by the enum, so the order must match it: any, low, nothing. Each value is the
        // last byte allowed, hence the - 1.
        const uint32_t values[] = {no_limit, fw.arena_base() + (16u << 20) - 1, 0x1FFF};
        boot_volume v(fw);
        v.add(u"a", 5000, 9);
        v.set_options(u"dtb=a");
        if (c.inject != EFI_SUCCESS)
            fw.fail("AllocatePages", c.inject);
        loaded r = load(fw, values[c.soft], values[c.hard]);
        std::vector<uint64_t> ceilings;
        for (limit l : c.ceilings)
            ceilings.push_back(values[l]);
        EXPECT_EQ(fw.args_of("AllocatePages", 3), ceilings);
        if (c.status == EFI_SUCCESS) {
            // 5000 bytes take two pages, so the last byte of the second page is compared, not just
            // the start. The last ceiling is that of the try that succeeded.
            EXPECT_LE(r.address + 2 * EFI_PAGE_SIZE - 1, ceilings.back()) << "the pages lie below the limit";
            expect_buffer(fw, r, fake_content(9, 5000));
        } else {
            expect_failed(fw, r, c.status, u"Failed to allocate memory for files");
        }
        EXPECT_THAT(fw.leaks(), IsEmpty());
        EXPECT_THAT(fw.faults, IsEmpty());
    }
}

TEST(files_failing, EachStepLogsItsLineAndGivesBackWhatItHolds)
{
    // These are written as the loop below composes them: the service, a space and the call's
    // detail, if it has one.
    const std::string file_a = "File.Close a", file_c = "File.Close c", root = "File.Close root directory",
                      pages = "FreePages";
    // Calls count from 0, so File.Open 2 is that of c. By then a and b are closed and share one
    // page, which leaves c, the root and that page to give back. AllocatePages 1 also belongs to
    // c, as b needed no new page. When File.Read 2 fails, the old page has already gone with the
    // growth, so freed has 1 and 2 but only one FreePages follows the failure.
    const struct {
        const char *service;
        unsigned call;
        EFI_STATUS status;
        std::u16string line;
        std::vector<std::string> then;  // what follows the failing call, in order
        std::vector<uint64_t> freed;    // the pages of every FreePages
    } cases[] = {
        {"HandleProtocol", 0, EFI_UNSUPPORTED, u"Failed to handle fs_proto", {}, {}},
        {"SimpleFileSystem.OpenVolume", 0, EFI_NO_MEDIA, u"Failed to open volume", {}, {}},
        {"File.Open", 0, EFI_NOT_FOUND, u"Failed to open file: a", {root}, {}},
        {"File.Open", 2, EFI_ACCESS_DENIED, u"Failed to open file: c", {root, pages}, {1}},
        {"File.GetInfo", 0, EFI_DEVICE_ERROR, u"Failed to get file info", {file_a, root}, {}},
        {"File.GetInfo", 2, EFI_DEVICE_ERROR, u"Failed to get file info", {file_c, root, pages}, {1}},
        {"AllocatePages", 0, EFI_OUT_OF_RESOURCES, u"Failed to allocate memory for files", {file_a, root}, {}},
        {"AllocatePages", 1, EFI_OUT_OF_RESOURCES, u"Failed to allocate memory for files", {file_c, root, pages},
         {1}},
        {"File.Read", 0, EFI_DEVICE_ERROR, u"Failed to read file", {file_a, root, pages}, {1}},
        {"File.Read", 2, EFI_DEVICE_ERROR, u"Failed to read file", {file_c, root, pages}, {1, 2}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.service) + " #" + std::to_string(c.call));
        fake_firmware fw;
        boot_volume v(fw);
        v.add(u"a", 100);
        v.add(u"b", 200);
        v.add(u"c", 5000);
        v.set_options(u"dtb=a dtb=b dtb=c");
        fw.fail(c.service, c.status, c.call);
        loaded r = load(fw);
        expect_failed(fw, r, c.status, c.line);
        std::vector<std::string> then;
        bool after = false;
        // The flag is set after the test, so the failing call itself is left out. Console output
        // is skipped because only the order of closing and freeing matters here.
        for (auto &call : fw.calls) {
            if (after && call.service != "ConOut.OutputString")
                then.push_back(call.service + (call.detail.empty() ? "" : " " + call.detail));
            after = after || call.injected;
        }
        EXPECT_EQ(then, c.then);
        // Covers the whole load, including a page freed by growth before the failure.
        EXPECT_EQ(fw.args_of("FreePages", 1), c.freed);
        EXPECT_THAT(fw.leaks(), IsEmpty());
        EXPECT_THAT(fw.faults, IsEmpty());
    }
}

TEST(files_failing, AnOpenThatFailsNamesTheComposedName)
{
    // The volume has no files, so every open fails. The line shows the name as passed to Open,
    // with the leading slash gone and the inner one turned; an empty name is tried as well and
    // leaves nothing behind the colon.
    const struct {
        std::u16string options;
        std::u16string line;
    } cases[] = {
        {u"dtb=/dir/missing.dtb", u"Failed to open file: dir\\missing.dtb"},
        {u"dtb= quiet", u"Failed to open file: "},
    };
    for (auto &c : cases) {
        fake_firmware fw;
        boot_volume v(fw);
        v.set_options(c.options);
        loaded r = load(fw);
        expect_failed(fw, r, EFI_NOT_FOUND, c.line);
        EXPECT_THAT(fw.leaks(), IsEmpty());
        EXPECT_THAT(fw.faults, IsEmpty());
    }
}

TEST(files_failing, EveryFailureGivesEverythingBack)
{
    std::set<std::string> skip = walk_skips;
    skip.insert("File.Close");  // it cannot fail for an open file
    // The scenario runs with a null failure when nothing is injected and must then load
    // everything; otherwise the pointer tells which status to expect. Firmware and volume are set
    // up anew in each run.
    unsigned calls = expect_clean_failure_paths(
        [](fake_firmware &fw, const injected_failure *failure) {
            boot_volume v(fw);
            v.add(u"a", 100, 1);
            v.add(u"b", 200, 2);
            v.add(u"c", 5000, 3);
            v.set_options(u"dtb=a dtb=b dtb=c");
            // No page is free below 0x1FFF, so an undisturbed growth fails there and goes on to
            // the hard limit. That puts both tries within reach of an injected failure.
            loaded r = load(fw, 0x1FFF, no_limit);  // each growth tries below the soft limit first
            if (failure) {
                // An injected EFI_DEVICE_ERROR is not a lack of resources, so even on the first
                // try of a growth it is returned and not followed by a second.
                EXPECT_EQ(r.status, failure->status);
                EXPECT_EQ(r.address, unwritten);
                // rfind from position 0 matches only at the start. The rest of the line depends on
                // the step that failed.
                EXPECT_EQ(fw.output().rfind(u"EFI stub: ERROR: ", 0), 0u) << "an error line";
            } else {
                expect_buffer(fw, r, fake_content(1, 100) + fake_content(2, 200) + fake_content(3, 5000));
            }
        },
        EFI_DEVICE_ERROR, skip);
    // 1 + 1 + 3 * 3 + 2 * 2 = 15. A change in the firmware calls the load makes also changes this
    // number, which guards against a walk that skips steps unnoticed.
    EXPECT_EQ(calls, 15u);  // the protocol, the volume, three opens, infos and reads, two growths of two tries
}

}  // namespace
