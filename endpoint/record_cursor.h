// What the endpoint's record codecs share on top of the bounded byte cursors
// (foundation/byte_cursor.h): the refusal of a malformed record (14/124) or of a
// reply that does not fit (TVN_RC_BUFFER_TOO_SMALL), the signature and identity
// head that several records carry after their command byte, and the check of a
// record's own length against what arrived.
//
// A codec reads a run of fields with one byte_reader and refuses the record
// once when the reader failed, instead of checking after each field.
#pragma once
#include "foundation/basic_types.h"
#include "foundation/byte_cursor.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

// Ends a record written from offset 2 on: its length goes to [0] and *length;
// TVN_RC_BUFFER_TOO_SMALL (message 134, *length 0) when the writer ran out of room.
[[nodiscard]] tvn_rc record_cursor_finish(byte_writer* writer, u32* length, status_desc* status);
// TVN_RC_PROTOCOL_ERROR with message 124 into status.
tvn_rc record_cursor_malformed(status_desc* status, const char* source_id, u32 line);
// TVN_RC_BUFFER_TOO_SMALL with message 134 into status.
[[nodiscard]] tvn_rc record_cursor_no_room(status_desc* status, const char* source_id, u32 line);
// Checks protocol signature 1 (4 bytes) and the identity string field at the
// reader: TVN_RC_PROTOCOL_ERROR with 122, 123 or (short) 124.
[[nodiscard]] tvn_rc record_cursor_check_signature_and_identity(byte_reader* reader, status_desc* status);
// Writes protocol signature 1 and the identity string field.
void record_cursor_put_signature_and_identity(byte_writer* writer);
// Writes a record of the command that carries signature 1, the identity text
// and one u32 (COMMAND_BIG_BUFFER with its size, COMMAND_KEY_INDEX with its
// index) into buffer; its length goes to *length.
tvn_rc record_cursor_write_signed_u32(u8* buffer, u32 buffer_size, u8 command, u32 value, u32* length,
                                      status_desc* status);
// Checks the record's own u16 length against what arrived: it must be at least
// minimum and no more than available. Returns the length, or 0 (and the status
// holds 14/124).
u32 record_cursor_record_length(const u8* record, u32 available, u32 minimum, status_desc* status);
