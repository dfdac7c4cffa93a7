// Field cursors over a control record: the one place where the endpoint's record
// codecs step through received bytes and write replies.
//
// record_reader never reads past the record's end: each getter checks that the
// whole field arrived and, when it did not, marks the reader failed, which every
// later call keeps. The codec then refuses the record once (TVN_RC_PROTOCOL_ERROR,
// message 124) instead of checking after each field. record_writer likewise stops
// at the buffer's end and marks itself failed (TVN_RC_BUFFER_TOO_SMALL).
#pragma once
#include <vector>

#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

class record_reader {
public:
    // Reads bytes [offset, length) of record.
    record_reader(const u8* record, u32 length, u32 offset) : rec_(record), len_(length), off_(offset) {
        if (off_ > len_) failed_ = true;
    }
    bool more() const { return !failed_ && off_ < len_; }
    u32 remaining() const { return failed_ ? 0 : len_ - off_; }
    bool failed() const { return failed_; }
    void fail() { failed_ = true; }
    u32 offset() const { return off_; }
    const u8* at() const { return rec_ + off_; }

    u8 get_u8();
    u16 get_u16();
    u32 get_u32();
    u64 get_u64();
    // Copies n bytes (nothing on failure).
    void get_bytes(void* dest, u32 n);
    void skip(u32 n);
    // A string field cut to dest_size - 1 characters; *text_length, when given,
    // receives the length the text had on the wire.
    void get_string(char* dest, u32 dest_size, u32* text_length = nullptr);
    // A field of u16 length counting itself (at least `minimum`): its bytes,
    // length included, appended to *out when out is given.
    void get_sized_field(std::vector<u8>* out, u32 minimum);

private:
    bool need(u32 n);
    const u8* rec_;
    u32 len_;
    u32 off_;
    bool failed_ = false;
};

class record_writer {
public:
    record_writer(u8* buffer, u32 size, u32 offset) : buf_(buffer), size_(size), off_(offset) {
        if (off_ > size_) failed_ = true;
    }
    bool failed() const { return failed_; }
    u32 offset() const { return off_; }

    void put_u8(u32 value);
    void put_u16(u32 value);
    void put_u32(u32 value);
    void put_u64(u64 value);
    void put_bytes(const void* data, u32 n);
    void put_string(const char* text);
    // Writes the offset reached as the record's u16 total length at [0]
    // (fails when it does not fit 16 bits).
    void finish_record();

private:
    bool room(u32 n);
    u8* buf_;
    u32 size_;
    u32 off_;
    bool failed_ = false;
};

// Ends a record written from offset 2 on: its length goes to [0] and *length;
// TVN_RC_BUFFER_TOO_SMALL (message 134, *length 0) when the writer ran out of room.
tvn_rc record_cursor_finish(record_writer* writer, u32* length, status_desc* status);
// TVN_RC_PROTOCOL_ERROR with message 124 into status.
tvn_rc record_cursor_malformed(status_desc* status, const char* source_id, u32 line);
// TVN_RC_BUFFER_TOO_SMALL with message 134 into status.
tvn_rc record_cursor_no_room(status_desc* status, const char* source_id, u32 line);
// Checks protocol signature 1 (4 bytes) and the identity string field at the
// reader: TVN_RC_PROTOCOL_ERROR with 122, 123 or (short) 124.
tvn_rc record_cursor_check_signature_and_identity(record_reader* reader, status_desc* status);
// Writes protocol signature 1 and the identity string field.
void record_cursor_put_signature_and_identity(record_writer* writer);
// Checks the record's own u16 length against what arrived: it must be at least
// minimum and no more than available. Returns the length, or 0 (and the status
// holds 14/124).
u32 record_cursor_record_length(const u8* record, u32 available, u32 minimum, status_desc* status);
