// The decompressor's output hook and halt for the fuzz targets: a halt is a
// crash that libFuzzer reports.
#include <stdio.h>
#include <stdlib.h>

#include "decompress/traps.h"

extern "C" void boot_putc(char)
{
}

extern "C" void boot_halt(const char *message)
{
    fprintf(stderr, "halted: %s\n", message);
    abort();
}
