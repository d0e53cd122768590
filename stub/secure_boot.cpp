#include "stub/secure_boot.h"

#include "stub/data.h"
#include "stub/efi.h"
#include "stub/lib/console.h"

namespace {

// One byte of a variable into *value; attributes may be NULL.
EFI_STATUS read_variable_byte(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes, uint8_t *value)
{
    UINTN size = 1;
    return firmware_system_table->RuntimeServices->GetVariable(name, vendor, attributes, &size, value);
}

}  // namespace

uint32_t secure_boot_state()
{
    uint8_t secure_boot = 0;
    EFI_STATUS status = read_variable_byte(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
    if (status == EFI_NOT_FOUND)
        return secure_boot_disabled;
    if (status != EFI_SUCCESS) {
        // A variable larger than one byte lands here too.
        log_printf(LOG_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
        return secure_boot_undetermined;
    }

    // Unreadable, the setup mode counts as off.
    uint8_t setup_mode = 0;
    status = read_variable_byte(u"SetupMode", &EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);
    if (secure_boot == 0 || (status == EFI_SUCCESS && setup_mode == 1))
        return secure_boot_disabled;

    // shim's own switch: only a volatile variable counts, as shim writes it
    // each boot and nothing from an earlier boot may turn validation off.
    UINT32 attributes = 0;
    uint8_t mok_state = 0;
    status = read_variable_byte(u"MokSBStateRT", &shim_variable_guid, &attributes, &mok_state);
    if (status == EFI_SUCCESS && !(attributes & EFI_VARIABLE_NON_VOLATILE) && mok_state == 1)
        return secure_boot_disabled;

    log_printf(LOG_INFO "UEFI Secure Boot is enabled.\n");
    return secure_boot_enabled;
}
