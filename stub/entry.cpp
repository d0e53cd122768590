#include "stub/entry.h"

#include "decompress/libfdt_cxx.h"
#include "lib/string.h"
#include "stub/cpu.h"
#include "stub/data.h"
#include "stub/files.h"
#include "stub/graphics.h"
#include "stub/handover.h"
#include "stub/initrd.h"
#include "stub/lib/cmdline.h"
#include "stub/lib/console.h"
#include "stub/lib/options.h"
#include "stub/memory.h"
#include "stub/placement.h"
#include "stub/random_seed.h"
#include "stub/secure_boot.h"
#include "stub/tpm_log.h"

namespace {

constexpr uint32_t initrd_window = 0x20000000;  // the initrd lies below the kernel's 4 MiB + 512 MiB
constexpr uint32_t initrd_base_mask = ~0x3FFFFFu;
constexpr uint32_t no_limit = 0xFFFFFFFF;

// The option that names device-tree files, in the load options' UTF-16,
// without a terminator.
const CHAR16 dtb_prefix[] = {u'd', u't', u'b', u'='};

// What the flow has taken that a failure before the exit gives back. Each
// starts empty, and giving back an empty one does nothing.
struct taken {
    char *cmdline;
    screen_info_record *screen;
    uint32_t image_address, image_length;
    uint32_t reserve_addr, reserve_length;
    uint32_t dtb_file_address, dtb_file_size;  // apart from the tree: the hand-over overwrites that
    uint32_t initrd_address, initrd_length;
};

// The one way back to the firmware once the command line is taken: the
// initrd, a "dtb=" file, the kernel's image and reservation, the screen
// table and the command line, in that order, as far as they were taken.
EFI_STATUS give_back(const taken &t, EFI_STATUS status)
{
    release_pages(t.initrd_length, t.initrd_address);
    release_pages(t.dtb_file_size, t.dtb_file_address);
    release_pages(t.image_length, t.image_address);
    release_pages(t.reserve_length, t.reserve_addr);
    remove_screen_info_table(t.screen);
    boot_services()->FreePool(t.cmdline);
    return status;
}

// A screen-information table when the firmware has a graphics-output device
// and its set-up succeeds; none otherwise. Never stops the boot.
screen_info_record *set_up_graphics()
{
    UINTN handle_bytes = 0;
    if (boot_services()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &handle_bytes,
                                      nullptr) != EFI_BUFFER_TOO_SMALL)
        return nullptr;
    screen_info_record *record = install_screen_info_table();
    if (record && setup_screen_from_gop(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, handle_bytes) != EFI_SUCCESS) {
        remove_screen_info_table(record);
        record = nullptr;
    }
    return record;
}

// The firmware's properties tables decide how the runtime services are
// mapped: 1:1 when it marks runtime PE data non-executable, not at all when
// it cannot set a virtual map.
void read_firmware_properties()
{
    auto *properties = static_cast<const EFI_PROPERTIES_TABLE *>(get_configuration_table(EFI_PROPERTIES_TABLE_GUID));
    identity_runtime_map =
        properties &&
        (properties->MemoryProtectionAttribute & EFI_PROPERTIES_RUNTIME_MEMORY_PROTECTION_NON_EXECUTABLE_PE_DATA);
    auto *runtime = static_cast<const EFI_RT_PROPERTIES_TABLE *>(get_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID));
    uint32_t supported = runtime ? runtime->RuntimeServicesSupported & EFI_RT_SUPPORTED_ALL : EFI_RT_SUPPORTED_ALL;
    if (!(supported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP))
        opt_novamap = 1;
}

// An empty memory-reservation list for the kernel. Never stops the boot.
void install_memory_reservation_table()
{
    void *record = nullptr;
    if (boot_services()->AllocatePool(EfiLoaderData, sizeof(memory_reservation_record), &record) != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Failed to allocate memreserve entry!\n");
        return;
    }
    memset(record, 0, sizeof(memory_reservation_record));
    if (boot_services()->InstallConfigurationTable(&memory_reservation_table_guid, record) != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Failed to install memreserve config table!\n");
        boot_services()->FreePool(record);  // no table points at it
    }
}

}  // namespace

uint32_t initrd_limit(uint32_t image_address)
{
    uint32_t base = image_address & initrd_base_mask;
    return base > no_limit - initrd_window ? no_limit : base + initrd_window;
}

extern "C" EFI_STATUS firmware_stub_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table)
{
    firmware_system_table = system_table;
    if (system_table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE)
        return EFI_INVALID_PARAMETER;

    EFI_STATUS status = check_cpu_and_install_state_table();
    if (status != EFI_SUCCESS)
        return status;

    EFI_LOADED_IMAGE_PROTOCOL *loaded_image = nullptr;
    status = boot_services()->HandleProtocol(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                             reinterpret_cast<void **>(&loaded_image));
    if (status != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Failed to get loaded image protocol\n");
        return status;
    }

    taken t = {};
    int32_t cmdline_size = 0;
    t.cmdline = load_options_to_cmdline(loaded_image, &cmdline_size);
    if (!t.cmdline) {
        log_printf(LOG_ERROR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
        return EFI_OUT_OF_RESOURCES;
    }
    status = parse_options(t.cmdline);
    if (status != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Failed to parse options\n");
        return give_back(t, status);
    }

    log_printf(LOG_INFO "Booting Tovra Kernel...\n");
    t.screen = set_up_graphics();

    status = place_kernel_image(&t.image_address, &t.image_length, &t.reserve_addr, &t.reserve_length, loaded_image);
    if (status != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Failed to relocate kernel\n");
        return give_back(t, status);
    }

    install_tpm_event_log();

    uint32_t tree_address = 0, tree_size = 0;
    if (secure_boot_state() == secure_boot_disabled) {
        status = load_files_by_option(loaded_image, dtb_prefix, sizeof dtb_prefix, no_limit, no_limit,
                                      &t.dtb_file_address, &t.dtb_file_size);
        if (status != EFI_SUCCESS) {
            log_printf(LOG_ERROR "ERROR: Failed to load device tree!\n");
            return give_back(t, status);
        }
        tree_address = t.dtb_file_address;
        tree_size = t.dtb_file_size;
    } else if (strstr(t.cmdline, "dtb=")) {
        log_printf(LOG_ERROR "ERROR: Ignoring DTB from command line.\n");
    }
    if (tree_address) {
        log_printf(LOG_INFO "Using DTB from command line\n");
    } else {
        tree_address = find_config_table_fdt(&tree_size);
        if (tree_address)
            log_printf(LOG_INFO "Using DTB from configuration table\n");
        else
            log_printf(LOG_INFO "Generating empty DTB\n");
    }

    if (!opt_noinitrd &&
        load_initrd_from_media_path(loaded_image, &t.initrd_address, &t.initrd_length, no_limit,
                                    initrd_limit(t.image_address)) != EFI_SUCCESS)
        log_printf(LOG_ERROR "ERROR: Failed to load initrd!\n");

    install_rng_seed_table();
    read_firmware_properties();
    install_memory_reservation_table();

    handover_result handover = finish_boot_handover(image_handle, &tree_address, t.initrd_address, t.initrd_length,
                                                    t.cmdline, tree_address, tree_size);
    if (handover.stage == handover_exit_failed) {
        // ExitBootServices has been called: the firmware allows nothing but
        // the exit now. No line, no release: what was taken stays taken,
        // and every installed table still points at live memory.
        return handover.status;
    }
    if (handover.stage != handover_done) {
        log_printf(LOG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
        return give_back(t, handover.status);
    }

    record_exit_cpu_state();
    firmware_reentry(t.image_address, tree_address, fdt_totalsize(at_address(tree_address)));
}
