// Bounded byte cursors (see byte_cursor.h).
#include "foundation/byte_cursor.h"

#include <cstring>

#include "foundation/marshal.h"

// Reads and writes fields at a moving offset within a fixed length, leaving the byte order to the
// marshal functions. The offset moves only once a whole field has been accepted, and the first
// failure sticks. The check here subtracts instead of adding off_ + n, which could wrap for a
// large n; testing failed_ first covers a starting offset past the end, where the subtraction
// itself would wrap. byte_appender has no such limit and grows its vector instead.
bool byte_reader::need(u32 n) {
    if (failed_ || len_ - off_ < n) {
        failed_ = true;
        return false;
    }
    return true;
}

u8 byte_reader::get_u8() {
    if (!need(1)) return 0;
    return data_[off_++];
}

u16 byte_reader::get_u16() {
    if (!need(2)) return 0;
    u16 v = marshal_get_u16(data_ + off_);
    off_ += 2;
    return v;
}

u32 byte_reader::get_u32() {
    if (!need(4)) return 0;
    u32 v = marshal_get_u32(data_ + off_);
    off_ += 4;
    return v;
}

u64 byte_reader::get_u64() {
    if (!need(8)) return 0;
    u64 v = marshal_get_u64(data_ + off_);
    off_ += 8;
    return v;
}

void byte_reader::get_bytes(void* dest, u32 n) {
    if (!need(n)) return;
    // memcpy must not be given null pointers even for zero bytes, so an empty copy is skipped.
    if (n) std::memcpy(dest, data_ + off_, n);
    off_ += n;
}

const u8* byte_reader::take(u32 n) {
    if (!need(n)) return nullptr;
    const u8* p = data_ + off_;
    off_ += n;
    return p;
}

void byte_reader::skip(u32 n) {
    if (need(n)) off_ += n;
}

void byte_reader::get_string(char* dest, u32 dest_size, u32* text_length) {
    // Terminated before any check, so a failed read leaves an empty string rather than old text.
    if (dest_size > 0) dest[0] = '\0';
    if (text_length) *text_length = 0;
    if (failed_) return;
    u32 field = marshal_get_string(dest, dest_size, data_ + off_, len_ - off_);
    if (field == 0) {
        failed_ = true;
        return;
    }
    if (text_length) *text_length = field - MARSHAL_STRING_OVERHEAD;
    off_ += field;
}

const char* byte_reader::take_string(u32* text_length) {
    *text_length = 0;
    // Only checks that the length is there; the offset stays put, because the length counts its
    // own two bytes.
    if (!need(2)) return nullptr;
    u32 field = marshal_get_u16(data_ + off_);
    // The order matters: the minimum keeps field - 1 from wrapping, and need(field) must pass
    // before the last byte is read. For 00 06 'a' 'b' 'c' 00 the field is 6 and its NUL is at off_
    // + 5.
    if (field < MARSHAL_STRING_OVERHEAD || !need(field) || data_[off_ + field - 1] != 0) {
        failed_ = true;
        return nullptr;
    }
    const char* text = reinterpret_cast<const char*>(data_ + off_ + 2);
    *text_length = static_cast<u32>(strnlen(text, field - MARSHAL_STRING_OVERHEAD));
    off_ += field;
    return text;
}

const u8* byte_reader::take_blob(u32* length) {
    *length = 0;
    u32 n = get_u32();
    // If the length could not be read, n is 0, yet take still returns nullptr because the reader
    // has already failed.
    const u8* bytes = take(n);
    if (bytes != nullptr) *length = n;
    return bytes;
}

void byte_reader::get_sized_field(std::vector<u8>* out, u32 minimum) {
    if (!need(2)) return;
    u32 field = marshal_get_u16(data_ + off_);
    // The test against 2 holds even for a smaller minimum: a field shorter than its own length
    // bytes would let a decoding loop stand still.
    if (field < minimum || field < 2 || !need(field)) {
        failed_ = true;
        return;
    }
    if (out) out->insert(out->end(), data_ + off_, data_ + off_ + field);
    off_ += field;
}

// The writer's counterpart of need: a field that does not fit is not written even in part.
bool byte_writer::room(u32 n) {
    if (failed_ || size_ - off_ < n) {
        failed_ = true;
        return false;
    }
    return true;
}

void byte_writer::put_u8(u32 value) {
    if (room(1)) buf_[off_++] = static_cast<u8>(value);
}

void byte_writer::put_u16(u32 value) {
    if (!room(2)) return;
    marshal_put_u16(value, buf_ + off_);
    off_ += 2;
}

void byte_writer::put_u32(u32 value) {
    if (!room(4)) return;
    marshal_put_u32(value, buf_ + off_);
    off_ += 4;
}

void byte_writer::put_u64(u64 value) {
    if (!room(8)) return;
    marshal_put_u64(value, buf_ + off_);
    off_ += 8;
}

void byte_writer::put_bytes(const void* data, u32 n) {
    if (!room(n)) return;
    if (n) std::memcpy(buf_ + off_, data, n);
    off_ += n;
}

void byte_writer::put_string(const char* text) {
    if (failed_) return;
    u32 field = marshal_put_string(text ? text : "", buf_ + off_, size_ - off_);
    if (field == 0) {
        failed_ = true;
        return;
    }
    off_ += field;
}

void byte_writer::finish_record() {
    // The total includes the bytes before the starting offset. A writer started at 2 that puts one
    // u32 reaches 6 and stores 00 06 at the front.
    if (failed_ || off_ > 0xFFFF || size_ < 2) {
        failed_ = true;
        return;
    }
    marshal_put_u16(off_, buf_);
}

void byte_appender::put_u16(u32 value) {
    u8 bytes[2];
    marshal_put_u16(value, bytes);
    out_->insert(out_->end(), bytes, bytes + 2);
}

void byte_appender::put_u32(u32 value) {
    u8 bytes[4];
    marshal_put_u32(value, bytes);
    out_->insert(out_->end(), bytes, bytes + 4);
}

void byte_appender::put_bytes(const void* data, size_t n) {
    const u8* bytes = static_cast<const u8*>(data);
    out_->insert(out_->end(), bytes, bytes + n);
}

void byte_appender::put_string(std::string_view text) {
    // The length counts itself and the closing NUL: "abc" is announced as 6.
    put_u16(static_cast<u32>(text.size() + MARSHAL_STRING_OVERHEAD));
    put_bytes(text.data(), text.size());
    put_u8(0);
}

void byte_appender::put_blob(const std::vector<u8>& bytes) {
    put_u32(static_cast<u32>(bytes.size()));
    put_bytes(bytes.data(), bytes.size());
}
