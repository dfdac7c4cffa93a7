// The signature and identity head of control records.
#include "endpoint/record_head.h"

// Checks the signature and identity head directly on the record bytes, with an offset instead of a
// reader. Each length is tested before the bytes it covers are touched, and refusals carry the
// caller's source id and line.
static const char SRC_ID[] = "record_head.cpp r1";

#include <cstring>

#include "foundation/identity.h"
#include "foundation/marshal.h"
#include "foundation/message_numbers.h"
#include "foundation/process_info.h"

namespace {
constexpr u32 STRING_FIELD_MIN = 3;  // the length bytes and the NUL
}

tvn_rc record_head_check(const u8* record, u32 record_length, u32* offset, status_desc* status,
                         const char* source_id, u32 line) {
    u32 at = *offset;
    // The signature and the field's two length bytes must both be there: from offset 3 that takes
    // a record of at least 9 bytes.
    if (at + IDENTITY_SIGNATURE_SIZE + 2 > record_length)
        return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, source_id, line, nullptr);
    if (std::memcmp(record + at, process_info_get_signature(1), IDENTITY_SIGNATURE_SIZE) != 0)
        return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_BAD_SIGNATURE, source_id, line, nullptr);
    at += IDENTITY_SIGNATURE_SIZE;
    u32 field = marshal_get_u16(record + at);
    // The field length counts its own two bytes and the NUL. The lower bound also keeps the
    // subtraction below from wrapping.
    if (field < STRING_FIELD_MIN || at + field > record_length)
        return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, source_id, line, nullptr);
    // The text must hold the 32 compared bytes; a shorter one cannot match.
    u32 text_length = field - STRING_FIELD_MIN;
    if (text_length < IDENTITY_COMPARE_LENGTH || process_info_compare_identity(record + at + 2) != 0)
        return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_BAD_IDENTITY, source_id, line, nullptr);
    *offset = at + field;
    // *offset has moved on success alone; each refusal above leaves it where the caller set it.
    return TVN_RC_OKAY;
}
