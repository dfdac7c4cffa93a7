// Hexadecimal text (see ipxutil.h).
#include "foundation/ipxutil.h"

// Turns hexadecimal text into bytes and back, handling one digit at a time through a pair of
// lookup functions that answer 255 when the input has no counterpart.
u8 ipxutil_hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<u8>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<u8>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<u8>(c - 'a' + 10);
    return 255;
}

u8 ipxutil_nibble_to_hex(u8 value) {
    if (value <= 9) return static_cast<u8>('0' + value);
    if (value <= 15) return static_cast<u8>('A' + value - 10);
    return 255;
}

void ipxutil_hex_to_bytes(const char* hex_text, u8* dest, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        char high = hex_text[2 * i];
        if (high == '\0') return;
        char low = hex_text[2 * i + 1];
        // A lone last digit writes nothing: "A7C" with count 2 sets dest[0] to 0xA7 and leaves
        // dest[1] as it was.
        if (low == '\0') return;
        dest[i] = static_cast<u8>(ipxutil_hex_digit_value(high) * 16 + ipxutil_hex_digit_value(low));
    }
}

// dest needs room for 2 * count characters; the byte 0x3C becomes '3', 'C'.
void ipxutil_bytes_to_hex(const u8* bytes, char* dest, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        dest[2 * i] = static_cast<char>(ipxutil_nibble_to_hex(static_cast<u8>(bytes[i] >> 4)));
        dest[2 * i + 1] = static_cast<char>(ipxutil_nibble_to_hex(static_cast<u8>(bytes[i] & 0x0F)));
    }
}
