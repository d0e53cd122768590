// The ARM run-time ABI's 32-bit division routines. ARMv7-A has no divide
// instruction; the compiler calls these for every / and %. The divmod forms
// return the quotient in r0 and the remainder in r1, which the procedure call
// standard gives a 64-bit result.
#include <stdint.h>

#include "decompress/traps.h"

namespace {

struct quotient_remainder {
    uint32_t quotient;
    uint32_t remainder;
};

quotient_remainder divide(uint32_t n, uint32_t d)
{
    quotient_remainder r = {0, n};
    if (n < d)
        return r;
    int shift = __builtin_clz(d) - __builtin_clz(n);
    d <<= shift;
    for (int i = 0; i <= shift; ++i, d >>= 1) {
        r.quotient <<= 1;
        if (r.remainder >= d) {
            r.remainder -= d;
            r.quotient |= 1;
        }
    }
    return r;
}

uint64_t pack(uint32_t quotient, uint32_t remainder)
{
    return quotient | static_cast<uint64_t>(remainder) << 32;
}

uint32_t magnitude(int32_t v)
{
    return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
}

quotient_remainder divide_signed(int32_t n, int32_t d)
{
    quotient_remainder r = divide(magnitude(n), magnitude(d));
    if ((n < 0) != (d < 0))
        r.quotient = 0u - r.quotient;
    if (n < 0)
        r.remainder = 0u - r.remainder;
    return r;
}

}  // namespace

extern "C" {

// A zero divisor ends the boot: there is no sensible quotient to go on with.
int __aeabi_idiv0(int)
{
    division_by_zero_handler();
}

uint32_t __aeabi_uidiv(uint32_t n, uint32_t d)
{
    if (d == 0)
        return __aeabi_idiv0(0);
    return divide(n, d).quotient;
}

uint64_t __aeabi_uidivmod(uint32_t n, uint32_t d)
{
    if (d == 0)
        return __aeabi_idiv0(0);
    quotient_remainder r = divide(n, d);
    return pack(r.quotient, r.remainder);
}

int32_t __aeabi_idiv(int32_t n, int32_t d)
{
    if (d == 0)
        return __aeabi_idiv0(0);
    return static_cast<int32_t>(divide_signed(n, d).quotient);
}

uint64_t __aeabi_idivmod(int32_t n, int32_t d)
{
    if (d == 0)
        return __aeabi_idiv0(0);
    quotient_remainder r = divide_signed(n, d);
    return pack(r.quotient, r.remainder);
}

}  // extern "C"
