// A copy of the firmware's TPM event log for the kernel, as a configuration
// table: the measurements made before the kernel started.
#ifndef TOVRA_STUB_TPM_LOG_H
#define TOVRA_STUB_TPM_LOG_H

#include <stdint.h>

#include "stub/efi.h"

// The table under tpm_event_log_table_guid: one EfiLoaderData pool buffer of
// tpm_event_log_record_bytes + log_size bytes, zeroed first, so that the
// three bytes behind the log are 0. Packed, little-endian.
struct __attribute__((packed)) tpm_event_log_record {
    uint32_t log_size;           // bytes of log_bytes
    uint32_t final_events_size;  // bytes of events in the final-events table at the copy; 0 for SHA-1 logs
    uint8_t log_format;          // EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 or _TCG_2
    uint8_t log_bytes[];         // the log from its first event
};
static_assert(sizeof(tpm_event_log_record) == 9);
static_assert(offsetof(tpm_event_log_record, final_events_size) == 4);
static_assert(offsetof(tpm_event_log_record, log_format) == 8);
static_assert(offsetof(tpm_event_log_record, log_bytes) == 9);

constexpr uint32_t tpm_event_log_record_bytes = 12;  // the fields and the three zero bytes

// Copies the crypto-agile log (else the SHA-1 one) and installs the copy.
// Nothing is reported: without a log, or with one that cannot be copied (an
// address at or above 4 GiB, a last entry before the first, a size that
// passes 4 GiB), nothing is installed; only a failed allocation is logged.
void install_tpm_event_log();

// The byte size of the crypto-agile event at event, whose digests the Spec
// ID event at first (the log's first event) describes, or 0 when first is no
// Spec ID event, the event's digests do not match it, the event is an empty
// slot, or its fields would lie past 4 GiB. Reads every field byte by byte.
uint64_t crypto_agile_event_size(const uint8_t *event, const uint8_t *first);

#endif
