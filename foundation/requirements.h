// Requirement lists: the one-byte codes of what a test needs of an endpoint.
// A presetup carries one in wire form (u16 L = count + 2, then the codes);
// the endpoint evaluates it against its protocol stacks, its role and two
// setting flags, and keeps the codes it cannot meet.
//
// A list holds at most REQUIRE_MAX_CODES codes. Every reader checks L against
// the bytes it was given and against that limit, and refuses what does not fit.
#pragma once
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"

inline constexpr u32 REQUIRE_MAX_CODES = 256;
inline constexpr u32 REQUIRE_SUMMARY_SIZE = 10;

struct require_desc {
    u32 count;
    u8 codes[REQUIRE_MAX_CODES];
};

require_desc* requirements_create();
void requirements_destroy(require_desc* list);
void requirements_copy(require_desc* dest, const require_desc* source);
// TVN_RC_BUFFER_TOO_SMALL when the list is full (the code is not added).
[[nodiscard]] tvn_rc requirements_add(require_desc* list, u8 code);
// Removes every occurrence; an inner one is replaced by the last code, so the
// order changes. A full list is left as it is.
void requirements_remove(require_desc* list, u8 code);
// TVN_RC_BUFFER_TOO_SMALL when the wire form does not fit (nothing written).
[[nodiscard]] tvn_rc requirements_to_buffer(const require_desc* list, u8* buffer, u32 buffer_size, u32* bytes_converted);
// TVN_RC_PROTOCOL_ERROR for a length below 2, beyond buffer_size or of more
// than 256 codes; the list is then empty and bytes_converted 0.
[[nodiscard]] tvn_rc requirements_from_buffer(require_desc* list, const u8* buffer, u32 buffer_size, u32* bytes_converted);
// "X%02X " per code while the text so far is shorter than size; an item that
// does not fit whole is left out. Always NUL-terminated when size > 0.
void requirements_to_text(const require_desc* list, char* buffer, u32 size);
// Reads a received list (wire form) and leaves in unmet the codes not met.
// setting_flags: flag A in its lowest byte, flag B in the next. Refuses a bad
// list as requirements_from_buffer does (unmet then empty).
[[nodiscard]] tvn_rc requirements_evaluate(require_desc* unmet, const u8* buffer, u32 buffer_size, u32* bytes_converted,
                             u8 as_e1, u8 check_mode, u32 setting_word, u32 setting_flags);
// The 10-byte presetup summary of a list in wire form; refuses a bad list
// (summary then all 0).
[[nodiscard]] tvn_rc requirements_buffer_get_summary(const u8* buffer, u32 buffer_size, u8* summary);
