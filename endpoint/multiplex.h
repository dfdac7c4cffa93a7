// Multiplexed runs: many pairs set up on one connection. The run's first
// record made the parent; the parent reads one record per pair, makes a member
// for each and starts it on a thread of its own, then takes the members'
// answers from the run's queue in the order they finish and sends them, the
// last one final where the run ends there. Three modes:
//   MULTIPLEX_MODE_PRESETUP  presetups at E1 (records 31, 32) or, on a shared
//                            flow from E1, at E2 (records 2)
//   MULTIPLEX_MODE_SETUP_E1  the members (33, 34) after a COMMAND_SETUP_E1 that
//                            announced their number
//   MULTIPLEX_MODE_SETUP_E2  the COMMAND_SETUP_E2 records after a
//                            COMMAND_SETUP_E2_MULTIPLEX header on a shared flow
// On a shared flow each record is followed by a COMMAND_MULTIPLEX_CORRELATOR
// record, and E2 sends the same record before each answer.
//
// Guarantees:
// - Every record is checked where it arrives: its length against the room it
//   may take, its code against the mode's (another code is answered 14/124 in
//   its turn), the correlator record's code and a blob of at most 8 bytes
//   within what arrived. A run takes at most the announced number of members
//   at E1's setup and MULTIPLEX_MEMBER_MAX otherwise.
// - A member never sends on the run's connection: each of its answers goes to
//   the run's queue, which takes the record; the parent frees it after sending.
//   A member that ends without answering is answered for.
// - Each member counted as a user of a shared flow posts its record there once
//   or gives its place back; the parent announces its count once, on every
//   path, so the flows always stop.
// - Waits are bounded: each answer at most FLOW_MANAGER_WAIT_S, a setup member
//   at most MULTIPLEX_START_WAIT_MS for START. Members run only after START
//   was answered; a stop, anything else, or a failed console releases them.
// - What the parent and members share lives until its last user (the run's
//   reference count, command_context.h).
#pragma once
#include "endpoint/command_context.h"
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

inline constexpr u32 MULTIPLEX_MODE_PRESETUP = 1;
inline constexpr u32 MULTIPLEX_MODE_SETUP_E1 = 2;
inline constexpr u32 MULTIPLEX_MODE_SETUP_E2 = 3;

inline constexpr u32 MULTIPLEX_MEMBER_MAX = 1000;
// A correlator record: u16 length, 56, u16 blob length, the blob.
inline constexpr u32 MULTIPLEX_CORRELATOR_LIMIT = 23;
inline constexpr u32 MULTIPLEX_CORRELATOR_HEAD = 5;
// Room kept in a presetup member's buffer at E1 for the correlator that its
// answer to the console carries after the command byte.
inline constexpr u32 MULTIPLEX_PRESETUP_ROOM = 4;
inline constexpr u32 MULTIPLEX_START_WAIT_MS = 1200000;
inline constexpr u32 MULTIPLEX_TRANSFER_WAIT_MS = 1200000;

// What a handler gives the run for its members.
struct multiplex_member_ops {
    // On the parent's thread, for each member record (held by member): reads
    // and checks it. A failure is answered in the member's turn with its status
    // reply. On success *context goes with the member to its thread.
    tvn_rc (*prepare)(const endpoint_desc* parent, endpoint_desc* member, void** context);
    // The member's thread: its work, answering once through
    // command_context_answer (the run answers for a member that does not).
    void (*run)(endpoint_desc* member, void* context);
    // Frees the context, on either thread.
    void (*destroy)(void* context);
};

// Runs the rest of a multiplexed run whose first record parent holds;
// parent->mplex_mode says which. The parent's connection passes to the run
// (parent->run); parent stays with the caller. Returns the first failure of
// the run: the record loop's or a send's.
tvn_rc multiplex_handle_more(endpoint_desc* parent, const multiplex_member_ops* ops);

// The run's COMMAND_MULTIPLEX_CORRELATOR record, checked: code 56, a length
// within what arrived, a blob of at most ENDPOINT_BLOB_MAX bytes inside it.
[[nodiscard]] tvn_rc multiplex_read_correlator(const u8* record, u32 available, u8* blob, u32* blob_length,
                                 status_desc* status);
// Writes one; returns its length, 0 when it does not fit.
u32 multiplex_write_correlator(const u8* blob, u32 blob_length, u8* buffer, u32 buffer_size);

// A member's record on its run's shared flow to the partner that partner names;
// the answer comes back in record. A request that could not be posted gives
// the member's place back at once.
[[nodiscard]] tvn_rc multiplex_flow_request(endpoint_desc* member, const comm_desc* partner, u8* record, u32 buffer_size,
                              u32 record_length, u32* reply_length, status_desc* status);

// The parent of a setup run at E1, after the console's answer to the members'
// replies: go 1 lets them run (START), go 0 releases them. Once only.
void multiplex_release_members(endpoint_desc* parent, u8 go);
// A setup member at E1 waits for that; true when it may run.
bool multiplex_wait_start(endpoint_desc* member);
// The parent waits until every member it started has ended.
void multiplex_wait_members(endpoint_desc* parent);
