// Default ports of the program by protocol number, and the process-wide
// listening sockets for TCP and UDP, opened once on first use.
#pragma once
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"

// "10115" for protocols 2 and 5 to 9, "10117" for 3 and 4, nullptr otherwise
// (protocol 0 is also an assertion failure).
const char* default_ports_get_port_text(u8 protocol);
// Called by the main thread during the shutdown; there is nothing to undo.
void default_ports_stub();

struct comm_desc;
struct status_desc;
// Protocol 2 (5, 6): the port text, and the process-wide TCP (UDP) listening
// socket lent to the connection, which then never closes it.
const char* default_ports_get_default_port(u8 protocol, comm_desc* comm);
// Opens the process-wide listening socket of protocol 2 or 5 on first use.
[[nodiscard]] tvn_rc default_ports_resolve_port(u8 protocol, status_desc* status);
void default_ports_set_tcp_socket(int socket);
int default_ports_get_tcp_socket();
int default_ports_get_udp_socket();
// The foundation opens and lends those sockets through the communications
// layer, which registers its functions here at start-up.
struct default_ports_hooks {
    tvn_rc (*open_listener)(u16 port, int* handle, status_desc* status, u8 protocol);
    void (*lend_socket)(comm_desc* comm, int socket);
    tvn_bool (*probe)();
};
void default_ports_register_comm(const default_ports_hooks* hooks);
// Tests: closes the process-wide sockets and forgets them.
void default_ports_reset_sockets();
