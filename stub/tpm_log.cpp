#include "stub/tpm_log.h"

#include "lib/string.h"
#include "stub/data.h"
#include "stub/lib/console.h"
#include "stub/memory.h"
#include "stub/unaligned.h"

namespace {

// TCG_PCR_EVENT, the SHA-1 form, which the log's first event always has.
constexpr uint32_t pcr_event_type = 4;
constexpr uint32_t pcr_event_digest = 8;
constexpr uint32_t pcr_event_digest_bytes = 20;
constexpr uint32_t pcr_event_data_size = 28;
constexpr uint32_t pcr_event_header = 32;

constexpr uint32_t ev_no_action = 3;

// The Spec ID header, the first event's data: its signature, then at 24 the
// number of algorithms, from 28 one {u16 algorithm, u16 digest size} each.
const char spec_id_signature[16] = "Spec ID Event03";
constexpr uint32_t spec_id_algorithm_count = 24;
constexpr uint32_t spec_id_algorithms = 28;

// TCG_PCR_EVENT2, the crypto-agile form: PCR index, type, digest count, then
// the digests and the data size.
constexpr uint32_t pcr_event2_type = 4;
constexpr uint32_t pcr_event2_digest_count = 8;
constexpr uint32_t pcr_event2_digests = 12;

// Whether bytes bytes from p lie below 4 GiB, their end included: firmware
// sizes must not carry a pointer around the address space.
bool addressable(const uint8_t *p, uint64_t bytes)
{
    return reinterpret_cast<uintptr_t>(p) + bytes < four_gib;
}

// The digest size that the Spec ID header's first entry for algorithm gives,
// or -1 when it lists none.
int32_t digest_size(const uint8_t *algorithms, uint32_t count, uint16_t algorithm)
{
    for (uint32_t j = 0; j < count; j++)
        if (read_le16(algorithms + 4 * j) == algorithm)
            return read_le16(algorithms + 4 * j + 2);
    return -1;
}

// The bytes from location to the end of the last entry, when the log can be
// copied: its last entry lies at or after its first, below 4 GiB, and its
// end too.
bool measure_log(uint32_t format, uint64_t location, uint64_t last, uint32_t *size)
{
    if (!last) {
        *size = 0;
        return true;
    }
    if (last < location || last >= four_gib)
        return false;
    const uint8_t *first = at_address(static_cast<uint32_t>(location));
    const uint8_t *last_event = at_address(static_cast<uint32_t>(last));
    uint64_t event_bytes;
    if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2) {
        if (!addressable(last_event, pcr_event_header))
            return false;
        event_bytes = uint64_t{pcr_event_header} + read_le32(last_event + pcr_event_data_size);
    } else {
        event_bytes = crypto_agile_event_size(last_event, first);
    }
    uint64_t total = last - location + event_bytes;
    if (total > UINT32_MAX - tpm_event_log_record_bytes || !addressable(first, total))
        return false;
    *size = static_cast<uint32_t>(total);
    return true;
}

// The bytes of the events that the final-events table holds: as many as the
// low word of NumberOfEvents counts, taken as signed, up to the first that
// sizes 0. Each event after that one would be sized at the same place again
// and add nothing, so the walk stops there; an event that would end past
// 4 GiB ends it too.
uint32_t final_events_size(const uint8_t *first)
{
    auto *table = static_cast<const EFI_TCG2_FINAL_EVENTS_TABLE *>(
        get_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
    if (!table)
        return 0;
    uint64_t offset = 0;
    for (int32_t count = static_cast<int32_t>(table->NumberOfEvents); count > 0; count--) {
        uint64_t size = crypto_agile_event_size(table->Event + offset, first);
        if (!size || !addressable(table->Event, offset + size))
            break;
        offset += size;
    }
    return static_cast<uint32_t>(offset);
}

}  // namespace

uint64_t crypto_agile_event_size(const uint8_t *event, const uint8_t *first)
{
    // The first event must be a Spec ID event whose data holds its header
    // and every algorithm entry it counts.
    if (!addressable(first, pcr_event_header) || read_le32(first) != 0 ||
        read_le32(first + pcr_event_type) != ev_no_action)
        return 0;
    for (uint32_t i = 0; i < pcr_event_digest_bytes; i++)
        if (first[pcr_event_digest + i])
            return 0;
    uint32_t header_bytes = read_le32(first + pcr_event_data_size);
    const uint8_t *header = first + pcr_event_header;
    if (header_bytes < spec_id_algorithms || !addressable(header, header_bytes))
        return 0;
    if (memcmp(header, spec_id_signature, sizeof spec_id_signature))
        return 0;
    uint32_t count = read_le32(header + spec_id_algorithm_count);
    if (!count || count > (header_bytes - spec_id_algorithms) >> 2)
        return 0;

    if (!addressable(event, pcr_event2_digests) || read_le32(event + pcr_event2_digest_count) != count)
        return 0;
    uint64_t at = pcr_event2_digests;
    for (uint32_t i = 0; i < count; i++) {
        if (!addressable(event, at + 2))
            return 0;
        int32_t size = digest_size(header + spec_id_algorithms, count, read_le16(event + at));
        if (size < 0)
            return 0;
        at += 2 + static_cast<uint32_t>(size);
    }
    if (!addressable(event, at + 4))
        return 0;
    uint32_t data_bytes = read_le32(event + at);
    if (read_le32(event + pcr_event2_type) == 0 && data_bytes == 0)
        return 0;  // an empty slot
    return at + 4 + data_bytes;
}

void install_tpm_event_log()
{
    EFI_BOOT_SERVICES *bs = boot_services();
    EFI_TCG2_PROTOCOL *tcg2 = nullptr;
    if (bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&tcg2)) != EFI_SUCCESS)
        return;

    // A log at or above 4 GiB is out of the stub's reach: that format gives
    // no log.
    EFI_PHYSICAL_ADDRESS location = 0, last = 0;
    BOOLEAN truncated = 0;
    uint32_t format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    EFI_STATUS status = tcg2->GetEventLog(tcg2, format, &location, &last, &truncated);
    if (status != EFI_SUCCESS || !location || location >= four_gib) {
        format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
        status = tcg2->GetEventLog(tcg2, format, &location, &last, &truncated);
        if (status != EFI_SUCCESS || !location || location >= four_gib)
            return;
    }
    uint32_t size;
    if (!measure_log(format, location, last, &size))
        return;

    tpm_event_log_record *record = nullptr;
    status = bs->AllocatePool(EfiLoaderData, tpm_event_log_record_bytes + size, reinterpret_cast<void **>(&record));
    if (status != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Unable to allocate memory for event log\n");
        return;
    }
    const uint8_t *first = at_address(static_cast<uint32_t>(location));
    uint32_t final_bytes = format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 ? final_events_size(first) : 0;
    memset(record, 0, tpm_event_log_record_bytes + size);
    record->log_size = size;
    record->final_events_size = final_bytes;
    record->log_format = static_cast<uint8_t>(format);
    memcpy(record->log_bytes, first, size);
    if (bs->InstallConfigurationTable(&tpm_event_log_table_guid, record) != EFI_SUCCESS)
        bs->FreePool(record);
}
