/*
 * Draws random bytes from the firmware's RNG, either straight into a caller's buffer or into a
 * seed table for the kernel. The new table is completed before it is installed, and an earlier
 * seed is wiped only after that, so a failure on the way leaves the earlier table in force. Both
 * routes need boot services and return the lookup's status when there is no RNG.
 */
#include "stub/random_seed.h"

#include "lib/string.h"
#include "stub/data.h"
#include "stub/lib/console.h"
#include "stub/memory.h"

namespace {

EFI_STATUS locate_rng(EFI_RNG_PROTOCOL **rng)
{
    return boot_services()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(rng));
}

void warn_retaining(const random_seed_record *previous)
{
    // Tests the table and not the bytes merged, since an earlier seed over the limit also stays
    // installed after a failure.
    if (previous)
        log_printf(LOG_WARNING "WARNING: Retaining bootloader-supplied seed only\n");
}

}  // namespace

EFI_STATUS read_rng_bytes(uint32_t size, uint8_t *out)
{
    EFI_RNG_PROTOCOL *rng = nullptr;
    EFI_STATUS status = locate_rng(&rng);
    if (status != EFI_SUCCESS)
        return status;
    return rng->GetRNG(rng, nullptr, size, out);
}

EFI_STATUS install_rng_seed_table()
{
    EFI_BOOT_SERVICES *bs = boot_services();
    EFI_RNG_PROTOCOL *rng = nullptr;
    EFI_STATUS status = locate_rng(&rng);
    if (status != EFI_SUCCESS)
        return status;

    // A larger earlier seed is not taken (nor cleared, nor freed): its size
    // word cannot be trusted to bound it.
    auto *previous = static_cast<random_seed_record *>(get_configuration_table(random_seed_table_guid));
    uint32_t previous_bytes = 0;
    if (previous && previous->seed_size <= random_seed_previous_limit)
        previous_bytes = previous->seed_size;
    // An earlier seed of 512 bytes gives a total of 544 and a record of 548 with its size word;
    // one of 513 counts as 0 and gives 32 and 36. The limit also keeps these sums from
    // overflowing.
    uint32_t total = random_seed_new_bytes + previous_bytes;
    uint32_t record_bytes = sizeof(random_seed_record) + total;

    random_seed_record *record = nullptr;
    // An operating system leaves this memory type alone until it is done with the tables, so the
    // seed outlasts boot services.
    status = bs->AllocatePool(EfiACPIReclaimMemory, record_bytes, reinterpret_cast<void **>(&record));
    if (status != EFI_SUCCESS) {
        log_printf(LOG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
        warn_retaining(previous);
        return status;
    }

    status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, random_seed_new_bytes, record->seed_bytes);
    // Only a missing raw algorithm is worth a second call; any other error goes to the cleanup
    // below.
    if (status == EFI_UNSUPPORTED)
        status = rng->GetRNG(rng, nullptr, random_seed_new_bytes, record->seed_bytes);
    if (status == EFI_SUCCESS) {
        record->seed_size = total;
        if (previous_bytes)
            memcpy(record->seed_bytes + random_seed_new_bytes, previous->seed_bytes, previous_bytes);
        // Installing under a GUID already in use replaces the table's pointer but does not free
        // the old table.
        status = bs->InstallConfigurationTable(&random_seed_table_guid, record);
    }
    if (status != EFI_SUCCESS) {
        // No seed bytes are left behind in freed memory.
        memset(record, 0, record_bytes);
        bs->FreePool(record);
        log_printf(LOG_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n");
        warn_retaining(previous);
        return status;
    }

    // The earlier seed now lives on in the new table only.
    if (previous_bytes) {
        // Cleared first, because freed pool may be handed out again at once.
        memset(previous->seed_bytes, 0, previous_bytes);
        bs->FreePool(previous);
    }
    return EFI_SUCCESS;
}
