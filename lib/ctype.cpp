// Character classes of ISO 8859-1, by byte value.
#include "lib/string.h"

namespace {
enum : uint8_t {
    C = CTYPE_CONTROL,
    S = CTYPE_CONTROL | CTYPE_BLANK,     // tab, line feed, vertical tab, form feed, return
    H = CTYPE_BLANK | CTYPE_HARD_BLANK,  // space and no-break space
    P = CTYPE_PUNCT,
    D = CTYPE_DIGIT,
    U = CTYPE_UPPER,
    X = CTYPE_UPPER | CTYPE_HEX_LETTER,
    L = CTYPE_LOWER,
    Y = CTYPE_LOWER | CTYPE_HEX_LETTER,
};
}  // namespace

extern "C" const uint8_t ctype_table[256] = {
    C, C, C, C, C, C, C, C, C, S, S, S, S, S, C, C,  // 0x00
    C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, C,  // 0x10
    H, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P,  // 0x20
    D, D, D, D, D, D, D, D, D, D, P, P, P, P, P, P,  // 0x30
    P, X, X, X, X, X, X, U, U, U, U, U, U, U, U, U,  // 0x40
    U, U, U, U, U, U, U, U, U, U, U, P, P, P, P, P,  // 0x50
    P, Y, Y, Y, Y, Y, Y, L, L, L, L, L, L, L, L, L,  // 0x60
    L, L, L, L, L, L, L, L, L, L, L, P, P, P, P, C,  // 0x70
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x80
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x90
    H, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P,  // 0xA0
    P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P,  // 0xB0
    U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U,  // 0xC0
    U, U, U, U, U, U, U, P, U, U, U, U, U, U, U, L,  // 0xD0
    L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L,  // 0xE0
    L, L, L, L, L, L, L, P, L, L, L, L, L, L, L, L,  // 0xF0
};
