// The firmware boot stub's global data, declared from its one list
// (stub/data_objects.h), which gives each object's place in .data and its
// value at load.
#ifndef TOVRA_STUB_DATA_H
#define TOVRA_STUB_DATA_H

#include <stdint.h>

#include "stub/efi.h"
#include "stub/lib/efifb.h"

extern "C" {
#define STUB_OBJECT(name, place, size, type, value) extern type name;
#define STUB_GUID(name, place, ...) extern const EFI_GUID name;
#include "stub/data_objects.h"
#undef STUB_OBJECT
#undef STUB_GUID
}

// The firmware's boot services, through the system table that the entry
// stored first.
inline EFI_BOOT_SERVICES *boot_services()
{
    return firmware_system_table->BootServices;
}

#endif
