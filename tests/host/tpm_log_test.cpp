// The TPM event log table on the fake firmware, with a fake TCG2 protocol
// and logs in exact-size buffers of the firmware's.
#include <string.h>
#include <sys/mman.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "stub/tpm_log.h"
#include "tests/host/fake_tcg2.h"
#include "tests/host/stub_test.h"

namespace {

using testing::ElementsAre;
using namespace tcg;

constexpr uint64_t four_gib = 1ull << 32;
constexpr uint32_t agile = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
constexpr uint32_t sha1_format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;

const std::u16string allocation_line = u"EFI stub: ERROR: Unable to allocate memory for event log\r\n";

bytes concat(const std::vector<bytes> &parts)
{
    bytes all;
    for (auto &p : parts)
        append(all, p);
    return all;
}

// An event without its data that claims data_size bytes of it: a firmware
// whose sizes lie. The stub must refuse it before it reads the data.
bytes claiming(bytes event, uint32_t data_size)
{
    put_u32(event, event.size() - 4, data_size);
    return event;
}

// The record as it should be: the three fields, the log, three zero bytes.
bytes record_of(uint32_t log_size, uint32_t final_events_size, uint8_t format, const uint8_t *log)
{
    bytes r(12 + log_size, 0);
    put_u32(r, 0, log_size);
    put_u32(r, 4, final_events_size);
    r[8] = format;
    if (log_size)
        memcpy(r.data() + 9, log, log_size);
    return r;
}

// The record that was installed (the stub hands it on), all of its pool
// buffer; empty when none was.
bytes installed_record(fake_firmware &fw)
{
    void *table = fw.table(tpm_event_log_table_guid);
    if (!table)
        return {};
    fw.keep(table);
    auto *p = static_cast<const uint8_t *>(table);
    return bytes(p, p + fw.pool.at(table).size);
}

// The worked log: a 69-byte Spec ID event and two of 82 bytes; the last
// entry is the second of those, at 151.
const bytes spec_id = spec_id_event({sha1, sha256});
const bytes worked_log = concat({spec_id, event_82(ev_separator, 0x31), event_82(ev_separator, 0x32)});
constexpr uint32_t worked_last = 69 + 82;

// The log in the firmware's memory, given by the format with its last entry
// at last_offset (none when it is negative).
const uint8_t *give_log(fake_firmware &fw, fake_tcg2 &tcg2, uint32_t format, const bytes &log, int64_t last_offset)
{
    const uint8_t *at = place(fw, log);
    tcg2.give(format, address_of(at), last_offset < 0 ? 0 : address_of(at) + last_offset);
    return at;
}

void give_final_events(fake_firmware &fw, uint64_t number_of_events, const bytes &events)
{
    fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, place(fw, final_events_table(number_of_events, events)));
}

void expect_clean(const fake_firmware &fw)
{
    EXPECT_THAT(fw.leaks(), testing::IsEmpty());
    EXPECT_THAT(fw.faults, testing::IsEmpty());
}

class tpm_log : public stub_test {
  protected:
    void SetUp() override { tcg2.install(fw); }

    fake_tcg2 tcg2;
};

// ---- Sizing one crypto-agile event -------------------------------------------

TEST(crypto_agile_event_size, ChecksTheSpecIdEventAndWalksTheDigests)
{
    const algorithm sha1_again = {0x0004, 32};
    const struct {
        const char *what;
        std::function<void(bytes &first, bytes &event)> change;
        uint64_t size;
    } cases[] = {
        {"SHA-1 and SHA-256 digests, 10 bytes of data", nullptr, 82},
        {"the first event's PCR index is 1", [](bytes &f, bytes &) { put_u32(f, 0, 1); }, 0},
        {"the first event is not EV_NO_ACTION", [](bytes &f, bytes &) { put_u32(f, 4, ev_separator); }, 0},
        {"the first event's digest is not zero", [](bytes &f, bytes &) { f[27] = 1; }, 0},
        {"the signature reads Spec ID Event02", [](bytes &f, bytes &) { f[32 + 14] = '2'; }, 0},
        {"the header counts no algorithm", [](bytes &f, bytes &) { put_u32(f, 56, 0); }, 0},
        {"the header and the event count no algorithm",
         [](bytes &f, bytes &e) {
             put_u32(f, 56, 0);
             e = crypto_agile_event(7, ev_separator, {}, 10);
         },
         0},
        {"one digest fewer than the header counts",
         [](bytes &, bytes &e) { e = crypto_agile_event(7, ev_separator, {sha1}, 10); }, 0},
        {"both digests, but a digest count of 1", [](bytes &, bytes &e) { put_u32(e, 8, 1); }, 0},
        {"a digest of an algorithm that the header does not list",
         [](bytes &, bytes &e) { e = crypto_agile_event(7, ev_separator, {sha1, {0x0012, 32}}, 10); }, 0},
        {"an empty slot: type 0 and no data",
         [](bytes &, bytes &e) { e = crypto_agile_event(0, 0, {sha1, sha256}, 0); }, 0},
        {"type 0 with a byte of data", [](bytes &, bytes &e) { e = crypto_agile_event(0, 0, {sha1, sha256}, 1); },
         73},
        {"no data, type 4", [](bytes &, bytes &e) { e = crypto_agile_event(0, ev_separator, {sha1, sha256}, 0); },
         72},
        {"an algorithm listed twice: its first entry's size",
         [&](bytes &f, bytes &e) {
             f = spec_id_event({sha1, sha256, sha1_again});
             e = crypto_agile_event(7, ev_separator, {sha1, sha256, sha1}, 10);
         },
         12 + 22 + 34 + 22 + 4 + 10},
        {"a data size near 4 GiB is sized in 64 bits",
         [](bytes &, bytes &e) { put_u32(e, 12 + 22 + 34, 0xFFFFFFF0); }, 12 + 22 + 34 + 4 + 0xFFFFFFF0ull},
        // The header's own data size bounds its algorithm count.
        {"the header's data holds exactly the count and two entries",
         [](bytes &f, bytes &) { put_u32(f, 28, 28 + 8); }, 82},
        {"the header's data ends a byte before its second entry does",
         [](bytes &f, bytes &) { put_u32(f, 28, 28 + 7); }, 0},
        {"the header's data ends before the count", [](bytes &f, bytes &) { put_u32(f, 28, 27); }, 0},
        {"a count of 2^30 in a header of 37 bytes",
         [](bytes &f, bytes &e) {
             put_u32(f, 56, 0x40000000);
             put_u32(e, 8, 0x40000000);
         },
         0},
    };
    for (auto &c : cases) {
        fake_firmware fw;
        bytes first = spec_id, event = event_82();
        if (c.change)
            c.change(first, event);
        // Exact-size buffers: AddressSanitizer stops any read past either.
        const uint8_t *f = place(fw, first), *e = place(fw, event);
        EXPECT_EQ(crypto_agile_event_size(e, f), c.size) << c.what;
        EXPECT_EQ(crypto_agile_event_size(e, f), c.size) << c.what << ", read again";
    }
}

TEST(crypto_agile_event_size, FieldsThatWouldLiePast4GiBSizeZero)
{
    // Events at the top of the address space, in the page at 0xFFFFD000;
    // the pages above it cannot be mapped. A 32-bit pointer carried past
    // 4 GiB comes round to the bottom.
    constexpr uintptr_t top_page = 0xFFFFD000;
    void *page = mmap(reinterpret_cast<void *>(top_page), 0x1000, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (page != reinterpret_cast<void *>(top_page))
        GTEST_SKIP() << "no page can be mapped at 0xFFFFD000 here";
    auto *top = static_cast<uint8_t *>(page) + 0xF00;
    fake_firmware fw;
    const uint8_t *first = place(fw, spec_id), *event = place(fw, event_82());

    // Neither is read: no event fits in the last bytes below 4 GiB.
    EXPECT_EQ(crypto_agile_event_size(event, reinterpret_cast<const uint8_t *>(0xFFFFFFF0)), 0u);
    EXPECT_EQ(crypto_agile_event_size(reinterpret_cast<const uint8_t *>(0xFFFFFFF8), first), 0u);

    // A Spec ID event whose data would pass 4 GiB.
    bytes high_header = spec_id;
    put_u32(high_header, 28, 0xFFFFFFF0);
    memcpy(top, high_header.data(), high_header.size());
    EXPECT_EQ(crypto_agile_event_size(event, top), 0u);

    // A digest of 65535 bytes, after which the data size, or the next
    // digest, would lie past 4 GiB.
    const algorithm long_digest = {0x0010, 0xFFFF};
    for (uint32_t count : {1, 2}) {
        std::vector<algorithm> algorithms = {long_digest, sha1};
        algorithms.resize(count);
        const uint8_t *long_first = place(fw, spec_id_event(algorithms));
        bytes head = crypto_agile_event(7, ev_separator, {{0x0010, 0}}, 0);
        put_u32(head, 8, count);
        memcpy(top, head.data(), 14);  // PCR, type, the count, the first digest's algorithm
        EXPECT_EQ(crypto_agile_event_size(top, long_first), 0u) << count << " digests";
    }
    munmap(page, 0x1000);
}

// ---- The crypto-agile log ---------------------------------------------------------

TEST_F(tpm_log, TheWorkedCryptoAgileLogWithItsFinalEvents)
{
    const uint8_t *log = give_log(fw, tcg2, agile, worked_log, worked_last);
    give_final_events(fw, 2, concat({event_82(), event_82()}));
    install_tpm_event_log();
    EXPECT_THAT(fw.services(),
                ElementsAre("LocateProtocol", "Tcg2.GetEventLog", "AllocatePool", "InstallConfigurationTable"));
    EXPECT_THAT(fw.calls_of("Tcg2.GetEventLog")[0].args, ElementsAre(agile));
    EXPECT_THAT(fw.calls_of("AllocatePool")[0].args, ElementsAre(EfiLoaderData, 245u));
    EXPECT_EQ(installed_record(fw), record_of(233, 164, agile, log));
    EXPECT_EQ(fw.output(), u"");
}

TEST_F(tpm_log, FinalEventsAreCountedUpToTheFirstThatSizesZero)
{
    bytes empty_slot = crypto_agile_event(0, 0, {sha1, sha256}, 0);
    bytes one_digest = crypto_agile_event(7, ev_separator, {sha1}, 10);
    bytes two = concat({event_82(), event_82()});
    const struct {
        const char *what;
        bool table;
        uint64_t number_of_events;
        bytes events;
        uint32_t final_events_size;
    } cases[] = {
        {"two events", true, 2, two, 164},
        {"one of two", true, 1, two, 82},
        {"three, the second an empty slot", true, 3, concat({event_82(), empty_slot, event_82()}), 82},
        {"the first with a digest too few", true, 2, concat({one_digest, event_82()}), 0},
        {"no final-events table", false, 0, {}, 0},
        {"NumberOfEvents 0", true, 0, two, 0},
        {"NumberOfEvents 0xFFFFFFFF, negative in 32 bits", true, 0xFFFFFFFF, two, 0},
        {"NumberOfEvents 0x80000000, negative in 32 bits", true, 0x80000000, two, 0},
        {"NumberOfEvents with only its high word set", true, 1ull << 32, two, 0},
        {"NumberOfEvents of 2 in the low word and 1 in the high", true, (1ull << 32) | 2, two, 164},
        // Sized in 64 bits: an event whose end would pass 4 GiB is not
        // counted (in 32 bits the total would come round to 144).
        {"then an event that claims 0xFFFFFF00 bytes of data", true, 2,
         concat({event_82(), claiming(crypto_agile_event(7, ev_separator, {sha1, sha256}, 0), 0xFFFFFF00)}), 82},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_firmware fw;
        fake_tcg2 tcg2;
        tcg2.install(fw);
        const uint8_t *log = give_log(fw, tcg2, agile, worked_log, worked_last);
        if (c.table)
            give_final_events(fw, c.number_of_events, c.events);
        install_tpm_event_log();
        EXPECT_EQ(installed_record(fw), record_of(233, c.final_events_size, agile, log));
        expect_clean(fw);
    }
}

TEST_F(tpm_log, AWalkOverManyFinalEventsEndsAtTheFirstThatSizesZero)
{
    // Every event after an empty slot would be sized at the same place
    // again, 2^31 - 2 times, and add nothing.
    const uint8_t *log = give_log(fw, tcg2, agile, worked_log, worked_last);
    give_final_events(fw, 0x7FFFFFFF, concat({event_82(), crypto_agile_event(0, 0, {sha1, sha256}, 0)}));
    auto start = std::chrono::steady_clock::now();
    install_tpm_event_log();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(installed_record(fw), record_of(233, 82, agile, log));
    EXPECT_LT(took, std::chrono::seconds(2));
}

TEST_F(tpm_log, ALastEventThatSizesZeroIsLeftOutOfTheCopy)
{
    bytes two = concat({event_82(), event_82()});
    const struct {
        const char *what;
        bytes log;
        uint32_t final_events_size;  // with two final events in the table
    } cases[] = {
        {"the first event's PCR index is 1", [] {
             bytes l = worked_log;
             put_u32(l, 0, 1);
             return l;
         }(), 0},
        {"the signature differs", [] {
             bytes l = worked_log;
             l[32] = 's';
             return l;
         }(), 0},
        {"the header counts no algorithm", [] {
             bytes l = worked_log;
             put_u32(l, 56, 0);
             return l;
         }(), 0},
        {"the last event has a digest too few",
         concat({spec_id, event_82(), crypto_agile_event(7, ev_separator, {sha1}, 10)}), 164},
        {"the last event has a digest of an unlisted algorithm",
         concat({spec_id, event_82(), crypto_agile_event(7, ev_separator, {sha1, {0x0012, 32}}, 10)}), 164},
        {"the last event is an empty slot", concat({spec_id, event_82(), crypto_agile_event(0, 0, {sha1, sha256}, 0)}),
         164},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_firmware fw;
        fake_tcg2 tcg2;
        tcg2.install(fw);
        const uint8_t *log = give_log(fw, tcg2, agile, c.log, worked_last);
        give_final_events(fw, 2, two);
        install_tpm_event_log();
        EXPECT_EQ(installed_record(fw), record_of(worked_last, c.final_events_size, agile, log));
        expect_clean(fw);
    }
}

TEST_F(tpm_log, ALastEntryOf0GivesAnEmptyCopy)
{
    const uint8_t *log = give_log(fw, tcg2, agile, worked_log, -1);
    give_final_events(fw, 2, concat({event_82(), event_82()}));
    install_tpm_event_log();
    EXPECT_THAT(fw.calls_of("AllocatePool")[0].args, ElementsAre(EfiLoaderData, 12u));
    EXPECT_EQ(installed_record(fw), record_of(0, 164, agile, log));
}

// ---- The SHA-1 log -------------------------------------------------------------------

TEST(tpm_log_sha1, TakenWhenTheCryptoAgileLogIsNotGiven)
{
    // Events of 37, 32 and 49 bytes; the last entry is the third, at 69.
    const bytes log = concat({sha1_event(0, 8, 5), sha1_event(4, ev_separator, 0), sha1_event(7, 13, 17)});
    const struct {
        const char *what;
        EFI_STATUS agile_status;  // a success gives the log at 0
    } cases[] = {
        {"the crypto-agile log is refused", EFI_INVALID_PARAMETER},
        {"the crypto-agile log lies at 0", EFI_SUCCESS},
        {"GetEventLog fails for it", EFI_DEVICE_ERROR},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_firmware fw;
        fake_tcg2 tcg2;
        tcg2.install(fw);
        tcg2.formats[agile].status = c.agile_status;
        const uint8_t *at = give_log(fw, tcg2, sha1_format, log, 69);
        give_final_events(fw, 1, event_82());
        install_tpm_event_log();
        EXPECT_THAT(fw.args_of("Tcg2.GetEventLog", 0), ElementsAre(agile, sha1_format));
        EXPECT_EQ(installed_record(fw), record_of(69 + 32 + 17, 0, sha1_format, at)) << "no final events counted";
        expect_clean(fw);
    }
}

TEST_F(tpm_log, TheSha1LogCountsNoFinalEventsWhateverItsFirstEvent)
{
    // A log kept in both formats, the crypto-agile one refused: the final
    // events would size against its Spec ID event.
    const uint8_t *log = give_log(fw, tcg2, sha1_format, worked_log, -1);
    give_final_events(fw, 2, concat({event_82(), event_82()}));
    install_tpm_event_log();
    EXPECT_EQ(installed_record(fw), record_of(0, 0, sha1_format, log));
}

// ---- No log, failures --------------------------------------------------------------------

TEST_F(tpm_log, WithoutALogNothingIsInstalledOrSaid)
{
    const struct {
        const char *what;
        bool protocol;
        EFI_STATUS agile, sha1;
        std::vector<std::string> services;
    } cases[] = {
        {"no TCG2 protocol", false, EFI_SUCCESS, EFI_SUCCESS, {"LocateProtocol"}},
        {"neither format is kept", true, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER,
         {"LocateProtocol", "Tcg2.GetEventLog", "Tcg2.GetEventLog"}},
        {"both logs lie at 0", true, EFI_SUCCESS, EFI_SUCCESS,
         {"LocateProtocol", "Tcg2.GetEventLog", "Tcg2.GetEventLog"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_firmware fw;
        fake_tcg2 tcg2;
        if (c.protocol)
            tcg2.install(fw);
        tcg2.formats[agile].status = c.agile;
        tcg2.formats[sha1_format].status = c.sha1;
        install_tpm_event_log();
        EXPECT_EQ(fw.services(), c.services);
        EXPECT_EQ(fw.table(tpm_event_log_table_guid), nullptr);
        EXPECT_EQ(fw.output(), u"");
        expect_clean(fw);
    }
}

TEST_F(tpm_log, AFailedAllocationIsLoggedAndAFailedInstallationFreesTheRecord)
{
    const struct {
        const char *service;
        std::u16string lines;
        unsigned frees;
    } cases[] = {
        {"AllocatePool", allocation_line, 0},
        {"InstallConfigurationTable", u"", 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.service) + " fails");
        fake_firmware fw;
        fake_tcg2 tcg2;
        tcg2.install(fw);
        give_log(fw, tcg2, agile, worked_log, worked_last);
        fw.fail(c.service, EFI_OUT_OF_RESOURCES);
        install_tpm_event_log();
        EXPECT_EQ(fw.table(tpm_event_log_table_guid), nullptr);
        EXPECT_EQ(fw.output(), c.lines);
        EXPECT_EQ(fw.count("FreePool"), c.frees);
        expect_clean(fw);
    }
}

TEST(tpm_log_failures, EveryFirmwareCallFailingLeavesNothingBehind)
{
    for (bool agile_refused : {false, true}) {
        SCOPED_TRACE(agile_refused ? "the SHA-1 log" : "the crypto-agile log");
        unsigned calls = expect_clean_failure_paths([&](fake_firmware &fw, const injected_failure *failure) {
            fake_tcg2 tcg2;
            tcg2.install(fw);
            const uint8_t *log = place(fw, worked_log);
            if (!agile_refused)
                tcg2.give(agile, address_of(log), address_of(log) + worked_last);
            const uint8_t *sha1_log = place(fw, concat({sha1_event(0, 8, 5), sha1_event(7, 13, 17)}));
            tcg2.give(sha1_format, address_of(sha1_log), address_of(sha1_log) + 37);
            fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, place(fw, final_events_table(1, event_82())));
            install_tpm_event_log();
            bytes record = installed_record(fw);
            if (!failure)
                EXPECT_EQ(record.size(), agile_refused ? 12u + 86 : 245u);
            else if (failure->service == "Tcg2.GetEventLog" && failure->call == 0)
                EXPECT_EQ(record, record_of(86, 0, sha1_format, sha1_log)) << "the SHA-1 log instead";
            else
                EXPECT_TRUE(record.empty());
        });
        // LocateProtocol, GetEventLog once or twice, AllocatePool,
        // InstallConfigurationTable.
        EXPECT_EQ(calls, agile_refused ? 5u : 4u);
    }
}

// ---- Logs that cannot be copied ----------------------------------------------------------

TEST(tpm_log_refused, ALogWhoseBoundsDoNotHoldIsNotCopied)
{
    // A SHA-1 event of 32 bytes of data (64 in all) and the worked log.
    const bytes sha1_64 = sha1_event(7, 13, 32);
    const struct {
        const char *what;
        uint32_t format;
        bytes log;
        std::function<void(fake_tcg2 &, const uint8_t *log)> give;
    } cases[] = {
        // The sizes of 82 and 64 bytes would bring the span back round to
        // 0: a record of log_size 0 in 64 bits as in 32.
        {"the last entry 82 bytes before a crypto-agile log's first", agile, concat({event_82(), spec_id}),
         [](fake_tcg2 &t, const uint8_t *l) { t.give(agile, address_of(l) + 82, address_of(l)); }},
        {"the last entry 64 bytes before a SHA-1 log's first", sha1_format, concat({sha1_64, sha1_64}),
         [](fake_tcg2 &t, const uint8_t *l) { t.give(sha1_format, address_of(l) + 64, address_of(l)); }},
        // In 32 bits these sizes wrap to a short log that gets copied.
        {"a last SHA-1 event of 0xFFFFFFF0 bytes of data", sha1_format,
         concat({sha1_64, claiming(sha1_event(7, 13, 0), 0xFFFFFFF0)}),
         [](fake_tcg2 &t, const uint8_t *l) { t.give(sha1_format, address_of(l), address_of(l) + 64); }},
        {"a last crypto-agile event of 0xFFFFFFF0 bytes of data", agile,
         concat({spec_id, event_82(), claiming(crypto_agile_event(7, ev_separator, {sha1, sha256}, 0), 0xFFFFFFF0)}),
         [](fake_tcg2 &t, const uint8_t *l) { t.give(agile, address_of(l), address_of(l) + worked_last); }},
        // A log that would end past 4 GiB: the record's size is in range,
        // but no firmware memory is there.
        {"a last SHA-1 event that would end past 4 GiB", sha1_format,
         concat({sha1_64, claiming(sha1_event(7, 13, 0), 0xF0000000)}),
         [](fake_tcg2 &t, const uint8_t *l) { t.give(sha1_format, address_of(l), address_of(l) + 64); }},
        // Addresses at or above 4 GiB: the low word is some other memory
        // (here a log, or the unmapped page at 0x1000). With a last entry
        // of 0 a log's size is 0 without a look at it.
        {"an empty crypto-agile log above 4 GiB", agile, worked_log,
         [](fake_tcg2 &t, const uint8_t *l) { t.give(agile, four_gib | address_of(l), 0); }},
        {"an empty SHA-1 log above 4 GiB", sha1_format, concat({sha1_64, sha1_64}),
         [](fake_tcg2 &t, const uint8_t *l) { t.give(sha1_format, four_gib | address_of(l), 0); }},
        {"a last SHA-1 entry in the last 16 bytes below 4 GiB", sha1_format, sha1_64,
         [](fake_tcg2 &t, const uint8_t *l) { t.give(sha1_format, address_of(l), 0xFFFFFFF0); }},
        {"a last entry above 4 GiB", agile, worked_log,
         [](fake_tcg2 &t, const uint8_t *l) { t.give(agile, address_of(l), four_gib | 0x1000); }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_firmware fw;
        fake_tcg2 tcg2;
        tcg2.install(fw);
        c.give(tcg2, place(fw, c.log));
        install_tpm_event_log();
        EXPECT_EQ(fw.table(tpm_event_log_table_guid), nullptr);
        EXPECT_EQ(fw.count("AllocatePool"), 0u);
        EXPECT_EQ(fw.output(), u"");
        expect_clean(fw);
    }
}

TEST(tpm_log_refused, ARecordSizeThatWouldPass32BitsIsNotAllocated)
{
    // A log at address 4 (whatever a firmware says) whose last event makes
    // it 0xFFFFFFF8 bytes long: it ends below 4 GiB, but 12 + its size
    // does not fit in 32 bits. Nothing reads the log before it is sized.
    fake_firmware fw;
    fake_tcg2 tcg2;
    tcg2.install(fw);
    uint8_t *last = place(fw, sha1_event(7, 13, 0));
    uint32_t data_size = 0xFFFFFFF8 - static_cast<uint32_t>(address_of(last) - 4) - 32;
    memcpy(last + 28, &data_size, 4);
    tcg2.formats[agile].status = EFI_INVALID_PARAMETER;
    tcg2.give(sha1_format, 4, address_of(last));
    install_tpm_event_log();
    EXPECT_EQ(fw.count("AllocatePool"), 0u);
    EXPECT_EQ(fw.table(tpm_event_log_table_guid), nullptr);
    expect_clean(fw);
}

TEST(tpm_log_refused, ACryptoAgileLogAbove4GiBFallsBackToTheSha1Log)
{
    fake_firmware fw;
    fake_tcg2 tcg2;
    tcg2.install(fw);
    const uint8_t *log = place(fw, worked_log);
    tcg2.give(agile, four_gib | address_of(log), four_gib | (address_of(log) + worked_last));
    const uint8_t *sha1_log = place(fw, concat({sha1_event(0, 8, 5), sha1_event(7, 13, 17)}));
    tcg2.give(sha1_format, address_of(sha1_log), address_of(sha1_log) + 37);
    install_tpm_event_log();
    EXPECT_EQ(installed_record(fw), record_of(86, 0, sha1_format, sha1_log));
    expect_clean(fw);
}

}  // namespace
