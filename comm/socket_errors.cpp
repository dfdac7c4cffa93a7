// Socket error reporting: the errno mapping, the call names, the traceback
// ring and the stream protocol's error table.
#include "comm/socket_errors.h"
#include <netdb.h>
#include <sys/socket.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

// Translates errno values and getaddrinfo failures into Winsock error numbers, and those numbers
// into a return code and message for the caller's status and the log. A failed stream call goes
// through the errno mapping, the stream error table and the connection's traceback ring before
// anything is logged, so a logged traceback already contains the failing call. Resolver failures
// take a shorter path with a table of their own and leave the ring alone. The ring lives in the
// comm_desc, so without a connection the reports fill only the status.
static const char SRC_ID[] = "socket_errors.cpp r1";

// Several errno values share one result, so the mapping cannot be reversed: EACCES and EPERM both
// give 10013.
u32 socket_errors_map_errno(int error) {
    switch (error) {
    case 0: return 0;
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES:
    case EPERM: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE:
    case ENFILE: return 10024;
    case EAGAIN: return 10035;  // EWOULDBLOCK is the same value on Linux
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET:
    case EPIPE: return 10054;  // a send after the peer reset: Winsock reports a reset
    case ENOBUFS:
    case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    // Numbers not listed pass through unchanged. A caller may therefore hand in a number that is
    // already mapped: 10061 comes back as 10061.
    default: return static_cast<u32>(error);
    }
}

// Reads errno, so it has to run before another library call can overwrite the failing call's
// value.
u32 socket_errors_last_error() { return socket_errors_map_errno(errno); }

u32 socket_errors_map_resolver_error(int gai_error) {
    switch (gai_error) {
    case 0: return 0;
    case EAI_NONAME: return WSA_HOST_NOT_FOUND;
    case EAI_AGAIN: return WSA_TRY_AGAIN;
    case EAI_FAIL: return WSA_NO_RECOVERY;
#ifdef EAI_NODATA
    case EAI_NODATA: return WSA_NO_DATA;
#endif
    case EAI_ADDRFAMILY: return WSA_NO_DATA;
    // EAI_SYSTEM means the real cause is in errno, which must still be untouched since getaddrinfo
    // returned.
    case EAI_SYSTEM: return socket_errors_last_error();
    default: return 11100;  // no Winsock counterpart: an unexpected resolver error
    }
}

const char* socket_errors_call_name(u32 call) {
    // Indexed by the COMM_CALL_ constants, so the order here must follow theirs. Entry 0 also
    // serves numbers out of range.
    static const char* const names[COMM_CALL_COUNT] = {
        "Uninitialized", "gethostbyaddr", "gethostbyname", "socket",      "connect",
        "send",          "bind",          "listen",        "accept",      "close",
        "ioctl",         "getsockname",   "receive",       "setsockopt",  "getsockopt",
        "select",        "WSAGetQOSByName", "getaddrinfo"};
    return call < COMM_CALL_COUNT ? names[call] : names[0];
}

static void set_entry(comm_traceback_entry* entry, u32 line, u32 call, u32 result, u32 socket) {
    entry->line = line;
    entry->call = call;
    entry->result = result;
    entry->socket = socket;
}

void socket_errors_traceback_add(comm_desc* comm, u32 line, u32 call, u32 result, u32 socket) {
    if (comm == nullptr) return;
    // Checked before indexing as well as after the increment, so an index that starts out of range
    // cannot write past the array.
    if (comm->traceback_next >= COMM_TRACEBACK_SIZE) comm->traceback_next = 0;
    set_entry(&comm->traceback[comm->traceback_next], line, call, result, socket);
    // Leaves the index on the slot to be overwritten next, which is the oldest entry once the ring
    // is full.
    if (++comm->traceback_next >= COMM_TRACEBACK_SIZE) comm->traceback_next = 0;
}

void socket_errors_traceback_reset(comm_desc* comm) {
    if (comm == nullptr) return;
    // Zeroed entries have call 0 and are therefore printed as "Uninitialized".
    std::memset(comm->traceback, 0, sizeof comm->traceback);
    comm->traceback_next = 0;
}

// `unexpected` marks the table's last row: the error is not one it knows.
static comm_error_mapping map_stream_error(u8 protocol, u32 call, u32 error, bool* unexpected) {
    *unexpected = false;
    bool spx = protocol == PROTOCOL_SPX;
    bool bind_or_listen = call == COMM_CALL_BIND || call == COMM_CALL_LISTEN;
    switch (error) {
    // A zero message means there is nothing to report. The return code still counts: 10035 and
    // 10036 give 20, while 10037 and 10056 give 0 like no error at all.
    case 0: return {0, 0};
    case 10004: return {4, 226};
    case 10013: return {4, 264};
    case 10014: return call == COMM_CALL_CONNECT ? comm_error_mapping{4, 201} : comm_error_mapping{1, 208};
    case 10022: return bind_or_listen ? comm_error_mapping{3, 206} : comm_error_mapping{1, 208};
    case 10035:
    case 10036: return {20, 0};
    case 10037:
    case 10056: return {0, 0};
    case 10042:
    case 10043:
    case 10047:
    case 10050: return {10, 203};
    case 10048: return {3, 206};
    case 10049: return {static_cast<tvn_rc>(spx ? 3 : 4), 209};
    // SPX differs from the other protocols here in both code and message: 10051 gives {3, 225} for
    // SPX and {4, 201} otherwise.
    case 10051: return {static_cast<tvn_rc>(spx ? 3 : 4), spx ? 225u : 201u};
    case 10052:
    case 10053: return {3, 202};
    case 10054:
    case 10058: return {4, 245};
    case 10055:
    case 10057: return {4, 210};
    case 10060: return {4, 200};
    case 10061: return {3, 204};
    case 10065: return {static_cast<tvn_rc>(spx ? 3 : 4), 225};
    // The pair is the same as for a known 10014 outside connect, so only the flag tells the two
    // cases apart.
    default: *unexpected = true; return {1, 208};
    }
}

// Plain table look-up without side effects; the flag for an unknown error is dropped.
comm_error_mapping socket_errors_map_stream_error(u8 protocol, u32 call, u32 error) {
    bool unexpected;
    return map_stream_error(protocol, call, error, &unexpected);
}

void socket_errors_format_traceback(const comm_desc* comm, char* text, u32 size) {
    // Must come first: size - 1 below would wrap around for a size of 0.
    if (size == 0) return;
    text[0] = '\0';
    if (comm == nullptr) return;
    u32 used = 0;
    auto append = [&](int written) {
        // snprintf returns the length it wanted to write, not what fitted. With size 700, used 690
        // and a result of 20, used stops at 699 and the loop ends.
        if (written > 0) used = std::min<u32>(size - 1, used + static_cast<u32>(written));
    };
    append(std::snprintf(text, size, "\nCommunication call traceback: i=%2u:\n", comm->traceback_next));
    // Rows come out in slot order, not by age. Row numbers start at 1 but the heading's i starts
    // at 0, so i= 3 means that row 4 is overwritten next.
    for (u32 i = 0; i < COMM_TRACEBACK_SIZE && used + 1 < size; ++i) {
        const comm_traceback_entry& e = comm->traceback[i];
        append(std::snprintf(text + used, size - used, "%6i %s %d %d %d\n", static_cast<int>(i + 1),
                             socket_errors_call_name(e.call), static_cast<int>(e.line),
                             static_cast<int>(e.result), static_cast<int>(e.socket)));
    }
}

static const char* quality_text(const comm_desc* comm) {
    // The text member is read only when the type is not QOS_TYPE_FLOWSPEC.
    return comm->contact->service_quality_type == QOS_TYPE_FLOWSPEC ? "" : comm->contact->service_quality.text;
}

// Needs a non-null comm with a contact. A traceback longer than the buffer is cut off, not
// refused.
static void log_unexpected(comm_desc* comm, status_desc* status, u32 error, u32 call) {
    char traceback[700];
    socket_errors_format_traceback(comm, traceback, sizeof traceback);
    status_set_log(status, MSG_LOG_SOCKET_TRACEBACK, "%s %s %s %ld %s %s", comm->contact->partner,
                   quality_text(comm), comm->contact->server_program, static_cast<long>(error),
                   socket_errors_call_name(call), traceback);
}

tvn_rc socket_errors_report_stream_error(u8 protocol, comm_desc* comm, u32 call, status_desc* status,
                                      u32 line, i64 error) {
    // A negative error means "take errno", and it is read here before the sleep and getsockopt can
    // change it.
    u32 number = error < 0 ? socket_errors_last_error() : socket_errors_map_errno(static_cast<int>(error));
    // With take_socket_error set, the socket's pending error replaces the number found above, even
    // when it is 0, in which case the report ends as success. Reading SO_ERROR also clears it in
    // the socket. If there is no socket or getsockopt fails, the first number stands.
    if (comm != nullptr && comm->take_socket_error) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        int value = 0;
        socklen_t length = sizeof value;
        if (comm->data_socket != COMM_NO_SOCKET &&
            getsockopt(comm->data_socket, SOL_SOCKET, SO_ERROR, &value, &length) == 0)
            number = socket_errors_map_errno(value);
    }
    bool unexpected;
    comm_error_mapping m = map_stream_error(protocol, call, number, &unexpected);
    if (m.message != 0)
        status_set(status, m.return_code, m.message, SRC_ID, line, "%m", comm_protocol_name_message(protocol));
    // Added even when there is no message, and before log_unexpected formats the ring. The entry's
    // socket field receives the mapped error number here.
    socket_errors_traceback_add(comm, line, call, m.return_code, number);
    // Status and log stay untouched for such results: 10035 returns 20 and leaves only a ring
    // entry.
    if (m.message == 0) return m.return_code;
    if (comm == nullptr) {
        if (m.message == MSG_UNEXPECTED_SOCKET_ERROR)
            status_set_advanced(status, MSG_SOCKET_CALL, "%d %s", static_cast<int>(number),
                                socket_errors_call_name(call));
    } else if (unexpected) {
        log_unexpected(comm, status, number, call);
    } else {
        status_set_log(status, MSG_LOG_SOCKET_ERROR, "%s %s %s %ld %s", comm->contact->partner,
                       quality_text(comm), comm->contact->server_program, static_cast<long>(number),
                       socket_errors_call_name(call));
    }
    return m.return_code;
}

tvn_rc socket_errors_report_stream_failed_call(u8 protocol, comm_desc* comm, u32 call, status_desc* status,
                                     u32 line, i64 error) {
    tvn_rc rc = socket_errors_report_stream_error(protocol, comm, call, status, line, error);
    // For calls known to have failed, success is not an acceptable answer. An error of 10056 maps
    // to 0 and is turned into TVN_RC_COMM_FAILURE below, with 0 as the reported error number; any
    // other code, including 20, is returned as it is.
    if (rc != TVN_RC_OKAY) return rc;
    rc = status_set(status, TVN_RC_COMM_FAILURE, MSG_UNEXPECTED_SOCKET_ERROR, SRC_ID, line, "%m",
                    comm_protocol_name_message(protocol));
    status_set_advanced(status, MSG_SOCKET_CALL, "%d %s", 0, socket_errors_call_name(call));
    if (comm != nullptr) log_unexpected(comm, status, 0, call);
    return rc;
}

// Expects a number already mapped by socket_errors_map_resolver_error, not a raw EAI_ value. That
// function's 11100 ends in the default row.
tvn_rc socket_errors_report_resolver_error(comm_desc* comm, u32 error, u32 call, status_desc* status,
                                        u32 line) {
    comm_error_mapping m;
    switch (error) {
    case 87:
    case WSA_HOST_NOT_FOUND: m = {4, MSG_HOST_NOT_FOUND}; break;
    case WSA_TRY_AGAIN: m = {3, MSG_RESOLVE_FAILED}; break;
    case WSA_NO_RECOVERY: m = {4, MSG_RESOLVE_FAILED}; break;
    case WSA_NO_DATA: m = {3, MSG_RESOLVE_FAILED}; break;
    default: m = {1, MSG_RESOLVE_UNEXPECTED}; break;
    }
    status_set(status, m.return_code, m.message, SRC_ID, line, nullptr);
    status_set_advanced(status, MSG_SOCKET_CALL, "%d %s", static_cast<int>(error), socket_errors_call_name(call));
    if (comm != nullptr) {
        const contact_desc* c = comm->contact;
        // A contact with a local address gets a log entry naming that address but without the
        // error number and call, which are then found only in the advanced status.
        if (c->local_address[0] != '\0')
            status_set_log(status, MSG_LOG_RESOLVE_LOCAL, "%s %s %s %s", c->local_address, c->partner,
                           quality_text(comm), c->server_program);
        else
            status_set_log(status, MSG_LOG_RESOLVE_FAILED, "%s %s %s %ld %s", c->partner, quality_text(comm),
                           c->server_program, static_cast<long>(error), socket_errors_call_name(call));
    }
    return m.return_code;
}

