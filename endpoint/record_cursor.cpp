// The record codecs' shared refusals and heads (see record_cursor.h).
#include "endpoint/record_cursor.h"

#include <cstring>

#include "foundation/identity.h"
#include "foundation/marshal.h"
#include "foundation/message_numbers.h"
#include "foundation/process_info.h"

// Gives the record codecs one way to refuse, finish and open a record. Readers and writers
// remember a failure, so a run of fields is processed first and checked once at the end. The
// signed-record writer chains the head writer and record_cursor_finish, and the refusals put the
// code and message into the caller's status.
static const char SRC_ID[] = "record_cursor.cpp r1";

tvn_rc record_cursor_finish(byte_writer* writer, u32* length, status_desc* status) {
    writer->finish_record();
    if (writer->failed()) {
        *length = 0;
        return record_cursor_no_room(status, SRC_ID, __LINE__);
    }
    *length = writer->offset();
    return TVN_RC_OKAY;
}

// source_id and line come from the caller, so the status names the place that found the fault and
// not this helper.
tvn_rc record_cursor_malformed(status_desc* status, const char* source_id, u32 line) {
    return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, source_id, line, "");
}

tvn_rc record_cursor_no_room(status_desc* status, const char* source_id, u32 line) {
    return status_set(status, TVN_RC_BUFFER_TOO_SMALL, MSG_INVALID_BUFFER, source_id, line, "");
}

tvn_rc record_cursor_check_signature_and_identity(byte_reader* reader, status_desc* status) {
    u8 signature[IDENTITY_SIGNATURE_SIZE];
    reader->get_bytes(signature, sizeof signature);
    // Must come before the comparison: after a short read the signature array does not hold four
    // received bytes.
    if (reader->failed()) return record_cursor_malformed(status, SRC_ID, __LINE__);
    if (std::memcmp(signature, process_info_get_signature(1), IDENTITY_SIGNATURE_SIZE) != 0)
        return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_BAD_SIGNATURE, SRC_ID, __LINE__, "");
    // The first 32 bytes of the text are compared; a shorter text (its NUL
    // inside those bytes) cannot be ours, and is compared no further than it goes.
    const u8* field = reader->at();
    // Together with the offset after the field this gives its full size, length bytes included.
    u32 start = reader->offset();
    reader->get_sized_field(nullptr, MARSHAL_STRING_OVERHEAD);
    if (reader->failed()) return record_cursor_malformed(status, SRC_ID, __LINE__);
    u32 field_length = reader->offset() - start;
    // Less the two length bytes, a field of 34 leaves 32 bytes to compare, while one of 33 leaves
    // 31 and is refused before the comparison could read past it.
    if (field_length - 2 < IDENTITY_COMPARE_LENGTH || process_info_compare_identity(field + 2) != 0)
        return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_BAD_IDENTITY, SRC_ID, __LINE__, "");
    return TVN_RC_OKAY;
}

// Writes in the order in which record_cursor_check_signature_and_identity reads; change the two
// together.
void record_cursor_put_signature_and_identity(byte_writer* writer) {
    writer->put_bytes(process_info_get_signature(1), IDENTITY_SIGNATURE_SIZE);
    writer->put_string(process_info_get_identity_text());
}

tvn_rc record_cursor_write_signed_u32(u8* buffer, u32 buffer_size, u8 command, u32 value, u32* length,
                                      status_desc* status) {
    byte_writer w(buffer, buffer_size, 2);
    w.put_u8(command);
    record_cursor_put_signature_and_identity(&w);
    w.put_u32(value);
    return record_cursor_finish(&w, length, status);
}

u32 record_cursor_record_length(const u8* record, u32 available, u32 minimum, status_desc* status) {
    if (record == nullptr || available < 2) {
        record_cursor_malformed(status, SRC_ID, __LINE__);
        return 0;
    }
    u32 length = marshal_get_u16(record);
    // The floor of 3 holds even for a smaller minimum, so an accepted record has its command byte
    // and 0 stays free to mean failure. With 10 bytes available, a length of 12 is refused and one
    // of 8 is returned as 8.
    if (length < minimum || length < 3 || length > available) {
        record_cursor_malformed(status, SRC_ID, __LINE__);
        return 0;
    }
    return length;
}
