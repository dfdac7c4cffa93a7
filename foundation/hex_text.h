// Conversion between bytes and hexadecimal text (upper-case digits).
#pragma once
#include "foundation/basic_types.h"

// 0 to 15 for a hexadecimal digit of either case, 255 for anything else.
u8 hex_text_digit_value(char c);
// '0' to '9' and 'A' to 'F' for 0 to 15, 255 for anything else.
u8 hex_text_nibble(u8 value);
// dest[i] from the digit pair hex_text[2i], hex_text[2i + 1], for i below count;
// stops at the end of the text.
void hex_text_to_bytes(const char* hex_text, u8* dest, u32 count);
// 2 * count upper-case digits, high half first, without a terminating NUL.
void hex_text_from_bytes(const u8* bytes, char* dest, u32 count);
