// Stream protocol over TCP: the operations that a PROTOCOL_TCP connection's
// table holds (connect with retry, listen, accept, send, receive, the control
// record reader, the one-byte confirmation, graceful and immediate close), the
// process-wide listening socket, and the stream protocol's own error reporter
// with the per-connection traceback of socket calls.
//
// Control record framing: u16 big-endian total length (counting its own two
// bytes), one command byte, the payload.
#pragma once
#include "comm/comm.h"
#include "comm/commsockopt.h"

// Slot operations.
tvn_rc commtcp_connect(comm_desc* comm, status_desc* status);
tvn_rc commtcp_accept(comm_desc* comm, status_desc* status);
tvn_rc commtcp_disconnect(comm_desc* comm, status_desc* status);
void commtcp_close(comm_desc* comm);
comm_desc* commtcp_cancel(comm_desc* comm);
tvn_rc commtcp_send(comm_desc* comm, u32 length, const void* buffer, u32 reserved, status_desc* status);
tvn_rc commtcp_send_vector(comm_desc* comm, const comm_vector_part* parts, u32 count,
                           status_desc* status);
tvn_rc commtcp_receive(comm_desc* comm, u32 bytes_to_receive, void* buffer, u8 receive_all,
                       u32* received_length, u8 ignored, status_desc* status);
tvn_rc commtcp_receive_record(comm_desc* comm, void* buffer, u32 buffer_size,
                              u32* returned_length, status_desc* status);
tvn_rc commtcp_reserved(comm_desc* comm, status_desc* status);
tvn_rc commtcp_receive_confirm(comm_desc* comm, status_desc* status);
tvn_rc commtcp_send_confirm(comm_desc* comm, status_desc* status);
tvn_rc commtcp_init(comm_desc* comm, status_desc* status);
void commtcp_term(comm_desc* comm);
tvn_rc commtcp_listen(comm_desc* comm, comm_desc* control, status_desc* status);
tvn_rc commtcp_bind_local(comm_desc* comm, status_desc* status);
tvn_rc commtcp_apply_options(comm_desc* comm, status_desc* status);
// Fills the stream set into a table.
void commtcp_fill_ops(comm_protocol_ops* ops);

// Waits until the data socket is readable (receive time-out, 1000 ms slices
// when infinite, accept_timeout as the overall budget).
tvn_rc commtcp_wait_readable(comm_desc* comm, status_desc* status);
tvn_rc commtcp_close_graceful(comm_desc* comm, comm_socket socket, status_desc* status);

// The process-wide listening socket: any address, `port`, backlog 200 for
// stream protocols; a datagram protocol's socket is bound only.
tvn_rc commtcp_open_listener(u16 port, comm_socket* handle, status_desc* status, u8 protocol);
// Registers the opener, the lender and the capability probe of the
// process-wide listening sockets with the foundation (pgmname_*).
void commtcp_register_process_listener();
// The socket's local address as dotted text (empty when unknown).
void commtcp_get_socket_address(comm_socket socket, char* text, u32 size, u8 protocol);

// Error reporting of the stream protocol.
comm_error_mapping commtcp_map_error(u8 protocol, u32 call, u32 error);
// error < 0 takes the current errno. Error 0 gives 0 with no message.
tvn_rc commtcp_report_socket_error(u8 protocol, comm_desc* comm, u32 call, status_desc* status,
                                   u32 line, i64 error);
// As above, but a failure whose error maps to success is still a failure.
tvn_rc commtcp_report_failed_call(u8 protocol, comm_desc* comm, u32 call, status_desc* status,
                                  u32 line, i64 error);
tvn_rc commtcp_report_resolver_error(comm_desc* comm, u32 error, u32 call, status_desc* status,
                                     u32 line);
inline void commtcp_traceback_add(comm_desc* comm, u32 line, u32 call, u32 result, u32 socket) {
    commsock_traceback_add(comm, line, call, result, socket);
}
inline void commtcp_traceback_set_entry(comm_traceback_entry* entry, u32 line, u32 call,
                                        u32 result, u32 socket) {
    commsock_traceback_set_entry(entry, line, call, result, socket);
}
inline void commtcp_traceback_reset(comm_desc* comm) { commsock_traceback_reset(comm); }
// "\nCommunication call traceback: i=%2u:\n" and one line per entry.
void commtcp_format_traceback(const comm_desc* comm, char* text, u32 size);
