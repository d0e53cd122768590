// Files named in the load options, read from the volume the image itself
// was loaded from.
#ifndef TOVRA_STUB_FILES_H
#define TOVRA_STUB_FILES_H

#include <stdint.h>

#include "stub/efi.h"

// Loads every file that the image's raw UTF-16 load options name behind
// prefix (prefix_bytes bytes, compared byte for byte; it may stand inside a
// word, and NUL or line-feed units do not end the search), one after the
// other into one buffer of EfiLoaderData pages: below soft_max_address when
// it is the lower limit and pages are found there, else below
// hard_max_address. A name runs up to a space, line feed or NUL (at most 255
// units), leading slashes and backslashes dropped, slashes turned into
// backslashes.
//
// On success *loaded_address and *loaded_size are the buffer (0 when no file
// was named or all were empty) and the bytes loaded; the caller releases the
// pages with release_pages(*loaded_size, *loaded_address). On failure the
// routine logs the failing step, gives back all it took and writes neither
// output; EFI_INVALID_PARAMETER without any work for a NULL output or a
// negative prefix size. Files that do not fit in a 32-bit buffer together,
// or that the firmware does not deliver in full, fail.
EFI_STATUS load_files_by_option(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *prefix, int32_t prefix_bytes,
                                uint32_t soft_max_address, uint32_t hard_max_address, uint32_t *loaded_address,
                                uint32_t *loaded_size);

#endif
