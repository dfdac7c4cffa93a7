// The stream protocol over real loopback sockets: record framing, sends,
// connect retries, accept time-outs, close modes, peers that go away and the
// receive time-out paths.
#include <chrono>
#include <thread>
#include "comm/socket.h"
#include "comm/socket_errors.h"
#include "comm_fixture.h"
#include "foundation/protocol_stacks.h"

namespace {
// Gives each test a fresh loopback connection: comm is the side under test, and peer is a raw
// socket on which the test plays the far side byte by byte. If SetUp fails its assertion, the test
// body does not run, so tests may use peer without checking it.
struct Connected : ::testing::Test {
    u16 port = 0;
    // Stays open after the first connection, so a test can connect again on the same port.
    fd_guard listener;
    comm_ptr comm;
    status_ptr status = make_status();
    fd_guard peer;
    void SetUp() override {
        listener = raw_listener(&port);
        comm = make_tcp();
        peer = connect_pair(comm.get(), port, listener.fd, status.get());
        ASSERT_GE(peer.fd, 0);
    }
};

// Builds the length prefix of a record, high byte first: 5001 becomes 0x13 0x89. Only values up to
// 65535 fit.
std::string be16(u32 v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
}  // namespace

TEST_F(Connected, RecordFraming) {
    struct row {
        const char* what;
        // The length counts its own two bytes, so 7 announces five bytes of content and 2 is an
        // empty record. Lengths 0 and 1 are invalid because they do not even cover the prefix.
        std::string wire;
        u32 buffer_size;
        tvn_rc rc;
        u32 message;
        u32 returned;
        // A record too long for the buffer costs the connection, while the invalid lengths 0 and 1
        // leave it open.
        bool closes;
    } rows[] = {
        {"whole record", be16(7) + "\x05" "abcd", 5000, 0, 0, 7, false},
        {"empty record", be16(2), 5000, 0, 0, 2, false},
        {"length 0", be16(0), 5000, TVN_RC_PROTOCOL_ERROR, 124, 0, false},
        {"length 1", be16(1), 5000, TVN_RC_PROTOCOL_ERROR, 124, 0, false},
        {"longer than the buffer", be16(5001) + "x", 5000, TVN_RC_PROTOCOL_ERROR, 124, 0, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // A row that closed the connection must not affect the next one, so a new pair is made on
        // the same listener.
        if (comm->data_socket == COMM_NO_SOCKET) {
            comm = make_tcp();
            peer = connect_pair(comm.get(), port, listener.fd, status.get());
        }
        write_all(peer.fd, r.wire.data(), r.wire.size());
        std::vector<u8> buffer(r.buffer_size);
        // Starts at a value no row expects, so a call that leaves it unwritten is noticed, even
        // where 0 is expected.
        u32 returned = 99;
        status_ptr s = make_status();
        EXPECT_EQ(comm->ops.op_receive_record(comm.get(), buffer.data(), r.buffer_size, &returned, s.get()), r.rc);
        EXPECT_EQ(s->primary.index, r.message);
        EXPECT_EQ(returned, r.returned);
        EXPECT_EQ(comm->data_socket == COMM_NO_SOCKET, r.closes);
        if (r.rc == 0) {
            // The record is handed over with its length prefix, so the comparison starts at the
            // first byte on the wire.
            EXPECT_EQ(std::memcmp(buffer.data(), r.wire.data(), r.returned), 0);
        }
    }
}

TEST_F(Connected, LargestRecordAndSend) {
    std::vector<u8> record(65535, 0x5A);
    // These two bytes are the record's own length, 0xFFFF or 65535, the largest that a two-byte
    // prefix can hold. They make the echoed data a valid record.
    record[0] = 0xFF, record[1] = 0xFF;
    // The peer reads only after this call has returned, so the whole record has to fit into the
    // socket buffers of the two ends.
    ASSERT_EQ(comm->ops.op_send(comm.get(), 65535, record.data(), 0, status.get()), TVN_RC_OKAY);
    // The far side echoes it back as a record.
    std::string echoed = read_up_to(peer.fd, 65535);
    ASSERT_EQ(echoed.size(), 65535u);
    write_all(peer.fd, echoed.data(), echoed.size());
    std::vector<u8> buffer(65535);
    u32 returned = 0;
    EXPECT_EQ(comm->ops.op_receive_record(comm.get(), buffer.data(), 65535, &returned, status.get()), TVN_RC_OKAY);
    EXPECT_EQ(returned, 65535u);
    EXPECT_EQ(buffer, record);

    std::vector<u8> too_long(65536, 1);
    status_ptr s = make_status();
    EXPECT_EQ(comm->ops.op_send(comm.get(), 65536, too_long.data(), 0, s.get()), TVN_RC_INVALID_VALUE);
    EXPECT_EQ(s->primary.index, 205u);
    // Replacement 0 is the length that was asked for and replacement 2 is the limit.
    EXPECT_EQ(replacement(s->primary, 0), "65536");
    EXPECT_EQ(replacement(s->primary, 2), "65535");
    // Nothing of it went out: the next byte the peer sees is the marker.
    ASSERT_EQ(comm->ops.op_send(comm.get(), 1, "M", 0, status.get()), TVN_RC_OKAY);
    EXPECT_EQ(read_up_to(peer.fd, 1), "M");
}

TEST_F(Connected, VectorSendJoinsParts) {
    comm_vector_part parts[3] = {{"ab", 2}, {"cde", 3}, {"f", 1}};
    ASSERT_EQ(comm->ops.op_send_vector(comm.get(), parts, 3, status.get()), TVN_RC_OKAY);
    EXPECT_EQ(read_up_to(peer.fd, 6), "abcdef");
    std::vector<u8> big(40000);
    // Each part is below the limit of 65535, but together they make 80000, so the check has to use
    // the sum.
    comm_vector_part over[2] = {{big.data(), 40000}, {big.data(), 40000}};
    status_ptr s = make_status();
    EXPECT_EQ(comm->ops.op_send_vector(comm.get(), over, 2, s.get()), TVN_RC_INVALID_VALUE);
    EXPECT_EQ(s->primary.index, 205u);
}

TEST_F(Connected, PeerThatGoesAwayEndsTheOperation) {
    // Mid-record close.
    std::string part = be16(100) + "only ten b";
    // The prefix promises 100 bytes, but only 12 arrive before the close. The part that was read
    // is not reported, and returned comes back as 0.
    write_all(peer.fd, part.data(), part.size());
    peer = fd_guard();
    std::vector<u8> buffer(5000);
    u32 returned = 0;
    status_ptr s = make_status();
    EXPECT_EQ(comm->ops.op_receive_record(comm.get(), buffer.data(), 5000, &returned, s.get()), TVN_RC_COMM_FAILURE);
    EXPECT_EQ(s->primary.index, 245u);
    EXPECT_EQ(returned, 0u);
}

TEST_F(Connected, SendAfterPeerResetFailsWithoutSignal) {
    // Lingering for zero seconds makes the close send a reset instead of an orderly end of stream.
    linger l{1, 0};
    setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    peer = fd_guard();  // reset
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<u8> data(65535, 1);
    tvn_rc rc = TVN_RC_OKAY;
    status_ptr s = make_status();
    // A send may still succeed before the reset is noticed, so it is repeated up to 20 times until
    // one fails. ECONNRESET and EPIPE both map to 10054, so it does not matter which of them ends
    // the loop.
    for (int i = 0; i < 20 && rc == TVN_RC_OKAY; ++i) rc = comm->ops.op_send(comm.get(), 65535, data.data(), 0, s.get());
    EXPECT_EQ(rc, TVN_RC_COMM_FAILURE);  // and the process is still here: no SIGPIPE
    EXPECT_EQ(s->primary.index, 245u);
}

TEST_F(Connected, ReceiveTimeoutPaths) {
    comm->timeouts_active = 1;
    comm->receive_timeout = 1;
    u8 byte;
    u32 got = 0;
    // With the stack's own receive time-out: the socket's expiry is a comm failure.
    protocol_stacks_set_receive_timeout_flag(PROTOCOL_TCP, 1);
    status_ptr s1 = make_status();
    EXPECT_EQ(comm->ops.op_receive(comm.get(), 1, &byte, 1, &got, 0, s1.get()), TVN_RC_COMM_FAILURE);
    EXPECT_EQ(s1->primary.index, 200u);
    // The connection remembers which value it has set on the socket, and the next receive takes
    // the other path because of it.
    EXPECT_EQ(comm->applied_receive_timeout, 1u);
    // The value is in force already: this call waits itself, and its expiry is a time-out.
    status_ptr s2 = make_status();
    EXPECT_EQ(comm->ops.op_receive(comm.get(), 1, &byte, 1, &got, 0, s2.get()), TVN_RC_TIMEOUT);
    EXPECT_EQ(s2->primary.index, 200u);
    // No time-out of its own but an overall budget: the wait is cancelled once it is spent.
    protocol_stacks_set_receive_timeout_flag(PROTOCOL_TCP, 0);
    comm->receive_timeout = INFINITE_TIMEOUT;
    // With an infinite receive time-out, this field acts as the budget for the whole wait, here 1
    // s.
    comm->accept_timeout = 1;
    status_ptr s3 = make_status();
    EXPECT_EQ(comm->ops.op_receive(comm.get(), 1, &byte, 1, &got, 0, s3.get()), TVN_RC_STOP_REQUESTED);
    EXPECT_EQ(s3->primary.index, 2354u);
    // The flag has to be down again after the stop was reported, or the next receive that finds no
    // data would end at once.
    EXPECT_EQ(comm->cancel_requested.load(), 0);
    // Data that does arrive is received after all that.
    write_all(peer.fd, "Q", 1);
    status_ptr s4 = make_status();
    EXPECT_EQ(comm->ops.op_receive(comm.get(), 1, &byte, 1, &got, 0, s4.get()), TVN_RC_OKAY);
    EXPECT_EQ(byte, 'Q');
}

// Reads of a receive that found nothing yet: each leaves a failed receive in
// the traceback ring.
static u32 empty_reads(const comm_desc* c) {
    u32 n = 0;
    // The ring holds only ten entries, so the count is exact only if the ring was reset before the
    // call and the call left no more than ten.
    for (const comm_traceback_entry& e : c->traceback)
        if (e.call == COMM_CALL_RECEIVE && e.result == static_cast<u32>(-1)) ++n;
    return n;
}

TEST_F(Connected, WaitingReceiveKeepsTimeoutAndCancelRules) {
    const int none = -1;
    // An infinite wait is cut into slices of about a second, and a cancel or a spent budget is
    // noticed between them. Data after 200 ms therefore leaves no empty read, data after 1400 ms
    // leaves one, and a budget of 2 s leaves two. A finite time-out is a single wait, so data
    // after 1300 ms of 2 s leaves none.
    struct row {
        const char* what;
        u32 receive_timeout;
        u32 accept_timeout;
        bool cancel_first;  // cancel_requested raised before the call
        // With 0 the byte is written before the receive starts, a positive value leaves it to the
        // thread, and none means that no data comes.
        int data_after_ms;
        int cancel_after_ms;
        tvn_rc rc;
        u32 message;
        // The lower bounds lie a little under the nominal time, such as 1900 for 2 s, and the
        // upper bounds leave room for a slow machine.
        int min_ms, max_ms;
        u32 empty_reads;
    } rows[] = {
        {"data within the slice takes one read", INFINITE_TIMEOUT, INFINITE_TIMEOUT, false, 200, none,
         TVN_RC_OKAY, 0, 150, 900, 0},
        {"data after a slice has passed", INFINITE_TIMEOUT, INFINITE_TIMEOUT, false, 1400, none,
         TVN_RC_OKAY, 0, 1300, 2500, 1},
        {"a cancel from another thread ends the wait within a slice", INFINITE_TIMEOUT, INFINITE_TIMEOUT,
         false, none, 300, TVN_RC_STOP_REQUESTED, 2354, 300, 2200, 1},
        {"a cancel raised before the call ends it at once", INFINITE_TIMEOUT, INFINITE_TIMEOUT, true, none,
         none, TVN_RC_STOP_REQUESTED, 2354, 0, 300, 0},
        {"a cancel does not drop data already there", INFINITE_TIMEOUT, INFINITE_TIMEOUT, true, 0, none,
         TVN_RC_OKAY, 0, 0, 300, 0},
        {"the budget ends slices that see no data", INFINITE_TIMEOUT, 2, false, none, none,
         TVN_RC_STOP_REQUESTED, 2354, 1900, 3500, 2},
        {"a finite time-out is one wait", 2, INFINITE_TIMEOUT, false, none, none, TVN_RC_TIMEOUT, 200, 1900,
         3500, 1},
        {"data before a finite time-out ends", 2, INFINITE_TIMEOUT, false, 1300, none, TVN_RC_OKAY, 0, 1200,
         1900, 0},
        {"a time-out of 0 does not wait", 0, INFINITE_TIMEOUT, false, none, none, TVN_RC_TIMEOUT, 200, 0, 300,
         1},
    };
    // With the flag set, the first wait could end through the socket's own time-out, which gives a
    // different return code.
    protocol_stacks_set_receive_timeout_flag(PROTOCOL_TCP, 0);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        comm->timeouts_active = 1;
        comm->receive_timeout = r.receive_timeout;
        comm->accept_timeout = r.accept_timeout;
        comm->cancel_requested = r.cancel_first ? 1 : 0;
        // Empties the ring, so that empty_reads counts the reads of this row alone.
        socket_errors_traceback_reset(comm.get());
        if (r.data_after_ms == 0) write_all(peer.fd, "R", 1);
        // Plays the far side or the cancelling thread, with at most one event per row. If neither
        // delay is positive, it returns at once.
        std::thread far([&] {
            int at = r.data_after_ms > 0 ? r.data_after_ms : r.cancel_after_ms;
            if (at <= 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(at));
            if (r.data_after_ms > 0) write_all(peer.fd, "R", 1);
            else comm->ops.op_cancel(comm.get());
        });
        u8 byte = 0;
        u32 got = 0;
        status_ptr s = make_status();
        auto t0 = std::chrono::steady_clock::now();
        tvn_rc rc = comm->ops.op_receive(comm.get(), 1, &byte, 1, &got, 0, s.get());
        // Taken before the join, so the time the other thread still needs is not counted as part
        // of the receive.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        far.join();
        EXPECT_EQ(rc, r.rc);
        EXPECT_EQ(s->primary.index, r.message);
        EXPECT_GE(ms, r.min_ms);
        EXPECT_LE(ms, r.max_ms);
        EXPECT_EQ(empty_reads(comm.get()), r.empty_reads);
        // A receive that ends without data must report 0 bytes, whatever the reason.
        EXPECT_EQ(got, rc == TVN_RC_OKAY ? 1u : 0u);
        if (rc == TVN_RC_OKAY) {
            EXPECT_EQ(byte, 'R');
        }
        if (rc == TVN_RC_STOP_REQUESTED) {
            // Reporting the stop uses up the cancel, whether it came from a thread, from before
            // the call or from the budget.
            EXPECT_EQ(comm->cancel_requested.load(), 0);
        }
    }
}

TEST_F(Connected, ReceiveWithoutTimeoutsOutlastsAnEarlierTimeout) {
    // A short time-out left on the socket by an earlier receive must not cut
    // short one that waits without a time-out of its own.
    protocol_stacks_set_receive_timeout_flag(PROTOCOL_TCP, 1);
    comm->timeouts_active = 1;
    comm->receive_timeout = 1;
    u8 byte = 0;
    u32 got = 0;
    status_ptr s1 = make_status();
    // Only the failure matters here. The call is made to leave a time-out of 1 s on the socket.
    EXPECT_NE(comm->ops.op_receive(comm.get(), 1, &byte, 1, &got, 0, s1.get()), TVN_RC_OKAY);
    comm->timeouts_active = 0;
    std::thread far([&] {
        // The byte comes after 1.5 s, later than the old time-out of 1 s, so a value left in force
        // would end the second receive too early.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        write_all(peer.fd, "L", 1);
    });
    status_ptr s2 = make_status();
    EXPECT_EQ(comm->ops.op_receive(comm.get(), 1, &byte, 1, &got, 0, s2.get()), TVN_RC_OKAY);
    far.join();
    EXPECT_EQ(byte, 'L');
    // The flag belongs to the protocol and not to the connection, so it would carry over into
    // later tests.
    protocol_stacks_set_receive_timeout_flag(PROTOCOL_TCP, 0);
}

TEST_F(Connected, PartialReceiveTakesWhatOneReadGives) {
    write_all(peer.fd, "abc", 3);
    // Lets all three bytes arrive, so that a single read can return them together.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char buffer[10] = {};
    u32 got = 0;
    // The fourth argument is 0 here and 1 in the other tests. With 0 the call returns after one
    // read, with 3 of the 10 bytes asked for.
    EXPECT_EQ(comm->ops.op_receive(comm.get(), 10, buffer, 0, &got, 0, status.get()), TVN_RC_OKAY);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    status_ptr s = make_status();
    // The limit of 65535 holds for receives too. It has to be checked before any read, since the
    // buffer has room for only 10 bytes.
    EXPECT_EQ(comm->ops.op_receive(comm.get(), 65536, buffer, 0, &got, 0, s.get()), TVN_RC_INVALID_VALUE);
    EXPECT_EQ(s->primary.index, 205u);
}

TEST(TcpClose, CloseModes) {
    struct row {
        // Mode 2 drops the connection with a reset, while 0 and 1 let the peer read everything up
        // to an orderly end.
        u8 mode;
        bool reset;
    } rows[] = {{2, true}, {0, false}, {1, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(int(r.mode));
        u16 port = 0;
        fd_guard listener = raw_listener(&port);
        comm_ptr c = make_tcp();
        status_ptr s = make_status();
        fd_guard peer = connect_pair(c.get(), port, listener.fd, s.get());
        c->close_mode = r.mode;
        c->timeouts_active = 1;
        // Keeps a graceful close from waiting for the peer without end.
        c->receive_timeout = 10;
        ASSERT_EQ(c->ops.op_send(c.get(), 5, "hello", 0, s.get()), TVN_RC_OKAY);
        // Gives the data time to reach the peer before the close begins.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        tvn_rc closed = 99;
        // Runs in its own thread because a graceful close waits for the peer to close, and the
        // peer is driven by this thread.
        std::thread closer([&] { closed = c->ops.op_disconnect(c.get(), s.get()); });
        char buffer[16];
        std::string seen;
        int last = 0, error = 0;
        for (;;) {
            pollfd p{peer.fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1) break;
            last = static_cast<int>(::recv(peer.fd, buffer, sizeof buffer, 0));
            // errno is saved right after recv, before another call can change it.
            error = last < 0 ? errno : 0;
            if (last <= 0) break;
            seen.append(buffer, static_cast<size_t>(last));
        }
        peer = fd_guard();  // the peer's close lets a graceful close finish
        closer.join();
        EXPECT_EQ(closed, TVN_RC_OKAY);
        EXPECT_EQ(c->connect_state, COMM_CONNECT_CLOSED);
        EXPECT_EQ(c->data_socket, COMM_NO_SOCKET);
        // A reset may discard data the peer has not read yet, so the text is not checked in this
        // mode.
        if (r.reset) {
            EXPECT_EQ(last, -1);
            EXPECT_EQ(error, ECONNRESET);
        } else {
            EXPECT_EQ(seen, "hello");
            EXPECT_EQ(last, 0);  // an orderly end of stream
        }
    }
}

TEST(TcpConnect, RefusedConnectRetriesForElevenSeconds) {
    comm_ptr c = make_tcp();
    comm_set_partner(c.get(), "127.0.0.1");
    // Nothing listens on this port, so loopback refuses each attempt at once and the elapsed time
    // comes from the pauses between the retries.
    comm_set_server_program(c.get(), std::to_string(free_port()).c_str());
    status_ptr s = make_status();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c->ops.op_connect(c.get(), s.get()), TVN_RC_REFUSED);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(s->primary.index, 204u);
    // Set slightly below 11 s to allow for timer rounding. There is no upper bound, so a slow
    // machine does not fail the test.
    EXPECT_GE(elapsed, std::chrono::milliseconds(10800));
    EXPECT_EQ(c->connect_state, COMM_CONNECT_CLOSED);
    EXPECT_EQ(comm_is_connected(c.get()), 0u);
}

TEST(TcpConnect, ConnectWithTimeoutsAndLocalAddress) {
    u16 port = 0;
    fd_guard listener = raw_listener(&port);
    comm_ptr c = make_tcp();
    c->timeouts_active = 1;
    c->connect_timeout = 5;
    comm_set_local_address(c.get(), "localhost");  // binds the connecting socket to any address
    status_ptr s = make_status();
    fd_guard peer = connect_pair(c.get(), port, listener.fd, s.get());
    EXPECT_GE(peer.fd, 0);
    EXPECT_EQ(c->connect_state, COMM_CONNECT_DONE);
    EXPECT_EQ(c->ops.op_connect(c.get(), s.get()), TVN_RC_OKAY);  // connected already
}

TEST(TcpAccept, AcceptTimeouts) {
    struct row {
        // Both values return the same code and differ only in the message: 134 when there is no
        // wait at all, 269 when a wait of 1 s has run out.
        u32 timeout;
        u32 message;
    } rows[] = {{0, 134}, {1, 269}};
    for (const row& r : rows) {
        comm_ptr c = make_tcp();
        // No listen call comes first, so the accept has to open the listening socket itself from
        // this number.
        c->port_number = free_port();
        c->accept_timeout = r.timeout;
        status_ptr s = make_status();
        EXPECT_EQ(c->ops.op_accept(c.get(), s.get()), TVN_RC_TIMEOUT);
        EXPECT_EQ(s->primary.index, r.message);
    }
}

TEST(TcpAccept, InfiniteAcceptSeesACancel) {
    comm_ptr c = make_tcp();
    c->port_number = free_port();
    status_ptr s = make_status();
    // No accept time-out is set on this connection, so the cancel from this thread is what ends
    // the wait.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        c->ops.op_cancel(c.get());
    });
    EXPECT_EQ(c->ops.op_accept(c.get(), s.get()), TVN_RC_STOP_REQUESTED);
    canceller.join();
    EXPECT_EQ(s->primary.index, 2354u);
}

TEST(TcpAccept, ListenOnPortZeroThenAccept) {
    comm_ptr server = make_tcp();
    // Port 0 lets the system choose. The listen then writes the chosen number back to port_number
    // and to the server program text, where clients of this connection can find it.
    comm_set_server_program(server.get(), "0");
    status_ptr s = make_status();
    ASSERT_EQ(server->ops.op_listen(server.get(), nullptr, s.get()), TVN_RC_OKAY);
    u16 port = server->port_number;
    EXPECT_NE(port, 0);
    EXPECT_EQ(std::string(comm_get_server_program(server.get())), std::to_string(port));

    comm_ptr second = make_tcp();
    comm_set_server_program(second.get(), std::to_string(port).c_str());
    status_ptr s2 = make_status();
    // The port is taken, and listen reports this with message 264, not with the 206 that the
    // stream table holds for 10048 on bind.
    EXPECT_EQ(second->ops.op_listen(second.get(), nullptr, s2.get()), TVN_RC_REFUSED);
    EXPECT_EQ(s2->primary.index, 264u);

    fd_guard client = raw_connect(port);
    server->accept_timeout = 5;
    ASSERT_EQ(server->ops.op_accept(server.get(), s.get()), TVN_RC_OKAY);
    EXPECT_EQ(comm_is_connected(server.get()), 1u);
    EXPECT_STREQ(comm_get_partner(server.get()), "127.0.0.1");
    sockaddr_in mine{};
    socklen_t l = sizeof mine;
    getsockname(client.fd, reinterpret_cast<sockaddr*>(&mine), &l);
    // After an accept the local port text holds the port of the client's end, converted from
    // network order.
    EXPECT_EQ(std::string(comm_get_local_port(server.get())), std::to_string(ntohs(mine.sin_port)));
    // Confirmation bytes travel both ways.
    write_all(client.fd, "c", 1);
    // The received confirmation byte is kept in confirm_byte, and the send below passes the same
    // value back.
    EXPECT_EQ(server->ops.op_receive_confirm(server.get(), s.get()), TVN_RC_OKAY);
    EXPECT_EQ(server->confirm_byte, 'c');
    EXPECT_EQ(server->ops.op_send_confirm(server.get(), s.get()), TVN_RC_OKAY);
    EXPECT_EQ(read_up_to(client.fd, 1), "c");
    char text[64];
    // The text holds the address alone, without a port.
    tcp_stream_get_socket_address(server->data_socket, text, sizeof text, PROTOCOL_TCP);
    EXPECT_STREQ(text, "127.0.0.1");
}

TEST(TcpBindLocal, ReservesAPortAndWritesItBack) {
    comm_ptr c = make_tcp();
    // Port 0 asks for any free port. The bind replaces this text with the number it got and sets
    // the bind flag, so a later reader sees the real port.
    comm_set_local_port(c.get(), "0");
    status_ptr s = make_status();
    ASSERT_EQ(c->ops.op_bind_local(c.get(), s.get()), TVN_RC_OKAY);
    EXPECT_NE(std::atoi(comm_get_local_port(c.get())), 0);
    EXPECT_EQ(comm_get_local_bind_flag(c.get()), 1);
}
