/*
 * Captures the processor's mode and system control word at stub entry and again at exit, in one
 * pool record published as a firmware configuration table. Both functions reach that record
 * through cpu_state_record_ptr, so the first must succeed before the second runs. The first also
 * turns down a processor whose memory model lacks the long-descriptor format, and then withdraws
 * the record.
 */
#include "stub/cpu.h"

#include "boot/cp15.h"
#include "stub/cpu_registers.h"
#include "stub/data.h"
#include "stub/lib/console.h"

namespace {

// ID_MMFR0's VMSA field: 5 and above (as a signed 4-bit number, so 5 to 7)
// have the Long-descriptor format.
constexpr int32_t vmsa_with_lpae = 5;

bool in_hyp_mode(uint32_t cpsr)
{
    return (cpsr & MODE_MASK) == MODE_HYP;
}

// HSCTLR can only be read in HYP mode.
uint32_t control_register(uint32_t cpsr)
{
    return in_hyp_mode(cpsr) ? read_hsctlr() : read_sctlr();
}

cpu_state_record *record()
{
    return reinterpret_cast<cpu_state_record *>(cpu_state_record_ptr);
}

}  // namespace

EFI_STATUS check_cpu_and_install_state_table()
{
    EFI_BOOT_SERVICES *bs = boot_services();
    uint32_t cpsr = read_cpsr();
    uint32_t control = control_register(cpsr);
    log_printf(LOG_INFO "Entering in %s mode with MMU %sabled\n", in_hyp_mode(cpsr) ? "HYP" : "SVC",
               control & SCTLR_M ? "en" : "dis");

    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, sizeof(cpu_state_record),
                                         reinterpret_cast<void **>(&cpu_state_record_ptr));
    if (status != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: allocate_pool() failed\n");
        return status;
    }
    record()->entry_cpsr = cpsr;
    record()->entry_control = control;
    status = bs->InstallConfigurationTable(&cpu_state_table_guid, record());
    if (status != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: install_configuration_table() failed\n");
        bs->FreePool(record());
        return status;
    }

    // The shifts sign-extend the lowest four bits: 5 stays 5, while 0xf becomes -1 and fails the
    // comparison.
    int32_t vmsa = static_cast<int32_t>(read_id_mmfr0() << 28) >> 28;
    if (vmsa >= vmsa_with_lpae)
        return EFI_SUCCESS;
    log_printf(LOG_ERROR "ERROR: This LPAE kernel is not supported by your CPU\n");
    // A null table removes the entry. This must precede FreePool, or the firmware's list would
    // still point at freed memory.
    bs->InstallConfigurationTable(&cpu_state_table_guid, nullptr);
    bs->FreePool(record());
    return EFI_UNSUPPORTED;
}

void record_exit_cpu_state()
{
    uint32_t cpsr = read_cpsr();
    record()->exit_cpsr = cpsr;
    record()->exit_control = control_register(cpsr);
}
