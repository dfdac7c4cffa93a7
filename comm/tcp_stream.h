// Stream protocol over TCP: the operations that a PROTOCOL_TCP connection's
// table holds (connect with retry, listen, accept, send, receive, the control
// record reader, the one-byte confirmation, graceful and immediate close) and
// the process-wide listening socket. Its failed socket calls are reported by
// comm/socket_errors, which the socket layer shares.
//
// Control record framing: u16 big-endian total length (counting its own two
// bytes), one command byte, the payload.
#pragma once
#include "comm/comm.h"
#include "comm/socket_errors.h"
#include "comm/socket_options.h"

// Slot operations.
[[nodiscard]] tvn_rc tcp_stream_connect(comm_desc* comm, status_desc* status);
[[nodiscard]] tvn_rc tcp_stream_accept(comm_desc* comm, status_desc* status);
[[nodiscard]] tvn_rc tcp_stream_disconnect(comm_desc* comm, status_desc* status);
void tcp_stream_close(comm_desc* comm);
comm_desc* tcp_stream_cancel(comm_desc* comm);
[[nodiscard]] tvn_rc tcp_stream_send(comm_desc* comm, u32 length, const void* buffer, u32 reserved, status_desc* status);
[[nodiscard]] tvn_rc tcp_stream_send_vector(comm_desc* comm, const comm_vector_part* parts, u32 count,
                           status_desc* status);
[[nodiscard]] tvn_rc tcp_stream_send_file(comm_desc* comm, int file, u64 position, u32 length, u32* sent,
                                          int* file_error, status_desc* status);
[[nodiscard]] tvn_rc tcp_stream_receive(comm_desc* comm, u32 bytes_to_receive, void* buffer, u8 receive_all,
                       u32* received_length, u8 ignored, status_desc* status);
[[nodiscard]] tvn_rc tcp_stream_receive_record(comm_desc* comm, void* buffer, u32 buffer_size,
                              u32* returned_length, status_desc* status);
[[nodiscard]] tvn_rc tcp_stream_reserved(comm_desc* comm, status_desc* status);
[[nodiscard]] tvn_rc tcp_stream_receive_confirm(comm_desc* comm, status_desc* status);
[[nodiscard]] tvn_rc tcp_stream_send_confirm(comm_desc* comm, status_desc* status);
[[nodiscard]] tvn_rc tcp_stream_init(comm_desc* comm, status_desc* status);
void tcp_stream_term(comm_desc* comm);
[[nodiscard]] tvn_rc tcp_stream_listen(comm_desc* comm, comm_desc* control, status_desc* status);
[[nodiscard]] tvn_rc tcp_stream_bind_local(comm_desc* comm, status_desc* status);
[[nodiscard]] tvn_rc tcp_stream_apply_options(comm_desc* comm, status_desc* status);
// Fills the stream set into a table.
void tcp_stream_fill_ops(comm_protocol_ops* ops);

// Waits until the data socket is readable (receive time-out, 1000 ms slices
// when infinite, accept_timeout as the overall budget).
[[nodiscard]] tvn_rc tcp_stream_wait_readable(comm_desc* comm, status_desc* status);
[[nodiscard]] tvn_rc tcp_stream_close_graceful(comm_desc* comm, comm_socket socket, status_desc* status);

// The process-wide listening socket: any address, `port`, backlog 200 for
// stream protocols; a datagram protocol's socket is bound only.
[[nodiscard]] tvn_rc tcp_stream_open_listener(u16 port, comm_socket* handle, status_desc* status, u8 protocol);
// Registers the opener, the lender and the capability probe of the
// process-wide listening sockets with the foundation (pgmname_*).
void tcp_stream_register_process_listener();
// The socket's local address as dotted text (empty when unknown).
void tcp_stream_get_socket_address(comm_socket socket, char* text, u32 size, u8 protocol);
