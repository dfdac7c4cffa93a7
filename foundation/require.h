// Requirement lists: the one-byte requirement codes of a presetup, or the codes
// that this endpoint cannot meet. The list keeps its order; a code may repeat.
#pragma once
#include "foundation/tvntypes.h"

inline constexpr u32 REQUIRE_MAX_CODES = 256;

struct require_desc {
    u32 count;
    u8 codes[REQUIRE_MAX_CODES];
};

require_desc* require_create();
void require_destroy(require_desc* list);
void require_copy(require_desc* dest, const require_desc* source);
// "X%02X " per code, in list order, never more than size bytes with the NUL.
void require_to_text(const require_desc* list, char* buffer, u32 size);
