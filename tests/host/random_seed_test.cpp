// The random seed table on the fake firmware, with a fake RNG.
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "stub/random_seed.h"
#include "tests/host/fake_rng.h"
#include "tests/host/stub_test.h"

namespace {

using testing::ElementsAre;
using bytes = std::vector<uint8_t>;

// The console text is compared whole, line ends included. When an earlier seed exists, the failure
// tests expect one of the first two lines followed by retaining_line.
const std::u16string allocation_line = u"EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
const std::u16string obtain_line = u"EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\r\n";
const std::u16string retaining_line = u"EFI stub: WARNING: Retaining bootloader-supplied seed only\r\n";

// What each buffer held when FreePool was called on it: a record must be
// cleared before it is given back, and so must a merged earlier seed.
std::map<const void *, bytes> freed;
// The firmware's own FreePool, which the recording function passes each call on to. A service is a
// plain function pointer and can carry no state, so this and the map live at namespace scope.
decltype(EFI_BOOT_SERVICES::FreePool) real_free_pool;

EFI_STATUS recording_free_pool(void *buffer)
{
    auto &pool = fake_firmware::current->pool;
    auto it = pool.find(buffer);
    // The copy has to be made before the real call, after which the buffer is no longer ours to
    // read. Its length comes from the fake pool's entry, so a pointer that the pool does not know
    // is passed on without being read.
    if (it != pool.end()) {
        auto *p = static_cast<const uint8_t *>(buffer);
        freed[buffer] = bytes(p, p + it->second.size);
    }
    return real_free_pool(buffer);
}

bytes seed_record(const bytes &seed)
{
    // The size word counts the seed alone, not itself: 32 seed bytes make a 36-byte record that
    // starts with 32.
    bytes b(4);
    uint32_t size = static_cast<uint32_t>(seed.size());
    memcpy(b.data(), &size, 4);
    b.insert(b.end(), seed.begin(), seed.end());
    return b;
}

// Records what FreePool finds in each buffer it frees.
void watch_frees(fake_firmware &fw)
{
    // The map outlives a fake_firmware, so entries of an earlier case have to go before the next
    // one counts its frees.
    freed.clear();
    // Call this once for a given firmware. A second call would save recording_free_pool as the
    // real function, and the next free would then call itself without end.
    real_free_pool = fw.boot_services.FreePool;
    fw.boot_services.FreePool = recording_free_pool;
}

bytes bytes_at(const void *p, size_t size)
{
    auto *b = static_cast<const uint8_t *>(p);
    return bytes(b, b + size);
}

// A table that a boot loader left, in pool memory of the firmware's: record
// as it stands (its size word may lie about the bytes behind it).
void *leave_seed(fake_firmware &fw, const bytes &record)
{
    // The allocation follows the bytes given, not the size word: a record claiming 0xFFFFFFFF
    // bytes with 8 behind it occupies just 12.
    void *p = fw.firmware_pool(record.size(), EfiACPIReclaimMemory);
    memcpy(p, record.data(), record.size());
    fw.install_table(random_seed_table_guid, p);
    return p;
}

bytes counting(uint32_t count, uint8_t from)
{
    bytes b(count);
    // The cast wraps at 256, so 512 bytes run through the byte values twice. Neighbouring bytes
    // differ, which makes a shifted or shortened copy show up in a comparison.
    for (uint32_t i = 0; i < count; i++)
        b[i] = static_cast<uint8_t>(from + i);
    return b;
}

// Lists the algorithm of each GetRNG call in order, and on the way checks that the call asked for
// 32 bytes. It therefore suits only tests of the seed table, not those of read_rng_bytes.
std::vector<std::string> rng_algorithms(const fake_firmware &fw)
{
    std::vector<std::string> details;
    for (auto &call : fw.calls_of("Rng.GetRNG")) {
        EXPECT_THAT(call.args, ElementsAre(32u));
        details.push_back(call.detail);
    }
    return details;
}

class random_seed : public stub_test {
  protected:
    // Only the free hook is set up here. The generator is left to the tests to install, since one
    // of them needs a firmware without it.
    void SetUp() override { watch_frees(fw); }

    fake_rng rng;
};

TEST_F(random_seed, WithoutAnEarlierSeed)
{
    rng.install(fw);
    bytes fresh = rng.bytes(32);
    EXPECT_EQ(install_rng_seed_table(), EFI_SUCCESS);
    // The whole sequence of services is fixed, so an additional firmware call or a changed order
    // fails the test. The record is allocated before the generator fills it, and it becomes a
    // table last, when it is complete.
    EXPECT_THAT(fw.services(),
                ElementsAre("LocateProtocol", "AllocatePool", "Rng.GetRNG", "InstallConfigurationTable"));
    EXPECT_THAT(fw.calls_of("AllocatePool")[0].args, ElementsAre(EfiACPIReclaimMemory, 36u));
    EXPECT_THAT(rng_algorithms(fw), ElementsAre("EFI_RNG_ALGORITHM_RAW"));
    auto *record = static_cast<random_seed_record *>(fw.table(random_seed_table_guid));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(bytes_at(record, 36), seed_record(fresh));
    EXPECT_EQ(fw.pool.at(record).size, 36u);
    // The record stays allocated on purpose, because the configuration table now points to it.
    fw.keep(record);
    EXPECT_EQ(fw.output(), u"");
}

TEST(random_seed_merge, AnEarlierSeedOfAtMost512BytesIsMergedThenClearedAndFreed)
{
    // 512 and 513 are the two sides of the limit. 0xFFFFFFFF shows that the size is judged before
    // it is used in a sum: in 32 bits, adding 36 to it would wrap to 35. An empty earlier seed is
    // neither merged nor freed.
    const struct {
        uint32_t seed_size;
        uint32_t stored;  // bytes behind the size word
        bool merged;
    } cases[] = {
        {512, 512, true}, {1, 1, true}, {513, 513, false}, {0xFFFFFFFF, 8, false}, {0, 0, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE("an earlier seed of " + std::to_string(c.seed_size) + " bytes");
        // Each case gets its own firmware and generator, so calls, pool and output start empty.
        // That is also why the leak and fault checks stand inside the loop.
        fake_firmware fw;
        watch_frees(fw);
        fake_rng rng;
        rng.install(fw);
        bytes seed = counting(c.stored, 0x30);
        bytes old = seed_record(seed);
        // Overwrites the true size with the one the case claims; the two differ only in the
        // 0xFFFFFFFF case.
        memcpy(old.data(), &c.seed_size, 4);
        void *previous = leave_seed(fw, old);

        bytes want = rng.bytes(32);
        if (c.merged)
            want.insert(want.end(), seed.begin(), seed.end());
        EXPECT_EQ(install_rng_seed_table(), EFI_SUCCESS);
        EXPECT_THAT(fw.calls_of("AllocatePool")[0].args, ElementsAre(EfiACPIReclaimMemory, 4 + want.size()));
        void *record = fw.table(random_seed_table_guid);
        ASSERT_NE(record, previous);
        EXPECT_EQ(bytes_at(record, fw.pool.at(record).size), seed_record(want));
        fw.keep(record);
        if (c.merged) {
            ASSERT_EQ(freed.count(previous), 1u) << "freed once the new table is in";
            bytes cleared = old;
            memset(cleared.data() + 4, 0, c.stored);
            EXPECT_EQ(freed[previous], cleared) << "seed bytes cleared, the size word kept";
            EXPECT_EQ(fw.pool.count(previous), 0u);
        } else {
            EXPECT_EQ(fw.count("FreePool"), 0u);
            ASSERT_EQ(fw.pool.count(previous), 1u) << "not freed";
            EXPECT_EQ(bytes_at(previous, old.size()), old) << "not cleared";
        }
        EXPECT_EQ(fw.output(), u"");
        EXPECT_THAT(fw.leaks(), testing::IsEmpty());
        EXPECT_THAT(fw.faults, testing::IsEmpty());
    }
}

TEST(random_seed_algorithm, OnlyAnUnsupportedRawAlgorithmIsRetriedWithTheDefault)
{
    // Where the raw call fails with something other than EFI_UNSUPPORTED, the default algorithm is
    // set to succeed. A wrongful retry would then show up as EFI_SUCCESS as well as in the list of
    // algorithms.
    const struct {
        EFI_STATUS raw, by_default;
        EFI_STATUS status;
        std::vector<std::string> algorithms;
    } cases[] = {
        {EFI_UNSUPPORTED, EFI_SUCCESS, EFI_SUCCESS, {"EFI_RNG_ALGORITHM_RAW", "NULL"}},
        {EFI_UNSUPPORTED, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, {"EFI_RNG_ALGORITHM_RAW", "NULL"}},
        {EFI_UNSUPPORTED, EFI_UNSUPPORTED, EFI_UNSUPPORTED, {"EFI_RNG_ALGORITHM_RAW", "NULL"}},
        {EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_DEVICE_ERROR, {"EFI_RNG_ALGORITHM_RAW"}},
        {EFI_NOT_READY, EFI_SUCCESS, EFI_NOT_READY, {"EFI_RNG_ALGORITHM_RAW"}},
        {EFI_INVALID_PARAMETER, EFI_SUCCESS, EFI_INVALID_PARAMETER, {"EFI_RNG_ALGORITHM_RAW"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE("raw " + status_name(c.raw) + ", default " + status_name(c.by_default));
        fake_firmware fw;
        watch_frees(fw);
        fake_rng rng;
        rng.raw_status = c.raw;
        rng.default_status = c.by_default;
        rng.install(fw);
        bytes fresh = rng.bytes(32);
        EXPECT_EQ(install_rng_seed_table(), c.status);
        EXPECT_EQ(rng_algorithms(fw), c.algorithms);
        void *record = fw.table(random_seed_table_guid);
        if (c.status == EFI_SUCCESS) {
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(bytes_at(record, 36), seed_record(fresh));
            fw.keep(record);
            EXPECT_EQ(fw.output(), u"");
        } else {
            EXPECT_EQ(record, nullptr);
            EXPECT_EQ(fw.output(), obtain_line);
            ASSERT_EQ(freed.size(), 1u);
            // All 36 bytes are zero here, size word included, whereas a merged earlier seed keeps
            // its size word.
            EXPECT_EQ(freed.begin()->second, bytes(36, 0)) << "cleared before it was freed";
        }
        EXPECT_THAT(fw.leaks(), testing::IsEmpty());
        EXPECT_THAT(fw.faults, testing::IsEmpty());
    }
}

TEST(random_seed_failure, TheNewRecordIsClearedAndFreedAndTheEarlierSeedStays)
{
    // If AllocatePool fails there is no record to free. In the other rows the record exists and
    // must be cleared and given back, even when it was already filled and only
    // InstallConfigurationTable failed.
    const struct {
        const char *service;
        bool earlier_seed;
        std::u16string lines;
        bool record_freed;
    } cases[] = {
        {"AllocatePool", false, allocation_line, false},
        {"AllocatePool", true, allocation_line + retaining_line, false},
        {"Rng.GetRNG", false, obtain_line, true},
        {"Rng.GetRNG", true, obtain_line + retaining_line, true},
        {"InstallConfigurationTable", false, obtain_line, true},
        {"InstallConfigurationTable", true, obtain_line + retaining_line, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.service) + (c.earlier_seed ? " fails, with an earlier seed" : " fails"));
        fake_firmware fw;
        watch_frees(fw);
        fake_rng rng;
        rng.install(fw);
        bytes old = seed_record(counting(512, 0x40));
        void *previous = c.earlier_seed ? leave_seed(fw, old) : nullptr;
        // EFI_OUT_OF_RESOURCES differs from EFI_UNSUPPORTED, so a failing GetRNG is not retried
        // with the default algorithm.
        fw.fail(c.service, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(install_rng_seed_table(), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(fw.output(), c.lines);
        // previous is null without an earlier seed, so this one check covers both "no table" and
        // "the old table still in place".
        EXPECT_EQ(fw.table(random_seed_table_guid), previous);
        if (previous) {
            ASSERT_EQ(fw.pool.count(previous), 1u);
            EXPECT_EQ(bytes_at(previous, old.size()), old);
        }
        if (c.record_freed) {
            ASSERT_EQ(freed.size(), 1u) << "only the new record";
            // 548 is 4 + 32 + 512: the record had been sized for the merged seed before the
            // failure.
            EXPECT_EQ(freed.begin()->second, bytes(c.earlier_seed ? 548 : 36, 0));
        } else {
            EXPECT_EQ(fw.count("FreePool"), 0u);
        }
        EXPECT_THAT(fw.leaks(), testing::IsEmpty());
        EXPECT_THAT(fw.faults, testing::IsEmpty());
    }
}

TEST_F(random_seed, WithoutTheRngProtocolNothingIsTouched)
{
    // The generator is deliberately not installed. The earlier seed would be small enough to
    // merge, so its survival shows that the function returned before looking at it or printing
    // anything.
    bytes old = seed_record(counting(16, 0x30));
    void *previous = leave_seed(fw, old);
    EXPECT_EQ(install_rng_seed_table(), EFI_NOT_FOUND);
    EXPECT_THAT(fw.services(), ElementsAre("LocateProtocol"));
    EXPECT_EQ(fw.table(random_seed_table_guid), previous);
    EXPECT_EQ(bytes_at(previous, old.size()), old);
    EXPECT_EQ(fw.output(), u"");

    uint8_t out[8] = {};
    EXPECT_EQ(read_rng_bytes(sizeof out, out), EFI_NOT_FOUND);
    EXPECT_EQ(fw.count("Rng.GetRNG"), 0u);
}

TEST_F(random_seed, ReadRngBytesAsksTheDefaultAlgorithm)
{
    rng.install(fw);
    // 17 is not a multiple of the usual word sizes, so a request rounded up on the way would show
    // in the recorded argument.
    bytes want = rng.bytes(17);
    bytes out(17);
    EXPECT_EQ(read_rng_bytes(17, out.data()), EFI_SUCCESS);
    EXPECT_EQ(out, want);
    auto calls = fw.calls_of("Rng.GetRNG");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].detail, "NULL");
    EXPECT_THAT(calls[0].args, ElementsAre(17u));

    // The generator's status comes back as it is, and the console stays empty: the warnings belong
    // to the seed table, not to this call.
    rng.default_status = EFI_NOT_READY;
    EXPECT_EQ(read_rng_bytes(17, out.data()), EFI_NOT_READY);
    EXPECT_EQ(fw.output(), u"");
}

TEST(random_seed_failures, EveryFirmwareCallFailingLeavesNothingBehind)
{
    for (EFI_STATUS raw : {EFI_SUCCESS, EFI_UNSUPPORTED}) {
        SCOPED_TRACE("raw algorithm " + status_name(raw));
        // The body runs once per scenario and builds its own generator and earlier seed each time.
        // A null failure marks the run in which nothing is made to fail, and there the new table
        // must replace the old one.
        unsigned calls = expect_clean_failure_paths([&](fake_firmware &fw, const injected_failure *failure) {
            fake_rng rng;
            rng.raw_status = raw;
            rng.install(fw);
            bytes old = seed_record(counting(512, 0x40));
            void *previous = leave_seed(fw, old);

            EFI_STATUS status = install_rng_seed_table();
            void *table = fw.table(random_seed_table_guid);
            if (!failure) {
                ASSERT_EQ(status, EFI_SUCCESS);
                ASSERT_NE(table, previous);
                fw.keep(table);
                return;
            }
            // The caller sees the status of the failed service unchanged, and the earlier table
            // must be intact wherever the failure struck.
            EXPECT_EQ(status, failure->status);
            EXPECT_EQ(table, previous);
            ASSERT_EQ(fw.pool.count(previous), 1u);
            EXPECT_EQ(bytes_at(previous, old.size()), old);
            // A missing protocol ends the call before the warnings; a later failure has to say
            // that the earlier seed is retained.
            if (failure->service == "LocateProtocol")
                EXPECT_EQ(fw.output(), u"");
            else
                EXPECT_NE(fw.output().find(retaining_line), std::u16string::npos);
        });
        // LocateProtocol, AllocatePool, GetRNG (twice when the raw algorithm
        // is unsupported), InstallConfigurationTable.
        EXPECT_EQ(calls, raw == EFI_SUCCESS ? 4u : 5u);
    }
}

}  // namespace
