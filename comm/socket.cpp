// Socket layer over BSD sockets. Every call that can fail reports through the
// socket layer's error reporter (socket_options) with its call index, so a given
// errno always ends as the same return code and catalog message.
//
// Linux notes: sends use MSG_NOSIGNAL (a peer that goes away never raises
// SIGPIPE); waits use poll; datagram receives use recvmsg and treat MSG_TRUNC
// as an oversize datagram; a receive time-out set with SO_RCVTIMEO comes back
// as EAGAIN and is the time-out 10060 there, never "would block".
#include "comm/socket.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include "comm/shared_ports.h"
#include "comm/socket_options.h"
#include "foundation/memory.h"
#include "foundation/protocol_stacks.h"
#include "foundation/soft_assert.h"

// Carries a connection's traffic over BSD sockets and keeps the connection's view of its partner
// current. socket_fill_datagram_ops puts the datagram functions into an operation table;
// socket_init resets the connection, then socket_open or socket_bind_port creates the data socket
// that sending, receiving and closing work on. Sending and receiving share the partner address and
// the list of trusted sources: a send adds its target to the list, and a receive checks senders
// against it. A receive may also connect the socket to the sender, after which sends no longer
// name an address.
static const char SRC_ID[] = "socket.cpp r1";

static const u32 DG_LIMIT = 65507;          // largest UDP payload over IPv4
static const u32 STREAM_LIMIT = 65535;
static const u32 UDP_HEADER_ROOM = 17;      // reliable-datagram header
static const u32 RTP_HEADER_ROOM = 12;
// Header and payload together make 8192 bytes, which leaves 8175 bytes of payload here and 8180
// for RTP.
static const u32 DEFAULT_DG_UDP = 8192 - 17;
static const u32 DEFAULT_DG_RTP = 8192 - 12;
static const u32 DEFAULT_DG_IPX = 1383;

// What this platform's socket library says about itself: Linux has no library
// description, so the description is the kernel's name and release. It matches
// none of the known libraries, so the table keeps it as "another library".
static void describe_library(char* text, u32 size) {
    utsname name{};
    // This text remains when uname fails, so the description is never empty.
    std::string description = "Linux BSD sockets";
    if (uname(&name) == 0) description = std::string(name.sysname) + " " + name.release + " BSD sockets";
    contact_copy_text(text, size, description.c_str());
}

// Sets the connection's largest datagram and records what the socket library can do in the
// protocol stack table. comm may be null, in which case just the table is updated. socket_init
// relies on this call for max_datagram.
tvn_rc socket_startup(comm_desc* comm, u8 protocol, status_desc* status) {
    // The BSD socket interface needs no start-up; it stands in for version 1.1.
    const u16 version_word = 0x0101;  // major 1 in the low byte, minor 1 in the high byte
    // Major times ten plus minor gives 11 for version 1.1. That is below 20, so flag_d is 0.
    const u32 v = 1 * 10 + 1;
    u8 flag_d = v >= 20 ? 1 : 0;
    protocol_stacks_set_flag_d(protocol, flag_d);
    // A limit of 0 for IPX makes dg_reset leave the datagram size alone and makes socket_receive
    // refuse every length, since no payload fits.
    u32 limit = comm_is_datagram_protocol(protocol) ? (protocol == PROTOCOL_IPX ? 0 : DG_LIMIT)
                                                    : STREAM_LIMIT;
    if (comm != nullptr) comm->max_datagram = limit;
    if (protocol == PROTOCOL_TCP || protocol == PROTOCOL_UDP || protocol == PROTOCOL_RTP) {
        char description[128];
        describe_library(description, sizeof description);
        protocol_stacks_identify(protocol, description, version_word, version_word);
    }
    (void)status;
    return TVN_RC_OKAY;
}

// Returns the descriptor, or a failure with errno set for the caller to report. SOCK_CLOEXEC keeps
// the socket from passing into a program started later with exec.
comm_socket socket_create(u8 protocol, u8 local_bind_flag) {
    (void)local_bind_flag;
    switch (protocol) {
    case PROTOCOL_TCP: return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    case PROTOCOL_UDP:
    case PROTOCOL_RTP: return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    default:
        SOFT_ASSERT(!"protocol opens a socket");
        // No system call ran on this path, so errno is set by hand; open_datagram_socket reads it
        // to report the failure.
        errno = EPROTONOSUPPORT;
        return COMM_NO_SOCKET;
    }
}

static bool ipv4_protocol(u8 protocol) {
    return protocol == PROTOCOL_TCP || protocol == PROTOCOL_UDP || protocol == PROTOCOL_RTP ||
           protocol == PROTOCOL_IPX;
}

void socket_set_family(sockaddr_in* address, u8 protocol) {
    SOFT_ASSERT(ipv4_protocol(protocol));
    address->sin_family = AF_INET;
}

// Ports are stored in network byte order inside the address and are handed to callers in host
// order. The protocol is used just for the assertion, as the layout is sockaddr_in either way.
u16 socket_get_port(const sockaddr_in* address, u8 protocol) {
    SOFT_ASSERT(ipv4_protocol(protocol));
    return ntohs(address->sin_port);
}

void socket_set_port(sockaddr_in* address, u8 protocol, u16 port) {
    SOFT_ASSERT(ipv4_protocol(protocol) || protocol == 7 || protocol == 8 || protocol == 9);
    address->sin_port = htons(port);
}

tvn_bool socket_inet_addr(const char* text, in_addr* out) {
    if (text == nullptr || text[0] == '\0') return bFALSE;
    return inet_aton(text, out) != 0 ? bTRUE : bFALSE;
}

// Fills in the family and the IPv4 address and leaves the port 0, so the caller has to set the
// port afterwards. Numeric text is converted directly; a host name goes to getaddrinfo, which can
// block while the name is looked up.
tvn_rc socket_resolve_address(sockaddr_in* address, const char* text, comm_desc* comm,
                              status_desc* status) {
    std::memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    if (text == nullptr || text[0] == '\0') {
        // An empty name cannot be resolved: refuse it as a name not found.
        SOFT_ASSERT(text != nullptr && text[0] != '\0');
        return socket_errors_report_resolver_error(comm, WSA_HOST_NOT_FOUND, COMM_CALL_GETHOSTBYNAME,
                                                status, __LINE__);
    }
    if (socket_inet_addr(text, &address->sin_addr)) return TVN_RC_OKAY;
    addrinfo hints{};
    // Limiting the lookup to AF_INET is what makes the cast of ai_addr to sockaddr_in valid below.
    // The first address returned is the one used.
    hints.ai_family = AF_INET;
    addrinfo* result = nullptr;
    int rc = getaddrinfo(text, nullptr, &hints, &result);
    if (rc != 0 || result == nullptr) {
        // A lookup that succeeds without an address is reported as an unknown name, so the caller
        // never gets TVN_RC_OKAY with an empty address.
        u32 error = socket_errors_map_resolver_error(rc != 0 ? rc : EAI_NONAME);
        if (result != nullptr) freeaddrinfo(result);
        return socket_errors_report_resolver_error(comm, error, COMM_CALL_GETHOSTBYNAME, status,
                                                __LINE__);
    }
    address->sin_addr = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
    freeaddrinfo(result);
    return TVN_RC_OKAY;
}

// Finds the address for a local bind. Empty text, the loopback text and "localhost" give the
// any-address without a lookup; other text is resolved.
tvn_rc socket_resolve_local_address(sockaddr_in* address, const char* text, comm_desc* comm,
                                    status_desc* status) {
    std::memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_ANY);
    if (text == nullptr || text[0] == '\0' || std::strcmp(text, COMM_LOOPBACK_TEXT) == 0 ||
        std::strcmp(text, "localhost") == 0)
        return TVN_RC_OKAY;
    // This clears *address again, so the any-address set above holds just for the early return.
    tvn_rc rc = socket_resolve_address(address, text, comm, status);
    if (rc != TVN_RC_OKAY) return rc;
    // A bind to the loopback address would keep a test off every real interface.
    if (address->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) address->sin_addr.s_addr = htonl(INADDR_ANY);
    return TVN_RC_OKAY;
}

// Writes the dotted address, the host name or both; an output with a null pointer or size 0 is
// skipped. Asking for the name runs a reverse lookup that can block, and for that reason the
// accept and receive paths here pass null for it.
void socket_address_to_string(const sockaddr_in* address, char* text, u32 text_size,
                              char* name, u32 name_size) {
    if (text != nullptr && text_size > 0) {
        char dotted[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &address->sin_addr, dotted, sizeof dotted);
        contact_copy_text(text, text_size, dotted);
    }
    if (name != nullptr && name_size > 0) {
        // NI_NAMEREQD makes the lookup fail when there is no name; without it the dotted address
        // would come back as if it were one.
        char host[NI_MAXHOST] = "";
        if (getnameinfo(reinterpret_cast<const sockaddr*>(address), sizeof *address, host,
                        sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
            host[0] = '\0';
        for (const char* c = host; *c != '\0'; ++c) {
            // A single character outside letters, digits, '-' and '.' empties the whole name:
            // "my_host" gives "". The caller sees either a plain host name or none.
            bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                      (*c >= '0' && *c <= '9') || *c == '-' || *c == '.';
            if (!ok) {
                host[0] = '\0';
                break;
            }
        }
        contact_copy_text(name, name_size, host);
    }
}

// Gives the address to send to. A valid source_address wins, and socket_receive refreshes it with
// each accepted sender, so replies follow a partner that moved to a new port. Otherwise the
// partner's name is resolved once, joined with port_number and kept until socket_init or
// socket_close_datagram clears the valid flag.
tvn_rc socket_build_partner_sockaddr(sockaddr_in* address, comm_desc* comm,
                                     status_desc* status) {
    if (comm->source_address_valid) {
        *address = comm->source_address;
        return TVN_RC_OKAY;
    }
    tvn_rc rc = socket_resolve_address(address, comm->contact->partner, comm, status);
    if (rc != TVN_RC_OKAY) return rc;
    socket_set_port(address, comm_get_protocol(comm), comm->port_number);
    comm->source_address = *address;
    comm->source_address_valid = 1;
    return TVN_RC_OKAY;
}

// Switches O_NONBLOCK on or off. Having no socket counts as success, so it can be called before
// one is opened.
tvn_rc socket_set_blocking(comm_desc* comm, status_desc* status, comm_socket socket,
                           u8 nonblocking) {
    if (socket == COMM_NO_SOCKET) return TVN_RC_OKAY;
    int flags = fcntl(socket, F_GETFL, 0);
    int result = -1;
    // The flags read above are written back with one bit changed; writing O_NONBLOCK alone would
    // drop the other status flags.
    if (flags >= 0)
        result = fcntl(socket, F_SETFL, nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
    // errno is saved before the traceback call, because a later library call may overwrite it.
    int error = result < 0 ? errno : 0;
    socket_errors_traceback_add(comm, __LINE__, COMM_CALL_IOCTL, static_cast<u32>(result),
                                 static_cast<u32>(socket));
    if (result < 0) return socket_options_report_failed_call(comm, COMM_CALL_IOCTL, status, __LINE__, error);
    return TVN_RC_OKAY;
}

// Waits for one socket and returns poll's result: above 0 ready, 0 time-out, negative failure.
// *mode is both input and output: COMM_WAIT_READ asks for reading, any other value for writing,
// and on readiness it is replaced by the set of conditions found. On a time-out or failure it
// keeps what the caller put in.
int socket_select_wait(comm_desc* comm, u32 timeout_ms, status_desc* status,
                       comm_socket socket, u32* mode) {
    pollfd pfd{};
    pfd.fd = socket;
    pfd.events = (*mode == COMM_WAIT_READ) ? (POLLIN | POLLPRI) : POLLOUT;
    // A time-out above COMM_MAX_WAIT_MS becomes INT_MAX milliseconds, nearly 25 days, because poll
    // takes a signed int and a large u32 would turn negative.
    int wait = timeout_ms > COMM_MAX_WAIT_MS ? INT_MAX : static_cast<int>(timeout_ms);
    int result;
    do {
        result = ::poll(&pfd, 1, wait);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        (void)socket_options_report_failed_call(comm, COMM_CALL_SELECT, status, __LINE__, errno);
        return result;
    }
    if (result > 0) {
        u32 ready = 0;
        // A hang-up counts as readable because a read then returns at once with the remaining data
        // or the end of the stream. poll reports POLLHUP, POLLERR and POLLNVAL even though they
        // were not asked for.
        if (pfd.revents & (POLLIN | POLLHUP)) ready |= COMM_WAIT_READ;
        if (pfd.revents & POLLOUT) ready |= COMM_WAIT_WRITE;
        if (pfd.revents & (POLLERR | POLLPRI | POLLNVAL)) ready |= COMM_WAIT_EXCEPTION;
        *mode = ready;
    }
    return result;
}

// Takes one connection from listen_socket and makes it the data socket; the listening socket stays
// open for further accepts. The contact's partner text is replaced by the peer's dotted address.
tvn_rc socket_accept(comm_desc* comm, status_desc* status) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    comm_socket s;
    do {
        // The accepted socket does not inherit close-on-exec from the listening one, so the flag
        // is asked for again here.
        s = ::accept4(comm->listen_socket, reinterpret_cast<sockaddr*>(&peer), &length,
                      SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    if (s < 0) {
        int error = errno;
        tvn_rc rc = socket_options_report_socket_error(comm, COMM_CALL_ACCEPT, status, __LINE__, error);
        // The reporter can return TVN_RC_OKAY for some error. No socket was accepted, so that
        // result is turned into TVN_RC_ERROR; otherwise the caller would go on without a data
        // socket.
        if (rc == TVN_RC_OKAY) {
            rc = status_set(status, TVN_RC_ERROR, MSG_UNEXPECTED_SOCKET_ERROR, SRC_ID, __LINE__,
                            "%m", comm_protocol_name_message(comm_get_protocol(comm)));
            status_set_advanced(status, MSG_SOCKET_CALL, "%d %s", 0, "accept");
        }
        return rc;
    }
    comm->data_socket = s;
    char text[INET_ADDRSTRLEN];
    socket_address_to_string(&peer, text, sizeof text, nullptr, 0);
    contact_copy_text(comm->contact->partner, sizeof comm->contact->partner, text);
    std::snprintf(comm->contact->local_port, sizeof comm->contact->local_port, "%hu",
                  ntohs(peer.sin_port));
    return TVN_RC_OKAY;
}

// A negative descriptor is ignored and gives 0, so a socket that was never opened can be passed
// in.
int socket_closesocket(comm_socket socket) { return socket >= 0 ? ::close(socket) : 0; }

// Finds out what the platform supports by trying options on two temporary sockets, and stores the
// answers as flags in the protocol stack table. The return value covers TCP_NODELAY alone; the
// other answers are read from the table.
tvn_bool socket_probe_capabilities() {
    comm_socket udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    comm_socket tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto set_int = [](comm_socket s, int level, int name, int value) {
        // A socket that failed to open makes each of its tests false, so its capabilities are
        // stored as 0 and need no separate error path.
        return s >= 0 && setsockopt(s, level, name, &value, sizeof value) == 0;
    };
    // This shows that the option is accepted, not that 32000 bytes were granted: Linux adjusts the
    // requested size and still reports success.
    bool tcp_buffers = set_int(tcp, SOL_SOCKET, SO_SNDBUF, 32000) &&
                       set_int(tcp, SOL_SOCKET, SO_RCVBUF, 32000);
    bool udp_buffers = set_int(udp, SOL_SOCKET, SO_SNDBUF, 32000) &&
                       set_int(udp, SOL_SOCKET, SO_RCVBUF, 32000);
    protocol_stacks_set_buffer_size_flag(PROTOCOL_TCP, tcp_buffers ? 1 : 0);
    protocol_stacks_set_buffer_size_flag(PROTOCOL_UDP, udp_buffers ? 1 : 0);
    protocol_stacks_set_buffer_size_flag(PROTOCOL_RTP, udp_buffers ? 1 : 0);
    for (u8 p : {u8{1}, u8{3}, u8{4}, u8{10}}) protocol_stacks_set_buffer_size_flag(p, 0);

    timeval tv{};
    socklen_t tv_length = sizeof tv;
    // Reading the option is enough to learn whether it exists, and nothing on the socket changes.
    bool rcvtimeo = udp >= 0 && getsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, &tv_length) == 0;
    protocol_stacks_set_receive_timeout_flag(PROTOCOL_UDP, rcvtimeo ? 1 : 0);
    protocol_stacks_set_receive_timeout_flag(PROTOCOL_UDP6, 0);

    // No platform query feeds these capability bytes here.
    protocol_stacks_set_flag_e(PROTOCOL_TCP, 0);
    protocol_stacks_set_flag_e(PROTOCOL_UDP, 0);

    int ttl = 0;
    socklen_t ttl_length = sizeof ttl;
    bool multicast = udp >= 0 && getsockopt(udp, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &ttl_length) == 0;
    protocol_stacks_set_flag_a(PROTOCOL_UDP, multicast ? 1 : 0);

    bool nodelay = set_int(tcp, IPPROTO_TCP, TCP_NODELAY, 1);
    protocol_stacks_set_nodelay_flag(nodelay ? 1 : 0);
    protocol_stacks_set_qos_available_flag(0);  // no QoS support
    protocol_stacks_set_flag_f(0);
    // The probe's console lines go to the console printer, which writes
    // nothing on this platform, so they are not formatted at all.
    if (udp >= 0) ::close(udp);
    if (tcp >= 0) ::close(tcp);
    return nodelay ? bTRUE : bFALSE;
}

// ---------------------------------------------------------------------------
// Datagram socket operations.

static u32 header_room(u8 protocol) {
    // Everything that is not RTP counts with the 17-byte header, IPX included.
    return (protocol == PROTOCOL_RTP || protocol == PROTOCOL_RTP6) ? RTP_HEADER_ROOM
                                                                    : UDP_HEADER_ROOM;
}

static u32 default_datagram_size(u8 protocol) {
    if (protocol == PROTOCOL_IPX) return DEFAULT_DG_IPX;
    if (protocol == PROTOCOL_RTP || protocol == PROTOCOL_RTP6) return DEFAULT_DG_RTP;
    return DEFAULT_DG_UDP;
}

// Lowers the datagram size to what the socket takes and sizes the buffer.
static tvn_rc dg_reset(comm_desc* comm, status_desc* status) {
    u8 protocol = comm_get_protocol(comm);
    // The first test keeps the unsigned subtraction from wrapping when max_datagram is 0 or
    // smaller than the header. For UDP, 65507 - 17 = 65490 is above the default 8175, so the size
    // stays; with a limit of 8000 it would drop to 7983.
    if (comm->max_datagram > header_room(protocol) &&
        comm->max_datagram - header_room(protocol) < comm->datagram_size)
        comm->datagram_size = comm->max_datagram - header_room(protocol);
    if (comm->datagram_buffer_size < comm->max_datagram) {
        if (comm->datagram_buffer != nullptr) memory_free(comm->datagram_buffer);
        // Pointer and size change together: the size is 0 before the allocation, so a failure
        // leaves a null buffer of size 0. A buffer that is already large enough is kept for the
        // next socket.
        comm->datagram_buffer_size = 0;
        comm->datagram_buffer = static_cast<u8*>(memory_alloc(comm->max_datagram ? comm->max_datagram : 1,
                                                              SRC_ID, __LINE__));
        if (comm->datagram_buffer == nullptr)
            return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
        comm->datagram_buffer_size = comm->max_datagram;
    }
    return TVN_RC_OKAY;
}

// A new datagram socket becomes the connection's data socket, with the
// datagram state reset for it.
static tvn_rc open_datagram_socket(comm_desc* comm, u8 protocol, status_desc* status) {
    comm_socket s = socket_create(protocol, comm->local_bind_flag);
    if (s < 0) return socket_options_report_failed_call(comm, COMM_CALL_SOCKET, status, __LINE__, errno);
    socket_errors_traceback_add(comm, __LINE__, COMM_CALL_SOCKET, static_cast<u32>(s), static_cast<u32>(s));
    // The socket is stored before dg_reset runs, so if the buffer cannot be allocated the
    // descriptor is still held by comm and can be closed through it.
    comm->data_socket = s;
    if (comm->streaming_mode == STREAM_SERVICE) {
        // Clock synchronisation times each datagram by the kernel's receipt,
        // not by when its thread got round to reading it. Without the option
        // the receive reads no stamp and the caller takes its own clock.
        int on = 1;
        (void)::setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    }
    return dg_reset(comm, status);
}

// Closes the data socket for callers that have no status to fill: a failure shows up in the
// traceback only. Calling it twice does no harm, because the descriptor is forgotten after the
// first close.
static void close_data_socket(comm_desc* comm) {
    if (comm->data_socket != COMM_NO_SOCKET) {
        int r = ::close(comm->data_socket);
        socket_errors_traceback_add(comm, __LINE__, COMM_CALL_CLOSE, static_cast<u32>(r),
                                     static_cast<u32>(comm->data_socket));
        comm->data_socket = COMM_NO_SOCKET;
    }
}

tvn_rc socket_close(comm_desc* comm, status_desc* status) {
    if (comm->data_socket == COMM_NO_SOCKET) return TVN_RC_OKAY;
    int r = ::close(comm->data_socket);
    int error = r < 0 ? errno : 0;
    socket_errors_traceback_add(comm, __LINE__, COMM_CALL_CLOSE, static_cast<u32>(r),
                                 static_cast<u32>(comm->data_socket));
    // The descriptor is forgotten even when close failed. Linux releases the number anyway, and
    // closing it again could hit a socket another thread has just opened.
    comm->data_socket = COMM_NO_SOCKET;
    if (r < 0) return socket_options_report_failed_call(comm, COMM_CALL_CLOSE, status, __LINE__, error);
    return TVN_RC_OKAY;
}

// Puts the connection into its starting state, and has to run before a socket is opened. The
// descriptors are overwritten without being closed, so open sockets must be closed first.
// datagram_buffer is freed when it is not null, so on entry it must be null or hold a live
// allocation.
tvn_rc socket_init(comm_desc* comm, status_desc* status) {
    comm->port_number = 0;
    comm->data_socket = COMM_NO_SOCKET;
    comm->listen_socket = COMM_NO_SOCKET;
    std::memset(&comm->source_address, 0, sizeof comm->source_address);
    comm->source_address_valid = 0;
    comm->apiinfo.connected_to_partner = 0;
    comm->no_connect = 0;
    comm->applied_receive_timeout = 0;
    comm->qos_mode = 0;
    socket_errors_traceback_reset(comm);
    tvn_rc rc = socket_startup(comm, comm_get_protocol(comm), status);
    if (rc != TVN_RC_OKAY) return rc;
    // The default size is set after socket_startup has set max_datagram; dg_reset compares the two
    // once a socket is opened.
    comm->datagram_size = default_datagram_size(comm_get_protocol(comm));
    if (comm->datagram_buffer != nullptr) memory_free(comm->datagram_buffer);
    comm->datagram_buffer = nullptr;
    comm->datagram_buffer_size = 0;
    return TVN_RC_OKAY;
}

static u16 text_port(const char* text) {
    // Text without leading digits gives 0, which the callers treat as no port chosen. Just the low
    // 16 bits are kept, so "70000" becomes 4464.
    return static_cast<u16>(std::strtoul(text, nullptr, 10));
}

// Binds s to (text address or any, port); a bind to the loopback text binds any.
static tvn_rc bind_to(comm_desc* comm, comm_socket s, const char* address_text, u16 port,
                      status_desc* status, int* bind_errno) {
    sockaddr_in address{};
    tvn_rc rc = socket_resolve_local_address(&address, address_text, comm, status);
    // *bind_errno is not written on this path. The caller starts it at 0 and so can tell an
    // address that did not resolve from a bind that failed.
    if (rc != TVN_RC_OKAY) return rc;
    address.sin_port = htons(port);
    int r = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    *bind_errno = r < 0 ? errno : 0;
    socket_errors_traceback_add(comm, __LINE__, COMM_CALL_BIND, static_cast<u32>(r), static_cast<u32>(s));
    return r < 0 ? TVN_RC_COMM_FAILURE : TVN_RC_OKAY;
}

// Opens the data socket for the side that sends first, and binds it only if a local address is
// given or the port record is of the clock synchronisation kind. Otherwise the kernel picks the
// address and port at the first send. After a failed bind the socket remains in comm->data_socket.
tvn_rc socket_open(comm_desc* comm, status_desc* status) {
    SOFT_ASSERT((comm->apiinfo.connected_to_partner == bFALSE) ||
                (comm_get_streaming_mode(comm) == STREAM_MULTICAST));
    u8 protocol = comm_get_protocol(comm);
    // port_number is the destination port. For multicast it comes from the contact's multicast
    // port, otherwise from server_program, which holds a port number as text.
    comm->port_number = comm->streaming_mode == STREAM_MULTICAST
                            ? comm->contact->multicast_port
                            : text_port(comm->contact->server_program);
    tvn_rc rc = open_datagram_socket(comm, protocol, status);
    if (rc != TVN_RC_OKAY) return rc;
    u8 bind_kind = comm->port != nullptr ? comm->port->bind_kind : PORT_BIND_CONTACT;
    const char* local = comm->contact->local_address;
    if (local[0] != '\0' || bind_kind == PORT_BIND_CLOCK_SYNC) {
        // An explicit local port wins. Without one, clock synchronisation binds the same number as
        // the destination port, and other kinds bind 0, which lets the kernel choose.
        u16 port = comm->contact->local_port[0] != '\0' ? text_port(comm->contact->local_port)
                   : bind_kind == PORT_BIND_CLOCK_SYNC  ? comm->port_number
                                                        : 0;
        int bind_errno = 0;
        rc = bind_to(comm, comm->data_socket, bind_kind == PORT_BIND_CLOCK_SYNC ? "" : local, port, status, &bind_errno);
        if (rc != TVN_RC_OKAY) {
            if (bind_errno == 0) return rc;  // the address did not resolve
            return status_set(status, TVN_RC_COMM_FAILURE, MSG_BIND_FAILED, SRC_ID, __LINE__,
                              "%m %s", comm_protocol_name_message(protocol),
                              local[0] != '\0' ? local : "0.0.0.0");
        }
    }
    return TVN_RC_OKAY;
}

// Releases the socket and the buffer and forgets the partner address, so the next send resolves
// the partner again. It returns nothing; a failed close is found in the traceback.
void socket_close_datagram(comm_desc* comm) {
    close_data_socket(comm);
    if (comm->datagram_buffer != nullptr) memory_free(comm->datagram_buffer);
    comm->datagram_buffer = nullptr;
    comm->datagram_buffer_size = 0;
    comm->source_address_valid = 0;
}

// Sends a header and its payload as one unit without copying them together. Null data sends the
// header alone, whatever data_length says.
tvn_rc socket_send_parts(comm_desc* comm, const void* header, u32 header_length,
                         const void* data, u32 data_length, status_desc* status) {
    comm_vector_part parts[2] = {{header, header_length}, {data, data_length}};
    return socket_send_vector(comm, parts, data != nullptr ? 2 : 1, status);
}

// Summed in 64 bits, because several u32 lengths can exceed 32 bits together.
static u64 total_length(const comm_vector_part* parts, u32 count) {
    u64 total = 0;
    for (u32 i = 0; i < count; ++i) total += parts[i].length;
    return total;
}

static tvn_rc stream_send_vector(comm_desc* comm, const comm_vector_part* parts, u32 count,
                                 status_desc* status) {
    // Gathered straight from the caller's parts: on a stream the bytes on the
    // wire are the same as sending one joined buffer.
    iovec iov[16];
    if (count > 16) count = 16;
    for (u32 i = 0; i < count; ++i) {
        iov[i].iov_base = const_cast<void*>(parts[i].pointer);
        iov[i].iov_len = parts[i].length;
    }
    u32 first = 0;
    int last = 0;
    while (first < count) {
        // Empty parts are stepped over first, so sendmsg is not called with nothing left to send.
        if (iov[first].iov_len == 0) {
            ++first;
            continue;
        }
        msghdr msg{};
        msg.msg_iov = iov + first;
        msg.msg_iovlen = count - first;
        ssize_t sent = ::sendmsg(comm->data_socket, &msg, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) {
            int error = socket_errors_send_errno(errno);
            socket_errors_traceback_add(comm, __LINE__, COMM_CALL_SEND, static_cast<u32>(-1),
                                         static_cast<u32>(comm->data_socket));
            return socket_errors_report_stream_failed_call(comm_get_protocol(comm), comm, COMM_CALL_SEND, status,
                                                 __LINE__, error);
        }
        last = static_cast<int>(sent);
        size_t left = static_cast<size_t>(sent);
        // Steps over the parts that went out whole, then moves the start of the one that was cut.
        // With parts of 12 and 100 bytes and 50 sent, the first uses up 12, left is 38, and the
        // second continues at byte 38 with 62 to go.
        while (first < count && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            ++first;
        }
        if (first < count) {
            // iov is a local copy, so moving its pointers leaves the caller's parts unchanged.
            iov[first].iov_base = static_cast<u8*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    socket_errors_traceback_add(comm, __LINE__, COMM_CALL_SEND, static_cast<u32>(last),
                                 static_cast<u32>(comm->data_socket));
    return TVN_RC_OKAY;
}

static void trust_target(comm_desc* comm, const sockaddr_in& target);

// Sends up to 16 parts as one datagram, or hands them to stream_send_vector for a stream protocol.
// A connected socket needs no address; otherwise the target is the multicast group or the
// partner's address.
tvn_rc socket_send_vector(comm_desc* comm, const comm_vector_part* parts, u32 count,
                          status_desc* status) {
    u8 protocol = comm_get_protocol(comm);
    if (comm_is_stream_protocol(protocol)) return stream_send_vector(comm, parts, count, status);
    SOFT_ASSERT(protocol != PROTOCOL_UDP6 && protocol != PROTOCOL_RTP6);
    u64 total = total_length(parts, count);
    if (count > 16) count = 16;
    iovec iov[16];
    for (u32 i = 0; i < count; ++i) {
        iov[i].iov_base = const_cast<void*>(parts[i].pointer);
        iov[i].iov_len = parts[i].length;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    sockaddr_in target{};
    if (!comm->apiinfo.connected_to_partner) {
        if (comm->streaming_mode == STREAM_MULTICAST) {
            target.sin_family = AF_INET;
            // The group address has to be numeric: it is not passed to the resolver, and other
            // text ends as TVN_RC_INVALID_VALUE.
            if (!socket_inet_addr(comm->contact->multicast_address, &target.sin_addr))
                return status_set(status, TVN_RC_INVALID_VALUE, MSG_DATAGRAM_TOO_LONG, SRC_ID,
                                  __LINE__, "%lu %m", total, comm_protocol_name_message(protocol));
            target.sin_port = htons(comm->contact->multicast_port);
        } else {
            tvn_rc rc = socket_build_partner_sockaddr(&target, comm, status);
            if (rc != TVN_RC_OKAY) return rc;
            // The target is trusted before the datagram leaves, so even an immediate reply passes
            // the source check in socket_receive.
            trust_target(comm, target);
        }
        // msg keeps a pointer to target, which is why target is declared outside this block and
        // lives until sendmsg has returned.
        msg.msg_name = &target;
        msg.msg_namelen = sizeof target;
    }
    ssize_t sent;
    // A datagram is sent whole or not at all, so unlike the stream path there is no remainder to
    // send, and just an interrupted call is repeated.
    do {
        sent = ::sendmsg(comm->data_socket, &msg, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // Saved here because the traceback call below may change errno.
    int error = sent < 0 ? errno : 0;
    socket_errors_traceback_add(comm, __LINE__, COMM_CALL_SEND, static_cast<u32>(sent),
                                 static_cast<u32>(comm->data_socket));
    if (sent >= 0) return TVN_RC_OKAY;
    u32 wsa = socket_errors_map_errno(error);
    if (wsa == WSA_EMSGSIZE || wsa == WSA_EADDRNOTAVAIL || wsa == 183)
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_DATAGRAM_TOO_LONG, SRC_ID, __LINE__,
                          "%lu %m", total, comm_protocol_name_message(protocol));
    if (wsa == WSA_ENOBUFS) return TVN_RC_OKAY;  // lost in the stack, as on a congested wire
    return socket_options_report_failed_call(comm, COMM_CALL_SEND, status, __LINE__, error);
}

// Atomic because the tracer may be set by one thread while others receive; null means that no
// tracer is installed.
static std::atomic<socket_drop_tracer> g_drop_tracer{nullptr};

void socket_set_drop_tracer(socket_drop_tracer tracer) { g_drop_tracer.store(tracer); }

// Is a datagram from this source one the connection takes? The IP alone
// counts, since senders reopen their sockets (a new port) during a stream.
static bool trusted_source(comm_desc* comm, const sockaddr_in& source) {
    if (comm->streaming_mode == STREAM_SERVICE) return true;  // serves every partner
    if (comm->trusted_source_count == 0) {
        // No partner known: the first sender becomes the partner.
        comm->trusted_sources[0] = source.sin_addr.s_addr;
        comm->trusted_source_count = 1;
        return true;
    }
    // Both sides are in network byte order, so they compare without conversion. The second bound
    // keeps the index inside the array whatever the count says.
    for (u32 i = 0; i < comm->trusted_source_count && i < COMM_TRUSTED_SOURCES; ++i)
        if (comm->trusted_sources[i] == source.sin_addr.s_addr) return true;
    return false;
}

// The address we send to is the partner's (a partner named by a host name is
// known only once resolved). The service mode sends to every partner and keeps none.
static void trust_target(comm_desc* comm, const sockaddr_in& target) {
    // Adding a target here also ends the rule that the first sender becomes the partner, since
    // trusted_source then finds a count above 0.
    if (comm->streaming_mode == STREAM_SERVICE) return;
    for (u32 i = 0; i < comm->trusted_source_count && i < COMM_TRUSTED_SOURCES; ++i)
        if (comm->trusted_sources[i] == target.sin_addr.s_addr) return;
    // An address already listed has returned above, so there are no duplicates. When the list is
    // full a new target is left out, and the send still goes ahead.
    if (comm->trusted_source_count < COMM_TRUSTED_SOURCES)
        comm->trusted_sources[comm->trusted_source_count++] = target.sin_addr.s_addr;
}

using steady = std::chrono::steady_clock;

// The kernel's receive stamp of a datagram (SO_TIMESTAMPNS), wall-clock
// nanoseconds; 0 when the socket asked for none or the stamp was cut off.
static u64 kernel_stamp(msghdr* msg) {
    if (msg->msg_flags & MSG_CTRUNC) return 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
        // Other control messages, and stamps too short to hold a timespec, are passed over instead
        // of being misread.
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS ||
            c->cmsg_len < CMSG_LEN(sizeof(timespec)))
            continue;
        timespec ts{};
        // Copied rather than read through a cast pointer, because CMSG_DATA does not promise the
        // alignment a timespec needs.
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        // A value outside the normal range counts as no stamp, so callers see either a usable time
        // or 0.
        if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000) return 0;
        return static_cast<u64>(ts.tv_sec) * 1000000000ull + static_cast<u64>(ts.tv_nsec);
    }
    return 0;
}

// Waits until the data socket is readable, the time passes (0) or the
// connection's wake-up is raised (TVN_RC_STOP_REQUESTED in *rc). 1 readable, <0 failure.
static int dg_wait(comm_desc* comm, steady::time_point deadline, bool forever, tvn_rc* rc,
                   status_desc* status) {
    for (;;) {
        // Checked before every wait, so a stop raised earlier ends the call even when a datagram
        // is about to arrive.
        if (comm->stop_byte.load() != 0) {
            *rc = status_set(status, TVN_RC_STOP_REQUESTED, MSG_RUNTST_STOP_REQUESTED, SRC_ID, __LINE__, nullptr);
            return -1;
        }
        // One poll lasts a second at most, even when waiting forever. The stop byte is thus
        // noticed within about a second on connections that have no wake_fd.
        int wait_ms = 1000;
        if (!forever) {
            // Rounded down to whole milliseconds, so with less than 1 ms left the wait counts as
            // over and returns 0. With 2500 ms left the polls last about 1000, 1000 and 500 ms.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
            if (left <= 0) return 0;
            wait_ms = left > 1000 ? 1000 : static_cast<int>(left);
        }
        pollfd fds[2] = {{comm->data_socket, POLLIN, 0}, {comm->wake_fd, POLLIN, 0}};
        // Without a wake_fd just the first entry is passed to poll, and the test on fds[1] below
        // is skipped as well.
        int r = ::poll(fds, comm->wake_fd >= 0 ? 2 : 1, wait_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            int error = errno;
            *rc = socket_options_report_failed_call(comm, COMM_CALL_SELECT, status, __LINE__, error);
            return -1;
        }
        if (r > 0 && comm->wake_fd >= 0 && (fds[1].revents & POLLIN)) continue;  // the stop byte says why
        // An error on the data socket ends the wait like data does; the recvmsg that follows then
        // fetches the error and reports it.
        if (r > 0) return 1;
    }
}

// Receives one datagram, split into header and payload. It tries recvmsg first and waits in
// dg_wait only when nothing is queued; datagrams from foreign senders and oversize stream
// datagrams are dropped and the loop goes on. An accepted sender becomes the address for later
// sends and, outside streaming, may be connected to. *received is the payload length, 0 on a
// time-out and -1 when the call fails before a datagram is accepted.
tvn_rc socket_receive(comm_desc* comm, void* header, u32 header_length, void* data,
                      u32 data_length, u32 timeout_ms, i32* received, void* spare,
                      status_desc* status) {
    comm_receive_info* info = static_cast<comm_receive_info*>(spare);
    // Cleared at once, so arrived is 0 on each return that delivers no datagram.
    if (info != nullptr) *info = comm_receive_info{};
    *received = -1;
    u8 protocol = comm_get_protocol(comm);
    // In service mode the whole datagram goes into data and *received counts all of it; the header
    // buffer is not touched.
    if (comm->streaming_mode == STREAM_SERVICE) header_length = 0;
    // The payload may take whatever of the largest datagram its header leaves.
    u32 limit = comm->max_datagram > header_length ? comm->max_datagram - header_length : 0;
    // With max_datagram 65507 and a 17-byte header the payload may be at most 65490 bytes. A limit
    // of 0 refuses every length.
    if (data_length == 0 || data_length > limit) {
        SOFT_ASSERT(0 != data_length);
        SOFT_ASSERT_SAYING(data_length <= limit, "dg_size <= comm_get_max_buffer_size(comm_desc)");
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_DATAGRAM_TOO_LONG, SRC_ID, __LINE__,
                          "%lu %m", data_length, comm_protocol_name_message(protocol));
    }
    const bool streaming = comm->streaming_mode == STREAM_UNICAST || comm->streaming_mode == STREAM_MULTICAST;
    const bool forever = timeout_ms > COMM_MAX_WAIT_MS;
    // The wait starts at the first look that finds nothing or drops a
    // datagram: a datagram already queued is taken without reading the clock,
    // and dropped datagrams never restart the wait.
    steady::time_point deadline{};
    bool deadline_set = false;
    auto start_wait = [&] {
        if (deadline_set) return;
        deadline = steady::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
        deadline_set = true;
    };
    for (;;) {
        const bool connected = comm->apiinfo.connected_to_partner != 0;
        // Built anew on every pass, because recvmsg writes the lengths and flags it found into
        // msg, and a retry must start with the full sizes.
        iovec iov[2];
        u32 parts = 0;
        if (header_length > 0) iov[parts++] = {header, header_length};
        iov[parts++] = {data, data_length};
        sockaddr_in source{};
        // The CMSG macros read cmsghdr structures in place, so the byte array needs their
        // alignment.
        alignas(cmsghdr) u8 control[CMSG_SPACE(sizeof(timespec))];
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = parts;
        msg.msg_name = &source;
        msg.msg_namelen = sizeof source;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // Never blocks: a datagram that poll saw may be gone (the kernel drops
        // it on a bad checksum), and the wait must still end on time.
        ssize_t n = ::recvmsg(comm->data_socket, &msg, MSG_DONTWAIT);
        // Taken right after the call, because both the wait and the traceback could change errno.
        int error = n < 0 ? errno : 0;
        if (n < 0 && error == EINTR) continue;
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            tvn_rc rc = TVN_RC_OKAY;
            start_wait();
            int ready = dg_wait(comm, deadline, forever, &rc, status);
            // A time-out is TVN_RC_OKAY with *received 0. An empty payload gives the same pair,
            // and info->arrived tells the two apart.
            if (ready == 0) {
                *received = 0;
                return TVN_RC_OKAY;
            }
            if (ready < 0) return rc;
            continue;
        }
        socket_errors_traceback_add(comm, __LINE__, COMM_CALL_RECEIVE, static_cast<u32>(n),
                                     static_cast<u32>(comm->data_socket));
        if (n < 0) {
            u32 wsa = socket_errors_map_errno(error);
            if (wsa == WSA_EMSGSIZE || wsa == WSA_EADDRNOTAVAIL || wsa == 183)
                return status_set(status, TVN_RC_INVALID_VALUE, MSG_DATAGRAM_TOO_LONG, SRC_ID, __LINE__,
                                  "%lu %m", connected ? data_length : data_length - header_room(protocol),
                                  comm_protocol_name_message(protocol));
            tvn_rc rc = socket_options_report_failed_call(comm, COMM_CALL_RECEIVE, status, __LINE__, error);
            // The reporter may fail without leaving a message. One is supplied so that an error
            // does not reach the caller with an empty status; a pending result is passed on as it
            // is.
            if (rc != TVN_RC_PENDING && status->primary.index == MSG_UNINITIALIZED)
                rc = status_set(status, TVN_RC_ERROR, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
            return rc;
        }
        // A shut-down socket reads 0 bytes without a sender; it is no datagram.
        bool from_someone = msg.msg_namelen >= sizeof(sockaddr_in) && source.sin_family == AF_INET;
        // On a connected socket the kernel already filters by the peer's address and port, so the
        // list is consulted just for unconnected ones. This test comes before the size test, so a
        // large foreign datagram counts as foreign, not as oversize.
        if (!connected && from_someone && !trusted_source(comm, source)) {
            ++comm->dropped_foreign;
            // Loaded once into a local, so a tracer removed by another thread cannot become null
            // between the test and the call.
            if (socket_drop_tracer tracer = g_drop_tracer.load()) tracer(comm, &source);
            start_wait();
            continue;
        }
        if (msg.msg_flags & MSG_TRUNC) {
            if (!connected && streaming) {
                // One oversize datagram of a stream is lost, not the run.
                ++comm->dropped_oversize;
                start_wait();
                continue;
            }
            // Larger than the room given: the tail is gone, so the datagram is refused.
            return status_set(status, TVN_RC_INVALID_VALUE, MSG_DATAGRAM_TOO_LONG, SRC_ID, __LINE__,
                              "%lu %m", data_length, comm_protocol_name_message(protocol));
        }
        if (!connected && from_someone) {
            // socket_send_vector uses this address through socket_build_partner_sockaddr, so the
            // next unconnected send goes to this sender, with its current port.
            comm->source_address = source;
            comm->source_address_valid = 1;
            // Unicast and multicast streams keep the partner text they were given. Without
            // streaming, the sender becomes the partner unless no_connect is set; in service mode
            // the text follows the latest sender.
            bool adopt = (comm->streaming_mode == STREAM_NONE && !comm->no_connect) ||
                         comm->streaming_mode == STREAM_SERVICE;
            if (adopt) {
                char text[INET_ADDRSTRLEN];
                socket_address_to_string(&source, text, sizeof text, nullptr, 0);
                contact_copy_text(comm->contact->partner, sizeof comm->contact->partner, text);
                // Service mode answers many partners on one socket. Connecting it would shut out
                // all but this one.
                if (comm->streaming_mode != STREAM_SERVICE) {
                    int r = ::connect(comm->data_socket, reinterpret_cast<sockaddr*>(&source), sizeof source);
                    int cerr = r < 0 ? errno : 0;
                    socket_errors_traceback_add(comm, __LINE__, COMM_CALL_CONNECT, static_cast<u32>(r),
                                                 static_cast<u32>(comm->data_socket));
                    if (r < 0) return socket_options_report_failed_call(comm, COMM_CALL_CONNECT, status, __LINE__, cerr);
                    // Set after connect succeeded, because from now on sends leave out the address
                    // and receives skip the source check.
                    comm->apiinfo.connected_to_partner = 1;
                }
            }
        }
        if (info != nullptr) {
            info->arrived = 1;
            // Counts the header as well, unlike *received.
            info->total = static_cast<u32>(n);
            info->source = source;
            info->kernel_time_ns = kernel_stamp(&msg);
        }
        *received = static_cast<i32>(n) - static_cast<i32>(header_length);
        // A datagram shorter than the header would give a negative length: 10 bytes with a 17-byte
        // header make -7, which becomes 0. info->total still says 10.
        if (*received < 0) *received = 0;
        return TVN_RC_OKAY;
    }
}

// Guards g_rtp_port, so two threads asking at the same moment get different ports.
static std::mutex g_rtp_port_lock;
static u16 g_rtp_port = RTP_PORT_FIRST;

// Hands out the current port and moves the counter on by two. It does not look at whether the port
// is free; socket_bind_port finds that out when it binds.
u16 socket_next_rtp_port() {
    std::lock_guard<std::mutex> guard(g_rtp_port_lock);
    u16 port = g_rtp_port;
    g_rtp_port = static_cast<u16>(g_rtp_port + 2);
    // After 65534 the 16-bit sum wraps to 0. That value would ask the kernel for any port, so the
    // counter starts over.
    if (g_rtp_port == 0) g_rtp_port = RTP_PORT_FIRST;
    return port;
}

// The value given is the port the next socket_next_rtp_port call returns.
void socket_set_rtp_port_counter(u16 value) {
    std::lock_guard<std::mutex> guard(g_rtp_port_lock);
    g_rtp_port = value;
}

// Opens the data socket and binds it for receiving, then writes the port really bound into
// port_number and server_program so that it can be passed on. A port of 0 takes the shared RTP
// counter for the RTP kind and lets the kernel choose for the others.
tvn_rc socket_bind_port(comm_desc* comm, comm_desc* control, status_desc* status) {
    u8 protocol = comm_get_protocol(comm);
    u16 port = text_port(comm->contact->server_program);
    u8 bind_kind = comm->port != nullptr ? comm->port->bind_kind : PORT_BIND_CONTACT;
    u32 tries = 1;
    if (port == 0 && bind_kind == PORT_BIND_RTP) {
        port = socket_next_rtp_port();
        // Just a port from the counter is tried again with other numbers; a port the caller asked
        // for fails at once if it is taken.
        tries = RTP_PORT_TRIES;
    }
    tvn_rc rc = open_datagram_socket(comm, protocol, status);
    if (rc != TVN_RC_OKAY) return rc;

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // Chooses the local address: first the control connection's configured address, then the
    // address its socket is using, and the any-address if neither is available.
    if (comm->streaming_mode == STREAM_NONE || comm->stream_bind_mode == 1) {
        const char* text = control != nullptr ? control->contact->local_address : "";
        if (text[0] != '\0') {
            rc = socket_resolve_address(&address, text, comm, status);
            if (rc != TVN_RC_OKAY) return rc;
        } else if (control != nullptr && control->data_socket != COMM_NO_SOCKET) {
            sockaddr_in own{};
            socklen_t length = sizeof own;
            // The control socket's own address is one the partner can already reach, so the data
            // arrives on the same interface. If the query fails the any-address stays.
            if (getsockname(control->data_socket, reinterpret_cast<sockaddr*>(&own), &length) == 0 &&
                own.sin_family == AF_INET)
                address.sin_addr = own.sin_addr;
        }
    }
    for (u32 attempt = 0;; ++attempt) {
        // Set inside the loop because the port can change between attempts, and because resolving
        // the address above cleared the field.
        address.sin_port = htons(port);
        int r = ::bind(comm->data_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        int error = r < 0 ? errno : 0;
        socket_errors_traceback_add(comm, __LINE__, COMM_CALL_BIND, static_cast<u32>(r), static_cast<u32>(comm->data_socket));
        if (r == 0) break;
        // tries counts all binds, the first one included, so with tries at 1 there is no second
        // attempt. Errors other than a port in use end the loop at once.
        if (error == EADDRINUSE && attempt + 1 < tries) {
            // This steps a local copy; the shared counter has moved on by one step only, so a
            // later caller may be given a port that was tried here.
            port = static_cast<u16>(port + 2);
            if (port == 0) port = RTP_PORT_FIRST;
            continue;
        }
        return socket_options_report_failed_call(comm, COMM_CALL_BIND, status, __LINE__, error);
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // Needed when port 0 was bound, since only the kernel knows which number it chose. If the
    // query fails, the requested number is kept.
    if (getsockname(comm->data_socket, reinterpret_cast<sockaddr*>(&bound), &length) == 0) port = ntohs(bound.sin_port);
    comm->port_number = port;
    // The text is updated along with port_number, because socket_open and this function read the
    // port back from it.
    std::snprintf(comm->contact->server_program, sizeof comm->contact->server_program, "%hu", port);
    return TVN_RC_OKAY;
}

// Puts the arguments into the order of the table's wait entry, which differs from that of
// socket_select_wait.
static int sock_wait_slot(comm_desc* comm, u32 timeout_ms, status_desc* status, comm_socket socket,
                          u32* mode) {
    return socket_select_wait(comm, timeout_ms, status, socket, mode);
}

// Sets the socket entries of the table and leaves its other members as they were. Callers reach
// the functions through these entries, so a changed signature has to match the table's type;
// sock_init has to be called before the entries that use the connection's socket.
void socket_fill_datagram_ops(comm_socket_ops* ops) {
    ops->sock_close = socket_close;
    ops->sock_init = socket_init;
    ops->sock_open = socket_open;
    ops->sock_close_datagram = socket_close_datagram;
    ops->sock_send_parts = socket_send_parts;
    ops->sock_send_vector = socket_send_vector;
    ops->sock_receive = socket_receive;
    ops->sock_wait = sock_wait_slot;
    ops->sock_bind_port = socket_bind_port;
    ops->sock_join_group = socket_options_join_group;
    ops->sock_leave_group = socket_options_leave_group;
    ops->sock_set_ttl = socket_options_set_ttl;
    ops->sock_set_multicast_option = socket_options_set_multicast_option;
    ops->sock_bind_multicast = socket_options_bind_multicast;
    ops->sock_set_multicast_interface = socket_options_set_multicast_interface;
    ops->sock_set_tos = socket_options_set_qos_tos;
    ops->sock_apply_options = socket_options_apply;
}
