// Stand-in for the requirement-list module (what status objects and their
// forms use) so that modules written in parallel link; the real module
// replaces this file.
#include <cstdio>
#include <cstring>
#include "foundation/mem.h"
#include "foundation/require.h"

// Keeps a counted array of one-byte codes and converts it to a wire form, back again, and to
// readable text. The wire form is a big-endian u16 length that counts its own two bytes, then the
// codes. Adding, loading and copying hold the count to REQUIRE_MAX_CODES.
static const char SRC_ID[] = "stub_require.cpp r1";

require_desc* require_create() {
    auto* list = static_cast<require_desc*>(mem_alloc(sizeof(require_desc), SRC_ID, __LINE__));
    if (list) list->count = 0;
    return list;
}
void require_destroy(require_desc* list) { mem_free(list); }
tvn_rc require_add(require_desc* list, u8 code) {
    if (list->count >= REQUIRE_MAX_CODES) return TVN_RC_BUFFER_TOO_SMALL;
    list->codes[list->count++] = code;
    return TVN_RC_OKAY;
}
tvn_rc require_to_buffer(const require_desc* list, u8* buffer, u32 buffer_size, u32* bytes_converted) {
    *bytes_converted = 0;
    // Three codes need 5 bytes, beginning 00 05.
    if (list->count > REQUIRE_MAX_CODES || buffer_size < list->count + 2) return TVN_RC_BUFFER_TOO_SMALL;
    u32 length = list->count + 2;
    buffer[0] = static_cast<u8>(length >> 8);
    buffer[1] = static_cast<u8>(length);
    std::memcpy(buffer + 2, list->codes, list->count);
    *bytes_converted = length;
    return TVN_RC_OKAY;
}
tvn_rc require_from_buffer(require_desc* list, const u8* buffer, u32 buffer_size, u32* bytes_converted) {
    *bytes_converted = 0;
    // Emptied before the checks, so a refused form leaves no old codes in the list.
    list->count = 0;
    if (buffer_size < 2) return TVN_RC_PROTOCOL_ERROR;
    u32 length = (static_cast<u32>(buffer[0]) << 8) | buffer[1];
    // A length of 2 is a valid empty list. Bytes beyond length are left alone, and bytes_converted
    // tells the caller where they begin.
    if (length < 2 || length - 2 > REQUIRE_MAX_CODES || length > buffer_size) return TVN_RC_PROTOCOL_ERROR;
    list->count = length - 2;
    std::memcpy(list->codes, buffer + 2, list->count);
    *bytes_converted = length;
    return TVN_RC_OKAY;
}
void require_copy(require_desc* dest, const require_desc* source) {
    dest->count = source->count <= REQUIRE_MAX_CODES ? source->count : REQUIRE_MAX_CODES;
    std::memcpy(dest->codes, source->codes, dest->count);
}
void require_to_text(const require_desc* list, char* buffer, u32 size) {
    if (size == 0) return;
    buffer[0] = '\0';
    u32 used = 0;
    // A code takes four characters plus room for the NUL, so only whole codes appear: size 10
    // holds two, size 5 none.
    for (u32 i = 0; i < list->count && i < REQUIRE_MAX_CODES && used + 5 < size; ++i)
        used += static_cast<u32>(std::snprintf(buffer + used, size - used, "X%02X ", list->codes[i]));
}
