// Payload-file transfer of one setup: right after a setup record that announces
// payload files, the console sends E1 the list of files the pair's scripts
// send; each endpoint registers what concerns it in its payload cache and
// answers which files it needs; the console then sends those files in chunks
// to E1, which stores its own and passes E2's on. E1's and E2's setups (and a
// member of a multiplexed run, on its own connections) each make one call.
//
// Guarantees:
// - Every record of the transfer is received whole within
//   PAYLOAD_TRANSFER_RECORD_TIMEOUT_S, and a send to E2 that E2 does not take
//   gives up within the same time, so no peer holds a setup's thread longer
//   for one record; while E1 waits for
//   the console's chunks E2 gets a keep-alive at least every
//   PAYLOAD_TRANSFER_KEEPALIVE_MS, so a slow console does not make E2 give up.
// - Every record is decoded once, with every length and count checked against
//   what arrived; a malformed one is TVN_RC_PROTOCOL_ERROR, message 124, and
//   refusals reach the peer as error replies.
// - Only files this setup listed and still needs are stored, each within its
//   size; the setup's registration holds one user of each file it listed until
//   the script that sends them is freed, whichever way the setup ends.
// - After a failure the rest of the chunks is still read up to the end record,
//   so the sender never blocks, and both sides answer in turn, so the
//   console's conversation stays in step. A failed or ended transfer leaves
//   every listed file that did not arrive incomplete, to be asked for again.
#pragma once
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

struct comm_desc;
struct code_desc;
struct endpoint_flowinfo;

inline constexpr u32 PAYLOAD_TRANSFER_RECORD_TIMEOUT_S = 60;
inline constexpr u32 PAYLOAD_TRANSFER_KEEPALIVE_MS = 1000;

// E1's side: the list from `console`, passed on to E2 on `partner` with E2's
// answer joined to E1's for the console; then the chunks, E1's stored and
// E2's forwarded, and the end record (or, after a failure, an error reply) to
// E2. Failures leave the status in `status`; the caller answers the setup
// with it. A failed connection is closed.
//
// With `earlier` not TVN_RC_OKAY (the setup failed already), the failure
// form: the console's list is read and answered with an error reply of
// `status`, which stays as it is, and `earlier` is returned.
[[nodiscard]] tvn_rc payload_transfer_e1(comm_desc* partner, comm_desc* console, endpoint_flowinfo* flow,
                                         tvn_rc earlier, status_desc* status);

// E2's side, on the connection from E1: the list, answered with E2's part,
// then the chunks up to E1's end record. *failed becomes 1 when the transfer
// failed (the caller answers its setup with the status). The failure form
// as at E1: E1's list is answered with an error reply of `status`.
[[nodiscard]] tvn_rc payload_transfer_e2(comm_desc* from_e1, endpoint_flowinfo* flow, u8* failed, tvn_rc earlier,
                                         status_desc* status);

// After the transfer, or after a setup that announced payloads and failed
// before it: the script takes the setup's registration and, as its
// fepl_untouched byte, whether this endpoint needed no file; after a failed
// setup its fepl_expire byte is cleared. Nothing happens without an announced
// transfer; without a script the registration stays with `flow`, which gives
// it back when it is destroyed.
void payload_transfer_give_to_script(endpoint_flowinfo* flow, code_desc* code, tvn_rc setup_rc);

// Tests shorten the record time-out (seconds; 0 restores the default).
void payload_transfer_set_record_timeout(u32 seconds);
