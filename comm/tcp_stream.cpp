// Stream protocol over TCP. Every failed socket call goes through the stream
// error reporter with its call index and source line, so a status always names
// the protocol and, for errors the table does not expect, carries the last ten
// socket calls.
//
// Waits: a finite time-out is one wait; an infinite one is waited in 1000 ms
// slices that see cancel_requested, with a finite accept_timeout as the
// overall budget of those slices. A receive waits inside its read, with the
// socket's receive time-out set to the wait, so that data arriving in time
// costs one system call.
#include "comm/tcp_stream.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include "comm/shared_ports.h"
#include "comm/socket.h"
#include "comm/socket_options.h"
#include "foundation/memory.h"
#include "foundation/process_info.h"
#include "foundation/protocol_stacks.h"
#include "foundation/soft_assert.h"

// Implements the connection operations over TCP sockets; tcp_stream_fill_ops puts them into the
// table through which other code, such as socks_connect, calls them. tcp_stream_init comes first
// and tcp_stream_term last; between them a connection is made by connect or by listen and accept,
// used by send and receive, and ended by disconnect or close. The operations share state in
// comm_desc: cancel_requested ends sliced waits, applied_receive_timeout mirrors what the data
// socket has been given, and last_op_was_receive decides how the connection is shut down. Each new
// data socket needs applied_receive_timeout back at 0.
static const char SRC_ID[] = "tcp_stream.cpp r1";

// Has to stay a whole number of seconds: plan_receive passes SLICE_MS / 1000 to the socket. A
// value under 1000 would become 0 there, and a socket time-out of 0 means no time-out, so a
// receive would block without seeing a cancel.
static const u32 SLICE_MS = 1000;
// Counted from the first refusal, not from the start of the connect.
static const u32 REFUSAL_RETRY_MS = 11000;
static const u32 REFUSAL_PAUSE_MS = 200;
static const u32 SHARED_PORT_BACKLOG = 200;
static const u32 LISTENER_BACKLOG = 200;
// A receive that nothing else bounds gives up after this much silence, so a
// peer that falls silent never holds a thread for good.
static const u32 SILENT_PEER_LIMIT_S = 1200;
static const u32 DRAIN_BYTES = 10;

static u32 seconds_to_wait_ms(u32 seconds) {
    // The largest product that still fits a signed 32-bit millisecond count comes from 2147483
    // seconds, which gives 2147483000. One second more gives 2147484000, above 2147483647, so from
    // there on the longest permitted wait is used.
    return seconds >= 2147484u ? COMM_MAX_WAIT_MS : seconds * 1000u;
}

// An empty text or one without digits gives 0, which a bind takes as a request for a free port
// chosen by the system.
static u16 text_port(const char* text) { return static_cast<u16>(std::strtoul(text, nullptr, 10)); }

static u32 name_of(const comm_desc* comm) { return comm_protocol_name_message(comm_get_protocol(comm)); }

static tvn_rc report(comm_desc* comm, u32 call, status_desc* status, u32 line, int error) {
    // Uses the variant for calls known to have failed, so an error that maps to success still
    // comes back as a failure.
    return socket_errors_report_stream_failed_call(comm_get_protocol(comm), comm, call, status, line, error);
}

// ---------------------------------------------------------------------------
// Set-up and tear-down.

static void close_traced(comm_desc* comm, comm_socket* socket, u32 line) {
    // Takes the address of the field so that the number is gone from it afterwards and cannot be
    // closed a second time, when the system may have given it to another file. A failed close is
    // recorded but not repeated, because Linux releases the descriptor even then. Whether a
    // listening socket is borrowed has to be checked by the caller.
    if (*socket == COMM_NO_SOCKET) return;
    int r = ::close(*socket);
    socket_errors_traceback_add(comm, line, COMM_CALL_CLOSE, static_cast<u32>(r), static_cast<u32>(*socket));
    *socket = COMM_NO_SOCKET;
}

tvn_rc tcp_stream_init(comm_desc* comm, status_desc* status) {
    // The socket fields are overwritten, not closed, so a connection that was used before has to
    // go through tcp_stream_term first. The datagram buffer, on the other hand, is freed here if
    // there is one.
    comm->data_socket = COMM_NO_SOCKET;
    comm->listen_socket = COMM_NO_SOCKET;
    if (comm->datagram_buffer != nullptr) memory_free(comm->datagram_buffer);
    comm->datagram_buffer = nullptr;
    comm->datagram_buffer_size = 0;
    comm->listen_socket_borrowed = 0;
    comm->last_op_was_receive = 0;
    comm->qos_mode = 0;
    comm->applied_receive_timeout = 0;
    socket_errors_traceback_reset(comm);
    tvn_rc rc = socket_startup(comm, comm_get_protocol(comm), status);
    if (rc != TVN_RC_OKAY) return rc;
    comm->sock_ops.sock_send_parts = socket_send_parts;
    // Done at each init; it hands over the same static table each time.
    tcp_stream_register_process_listener();
    return TVN_RC_OKAY;
}

void tcp_stream_term(comm_desc* comm) {
    // A borrowed listening socket belongs to the process-wide listener and may serve other
    // connections, so it stays open here.
    if (!comm->listen_socket_borrowed) close_traced(comm, &comm->listen_socket, __LINE__);
    close_traced(comm, &comm->data_socket, __LINE__);
    if (comm->datagram_buffer != nullptr) memory_free(comm->datagram_buffer);
    comm->datagram_buffer = nullptr;
    comm->datagram_buffer_size = 0;
}

tvn_rc tcp_stream_reserved(comm_desc* comm, status_desc* status) {
    (void)comm, (void)status;
    // Fills two slots of the operation table, op_reserved2 and op_free_e2_info, for which the
    // stream protocol has nothing to do.
    return TVN_RC_OKAY;
}

tvn_rc tcp_stream_apply_options(comm_desc* comm, status_desc* status) {
    return socket_options_apply(comm, status);
}

comm_desc* tcp_stream_cancel(comm_desc* comm) {
    // Only a flag is set, and nothing wakes a thread that is waiting. An infinite wait looks at
    // the flag between slices, so it ends within about a second; a finite wait looks before it
    // starts and then runs to its end. That is why at least one of the two time-outs should be
    // infinite.
    SOFT_ASSERT(comm->receive_timeout == INFINITE_TIMEOUT || comm->connect_timeout == INFINITE_TIMEOUT);
    comm->cancel_requested = 1;
    return comm;
}

static tvn_rc stop_requested(comm_desc* comm, status_desc* status, u32 line) {
    // The request is used up here, so that it ends one operation and not the next one as well.
    comm->cancel_requested = 0;
    return status_set(status, TVN_RC_STOP_REQUESTED, MSG_STOP_REQUESTED, SRC_ID, line, nullptr);
}

// One slice of an infinite wait has passed: take it from the budget.
static void spend_budget(comm_desc* comm, bool has_budget, u64* budget_ms, u32 slice_ms) {
    // The budget comes from accept_timeout. With 5 seconds it starts at 5000 ms and reaches 0
    // after five slices.
    if (!has_budget) return;
    *budget_ms = *budget_ms > slice_ms ? *budget_ms - slice_ms : 0;
    // Running out works like a cancel from outside: the waiting loop finds the flag and returns
    // TVN_RC_STOP_REQUESTED, not TVN_RC_TIMEOUT.
    if (*budget_ms == 0) comm->cancel_requested = 1;
}

static tvn_rc wait_failed(comm_desc* comm, status_desc* status, u32 line) {
    (void)comm;
    // An error that the wait has already put into status is kept. The general one is written only
    // when status still says success, so a failed wait cannot come back as TVN_RC_OKAY.
    if (status->return_code != TVN_RC_OKAY) return status->return_code;
    return status_set(status, TVN_RC_COMM_FAILURE, MSG_INTERNAL_ERROR, SRC_ID, line, nullptr);
}

static tvn_rc set_tos_if_asked(comm_desc* comm, status_desc* status) {
    if (comm->qos_mode != 3 && comm->qos_mode != 4) return TVN_RC_OKAY;
    tvn_rc rc = socket_options_set_qos_tos(comm, 1, status);
    // The connection was already made when this runs. It is closed so that the caller does not get
    // an error together with an open connection.
    if (rc != TVN_RC_OKAY) tcp_stream_close(comm);
    return rc;
}

// ---------------------------------------------------------------------------
// Connect.

static tvn_rc bind_connecting_socket(comm_desc* comm, status_desc* status) {
    const char* local = comm->contact->local_address;
    sockaddr_in address{};
    tvn_rc rc = socket_resolve_local_address(&address, local, comm, status);
    if (rc != TVN_RC_OKAY) return rc;
    int one = 1;
    // Lets a fixed local port be used again while an earlier connection from it is still in
    // TIME_WAIT. It has to be set before the bind.
    setsockopt(comm->data_socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Without a local port the address keeps the port that socket_resolve_local_address gave it.
    if (comm->contact->local_port[0] != '\0') address.sin_port = htons(text_port(comm->contact->local_port));
    int r = ::bind(comm->data_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socket_errors_traceback_add(comm, __LINE__, COMM_CALL_BIND, static_cast<u32>(r),
                             static_cast<u32>(comm->data_socket));
    // Reported with a message of its own that names the local address, not through the stream
    // table. connect_once takes it as final, since another attempt would use the same address.
    if (r < 0)
        return status_set(status, TVN_RC_COMM_FAILURE, MSG_BIND_FAILED, SRC_ID, __LINE__, "%m %s",
                          name_of(comm), local);
    return TVN_RC_OKAY;
}

static u32 pending_socket_error(comm_socket s) {
    // Reading SO_ERROR clears it, so the caller asks once after each wake-up and keeps the answer.
    // The value stays an errno, because the reporter does the mapping.
    int value = 0;
    socklen_t length = sizeof value;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &value, &length) != 0) return socket_errors_last_error();
    return static_cast<u32>(value);
}

// Waits for a non-blocking connect to finish.
static tvn_rc wait_connected(comm_desc* comm, status_desc* status, bool has_budget, u64* budget_ms) {
    comm->connect_state = COMM_CONNECT_PENDING;
    // A finite connect_timeout makes the whole time-out one slice, and its expiry is final. An
    // infinite one goes round in slices of SLICE_MS, each charged to the budget, which the caller
    // keeps across attempts.
    bool finite = comm->connect_timeout != INFINITE_TIMEOUT;
    u32 slice = finite ? seconds_to_wait_ms(comm->connect_timeout) : SLICE_MS;
    for (;;) {
        if (comm->cancel_requested) return stop_requested(comm, status, __LINE__);
        u32 mode = COMM_WAIT_WRITE;
        int n = socket_select_wait(comm, slice, status, comm->data_socket, &mode);
        if (n < 0) return wait_failed(comm, status, __LINE__);
        if (n == 0) {
            if (finite)
                return status_set(status, TVN_RC_TIMEOUT, MSG_COMM_TIMEOUT, SRC_ID, __LINE__, "%m", name_of(comm));
            spend_budget(comm, has_budget, budget_ms, slice);
            continue;
        }
        // A writable socket may still carry a failed connect: always ask.
        u32 error = pending_socket_error(comm->data_socket);
        // The wait flagged an exception although the socket has no error to give. Without a
        // substitute this would pass as a successful connect.
        if (error == 0 && (mode & COMM_WAIT_EXCEPTION)) error = ETIMEDOUT;
        if (error == 0) return TVN_RC_OKAY;
        return report(comm, COMM_CALL_CONNECT, status, __LINE__, static_cast<int>(error));
    }
}

// Makes one attempt on a new socket. end_loop is set when the socket could not be created or
// bound; for other failures the caller decides by the return code. A failed attempt leaves its
// socket in data_socket, and tcp_stream_connect closes it before it tries again or gives up.
static tvn_rc connect_once(comm_desc* comm, const sockaddr_in* partner, status_desc* status,
                           bool has_budget, u64* budget_ms, bool* end_loop) {
    *end_loop = false;
    comm_socket s = socket_create(PROTOCOL_TCP, comm->local_bind_flag);
    int error = s < 0 ? errno : 0;
    socket_errors_traceback_add(comm, __LINE__, COMM_CALL_SOCKET, static_cast<u32>(s), static_cast<u32>(s));
    if (s < 0) {
        *end_loop = true;
        return report(comm, COMM_CALL_SOCKET, status, __LINE__, error);
    }
    comm->data_socket = s;
    comm->applied_receive_timeout = 0;
    if (comm->contact->local_address[0] != '\0') {
        tvn_rc rc = bind_connecting_socket(comm, status);
        if (rc != TVN_RC_OKAY) {
            *end_loop = true;
            return rc;
        }
    }
    if (comm->timeouts_active) {
        // The last argument 1 asks for non-blocking mode, so that connect returns at once and the
        // time-outs are kept by wait_connected. Without active time-outs the connect blocks as
        // long as the system lets it.
        tvn_rc rc = socket_set_blocking(comm, status, s, 1);
        if (rc != TVN_RC_OKAY) return rc;
    }
    // Options go on before the connect because the receive buffer size determines the window scale
    // offered in the SYN, which cannot be changed later.
    tvn_rc rc = socket_options_apply(comm, status);
    if (rc != TVN_RC_OKAY) return rc;
    int r;
    // Without time-outs an interrupted connect is called again; on Linux that goes on waiting for
    // the handshake already begun. With time-outs the loop ends and the interrupted call is
    // treated below as one in progress.
    do {
        r = ::connect(s, reinterpret_cast<const sockaddr*>(partner), sizeof *partner);
    } while (r < 0 && errno == EINTR && !comm->timeouts_active);
    error = r < 0 ? errno : 0;
    socket_errors_traceback_add(comm, __LINE__, COMM_CALL_CONNECT, static_cast<u32>(r), static_cast<u32>(s));
    if (r == 0) return TVN_RC_OKAY;
    if (error == EINTR) error = EINPROGRESS;  // the connect goes on in the background
    // For a connect in progress the report gives TVN_RC_PENDING, which is the sign to wait for its
    // outcome; other codes are the result of the attempt.
    rc = socket_errors_report_stream_failed_call(PROTOCOL_TCP, comm, COMM_CALL_CONNECT, status, __LINE__, error);
    if (rc == TVN_RC_PENDING) return wait_connected(comm, status, has_budget, budget_ms);
    return rc;
}

tvn_rc tcp_stream_connect(comm_desc* comm, status_desc* status) {
    // A connection that is already made is left alone, so a second call does no harm.
    if (comm->connect_state == COMM_CONNECT_DONE) return TVN_RC_OKAY;
    comm->port_number = text_port(comm->contact->server_program);
    sockaddr_in partner{};
    tvn_rc rc = socket_build_partner_sockaddr(&partner, comm, status);
    if (rc != TVN_RC_OKAY) return rc;
    bool has_budget = comm->accept_timeout != INFINITE_TIMEOUT;
    // Lives outside the loop so that repeated attempts draw on one budget and do not each get the
    // full accept_timeout.
    u64 budget_ms = has_budget ? u64{comm->accept_timeout} * 1000u : 0;

    using clock = std::chrono::steady_clock;
    bool refused_before = false;
    bool retried_at_once = false;
    clock::time_point first_refusal{};
    for (;;) {
        bool end_loop = false;
        rc = connect_once(comm, &partner, status, has_budget, &budget_ms, &end_loop);
        if (rc == TVN_RC_OKAY) {
            comm->connected = 1;
            comm->connect_state = COMM_CONNECT_DONE;
            if (comm->timeouts_active) {
                // Send and receive count on a blocking socket, so the mode is put back. A failure
                // here goes to a scratch status, because the connect itself has succeeded.
                if (status_ptr scratch = status_make(STATUS_LOCATION_CLIENT))
                    (void)socket_set_blocking(comm, scratch.get(), comm->data_socket, 0);
            }
            break;
        }
        // Each attempt gets a new socket; one whose connect has failed is not used again.
        tcp_stream_close(comm);
        if (end_loop || rc == TVN_RC_TIMEOUT) break;
        if (rc == TVN_RC_REFUSED) {
            clock::time_point now = clock::now();
            if (!refused_before) {
                refused_before = true;
                first_refusal = now;
            }
            // Example: refused at 0 ms, the connect is tried again at once. Refused again, it
            // pauses 200 ms before each further attempt until a refusal comes 11000 ms or more
            // after the first. That last refusal is what the caller sees. This bridges a server
            // that is just starting or whose queue is full for a moment.
            if (now - first_refusal < std::chrono::milliseconds(REFUSAL_RETRY_MS)) {
                if (retried_at_once)
                    std::this_thread::sleep_for(std::chrono::milliseconds(REFUSAL_PAUSE_MS));
                retried_at_once = true;
                continue;
            }
            break;
        }
        // A cancel that came in while the attempt was failing for another reason is reported as
        // the stop the caller asked for, and the flag is cleared with it.
        if (rc != TVN_RC_STOP_REQUESTED && comm->cancel_requested) rc = stop_requested(comm, status, __LINE__);
        break;
    }
    if (rc != TVN_RC_OKAY) return rc;
    return set_tos_if_asked(comm, status);
}

// ---------------------------------------------------------------------------
// Listen, accept, bind-local and the process-wide listener.

static comm_socket new_bound_socket(comm_desc* comm, u8 protocol, u16 port, bool reuse,
                                    status_desc* status, tvn_rc* rc, int* bind_error) {
    *bind_error = 0;
    // Has three outcomes. If no socket could be made, the result is COMM_NO_SOCKET and the failure
    // is already in status. If the bind fails, the open socket is returned with *bind_error set
    // and nothing in status, so the caller has to report it and see to the close. Otherwise *rc is
    // TVN_RC_OKAY. The connection may be null, as it is for the process-wide listener.
    comm_socket s = socket_create(protocol, comm != nullptr ? comm->local_bind_flag : 0);
    int error = s < 0 ? errno : 0;
    socket_errors_traceback_add(comm, __LINE__, COMM_CALL_SOCKET, static_cast<u32>(s), static_cast<u32>(s));
    if (s < 0) {
        *rc = socket_errors_report_stream_failed_call(protocol, comm, COMM_CALL_SOCKET, status, __LINE__, error);
        return COMM_NO_SOCKET;
    }
    if (reuse) {
        // Linux refuses to bind a port that still has connections in TIME_WAIT
        // unless asked; it never lets two listeners share the port.
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    int r = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    error = r < 0 ? errno : 0;
    socket_errors_traceback_add(comm, __LINE__, COMM_CALL_BIND, static_cast<u32>(r), static_cast<u32>(s));
    if (r < 0) {
        *bind_error = error;
        *rc = TVN_RC_COMM_FAILURE;
        return s;
    }
    *rc = TVN_RC_OKAY;
    return s;
}

static tvn_rc bind_refused(comm_desc* comm, u16 port, int error, status_desc* status, u32 line) {
    // A port in use gets a return code and a message of its own, with the port number in it, so
    // that a caller can tell it from other bind failures.
    if (socket_errors_map_errno(error) == WSA_EADDRINUSE)
        return status_set(status, TVN_RC_REFUSED, MSG_PORT_REFUSED, SRC_ID, line, "%d", static_cast<int>(port));
    return report(comm, COMM_CALL_BIND, status, line, error);
}

static tvn_rc read_back_port(comm_desc* comm, comm_socket s, u16* port, status_desc* status) {
    // Needed after a bind to port 0, where the system picks the port; for a fixed port it returns
    // the same number.
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    int r = getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length);
    int error = r < 0 ? errno : 0;
    socket_errors_traceback_add(comm, __LINE__, COMM_CALL_GETSOCKNAME, static_cast<u32>(r), static_cast<u32>(s));
    if (r < 0) return report(comm, COMM_CALL_GETSOCKNAME, status, __LINE__, error);
    *port = ntohs(bound.sin_port);
    return TVN_RC_OKAY;
}

static tvn_rc listen_traced(comm_desc* comm, comm_socket s, u32 backlog, status_desc* status) {
    int r = ::listen(s, static_cast<int>(backlog));
    int error = r < 0 ? errno : 0;
    socket_errors_traceback_add(comm, __LINE__, COMM_CALL_LISTEN, static_cast<u32>(r), static_cast<u32>(s));
    if (r < 0) return report(comm, COMM_CALL_LISTEN, status, __LINE__, error);
    return TVN_RC_OKAY;
}

// Creates and binds the connection's own listening socket. A failed bind
// leaves *bind_error set (and the socket stored, for op_term to close).
static tvn_rc own_listening_socket(comm_desc* comm, status_desc* status, int* bind_error) {
    tvn_rc rc;
    comm_socket s = new_bound_socket(comm, comm_get_protocol(comm), comm->port_number, true, status, &rc,
                                     bind_error);
    if (s == COMM_NO_SOCKET) return rc;
    // Stored even when the bind failed, and marked as owned, so that tcp_stream_term closes it.
    comm->listen_socket = s;
    comm->listen_socket_borrowed = 0;
    return rc;
}

tvn_rc tcp_stream_listen(comm_desc* comm, comm_desc* control, status_desc* status) {
    (void)control;
    tvn_rc rc = socket_startup(comm, comm_get_protocol(comm), status);
    if (rc != TVN_RC_OKAY) return rc;
    comm->local_bind_flag = 1;
    comm->port_number = text_port(comm->contact->server_program);
    int bind_error = 0;
    rc = own_listening_socket(comm, status, &bind_error);
    // A bind failure has not been written to status yet, while a failure to create the socket has;
    // bind_error tells the two apart.
    if (rc != TVN_RC_OKAY)
        return bind_error != 0 ? bind_refused(comm, comm->port_number, bind_error, status, __LINE__) : rc;
    comm_socket s = comm->listen_socket;
    u16 port = 0;
    rc = read_back_port(comm, s, &port, status);
    if (rc != TVN_RC_OKAY) return rc;
    comm->port_number = port;
    // Puts the real port back into the contact as text. With "0" as server program the caller can
    // read there which port the system chose.
    std::snprintf(comm->contact->server_program, sizeof comm->contact->server_program, "%hu", port);
    // Has to come before the listen: accepted sockets take their buffer sizes from the listening
    // socket.
    rc = socket_options_apply(comm, status);
    if (rc != TVN_RC_OKAY) return rc;
    u32 backlog = comm->listen_backlog;
    // With no backlog configured, a port found among the shared ports gets 200, since many
    // connections may arrive there, and another port gets 1.
    if (backlog == 0) backlog = shared_ports_get_number(comm->port) != 0 ? SHARED_PORT_BACKLOG : 1;
    return listen_traced(comm, s, backlog, status);
}

// Finds out whether a local port can be bound, or which free one the system offers. The socket is
// closed before the return and only the text in local_port remains; bind_connecting_socket reads
// it when the connection is made.
tvn_rc tcp_stream_bind_local(comm_desc* comm, status_desc* status) {
    comm->local_bind_flag = 1;
    u16 port = text_port(comm->contact->local_port);
    tvn_rc rc;
    int bind_error = 0;
    // Address reuse is asked for only with a fixed port. With port 0 the system picks a free one,
    // so there is no old port to take over.
    comm_socket s = new_bound_socket(comm, PROTOCOL_TCP, port, port != 0, status, &rc, &bind_error);
    if (s == COMM_NO_SOCKET) return rc;
    if (rc != TVN_RC_OKAY) {
        rc = bind_refused(comm, port, bind_error, status, __LINE__);
    } else {
        u16 bound = 0;
        rc = read_back_port(comm, s, &bound, status);
        if (rc == TVN_RC_OKAY)
            std::snprintf(comm->contact->local_port, sizeof comm->contact->local_port, "%hu", bound);
    }
    close_traced(comm, &s, __LINE__);
    return rc;
}

// Opens the listener for the whole process, without a connection, so nothing goes into a traceback
// ring. On success the caller owns the handle; on failure the handle is COMM_NO_SOCKET and the
// socket has been closed here.
tvn_rc tcp_stream_open_listener(u16 port, comm_socket* handle, status_desc* status, u8 protocol) {
    *handle = COMM_NO_SOCKET;
    tvn_rc rc = socket_startup(nullptr, protocol, status);
    if (rc != TVN_RC_OKAY) return rc;
    int bind_error = 0;
    comm_socket s = new_bound_socket(nullptr, protocol, port, true, status, &rc, &bind_error);
    if (s == COMM_NO_SOCKET) return rc;
    if (rc != TVN_RC_OKAY) {
        rc = socket_errors_report_stream_failed_call(protocol, nullptr, COMM_CALL_BIND, status, __LINE__, bind_error);
        ::close(s);
        return rc;
    }
    // A datagram socket is ready once it is bound; listen is for stream protocols only. On failure
    // errno is passed to the reporter before the close can change it.
    if (comm_is_stream_protocol(protocol) && ::listen(s, static_cast<int>(LISTENER_BACKLOG)) < 0) {
        rc = socket_errors_report_stream_failed_call(protocol, nullptr, COMM_CALL_LISTEN, status, __LINE__, errno);
        ::close(s);
        return rc;
    }
    *handle = s;
    return TVN_RC_OKAY;
}

void tcp_stream_get_socket_address(comm_socket socket, char* text, u32 size, u8 protocol) {
    (void)protocol;
    // The text is empty when the address cannot be read or is not IPv4, so the caller always gets
    // a terminated string unless size is 0, when nothing is written.
    if (size == 0) return;
    text[0] = '\0';
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET)
        socket_address_to_string(&address, text, size, nullptr, 0);
}

// Waits for a connection on the listening socket. No time-out means 1000 ms
// slices that see a cancel; a finite one is one wait.
static tvn_rc wait_acceptable(comm_desc* comm, status_desc* status) {
    bool infinite = comm->accept_timeout == INFINITE_TIMEOUT;
    u32 wait = infinite ? SLICE_MS : seconds_to_wait_ms(comm->accept_timeout);
    for (;;) {
        if (comm->cancel_requested) return stop_requested(comm, status, __LINE__);
        u32 mode = COMM_WAIT_READ;
        int n = socket_select_wait(comm, wait, status, comm->listen_socket, &mode);
        if (n < 0) return wait_failed(comm, status, __LINE__);
        if (n > 0) return TVN_RC_OKAY;
        if (infinite) continue;
        if (comm->accept_timeout == 0)
            return status_set(status, TVN_RC_TIMEOUT, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
        return status_set(status, TVN_RC_TIMEOUT, MSG_ACCEPT_TIMEOUT, SRC_ID, __LINE__, "%m", name_of(comm));
    }
}

tvn_rc tcp_stream_accept(comm_desc* comm, status_desc* status) {
    SOFT_ASSERT(!comm->connected);
    comm->last_op_was_receive = 0;
    tvn_rc rc = TVN_RC_OKAY;
    // Without a previous listen and without a lent socket, the connection opens its own on
    // port_number. A backlog of 0 becomes 1 here; the shared ports are not looked at.
    if (comm->listen_socket == COMM_NO_SOCKET) {
        int bind_error = 0;
        rc = own_listening_socket(comm, status, &bind_error);
        if (rc != TVN_RC_OKAY)
            return bind_error != 0 ? report(comm, COMM_CALL_BIND, status, __LINE__, bind_error) : rc;
        (void)socket_options_apply(comm, status);
        rc = listen_traced(comm, comm->listen_socket, comm->listen_backlog == 0 ? 1 : comm->listen_backlog, status);
        if (rc != TVN_RC_OKAY) return rc;
    }
    // Between the wait and the accept the waiting client can disappear, and a blocking accept
    // would then hang past the time-out. In non-blocking mode it comes back as pending and the
    // loop waits again, with a finite accept_timeout starting afresh.
    rc = socket_set_blocking(comm, status, comm->listen_socket, 1);
    if (rc == TVN_RC_OKAY) {
        rc = socket_accept(comm, status);
        while (rc == TVN_RC_PENDING) {
            rc = wait_acceptable(comm, status);
            if (rc != TVN_RC_OKAY) break;
            // Makes the socket layer's error reporter take the listening socket's pending error
            // instead of errno. It is set for the accepts after a wait only, and cleared straight
            // after so that other calls are not affected.
            comm->take_socket_error = 1;
            rc = socket_accept(comm, status);
            comm->take_socket_error = 0;
        }
    }
    // Option and blocking-mode failures after the accept must not replace
    // the accept's own result.
    status_ptr scratch = status_make(STATUS_LOCATION_CLIENT);
    if (!scratch) {
        // Without the scratch status the steps below cannot run, so a connection just accepted is
        // closed and not handed out half prepared.
        if (rc == TVN_RC_OKAY) tcp_stream_close(comm);
        return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    }
    if (rc == TVN_RC_OKAY) {
        comm->connected = 1;
        // The accepted socket is new and has no receive time-out from this code yet.
        comm->applied_receive_timeout = 0;
        (void)socket_options_apply(comm, scratch.get());
    }
    (void)socket_set_blocking(comm, scratch.get(), comm->data_socket, 0);
    (void)socket_set_blocking(comm, scratch.get(), comm->listen_socket, 0);
    if (rc != TVN_RC_OKAY) return rc;
    return set_tos_if_asked(comm, status);
}

// ---------------------------------------------------------------------------
// Send and receive.

tvn_rc tcp_stream_send(comm_desc* comm, u32 length, const void* buffer, u32 reserved, status_desc* status) {
    (void)reserved;
    SOFT_ASSERT(buffer != nullptr);
    // Tells tcp_stream_close_graceful that this side sent last.
    comm->last_op_was_receive = 0;
    if (length > COMM_MAX_TRANSFER)
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_TRANSFER_TOO_LONG, SRC_ID, __LINE__, "%lu %m %lu",
                          static_cast<unsigned long>(length), name_of(comm),
                          static_cast<unsigned long>(COMM_MAX_TRANSFER));
    if (buffer == nullptr && length > 0)
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
    const u8* bytes = static_cast<const u8*>(buffer);
    u32 offset = 0;
    ssize_t last = 0;
    // A send may take only part of the data, so the loop goes on from where it stopped. A length
    // of 0 makes no system call and succeeds.
    while (offset < length) {
        ssize_t sent = ::send(comm->data_socket, bytes + offset, length - offset, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            int error = socket_errors_send_errno(errno);
            // Records how far the send got. Example: if 4096 of 10000 bytes went out before the
            // failure, the offset is 4096 and the remainder 5904. "Out" means taken by the system,
            // not received by the partner.
            comm->unsent_offset = offset;
            comm->unsent_remainder = length - offset;
            socket_errors_traceback_add(comm, __LINE__, COMM_CALL_SEND, static_cast<u32>(-1),
                                     static_cast<u32>(comm->data_socket));
            return report(comm, COMM_CALL_SEND, status, __LINE__, error);
        }
        last = sent;
        offset += static_cast<u32>(sent);
    }
    // One entry for the whole send, holding the count of the last piece. An entry for each piece
    // would push the older calls out of the ring during a long transfer.
    socket_errors_traceback_add(comm, __LINE__, COMM_CALL_SEND, static_cast<u32>(last),
                             static_cast<u32>(comm->data_socket));
    comm->unsent_offset = 0;
    comm->unsent_remainder = 0;
    return TVN_RC_OKAY;
}

namespace {

// sendfile has no MSG_NOSIGNAL: a partner that has gone would raise SIGPIPE in
// a process that does not ignore it. The signal is held back in this thread
// for the call, and one that the call raised is taken before the mask comes
// back (when the caller held it back already, it stays the caller's).
class sigpipe_held {
public:
    sigpipe_held() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~sigpipe_held() {
        // The signal is taken only if this call raised it and the caller's old mask did not block
        // it. The zero time-out makes this a look without waiting.
        if (raised_ && !sigismember(&old_, SIGPIPE)) {
            const timespec now{};
            while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        // Comes last: with the old mask back, a SIGPIPE still pending would be delivered at once.
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    sigpipe_held(const sigpipe_held&) = delete;
    sigpipe_held& operator=(const sigpipe_held&) = delete;
    // Has to be called when a send inside the scope failed with EPIPE; otherwise the destructor
    // restores the mask with the signal still pending.
    void raised() { raised_ = true; }

private:
    sigset_t pipe_;
    sigset_t old_;
    bool raised_ = false;
};

}  // namespace

tvn_rc tcp_stream_send_file(comm_desc* comm, int file, u64 position, u32 length, u32* sent, int* file_error,
                            status_desc* status) {
    *sent = 0;
    *file_error = 0;
    comm->last_op_was_receive = 0;
    if (length > COMM_MAX_TRANSFER)
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_TRANSFER_TOO_LONG, SRC_ID, __LINE__, "%lu %m %lu",
                          static_cast<unsigned long>(length), name_of(comm),
                          static_cast<unsigned long>(COMM_MAX_TRANSFER));
    // sendfile reads from this position and moves it on by itself, so the loop need not adjust it,
    // and the file's own offset stays where it was.
    off_t at = static_cast<off_t>(position);
    ssize_t last = 0;
    sigpipe_held held;
    while (*sent < length) {
        ssize_t n = ::sendfile(comm->data_socket, file, &at, length - *sent);
        // The result is success with *sent smaller than length, so the caller has to compare the
        // two.
        if (n == 0) return TVN_RC_OKAY;  // the file ends before the buffer does
        if (n > 0) {
            last = n;
            *sent += static_cast<u32>(n);
            continue;
        }
        int error = errno;
        if (error == EINTR) continue;
        // The file's side: unreadable, or not a file that can be sent from.
        if (error == EIO || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EOVERFLOW ||
            error == ESPIPE) {
            *file_error = error;
            // Trouble with the file is not a failure of the connection: the return code is
            // TVN_RC_OKAY and the caller has to look at *file_error. *sent tells how much of the
            // file had gone out by then.
            return TVN_RC_OKAY;
        }
        if (error == EPIPE) held.raised();
        int mapped = socket_errors_send_errno(error);
        socket_errors_traceback_add(comm, __LINE__, COMM_CALL_SEND, static_cast<u32>(-1),
                                    static_cast<u32>(comm->data_socket));
        comm->unsent_offset = *sent;
        comm->unsent_remainder = length - *sent;
        return report(comm, COMM_CALL_SEND, status, __LINE__, mapped);
    }
    socket_errors_traceback_add(comm, __LINE__, COMM_CALL_SEND, static_cast<u32>(last),
                                static_cast<u32>(comm->data_socket));
    comm->unsent_offset = 0;
    comm->unsent_remainder = 0;
    return TVN_RC_OKAY;
}

tvn_rc tcp_stream_send_vector(comm_desc* comm, const comm_vector_part* parts, u32 count, status_desc* status) {
    if (count >= 2 && parts[1].pointer != nullptr && parts[1].length != 0) {
        comm->last_op_was_receive = 0;
        // The sum is kept in 64 bits so that it cannot wrap: two lengths of 0x80000000 would add
        // up to 0 in 32 bits and pass the limit.
        u64 total = 0;
        for (u32 i = 0; i < count; ++i) total += parts[i].length;
        // The joined send is one send: it may carry no more than a plain one.
        if (total > COMM_MAX_TRANSFER)
            return status_set(status, TVN_RC_INVALID_VALUE, MSG_TRANSFER_TOO_LONG, SRC_ID, __LINE__,
                              "%lu %m %lu", static_cast<unsigned long>(total), name_of(comm),
                              static_cast<unsigned long>(COMM_MAX_TRANSFER));
        return socket_send_vector(comm, parts, count, status);
    }
    if (count == 0) return TVN_RC_OKAY;
    return tcp_stream_send(comm, parts[0].length, parts[0].pointer, 0, status);
}

tvn_rc tcp_stream_wait_readable(comm_desc* comm, status_desc* status) {
    SOFT_ASSERT(comm->operation_mode == COMM_OPERATION_MODE_BLOCKING);
    // Serves receives that poll and closes that wait for the peer. A finite receive_timeout is one
    // wait. An infinite one runs in slices, and each call starts with the full accept_timeout as
    // its budget.
    bool finite = comm->receive_timeout != INFINITE_TIMEOUT;
    u32 slice = finite ? seconds_to_wait_ms(comm->receive_timeout) : SLICE_MS;
    bool has_budget = comm->accept_timeout != INFINITE_TIMEOUT;
    u64 budget_ms = has_budget ? u64{comm->accept_timeout} * 1000u : 0;
    for (;;) {
        if (comm->cancel_requested) return stop_requested(comm, status, __LINE__);
        u32 mode = COMM_WAIT_READ;
        int n = socket_select_wait(comm, slice, status, comm->data_socket, &mode);
        if (n < 0) return wait_failed(comm, status, __LINE__);
        if (n > 0) return TVN_RC_OKAY;
        if (finite)
            return status_set(status, TVN_RC_TIMEOUT, MSG_COMM_TIMEOUT, SRC_ID, __LINE__, "%m", name_of(comm));
        spend_budget(comm, has_budget, &budget_ms, slice);
    }
}

// Puts `seconds` on the data socket as its receive time-out (SO_RCVTIMEO),
// unless it is there already; false when the socket refuses it.
static bool apply_receive_timeout(comm_desc* comm, u32 seconds) {
    // The field remembers what the socket already has, in seconds, which saves a system call on
    // each receive. 0 stands for nothing set, so a time-out of 0 cannot be put on the socket this
    // way; plan_receive handles that case by polling.
    if (comm->applied_receive_timeout == seconds) return true;
    u32 ms = seconds_to_wait_ms(seconds);
    timeval tv{};
    tv.tv_sec = ms / 1000u;
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000u) * 1000u);
    int r = setsockopt(comm->data_socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    socket_errors_traceback_add(comm, __LINE__, COMM_CALL_SETSOCKOPT, static_cast<u32>(r),
                                static_cast<u32>(comm->data_socket));
    // Remembered only on success, so a socket that refused the value is asked again at the next
    // receive.
    if (r == 0) comm->applied_receive_timeout = seconds;
    return r == 0;
}

namespace {
// How one receive call waits for data that has not arrived yet. Every way
// but `poll_each_read` is a blocking read bounded by the socket's own receive
// time-out, so data that comes within the time-out costs one system call.
enum class receive_wait {
    no_timeouts,     // timeouts off: blocks, bounded only by the silent-peer limit
    option_expiry,   // a receive time-out set by this call: expiry is the socket's own
    finite,          // a finite receive_timeout already in force: expiry is our wait's
    slices,          // infinite receive_timeout: 1000 ms slices that see a cancel
    poll_each_read,  // a time-out of 0, or a socket that takes no time-out: read, then poll
};

struct receive_plan {
    receive_wait wait;
    bool has_budget;   // slices only: accept_timeout bounds the slices of one wait
    u64 budget_ms;
};

receive_plan plan_receive(comm_desc* comm) {
    receive_plan plan{receive_wait::no_timeouts, comm->accept_timeout != INFINITE_TIMEOUT,
                      u64{comm->accept_timeout} * 1000u};
    // Decides how the coming receive waits, and puts the matching time-out on the socket as it
    // does so. A socket that refuses a time-out falls back to polling if time-outs are active.
    if (!comm->timeouts_active) {
        // Should the socket refuse the limit, the read blocks as it always did.
        apply_receive_timeout(comm, SILENT_PEER_LIMIT_S);
        return plan;
    }
    // To the socket, a receive time-out of 0 would mean waiting without end, the opposite of what
    // is asked for here.
    if (comm->receive_timeout == 0) {
        plan.wait = receive_wait::poll_each_read;
        return plan;
    }
    if (comm->receive_timeout == INFINITE_TIMEOUT) {
        plan.wait = apply_receive_timeout(comm, SLICE_MS / 1000u) ? receive_wait::slices
                                                                   : receive_wait::poll_each_read;
        return plan;
    }
    // A stack with a receive time-out of its own reports the expiry of a value
    // it was just given as its own failure; a value already in force is
    // waited as the stream protocol's own time-out.
    bool fresh = protocol_stacks_get_receive_timeout_flag(comm_get_protocol(comm)) &&
                 comm->receive_timeout != comm->applied_receive_timeout;
    // Whether the value is fresh was worked out above because this call updates
    // applied_receive_timeout. Example: on a stack with the flag, a receive_timeout of 30 gives
    // option_expiry for the first receive and finite for the next ones, as long as the value stays
    // the same.
    if (!apply_receive_timeout(comm, comm->receive_timeout)) plan.wait = receive_wait::poll_each_read;
    else plan.wait = fresh ? receive_wait::option_expiry : receive_wait::finite;
    return plan;
}
}  // namespace

// A blocking read found nothing within the socket's receive time-out. Returns
// TVN_RC_PENDING when the receive reads again.
static tvn_rc read_timed_out(comm_desc* comm, receive_plan* plan, status_desc* status) {
    socket_errors_traceback_add(comm, __LINE__, COMM_CALL_RECEIVE, static_cast<u32>(-1),
                                static_cast<u32>(comm->data_socket));
    switch (plan->wait) {
    case receive_wait::finite:
        return status_set(status, TVN_RC_TIMEOUT, MSG_COMM_TIMEOUT, SRC_ID, __LINE__, "%m", name_of(comm));
    case receive_wait::slices:
        // Takes one slice from the budget. Both a cancel from outside and a used-up budget show in
        // the flag tested next; with neither, the caller reads again.
        spend_budget(comm, plan->has_budget, &plan->budget_ms, SLICE_MS);
        if (comm->cancel_requested) return stop_requested(comm, status, __LINE__);
        return TVN_RC_PENDING;
    default:
        // Reached for no_timeouts and option_expiry: the expiry is reported as a receive call that
        // failed with ETIMEDOUT, so the code and message come from the stream table.
        return report(comm, COMM_CALL_RECEIVE, status, __LINE__, ETIMEDOUT);
    }
}

tvn_rc tcp_stream_receive(comm_desc* comm, u32 bytes_to_receive, void* buffer, u8 receive_all,
                          u32* received_length, u8 ignored, status_desc* status) {
    (void)ignored;
    *received_length = 0;
    // Tells tcp_stream_close_graceful that this side received last.
    comm->last_op_was_receive = 1;
    if (bytes_to_receive > COMM_MAX_TRANSFER)
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_TRANSFER_TOO_LONG, SRC_ID, __LINE__, "%lu %m %lu",
                          static_cast<unsigned long>(bytes_to_receive), name_of(comm),
                          static_cast<unsigned long>(COMM_MAX_TRANSFER));
    receive_plan plan = plan_receive(comm);
    const u64 full_budget_ms = plan.budget_ms;
    u8* bytes = static_cast<u8*>(buffer);
    u32 offset = 0;
    u32 remaining = bytes_to_receive;
    tvn_rc rc = TVN_RC_OKAY;
    // Asking for 0 bytes succeeds without a read. A finite time-out applies to each read, not to
    // the whole receive: data that keeps coming in small pieces starts it again each time.
    while (remaining > 0) {
        SOFT_ASSERT(offset < bytes_to_receive);
        // A cancel is seen before the read blocks, not a slice later; data
        // that is there already is still taken.
        bool cancelled = comm->timeouts_active && comm->cancel_requested;
        bool dont_wait = cancelled || plan.wait == receive_wait::poll_each_read;
        ssize_t n = ::recv(comm->data_socket, bytes + offset, remaining, dont_wait ? MSG_DONTWAIT : 0);
        // As at least one byte was asked for, 0 means that the peer has closed its side. Bytes
        // that came before are in the buffer and stay counted in *received_length, although the
        // result is a failure.
        if (n == 0) {
            socket_errors_traceback_add(comm, __LINE__, COMM_CALL_RECEIVE, 0, static_cast<u32>(comm->data_socket));
            rc = status_set(status, TVN_RC_COMM_FAILURE, MSG_PEER_CLOSED, SRC_ID, __LINE__, "%m", name_of(comm));
            break;
        }
        if (n < 0) {
            int error = errno;
            if (error == EINTR) continue;
            bool nothing_yet = error == EAGAIN || error == EWOULDBLOCK;
            // Nothing is left to take, so the cancel now counts. While data was there, the loop
            // went on reading and left the flag set.
            if (nothing_yet && cancelled) {
                rc = stop_requested(comm, status, __LINE__);
                break;
            }
            // On a blocking read EAGAIN means that the socket's receive time-out has run out, not
            // that the socket is non-blocking.
            if (nothing_yet && plan.wait != receive_wait::poll_each_read) {
                tvn_rc waited = read_timed_out(comm, &plan, status);
                if (waited == TVN_RC_PENDING) continue;
                rc = waited;
                break;
            }
            socket_errors_traceback_add(comm, __LINE__, COMM_CALL_RECEIVE, static_cast<u32>(-1),
                                        static_cast<u32>(comm->data_socket));
            rc = report(comm, COMM_CALL_RECEIVE, status, __LINE__, error);
            // For a polling receive the report of EAGAIN gives TVN_RC_PENDING. The wait then
            // applies receive_timeout, and when data has come the read is tried again. With a
            // time-out of 0 the wait looks once and ends in TVN_RC_TIMEOUT.
            if (rc == TVN_RC_PENDING) {
                rc = tcp_stream_wait_readable(comm, status);
                if (rc == TVN_RC_OKAY) continue;
            }
            break;
        }
        offset += static_cast<u32>(n);
        *received_length += static_cast<u32>(n);
        // Without receive_all the first piece is enough, however short, and the caller has to look
        // at *received_length.
        if (!receive_all) break;
        remaining -= static_cast<u32>(n);
        plan.budget_ms = full_budget_ms;  // the budget bounds one wait, as the waits of connect and accept
    }
    return rc;
}

tvn_rc tcp_stream_receive_record(comm_desc* comm, void* buffer, u32 buffer_size, u32* returned_length,
                                 status_desc* status) {
    SOFT_ASSERT(returned_length != nullptr);
    SOFT_ASSERT(buffer_size > 2);
    if (returned_length == nullptr || buffer_size <= 2)
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
    *returned_length = 0;
    comm->last_op_was_receive = 1;
    u8* bytes = static_cast<u8*>(buffer);
    u32 got = 0;
    tvn_rc rc = tcp_stream_receive(comm, 2, bytes, 1, &got, 0, status);
    if (rc != TVN_RC_OKAY) return rc;
    // The length is big-endian and includes its own two bytes. Example: 01 04 gives 260, so 258
    // more bytes follow. The largest possible record is 65535 bytes.
    u32 total = (u32{bytes[0]} << 8) | bytes[1];
    if (total < 2)  // the length counts its own two bytes: less is no record
        return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
    if (total > buffer_size) {
        // The rest of this record is still in the stream and the next read
        // would take it for a length: the connection cannot go on.
        tcp_stream_close(comm);
        return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
    }
    // A total of exactly 2 is a valid record without content. The length bytes stay at the start
    // of the buffer and are counted in *returned_length, which remains 0 if the rest cannot be
    // read.
    if (total > 2) {
        rc = tcp_stream_receive(comm, total - 2, bytes + 2, 1, &got, 0, status);
        if (rc != TVN_RC_OKAY) return rc;
    }
    *returned_length = total;
    return TVN_RC_OKAY;
}

tvn_rc tcp_stream_receive_confirm(comm_desc* comm, status_desc* status) {
    u32 got = 0;
    // The byte lands in the connection's confirm_byte, the same field that tcp_stream_send_confirm
    // sends from.
    return tcp_stream_receive(comm, 1, &comm->confirm_byte, 1, &got, 0, status);
}

tvn_rc tcp_stream_send_confirm(comm_desc* comm, status_desc* status) {
    return tcp_stream_send(comm, 1, &comm->confirm_byte, 0, status);
}

// ---------------------------------------------------------------------------
// Close.

void tcp_stream_close(comm_desc* comm) {
    // Closes at once, without the shutdown handshake of tcp_stream_disconnect. It can also be
    // called when there is no data socket, as after a failed attempt to create one; the fields are
    // then simply reset.
    close_traced(comm, &comm->data_socket, __LINE__);
    comm->applied_receive_timeout = 0;  // it belonged to the socket just closed
    comm->connected = 0;
    comm->connect_state = COMM_CONNECT_CLOSED;
    comm->unsent_remainder = 0;
}

static void linger_abortive(comm_desc* comm, comm_socket s) {
    // Lingering switched on with a time of 0 makes the close drop unsent data and reset the
    // connection instead of ending it in the normal way. It takes effect at the close that
    // follows.
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    int r = setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    socket_errors_traceback_add(comm, __LINE__, COMM_CALL_SETSOCKOPT, static_cast<u32>(r), static_cast<u32>(s));
}

// Waits, bounded, for the peer's close after our shutdown; true when readable.
static bool wait_peer_close(comm_desc* comm, comm_socket s) {
    // A receive_timeout of 0 still gives one look without waiting, because the loop tests its
    // condition at the end.
    u32 limit_s = comm->receive_timeout != INFINITE_TIMEOUT ? comm->receive_timeout : SILENT_PEER_LIMIT_S;
    u64 left_ms = u64{limit_s} * 1000u;
    do {
        // A cancel ends only this wait: the flag is used up and the caller goes on to close the
        // socket.
        if (comm->cancel_requested) {
            comm->cancel_requested = 0;
            return false;
        }
        u32 slice = left_ms < SLICE_MS ? static_cast<u32>(left_ms) : SLICE_MS;
        pollfd pfd{s, POLLIN, 0};
        int n = ::poll(&pfd, 1, static_cast<int>(slice));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
        // The slice is at most what is left, so this cannot go below 0. A poll that was
        // interrupted counts as a full slice, which can shorten the total wait but not lengthen
        // it.
        left_ms -= slice;
    } while (left_ms > 0);
    return false;
}

tvn_rc tcp_stream_close_graceful(comm_desc* comm, comm_socket socket, status_desc* status) {
    // Without a connection there are no settings to go by, so the socket is just closed.
    if (comm == nullptr) {
        if (socket != COMM_NO_SOCKET) ::close(socket);
        return TVN_RC_OKAY;
    }
    if (socket == COMM_NO_SOCKET) return TVN_RC_OKAY;
    SOFT_ASSERT(comm->operation_mode == COMM_OPERATION_MODE_BLOCKING);
    status_ptr scratch = status_make(STATUS_LOCATION_CLIENT);
    // Returns before anything was done to the socket, which is still open; tcp_stream_disconnect
    // relies on this.
    if (!scratch) return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    // close_mode 2 resets the connection whoever sent last. If this side sent last, modes 0 and 1
    // shut down and wait for the peer. If it received last, mode 1 resets, and otherwise a
    // shutdown is followed by the close without a wait.
    if (comm->close_mode == 2) {
        linger_abortive(comm, socket);
    } else if (!comm->last_op_was_receive) {
        // This side sent last: it shuts down first and lets the peer's close
        // arrive, so no unread data turns the close into a reset.
        ::shutdown(socket, SHUT_WR);
        bool readable;
        // Here the receive time-out, the cancel flag and the accept_timeout budget apply as in a
        // receive. What goes wrong lands in the scratch status, since the socket is closed anyway.
        if (comm->close_mode == 1 && comm->timeouts_active && socket == comm->data_socket)
            readable = tcp_stream_wait_readable(comm, scratch.get()) == TVN_RC_OKAY;
        else
            readable = wait_peer_close(comm, socket);
        if (readable) {
            u8 drain[DRAIN_BYTES];
            // Normally returns 0 for the peer's close. MSG_DONTWAIT keeps it from blocking if the
            // wake-up had another cause.
            ssize_t n = ::recv(socket, drain, sizeof drain, MSG_DONTWAIT);
            socket_errors_traceback_add(comm, __LINE__, COMM_CALL_RECEIVE, static_cast<u32>(n),
                                        static_cast<u32>(socket));
        }
    } else if (comm->close_mode == 1) {
        linger_abortive(comm, socket);
    } else {
        ::shutdown(socket, SHUT_WR);
    }
    // The socket came in by value, so the connection's fields still hold the number; the caller
    // has to clear them.
    int r = ::close(socket);
    socket_errors_traceback_add(comm, __LINE__, COMM_CALL_CLOSE, static_cast<u32>(r), static_cast<u32>(socket));
    return TVN_RC_OKAY;
}

tvn_rc tcp_stream_disconnect(comm_desc* comm, status_desc* status) {
    SOFT_ASSERT(comm->connected);
    tvn_rc rc = tcp_stream_close_graceful(comm, comm->data_socket, status);
    // The connection keeps its socket and its connected state, so the caller can try again or use
    // tcp_stream_close.
    if (rc == TVN_RC_NO_MEMORY) return rc;  // nothing was closed
    // Resets the fields here instead of calling tcp_stream_close, which would close the same
    // number a second time.
    comm->data_socket = COMM_NO_SOCKET;
    comm->applied_receive_timeout = 0;
    comm->connected = 0;
    comm->connect_state = COMM_CONNECT_CLOSED;
    comm->unsent_remainder = 0;
    return rc;
}

// Only fills in pointers, so it needs no connection and can be done before tcp_stream_init, which
// is itself one of the entries.
void tcp_stream_fill_ops(comm_protocol_ops* ops) {
    ops->op_connect = tcp_stream_connect;
    ops->op_accept = tcp_stream_accept;
    ops->op_disconnect = tcp_stream_disconnect;
    ops->op_close = tcp_stream_close;
    ops->op_cancel = tcp_stream_cancel;
    ops->op_send = tcp_stream_send;
    ops->op_send_vector = tcp_stream_send_vector;
    ops->op_send_file = tcp_stream_send_file;
    ops->op_receive = tcp_stream_receive;
    ops->op_receive_record = tcp_stream_receive_record;
    ops->op_reserved2 = tcp_stream_reserved;
    ops->op_receive_confirm = tcp_stream_receive_confirm;
    ops->op_send_confirm = tcp_stream_send_confirm;
    ops->op_init = tcp_stream_init;
    ops->op_term = tcp_stream_term;
    ops->op_listen = tcp_stream_listen;
    ops->op_free_e2_info = tcp_stream_reserved;
    ops->op_bind_local = tcp_stream_bind_local;
    ops->op_apply_options = tcp_stream_apply_options;
}

static void lend_process_socket(comm_desc* comm, int socket) {
    // Hands the process-wide listening socket to a connection for its accepts. The mark keeps
    // tcp_stream_term from closing a socket that the connection does not own.
    comm_set_listen_socket(comm, socket);
    comm->listen_socket_borrowed = 1;
}

void tcp_stream_register_process_listener() {
    // Static because the table's address is passed on and has to stay valid after this function
    // returns.
    static const default_ports_hooks hooks = {tcp_stream_open_listener, lend_process_socket,
                                             socket_probe_capabilities};
    default_ports_register_comm(&hooks);
}
