// Whether UEFI Secure Boot is in force, from the firmware's variables.
#ifndef TOVRA_STUB_SECURE_BOOT_H
#define TOVRA_STUB_SECURE_BOOT_H

#include <stdint.h>

// The answers of secure_boot_state. Only "disabled" lets the stub take a
// device tree from a file.
constexpr uint32_t secure_boot_undetermined = 1;  // "SecureBoot" could not be read
constexpr uint32_t secure_boot_disabled = 2;
constexpr uint32_t secure_boot_enabled = 3;

// Reads "SecureBoot" and "SetupMode" and, when Secure Boot is on outside
// setup mode, shim's "MokSBStateRT", which turns validation off when it is
// a volatile variable of value 1. Logs an error when "SecureBoot" cannot be
// read, and a line when Secure Boot is enabled; changes nothing.
uint32_t secure_boot_state();

#endif
