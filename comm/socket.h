// Socket layer: the thin layer of our own over BSD sockets (IPv4 only).
// Start-up and the capability probe, socket creation, address handling,
// blocking mode and waits, accept, and the datagram socket operations that the
// datagram protocols put into a connection's comm_socket_ops table.
//
// Error numbers and reports come from comm/socket_errors.
#pragma once
#include <netinet/in.h>
#include "comm/comm.h"
#include "comm/socket_errors.h"

// Wait modes of socket_select_wait.
inline constexpr u32 COMM_WAIT_READ = 1;
inline constexpr u32 COMM_WAIT_WRITE = 2;
inline constexpr u32 COMM_WAIT_EXCEPTION = 4;

// The longest single wait, in ms (what a finite time-out of 2147484 s or more becomes).
inline constexpr u32 COMM_MAX_WAIT_MS = 2147483647u;

inline constexpr u16 RTP_PORT_FIRST = 16384;
inline constexpr u32 RTP_PORT_TRIES = 24576;
inline constexpr char COMM_LOOPBACK_TEXT[] = "127.0.0.1";

[[nodiscard]] tvn_rc socket_startup(comm_desc* comm, u8 protocol, status_desc* status);
comm_socket socket_create(u8 protocol, u8 local_bind_flag);
void socket_set_family(sockaddr_in* address, u8 protocol);
u16 socket_get_port(const sockaddr_in* address, u8 protocol);
void socket_set_port(sockaddr_in* address, u8 protocol, u16 port);
// Dotted text first, else a name look-up (first IPv4 address). An empty text is refused.
[[nodiscard]] tvn_rc socket_resolve_address(sockaddr_in* address, const char* text, comm_desc* comm,
                              status_desc* status);
// A local address to bind to: any address for an empty text, "127.0.0.1",
// "localhost" or whatever resolves to 127.0.0.1; otherwise the resolved text.
[[nodiscard]] tvn_rc socket_resolve_local_address(sockaddr_in* address, const char* text, comm_desc* comm,
                                    status_desc* status);
// Dotted text of the address; when name is given, the host name (emptied when
// it holds anything but letters, digits, '-' and '.').
void socket_address_to_string(const sockaddr_in* address, char* text, u32 text_size,
                              char* name, u32 name_size);
[[nodiscard]] tvn_rc socket_build_partner_sockaddr(sockaddr_in* address, comm_desc* comm,
                                     status_desc* status);
[[nodiscard]] tvn_rc socket_set_blocking(comm_desc* comm, status_desc* status, comm_socket socket,
                           u8 nonblocking);
// Waits on one socket for reading (mode 1) or writing (otherwise). Returns the
// number of ready sockets (0 = time-out, negative = failure reported in status);
// on a positive result *mode is the union of COMM_WAIT_READ/WRITE/EXCEPTION.
int socket_select_wait(comm_desc* comm, u32 timeout_ms, status_desc* status,
                       comm_socket socket, u32* mode);
// Accepts on listen_socket into data_socket and records the peer in the contact.
[[nodiscard]] tvn_rc socket_accept(comm_desc* comm, status_desc* status);
int socket_closesocket(comm_socket socket);
// inet_addr's conversion; bFALSE when the text is no IPv4 address.
tvn_bool socket_inet_addr(const char* text, in_addr* out);
// Probes what this platform's sockets can do and records it in the
// protocol-stack table; the result is whether TCP_NODELAY could be set.
tvn_bool socket_probe_capabilities();

// Datagram socket operations (comm_socket_ops slots).
[[nodiscard]] tvn_rc socket_close(comm_desc* comm, status_desc* status);
[[nodiscard]] tvn_rc socket_init(comm_desc* comm, status_desc* status);
[[nodiscard]] tvn_rc socket_open(comm_desc* comm, status_desc* status);
void socket_close_datagram(comm_desc* comm);
[[nodiscard]] tvn_rc socket_send_parts(comm_desc* comm, const void* header, u32 header_length,
                         const void* data, u32 data_length, status_desc* status);
[[nodiscard]] tvn_rc socket_send_vector(comm_desc* comm, const comm_vector_part* parts, u32 count,
                          status_desc* status);
// One datagram: the first header_length bytes go to header, the rest to data.
// A time-out gives *received 0 and success; failure gives -1.
[[nodiscard]] tvn_rc socket_receive(comm_desc* comm, void* header, u32 header_length, void* data,
                      u32 data_length, u32 timeout_ms, i32* received, void* spare,
                      status_desc* status);
[[nodiscard]] tvn_rc socket_bind_port(comm_desc* comm, comm_desc* control, status_desc* status);
// Called, when set, for every datagram dropped because its source is not the
// connection's partner. The endpoint registers its trace writer here; the
// socket layer cannot call up to it.
using socket_drop_tracer = void (*)(const comm_desc* comm, const sockaddr_in* source);
void socket_set_drop_tracer(socket_drop_tracer tracer);
// Fills the 17 datagram slots of a socket table.
void socket_fill_datagram_ops(comm_socket_ops* ops);
// The next RTP port of the process-wide counter (16384, 16386, ... wrapping).
u16 socket_next_rtp_port();
void socket_set_rtp_port_counter(u16 value);  // tests
