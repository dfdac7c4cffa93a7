// Socket error reporting, below every module that makes socket calls: errno
// to the Winsock error numbers that the error tables use (here and nowhere
// else), the names of the calls, the per-connection traceback ring of the last
// ten socket calls, and the stream protocol's reporter, which turns a failed
// call into a return code and a catalog message with the protocol name (and,
// for an error its table does not expect, a log text with the traceback). The
// socket layer's address resolution reports through it as well.
#pragma once
#include "comm/comm.h"

// Call indexes of the traceback ring and the error reports.
inline constexpr u32 COMM_CALL_UNINITIALIZED = 0;
inline constexpr u32 COMM_CALL_GETHOSTBYADDR = 1;
inline constexpr u32 COMM_CALL_GETHOSTBYNAME = 2;
inline constexpr u32 COMM_CALL_SOCKET = 3;
inline constexpr u32 COMM_CALL_CONNECT = 4;
inline constexpr u32 COMM_CALL_SEND = 5;
inline constexpr u32 COMM_CALL_BIND = 6;
inline constexpr u32 COMM_CALL_LISTEN = 7;
inline constexpr u32 COMM_CALL_ACCEPT = 8;
inline constexpr u32 COMM_CALL_CLOSE = 9;
inline constexpr u32 COMM_CALL_IOCTL = 10;
inline constexpr u32 COMM_CALL_GETSOCKNAME = 11;
inline constexpr u32 COMM_CALL_RECEIVE = 12;
inline constexpr u32 COMM_CALL_SETSOCKOPT = 13;
inline constexpr u32 COMM_CALL_GETSOCKOPT = 14;
inline constexpr u32 COMM_CALL_SELECT = 15;
inline constexpr u32 COMM_CALL_QOS_BY_NAME = 16;
inline constexpr u32 COMM_CALL_GETADDRINFO = 17;
inline constexpr u32 COMM_CALL_COUNT = 18;

// Winsock error numbers that the code tests by name.
inline constexpr u32 WSA_EINTR = 10004;
inline constexpr u32 WSA_EINVAL = 10022;
inline constexpr u32 WSA_EWOULDBLOCK = 10035;
inline constexpr u32 WSA_EINPROGRESS = 10036;
inline constexpr u32 WSA_EMSGSIZE = 10040;
inline constexpr u32 WSA_ENOPROTOOPT = 10042;
inline constexpr u32 WSA_EADDRINUSE = 10048;
inline constexpr u32 WSA_EADDRNOTAVAIL = 10049;
inline constexpr u32 WSA_ENOBUFS = 10055;
inline constexpr u32 WSA_ETIMEDOUT = 10060;
inline constexpr u32 WSA_ECONNREFUSED = 10061;
inline constexpr u32 WSA_HOST_NOT_FOUND = 11001;
inline constexpr u32 WSA_TRY_AGAIN = 11002;
inline constexpr u32 WSA_NO_RECOVERY = 11003;
inline constexpr u32 WSA_NO_DATA = 11004;

struct comm_error_mapping {
    tvn_rc return_code;
    u32 message;  // 0: none
};

// errno -> Winsock error number. 0 stays 0; an errno without a Winsock
// counterpart is returned unchanged (below 10000, so it maps to "unexpected").
u32 socket_errors_map_errno(int error);
// The Winsock number of the current errno.
u32 socket_errors_last_error();
// Resolver (getaddrinfo) result -> Winsock resolver error number.
u32 socket_errors_map_resolver_error(int gai_error);
const char* socket_errors_call_name(u32 call);

// The traceback ring: the entry at the next index, which wraps after
// COMM_TRACEBACK_SIZE. Nothing without a connection.
void socket_errors_traceback_add(comm_desc* comm, u32 line, u32 call, u32 result, u32 socket);
void socket_errors_traceback_reset(comm_desc* comm);
// "\nCommunication call traceback: i=%2u:\n" and one line per entry.
void socket_errors_format_traceback(const comm_desc* comm, char* text, u32 size);

// The stream protocol's table.
comm_error_mapping socket_errors_map_stream_error(u8 protocol, u32 call, u32 error);
// error < 0 takes the current errno. Error 0 gives 0 with no message.
[[nodiscard]] tvn_rc socket_errors_report_stream_error(u8 protocol, comm_desc* comm, u32 call, status_desc* status,
                                         u32 line, i64 error);
// As above, but a failure whose error maps to success is still a failure.
[[nodiscard]] tvn_rc socket_errors_report_stream_failed_call(u8 protocol, comm_desc* comm, u32 call, status_desc* status,
                                               u32 line, i64 error);
[[nodiscard]] tvn_rc socket_errors_report_resolver_error(comm_desc* comm, u32 error, u32 call, status_desc* status,
                                           u32 line);
