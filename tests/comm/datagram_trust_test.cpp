// Datagram connections on real loopback sockets: a hostile third host cannot
// take over, end or distort a pair; a stop wakes a waiting receive; the
// socket layer's datagram receive tells true sizes, drops oversize stream
// datagrams, and limits a payload by the largest datagram less its header;
// multicast receivers share a port; the name resolver.
#include <chrono>
#include <thread>
#include "comm/datagram.h"
#include "comm/datagram_state.h"
#include "comm/name_resolver.h"
#include "comm/socket.h"
#include "comm/socket_options.h"
#include "comm_fixture.h"
#include "foundation/marshal.h"

namespace {
// Port 0 is left in the address, so the kernel picks a free port. The address given is what tells
// one sender from another: on Linux the whole 127 network belongs to loopback, so a partner and a
// third host can both be played on one machine.
fd_guard udp_from(const char* address) {
    fd_guard s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return s;
}

// The port is taken in host order and converted here. The destination is the first loopback
// address whatever address the sending socket is bound to. An empty vector is valid too: UDP
// carries a datagram of zero bytes.
void send_to(int fd, u16 port, const std::vector<u8>& d) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Layout: the sequence in bytes 0 to 3, the flags in byte 4, zeros after that. When 0x80 is not
// set, the fifth payload byte repeats the flags: dg(111, 0x02, 5) is 14 bytes long with 2 at both
// index 4 and index 13.
std::vector<u8> dg(u32 sequence, u8 flags, u32 payload, u32 header = 9) {
    std::vector<u8> d(header + payload, 0);
    marshal_put_u32(sequence, d.data());
    d[4] = flags;
    // The length test keeps the write inside the vector, since index header + 4 is the last byte
    // of a five-byte payload.
    if (!(flags & 0x80) && payload >= 5) d[header + 4] = flags;
    return d;
}

// The protocol is set before anything is called through the ops table. Server program "0" asks for
// any free port, and tests then read the real one from port_number. The streaming mode must be in
// place before the listen. EXPECT is used because ASSERT cannot return from a function that has a
// result.
comm_ptr listener(u8 protocol, u8 mode) {
    comm_ptr c(comm_create());
    status_ptr s = make_status();
    EXPECT_EQ(comm_set_protocol(c.get(), protocol, s.get()), TVN_RC_OKAY);
    c->streaming_mode = mode;
    comm_set_server_program(c.get(), "0");
    comm_set_partner(c.get(), "127.0.0.1");
    EXPECT_EQ(c->ops.op_listen(c.get(), nullptr, s.get()), TVN_RC_OKAY);
    EXPECT_EQ(c->ops.op_accept(c.get(), s.get()), TVN_RC_OKAY);
    // Matches the 2048-byte buffers the tests hand to op_receive.
    c->largest_buffer = 2048;
    return c;
}

struct HostileCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters and
    // digits.
    const char* name;
    std::vector<u8> bytes;
};

// In RTP terms 0x8F is version 2 with a count of 15 contributing sources. Those would need 12 + 15
// * 4 = 72 bytes, but the datagram ends after the 12-byte fixed header, so a reader that believes
// the count runs 60 bytes past the end.
std::vector<u8> rtp_with_csrcs() {
    std::vector<u8> d = {0x8F, 13, 0, 101, 0, 0, 0, 1, 0, 0, 0, 2};
    return d;
}

// The four payload bytes after the 9-byte header are set to the largest 32-bit value. The sequence
// is 101, the number the listener expects first, so only the source address tells this datagram
// from a valid one.
std::vector<u8> sleep_forever() {
    std::vector<u8> d = dg(101, 0x88, 4);
    marshal_put_u32(0xFFFFFFFFu, d.data() + 9);
    return d;
}

// The tracer is a plain function with no context argument, so its results have to go into globals.
// The address is kept in network order, as the socket reports it.
std::atomic<u32> g_traced{0};
std::atomic<u32> g_traced_address{0};
void count_drop(const comm_desc*, const sockaddr_in* source) {
    ++g_traced;
    g_traced_address = source->sin_addr.s_addr;
}

// Both tests below run once for each hostile datagram in the list.
class HostileSender : public ::testing::TestWithParam<HostileCase> {
protected:
    void SetUp() override {
        // The count outlives a test, so it is cleared before the tracer is installed.
        g_traced = 0;
        socket_set_drop_tracer(count_drop);
    }
    // Without this, drops in later tests would still reach count_drop.
    void TearDown() override { socket_set_drop_tracer(nullptr); }
};
}  // namespace

// The hostile bytes are sent twice, once ahead of the partner's first datagram and once in the
// middle of the stream. The partner sends data 101 to 110 and then an end numbered 111. The result
// must be that of a run without the hostile host: ten deliveries, then end of data.
TEST_P(HostileSender, StreamPairCompletesWithUnchangedStatistics) {
    comm_ptr c = listener(PROTOCOL_UDP, STREAM_UNICAST);
    fd_guard partner = udp_from("127.0.0.1");
    fd_guard hostile = udp_from("127.0.0.3");
    send_to(hostile.fd, c->port_number, GetParam().bytes);
    // No second thread is needed: the datagrams wait in the listener's socket buffer until the
    // receive loop below starts.
    for (u32 seq = 101; seq <= 110; ++seq) {
        send_to(partner.fd, c->port_number, dg(seq, 0x80, 100));
        // At this point 106 is the next number expected, which is the number the End and Close
        // cases carry. If one were accepted here, the stream could finish after five deliveries
        // instead of ten.
        if (seq == 105) send_to(hostile.fd, c->port_number, GetParam().bytes);
    }
    send_to(partner.fd, c->port_number, dg(111, 0x02, 5));
    status_ptr s = make_status();
    u8 buffer[2048];
    u32 delivered = 0;
    tvn_rc rc;
    for (;;) {
        u32 n = 0;
        rc = c->ops.op_receive(c.get(), sizeof buffer, buffer, 1, &n, 0, s.get());
        if (rc != TVN_RC_OKAY) break;
        ++delivered;
    }
    EXPECT_EQ(rc, TVN_RC_END_OF_DATA);
    EXPECT_EQ(delivered, 10u);
    u32 words[11] = {};
    c->ops.op_get_statistics(c.get(), words);
    // Word 6 counts the ten data datagrams; neither the end datagram nor the two hostile ones are
    // in it. The other three words must still be zero.
    EXPECT_EQ(words[6], 10u);
    EXPECT_EQ(words[7], 0u);
    EXPECT_EQ(words[3], 0u);
    EXPECT_EQ(words[8], 0u);
    // The two hostile datagrams are counted on the connection and reported to the tracer, with the
    // hostile socket's address and not the partner's.
    EXPECT_EQ(c->dropped_foreign, 2u);
    EXPECT_EQ(g_traced.load(), 2u);
    EXPECT_EQ(g_traced_address.load(), htonl(0x7F000003));
}

// With no streaming mode, the first datagram to arrive comes from the hostile host. The listener
// must pass over it within the same receive call and deliver the partner's.
TEST_P(HostileSender, ReliableListenerIsNotTakenOver) {
    comm_ptr c = listener(PROTOCOL_UDP, STREAM_NONE);
    fd_guard hostile = udp_from("127.0.0.3");
    fd_guard partner = udp_from("127.0.0.1");
    send_to(hostile.fd, c->port_number, GetParam().bytes);  // before the partner's first
    send_to(partner.fd, c->port_number, dg(101, 0x80, 50));
    status_ptr s = make_status();
    u8 buffer[2048];
    u32 n = 0;
    ASSERT_EQ(c->ops.op_receive(c.get(), sizeof buffer, buffer, 1, &n, 0, s.get()), TVN_RC_OKAY);
    // The length shows whose data was delivered: the partner sent 50 payload bytes, while the
    // hostile data case with the same sequence carries 100.
    EXPECT_EQ(n, 50u);
    EXPECT_STREQ(comm_get_partner(c.get()), "127.0.0.1");
    EXPECT_EQ(c->dg_state->partner_closed, 0);
    // Had a hostile 101 been stored, the partner's own 101 would have arrived as a duplicate.
    EXPECT_EQ(c->dg_state->own_duplicates, 0u);
    EXPECT_EQ(c->dropped_foreign, 1u);
}

// The half-range case lies 2^31 from 101, where a signed comparison of sequences changes its
// answer. The runts are one byte, one byte short of the 9-byte header, and a header with two
// payload bytes. 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and
// 8 of UDP header.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileSender,
    ::testing::Values(HostileCase{"DataBeforeThePartner", dg(101, 0x80, 100)},
                      HostileCase{"SequencePlusHalfRange", dg(101 + 0x80000000u, 0x80, 100)},
                      HostileCase{"End", dg(106, 0x02, 5)},
                      HostileCase{"Close", dg(106, 0x04, 5)},
                      HostileCase{"RuntOf1", std::vector<u8>(1, 0x80)},
                      HostileCase{"RuntOf8", std::vector<u8>(8, 0x80)},
                      HostileCase{"RuntOf11", dg(101, 0x80, 2)},
                      HostileCase{"EmptyData", dg(101, 0x80, 0)},
                      HostileCase{"SleepForever", sleep_forever()},
                      HostileCase{"RtpFifteenCsrcsInTwelveBytes", rtp_with_csrcs()},
                      HostileCase{"LargestDatagram", dg(101, 0x80, 65507 - 9)}),
    [](const ::testing::TestParamInfo<HostileCase>& i) { return std::string(i.param.name); });

TEST(DatagramStop, WakesAWaitingReceiveAtOnce) {
    comm_ptr c = listener(PROTOCOL_UDP, STREAM_NONE);
    status_ptr s = make_status();
    // A value no branch of the test expects, so a receive that never stored its result cannot
    // pass.
    tvn_rc rc = 99;
    auto started = std::chrono::steady_clock::now();
    std::thread owner([&] {
        u8 buffer[2048];
        u32 n = 0;
        rc = c->ops.op_receive(c.get(), sizeof buffer, buffer, 1, &n, 0, s.get());
    });
    // Gives the owner thread time to enter the receive, so that the stop has a waiting call to
    // wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    datagram_request_stop(c.get());
    // The join must come before the checks: rc and the status are written by the other thread
    // without a lock.
    owner.join();
    EXPECT_EQ(rc, TVN_RC_STOP_REQUESTED);
    EXPECT_EQ(s->primary.index, 2354u);
    // The clock started before the thread did, so the 100 ms pause is part of the two seconds
    // allowed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    // The sleep of a stopped connection ends at once too.
    status_ptr t = make_status();
    EXPECT_EQ(c->ops.op_sleep(c.get(), 60000, t.get()), TVN_RC_STOP_REQUESTED);
}

// Both datagrams are shorter than the 9-byte header asked for, so neither leaves any payload. The
// received length alone could not tell them from a time-out; the arrived flag and the total can.
TEST(DatagramSocketReceive, ShortDatagramTellsItsTrueSize) {
    comm_ptr c = listener(PROTOCOL_UDP, STREAM_UNICAST);
    fd_guard partner = udp_from("127.0.0.1");
    send_to(partner.fd, c->port_number, {1, 2, 3});
    send_to(partner.fd, c->port_number, {});
    u8 header[17], data[64];
    // The order follows the two sends above: three bytes first, then the empty datagram.
    for (u32 want : {3u, 0u}) {
        i32 got = -5;
        comm_receive_info info{};
        status_ptr s = make_status();
        ASSERT_EQ(c->sock_ops.sock_receive(c.get(), header, 9, data, sizeof data, 2000, &got, &info, s.get()),
                  TVN_RC_OKAY);
        EXPECT_EQ(info.arrived, 1);  // not a time-out, though no payload is left
        EXPECT_EQ(info.total, want);
    }
    // The queue is now empty, so this call runs into its 50 ms time-out. That is still
    // TVN_RC_OKAY, with arrived at 0 and the length reset from -5 to 0.
    i32 got = -5;
    comm_receive_info info{};
    status_ptr s = make_status();
    ASSERT_EQ(c->sock_ops.sock_receive(c.get(), header, 9, data, sizeof data, 50, &got, &info, s.get()), TVN_RC_OKAY);
    EXPECT_EQ(info.arrived, 0);
    EXPECT_EQ(got, 0);
}

// The buffers hold 9 + 64 = 73 bytes, so 500 bytes do not fit. A single receive call drops that
// datagram, counts it and goes on to the 20-byte one, so the caller sees no error.
TEST(DatagramSocketReceive, OversizeStreamDatagramIsDroppedAndCounted) {
    comm_ptr c = listener(PROTOCOL_UDP, STREAM_UNICAST);
    fd_guard partner = udp_from("127.0.0.1");
    send_to(partner.fd, c->port_number, std::vector<u8>(500, 7));
    send_to(partner.fd, c->port_number, std::vector<u8>(20, 8));
    u8 header[9], data[64];
    i32 got = 0;
    comm_receive_info info{};
    status_ptr s = make_status();
    ASSERT_EQ(c->sock_ops.sock_receive(c.get(), header, 9, data, sizeof data, 2000, &got, &info, s.get()),
              TVN_RC_OKAY);
    EXPECT_EQ(info.total, 20u);
    EXPECT_EQ(c->dropped_oversize, 1u);
}

// Header and payload together may reach 65507 bytes: 9 + 65498 and 17 + 65490 both do, while 17 +
// 65491 is one byte more and is refused. Nothing is sent here, so the accepted rows end by their
// 10 ms time-out.
TEST(DatagramSocketReceive, PayloadLimitIsTheLargestDatagramLessItsHeader) {
    comm_ptr c = listener(PROTOCOL_UDP, STREAM_NONE);
    std::vector<u8> data(65536);
    u8 header[17];
    struct row {
        u32 header_length, data_length;
        tvn_rc rc;
    } rows[] = {{9, 65498, TVN_RC_OKAY}, {17, 65490, TVN_RC_OKAY}, {17, 65491, TVN_RC_INVALID_VALUE}};
    for (const row& r : rows) {
        i32 got = 0;
        status_ptr s = make_status();
        EXPECT_EQ(c->sock_ops.sock_receive(c.get(), header, r.header_length, data.data(), r.data_length, 10, &got,
                                           nullptr, s.get()),
                  r.rc)
            << r.data_length;
    }
}

TEST(Multicast, ReceiversOfOneGroupShareThePortAndTakeOnlyTheirGroup) {
    // Keeps the first receiver's socket open while the second binds; otherwise the port would be
    // free again and nothing would be shared.
    std::vector<comm_ptr> receivers;
    for (int i = 0; i < 2; ++i) {
        comm_ptr c(comm_create());
        status_ptr s = make_status();
        ASSERT_EQ(comm_set_protocol(c.get(), PROTOCOL_UDP, s.get()), TVN_RC_OKAY);
        c->streaming_mode = STREAM_MULTICAST;
        contact_copy_text(c->contact->multicast_address, sizeof c->contact->multicast_address, "239.9.9.9");
        c->contact->multicast_port = 17999;
        // On the second pass this bind meets a port already in use, and succeeds only if the
        // sockets allow their address to be reused.
        ASSERT_EQ(c->sock_ops.sock_bind_multicast(c.get(), s.get()), TVN_RC_OKAY) << i;
        // Linux turns this option on by default, and a socket then also receives groups that other
        // sockets on the host have joined. The start value -1 shows that getsockopt really wrote
        // the answer.
        int all = -1;
        socklen_t l = sizeof all;
        ASSERT_EQ(getsockopt(c->data_socket, IPPROTO_IP, IP_MULTICAST_ALL, &all, &l), 0);
        EXPECT_EQ(all, 0);
        // The socket must be bound to the group's address. Bound to the wildcard address, it would
        // also take datagrams sent to this port at other addresses.
        sockaddr_in bound{};
        l = sizeof bound;
        getsockname(c->data_socket, reinterpret_cast<sockaddr*>(&bound), &l);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &bound.sin_addr, text, sizeof text);
        EXPECT_STREQ(text, "239.9.9.9");
        receivers.push_back(std::move(c));
    }
}

// The resolver is polled: a call returns TVN_RC_PENDING while the look-up runs, and a later call
// on the same connection returns the outcome and leaves the address in the partner text. Outside
// the span from start to stop, requests are refused.
TEST(NameResolver, ResolvesWithoutBlockingAndCanBeStopped) {
    comm_ptr c(comm_create());
    status_ptr s = make_status();
    // Not running: refused, nothing queued.
    comm_set_partner(c.get(), "localhost");
    EXPECT_EQ(name_resolver_resolve_partner(c.get(), s.get()), TVN_RC_SHUTTING_DOWN);
    ASSERT_EQ(name_resolver_start(s.get()), TVN_RC_OKAY);
    comm_set_partner(c.get(), "10.1.2.3");
    EXPECT_EQ(name_resolver_resolve_partner(c.get(), s.get()), TVN_RC_OKAY);  // already an address
    comm_set_partner(c.get(), "localhost");
    ASSERT_EQ(name_resolver_resolve_partner(c.get(), s.get()), TVN_RC_PENDING);
    EXPECT_EQ(name_resolver_resolve_local(c.get(), s.get()), TVN_RC_OKAY);  // empty text: nothing to do
    comm_set_local_address(c.get(), "localhost");
    EXPECT_EQ(name_resolver_resolve_local(c.get(), s.get()), TVN_RC_INVALID_VALUE);  // the other text is busy
    tvn_rc rc = TVN_RC_PENDING;
    // Waits at most 500 * 10 ms = 5 seconds, and leaves the loop as soon as the result is no
    // longer pending.
    for (int i = 0; i < 500 && rc == TVN_RC_PENDING; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        rc = name_resolver_resolve_partner(c.get(), s.get());
    }
    EXPECT_EQ(rc, TVN_RC_OKAY);
    EXPECT_STREQ(comm_get_partner(c.get()), "127.0.0.1");
    // A name that is not found, and a connection destroyed while its look-up runs.
    comm_set_partner(c.get(), "no-such-host-x7q");
    ASSERT_EQ(name_resolver_resolve_partner(c.get(), s.get()), TVN_RC_PENDING);
    comm_ptr gone(comm_create());
    comm_set_partner(gone.get(), "localhost");
    ASSERT_EQ(name_resolver_resolve_partner(gone.get(), s.get()), TVN_RC_PENDING);
    // The resolver may still hold this request, so it must not write into the connection once that
    // is destroyed. The look-up for c, asked for earlier, must still complete.
    gone.reset();
    rc = TVN_RC_PENDING;
    // Allows ten seconds, twice the wait above, since a name that does not exist may have to wait
    // for name servers to answer.
    for (int i = 0; i < 1000 && rc == TVN_RC_PENDING; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        rc = name_resolver_resolve_partner(c.get(), s.get());
    }
    EXPECT_EQ(rc, TVN_RC_FILE_ERROR);
    name_resolver_stop();
    comm_set_partner(c.get(), "localhost");
    EXPECT_EQ(name_resolver_resolve_partner(c.get(), s.get()), TVN_RC_SHUTTING_DOWN);
}

// A host name gives no address to trust at connect time. The address becomes known with the first
// send, and from then on it is the one trusted source.
TEST(DatagramTrust, APartnerNamedByHostNameIsTrustedOnceSentTo) {
    comm_ptr c(comm_create());
    status_ptr s = make_status();
    ASSERT_EQ(comm_set_protocol(c.get(), PROTOCOL_UDP, s.get()), TVN_RC_OKAY);
    fd_guard peer = udp_from("127.0.0.1");
    sockaddr_in own{};
    socklen_t l = sizeof own;
    // The peer was bound to port 0, so its real port has to be asked for; it then goes to the
    // connection as decimal text in host order.
    getsockname(peer.fd, reinterpret_cast<sockaddr*>(&own), &l);
    comm_set_partner(c.get(), "localhost");
    comm_set_server_program(c.get(), std::to_string(ntohs(own.sin_port)).c_str());
    ASSERT_EQ(c->ops.op_connect(c.get(), s.get()), TVN_RC_OKAY);
    EXPECT_EQ(c->trusted_source_count, 0);
    ASSERT_EQ(c->ops.op_send(c.get(), 4, "ping", 0, s.get()), TVN_RC_OKAY);
    ASSERT_EQ(c->trusted_source_count, 1);
    // Trusted addresses are kept in network order, so they compare directly with the source
    // address of a datagram.
    EXPECT_EQ(c->trusted_sources[0], htonl(INADDR_LOOPBACK));
    c->ops.op_disconnect(c.get(), s.get());
}
