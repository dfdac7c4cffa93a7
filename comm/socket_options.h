// Socket errors, options and multicast of the socket layer: the error reporter
// that the datagram code and the socket layer use (its table differs from the
// stream protocol's of comm/socket_errors in some rows), the script's socket
// options, the IP type of service and IPv4 multicast membership.
#pragma once
#include "comm/comm.h"
#include "comm/socket_errors.h"

// The socket layer's table (differs from the stream protocol's in some rows).
comm_error_mapping socket_options_map_error(u8 protocol, u32 call, u32 error);

// Maps a failed call's error into status. error < 0 takes the current errno.
// Error 0 gives 0 and no message, as the table says; callers that know the call
// failed use socket_options_report_failed_call instead.
[[nodiscard]] tvn_rc socket_options_report_socket_error(comm_desc* comm, u32 call, status_desc* status, u32 line,
                                    i64 error = -1);
// As above, but a failure whose error maps to success is still a failure
// (TVN_RC_COMM_FAILURE, message 208).
[[nodiscard]] tvn_rc socket_options_report_failed_call(comm_desc* comm, u32 call, status_desc* status, u32 line,
                                   i64 error = -1);

// Applies the connection's option records (TCP_NODELAY, SO_KEEPALIVE,
// SO_RCVBUF, SO_SNDBUF; QoS goes to a hook that does nothing).
[[nodiscard]] tvn_rc socket_options_apply(comm_desc* comm, status_desc* status);
[[nodiscard]] tvn_rc socket_options_set_qos_tos(comm_desc* comm, u32 kind, status_desc* status);
[[nodiscard]] tvn_rc socket_options_join_group(comm_desc* comm, u32 kind, status_desc* status);
[[nodiscard]] tvn_rc socket_options_leave_group(comm_desc* comm, status_desc* status);
[[nodiscard]] tvn_rc socket_options_set_ttl(comm_desc* comm, int ttl, status_desc* status);
[[nodiscard]] tvn_rc socket_options_set_multicast_interface(comm_desc* comm, status_desc* status);
[[nodiscard]] tvn_rc socket_options_bind_multicast(comm_desc* comm, status_desc* status);
[[nodiscard]] tvn_rc socket_options_set_multicast_option(comm_desc* comm, u32 value, status_desc* status);
int socket_options_qos_available(u32 value, comm_socket socket, void* spare1, void* spare2);
