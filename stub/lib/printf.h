// The stub's bounded formatter: every log line and the command line are made
// with it. Conversions c d i o p s u x X, with the flags "-+ #0", a width and
// a precision (digits or '*') and the qualifiers h, hh, l, ll; "%lc" and
// "%ls" take UTF-16 and write UTF-8. No floating point, no "%n", no division.
#ifndef TOVRA_STUB_LIB_PRINTF_H
#define TOVRA_STUB_LIB_PRINTF_H

#include <stdarg.h>
#include <stdint.h>

// Writes at most size bytes to buf, the last of them a NUL (nothing at all
// when size is 0), and returns the length of the whole output, also of what
// did not fit. A conversion it does not know ends the output there.
uint32_t stub_vsnprintf(char *buf, uint32_t size, const char *fmt, va_list args);
uint32_t stub_snprintf(char *buf, uint32_t size, const char *fmt, ...);

// The four decimal digits of x (at most 9999) into end[-4] .. end[-1].
char *put_4_digits(char *end, uint32_t x);

// The four decimal digits of x % 10000 into end[-4] .. end[-1]; returns
// x / 10000. Exact for x below 1,128,869,999.
uint32_t put_4_digits_divmod(char *end, uint32_t x);

#endif
