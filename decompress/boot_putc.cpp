// This configuration has no console for the boot decompressor: its texts go
// nowhere, and nothing depends on them.
#include "decompress/traps.h"

extern "C" void boot_putc(char) {}
