// String and memory routines of the image. The freestanding target has no C
// library, so this header declares the image's own routines; a hosted build
// (the unit tests) takes the C library's and declares only what the C library
// does not have.
#ifndef TOVRA_LIB_STRING_H
#define TOVRA_LIB_STRING_H

#include <stddef.h>
#include <stdint.h>

#if __STDC_HOSTED__
#include <string.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if !__STDC_HOSTED__
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t max);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
char *strstr(const char *text, const char *part);

// Bounds-checked forms: the compiler calls these where it knows the size of
// the destination but not that the copy fits. An overflow halts the machine.
void *__memcpy_chk(void *dst, const void *src, size_t n, size_t dst_size);
void *__memmove_chk(void *dst, const void *src, size_t n, size_t dst_size);
void *__memset_chk(void *dst, int c, size_t n, size_t dst_size);
#endif

// 1 when text begins with prefix (case matters; an empty prefix matches).
int has_prefix(const char *text, const char *prefix);

// Unsigned 64-bit number, base chosen from the text when base is 0 ("0x" and a
// hex digit: 16, a leading '0': 8, else 10). No blanks skipped, no sign read.
// *end, when end is not NULL, gets the first byte not taken.
uint64_t parse_u64(const char *text, const char **end, unsigned base);

// Signed 32-bit number: one leading '-' negates the low 32 bits of parse_u64.
int32_t parse_s32(const char *text, const char **end, unsigned base);

// ISO 8859-1 character classes by byte value.
enum {
    CTYPE_UPPER = 0x01,
    CTYPE_LOWER = 0x02,
    CTYPE_DIGIT = 0x04,
    CTYPE_CONTROL = 0x08,
    CTYPE_PUNCT = 0x10,
    CTYPE_BLANK = 0x20,
    CTYPE_HEX_LETTER = 0x40,
    CTYPE_HARD_BLANK = 0x80,
};
extern const uint8_t ctype_table[256];

#ifdef __cplusplus
}
#endif

#if !__STDC_HOSTED__ && !defined(TOVRA_STRING_IMPLEMENTATION)
// Route the writers through their bounds-checked forms wherever the compiler
// can see the destination's size.
#define TOVRA_FORTIFY extern __inline__ __attribute__((__gnu_inline__, __always_inline__, __artificial__))
#ifdef __cplusplus
extern "C" {
#endif
TOVRA_FORTIFY void *memcpy(void *dst, const void *src, size_t n)
{
    return __builtin___memcpy_chk(dst, src, n, __builtin_object_size(dst, 0));
}
TOVRA_FORTIFY void *memmove(void *dst, const void *src, size_t n)
{
    return __builtin___memmove_chk(dst, src, n, __builtin_object_size(dst, 0));
}
TOVRA_FORTIFY void *memset(void *dst, int c, size_t n)
{
    return __builtin___memset_chk(dst, c, n, __builtin_object_size(dst, 0));
}
#ifdef __cplusplus
}
#endif
#undef TOVRA_FORTIFY
#endif

#endif
