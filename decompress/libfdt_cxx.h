// libfdt for C++ callers: the library's own header has no C++ linkage guard.
#ifndef TOVRA_DECOMPRESS_LIBFDT_CXX_H
#define TOVRA_DECOMPRESS_LIBFDT_CXX_H

extern "C" {
#include <libfdt.h>
}

#endif
