// UTF-16 units as the stub meets them in load options and "%ls" arguments.
#ifndef TOVRA_STUB_LIB_UTF16_H
#define TOVRA_STUB_LIB_UTF16_H

#include <stdint.h>

inline bool is_high_surrogate(uint32_t unit)
{
    return (unit & 0xFC00) == 0xD800;
}

inline bool is_low_surrogate(uint32_t unit)
{
    return (unit & 0xFC00) == 0xDC00;
}

#endif
