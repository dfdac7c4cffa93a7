// Program identity and process globals: versions, product kind, identity text and
// protocol signatures, program arguments, program directory, default ports.
#pragma once
#include "foundation/tvnrc.h"
#include "foundation/tvntypes.h"

// The program directory, without a trailing '/'.
const char* execname_get_directory();
void product_set(u32 kind);
u32 product_get();

// added by comm: default ports and the process-wide listening sockets.
struct comm_desc;
struct status_desc;
u32 opsys_get_type();
// "10115" for protocols 2, 5 to 9, "10117" for 3 and 4, nullptr otherwise.
const char* pgmname_get_port_text(u8 protocol);
// Protocol 2 (5, 6): the port text, and the process-wide TCP (UDP) listening
// socket lent to the connection, which then never closes it.
const char* pgmname_get_default_port(u8 protocol, comm_desc* comm);
// Opens the process-wide listening socket of protocol 2 or 5 on first use.
tvn_rc pgmname_resolve_port(u8 protocol, status_desc* status);
void pgmname_set_tcp_socket(int socket);
int pgmname_get_tcp_socket();
int pgmname_get_udp_socket();
// The foundation opens and lends those sockets through the communications
// layer, which registers its functions here at start-up.
struct pgmname_comm_hooks {
    tvn_rc (*open_listener)(u16 port, int* handle, status_desc* status, u8 protocol);
    void (*lend_socket)(comm_desc* comm, int socket);
    tvn_bool (*probe)();
};
void pgmname_register_comm(const pgmname_comm_hooks* hooks);
// Tests: closes the process-wide sockets and forgets them.
void pgmname_reset_sockets();
