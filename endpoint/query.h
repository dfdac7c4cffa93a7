// Query of a run: whether it still runs, answered from the run's "COUNTER"
// counter. On the way the run's "QUERY" event is set, which makes a running
// interpreter send a partial report. With the partner fields, E1 passes the
// query to the pair's E2 on a new control connection and returns E2's answer.
// A run of COMMAND_QUERYRUN_MORE records ending with COMMAND_QUERYRUN asks for
// several runs, each on a thread of its own, answered in completion order.
//
// Only the run's console or partner may query it (pairs_list_may_touch, on the
// connection's own peer address). A run that is unknown or foreign is answered
// as a run not held here (found 0, value 0), sets no event and is never passed
// on to an E2.
#pragma once
#include "endpoint/command_context.h"
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"

inline constexpr u8 COMMAND_QUERYRUN_REPLY = 21;
inline constexpr u32 QUERY_MIN_RECORD = 5;
inline constexpr u32 QUERY_REPLY_LENGTH = 8;  // 12 with the correlator

// Dispatcher entry for 20 and 36; releases desc.
void query_handle_command(endpoint_ptr desc);
// One query: its answer (COMMAND_QUERYRUN_REPLY, or the status reply, both
// with a non-zero correlator) is built in the record buffer and desc is
// queued on its response queue. A record shorter than 5 bytes or with a field
// past its end, or a text of more than 64 characters: 14 with message 124; E2
// answering with an error reply: 1 with E2's status; anything else from E2:
// 14 with message 124.
tvn_rc query_pair(endpoint_desc* desc);
// Thread body of a member: query_pair on its record.
void query_thread(void* desc);
