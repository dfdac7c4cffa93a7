// The console listener and the command dispatcher. One listener thread owns the
// process-wide listening socket on TCP port 10115 and accepts connections one
// at a time; each accepted connection gets its own command thread, which
// receives a record (bounded by the receive time-out, so a silent peer holds
// only its own thread), deciphers it when the settings ask for encryption, and
// hands it by its command byte to a handler with a fresh endpoint_desc.
//
// A connection belongs to one thread at a time: the listener until the command
// thread starts, then the command thread, then the endpoint_desc of the
// command that owns it last.
//
// A connection that has sent no command yet holds a thread for nothing, so
// such waiting connections are capped per peer address and in total: over its
// cap a peer's new connection is closed at once, before it gets a thread. A
// connection waits from its accept until a record that starts work arrives;
// the records that only prepare the connection (big buffer, key index) and a
// pair-control batch up to its last message keep it waiting. Connections
// that carry a setup hold their thread for the whole test, uncapped.
#pragma once
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

#include "endpoint/command_context.h"
#include "endpoint/peer_caps.h"

struct comm_desc;

inline constexpr u32 LISTENER_RECORD_BUFFER_SIZE = 5000;
inline constexpr u32 LISTENER_COMMAND_TIMEOUT_S = 900;
inline constexpr u32 LISTENER_LISTEN_RETRY_MS = 10000;
inline constexpr u32 LISTENER_ACCEPT_PAUSE_MS = 1000;
// Waiting connections: per peer address, room for a console's burst of
// connections that the command threads have not read yet; in all, a bound on
// the threads and files that silent peers can hold.
inline constexpr u32 LISTENER_WAITING_PER_PEER = 128;
inline constexpr u32 LISTENER_WAITING_TOTAL = 512;

// The listener thread body; the argument points at a process-lifetime word
// holding the protocol number (2).
void listener_thread(void* protocol);
// Accepts one connection on comm and starts its command thread; the result
// says whether to keep accepting. comm is consumed either way.
bool listener_handle_connection(comm_desc* comm, tvn_rc* last_rc);
void listener_command_thread(void* comm);
// The dispatcher: owns comm from here on and releases it in every case.
void listener_process_command(comm_desc* comm);
// The same for a connection that holds a slot of a cap while it waits for a
// command (the listener's waiting cap, or a hand-off's); the slot goes back
// when a record that starts work arrives, or when the connection ends.
void listener_process_command_holding(comm_desc* comm, peer_cap_slot waiting);
// The process-wide cap of waiting connections.
peer_cap* listener_waiting_cap();
// Sends COMMAND_ERROR_REPLY with the status, then disconnects (or closes when
// the send failed). comm stays with the caller.
void listener_send_error_reply(comm_desc* comm, const status_desc* status);
// COMMAND_KEY_INDEX: on success *key_index is the index the sender named and
// nothing is sent; on failure the status reply has been sent. desc is
// released, its connection kept by the dispatcher.
[[nodiscard]] tvn_rc listener_handle_key_index(endpoint_ptr desc, u32* key_index);

// How long a command thread waits for a record (seconds); tests shorten it.
void listener_set_command_timeout(u32 seconds);
u32 listener_get_command_timeout();
