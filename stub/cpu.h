// The processor checks at the start of the firmware path, and the record of
// the processor state that the kernel finds among the configuration tables
// (under cpu_state_table_guid, through cpu_state_record_ptr).
#ifndef TOVRA_STUB_CPU_H
#define TOVRA_STUB_CPU_H

#include <stddef.h>
#include <stdint.h>

#include "stub/efi.h"

// A control word is HSCTLR when the CPSR beside it is in HYP mode, SCTLR
// otherwise.
struct cpu_state_record {
    uint32_t entry_cpsr;     // as the firmware started the stub
    uint32_t entry_control;
    uint32_t exit_cpsr;      // after ExitBootServices
    uint32_t exit_control;
};
static_assert(sizeof(cpu_state_record) == 16);
static_assert(offsetof(cpu_state_record, exit_cpsr) == 8 && offsetof(cpu_state_record, exit_control) == 12);

// Logs the mode and whether the MMU is on, installs the record with its entry
// words (exit words not yet written) and checks for the Long-descriptor
// translation table format. On failure, after its own error line, no table
// stays installed and the record is freed: the status of the failing
// service, or EFI_UNSUPPORTED without LPAE.
EFI_STATUS check_cpu_and_install_state_table();

// Writes the exit words. Only after ExitBootServices has succeeded, and only
// after a successful check: it calls nothing and writes through
// cpu_state_record_ptr untested.
void record_exit_cpu_state();

#endif
