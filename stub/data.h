// The firmware boot stub's global data. The stub runs before the image has
// a BSS, so all of it is initialised data in .data, each object at its fixed
// place there (image/image.ld.S places the sections that stub/data.cpp
// defines; tools/image_check.py checks each place and stored value).
#ifndef TOVRA_STUB_DATA_H
#define TOVRA_STUB_DATA_H

#include <stdint.h>

#include "stub/efi.h"
#include "stub/lib/efifb.h"

extern "C" {

// The firmware's system table, stored first by the PE entry; every firmware
// call of the stub goes through it.
extern EFI_SYSTEM_TABLE *firmware_system_table;

extern graphics_options graphics_option_record;

// A log line shows when its level is below this.
extern int32_t log_level;

// Option flags, set by parse_options: 0 or 1.
extern uint8_t opt_nokaslr;
extern uint8_t soft_reserve_off_flag;
extern uint8_t opt_noinitrd;
extern uint8_t opt_nochunk;
extern uint8_t opt_novamap;
extern uint8_t opt_disable_pci_dma;
}

#endif
