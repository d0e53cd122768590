// The command line, from the UTF-16 load options of the loaded image.
#ifndef TOVRA_STUB_LIB_CMDLINE_H
#define TOVRA_STUB_LIB_CMDLINE_H

#include <stdint.h>

#include "stub/efi.h"

// The longest command line, in UTF-8 bytes without the NUL.
constexpr uint32_t cmdline_max_bytes = 1023;

// The load options up to their first NUL or line feed, as UTF-8 in a pool
// buffer that the caller owns; a longer text is cut before its last blank
// outside double quotes. *cmdline_size gets the buffer's size. NULL when the
// pool allocation fails.
char *load_options_to_cmdline(EFI_LOADED_IMAGE_PROTOCOL *image, int32_t *cmdline_size);

// The hook through which the load options are taken before they are searched;
// it leaves them as they are.
void adjust_load_options(const void **load_options, uint32_t *load_options_size);

#endif
