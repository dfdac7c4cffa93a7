// Big-endian marshalling: the fixed-width integers, string fields, blob fields and
// double fields of the system's records, datagram headers and binary files.
//
// Field forms (most significant byte first):
//   string field  u16 L = strlen(text) + 3, the characters, one NUL (L bytes in all)
//   blob field    u32 N, then N bytes (N + 4 bytes in all)
//   double field  a string field holding the value as "%.16e"
//
// The fixed-width memory getters and putters trust the caller to have checked the
// room. Every variable-length reader takes `available`, the number of received
// bytes from `buffer` to the end of the data, and returns 0 (reading and writing
// nothing outside the data or the destination) when the field is malformed: fewer
// bytes than the field needs, a string length below 3, or a string without its
// final NUL. 0 is never the length of a well-formed field, so callers refuse the
// record (TVN_RC_PROTOCOL_ERROR, message 124) on 0. Writers of variable-length
// fields take the room and write nothing when the field does not fit.
#pragma once
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

struct file_desc;

// Smallest well-formed string field: the two length bytes and the NUL.
inline constexpr u32 MARSHAL_STRING_OVERHEAD = 3;
// Longest text a string field can carry (its length is a u16 that counts itself and the NUL).
inline constexpr u32 MARSHAL_STRING_MAX_TEXT = 65532;

// Memory primitives.
void marshal_put_u16(u32 value, u8* buffer);
u16 marshal_get_u16(const u8* buffer);
void marshal_put_u32(u32 value, u8* buffer);
u32 marshal_get_u32(const u8* buffer);
u32 marshal_put_u64(u64 value, u8* buffer);
u64 marshal_get_u64(const u8* buffer);

// Writes a string field; returns L, or 0 (nothing written) when L exceeds buffer_size
// or the text is longer than MARSHAL_STRING_MAX_TEXT.
u32 marshal_put_string(const char* text, u8* buffer, u32 buffer_size);
// Copies at most dest_size - 1 characters of the field and ends them with NUL; returns L
// so the caller advances past the field even when the text was cut. 0 when malformed
// (dest is then the empty text when it has room for one).
u32 marshal_get_string(char* dest, u32 dest_size, const u8* buffer, u32 available);
// Hands out a new allocation of L - 2 bytes (free with memory_free) holding the text and
// its NUL; returns L (with *text == nullptr when the allocation failed). 0 when
// malformed, *text == nullptr.
u32 marshal_get_string_alloc(char** text, const u8* buffer, u32 available);
// Returns N + 4. When N is not 0 the bytes go to a new allocation (nullptr when it
// fails); when N is 0 nothing is allocated and *data keeps its value. 0 when the field
// runs past the data (*length = 0, *data unchanged).
u32 marshal_get_blob(u8** data, u32* length, const u8* buffer, u32 available);
// The same, returning N; a malformed field gives 0 like an empty one.
u32 marshal_get_blob_ex(u8** data, u32* length, const u8* buffer, u32 available);
// Writes a blob field when length + 4 <= buffer_size; else nothing and 0.
u32 marshal_put_blob(const u8* data, u32 length, u8* buffer, u32 buffer_size);
// Writes a double field; 0 and nothing written when buffer is null or too small.
u32 marshal_put_double(double value, u8* buffer, u32 buffer_size);
// Reads a double field (at most 127 characters of it); characters after the number
// give 0.0. Returns L; 0 and 0.0 for a null buffer or a malformed field.
u32 marshal_get_double(double* value, const u8* buffer, u32 available);

// File primitives: each returns a return code and fills status on failure.
[[nodiscard]] tvn_rc marshal_write_u16(u32 value, file_desc* file, status_desc* status);
[[nodiscard]] tvn_rc marshal_write_u32(u32 value, file_desc* file, status_desc* status);
[[nodiscard]] tvn_rc marshal_write_string(const char* text, file_desc* file, status_desc* status);
[[nodiscard]] tvn_rc marshal_write_bytes(const void* data, u32 length, file_desc* file, status_desc* status);
[[nodiscard]] tvn_rc marshal_write_byte(u8 value, file_desc* file, status_desc* status);
[[nodiscard]] tvn_rc marshal_write_double(double value, file_desc* file, status_desc* status);

// The readers of fixed-width values hand their code back through rc (so several reads
// can be chained) and return 0 when the read failed.
u16 marshal_read_u16(tvn_rc* rc, file_desc* file, status_desc* status);
u32 marshal_read_u32(tvn_rc* rc, file_desc* file, status_desc* status);
u8 marshal_read_byte(tvn_rc* rc, file_desc* file, status_desc* status);
[[nodiscard]] tvn_rc marshal_read_bytes(void* dest, u32 length, file_desc* file, status_desc* status);
// Reads a string field into dest. A text that does not fit is cut to its first
// dest_size - 4 characters followed by "...", and the rest of the field is consumed.
// A length below 3 or a missing final NUL: TVN_RC_ERROR with message 114.
[[nodiscard]] tvn_rc marshal_read_string(char* dest, u32 dest_size, file_desc* file, status_desc* status);
// Reads a string field into a new allocation that the caller frees with memory_free;
// *text stays unchanged on failure.
[[nodiscard]] tvn_rc marshal_read_string_alloc(char** text, file_desc* file, status_desc* status);
// Reads a blob field into a new allocation (nothing allocated for N = 0).
[[nodiscard]] tvn_rc marshal_read_blob(u8** data, u32* length, file_desc* file, status_desc* status);
// Reads a double field (at most 24 characters); trailing characters: TVN_RC_ERROR, message 134.
double marshal_read_double(tvn_rc* rc, file_desc* file, status_desc* status);
