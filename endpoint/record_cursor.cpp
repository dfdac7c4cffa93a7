// Field cursors over a control record (see record_cursor.h).
#include "endpoint/record_cursor.h"

#include <cstring>

#include "foundation/identity.h"
#include "foundation/marshal.h"
#include "foundation/message_numbers.h"
#include "foundation/process_info.h"

static const char SRC_ID[] = "record_cursor.cpp r1";

bool record_reader::need(u32 n) {
    if (failed_ || len_ - off_ < n) {
        failed_ = true;
        return false;
    }
    return true;
}

u8 record_reader::get_u8() {
    if (!need(1)) return 0;
    return rec_[off_++];
}

u16 record_reader::get_u16() {
    if (!need(2)) return 0;
    u16 v = marshal_get_u16(rec_ + off_);
    off_ += 2;
    return v;
}

u32 record_reader::get_u32() {
    if (!need(4)) return 0;
    u32 v = marshal_get_u32(rec_ + off_);
    off_ += 4;
    return v;
}

u64 record_reader::get_u64() {
    if (!need(8)) return 0;
    u64 v = marshal_get_u64(rec_ + off_);
    off_ += 8;
    return v;
}

void record_reader::get_bytes(void* dest, u32 n) {
    if (!need(n)) return;
    std::memcpy(dest, rec_ + off_, n);
    off_ += n;
}

void record_reader::skip(u32 n) {
    if (need(n)) off_ += n;
}

void record_reader::get_string(char* dest, u32 dest_size, u32* text_length) {
    if (dest_size > 0) dest[0] = '\0';
    if (text_length) *text_length = 0;
    if (failed_) return;
    u32 field = marshal_get_string(dest, dest_size, rec_ + off_, len_ - off_);
    if (field == 0) {
        failed_ = true;
        return;
    }
    if (text_length) *text_length = field - MARSHAL_STRING_OVERHEAD;
    off_ += field;
}

void record_reader::get_sized_field(std::vector<u8>* out, u32 minimum) {
    if (!need(2)) return;
    u32 field = marshal_get_u16(rec_ + off_);
    if (field < minimum || field < 2 || !need(field)) {
        failed_ = true;
        return;
    }
    if (out) out->insert(out->end(), rec_ + off_, rec_ + off_ + field);
    off_ += field;
}

bool record_writer::room(u32 n) {
    if (failed_ || size_ - off_ < n) {
        failed_ = true;
        return false;
    }
    return true;
}

void record_writer::put_u8(u32 value) {
    if (room(1)) buf_[off_++] = static_cast<u8>(value);
}

void record_writer::put_u16(u32 value) {
    if (!room(2)) return;
    marshal_put_u16(value, buf_ + off_);
    off_ += 2;
}

void record_writer::put_u32(u32 value) {
    if (!room(4)) return;
    marshal_put_u32(value, buf_ + off_);
    off_ += 4;
}

void record_writer::put_u64(u64 value) {
    if (!room(8)) return;
    marshal_put_u64(value, buf_ + off_);
    off_ += 8;
}

void record_writer::put_bytes(const void* data, u32 n) {
    if (!room(n)) return;
    if (n) std::memcpy(buf_ + off_, data, n);
    off_ += n;
}

void record_writer::put_string(const char* text) {
    if (failed_) return;
    u32 field = marshal_put_string(text ? text : "", buf_ + off_, size_ - off_);
    if (field == 0) {
        failed_ = true;
        return;
    }
    off_ += field;
}

void record_writer::finish_record() {
    if (failed_ || off_ > 0xFFFF || size_ < 2) {
        failed_ = true;
        return;
    }
    marshal_put_u16(off_, buf_);
}

tvn_rc record_cursor_finish(record_writer* writer, u32* length, status_desc* status) {
    writer->finish_record();
    if (writer->failed()) {
        *length = 0;
        return record_cursor_no_room(status, SRC_ID, __LINE__);
    }
    *length = writer->offset();
    return TVN_RC_OKAY;
}

tvn_rc record_cursor_malformed(status_desc* status, const char* source_id, u32 line) {
    return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, source_id, line, "");
}

tvn_rc record_cursor_no_room(status_desc* status, const char* source_id, u32 line) {
    return status_set(status, TVN_RC_BUFFER_TOO_SMALL, MSG_INVALID_BUFFER, source_id, line, "");
}

tvn_rc record_cursor_check_signature_and_identity(record_reader* reader, status_desc* status) {
    u8 signature[IDENTITY_SIGNATURE_SIZE];
    reader->get_bytes(signature, sizeof signature);
    if (reader->failed()) return record_cursor_malformed(status, SRC_ID, __LINE__);
    if (std::memcmp(signature, process_info_get_signature(1), IDENTITY_SIGNATURE_SIZE) != 0)
        return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_BAD_SIGNATURE, SRC_ID, __LINE__, "");
    // The first 32 bytes of the text are compared; a shorter text (its NUL
    // inside those bytes) cannot be ours, and is compared no further than it goes.
    const u8* field = reader->at();
    u32 start = reader->offset();
    reader->get_sized_field(nullptr, MARSHAL_STRING_OVERHEAD);
    if (reader->failed()) return record_cursor_malformed(status, SRC_ID, __LINE__);
    u32 field_length = reader->offset() - start;
    if (field_length - 2 < IDENTITY_COMPARE_LENGTH || process_info_compare_identity(field + 2) != 0)
        return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_BAD_IDENTITY, SRC_ID, __LINE__, "");
    return TVN_RC_OKAY;
}

void record_cursor_put_signature_and_identity(record_writer* writer) {
    writer->put_bytes(process_info_get_signature(1), IDENTITY_SIGNATURE_SIZE);
    writer->put_string(process_info_get_identity_text());
}

u32 record_cursor_record_length(const u8* record, u32 available, u32 minimum, status_desc* status) {
    if (record == nullptr || available < 2) {
        record_cursor_malformed(status, SRC_ID, __LINE__);
        return 0;
    }
    u32 length = marshal_get_u16(record);
    if (length < minimum || length < 3 || length > available) {
        record_cursor_malformed(status, SRC_ID, __LINE__);
        return 0;
    }
    return length;
}
