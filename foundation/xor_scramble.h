// A reversible XOR scrambling of a text with a key that the caller supplies,
// written as upper-case hexadecimal. It hides a text from a casual glance; it is
// not encryption and must not protect anything that matters.
#pragma once
#include "foundation/basic_types.h"

// out receives 2 * strlen(text) digits and a NUL, at most out_size bytes in all;
// returns the position of out's NUL. The key is used cyclically and must not be empty.
char* xor_scramble_encode(const char* text, const char* key, char* out, u32 out_size);
// The inverse of xor_scramble_encode (upper-case digits only).
char* xor_scramble_decode(const char* hex_text, const char* key, char* out, u32 out_size);
