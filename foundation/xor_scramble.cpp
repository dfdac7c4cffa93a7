// XOR text (see xor_scramble.h). The module holds no key.
#include "foundation/xor_scramble.h"

#include "foundation/soft_assert.h"

// Turns text into hexadecimal digits by XOR with a repeating key, and back. Both directions step
// through the key in the same way, so a given text position meets the same key byte each time.
// When the buffer is too small, the result is cut at a whole character and still ends in a NUL.
static const char SRC_ID[] = "xor_scramble.cpp r1";

namespace {
const char DIGITS[] = "0123456789ABCDEF";
u8 digit(char c) { return c < 'A' ? static_cast<u8>(c - '0') : static_cast<u8>(c - 'A' + 10); }
}  // namespace

// out must not overlap text, because out[0] is cleared before text is read.
char* xor_scramble_encode(const char* text, const char* key, char* out, u32 out_size) {
    if (out == nullptr || out_size == 0) return out;
    out[0] = '\0';
    SOFT_ASSERT(key != NULL && *key != '\0');
    if (text == nullptr || key == nullptr || *key == '\0') return out;
    const char* k = key;
    u32 pos = 0;
    // Needs room for a digit pair and the NUL: with out_size 4 one pair is written and the NUL
    // lands at index 2.
    for (const char* t = text; *t && pos + 2 < out_size; ++t) {
        // 'A' (0x41) with key byte 'k' (0x6B) gives 0x2A, written as "2A".
        u8 x = static_cast<u8>(static_cast<u8>(*t) ^ static_cast<u8>(*k));
        out[pos++] = DIGITS[x >> 4];
        out[pos++] = DIGITS[x & 0x0F];
        if (*++k == '\0') k = key;
    }
    out[pos] = '\0';
    return out + pos;
}

char* xor_scramble_decode(const char* hex_text, const char* key, char* out, u32 out_size) {
    if (out == nullptr || out_size == 0) return out;
    out[0] = '\0';
    SOFT_ASSERT(key != NULL && *key != '\0');
    if (hex_text == nullptr || key == nullptr || *key == '\0') return out;
    const char* k = key;
    u32 pos = 0;
    // A last digit without a partner is ignored.
    for (const char* h = hex_text; h[0] && h[1] && pos + 1 < out_size; h += 2) {
        u8 x = static_cast<u8>((digit(h[0]) << 4) | (digit(h[1]) & 0x0F));
        out[pos++] = static_cast<char>(x ^ static_cast<u8>(*k));
        if (*++k == '\0') k = key;
    }
    out[pos] = '\0';
    return out + pos;
}
