// The three forms in which a status leaves the process: the wire form that
// every error reply and the final report carry to the console, the requirement
// form of a requirement-failure reply, and the file form that the binary log
// appends behind its record marker. All integers are big-endian and all texts
// string fields.
//
// Wire form: u8 location, u32 time_set, u16 return code, the messages primary,
// advanced, info and log, the string field of the source-file identification
// text, u32 file_line, the call-tree form. The file form adds u32
// time_received after time_set. A message is a u16 index and, when the index is
// not 0, a u16 count and that many string fields. The call-tree form is a u16
// count and that many string fields, which readers step over.
//
// The writers measure the form first and write nothing when it does not fit
// (TVN_RC_BUFFER_TOO_SMALL, bytes_converted 0). The readers take bytes from
// peers: a form that runs past buffer_size, a string field without its NUL or
// below the minimum length, or a replacement count above MSG_MAX_REPLACEMENTS is
// refused; the status read then holds TVN_RC_PROTOCOL_ERROR with message 124,
// and the same code is returned. A return code that does not fit the 8-bit
// code of a status is read as TVN_RC_ERROR, never truncated (256 must not
// become success).
#pragma once
#include "foundation/basic_types.h"
#include "foundation/message_numbers.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

struct file_desc;

// Highest message index of the static block of the catalog; indexes between it
// and MSG_DYNAMIC_ID_FIRST are valid only when named below.
// (MSG_INFO_SENSE_DATA to MSG_GUI_APPG_PAIR_MORE_ERRORS, foundation/message_numbers.h).
inline constexpr u32 MSG_MAX_STATIC_ID_TOLVANE = 1000;
inline constexpr u32 MSG_DYNAMIC_ID_FIRST = 5600;

// Status wire form.
[[nodiscard]] tvn_rc status_wire_to_buffer(const status_desc* status, u8* buffer, u32 buffer_size,
                             u32* bytes_converted);
// Clears the status, stamps time_received with the current time and reads the
// form; the identification text goes into an owned file_name_flow.
[[nodiscard]] tvn_rc status_wire_from_buffer(status_desc* status, const u8* buffer, u32 buffer_size,
                               u32* bytes_converted);

// Requirement form: u8 location, then the requirement list's wire form.
[[nodiscard]] tvn_rc status_wire_require_to_buffer(const status_desc* status, u8* buffer, u32 buffer_size,
                                     u32* bytes_converted);
// Clears the status, stamps time_received, sets TVN_RC_ERROR and reads the
// location and a new requirement list.
[[nodiscard]] tvn_rc status_wire_require_from_buffer(status_desc* status, const u8* buffer, u32 buffer_size,
                                       u32* bytes_converted);

// Status file form, through the file primitives; file failures go to
// error_status and the first failure's code is returned.
[[nodiscard]] tvn_rc status_wire_write_to_file(const status_desc* status, file_desc* file, status_desc* error_status);
// Reads one file form into status (not cleared first; time_received comes from
// the file). Retired message indexes are replaced by their successors.
[[nodiscard]] tvn_rc status_wire_read_from_file(status_desc* status, file_desc* file, status_desc* error_status);

// One message slot in the wire and file forms.
[[nodiscard]] tvn_rc status_wire_message_to_buffer(const status_message* message, u8* buffer, u32 buffer_size,
                                     u32* bytes_converted);
[[nodiscard]] tvn_rc status_wire_message_from_buffer(status_message* message, const u8* buffer, u32 buffer_size,
                                       u32* bytes_converted);
[[nodiscard]] tvn_rc status_wire_write_message_to_file(const status_message* message, file_desc* file,
                                         status_desc* error_status);
[[nodiscard]] tvn_rc status_wire_read_message_from_file(status_message* message, file_desc* file,
                                          status_desc* error_status);

// The call-tree form: writers write an empty list, readers step over any list.
[[nodiscard]] tvn_rc status_wire_serialize_calltree(const calltree_desc* tree, u8* buffer, u32 buffer_size,
                                      u32* bytes_converted);
[[nodiscard]] tvn_rc status_wire_parse_calltree(calltree_desc* tree, const u8* buffer, u32 buffer_size,
                                  u32* bytes_converted);
[[nodiscard]] tvn_rc status_wire_write_calltree_file(const calltree_desc* tree, file_desc* file, status_desc* status);
[[nodiscard]] tvn_rc status_wire_read_calltree_file(calltree_desc* tree, file_desc* file, status_desc* status);

// The index a file-form reader keeps for a retired message index (others unchanged).
u32 status_wire_replace_retired_index(u32 index);
// True when index lies in a range the catalog can hold (see the constants above).
tvn_bool status_wire_index_in_range(u32 index);
