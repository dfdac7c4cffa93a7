// Shared listening ports and the process-wide listening sockets.
#include "comm/shared_ports.h"
#include "comm_fixture.h"
#include "foundation/default_ports.h"
#include "foundation/memory.h"
#include "foundation/process_info.h"

// Exercises listening sockets that several connections use at once: records kept per port with a
// use count, and the socket the process opens for its default port. An acquire swaps the caller's
// own record for the listed one and gives every user of that port the same socket. Destroying a
// connection gives back its use, so the socket closes with the last user. The default socket
// follows another rule: a connection only borrows it, and it outlives that connection.
// shared_ports_init has to succeed before ports are acquired or resolved.
TEST(SharedPort, StreamUsersShareOneListeningSocket) {
    ASSERT_EQ(shared_ports_init(), TVN_RC_OKAY);
    u16 port = free_port();
    comm_desc* first = make_tcp().release();
    comm_desc* second = make_tcp().release();
    for (comm_desc* c : {first, second}) comm_set_server_program(c, std::to_string(port).c_str());
    status_ptr s = make_status();
    port_desc* held_before = first->port;  // the unlisted record from creation is given back
    ASSERT_NE(held_before, nullptr);
    ASSERT_EQ(shared_ports_acquire_listen(PROTOCOL_TCP, port, first, nullptr, s.get(), &first->port), TVN_RC_OKAY);
    ASSERT_EQ(shared_ports_acquire_listen(PROTOCOL_TCP, port, second, nullptr, s.get(), &second->port), TVN_RC_OKAY);
    EXPECT_EQ(first->port, second->port);
    EXPECT_EQ(first->port->use_count, 2u);
    EXPECT_EQ(first->listen_socket, second->listen_socket);
    int shared = first->listen_socket;

    // A client reaches the port; the second user accepts it on the borrowed socket.
    fd_guard client = raw_connect(port);
    // Bounds the accept, which runs with the shared record locked, so a lost client fails the test
    // instead of hanging it.
    second->accept_timeout = 5;
    shared_ports_lock(second->port);
    EXPECT_EQ(second->ops.op_accept(second, s.get()), TVN_RC_OKAY);
    shared_ports_unlock(second->port);

    comm_destroy(first);
    // Still open for the remaining user.
    int type = 0;
    socklen_t l = sizeof type;
    // getsockopt fails on a closed descriptor, so it probes the socket without disturbing it.
    EXPECT_EQ(getsockopt(shared, SOL_SOCKET, SO_TYPE, &type, &l), 0);
    comm_destroy(second);
    fd_guard after(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_NE(::connect(after.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);  // closed by the last user
}

TEST(SharedPort, ReleaseOfAnUnlistedRecordReportsNotFound) {
    port_desc* p = shared_ports_create(PROTOCOL_TCP, 4000);
    u32 remaining = 0;
    shared_ports_release(p, &remaining);
    EXPECT_EQ(remaining, 0xFFFFFFFFu);
    // A release that finds no listed record leaves ownership with the caller, so the lock and the
    // record are freed here by hand.
    delete p->lock;
    memory_free(p);
    shared_ports_release(nullptr, &remaining);
    EXPECT_EQ(remaining, 0xFFFFFFFFu);
    // Port 0 gives a record without a lock, and its release reports 0 uses left rather than the
    // not-found value 0xFFFFFFFF.
    port_desc* unshared = shared_ports_create(PROTOCOL_TCP, 0);
    EXPECT_EQ(unshared->lock, nullptr);
    shared_ports_release(unshared, &remaining);
    EXPECT_EQ(remaining, 0u);
}

TEST(ProcessListener, PortTextsAndOpeningOnce) {
    EXPECT_STREQ(default_ports_get_port_text(2), "10115");
    EXPECT_STREQ(default_ports_get_port_text(3), "10117");
    EXPECT_EQ(default_ports_get_port_text(1), nullptr);
    EXPECT_EQ(default_ports_get_port_text(10), nullptr);
    ASSERT_EQ(shared_ports_init(), TVN_RC_OKAY);
    status_ptr s = make_status();
    tvn_rc rc = default_ports_resolve_port(PROTOCOL_TCP, s.get());
    if (rc != TVN_RC_OKAY) GTEST_SKIP() << "port 10115 is in use on this machine";
    int opened = default_ports_get_tcp_socket();
    EXPECT_GE(opened, 0);
    EXPECT_EQ(default_ports_resolve_port(PROTOCOL_TCP, s.get()), TVN_RC_OKAY);
    EXPECT_EQ(default_ports_get_tcp_socket(), opened);  // nothing new opened
    comm_desc* c = make_tcp().release();
    // Asking for the default port text also hands the process socket to the connection and marks
    // it as borrowed.
    EXPECT_STREQ(default_ports_get_default_port(PROTOCOL_TCP, c), "10115");
    EXPECT_EQ(c->listen_socket, opened);
    EXPECT_EQ(c->listen_socket_borrowed, 1);
    comm_destroy(c);  // never closes the borrowed socket
    int type = 0;
    socklen_t l = sizeof type;
    EXPECT_EQ(getsockopt(opened, SOL_SOCKET, SO_TYPE, &type, &l), 0);
    default_ports_reset_sockets();
}
