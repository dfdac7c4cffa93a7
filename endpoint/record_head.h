// The head that several control records share after their command byte:
// protocol signature 1, then the identity text as a string field. Read once
// here, with every length checked against what was received.
#pragma once
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

// Checks the signature at *offset and the identity string field after it;
// *offset moves past both. A field running past record_length: 14/124; a
// signature that differs: 14/122; an identity text that differs: 14/123.
tvn_rc record_head_check(const u8* record, u32 record_length, u32* offset, status_desc* status,
                         const char* source_id, u32 line);
