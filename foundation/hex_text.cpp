// Hexadecimal text (see hex_text.h).
#include "foundation/hex_text.h"

// Converts between bytes and hexadecimal text, two digits per byte with the high half first. The
// two loops rest on the single-digit functions, which return 255 for input outside their range.
u8 hex_text_digit_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<u8>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<u8>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<u8>(c - 'a' + 10);
    return 255;
}

u8 hex_text_nibble(u8 value) {
    if (value <= 9) return static_cast<u8>('0' + value);
    if (value <= 15) return static_cast<u8>('A' + value - 10);
    return 255;
}

void hex_text_to_bytes(const char* hex_text, u8* dest, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        char high = hex_text[2 * i];
        // Each digit is checked before the next is read, so text of odd length is not read past
        // its NUL.
        if (high == '\0') return;
        char low = hex_text[2 * i + 1];
        if (low == '\0') return;
        // "1F" gives 1 * 16 + 15 = 31.
        dest[i] = static_cast<u8>(hex_text_digit_value(high) * 16 + hex_text_digit_value(low));
    }
}

void hex_text_from_bytes(const u8* bytes, char* dest, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        dest[2 * i] = static_cast<char>(hex_text_nibble(static_cast<u8>(bytes[i] >> 4)));
        dest[2 * i + 1] = static_cast<char>(hex_text_nibble(static_cast<u8>(bytes[i] & 0x0F)));
    }
}
