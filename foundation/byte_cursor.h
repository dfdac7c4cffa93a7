// Bounded byte cursors: the one reader and the writers of the big-endian fields
// (Field forms as in marshal.h) that records, scripts, reports and key
// material carry, for every layer.
//
// byte_reader never reads outside [0, length): each getter first checks that
// the whole field is there and, when it is not, marks the reader failed, a mark
// every later call keeps (getters then return 0 and copy nothing). A decoder can
// thus read a run of fields and refuse the input once, instead of checking each.
// byte_writer likewise writes whole fields below its size or marks itself
// failed and writes nothing more. byte_appender grows a vector and cannot fail.
#pragma once
#include <string_view>
#include <vector>

#include "foundation/basic_types.h"

class byte_reader {
public:
    // Reads bytes [offset, length) of data; an offset past the end fails at once.
    byte_reader(const u8* data, u32 length, u32 offset = 0) : data_(data), len_(length), off_(offset) {
        if (off_ > len_) failed_ = true;
    }
    bool more() const { return !failed_ && off_ < len_; }
    u32 remaining() const { return failed_ ? 0 : len_ - off_; }
    bool failed() const { return failed_; }
    void fail() { failed_ = true; }
    u32 offset() const { return off_; }
    const u8* at() const { return data_ + off_; }

    u8 get_u8();
    u16 get_u16();
    u32 get_u32();
    u64 get_u64();
    // Copies n bytes (nothing on failure).
    void get_bytes(void* dest, u32 n);
    // The next n bytes in place, stepped over; nullptr on failure.
    const u8* take(u32 n);
    void skip(u32 n);
    // A string field cut to dest_size - 1 characters; *text_length, when given,
    // receives the length the text had on the wire.
    void get_string(char* dest, u32 dest_size, u32* text_length = nullptr);
    // A string field in place: its text (NUL-terminated by the field itself)
    // and the characters before the first NUL; nullptr on failure.
    const char* take_string(u32* text_length);
    // A blob field in place: u32 N, then N bytes; nullptr on failure.
    const u8* take_blob(u32* length);
    // A field of u16 length counting itself (at least `minimum`, and at least
    // 2): its bytes, length included, appended to *out when out is given.
    void get_sized_field(std::vector<u8>* out, u32 minimum);

private:
    bool need(u32 n);
    const u8* data_;
    u32 len_;
    u32 off_;
    bool failed_ = false;
};

class byte_writer {
public:
    // Writes into bytes [offset, size) of buffer.
    byte_writer(u8* buffer, u32 size, u32 offset) : buf_(buffer), size_(size), off_(offset) {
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

// Appends fields to a vector, for records and scripts whose size is found by
// writing them.
class byte_appender {
public:
    explicit byte_appender(std::vector<u8>* out) : out_(out) {}
    void put_u8(u32 value) { out_->push_back(static_cast<u8>(value)); }
    void put_u16(u32 value);
    void put_u32(u32 value);
    void put_bytes(const void* data, size_t n);
    // A string field (the text must leave its u16 length room: see marshal.h).
    void put_string(std::string_view text);
    // A blob field: u32 N, then the N bytes.
    void put_blob(const std::vector<u8>& bytes);

private:
    std::vector<u8>* out_;
};
