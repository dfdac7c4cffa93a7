// Big-endian marshalling on memory buffers and on file objects. The memory forms
// are byte by byte, so they do not depend on the machine's byte order, and they
// allocate nothing except where a reader hands out a copy.
#include "foundation/marshal.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "foundation/file.h"
#include "foundation/memory.h"
#include "foundation/message_numbers.h"
#include "foundation/soft_assert.h"

// Converts integers, strings, blobs and doubles to and from their field forms, in memory or
// through a file object. The wider forms rest on the narrower: a u64 is two u32 halves, a string
// starts with a u16, a blob with a u32, and a double travels as string text. Memory readers check
// a length against the available bytes before copying and report 0 on a malformed field, while
// file functions return codes and fill the status. No state is kept between calls, so a file's
// position alone decides which field comes next.
static const char SRC_ID[] = "marshal.cpp r1";

// Room for a double's exponent form: sign, digit, point, 16 digits, "e+308", NUL.
static constexpr u32 DOUBLE_TEXT_SIZE = 32;
static constexpr u32 DOUBLE_READ_TEXT_MEMORY = 128;
// Exactly the longest "%.16e" text, 24 characters as in "-1.7976931348623157e+308", plus the NUL.
static constexpr u32 DOUBLE_READ_TEXT_FILE = 25;

// Bits above the low 16 are dropped, so callers must bring a value that fits; 0x1234 is stored as
// 12 34.
void marshal_put_u16(u32 value, u8* buffer) {
    buffer[0] = static_cast<u8>(value >> 8);
    buffer[1] = static_cast<u8>(value);
}

u16 marshal_get_u16(const u8* buffer) {
    return static_cast<u16>((buffer[0] << 8) | buffer[1]);
}

void marshal_put_u32(u32 value, u8* buffer) {
    buffer[0] = static_cast<u8>(value >> 24);
    buffer[1] = static_cast<u8>(value >> 16);
    buffer[2] = static_cast<u8>(value >> 8);
    buffer[3] = static_cast<u8>(value);
}

u32 marshal_get_u32(const u8* buffer) {
    // Each byte is widened to u32 before the shift, because a byte promoted to signed int could
    // not hold a top byte of 0x80 or more after a shift by 24.
    return (static_cast<u32>(buffer[0]) << 24) | (static_cast<u32>(buffer[1]) << 16) |
           (static_cast<u32>(buffer[2]) << 8) | static_cast<u32>(buffer[3]);
}

// The high half goes first, which keeps the whole eight bytes in one descending order; the result
// is the constant size, for advancing a cursor.
u32 marshal_put_u64(u64 value, u8* buffer) {
    marshal_put_u32(static_cast<u32>(value >> 32), buffer);
    marshal_put_u32(static_cast<u32>(value), buffer + 4);
    return 8;
}

u64 marshal_get_u64(const u8* buffer) {
    return (static_cast<u64>(marshal_get_u32(buffer)) << 32) | marshal_get_u32(buffer + 4);
}

u32 marshal_put_string(const char* text, u8* buffer, u32 buffer_size) {
    std::size_t n = std::strlen(text);
    // The text limit is tested first, so the sum and the later cast to u32 stay small. The longest
    // text gives 65532 + 3 = 65535, the largest value the u16 length can hold.
    if (n > MARSHAL_STRING_MAX_TEXT || n + MARSHAL_STRING_OVERHEAD > buffer_size) return 0;
    u32 field = static_cast<u32>(n) + MARSHAL_STRING_OVERHEAD;
    marshal_put_u16(field, buffer);
    std::memcpy(buffer + 2, text, n);
    buffer[2 + n] = 0;
    return field;
}

// The length of the well-formed string field at buffer, or 0.
static u32 string_field_length(const u8* buffer, u32 available) {
    // The minimum also guarantees that both length bytes may be read. For 00 05 'a' 'b' 00 the
    // field is 5 and the byte at index 4 must be the NUL; with only 4 bytes available the result
    // is 0.
    if (buffer == nullptr || available < MARSHAL_STRING_OVERHEAD) return 0;
    u32 field = marshal_get_u16(buffer);
    if (field < MARSHAL_STRING_OVERHEAD || field > available) return 0;
    if (buffer[field - 1] != 0) return 0;
    return field;
}

u32 marshal_get_string(char* dest, u32 dest_size, const u8* buffer, u32 available) {
    u32 field = string_field_length(buffer, available);
    // A zero dest_size returns before dest is touched, so a caller can use it to validate or step
    // over a field.
    if (dest_size == 0) return field;
    u32 n = 0;
    if (field != 0) {
        n = field - MARSHAL_STRING_OVERHEAD;
        // Only the copy shrinks, not the returned length: a 10-character text read into 4 bytes
        // keeps 3 characters plus the NUL and still returns 13.
        if (n > dest_size - 1) n = dest_size - 1;
        std::memcpy(dest, buffer + 2, n);
    }
    dest[n] = 0;
    return field;
}

u32 marshal_get_string_alloc(char** text, const u8* buffer, u32 available) {
    *text = nullptr;
    u32 field = string_field_length(buffer, available);
    if (field == 0) return 0;
    // The size covers text and NUL, since only the two length bytes are left out. On a failed
    // allocation the field length is still returned, so callers must test *text as well as the
    // result.
    auto* copy = static_cast<char*>(memory_alloc(field - 2, SRC_ID, __LINE__));
    if (copy != nullptr) {
        std::memcpy(copy, buffer + 2, field - 2);
        *text = copy;
    }
    return field;
}

// The data length of the complete blob field at buffer; false when it runs past the data.
static bool blob_field_length(const u8* buffer, u32 available, u32* n) {
    if (buffer == nullptr || available < 4) return false;
    *n = marshal_get_u32(buffer);
    // Subtracting from available avoids a wrap: with N = 0xFFFFFFFF, N + 4 would become 3 and pass
    // the test. The check above keeps available - 4 from going below zero.
    return *n <= available - 4;
}

static void blob_copy_out(u8** data, const u8* bytes, u32 n) {
    // An empty blob leaves *data as it was, so the caller should set it before the call if it will
    // look at the pointer or free it afterwards.
    if (n == 0) return;
    auto* copy = static_cast<u8*>(memory_alloc(n, SRC_ID, __LINE__));
    if (copy != nullptr) std::memcpy(copy, bytes, n);
    *data = copy;
}

u32 marshal_get_blob(u8** data, u32* length, const u8* buffer, u32 available) {
    u32 n = 0;
    *length = 0;
    if (!blob_field_length(buffer, available, &n)) return 0;
    *length = n;
    blob_copy_out(data, buffer + 4, n);
    // The sum cannot wrap, because the length check has proved that N + 4 is at most available.
    return n + 4;
}

u32 marshal_get_blob_ex(u8** data, u32* length, const u8* buffer, u32 available) {
    return marshal_get_blob(data, length, buffer, available) == 0 ? 0 : *length;
}

u32 marshal_put_blob(const u8* data, u32 length, u8* buffer, u32 buffer_size) {
    // The first test must come first, as buffer_size - 4 would wrap to a huge number for a buffer
    // below 4 bytes.
    if (buffer_size < 4 || length > buffer_size - 4) return 0;
    marshal_put_u32(length, buffer);
    if (length != 0) std::memcpy(buffer + 4, data, length);
    return length + 4;
}

// std::to_chars writes no terminator, so one byte of the buffer is held back for the NUL; a
// conversion error yields the empty text. The value 1.5 becomes "1.5000000000000000e+00", 22
// characters, hence a 25-byte field.
static void double_to_text(double value, char* text) {
    // "%.16e": the precision is part of the field form that peers parse.
    auto result = std::to_chars(text, text + DOUBLE_TEXT_SIZE - 1, value,
                                std::chars_format::scientific, 16);
    *(result.ec == std::errc() ? result.ptr : text) = 0;
}

// Converts the whole text; false when characters follow the number.
static bool text_to_double(const char* text, double* value) {
    char* end = nullptr;
    double v = std::strtod(text, &end);
    // strtod stops at the first character it cannot use, so "1.5x" leaves end at 'x' and is
    // refused. The empty text passes as 0.0, because end then points at its NUL.
    if (end == nullptr || *end != 0) {
        *value = 0.0;
        return false;
    }
    *value = v;
    return true;
}

u32 marshal_put_double(double value, u8* buffer, u32 buffer_size) {
    if (buffer == nullptr) return 0;
    char text[DOUBLE_TEXT_SIZE];
    double_to_text(value, text);
    return marshal_put_string(text, buffer, buffer_size);
}

u32 marshal_get_double(double* value, const u8* buffer, u32 available) {
    *value = 0.0;
    if (buffer == nullptr) return 0;
    char text[DOUBLE_READ_TEXT_MEMORY];
    u32 field = marshal_get_string(text, sizeof text, buffer, available);
    // The conversion result is dropped on purpose of the interface: bad text shows only as 0.0,
    // and the returned length still lets the caller move past the field.
    if (field != 0) text_to_double(text, value);
    return field;
}

// ---- file primitives ----

tvn_rc marshal_write_u16(u32 value, file_desc* file, status_desc* status) {
    u8 bytes[2];
    marshal_put_u16(value, bytes);
    return file_write(file, bytes, sizeof bytes, status);
}

tvn_rc marshal_write_u32(u32 value, file_desc* file, status_desc* status) {
    u8 bytes[4];
    marshal_put_u32(value, bytes);
    return file_write(file, bytes, sizeof bytes, status);
}

tvn_rc marshal_write_string(const char* text, file_desc* file, status_desc* status) {
    std::size_t n = std::strlen(text);
    if (n > MARSHAL_STRING_MAX_TEXT)
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, "");
    // Length and text are two separate writes, so a failure of the second comes after the length
    // has already been handed to the file.
    tvn_rc rc = marshal_write_u16(static_cast<u32>(n) + MARSHAL_STRING_OVERHEAD, file, status);
    if (rc != TVN_RC_OKAY) return rc;
    return file_write(file, text, static_cast<u32>(n) + 1, status);
}

tvn_rc marshal_write_bytes(const void* data, u32 length, file_desc* file, status_desc* status) {
    if (length == 0) return TVN_RC_OKAY;
    return file_write(file, data, length, status);
}

tvn_rc marshal_write_byte(u8 value, file_desc* file, status_desc* status) {
    return file_write(file, &value, 1, status);
}

tvn_rc marshal_write_double(double value, file_desc* file, status_desc* status) {
    char text[DOUBLE_TEXT_SIZE];
    double_to_text(value, text);
    return marshal_write_string(text, file, status);
}

// Zero is also a legitimate value, so only *rc tells a failure apart. Each call overwrites *rc,
// which must therefore be tested before the next read.
u16 marshal_read_u16(tvn_rc* rc, file_desc* file, status_desc* status) {
    u8 bytes[2];
    *rc = file_read(file, sizeof bytes, bytes, status);
    return *rc == TVN_RC_OKAY ? marshal_get_u16(bytes) : 0;
}

u32 marshal_read_u32(tvn_rc* rc, file_desc* file, status_desc* status) {
    u8 bytes[4];
    *rc = file_read(file, sizeof bytes, bytes, status);
    return *rc == TVN_RC_OKAY ? marshal_get_u32(bytes) : 0;
}

u8 marshal_read_byte(tvn_rc* rc, file_desc* file, status_desc* status) {
    u8 value = 0;
    *rc = file_read(file, 1, &value, status);
    return *rc == TVN_RC_OKAY ? value : 0;
}

tvn_rc marshal_read_bytes(void* dest, u32 length, file_desc* file, status_desc* status) {
    if (length == 0) return TVN_RC_OKAY;
    return file_read(file, length, dest, status);
}

// Takes the line from the caller, so the status carries the place of the check that failed rather
// than this helper's.
static tvn_rc malformed_field(status_desc* status, u32 line) {
    return status_set(status, TVN_RC_ERROR, MSG_FILE_SHORT_READ, SRC_ID, line, "");
}

// Reads and drops `count` bytes of a field whose last byte must be NUL.
static tvn_rc skip_field_rest(u32 count, u32 chunk_size, file_desc* file, status_desc* status) {
    auto* scratch = static_cast<u8*>(memory_alloc(chunk_size, SRC_ID, __LINE__));
    if (scratch == nullptr)
        return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
    tvn_rc rc = TVN_RC_OKAY;
    u8 last = 0;
    while (count > 0 && rc == TVN_RC_OKAY) {
        u32 part = count < chunk_size ? count : chunk_size;
        rc = file_read(file, part, scratch, status);
        // Overwritten by each chunk, so after the loop it holds the final byte of the field, the
        // one that must be NUL.
        if (rc == TVN_RC_OKAY) last = scratch[part - 1];
        count -= part;
    }
    memory_free(scratch);
    if (rc == TVN_RC_OKAY && last != 0) rc = malformed_field(status, __LINE__);
    return rc;
}

tvn_rc marshal_read_string(char* dest, u32 dest_size, file_desc* file, status_desc* status) {
    SOFT_ASSERT(dest != nullptr);
    SOFT_ASSERT(dest_size > 0);
    tvn_rc rc = TVN_RC_OKAY;
    u32 field = marshal_read_u16(&rc, file, status);
    if (rc != TVN_RC_OKAY) return rc;
    if (field < MARSHAL_STRING_OVERHEAD) return malformed_field(status, __LINE__);
    u32 n = field - MARSHAL_STRING_OVERHEAD;
    // Without a destination the text and its NUL, n + 1 bytes, are still consumed, which leaves
    // the file at the next field.
    if (dest == nullptr || dest_size == 0) return skip_field_rest(n + 1, 1024, file, status);

    // n < dest_size means that text and NUL fit together, so both are read in one call.
    if (n < dest_size) {
        rc = file_read(file, n + 1, dest, status);
        if (rc != TVN_RC_OKAY) {
            dest[0] = 0;
            return rc;
        }
        if (dest[n] != 0) {
            // The NUL is forced in before the error is returned, so dest is a terminated string
            // even then.
            dest[n] = 0;
            return malformed_field(status, __LINE__);
        }
        return TVN_RC_OKAY;
    }

    // The text does not fit: keep its head, mark the cut, consume the rest.
    rc = file_read(file, dest_size, dest, status);
    if (rc != TVN_RC_OKAY) {
        dest[0] = 0;
        return rc;
    }
    if (dest_size >= 4) {
        // Copies the three dots and the literal's NUL over the last four bytes. With dest_size 8
        // and a 20-character text, 8 bytes are read, 4 characters survive, and 20 + 1 - 8 = 13
        // bytes remain to be skipped.
        std::memcpy(dest + dest_size - 4, "...", 4);
    } else {
        std::memset(dest, '.', dest_size - 1);
        dest[dest_size - 1] = 0;
    }
    // dest already holds the shortened text here, yet a short read or a missing NUL in the
    // remainder still fails the call.
    return skip_field_rest(n + 1 - dest_size, dest_size, file, status);
}

tvn_rc marshal_read_string_alloc(char** text, file_desc* file, status_desc* status) {
    tvn_rc rc = TVN_RC_OKAY;
    u32 field = marshal_read_u16(&rc, file, status);
    if (rc != TVN_RC_OKAY) return rc;
    if (field < MARSHAL_STRING_OVERHEAD) return malformed_field(status, __LINE__);
    auto* copy = static_cast<char*>(memory_alloc(field - 2, SRC_ID, __LINE__));
    if (copy == nullptr)
        return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
    rc = file_read(file, field - 2, copy, status);
    if (rc != TVN_RC_OKAY) {
        memory_free(copy);
        return rc;
    }
    // The allocation has field - 2 bytes, so its last index is field - 3: a field of 5 holds 3
    // bytes and the NUL belongs at index 2.
    if (copy[field - 3] != 0) {
        memory_free(copy);
        return malformed_field(status, __LINE__);
    }
    *text = copy;
    return TVN_RC_OKAY;
}

tvn_rc marshal_read_blob(u8** data, u32* length, file_desc* file, status_desc* status) {
    tvn_rc rc = TVN_RC_OKAY;
    u32 n = marshal_read_u32(&rc, file, status);
    *length = 0;
    // An empty blob returns TVN_RC_OKAY with *data untouched, so callers should go by *length,
    // which becomes nonzero only after the bytes have been read.
    if (rc != TVN_RC_OKAY || n == 0) return rc;
    auto* copy = static_cast<u8*>(memory_alloc(n, SRC_ID, __LINE__));
    if (copy == nullptr)
        return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
    rc = file_read(file, n, copy, status);
    if (rc != TVN_RC_OKAY) {
        memory_free(copy);
        return rc;
    }
    *data = copy;
    *length = n;
    return TVN_RC_OKAY;
}

double marshal_read_double(tvn_rc* rc, file_desc* file, status_desc* status) {
    char text[DOUBLE_READ_TEXT_FILE];
    *rc = marshal_read_string(text, sizeof text, file, status);
    if (*rc != TVN_RC_OKAY) return 0.0;
    double value = 0.0;
    // A text too long for the buffer arrives here ending in "...", which strtod cannot consume
    // whole, so an oversized number is reported as an error instead of being silently shortened.
    if (!text_to_double(text, &value))
        *rc = status_set(status, TVN_RC_ERROR, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, "");
    return value;
}
