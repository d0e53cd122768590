// EFI_TCG2_PROTOCOL for the fake firmware, and TCG event logs to give it.
// GetEventLog answers each log format as the test sets it; calls go through
// the fake's log and failure injection as "Tcg2.GetEventLog" (args: the
// format). Event builders make the two event forms and the Spec ID event;
// place() puts bytes into an exact-size buffer of the firmware's, so that
// AddressSanitizer sees any read past them.
#ifndef TOVRA_TESTS_HOST_FAKE_TCG2_H
#define TOVRA_TESTS_HOST_FAKE_TCG2_H

#include <string.h>

#include <string>
#include <vector>

#include "tests/host/fake_firmware.h"

struct fake_tcg2 {
    EFI_TCG2_PROTOCOL protocol;  // first: the interface the stub gets is the record's
    struct answer {
        EFI_STATUS status = EFI_INVALID_PARAMETER;  // EDK2's answer for a format it does not keep
        uint64_t location = 0;
        uint64_t last = 0;
    };
    answer formats[3];  // by EFI_TCG2_EVENT_LOG_FORMAT, 1 and 2

    fake_tcg2() : protocol{} { protocol.GetEventLog = get_event_log; }
    fake_tcg2(const fake_tcg2 &) = delete;

    void install(fake_firmware &fw)
    {
        fw.install_protocol(fw.add_handle(), EFI_TCG2_PROTOCOL_GUID, &protocol);
    }

    // The format gives the log whose first event is at location and whose
    // last one is at last.
    void give(EFI_TCG2_EVENT_LOG_FORMAT format, uint64_t location, uint64_t last)
    {
        formats[format] = {EFI_SUCCESS, location, last};
    }

    static EFI_STATUS get_event_log(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT format,
                                    EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last,
                                    BOOLEAN *truncated)
    {
        fake_call call = fake_firmware::current->enter("Tcg2.GetEventLog", {format});
        if (call.failed())
            return call.status();
        auto *self = reinterpret_cast<fake_tcg2 *>(This);
        if (format != EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 && format != EFI_TCG2_EVENT_LOG_FORMAT_TCG_2)
            return call.finish(EFI_INVALID_PARAMETER);
        const answer &a = self->formats[format];
        if (a.status != EFI_SUCCESS)
            return call.finish(a.status);
        if (!location || !last || !truncated) {
            fake_firmware::current->faults.push_back("GetEventLog without its three out-values");
            return call.finish(EFI_INVALID_PARAMETER);
        }
        *location = a.location;
        *last = a.last;
        *truncated = 0;
        return call.finish(EFI_SUCCESS);
    }
};
static_assert(offsetof(fake_tcg2, protocol) == 0);

namespace tcg {

using bytes = std::vector<uint8_t>;

struct algorithm {
    uint16_t id;
    uint16_t digest_size;
};
constexpr algorithm sha1 = {0x0004, 20};
constexpr algorithm sha256 = {0x000B, 32};

constexpr uint32_t ev_no_action = 3;
constexpr uint32_t ev_separator = 4;

inline void put_u16(bytes &b, size_t at, uint16_t value)
{
    b[at] = static_cast<uint8_t>(value);
    b[at + 1] = static_cast<uint8_t>(value >> 8);
}

inline void put_u32(bytes &b, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = static_cast<uint8_t>(value >> 8 * i);
}

inline void put_u64(bytes &b, size_t at, uint64_t value)
{
    put_u32(b, at, static_cast<uint32_t>(value));
    put_u32(b, at + 4, static_cast<uint32_t>(value >> 32));
}

inline void append(bytes &to, const bytes &more)
{
    to.insert(to.end(), more.begin(), more.end());
}

// TCG_PCR_EVENT: PCR index, type, a SHA-1 digest of fill bytes, the data size
// and data_size bytes of data.
inline bytes sha1_event(uint32_t pcr, uint32_t type, uint32_t data_size, uint8_t fill = 0x11)
{
    bytes e(32 + data_size, fill);
    put_u32(e, 0, pcr);
    put_u32(e, 4, type);
    put_u32(e, 28, data_size);
    return e;
}

// The Spec ID event that begins a crypto-agile log: a TCG_PCR_EVENT of PCR
// 0, EV_NO_ACTION and a zero digest, whose data is the Spec ID header with
// the algorithms and no vendor data (69 bytes in all for two algorithms).
inline bytes spec_id_event(const std::vector<algorithm> &algorithms)
{
    bytes data(28 + 4 * algorithms.size() + 1, 0);
    memcpy(data.data(), "Spec ID Event03", 16);
    data[21] = 2;  // specVersionMajor
    data[23] = 1;  // uintnSize: 32 bits
    put_u32(data, 24, static_cast<uint32_t>(algorithms.size()));
    for (size_t j = 0; j < algorithms.size(); j++) {
        put_u16(data, 28 + 4 * j, algorithms[j].id);
        put_u16(data, 30 + 4 * j, algorithms[j].digest_size);
    }
    bytes e(32, 0);
    put_u32(e, 4, ev_no_action);
    put_u32(e, 28, static_cast<uint32_t>(data.size()));
    append(e, data);
    return e;
}

// TCG_PCR_EVENT2 with one digest of fill bytes per algorithm, then the data
// size and data_size bytes of data.
inline bytes crypto_agile_event(uint32_t pcr, uint32_t type, const std::vector<algorithm> &digests,
                                uint32_t data_size, uint8_t fill = 0x22)
{
    bytes e(12, 0);
    put_u32(e, 0, pcr);
    put_u32(e, 4, type);
    put_u32(e, 8, static_cast<uint32_t>(digests.size()));
    for (auto &d : digests) {
        size_t at = e.size();
        e.resize(at + 2 + d.digest_size, fill);
        put_u16(e, at, d.id);
    }
    size_t at = e.size();
    e.resize(at + 4 + data_size, fill);
    put_u32(e, at, data_size);
    return e;
}

// The 82-byte event of a log with SHA-1 and SHA-256 digests and 10 bytes of
// data: 12 + (2 + 20) + (2 + 32) + 4 + 10.
inline bytes event_82(uint32_t type = ev_separator, uint8_t fill = 0x22)
{
    return crypto_agile_event(7, type, {sha1, sha256}, 10, fill);
}

// EFI_TCG2_FINAL_EVENTS_TABLE: version 1, NumberOfEvents, the events.
inline bytes final_events_table(uint64_t number_of_events, const bytes &events)
{
    bytes t(16, 0);
    put_u64(t, 0, 1);
    put_u64(t, 8, number_of_events);
    append(t, events);
    return t;
}

// A copy of b in an exact-size pool buffer of the firmware's (at least one
// byte), 8-byte aligned as pool memory is.
inline uint8_t *place(fake_firmware &fw, const bytes &b)
{
    auto *p = static_cast<uint8_t *>(fw.firmware_pool(b.size()));
    if (!b.empty())
        memcpy(p, b.data(), b.size());
    return p;
}

}  // namespace tcg

#endif
