// The stub's global data with its values at load. Each object has a section
// of its own, which the linker script puts at the object's place in .data.
#include "stub/data.h"

#define STUB_DATA(name) __attribute__((section(".data.stub." #name))) name

extern "C" {
EFI_SYSTEM_TABLE *STUB_DATA(firmware_system_table) = nullptr;
graphics_options STUB_DATA(graphics_option_record) = {};
int32_t STUB_DATA(log_level) = 7;
uint8_t STUB_DATA(opt_nokaslr) = 1;
uint8_t STUB_DATA(soft_reserve_off_flag) = 0;
uint8_t STUB_DATA(opt_noinitrd) = 0;
uint8_t STUB_DATA(opt_nochunk) = 0;
uint8_t STUB_DATA(opt_novamap) = 0;
uint8_t STUB_DATA(opt_disable_pci_dma) = 0;
}
