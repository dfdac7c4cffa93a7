// The flow manager: in a multiplexed run, E1 carries the records of many pairs
// to the same few E2s over one shared control connection per partner, a flow,
// instead of one connection per pair. Each flow has one worker thread. Member
// threads post their records (a presetup or a setup for E2) and wait; the worker
// opens the flow with a header record (COMMAND_PRESETUP_E2 asking for a
// multiplexed run, or COMMAND_SETUP_E2_MULTIPLEX), preceded by
// COMMAND_BIG_BUFFER and COMMAND_KEY_INDEX when the members need them, forwards
// every record followed by a COMMAND_MULTIPLEX_CORRELATOR record carrying a
// token, ends the flow with COMMAND_NO_MORE once the run has posted everything
// it announced, and collects E2's answers, which come back in any order, each
// behind the correlator record with its token.
//
// Guarantees:
// - Flows are grouped by the run's 64-bit id and keyed by the partner's
//   address, port, protocol, key index and buffer size, so two runs, or two
//   members that E2 must read differently, never share a flow.
// - A flow stops when the run's parent has announced how many requests its
//   members make (flow_manager_release) and that many were posted; a member
//   that posts nothing releases its place (a count of -1). Counts that meet in
//   any order stop the flows.
// - Every request is completed, on every path: with E2's answer, with E2's
//   refusal of the header (the answer of every request of that flow), or with
//   the failure that ended the flow. An unknown token, a blob that is not 4
//   bytes or an answer larger than its requester's buffer fails every pending
//   request with 14/124 and closes the flow.
// - Nothing waits without limit: a worker without work ends after
//   FLOW_MANAGER_IDLE_MS, a requester waits FLOW_MANAGER_WAIT_S for its answer,
//   the collection as long for each record. A request lives until both its
//   requester and the worker let go of it.
#pragma once
#include "endpoint/command_context.h"
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

inline constexpr u32 FLOW_MANAGER_IDLE_MS = 1200000;
inline constexpr u32 FLOW_MANAGER_WAIT_S = 7200;
// The header's answer and the correlator records are read into this much.
inline constexpr u32 FLOW_MANAGER_RECORD_LIMIT = 5000;
inline constexpr u32 FLOW_MANAGER_TOKEN_SIZE = 4;

// 0, or TVN_RC_NO_MEMORY when the table cannot be made.
int flow_manager_init();
// Refuses new requests (TVN_RC_SHUTTING_DOWN); flows still running end on
// their own.
void flow_manager_term();

// Posts record (record_length bytes, a COMMAND_PRESETUP_E2 or COMMAND_SETUP_E2)
// on the flow of run run_id to the partner that partner_comm names, and waits
// for the answer, which then fills record (at most buffer_size bytes, its
// length in *reply_length). *posted is 1 once the request was queued: a
// requester whose request was not posted must release its place. Returns the
// request's return code; E2's refusal of the flow arrives as an answer (0).
[[nodiscard]] tvn_rc flow_manager_request(u64 run_id, const comm_desc* partner_comm, u8* record, u32 buffer_size,
                            u32 record_length, u32* reply_length, u8* posted, endpoint_flowinfo* flowinfo,
                            status_desc* status);
// Adds count (the parent's number of flow users, or -1 for a member that did
// not post) to what the run announces. The parent's first call marks the
// count as known.
tvn_rc flow_manager_release(u64 run_id, i32 count, u8 from_parent, status_desc* status);

// Tests shorten the waits; 0 restores each default.
void flow_manager_set_timeouts(u32 idle_ms, u32 wait_s);
// Groups still in the table: a run that ended leaves none.
u32 flow_manager_group_count();
