// Big buffers: a peer about to send a record larger than the 5000-byte default
// first announces the size with COMMAND_BIG_BUFFER (or, asking for a short
// acknowledgement, COMMAND_BIG_BUFFER_ACK_REQUESTED) on the same connection;
// the dispatcher then receives that connection's following records into
// buffers of that size.
//
// Record: u16 length (at least 13), the code, protocol signature 1, the
// identity text as a string field, the size as u32.
#pragma once
#include "endpoint/command_context.h"
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

inline constexpr u32 BIG_BUFFER_MIN_RECORD = 13;
inline constexpr u32 BIG_BUFFER_ACK_LENGTH = 5;
// No record can be longer than its u16 length field allows, so a larger buffer
// would only hold memory a peer asked for.
inline constexpr u32 BIG_BUFFER_MAX_SIZE = 65535;

// Handles the record held by desc, then releases desc without its connection,
// which stays with the dispatcher. On success *buffer_size is the size for the
// following records; on failure the status reply has been sent.
[[nodiscard]] tvn_rc big_buffer_handle(endpoint_ptr desc, u32* buffer_size);
[[nodiscard]] tvn_rc big_buffer_process(endpoint_desc* desc, u32 record_length, u32* buffer_size);
// Reads the record (command: the code dispatched on, which says whether an
// acknowledgement is asked for). Too short, or a field running past
// record_length: 14/124; signature: 14/122; identity: 14/123; a size outside 3
// to 65535: 14/124.
[[nodiscard]] tvn_rc big_buffer_parse(u8 command, const u8* record, u32 record_length, u32* offset, u32* buffer_size, u8* ack,
                        status_desc* status);
// The 5-byte COMMAND_BIG_BUFFER_ACK: u16 5, 41, 'E', the build type.
[[nodiscard]] tvn_rc big_buffer_build_ack(u8* record, u32 buffer_size);
