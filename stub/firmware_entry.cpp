// The image's PE entry point. The firmware boot flow is not part of this
// build yet: started as an EFI application, the image declines with
// EFI_UNSUPPORTED and the firmware goes on with its next boot option.
#include <stdint.h>

extern "C" uint32_t firmware_stub_entry(void *, void *)
{
    return 0x80000003;  // EFI_UNSUPPORTED
}
