// The GUIDs of the UEFI header and of the stub's data against their text
// forms, in which the UEFI and TCG specifications and the kernel give them:
// the first three fields are stored little-endian, the last eight bytes in
// their order.
#include <string.h>

#include <gtest/gtest.h>

#include "stub/data.h"
#include "stub/efi.h"
#include "tests/host/fake_firmware.h"

namespace {

TEST(efi, GuidsAreStoredInTheUefiByteOrder)
{
    const struct {
        const EFI_GUID &guid;
        const char *text;
    } cases[] = {
        {EFI_LOADED_IMAGE_PROTOCOL_GUID, "5b1b31a1-9562-11d2-8e3f-00a0c969723b"},
        {EFI_DEVICE_PATH_PROTOCOL_GUID, "09576e91-6d3f-11d2-8e39-00a0c969723b"},
        {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, "964e5b22-6459-11d2-8e39-00a0c969723b"},
        {EFI_FILE_INFO_ID, "09576e92-6d3f-11d2-8e39-00a0c969723b"},
        {EFI_LOAD_FILE2_PROTOCOL_GUID, "4006c0c1-fcb3-403e-996d-4a6c8724e06d"},
        {EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, "9042a9de-23dc-4a38-96fb-7aded080516a"},
        {EFI_CONSOLE_OUT_DEVICE_GUID, "d3b36f2c-d551-11d4-9a46-0090273fc14d"},
        {EFI_PCI_IO_PROTOCOL_GUID, "4cf5b200-68b8-4ca5-9eec-b23e3f50029a"},
        {EFI_RNG_PROTOCOL_GUID, "3152bca5-eade-433d-862e-c01cdc291f44"},
        {EFI_RNG_ALGORITHM_RAW, "e43176d7-b6e8-4827-b784-7ffdc4b68561"},
        {EFI_TCG2_PROTOCOL_GUID, "607f766c-7455-42be-930b-e4d76db2720f"},
        {EFI_TCG2_FINAL_EVENTS_TABLE_GUID, "1e2ed096-30e2-4254-bd89-863bbef82325"},
        {EFI_PROPERTIES_TABLE_GUID, "880aaca3-4adc-4a04-9079-b747340825e5"},
        {EFI_RT_PROPERTIES_TABLE_GUID, "eb66918a-7eef-402a-842e-931d21c38ae9"},
        {EFI_DTB_TABLE_GUID, "b1b621d5-f19c-41a5-830b-d9152c69aae0"},
        {EFI_GLOBAL_VARIABLE, "8be4df61-93ca-11d2-aa0d-00e098032b8c"},
        {shim_variable_guid, "605dab50-e046-4300-abb6-3dd810dd8b23"},
        {TOVRA_EFI_INITRD_MEDIA_GUID, "5568e427-68fc-4f3d-ac74-ca555231cc68"},
        {random_seed_table_guid, "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"},
        {tpm_event_log_table_guid, "b7799cb0-eca2-4943-9667-1fae07b747fa"},
        {memory_reservation_table_guid, "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2"},
        {cpu_state_table_guid, "ef79e4aa-3c3d-4989-b902-07a943e550d2"},  // stub data
        {screen_info_table_guid, "e03fc20a-85dc-406e-b90e-4ab502371d95"},
    };
    for (auto &c : cases)
        EXPECT_EQ(guid_text(c.guid), c.text);

    // The text form itself, byte by byte, for one of them.
    const uint8_t initrd_bytes[] = {0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                    0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68};
    EXPECT_EQ(memcmp(&TOVRA_EFI_INITRD_MEDIA_GUID, initrd_bytes, 16), 0);
}

}  // namespace
