// Datagram connections on real sockets in network namespaces, impaired by
// nftables: a reliable bulk transfer under loss, and UDP, RTP and multicast
// streams across a veth pair whose loss is exactly what the rule dropped.
#include <future>
#include "bulk_transfer.h"
#include "comm/datagram.h"
#include "comm/datagram_state.h"
#include "comm_fixture.h"
#include "netns_fixture.h"

namespace {
// One run of the bulk transfer; a loss_percent of 0 means that no drop rule is installed.
struct ReliableCase {
    const char* name;
    u32 loss_percent;
};
class ReliableOverSockets : public ::testing::TestWithParam<ReliableCase> {};

// Makes a connection with its protocol set first and its streaming mode second. It checks with
// EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
comm_ptr make_datagram(u8 protocol, u8 mode) {
    comm_ptr c(comm_create());
    status_ptr s = make_status();
    EXPECT_EQ(comm_set_protocol(c.get(), protocol, s.get()), TVN_RC_OKAY);
    c->streaming_mode = mode;
    return c;
}
}  // namespace

TEST_P(ReliableOverSockets, BulkArrivesVerified) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    LoopbackNamespace ns;
    ASSERT_TRUE(ns.ok);
    if (GetParam().loss_percent != 0) {
        // The last argument is 0 here, where the stream test passes 100 to spare short datagrams,
        // so the loss can hit short datagrams too.
        ASSERT_TRUE(netns_drop_udp(ns.name, GetParam().loss_percent, 0));
    }
    comm_ptr receiver = make_datagram(PROTOCOL_UDP, STREAM_NONE);
    comm_ptr sender = make_datagram(PROTOCOL_UDP, STREAM_NONE);
    // Carries the listening port from the receiving side to the sending side; 0 means that the
    // receiver could not be set up.
    std::promise<u16> port;
    auto started = std::chrono::steady_clock::now();
    bulk_outcome out;
    // The sender side runs on the calling thread, which enters the namespace:
    // a thread of its own keeps the test's main thread where it was.
    std::thread run([&] { out = run_reliable_bulk(
        [&]() -> comm_desc* {
            status_ptr s = make_status();
            comm_set_server_program(receiver.get(), "0");
            // The order matters: the && makes the listen happen only after the namespace was
            // entered, so the port is opened inside it.
            bool bound = enter(ns.name) && receiver->ops.op_listen(receiver.get(), nullptr, s.get()) == TVN_RC_OKAY;
            // Set on failure as well, or the sending side would wait in get() for ever.
            port.set_value(bound ? receiver->port_number : 0);
            return bound ? receiver.get() : nullptr;
        },
        [&]() -> comm_desc* {
            // Blocks until the receiving side is listening, so nothing is sent to a port that is
            // not open yet.
            u16 p = port.get_future().get();
            if (p == 0 || !enter(ns.name)) return nullptr;
            comm_set_partner(sender.get(), "127.0.0.1");
            comm_set_server_program(sender.get(), std::to_string(p).c_str());
            return sender.get();
        },
        200, 300 * 1000, 1400); });
    // The thread writes out, so the results may be read only after this join.
    run.join();
    EXPECT_TRUE(out.verified);
    EXPECT_EQ(out.sender, TVN_RC_OKAY) << out.sender_message;
    EXPECT_EQ(out.receiver, TVN_RC_OKAY) << out.receiver_message;
    // 215 data datagrams: that 5% loss spares every one of them happens once
    // in some 60000 runs (100 datagrams spared them once in 40).
    if (GetParam().loss_percent != 0) {
        // 300000 bytes in pieces of 1400 make 214.3, hence the 215 datagrams. The chance that none
        // is dropped is 0.95 to the power of 215, about 0.000016.
        EXPECT_GT(sender->dg_state->own_retransmissions, 0u);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

INSTANTIATE_TEST_SUITE_P(Loss, ReliableOverSockets,
                         ::testing::Values(ReliableCase{"Clean", 0}, ReliableCase{"Loss5", 5}),
                         [](const ::testing::TestParamInfo<ReliableCase>& i) { return std::string(i.param.name); });

namespace {
// One kind of stream. The mode also decides how the receiver is set up: unicast listens on a port,
// multicast takes a group address and a fixed port.
struct StreamCase {
    const char* name;
    u8 protocol;
    u8 mode;
};
class StreamAcrossNamespaces : public ::testing::TestWithParam<StreamCase> {};
}  // namespace

// Compares two independent counts of the same loss: the connection's own statistics and the
// counter of the nftables rule. Each end runs on its own thread, because a network namespace is
// entered by a thread and not by the whole process.
TEST_P(StreamAcrossNamespaces, LossIsWhatTheRuleDroppedAndAcceptedPlusLostIsSent) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    const StreamCase& c = GetParam();
    Namespaces ns;
    ASSERT_TRUE(ns.ok);
    ASSERT_TRUE(netns_drop_udp(ns.b, 10, 100));  // data datagrams only: the end datagrams are short
    const u32 sent = 500;
    // Fulfilled after the receiver's accept, so the sender does not start before the other end is
    // ready.
    std::promise<u16> ready;
    // Stays 99 if the receiver gives up before its loop, which the check for the end of data then
    // reports.
    tvn_rc receive_rc = 99;
    u32 words[11] = {};
    u32 delivered = 0;
    std::thread receiver([&] {
        comm_ptr r = make_datagram(c.protocol, c.mode);
        status_ptr s = make_status();
        bool ok = enter(ns.b);
        comm_set_partner(r.get(), "10.77.0.1");
        comm_set_server_program(r.get(), "0");
        // A multicast receiver does not listen: it gets the group, the port and the local address
        // of its veth end, and op_accept does the rest.
        if (c.mode == STREAM_MULTICAST) {
            contact_copy_text(r->contact->multicast_address, sizeof r->contact->multicast_address, "239.7.7.8");
            r->contact->multicast_port = 17888;
            comm_set_local_address(r.get(), "10.77.0.2");
        } else {
            ok = ok && r->ops.op_listen(r.get(), nullptr, s.get()) == TVN_RC_OKAY;
        }
        ok = ok && r->ops.op_accept(r.get(), s.get()) == TVN_RC_OKAY;
        // Multicast reports the fixed port that both ends use, unicast the port the listen
        // obtained, and a failure reports 0 so that the sender leaves too.
        ready.set_value(ok ? (c.mode == STREAM_MULTICAST ? 17888 : r->port_number) : 0);
        if (!ok) return;
        r->dg_state->timers_applied = 1;
        r->ops.op_set_timers(r.get(), 5200, 4000, 150, 10000, 1);
        // Written after op_set_timers, so that call cannot replace it. The wait of ten seconds
        // bounds the loop below if the end of the stream does not arrive.
        r->dg_state->effective[COMMDG_TIMER_STREAM_WAIT] = 10000;
        r->largest_buffer = 2048;
        u8 buffer[2048];
        for (;;) {
            u32 n = 0;
            receive_rc = r->ops.op_receive(r.get(), sizeof buffer, buffer, 1, &n, 0, s.get());
            // The loop ends on the first code other than success and keeps it: the end of data is
            // expected, a time-out would fail the test.
            if (receive_rc != TVN_RC_OKAY) break;
            ++delivered;
        }
        // Read before the close, while the connection still has its counts.
        r->ops.op_get_statistics(r.get(), words);
        r->ops.op_close(r.get());
    });
    u16 port = ready.get_future().get();
    std::thread sender_thread([&] {
        if (port == 0 || !enter(ns.a)) return;
        comm_ptr t = make_datagram(c.protocol, c.mode);
        status_ptr s = make_status();
        comm_set_partner(t.get(), "10.77.0.2");
        comm_set_local_address(t.get(), "10.77.0.1");
        comm_set_server_program(t.get(), std::to_string(port).c_str());
        if (c.mode == STREAM_MULTICAST) {
            contact_copy_text(t->contact->multicast_address, sizeof t->contact->multicast_address, "239.7.7.8");
            t->contact->multicast_port = 17888;
        }
        t->ops.op_set_timers(t.get(), 5200, 4000, 150, 120000, 1);
        if (t->ops.op_connect(t.get(), s.get()) != TVN_RC_OKAY) return;
        u8 prefix[4] = {}, data[400] = {};
        for (u32 i = 0; i < sent; ++i) {
            // The payload is 404 bytes in two parts, well above the 100 given to the drop rule, so
            // data datagrams are subject to it.
            comm_vector_part parts[2] = {{prefix, 4}, {data, sizeof data}};
            t->ops.op_send_vector(t.get(), parts, 2, s.get());
            // Pauses after datagrams 50, 100 and so on. An unbroken burst could overflow the
            // receiver's socket buffer, and that loss would show in the statistics but not in the
            // rule's counter.
            if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        u32 flag = 1;
        // Ends the stream, which the receiver sees as TVN_RC_END_OF_DATA.
        t->ops.op_flush(nullptr, nullptr, t.get(), &flag, s.get());
    });
    sender_thread.join();
    receiver.join();
    // Read after both joins, when no more traffic can change the counter.
    u64 dropped = netns_dropped(ns.b);
    EXPECT_EQ(receive_rc, TVN_RC_END_OF_DATA);
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(words[7], dropped);        // lost
    // With 50 dropped, for example, 450 accepted and 50 lost make 500, and 450 are delivered. A
    // drop at the very end of the stream has to be counted too for the sum to hold.
    EXPECT_EQ(words[0], sent);           // accepted + lost
    EXPECT_EQ(words[3], 0u);             // duplicates
    EXPECT_EQ(delivered, sent - dropped);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamAcrossNamespaces,
                         ::testing::Values(StreamCase{"Udp", PROTOCOL_UDP, STREAM_UNICAST},
                                           StreamCase{"Rtp", PROTOCOL_RTP, STREAM_UNICAST},
                                           StreamCase{"Multicast", PROTOCOL_UDP, STREAM_MULTICAST}),
                         [](const ::testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.name); });
