// The TPM event log copy on a fuzzed log and final-events table. Input:
//
//   byte 0      bit 0: the crypto-agile log is refused; 1: it lies at 0;
//               2: the SHA-1 log is refused; 3: the crypto-agile log lies
//               above 4 GiB; 4: the last entry is 0; 5: it lies before the
//               first; 6: there is no final-events table; 7: the last entry
//               lies above 4 GiB
//   byte 1      bit 0: InstallConfigurationTable fails; 1: AllocatePool
//               fails; 2: the SHA-1 log lies above 4 GiB
//   bytes 2-3   the last entry's distance from the first (u16)
//   bytes 4-11  NumberOfEvents (u64)
//   bytes 12-13 the log's length L (u16); then L bytes of log, then the
//               final events
//
// Both formats give the same log memory. A model of the sizing (below)
// says what the record must hold and how far a reader may go: the log and
// the final-events table then lie in exact-size buffers of the firmware's
// that reach that far, zero-filled behind the input, so AddressSanitizer
// stops any read beyond them. Pool requests above 1 MiB fail, as on a
// firmware with little memory. Inputs that would need more than 2 MiB of
// either, or over 4 million byte reads, are skipped. Invariants: the
// installed record (or none), the allocation's size, its one line, every
// buffer given back or handed on, no fault.
#include <string.h>

#include <algorithm>
#include <vector>

#include "stub/tpm_log.h"
#include "tests/fuzz/fuzz.h"
#include "tests/host/fake_tcg2.h"

namespace {

using tcg::bytes;

constexpr uint64_t four_gib = 1ull << 32;
constexpr uint32_t pool_cap = 1 << 20;
constexpr uint64_t area_limit = 2 << 20;
constexpr uint64_t read_budget = 4000000;

struct too_much {};

// Memory as the model sees it: data at address, zeros behind it. It notes
// the furthest byte read.
struct area {
    const bytes &data;
    uint64_t address;
    uint64_t extent = 0;
    uint64_t *reads;

    uint8_t byte(uint64_t offset)
    {
        if (offset >= area_limit || ++*reads > read_budget)
            throw too_much{};
        extent = std::max(extent, offset + 1);
        return offset < data.size() ? data[offset] : 0;
    }
    uint32_t u16(uint64_t offset) { return byte(offset) | byte(offset + 1) << 8; }
    uint32_t u32(uint64_t offset) { return u16(offset) | u16(offset + 2) << 16; }
    void cover(uint64_t bytes)
    {
        if (bytes > area_limit)
            throw too_much{};
        extent = std::max(extent, bytes);
    }
    bool below_4g(uint64_t offset) const { return address + offset < four_gib; }
};

// The size of the crypto-agile event at offset e of ev, against the Spec ID
// event at the start of log.
uint64_t event_size(area &ev, uint64_t e, area &log)
{
    static const char signature[16] = "Spec ID Event03";
    if (!log.below_4g(32) || log.u32(0) != 0 || log.u32(4) != 3)
        return 0;
    for (int i = 8; i < 28; i++)
        if (log.byte(i))
            return 0;
    uint64_t header = log.u32(28);
    if (header < 28 || !log.below_4g(32 + header))
        return 0;
    bool same = true;  // memcmp may read all 16 bytes
    for (int i = 0; i < 16; i++)
        same &= log.byte(32 + i) == static_cast<uint8_t>(signature[i]);
    if (!same)
        return 0;
    uint64_t n = log.u32(56);
    if (n == 0 || 28 + 4 * n > header)
        return 0;
    if (!ev.below_4g(e + 12) || ev.u32(e + 8) != n)
        return 0;
    uint64_t at = 12;
    for (uint64_t i = 0; i < n; i++) {
        if (!ev.below_4g(e + at + 2))
            return 0;
        uint32_t id = ev.u16(e + at);
        at += 2;
        uint64_t j = 0;
        while (j < n && log.u16(60 + 4 * j) != id)
            j++;
        if (j == n)
            return 0;
        at += log.u16(62 + 4 * j);
    }
    if (!ev.below_4g(e + at + 4))
        return 0;
    uint64_t data = ev.u32(e + at);
    if (ev.u32(e + 4) == 0 && data == 0)
        return 0;
    return at + 4 + data;
}

struct input {
    uint8_t control, failures;
    uint64_t last_distance, number_of_events;
    bytes log, table;  // the table with its 16-byte header
};

struct answers {
    fake_tcg2::answer agile, sha1;
};

answers firmware_answers(const input &in, uint64_t log_address)
{
    uint64_t last = log_address + in.last_distance;
    if (in.control & 0x10)
        last = 0;
    else if (in.control & 0x20)
        last = log_address - in.last_distance - 1;
    else if (in.control & 0x80)
        last |= four_gib;
    answers a;
    a.agile = {EFI_SUCCESS, in.control & 2 ? 0 : log_address | (in.control & 8 ? four_gib : 0), last};
    a.sha1 = {EFI_SUCCESS, log_address | (in.failures & 4 ? four_gib : 0), last};
    if (in.control & 1)
        a.agile.status = EFI_INVALID_PARAMETER;
    if (in.control & 4)
        a.sha1.status = EFI_INVALID_PARAMETER;
    return a;
}

struct outcome {
    bool allocated = false;  // AllocatePool was asked, for request bytes
    uint64_t request = 0;
    bool installed = false;
    uint32_t log_size = 0, final_events_size = 0;
    uint8_t format = 0;
};

// What the copy must give, and how far it reads: into log.extent and
// table.extent.
outcome model(const input &in, area &log, area &table)
{
    outcome o;
    answers a = firmware_answers(in, log.address);
    uint64_t location, last;
    if (a.agile.status == EFI_SUCCESS && a.agile.location && a.agile.location < four_gib) {
        o.format = 2;
        location = a.agile.location;
        last = a.agile.last;
    } else if (a.sha1.status == EFI_SUCCESS && a.sha1.location && a.sha1.location < four_gib) {
        o.format = 1;
        location = a.sha1.location;
        last = a.sha1.last;
    } else {
        return o;
    }
    uint64_t total = 0;
    if (last) {
        if (last < location || last >= four_gib)
            return o;
        uint64_t at = last - location;
        uint64_t event;
        if (o.format == 1) {
            if (!log.below_4g(at + 32))
                return o;
            event = 32 + uint64_t{log.u32(at + 28)};
        } else {
            event = event_size(log, at, log);
        }
        total = at + event;
        if (total + 12 > UINT32_MAX || !log.below_4g(total))
            return o;
    }
    o.allocated = true;
    o.request = total + 12;
    if (in.failures & 2 || total + 12 > pool_cap)
        return o;
    if (o.format == 2 && !(in.control & 0x40)) {
        uint64_t offset = 0;
        for (int32_t count = static_cast<int32_t>(in.number_of_events); count > 0; count--) {
            uint64_t size = event_size(table, 16 + offset, log);
            if (!size || !table.below_4g(16 + offset + size))
                break;
            offset += size;
        }
        o.final_events_size = static_cast<uint32_t>(offset);
    }
    log.cover(total);
    o.log_size = static_cast<uint32_t>(total);
    o.installed = !(in.failures & 1);
    return o;
}

decltype(EFI_BOOT_SERVICES::AllocatePool) real_allocate_pool;

EFI_STATUS capped_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer)
{
    if (size <= pool_cap)
        return real_allocate_pool(type, size, buffer);
    fake_call call = fake_firmware::current->enter("AllocatePool", {type, size});
    return call.failed() ? call.status() : call.finish(EFI_OUT_OF_RESOURCES);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 14)
        return 0;
    fuzz_input raw = {data, size};
    input in;
    in.control = raw.byte();
    in.failures = raw.byte();
    in.last_distance = raw.half();
    in.number_of_events = raw.word();
    in.number_of_events |= uint64_t{raw.word()} << 32;
    size_t log_length = std::min<size_t>(raw.half(), raw.size);
    in.log.assign(raw.data, raw.data + log_length);
    in.table = tcg::final_events_table(in.number_of_events, bytes(raw.data + log_length, data + size));

    // How far a reader may go, with the most lenient addresses: the real
    // ones can only stop it sooner.
    uint64_t reads = 0;
    area log_probe{in.log, 0x1000, 0, &reads}, table_probe{in.table, 0x1000, 0, &reads};
    try {
        model(in, log_probe, table_probe);
    } catch (too_much) {
        return 0;
    }

    fake_firmware fw;
    real_allocate_pool = fw.boot_services.AllocatePool;
    fw.boot_services.AllocatePool = capped_allocate_pool;
    bytes log_bytes = in.log, table_bytes = in.table;
    log_bytes.resize(std::max<uint64_t>(log_bytes.size(), log_probe.extent));
    table_bytes.resize(std::max<uint64_t>(table_bytes.size(), table_probe.extent));
    const uint8_t *log_memory = tcg::place(fw, log_bytes);
    if (!(in.control & 0x40))
        fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, tcg::place(fw, table_bytes));

    reads = 0;
    area log_area{in.log, address_of(log_memory), 0, &reads};
    area table_area{in.table, address_of(fw.table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID)), 0, &reads};
    outcome want = model(in, log_area, table_area);
    REQUIRE(log_area.extent <= log_bytes.size() && table_area.extent <= table_bytes.size());

    fake_tcg2 tcg2;
    tcg2.install(fw);
    answers a = firmware_answers(in, address_of(log_memory));
    tcg2.formats[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = a.agile;
    tcg2.formats[EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2] = a.sha1;
    if (in.failures & 1)
        fw.fail("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
    if (in.failures & 2)
        fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);

    install_tpm_event_log();

    auto allocations = fw.calls_of("AllocatePool");
    REQUIRE(allocations.size() == (want.allocated ? 1u : 0u));
    if (want.allocated)
        REQUIRE(allocations[0].args[1] == want.request);
    bool refused = want.allocated && allocations[0].status != EFI_SUCCESS;
    REQUIRE(fw.output() == (refused ? u"EFI stub: ERROR: Unable to allocate memory for event log\r\n" : u""));
    auto *record = static_cast<const uint8_t *>(fw.table(tpm_event_log_table_guid));
    REQUIRE((record != nullptr) == want.installed);
    if (record) {
        bytes expected(12 + want.log_size, 0);
        tcg::put_u32(expected, 0, want.log_size);
        tcg::put_u32(expected, 4, want.final_events_size);
        expected[8] = want.format;
        std::copy(log_bytes.begin(), log_bytes.begin() + want.log_size, expected.begin() + 9);
        REQUIRE(fw.pool.at(const_cast<uint8_t *>(record)).size == expected.size());
        REQUIRE(bytes(record, record + expected.size()) == expected);
        fw.keep(record);
    }
    require_all_given_back(fw);
    globals_at_load.restore();
    return 0;
}
