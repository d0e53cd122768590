// The run-time ABI's division routines: quotients truncate toward zero, the
// remainder takes the dividend's sign, and a zero divisor halts.
#include <stdint.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tests/host/support.h"

extern "C" {
uint32_t __aeabi_uidiv(uint32_t, uint32_t);
// The quotient and remainder come back in two registers, declared here as one 64-bit value: the
// quotient is the low word, the remainder the high one. For 7 / 2 that is 0x0000000100000003.
uint64_t __aeabi_uidivmod(uint32_t, uint32_t);
int32_t __aeabi_idiv(int32_t, int32_t);
uint64_t __aeabi_idivmod(int32_t, int32_t);
}

namespace {

// The divisor must not be zero, because the host's own division gives the expected values; the
// callers skip that case.
void expect_unsigned(uint32_t n, uint32_t d)
{
    uint64_t qr = __aeabi_uidivmod(n, d);
    EXPECT_EQ(__aeabi_uidiv(n, d), n / d) << n << " / " << d;
    EXPECT_EQ(static_cast<uint32_t>(qr), n / d) << n << " / " << d;
    EXPECT_EQ(static_cast<uint32_t>(qr >> 32), n % d) << n << " % " << d;
}

void expect_signed(int32_t n, int32_t d)
{
    // INT32_MIN / -1 overflows in C; the routine gives INT32_MIN, as the
    // instruction of later architectures does.
    bool overflow = n == INT32_MIN && d == -1;
    int32_t q = overflow ? INT32_MIN : n / d;
    // The host may not compute this remainder for the overflowing pair either, so it is given as
    // 0.
    int32_t r = overflow ? 0 : n % d;
    uint64_t qr = __aeabi_idivmod(n, d);
    EXPECT_EQ(__aeabi_idiv(n, d), q) << n << " / " << d;
    EXPECT_EQ(static_cast<int32_t>(qr), q) << n << " / " << d;
    EXPECT_EQ(static_cast<int32_t>(qr >> 32), r) << n << " % " << d;
}

TEST(Divide, EdgeCases)
{
    const uint32_t u[] = {0, 1, 2, 3, 7, 10, 0x7fffffff, 0x80000000, 0x80000001, 0xfffffffe, 0xffffffff};
    for (uint32_t n : u)
        for (uint32_t d : u)
            if (d)
                expect_unsigned(n, d);
    // INT32_MIN and -1 are both in the list, so the overflowing pair is reached.
    const int32_t s[] = {0, 1, -1, 2, -2, 7, -7, INT32_MAX, INT32_MIN, INT32_MIN + 1};
    for (int32_t n : s)
        for (int32_t d : s)
            if (d)
                expect_signed(n, d);
}

TEST(Divide, AgainstTheHostOnRandomOperands)
{
    // The fixed seed gives the same operands on each run.
    std::mt19937 rng(7);
    for (int i = 0; i < 200000; ++i) {
        // The random shifts vary the operands' widths, so that large quotients and dividends below
        // the divisor both occur. A shift can also leave a divisor of 0.
        uint32_t n = rng() >> (rng() % 32), d = rng() >> (rng() % 32);
        if (!d)
            continue;
        expect_unsigned(n, d);
        // An operand is negative here only if its shift was 0 and its top bit is set.
        expect_signed(static_cast<int32_t>(n), static_cast<int32_t>(d));
    }
}

TEST(Divide, ZeroDivisorHalts)
{
    // The unary plus turns each lambda into a plain function pointer, giving the list a single
    // element type.
    for (auto divide : {+[] { __aeabi_uidiv(1, 0); }, +[] { __aeabi_uidivmod(1, 0); },
                        +[] { __aeabi_idiv(-1, 0); }, +[] { __aeabi_idivmod(0, 0); }}) {
        // Clears the output of the previous routine, since the text is compared whole.
        host_image::reset();
        std::string message;
        EXPECT_TRUE(host_image::halts(divide, &message));
        EXPECT_EQ(message, "Attempting division by 0!");
        EXPECT_EQ(host_image::output(), "\n\nAttempting division by 0!\n\n -- System halted");
    }
}

}  // namespace
