// The random seed the stub hands the kernel: 32 bytes from the firmware's
// RNG, with the seed an earlier boot stage left, as a configuration table.
#ifndef TOVRA_STUB_RANDOM_SEED_H
#define TOVRA_STUB_RANDOM_SEED_H

#include <stdint.h>

#include "stub/efi.h"

// The table under random_seed_table_guid, in EfiACPIReclaimMemory pool:
// seed_size bytes follow the size word. A boot loader's table has the same
// layout.
struct random_seed_record {
    uint32_t seed_size;
    uint8_t seed_bytes[];
};
static_assert(sizeof(random_seed_record) == 4 && offsetof(random_seed_record, seed_bytes) == 4);

// New bytes in every seed, and the largest earlier seed that is merged.
constexpr uint32_t random_seed_new_bytes = 32;
constexpr uint32_t random_seed_previous_limit = 512;

// size bytes from the firmware's default RNG algorithm into out: the status
// of LocateProtocol or of GetRNG.
EFI_STATUS read_rng_bytes(uint32_t size, uint8_t *out);

// Installs a new seed table: 32 new bytes (the raw algorithm, else the
// default one when the raw one is unsupported), then the earlier table's
// bytes when it has at most 512. The earlier table is cleared and freed once
// the new one is installed; on any failure it stays as it was, and the new
// record is cleared before it is freed. The caller may ignore the status:
// the boot goes on without a seed.
EFI_STATUS install_rng_seed_table();

#endif
