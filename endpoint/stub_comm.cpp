// Link stand-in for the connection layer: the least of comm_desc and of the
// stream protocol over TCP that the listener, the dispatcher and the replies
// need (accept on the process-wide socket, record receive with the receive
// time-out, send, graceful and immediate close, listen on a free port). The
// connection layer's own modules replace this file.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "comm/comm.h"
#include "comm/port.h"
#include "endpoint/stub_comm.h"
#include "foundation/myassert.h"
#include "foundation/pgmname.h"

// Blocking TCP over IPv4 is put behind comm_desc's operation table here. comm_create makes a
// descriptor without sockets and comm_set_protocol fills its table. Its listening socket comes
// either from stub_listen, and is then its own, or from pgmname_resolve_port followed by
// pgmname_get_default_port, which lends the one process-wide socket. stub_accept supplies the data
// socket that the send, receive and close operations share until stub_close or comm_destroy ends
// it. Record reads wait in stub_wait_readable, so a time-out or a cancel request can end them.
static const char SRC_ID[] = "stub_comm.cpp r1";

namespace {

// The longest a cancel request goes unnoticed while a socket is silent, since the flag is looked
// at between polls.
constexpr u32 STUB_SLICE_MS = 1000;
constexpr u32 STUB_SILENT_PEER_LIMIT_S = 1200;

// Guards g_tcp_listener, where -1 means not opened yet. Connections hold it only as borrowed, so
// destroying one leaves it open for the others.
std::mutex g_listener_lock;
int g_tcp_listener = -1;

// Callers pass their own __LINE__, because the macro used in here would give the same line for
// each failure.
tvn_rc stub_fail(status_desc* status, tvn_rc rc, int line) {
    return status_set(status, rc, MSG_INTERNAL_ERROR, SRC_ID, static_cast<u32>(line), nullptr);
}

// Waits, in slices, until the socket is readable; the budget is the receive
// time-out when active, else the silent-peer limit.
tvn_rc stub_wait_readable(comm_desc* comm, int socket, u32 budget_s, status_desc* status) {
    // Widened to 64 bits before multiplying, as a large number of seconds would overflow 32 bits
    // in milliseconds. 1200 s gives 1,200,000 ms, which is 1200 slices; a budget of 0 polls once
    // without waiting and then times out.
    u64 left_ms = u64{budget_s} * 1000u;
    for (;;) {
        u32 slice = left_ms < STUB_SLICE_MS ? static_cast<u32>(left_ms) : STUB_SLICE_MS;
        pollfd pfd{socket, POLLIN, 0};
        int n = ::poll(&pfd, 1, static_cast<int>(slice));
        if (n > 0) return TVN_RC_OKAY;
        if (n < 0 && errno != EINTR) return stub_fail(status, TVN_RC_COMM_FAILURE, __LINE__);
        // Checked only after a slice without input, so data that has already arrived wins over a
        // cancel.
        if (comm->cancel_requested) return stub_fail(status, TVN_RC_COMM_FAILURE, __LINE__);
        left_ms -= slice;
        if (left_ms == 0) return stub_fail(status, TVN_RC_TIMEOUT, __LINE__);
    }
}

u32 stub_receive_budget(const comm_desc* comm) {
    // Zero and infinite both fall through to the silent-peer limit, so no receive waits for ever
    // on a peer that has gone quiet.
    if (comm->timeouts_active && comm->receive_timeout != INFINITE_TIMEOUT && comm->receive_timeout != 0)
        return comm->receive_timeout;
    return STUB_SILENT_PEER_LIMIT_S;
}

// TCP may deliver a record in pieces, so this loops until length bytes are in. The budget starts
// afresh for each piece: it limits silence, not the whole transfer.
tvn_rc stub_receive_exact(comm_desc* comm, u8* bytes, u32 length, status_desc* status) {
    u32 got = 0;
    while (got < length) {
        tvn_rc rc = stub_wait_readable(comm, comm->data_socket, stub_receive_budget(comm), status);
        if (rc != TVN_RC_OKAY) return rc;
        ssize_t n = ::recv(comm->data_socket, bytes + got, length - got, 0);
        // Zero bytes means the peer closed before the record was complete, which is a failure here
        // and not a short read.
        if (n == 0) return stub_fail(status, TVN_RC_COMM_FAILURE, __LINE__);
        if (n < 0) {
            if (errno == EINTR) continue;
            return stub_fail(status, TVN_RC_COMM_FAILURE, __LINE__);
        }
        got += static_cast<u32>(n);
    }
    return TVN_RC_OKAY;
}

void stub_close(comm_desc* comm) {
    if (comm->data_socket != COMM_NO_SOCKET) ::close(comm->data_socket);
    // Forgetting the descriptor makes a second close harmless; its number may by then belong to
    // another socket.
    comm->data_socket = COMM_NO_SOCKET;
    comm->connected = 0;
    comm->connect_state = COMM_CONNECT_CLOSED;
}

tvn_rc stub_accept(comm_desc* comm, status_desc* status) {
    if (comm->listen_socket == COMM_NO_SOCKET) return stub_fail(status, TVN_RC_COMM_FAILURE, __LINE__);
    // Without an active, finite time-out the wait is left to accept itself, which blocks and does
    // not look at cancel_requested.
    if (comm->accept_timeout != INFINITE_TIMEOUT && comm->timeouts_active) {
        tvn_rc rc = stub_wait_readable(comm, comm->listen_socket, comm->accept_timeout, status);
        if (rc != TVN_RC_OKAY) return rc;
    }
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int s;
    do {
        s = ::accept(comm->listen_socket, reinterpret_cast<sockaddr*>(&peer), &length);
    } while (s < 0 && errno == EINTR);
    if (s < 0) return stub_fail(status, TVN_RC_COMM_FAILURE, __LINE__);
    comm->data_socket = s;
    comm->connected = 1;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    // The peer's numeric address becomes the partner text that comm_get_partner returns; the port
    // is not kept.
    contact_copy_text(comm->contact->partner, sizeof comm->contact->partner, text);
    return TVN_RC_OKAY;
}

tvn_rc stub_send(comm_desc* comm, u32 length, const void* buffer, u32, status_desc* status) {
    const u8* bytes = static_cast<const u8*>(buffer);
    u32 sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the process. A send may take only part of the bytes, hence the loop.
        ssize_t n = ::send(comm->data_socket, bytes + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return stub_fail(status, TVN_RC_COMM_FAILURE, __LINE__);
        }
        sent += static_cast<u32>(n);
    }
    return TVN_RC_OKAY;
}

tvn_rc stub_receive_record(comm_desc* comm, void* buffer, u32 buffer_size, u32* returned_length,
                           status_desc* status) {
    *returned_length = 0;
    if (buffer_size <= 2) return stub_fail(status, TVN_RC_INVALID_VALUE, __LINE__);
    u8* bytes = static_cast<u8*>(buffer);
    tvn_rc rc = stub_receive_exact(comm, bytes, 2, status);
    if (rc != TVN_RC_OKAY) return rc;
    // The length is big-endian and counts its own two bytes: 01 02 gives 258, so 256 more bytes
    // are read. A length of 2 is a record with nothing after it.
    u32 total = (u32{bytes[0]} << 8) | bytes[1];
    if (total < 2)
        return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
    if (total > buffer_size) {
        // The oversized record's bytes are still unread and would be taken for the next length
        // field, so the connection cannot go on.
        stub_close(comm);
        return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
    }
    if (total > 2) {
        rc = stub_receive_exact(comm, bytes + 2, total - 2, status);
        if (rc != TVN_RC_OKAY) return rc;
    }
    *returned_length = total;
    return TVN_RC_OKAY;
}

tvn_rc stub_disconnect(comm_desc* comm, status_desc* status) {
    if (comm->data_socket == COMM_NO_SOCKET) return TVN_RC_OKAY;
    ::shutdown(comm->data_socket, SHUT_WR);
    // Read until the peer closes, bounded, so that our data is not reset away.
    u8 drain[512];
    for (;;) {
        pollfd pfd{comm->data_socket, POLLIN, 0};
        // The five seconds start again after each chunk read; silence, an error or the peer's
        // close ends the loop.
        int n = ::poll(&pfd, 1, 5000);
        if (n <= 0) break;
        ssize_t got = ::recv(comm->data_socket, drain, sizeof drain, 0);
        if (got <= 0) break;
    }
    stub_close(comm);
    return TVN_RC_OKAY;
}

tvn_rc stub_listen(comm_desc* comm, comm_desc*, status_desc* status) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return stub_fail(status, TVN_RC_COMM_FAILURE, __LINE__);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    // The port was left 0, so bind picks a free one and getsockname reads back which.
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 1) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(s);
        return stub_fail(status, TVN_RC_COMM_FAILURE, __LINE__);
    }
    comm->listen_socket = s;
    // Not borrowed, so comm_destroy closes this socket. The chosen port goes out as text in
    // server_program.
    comm->listen_socket_borrowed = 0;
    std::snprintf(comm->contact->server_program, sizeof comm->contact->server_program, "%hu",
                  ntohs(address.sin_port));
    return TVN_RC_OKAY;
}

tvn_rc stub_free_e2_info(comm_desc*, status_desc*) { return TVN_RC_OKAY; }

}  // namespace

contact_desc* contact_create() {
    return static_cast<contact_desc*>(std::calloc(1, sizeof(contact_desc)));
}
void contact_free(contact_desc* contact) { std::free(contact); }
void contact_copy_text(char* field, u32 size, const char* text) {
    if (size == 0) return;
    if (text == nullptr) text = "";
    std::size_t length = strnlen(text, size - 1);
    std::memcpy(field, text, length);
    field[length] = '\0';
}

comm_desc* comm_create() {
    comm_desc* comm = new comm_desc{};
    comm->contact = contact_create();
    if (comm->contact == nullptr) {
        delete comm;
        return nullptr;
    }
    comm->record_buffer_size = COMM_RECORD_BUFFER_SIZE;
    comm->accept_timeout = INFINITE_TIMEOUT;
    comm->receive_timeout = INFINITE_TIMEOUT;
    comm->connect_timeout = INFINITE_TIMEOUT;
    comm->key_index = 0xFFFFFFFFu;
    // Zero is a valid descriptor number, so zeroed fields would not do as a mark for no socket.
    comm->data_socket = COMM_NO_SOCKET;
    comm->listen_socket = COMM_NO_SOCKET;
    return comm;
}

void comm_destroy(comm_desc* comm) {
    if (comm == nullptr) return;
    if (comm->data_socket != COMM_NO_SOCKET) ::close(comm->data_socket);
    // A borrowed listener stays open, because other connections accept on it.
    if (comm->listen_socket != COMM_NO_SOCKET && !comm->listen_socket_borrowed) ::close(comm->listen_socket);
    contact_free(comm->contact);
    delete comm;
}

tvn_rc comm_set_protocol(comm_desc* comm, u8 protocol, status_desc* status) {
    if (protocol != PROTOCOL_TCP) return stub_fail(status, TVN_RC_NOT_SUPPORTED, __LINE__);
    comm->contact->protocol = protocol;
    // Operations not assigned below stay null, so only these seven can be called after this.
    std::memset(&comm->ops, 0, sizeof comm->ops);
    comm->ops.op_accept = stub_accept;
    comm->ops.op_disconnect = stub_disconnect;
    comm->ops.op_close = stub_close;
    comm->ops.op_send = stub_send;
    comm->ops.op_receive_record = stub_receive_record;
    comm->ops.op_listen = stub_listen;
    comm->ops.op_free_e2_info = stub_free_e2_info;
    return TVN_RC_OKAY;
}

// Copies the whole table, so ops need not outlive the call. Unlike comm_set_protocol, it accepts
// whatever protocol it is given.
void comm_install_ops(comm_desc* comm, u8 protocol, const comm_protocol_ops* ops) {
    comm->contact->protocol = protocol;
    comm->ops = *ops;
}

u8 comm_get_protocol(const comm_desc* comm) { return comm->contact->protocol; }
void comm_set_server_program(comm_desc* comm, const char* text) {
    contact_copy_text(comm->contact->server_program, sizeof comm->contact->server_program, text);
}
const char* comm_get_server_program(const comm_desc* comm) { return comm->contact->server_program; }
const char* comm_get_partner(const comm_desc* comm) { return comm->contact->partner; }
void comm_set_partner(comm_desc* comm, const char* text) {
    contact_copy_text(comm->contact->partner, sizeof comm->contact->partner, text);
}
u32 comm_is_connected(const comm_desc* comm) { return comm->connected; }

tvn_rc port_init() { return TVN_RC_OKAY; }

const char* pgmname_get_default_port(u8 protocol, comm_desc* comm) {
    MYASSERT(protocol == PROTOCOL_TCP);
    if (comm != nullptr) {
        std::lock_guard<std::mutex> guard(g_listener_lock);
        // This lends whatever is there, so pgmname_resolve_port has to succeed first for
        // stub_accept to have a listener.
        comm->listen_socket = g_tcp_listener;
        comm->listen_socket_borrowed = 1;
    }
    return pgmname_get_port_text(protocol);
}

tvn_rc pgmname_resolve_port(u8 protocol, status_desc* status) {
    if (protocol != PROTOCOL_TCP) return stub_fail(status, TVN_RC_NOT_SUPPORTED, __LINE__);
    // Held through bind and listen, so two first callers cannot both try to take the port. The
    // socket is published only once it listens; after a failure a later call can try again.
    std::lock_guard<std::mutex> guard(g_listener_lock);
    if (g_tcp_listener != -1) return TVN_RC_OKAY;
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return stub_fail(status, TVN_RC_COMM_FAILURE, __LINE__);
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<u16>(std::atoi(pgmname_get_port_text(protocol))));
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 200) != 0) {
        ::close(s);
        return stub_fail(status, TVN_RC_COMM_FAILURE, __LINE__);
    }
    g_tcp_listener = s;
    return TVN_RC_OKAY;
}
