// Socket errors, options, type of service and multicast of the socket layer.
#include "comm/socket_options.h"
#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include "comm/socket.h"
#include "foundation/soft_assert.h"

// Applies a connection's settings to its sockets through setsockopt and turns failed socket calls
// into return codes and messages. The usual order is: make the call, save errno before anything
// can change it, add the call to the traceback ring, then hand a failure to
// socket_options_report_failed_call, which maps it through the table and keeps a failed call from
// ending as success. The multicast functions are IPv4 only and take their addresses as text from
// the contact. socket_options_bind_multicast replaces the data socket, so membership, TTL and
// interface have to be set after it.
static const char SRC_ID[] = "socket_options.cpp r1";

// The error has to be a Winsock number already, not an errno. A message of 0 tells the reporter to
// leave status alone. The call matters in one row: 10022 gives {3, 206} for a bind and {1, 208}
// for another call. The resolver numbers 11001 to 11004 have no row here and end in the default.
comm_error_mapping socket_options_map_error(u8 protocol, u32 call, u32 error) {
    switch (error) {
    case 0: return {0, 0};
    case 10004: return {4, 226};
    case 10013: return {4, 264};
    case 10022: return call == COMM_CALL_BIND ? comm_error_mapping{3, 206} : comm_error_mapping{1, 208};
    // The operation has not finished, which is no failure yet: the caller gets the return code
    // alone and status stays as it was.
    case 10035:
    case 10036: return {20, 0};
    case 10042:
    case 10043:
    case 10047:
    case 10050: return {10, 203};
    case 10044: return {4, 356};
    case 10045: return {4, 283};
    case 10048: return {3, 206};
    case 10049: return {4, 209};
    case 10051: return {4, protocol == PROTOCOL_SPX ? 225u : 201u};
    case 10052:
    case 10053: return {3, 202};
    case 10054: return {4, 245};
    case 10055: return {3, 210};
    case 10060: return {4, 200};
    case 10061: return {3, 204};
    case 10065: return {4, 225};
    default:
        if (error >= 11005 && error <= 11015) return {4, 284};
        return {1, 208};
    }
}

// Reading SO_ERROR also clears it on the socket, so the value can be fetched once and has to be
// used or kept. The fallback comes back without a socket or when getsockopt fails. The result may
// be 0 when the socket holds no error, which replaces the number the caller had.
static u32 pending_error(comm_socket s, u32 fallback) {
    int value = 0;
    socklen_t length = sizeof value;
    if (s == COMM_NO_SOCKET || getsockopt(s, SOL_SOCKET, SO_ERROR, &value, &length) != 0) return fallback;
    return socket_errors_map_errno(value);
}

tvn_rc socket_options_report_socket_error(comm_desc* comm, u32 call, status_desc* status, u32 line,
                                          i64 error) {
    u32 number = error < 0 ? socket_errors_last_error() : socket_errors_map_errno(static_cast<int>(error));
    // tcp_stream_accept sets this flag around the accepts it repeats after a wait. The number was
    // taken from errno before the sleep, which could change errno. After the pause, the error
    // pending on the listening socket replaces it, even when that is 0.
    if (comm != nullptr && comm->take_socket_error) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        number = pending_error(comm->listen_socket, number);
    }
    u8 protocol = comm != nullptr ? comm_get_protocol(comm) : PROTOCOL_UDP;
    comm_error_mapping m = socket_options_map_error(protocol, call, number);
    if (m.message != 0) {
        status_set(status, m.return_code, m.message, SRC_ID, line, "%m",
                   comm_protocol_name_message(protocol));
        if (comm != nullptr) {
            const contact_desc* c = comm->contact;
            const char* quality = c->service_quality_type == QOS_TYPE_FLOWSPEC ? "" : c->service_quality.text;
            status_set_log(status, MSG_LOG_SOCKET_ERROR, "%s %s %s %ld %s", c->partner, quality,
                           c->server_program, static_cast<long>(number), socket_errors_call_name(call));
        }
    }
    return m.return_code;
}

tvn_rc socket_options_report_failed_call(comm_desc* comm, u32 call, status_desc* status, u32 line,
                                         i64 error) {
    tvn_rc rc = socket_options_report_socket_error(comm, call, status, line, error);
    // Zero gets this far when the error maps to success, for example when take_socket_error is set
    // and the listening socket has no pending error: number 0 maps to {0, 0}. The call still
    // failed, so the code below writes a general failure into status instead of letting the caller
    // go on.
    if (rc != TVN_RC_OKAY) return rc;
    u8 protocol = comm != nullptr ? comm_get_protocol(comm) : PROTOCOL_UDP;
    rc = status_set(status, TVN_RC_COMM_FAILURE, MSG_UNEXPECTED_SOCKET_ERROR, SRC_ID, line, "%m",
                    comm_protocol_name_message(protocol));
    status_set_advanced(status, MSG_SOCKET_CALL, "%d %s", 0, socket_errors_call_name(call));
    return rc;
}

int socket_options_qos_available(u32 value, comm_socket socket, void* spare1, void* spare2) {
    (void)value, (void)socket, (void)spare1, (void)spare2;
    return 0;
}

// Which option a key names for a protocol; level/name 0 when none.
static bool option_for(u32 key, u8 protocol, int* level, int* name) {
    // Go by the result, not by level and name: for COMM_OPTION_NODELAY under UDP both are filled
    // in and the result is still false. The two TCP options match PROTOCOL_TCP alone, while the
    // buffer sizes suit each protocol.
    switch (key) {
    case COMM_OPTION_NODELAY:
        *level = IPPROTO_TCP, *name = TCP_NODELAY;
        return protocol == PROTOCOL_TCP;
    case COMM_OPTION_KEEPALIVE:
        *level = SOL_SOCKET, *name = SO_KEEPALIVE;
        return protocol == PROTOCOL_TCP;
    case COMM_OPTION_RCVBUF:
        *level = SOL_SOCKET, *name = SO_RCVBUF;
        return true;
    case COMM_OPTION_SNDBUF:
        *level = SOL_SOCKET, *name = SO_SNDBUF;
        return true;
    default: return false;
    }
}

static int set_u32(comm_socket s, int level, int name, u32 value) {
    int v = static_cast<int>(value);
    return setsockopt(s, level, name, &v, sizeof v);
}

tvn_rc socket_options_apply(comm_desc* comm, status_desc* status) {
    SOFT_ASSERT(comm != nullptr);
    if (comm == nullptr) return TVN_RC_OKAY;
    u8 protocol = comm_get_protocol(comm);
    tvn_rc result = TVN_RC_OKAY;
    // Keys are handled in index order, and records that were not set are skipped, which leaves the
    // system's default in place. A connection may have a listening socket, a data socket, both or
    // neither at this point; a missing one is passed over without an error.
    for (u32 key = 0; key < COMM_OPTION_COUNT; ++key) {
        const comm_option_record& record = comm->options[key];
        if (!record.set) continue;
        int level = 0, name = 0;
        if (key == COMM_OPTION_RCVBUF || key == COMM_OPTION_SNDBUF) {
            // Buffer sizes go on the listening socket first, so that accepted
            // sockets start with them (the window is negotiated at the SYN).
            if (comm->listen_socket != COMM_NO_SOCKET) {
                option_for(key, protocol, &level, &name);
                int r = set_u32(comm->listen_socket, level, name, record.value);
                int error = r < 0 ? errno : 0;
                socket_errors_traceback_add(comm, __LINE__, COMM_CALL_SETSOCKOPT, static_cast<u32>(r),
                                             static_cast<u32>(comm->listen_socket));
                if (r < 0) {
                    // A failure on the listening socket is remembered and the loop goes on, so the
                    // other buffer size is still tried there, but from then on the data socket
                    // gets nothing more. A failure on the data socket, below, ends the function at
                    // once.
                    result = socket_options_report_failed_call(comm, COMM_CALL_SETSOCKOPT, status, __LINE__, error);
                    continue;
                }
            }
        } else if (key == COMM_OPTION_QOS) {
            if ((protocol == PROTOCOL_UDP || protocol == PROTOCOL_RTP) && comm->data_socket != COMM_NO_SOCKET)
                socket_options_qos_available(record.value, comm->data_socket, nullptr, nullptr);
            continue;
        } else if (key > COMM_OPTION_QOS) {
            SOFT_ASSERT(key <= COMM_OPTION_QOS);
            continue;
        }
        if (result != TVN_RC_OKAY) continue;
        if (!option_for(key, protocol, &level, &name) || comm->data_socket == COMM_NO_SOCKET) continue;
        int r = set_u32(comm->data_socket, level, name, record.value);
        int error = r < 0 ? errno : 0;
        socket_errors_traceback_add(comm, __LINE__, COMM_CALL_SETSOCKOPT, static_cast<u32>(r),
                                     static_cast<u32>(comm->data_socket));
        if (r < 0) return socket_options_report_failed_call(comm, COMM_CALL_SETSOCKOPT, status, __LINE__, error);
    }
    return result;
}

static bool ipv6_protocol(u8 protocol) {
    return protocol == PROTOCOL_TCP6 || protocol == PROTOCOL_UDP6 || protocol == PROTOCOL_RTP6;
}

tvn_rc socket_options_set_qos_tos(comm_desc* comm, u32 kind, status_desc* status) {
    (void)kind;  // connect, stream connect or accept: all set the same
    // Without a running code, or in a qos_mode other than 3 and 4, nothing is asked for and the
    // result is success. Once it is asked for, a contact of another quality type is an error,
    // since only QOS_TYPE_TOS supplies the tos value used here.
    if (comm->running_code == nullptr || (comm->qos_mode != 3 && comm->qos_mode != 4)) return TVN_RC_OKAY;
    if (comm->contact->service_quality_type != QOS_TYPE_TOS)
        return status_set(status, TVN_RC_ERROR, MSG_OPERATION_NOT_SUPPORTED, SRC_ID, __LINE__, nullptr);
    SOFT_ASSERT(!ipv6_protocol(comm_get_protocol(comm)));
    int r = set_u32(comm->data_socket, IPPROTO_IP, IP_TOS, comm->contact->tos);
    int error = r < 0 ? errno : 0;
    socket_errors_traceback_add(comm, __LINE__, COMM_CALL_SETSOCKOPT, static_cast<u32>(r),
                                 static_cast<u32>(comm->data_socket));
    if (r < 0) return socket_options_report_failed_call(comm, COMM_CALL_SETSOCKOPT, status, __LINE__, error);
    return TVN_RC_OKAY;
}

// The membership request {group, interface}; bFALSE when a text is no IPv4 address.
static bool membership(const comm_desc* comm, ip_mreq* request) {
    // Joining and leaving both build their request here, so the leave names the same group and
    // interface as the join, provided that the contact's texts have not changed in between. An
    // empty local address becomes INADDR_ANY, which leaves the choice of interface to the system.
    std::memset(request, 0, sizeof *request);
    if (!socket_inet_addr(comm->contact->multicast_address, &request->imr_multiaddr)) return false;
    if (comm->contact->local_address[0] == '\0') {
        request->imr_interface.s_addr = htonl(INADDR_ANY);
        return true;
    }
    return socket_inet_addr(comm->contact->local_address, &request->imr_interface);
}

static tvn_rc bad_group(comm_desc* comm, status_desc* status, u32 line) {
    return status_set(status, TVN_RC_INVALID_VALUE, MSG_MULTICAST_JOIN, SRC_ID, line, "%s %s",
                      comm->contact->multicast_address, comm->contact->local_address);
}

tvn_rc socket_options_join_group(comm_desc* comm, u32 kind, status_desc* status) {
    SOFT_ASSERT(!ipv6_protocol(comm_get_protocol(comm)));
    u8 type = comm->contact->service_quality_type;
    // With a qos_mode set, a contact of another type than QOS_TYPE_TOS is not joined here, and
    // that counts as success. Kind 2 skips the membership only: the type of service at the end is
    // still set for it.
    if (comm->qos_mode != 0 && type != QOS_TYPE_TOS) return TVN_RC_OKAY;
    if (kind != 2) {
        ip_mreq request;
        if (!membership(comm, &request)) return bad_group(comm, status, __LINE__);
        int r = setsockopt(comm->data_socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
        int error = r < 0 ? errno : 0;
        socket_errors_traceback_add(comm, __LINE__, COMM_CALL_SETSOCKOPT, static_cast<u32>(r),
                                     static_cast<u32>(comm->data_socket));
        if (r < 0) {
            // Linux gives ENOBUFS when the socket already holds as many memberships as the system
            // allows. It is reported as a failed join that names the group and the local address,
            // where the table would give its general message 210.
            if (socket_errors_map_errno(error) == WSA_ENOBUFS) return bad_group(comm, status, __LINE__);
            return socket_options_report_failed_call(comm, COMM_CALL_SETSOCKOPT, status, __LINE__, error);
        }
    }
    if (type == QOS_TYPE_TOS) return socket_options_set_qos_tos(comm, 1, status);
    return TVN_RC_OKAY;
}

tvn_rc socket_options_leave_group(comm_desc* comm, status_desc* status) {
    SOFT_ASSERT(!ipv6_protocol(comm_get_protocol(comm)));
    ip_mreq request;
    // Unlike the join, this looks at neither qos_mode nor the quality type, so the caller has to
    // know that the group was joined.
    if (!membership(comm, &request)) return bad_group(comm, status, __LINE__);
    int r = setsockopt(comm->data_socket, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request);
    int error = r < 0 ? errno : 0;
    socket_errors_traceback_add(comm, __LINE__, COMM_CALL_SETSOCKOPT, static_cast<u32>(r),
                                 static_cast<u32>(comm->data_socket));
    if (r < 0) return socket_options_report_failed_call(comm, COMM_CALL_SETSOCKOPT, status, __LINE__, error);
    return TVN_RC_OKAY;
}

tvn_rc socket_options_set_ttl(comm_desc* comm, int ttl, status_desc* status) {
    SOFT_ASSERT(ttl >= 0 && ttl <= 255);
    // The TTL field of an IP header is one byte, hence 0 to 255. The check is repeated after the
    // assertion so that a wrong value is also turned down when the assertion lets execution go on.
    if (ttl < 0 || ttl > 255)
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
    int r = set_u32(comm->data_socket, IPPROTO_IP, IP_MULTICAST_TTL, static_cast<u32>(ttl));
    int error = r < 0 ? errno : 0;
    socket_errors_traceback_add(comm, __LINE__, COMM_CALL_SETSOCKOPT, static_cast<u32>(r),
                                 static_cast<u32>(comm->data_socket));
    if (r < 0) return socket_options_report_failed_call(comm, COMM_CALL_SETSOCKOPT, status, __LINE__, error);
    return TVN_RC_OKAY;
}

tvn_rc socket_options_set_multicast_interface(comm_desc* comm, status_desc* status) {
    const char* local = comm->contact->local_address;
    // With the loopback address as local address the socket keeps the outgoing interface it has.
    // An empty text, by contrast, goes on with INADDR_ANY and so selects the system's default
    // interface.
    if (std::strcmp(local, COMM_LOOPBACK_TEXT) == 0) return TVN_RC_OKAY;
    in_addr interface_address{};
    interface_address.s_addr = htonl(INADDR_ANY);
    if (local[0] != '\0' && !socket_inet_addr(local, &interface_address))
        return bad_group(comm, status, __LINE__);
    int r = setsockopt(comm->data_socket, IPPROTO_IP, IP_MULTICAST_IF, &interface_address,
                       sizeof interface_address);
    int error = r < 0 ? errno : 0;
    socket_errors_traceback_add(comm, __LINE__, COMM_CALL_SETSOCKOPT, static_cast<u32>(r),
                                 static_cast<u32>(comm->data_socket));
    if (r < 0) return socket_options_report_failed_call(comm, COMM_CALL_SETSOCKOPT, status, __LINE__, error);
    return TVN_RC_OKAY;
}

tvn_rc socket_options_bind_multicast(comm_desc* comm, status_desc* status) {
    // A socket can be bound once, so an earlier data socket is closed and a new one made. Options,
    // memberships and TTL set on the old socket are gone with it.
    if (comm->data_socket != COMM_NO_SOCKET) {
        ::close(comm->data_socket);
        comm->data_socket = COMM_NO_SOCKET;
    }
    comm_socket s = socket_create(comm_get_protocol(comm), comm->local_bind_flag);
    if (s < 0) return socket_options_report_failed_call(comm, COMM_CALL_SOCKET, status, __LINE__, errno);
    comm->data_socket = s;
    // Several receivers of one group may share the port on a host, and the
    // socket takes only its own group's datagrams: bound to the group address,
    // with IP_MULTICAST_ALL off (Linux would otherwise deliver every group that
    // any socket of the host joined to the port).
    int on = 1, off = 0;
    // This has to come before the bind, which is where the system checks whether the port may be
    // shared.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // The address is set again on failure because the conversion may have written to it. Without a
    // usable group address the socket takes the port on all local addresses.
    if (!socket_inet_addr(comm->contact->multicast_address, &address.sin_addr))
        address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(comm->contact->multicast_port);
    int r = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int error = r < 0 ? errno : 0;
    socket_errors_traceback_add(comm, __LINE__, COMM_CALL_BIND, static_cast<u32>(r), static_cast<u32>(s));
    // The socket is already in data_socket, so after a failed bind it is still there for the
    // connection's close.
    if (r < 0) return socket_options_report_failed_call(comm, COMM_CALL_BIND, status, __LINE__, error);
    return TVN_RC_OKAY;
}

tvn_rc socket_options_set_multicast_option(comm_desc* comm, u32 value, status_desc* status) {
    (void)comm, (void)value, (void)status;
    return TVN_RC_OKAY;
}
