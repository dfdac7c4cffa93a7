// Run names, and the E2 hand-off for E1s older than version 22.
//
// A run name, "VORTELIA.MAGIC_ID.<counter>.<process id in 8 hex digits>",
// names a pair's stop event, its "QUERY" event and its "COUNTER" counter. An
// older E1 sends its setup not to port 10115 but to a port that E2 names in its
// presetup reply; E2 then listens there and a hand-off thread accepts the one
// connection that E1 makes and runs the dispatcher on it.
//
// A hand-off holds a thread and a listening socket until E1 connects and
// sends its command, or the accept time-out passes, for whoever sent the
// presetup; so hand-offs are capped per sender address and in all, and a
// presetup over the cap is refused before anything is opened.
#pragma once
#include "endpoint/command_context.h"
#include "endpoint/peer_caps.h"
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

struct comm_desc;

inline constexpr char RUN_NAMES_RUN_NAME_PREFIX[] = "VORTELIA.MAGIC_ID";
inline constexpr char RUN_NAMES_E2_SIGNAL_PREFIX[] = "VORTELIA.E2SIGNAL.";
inline constexpr u32 RUN_NAMES_E2_ACCEPT_TIMEOUT_S = 900;
// An older E1 waits for its hand-offs one pair at a time, so a few per sender
// serve it; the total bounds what all senders together can hold.
inline constexpr u32 RUN_NAMES_HANDOFF_PER_SENDER = 32;
inline constexpr u32 RUN_NAMES_HANDOFF_TOTAL = 128;

// Makes the next run name (the counter is taken under the global mutex); both
// port texts become the protocol's default port text. The fields are the
// descriptor's, so nothing is written past them. Returns 0.
[[nodiscard]] tvn_rc run_names_make_unique_name(u8 protocol, char (&port_text_1)[ENDPOINT_TEXT_FIELD_SIZE],
                                  char (&port_text_2)[ENDPOINT_TEXT_FIELD_SIZE],
                                  char (&run_name)[ENDPOINT_RUN_NAME_SIZE], u32* run_name_length,
                                  status_desc* status);
u32 run_names_get_process_id();

// Listens on *comm and starts the hand-off thread with it; *comm passes to the
// thread (the pointer is cleared) once the thread owns the listening point.
// *port_text receives the port the listen produced. The sender is the peer of
// console_comm. A sender over the hand-off cap gets TVN_RC_ERROR with message
// 480 (its own limit) or 481 (the total) and nothing is opened; that and a
// failed listen are returned, and the connection stays with the caller.
[[nodiscard]] tvn_rc run_names_start_e2_thread(comm_desc** comm, comm_desc* console_comm,
                                 char (&port_text)[ENDPOINT_TEXT_FIELD_SIZE], status_desc* status);
// Hand-off thread body, with what run_names_start_e2_thread hands it: waits
// up to the accept time-out for the one connection and runs the dispatcher on
// it. The hand-off's slot of the cap goes back once that connection sends a
// command, or the thread ends.
void run_names_e2_start(void* handoff);
void run_names_e2_accept(comm_desc* comm);
// The cap that every hand-off, over any protocol, takes its slot from.
peer_cap* run_names_handoff_cap();
// The hand-off's accept time-out in seconds; tests shorten it.
void run_names_set_e2_accept_timeout(u32 seconds);
u32 run_names_get_e2_accept_timeout();
