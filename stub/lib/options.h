// The stub's own options on the command line, and the small parsers they are
// made of.
#ifndef TOVRA_STUB_LIB_OPTIONS_H
#define TOVRA_STUB_LIB_OPTIONS_H

#include <stdint.h>

#include "stub/efi.h"

// Sets the option globals from the command line (NULL parses nothing). Works
// on a pool copy of its first 1023 bytes; fails only when that copy cannot be
// had, and then no option is applied.
EFI_STATUS parse_options(const char *cmdline);

// Cuts the token at args (not a blank) into a name and a value (NULL without
// an '=' behind its first byte), writing NULs into the text; the opening
// quotes of the token and of the value, and a closing quote behind either, are
// removed. Returns the start of the next token, or the closing NUL.
char *split_next_param(char *args, char **param, char **value);

char *skip_whitespace(char *text);

// 1 when item is one whole item of the comma-separated list, else 0.
int option_list_contains(const char *list, const char *item);

// 1 unless soft reservations were switched off.
uint8_t soft_reserve_query();

// One number of a comma-separated list with ranges, at *cursor: 0 when there
// is none, 1 for the last, 2 when a comma followed (stepped over), 3 when a
// '-' and the range's end follow (the cursor is left on the '-').
int parse_int_item(const char **cursor, int32_t *out);

// Numbers and ranges ("1-4,7") into ints[1] .. ints[nints - 1], their count
// into ints[0]; nints 0 only counts. The count takes in every number of a
// range, also those without a slot, and stops at INT32_MAX. Returns where the
// parse stopped.
const char *parse_int_list(const char *text, int32_t nints, int32_t *ints);

// A number with an optional K, M, G, T, P or E (either case) behind it.
uint64_t parse_size_with_suffix(const char *text, const char **end);

#endif
