// Shared listening ports: several pairs may run their E2 scripts on one
// listening port. The first user really listens; later users of a stream
// protocol borrow the open listening socket, and the per-port lock lets the
// E2 interpreters take turns at accepting. Every comm_desc holds one
// port_desc; one that does not listen on a shared port holds an unlisted one
// with port number 0 (no lock, never listed).
#pragma once
#include <mutex>
#include "comm/comm.h"

inline constexpr u8 PORT_BIND_CONTACT = 0;
inline constexpr u8 PORT_BIND_RTP = 1;
inline constexpr u8 PORT_BIND_CLOCK_SYNC = 2;

struct port_desc {
    u8 protocol;
    u16 port;
    u32 use_count;     // guarded by the list lock when listed
    u8 listening;      // the first user's listen succeeded
    comm_socket socket;
    std::mutex* lock;  // per-port accept lock; only when port != 0
    u8 bind_kind;
    u8 options_set;
};

[[nodiscard]] tvn_rc shared_ports_init();
port_desc* shared_ports_create(u8 protocol, u16 port);
// Finds or lists the record of (protocol, port) and lets comm listen on it or
// borrow its socket. *inout receives the record (a record it held before is
// released first). The use is counted even when the listen fails: the
// caller's comm_destroy gives it back.
[[nodiscard]] tvn_rc shared_ports_acquire_listen(u8 protocol, u16 port, comm_desc* comm, comm_desc* control,
                                   status_desc* status, port_desc** inout);
// *remaining: the use count left, or 0xFFFFFFFF when the record was not found.
void shared_ports_release(port_desc* port, u32* remaining);
void shared_ports_lock(port_desc* port);
void shared_ports_unlock(port_desc* port);
u16 shared_ports_get_number(const port_desc* port);
