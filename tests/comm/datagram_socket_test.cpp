// Datagram socket operations of the socket layer on real UDP sockets: type of
// service seen by a receiver (IP_RECVTOS), first-datagram adoption, time-outs,
// oversize datagrams, RTP port allocation, and multicast between two network
// namespaces joined by a veth pair.
#include <fcntl.h>
#include <netinet/ip.h>
#include <sched.h>
#include <sys/wait.h>
#include <atomic>
#include <cstdlib>
#include <thread>
#include "comm/shared_ports.h"
#include "comm/socket.h"
#include "comm/socket_options.h"
#include "comm/test_data.h"
#include "comm_fixture.h"
#include "netns_fixture.h"

namespace {
test_data_state g_script_stand_in{};  // any script marks "a script runs on this connection"

// A datagram connection object driven through the socket layer directly.
comm_ptr make_udp(u8 protocol = PROTOCOL_UDP) {
    // Installs an empty set of protocol operations and then fills in the datagram socket
    // operations, so the tests meet the socket layer with no protocol above it. The fill has to
    // come before sock_init, which is called through the table it fills.
    comm_ptr c(comm_create());
    comm_protocol_ops none{};
    comm_install_ops(c.get(), protocol, &none);
    socket_fill_datagram_ops(&c->sock_ops);
    status_ptr s = make_status();
    EXPECT_EQ(c->sock_ops.sock_init(c.get(), s.get()), TVN_RC_OKAY);
    return c;
}

void close_udp(comm_desc* c) { c->sock_ops.sock_close_datagram(c); }

// Opens a plain loopback socket as the far end. The port in the address is 0, so the kernel picks
// a free one, and getsockname reads it back for *port in host byte order.
fd_guard raw_udp(u16* port) {
    fd_guard s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &l);
    *port = ntohs(a.sin_port);
    return s;
}

// Sends one datagram from the given socket, so the receiver sees that socket's bound port as the
// source. The adoption test tells its two senders apart by this.
void send_to(int fd, u16 port, const std::string& data) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}
}  // namespace

TEST(TypeOfService, ReceiverSeesTheValueTheScriptAsked) {
    u16 port = 0;
    fd_guard receiver = raw_udp(&port);
    int on = 1;
    // Asked for before anything is sent: the kernel then hands over the type of service as a
    // control message with the datagram.
    ASSERT_EQ(setsockopt(receiver.fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on), 0);

    comm_ptr c = make_udp();
    comm_set_partner(c.get(), "127.0.0.1");
    comm_set_server_program(c.get(), std::to_string(port).c_str());
    status_ptr s = make_status();
    ASSERT_EQ(c->sock_ops.sock_open(c.get(), s.get()), TVN_RC_OKAY);
    // Any non-null pointer will do here; together with the QoS mode it makes sock_set_tos act at
    // all.
    c->running_code = &g_script_stand_in;
    c->qos_mode = 3;
    c->contact->service_quality_type = QOS_TYPE_TOS;
    c->contact->tos = 0xB8;
    ASSERT_EQ(c->sock_ops.sock_set_tos(c.get(), 1, s.get()), TVN_RC_OKAY);
    // Two parts leave as one datagram: 2 + 7 bytes arrive as the 9 read below.
    ASSERT_EQ(c->sock_ops.sock_send_parts(c.get(), "hd", 2, "payload", 7, s.get()), TVN_RC_OKAY);

    char data[64];
    char control[64];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    // Goes in as the room for control messages and comes back as the length used, which the CMSG
    // macros then walk.
    msg.msg_controllen = sizeof control;
    pollfd p{receiver.fd, POLLIN, 0};
    // Waits at most five seconds, so a lost datagram fails the test instead of blocking recvmsg.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ssize_t n = ::recvmsg(receiver.fd, &msg, 0);
    ASSERT_EQ(n, 9);
    EXPECT_EQ(std::string(data, 9), "hdpayload");
    // No type of service byte can be -1, so a missing control message cannot pass for a value.
    int tos = -1;
    for (cmsghdr* h = CMSG_FIRSTHDR(&msg); h != nullptr; h = CMSG_NXTHDR(&msg, h))
        if (h->cmsg_level == IPPROTO_IP && h->cmsg_type == IP_TOS) tos = *reinterpret_cast<u8*>(CMSG_DATA(h));
    EXPECT_EQ(tos, 0xB8);

    // Without a script, or in another QoS mode, nothing is set; a non-TOS quality is refused.
    c->qos_mode = 2;
    // Success here means that the call had nothing to do, not that a value was set.
    EXPECT_EQ(c->sock_ops.sock_set_tos(c.get(), 1, s.get()), TVN_RC_OKAY);
    c->qos_mode = 4;
    c->contact->service_quality_type = QOS_TYPE_TEMPLATE;
    // A fresh status, so the message index checked below can come only from the refused call.
    status_ptr r = make_status();
    EXPECT_EQ(c->sock_ops.sock_set_tos(c.get(), 1, r.get()), TVN_RC_ERROR);
    EXPECT_EQ(r->primary.index, 283u);
    close_udp(c.get());
}

TEST(TypeOfService, TcpConnectAppliesIt) {
    u16 port = 0;
    fd_guard listener = raw_listener(&port);
    comm_ptr c = make_tcp();
    c->running_code = &g_script_stand_in;
    c->qos_mode = 3;
    // The value travels in the last of the four bytes. Its two low bits are 0, which matters
    // because Linux keeps those bits of a TCP socket's type of service for ECN and would not store
    // them from here.
    u8 tos[4] = {0, 0, 0, 0x28};
    comm_set_service_quality(c.get(), tos, QOS_TYPE_TOS);
    status_ptr s = make_status();
    // The quality is set before the connect, which has to put it on the socket without a separate
    // sock_set_tos call.
    fd_guard peer = connect_pair(c.get(), port, listener.fd, s.get());
    int value = 0;
    socklen_t l = sizeof value;
    ASSERT_EQ(getsockopt(c->data_socket, IPPROTO_IP, IP_TOS, &value, &l), 0);
    EXPECT_EQ(value, 0x28);
}

TEST(DatagramSocket, ReceiveAdoptsTheFirstSenderAndTimesOut) {
    comm_ptr c = make_udp();
    // Program "0" asks for a free port; the bind writes the port it got into both port_number and
    // the program text.
    comm_set_server_program(c.get(), "0");
    status_ptr s = make_status();
    ASSERT_EQ(c->sock_ops.sock_bind_port(c.get(), nullptr, s.get()), TVN_RC_OKAY);
    u16 port = c->port_number;
    EXPECT_EQ(std::string(comm_get_server_program(c.get())), std::to_string(port));

    char header[2], data[16];
    // Starts at a value that is neither a count nor the -1 of a failure, so the 0 below must have
    // been written by the call.
    i32 got = -5;
    ASSERT_EQ(c->sock_ops.sock_receive(c.get(), header, 2, data, sizeof data, 200, &got, nullptr, s.get()),
              TVN_RC_OKAY);
    EXPECT_EQ(got, 0);  // nothing arrived: 0 bytes and success

    u16 first_port = 0, other_port = 0;
    fd_guard first = raw_udp(&first_port);
    fd_guard other = raw_udp(&other_port);
    send_to(first.fd, port, "HHfirst");
    ASSERT_EQ(c->sock_ops.sock_receive(c.get(), header, 2, data, sizeof data, 2000, &got, nullptr, s.get()),
              TVN_RC_OKAY);
    // The datagram has 7 bytes: 2 go to the header and 5 to the data, and the count covers the
    // data alone.
    EXPECT_EQ(got, 5);
    EXPECT_EQ(std::string(header, 2), "HH");
    EXPECT_EQ(std::string(data, 5), "first");
    EXPECT_STREQ(comm_get_partner(c.get()), "127.0.0.1");
    EXPECT_EQ(c->apiinfo.connected_to_partner, 1);
    // Now connected to the first sender: another sender's datagram is not received.
    send_to(other.fd, port, "HHother");
    // The kernel delivers to a connected UDP socket only what its peer sends, so this call runs
    // into its 300 ms time-out and reports 0 bytes again.
    ASSERT_EQ(c->sock_ops.sock_receive(c.get(), header, 2, data, sizeof data, 300, &got, nullptr, s.get()),
              TVN_RC_OKAY);
    EXPECT_EQ(got, 0);
    // A datagram larger than the room given is refused, not cut silently.
    send_to(first.fd, port, "HH" + std::string(100, 'x'));
    // The datagram has 102 bytes, while the header and data buffers together have room for 2 + 16
    // = 18.
    status_ptr big = make_status();
    EXPECT_EQ(c->sock_ops.sock_receive(c.get(), header, 2, data, sizeof data, 2000, &got, nullptr, big.get()),
              TVN_RC_INVALID_VALUE);
    EXPECT_EQ(big->primary.index, 220u);
    EXPECT_EQ(got, -1);
    close_udp(c.get());
}

TEST(DatagramSocket, RtpPortsComeFromTheCounter) {
    // The counter is shared by all connections, so the test sets it to a known start first.
    socket_set_rtp_port_counter(RTP_PORT_FIRST);
    std::vector<comm_ptr> held;
    std::vector<u16> ports;
    for (int i = 0; i < 2; ++i) {
        comm_ptr c = make_udp(PROTOCOL_RTP);
        // With this bind kind, program "0" takes its port from the RTP counter instead of leaving
        // the choice to the kernel.
        c->port->bind_kind = PORT_BIND_RTP;
        comm_set_server_program(c.get(), "0");
        status_ptr s = make_status();
        tvn_rc rc = c->sock_ops.sock_bind_port(c.get(), nullptr, s.get());
        ASSERT_EQ(rc, TVN_RC_OKAY);
        ports.push_back(c->port_number);
        // Keeps the first connection open, so its port is still taken when the second one binds.
        held.push_back(std::move(c));
    }
    // Even ports, counted up by two (a port another program holds is skipped).
    EXPECT_EQ(ports[0] % 2, 0);
    EXPECT_EQ(ports[1] % 2, 0);
    // Greater, and not exactly two more, because ports that are in use are passed over.
    EXPECT_GT(ports[1], ports[0]);
    EXPECT_GE(ports[0], RTP_PORT_FIRST);
    // 65534 is the last even port: adding two gives 65536, which does not fit in 16 bits, so the
    // counter starts over at RTP_PORT_FIRST.
    socket_set_rtp_port_counter(65534);
    EXPECT_EQ(socket_next_rtp_port(), 65534);
    EXPECT_EQ(socket_next_rtp_port(), RTP_PORT_FIRST);
    for (comm_ptr& c : held) close_udp(c.get());
}

// ---------------------------------------------------------------------------
// Multicast between two network namespaces.

TEST(Multicast, GroupTrafficCrossesTheVethPair) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    Namespaces ns;
    if (!ns.ok) GTEST_SKIP() << "could not set up network namespaces joined by veth";
    // The two flags steer the sender: it sends nothing until joined is set and stops once received
    // is set. Both are set whether or not the step before them succeeded.
    std::atomic<bool> joined{false}, received{false};
    std::string seen;
    tvn_rc receive_rc = 99, join_rc = 99;
    std::thread receiver([&] {
        if (!enter(ns.b)) return;
        comm_ptr c = make_udp();
        c->streaming_mode = STREAM_MULTICAST;
        contact_copy_text(c->contact->multicast_address, sizeof c->contact->multicast_address, "239.7.7.7");
        c->contact->multicast_port = 17777;
        comm_set_local_address(c.get(), "10.77.0.2");
        status_ptr s = make_status();
        join_rc = c->sock_ops.sock_bind_multicast(c.get(), s.get());
        // The join is tried only after a successful bind, and join_rc keeps the first failure.
        if (join_rc == TVN_RC_OKAY) join_rc = c->sock_ops.sock_join_group(c.get(), 3, s.get());
        joined = true;
        char data[32];
        i32 got = 0;
        // Takes no header, so the whole datagram lands in data. The wait of five seconds is longer
        // than the roughly four seconds the sender keeps trying.
        receive_rc = c->sock_ops.sock_receive(c.get(), nullptr, 0, data, sizeof data, 5000, &got, nullptr, s.get());
        if (got > 0) seen.assign(data, static_cast<size_t>(got));
        received = true;
        c->sock_ops.sock_leave_group(c.get(), s.get());
        close_udp(c.get());
    });
    std::thread sender([&] {
        if (!enter(ns.a)) return;
        comm_ptr c = make_udp();
        c->streaming_mode = STREAM_MULTICAST;
        contact_copy_text(c->contact->multicast_address, sizeof c->contact->multicast_address, "239.7.7.7");
        c->contact->multicast_port = 17777;
        comm_set_local_address(c.get(), "10.77.0.1");
        status_ptr s = make_status();
        if (c->sock_ops.sock_open(c.get(), s.get()) != TVN_RC_OKAY) return;
        // Sends the group's traffic out through the interface of the local address, the veth end,
        // rather than one picked by the routing table.
        c->sock_ops.sock_set_multicast_interface(c.get(), s.get());
        // A TTL of 1 is enough, as the two ends of a veth pair are on one link with no router
        // between them.
        c->sock_ops.sock_set_ttl(c.get(), 1, s.get());
        c->sock_ops.sock_join_group(c.get(), 2, s.get());  // the sending side takes no membership
        // Up to 40 tries, 100 ms apart: a group datagram sent before the membership is in place is
        // not kept for the late joiner, so a single one could be missed.
        for (int i = 0; i < 40 && !received; ++i) {
            if (joined) c->sock_ops.sock_send_parts(c.get(), "group", 5, nullptr, 0, s.get());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        close_udp(c.get());
    });
    receiver.join();
    sender.join();
    EXPECT_EQ(join_rc, TVN_RC_OKAY);
    EXPECT_EQ(receive_rc, TVN_RC_OKAY);
    EXPECT_EQ(seen, "group");
}

TEST(Multicast, TtlOutOfRangeIsRefused) {
    comm_ptr c = make_udp();
    comm_set_server_program(c.get(), "0");
    status_ptr s = make_status();
    ASSERT_EQ(c->sock_ops.sock_open(c.get(), s.get()), TVN_RC_OKAY);
    // The TTL is one byte in the IP header: 255 is the largest that fits and 256 the first that
    // does not.
    EXPECT_EQ(c->sock_ops.sock_set_ttl(c.get(), 256, s.get()), TVN_RC_INVALID_VALUE);
    EXPECT_EQ(c->sock_ops.sock_set_ttl(c.get(), 255, s.get()), TVN_RC_OKAY);
    // Keep-alive is a TCP option: on a datagram socket it sets and reports nothing.
    c->options[COMM_OPTION_KEEPALIVE] = {1, 1};
    EXPECT_EQ(socket_options_apply(c.get(), s.get()), TVN_RC_OKAY);
    close_udp(c.get());
}
