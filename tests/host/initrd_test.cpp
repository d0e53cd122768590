// The initrd through LoadFile2 on its media device path.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "stub/initrd.h"
#include "stub/memory.h"
#include "tests/host/fake_files.h"
#include "tests/host/stub_test.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Runs load_initrd_from_media_path against a fake firmware whose provider offers 10000 bytes, and
// checks the status, both outputs, the recorded calls, the console text and the pages left behind.
// Outputs begin as a marker value, so an untouched output can be told from one set to zero. The
// fixture tests use the fixture's firmware, while the table builds a new one for each row so that
// injected failures and recorded calls do not carry over. A successful load hands its pages to the
// caller, so the tests give them back with release_pages.
constexpr uint32_t unwritten = 0xA5A5A5A5;
constexpr uint32_t no_limit = 0xFFFFFFFF;
constexpr uint32_t initrd_bytes = 10000;  // three pages
const std::u16string loaded_line = u"EFI stub: Loaded initrd from TOVRA_EFI_INITRD_MEDIA_GUID device path\r\n";

struct loaded {
    EFI_STATUS status;
    uint32_t address = unwritten, length = unwritten;
};

// status has no initial value and is set by the call; the two outputs keep their marker unless the
// call writes them.
loaded load(EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t soft, uint32_t hard)
{
    loaded r;
    r.status = load_initrd_from_media_path(image, &r.address, &r.length, soft, hard);
    return r;
}

TEST(initrd_media_device_path, IsTheVendorNodeAndTheEnd)
{
    const uint8_t bytes[24] = {0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                               0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00};
    // Has to hold before the memcmp, which reads the full length of the expected bytes from the
    // path object.
    ASSERT_EQ(sizeof initrd_media_device_path, sizeof bytes);
    EXPECT_EQ(memcmp(&initrd_media_device_path, bytes, sizeof bytes), 0);
}

using initrd = stub_test;

TEST_F(initrd, LoadedFromTheProviderIntoPagesBelowTheLimit)
{
    fake_initrd_provider provider(fw, initrd_bytes);
    // The limit is the last byte that may be used, not the first one beyond, hence the minus one.
    // The check further down counts the same way: the last byte of the third page may equal it.
    const uint32_t hard = fw.arena_base() + (32u << 20) - 1;
    // The image and the soft limit are not used.
    const struct {
        EFI_LOADED_IMAGE_PROTOCOL *image;
        uint32_t soft;
    } variants[] = {{&fw.loaded_image, no_limit}, {nullptr, 0}};
    for (auto &variant : variants) {
        // The firmware is shared by both rounds, and the checks below index the calls from the
        // start, so the records of the round before have to go.
        fw.calls.clear();
        fw.output_calls.clear();
        loaded r = load(variant.image, variant.soft, hard);
        ASSERT_EQ(r.status, EFI_SUCCESS);
        EXPECT_THAT(fw.services(), ElementsAre("LocateDevicePath", "HandleProtocol", "LoadFile2.LoadFile",
                                               "AllocatePages", "LoadFile2.LoadFile"));
        auto locate = fw.calls_of("LocateDevicePath")[0];
        EXPECT_EQ(locate.args[0], address_of(&initrd_media_device_path));
        EXPECT_EQ(locate.detail, "EFI_LOAD_FILE2_PROTOCOL_GUID");
        auto handle = fw.calls_of("HandleProtocol")[0];
        EXPECT_EQ(handle.args[0], address_of(provider.handle));
        EXPECT_EQ(handle.detail, "EFI_LOAD_FILE2_PROTOCOL_GUID");
        // Both calls name the rest of the path behind the provider's own: its end.
        auto calls = fw.calls_of("LoadFile2.LoadFile");
        const uint64_t end = address_of(&initrd_media_device_path.end);
        EXPECT_THAT(calls[0].args, ElementsAre(end, 0u, 0u, 0u));
        // The first LoadFile has no buffer and only asks for the size. The second passes the 10000
        // bytes it learned, not the 12288 that the three pages could hold.
        EXPECT_THAT(calls[1].args, ElementsAre(end, 0u, initrd_bytes, r.address));
        EXPECT_THAT(fw.calls_of("AllocatePages")[0].args, ElementsAre(AllocateMaxAddress, EfiLoaderData, 3u, hard));
        EXPECT_LE(r.address + 3 * EFI_PAGE_SIZE - 1, hard);
        EXPECT_EQ(r.length, initrd_bytes);
        auto *p = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(r.address));
        EXPECT_TRUE(std::vector<uint8_t>(p, p + r.length) == fake_content(provider.seed, initrd_bytes));
        EXPECT_EQ(fw.output(), loaded_line);
        release_pages(r.length, r.address);
    }
}

TEST_F(initrd, NullOutputsAreRefused)
{
    // A working provider is present, so only the null argument can cause the refusal. It comes
    // before any firmware call and leaves the other output alone.
    fake_initrd_provider provider(fw, initrd_bytes);
    uint32_t word = unwritten;
    EXPECT_EQ(load_initrd_from_media_path(&fw.loaded_image, nullptr, &word, no_limit, no_limit), EFI_INVALID_PARAMETER);
    EXPECT_EQ(load_initrd_from_media_path(&fw.loaded_image, &word, nullptr, no_limit, no_limit), EFI_INVALID_PARAMETER);
    EXPECT_EQ(word, unwritten);
    EXPECT_THAT(fw.calls, IsEmpty());
}

TEST(initrd_cases, ProvidersAndTheirAnswers)
{
    // EFI_SUCCESS covers two of these: a loaded initrd, and none at all with both outputs set to
    // zero. EFI_NOT_FOUND from HandleProtocol or AllocatePages counts as none, while other errors
    // from them are failures that leave the outputs unwritten.
    enum outcome { loaded_it, no_initrd, failed };
    const struct {
        const char *what;
        bool provider;
        // Runs after the provider exists. The row without a provider has no set_up either, so the
        // null provider is not dereferenced.
        std::function<void(fake_firmware &, fake_initrd_provider &)> set_up;
        // The last usable address: 0xFFE is one short of 0xFFF, where the first page ends, so not
        // even one page fits.
        uint32_t hard;
        EFI_STATUS status;
        outcome result;
        // The bytes that arrived, not those announced. With 6000 of 10000, two pages stay and one
        // is freed. With 0, all three are freed, yet the load still counts as done.
        uint32_t length;               // when loaded
        std::vector<uint64_t> freed;   // the pages of every FreePages
    } cases[] = {
        {"no provider", false, nullptr, no_limit, EFI_SUCCESS, no_initrd, 0, {}},
        {"a provider on another path", true,
         [](fake_firmware &fw, fake_initrd_provider &p) {
             // The provider stays in place under another GUID, so this ends just as if there were
             // none.
             fw.set_device_path(p.handle, fake_firmware::vendor_media_path(EFI_DTB_TABLE_GUID));
         },
         no_limit, EFI_SUCCESS, no_initrd, 0, {}},
        {"LocateDevicePath fails", true,
         [](fake_firmware &fw, fake_initrd_provider &) { fw.fail("LocateDevicePath", EFI_DEVICE_ERROR); }, no_limit,
         EFI_DEVICE_ERROR, failed, 0, {}},
        {"HandleProtocol finds nothing", true,
         [](fake_firmware &fw, fake_initrd_provider &) { fw.fail("HandleProtocol", EFI_NOT_FOUND); }, no_limit,
         EFI_SUCCESS, no_initrd, 0, {}},
        {"HandleProtocol fails", true,
         [](fake_firmware &fw, fake_initrd_provider &) { fw.fail("HandleProtocol", EFI_UNSUPPORTED); }, no_limit,
         EFI_UNSUPPORTED, failed, 0, {}},
        {"the size query succeeds", true,
         [](fake_firmware &, fake_initrd_provider &p) { p.query_status = EFI_SUCCESS; }, no_limit, EFI_LOAD_ERROR,
         failed, 0, {}},
        {"the size query fails", true,
         [](fake_firmware &, fake_initrd_provider &p) { p.query_status = EFI_DEVICE_ERROR; }, no_limit,
         EFI_LOAD_ERROR, failed, 0, {}},
        {"no pages found below the limit", true,
         [](fake_firmware &fw, fake_initrd_provider &) { fw.fail("AllocatePages", EFI_NOT_FOUND); }, no_limit,
         EFI_SUCCESS, no_initrd, 0, {}},
        {"a limit below the first page", true, nullptr, 0xFFE, EFI_SUCCESS, no_initrd, 0, {}},
        {"no resources for the pages", true,
         [](fake_firmware &fw, fake_initrd_provider &) { fw.fail("AllocatePages", EFI_OUT_OF_RESOURCES); },
         no_limit, EFI_OUT_OF_RESOURCES, failed, 0, {}},
        {"the transfer fails", true,
         [](fake_firmware &, fake_initrd_provider &p) { p.transfer_status = EFI_DEVICE_ERROR; }, no_limit,
         EFI_LOAD_ERROR, failed, 0, {3}},
        {"the transfer fails and reports nothing", true,
         [](fake_firmware &, fake_initrd_provider &p) {
             p.transfer_status = EFI_DEVICE_ERROR;
             // The three pages must still go back: their number follows from the size asked for,
             // not from what the failed transfer reports.
             p.transfer_report = 0;
         },
         no_limit, EFI_LOAD_ERROR, failed, 0, {3}},
        {"the transfer fails and reports more", true,
         [](fake_firmware &, fake_initrd_provider &p) {
             p.transfer_status = EFI_DEVICE_ERROR;
             // Freeing by this report would release five pages where three were allocated.
             p.transfer_report = 5 * EFI_PAGE_SIZE;
         },
         no_limit, EFI_LOAD_ERROR, failed, 0, {3}},
        // The page behind the two that hold what arrived goes back at once.
        {"a short transfer", true,
         [](fake_firmware &, fake_initrd_provider &p) { p.transfer_report = 6000; }, no_limit, EFI_SUCCESS,
         loaded_it, 6000, {1}},
        {"a transfer of nothing", true,
         [](fake_firmware &, fake_initrd_provider &p) { p.transfer_report = 0; }, no_limit, EFI_SUCCESS,
         loaded_it, 0, {3}},
        {"an over-long transfer", true,
         [](fake_firmware &, fake_initrd_provider &p) { p.transfer_report = initrd_bytes + 1; }, no_limit,
         EFI_LOAD_ERROR, failed, 0, {3}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_firmware fw;
        fw.partial_frees = true;  // each FreePages' pages are checked above
        // Declared after fw, so it is destroyed before the firmware it was built on.
        std::unique_ptr<fake_initrd_provider> provider;
        if (c.provider)
            provider = std::make_unique<fake_initrd_provider>(fw, initrd_bytes);
        if (c.set_up)
            c.set_up(fw, *provider);
        loaded r = load(&fw.loaded_image, no_limit, c.hard);
        EXPECT_EQ(r.status, c.status);
        // Looked at before release_pages below, so that only the frees made by the load itself are
        // counted.
        EXPECT_EQ(fw.args_of("FreePages", 1), c.freed);
        switch (c.result) {
        case loaded_it:
            EXPECT_EQ(r.length, c.length);
            EXPECT_EQ(fw.output(), loaded_line);
            // What the initrd holds is what its length says: a release by
            // that length gives it all back.
            release_pages(r.length, r.address);
            break;
        case no_initrd:
            EXPECT_EQ(r.address, 0u);
            EXPECT_EQ(r.length, 0u);
            EXPECT_EQ(fw.output(), u"");
            break;
        case failed:
            EXPECT_EQ(r.address, unwritten);
            EXPECT_EQ(r.length, unwritten);
            EXPECT_EQ(fw.output(), u"") << "the caller logs the failure";
            break;
        }
        // Comes after the switch because a loaded initrd holds its pages until they are released
        // there; in the other outcomes the load must have cleaned up by itself.
        EXPECT_THAT(fw.leaks(), IsEmpty());
        EXPECT_THAT(fw.faults, IsEmpty());
    }
}

TEST(initrd_cases, EveryFailureGivesEverythingBack)
{
    unsigned calls = expect_clean_failure_paths([](fake_firmware &fw, const injected_failure *failure) {
        fake_initrd_provider provider(fw, initrd_bytes);
        loaded r = load(&fw.loaded_image, no_limit, no_limit);
        // A null failure marks the run in which nothing is injected; there the load must succeed
        // and its pages are the test's to release.
        if (!failure) {
            ASSERT_EQ(r.status, EFI_SUCCESS);
            release_pages(r.length, r.address);
            return;
        }
        // A failing LoadFile is a load error; the other calls give their status.
        EXPECT_EQ(r.status, failure->service == "LoadFile2.LoadFile" ? EFI_LOAD_ERROR : failure->status);
        // Relies on injected statuses other than EFI_NOT_FOUND for HandleProtocol and
        // AllocatePages, since that one would end in success with the address set to 0.
        EXPECT_EQ(r.address, unwritten);
    });
    // LocateDevicePath, HandleProtocol, LoadFile for the size, AllocatePages and LoadFile for the
    // content. A firmware call added to the load changes this count.
    EXPECT_EQ(calls, 5u);
}

}  // namespace
