// Stop and special stop of running pairs.
//
// COMMAND_STOP names a run: the endpoint sets the run's stop event, which the
// pair's E1 interpreter polls, and answers REPLY_OK; a run of COMMAND_STOP_MORE
// records ending with COMMAND_STOP stops several. The special stop makes E1
// pass COMMAND_STOP_SPECIAL_E2 to the pair's E2 on a new control connection and
// return E2's answer; several are handled on threads of their own and answered
// in the order in which they finish.
//
// Only the run's console or partner may stop it (pairs_list_may_touch, judged
// on the connection's own peer address). A run that is unknown or foreign is
// answered exactly as one that is not held here: REPLY_OK, nothing set, and a
// special stop is answered REPLY_OK without any connection to E2.
#pragma once
#include "endpoint/command_context.h"
#include "endpoint/setup_records.h"
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

inline constexpr u32 STOP_MIN_RECORD = 5;
inline constexpr u32 STOP_SPECIAL_MIN_RECORD = 13;

// Dispatcher entry for 13 and 35: both statuses STATUS_LOCATION_CLIENT,
// stop_handle, then desc is released (with its connection).
void stop_handle_command(endpoint_ptr desc);
// Reads each stop record in turn (the first is desc's, the next ones arrive on
// its console connection after each 35), sets the stop event of every run the
// sender may touch, then answers: REPLY_OK with disconnect, or the status reply
// of the failure (a record shorter than 5 bytes, a broken run-name field, a
// code other than 13 or 35: 14 with message 124). E1's setup handler calls it
// for a stop on the setup connection; desc stays with the caller.
tvn_rc stop_handle(endpoint_desc* desc);

// Dispatcher entry for 14 and 37 (the dispatcher writes the assertion record).
void stop_handle_special_e1(endpoint_ptr desc);
// One special stop of desc's record; the answer is built in the record buffer
// and desc is queued on its response queue.
tvn_rc stop_special_e1_pair(endpoint_desc* desc, u32 record_length);
// Thread body of a member: stop_special_e1_pair on its record.
void stop_special_e1_thread(void* desc);
// Dispatcher entry for 15: both statuses STATUS_LOCATION_SERVER,
// stop_special_e2_pair, then desc is released.
void stop_handle_special_e2(endpoint_ptr desc);
// Checks the record (at least 13 bytes, code 15, signature 1 and the identity
// text) and answers REPLY_OK with disconnect, or the status reply. No pair is
// touched.
tvn_rc stop_special_e2_pair(endpoint_desc* desc, u32 record_length);

// Reads a special-stop record at E1 from *offset: signature, identity (its end
// is *e2_part_length), the run name into desc, then the connection to E2
// (protocol, service quality, E2's address, port, local address) into
// desc->partner_comm. A record shorter than 13 bytes, a field past the record
// or a text of more than 64 characters: 14 with 124; signature 14 with 122;
// identity 14 with 123.
[[nodiscard]] tvn_rc stop_parse_special_e1(endpoint_desc* desc, const u8* record, u32 record_length, u32* offset,
                             u32* e2_part_length, status_desc* status);
// Checks a special stop at E2 (command: the code dispatched on) from *offset.
[[nodiscard]] tvn_rc stop_parse_special_e2(u8 command, const u8* record, u32 record_length, u32* offset, status_desc* status);
