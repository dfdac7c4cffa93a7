// Non-blocking name resolution for connections that must not block in a name
// look-up: a connection hands its partner or local-address text to one
// resolver thread and asks again later for the answer.
//
// Guarantees: the resolver owns each request object (shared with the
// connection that asked, freed by whichever lets go last), so a connection
// destroyed while its look-up runs leaves nothing dangling; the answer is
// marked done under the request's lock; look-ups use getaddrinfo (IPv4); the
// resolver can be stopped, and a stop waits for its thread.
#pragma once
#include "comm/comm.h"

inline constexpr u32 NAME_RESOLVER_IDLE = 0;
inline constexpr u32 NAME_RESOLVER_PARTNER = 1;
inline constexpr u32 NAME_RESOLVER_LOCAL = 2;

// Starts the resolver thread (once; a second start succeeds and does nothing).
[[nodiscard]] tvn_rc name_resolver_start(status_desc* status);
// Stops the thread; requests not yet looked up are answered "not found".
void name_resolver_stop();
// 0 when the text needs no look-up (empty, or an address already) or the
// answer has replaced it; TVN_RC_PENDING while the look-up runs; 7 when the
// name was not found (the status says why); 9 when the other text is being
// resolved; TVN_RC_SHUTTING_DOWN when the resolver is not running.
[[nodiscard]] tvn_rc name_resolver_resolve_partner(comm_desc* comm, status_desc* status);
[[nodiscard]] tvn_rc name_resolver_resolve_local(comm_desc* comm, status_desc* status);
// Lets go of the connection's request (comm_destroy calls it).
void name_resolver_forget(comm_desc* comm);
