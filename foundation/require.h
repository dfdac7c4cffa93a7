// Requirement lists: the one-byte requirement codes that a test needs of an
// endpoint, and the capability list of the configuration block.
//
// Wire form: u16 L = count + 2, then the count code bytes.
#pragma once
#include "foundation/tvnrc.h"
#include "foundation/tvntypes.h"

inline constexpr u32 REQUIRE_MAX_CODES = 256;

struct require_desc {
    u32 count;
    u8 codes[REQUIRE_MAX_CODES];
};

require_desc* require_create();
void require_destroy(require_desc* list);
// Appends a code; a full list keeps its codes and the call returns TVN_RC_BUFFER_TOO_SMALL.
tvn_rc require_add(require_desc* list, u8 code);
// Writes the wire form; TVN_RC_BUFFER_TOO_SMALL (nothing written) when it does not fit.
tvn_rc require_to_buffer(const require_desc* list, u8* buffer, u32 buffer_size,
                         u32* bytes_converted);
// Reads a received wire form; TVN_RC_PROTOCOL_ERROR when L is below 2, above
// 2 + REQUIRE_MAX_CODES, or past buffer_size (the list is then empty).
tvn_rc require_from_buffer(require_desc* list, const u8* buffer, u32 buffer_size,
                           u32* bytes_converted);
void require_copy(require_desc* dest, const require_desc* source);
// "X%02X " per code, in list order, never more than size bytes with the NUL.
void require_to_text(const require_desc* list, char* buffer, u32 size);
