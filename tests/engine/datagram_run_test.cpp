// Runs of the interpreter over the datagram protocols, E1 and E2 in one
// process over loopback UDP: the reliable and stream counters in the records,
// the settings a script gives the connection (RTP payload type, SSRC, jitter
// threshold, timestamps), and every way a pair ends, which must reach the
// partner within seconds instead of its receive time-out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "comm/datagram.h"
#include "foundation/event.h"
#include "foundation/message_numbers.h"
#include "foundation/peer_versions.h"
#include "interpreter_fixture.h"

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// This program runs datagram pairs; the endpoint offers them at start-up.
struct OfferDatagrams : ::testing::Environment {
    void SetUp() override { datagram_set_offered(true); }
};
const ::testing::Environment* const g_offer = ::testing::AddGlobalTestEnvironment(new OfferDatagrams);

constexpr u32 RECORD_BYTES = 20;
constexpr u32 DATAGRAM_PART_BYTES = 24;

// STREAM_SETUP of the reliable protocol: window bytes, retransmission time-out, retries.
script_builder& reliable_setup(script_builder& b, u32 rto = 4000, u32 retries = 150) {
    return b.op(OPCODE_STREAM_SETUP).u32v(64 * 1024).u32v(rto).u32v(retries);
}
// An E2 that would give up on a silent partner after 12 s, well past the
// few seconds in which a release must reach it.
script_builder& waiting_e2_setup(script_builder& b) { return reliable_setup(b, 4000, 3); }
// STREAM_SETUP of a unicast stream: the default timers, a stream wait of 120 s.
script_builder& stream_setup(script_builder& b) {
    return b.op(OPCODE_STREAM_SETUP).u32v(0).u32v(4000).u32v(150).u32v(120000).u32v(1).u32v(0).str("0");
}

// One side over a datagram protocol, its reports kept whole.
struct dg_side : side {
    raw_sink bodies;
    steady::time_point ended;
    explicit dg_side(u8 protocol) {
        EXPECT_EQ(comm_set_protocol(comm, protocol, status), TVN_RC_OKAY);
        comm->contact->partner_version = PEER_VERSION_THIS_ENDPOINT;  // as the setups give it
        pair.reports = &bodies.sink;
        bodies.sink.queue_error_report = &raw_sink::queue_error;
    }
    tvn_rc run_timed() {
        tvn_rc result = run();
        ended = steady::now();
        return result;
    }
};

struct dg_pair {
    dg_side e1, e2;
    dg_pair(u8 protocol, const std::vector<u8>& s1, const std::vector<u8>& s2) : e1(protocol), e2(protocol) {
        e1.load(s1, EXECUTE_TYPE_E1);
        e2.load(s2, EXECUTE_TYPE_E2);
        comm_set_server_program(e2.comm, "0");
        EXPECT_EQ(e2.comm->ops.op_listen(e2.comm, nullptr, e2.status), TVN_RC_OKAY);
        interp_target(e1, static_cast<u16>(std::atoi(comm_get_server_program(e2.comm))));
    }
    void run() {
        std::thread t2([&] { e2.run_timed(); });
        std::thread t1([&] { e1.run_timed(); });
        t1.join();
        t2.join();
    }
};

// The datagram part of the first record of the first buffer that holds one.
std::vector<u32> first_datagram_part(raw_sink& sink) {
    std::lock_guard<std::mutex> g(sink.lock);
    for (const std::vector<u8>& body : sink.bodies) {
        if (body.size() < RECORD_BYTES + DATAGRAM_PART_BYTES) continue;
        std::vector<u32> words;
        for (u32 i = 0; i < 6; ++i) words.push_back(be32(&body[RECORD_BYTES + 4 * i]));
        return words;
    }
    return {};
}

long long ms_between(steady::time_point a, steady::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

class DatagramRun : public Interpreter {};

TEST_F(DatagramRun, ReliableBulkArrivesVerifiedWithTheReliableCountersInItsRecords) {
    const u32 pieces = 100, size = 8000;
    script_builder b1, b2;
    dg_pair p(PROTOCOL_UDP,
              reliable_setup(b1, 200).op(OPCODE_CONNECT).op(OPCODE_START_TIMER).send(pieces * size, size, 2)
                  .op(OPCODE_END_TIMER).done(),
              reliable_setup(b2, 200).op(OPCODE_ACCEPT).op(OPCODE_START_TIMER).receive_checked(pieces * size, size, 2)
                  .op(OPCODE_END_TIMER).done());
    p.run();
    ASSERT_EQ(p.e1.rc, TVN_RC_OKAY) << p.e1.status->primary.index;
    ASSERT_EQ(p.e2.rc, TVN_RC_OKAY) << p.e2.status->primary.index;
    // Built, accepted, own retransmissions, partner duplicates, partner
    // retransmissions, own duplicates: nothing is lost on loopback.
    std::vector<u32> sender = first_datagram_part(p.e1.bodies);
    std::vector<u32> receiver = first_datagram_part(p.e2.bodies);
    ASSERT_EQ(sender.size(), 6u);
    ASSERT_EQ(receiver.size(), 6u);
    EXPECT_GE(sender[0], pieces);
    EXPECT_EQ(sender[2], 0u);
    EXPECT_EQ(receiver[1], pieces);
    EXPECT_EQ(receiver[5], 0u);
    EXPECT_EQ(p.e1.bodies.finals, 1);
    EXPECT_EQ(p.e2.bodies.finals, 1);
}

// How E1's run ends before its script does; E2 would otherwise wait out its
// retransmission time-outs (600 s with the default timers).
enum class early_end { stop, duration, failure };
struct ending_case {
    const char* name;
    early_end how;
};

class ReliableEnding : public DatagramRun, public ::testing::WithParamInterface<ending_case> {};

TEST_P(ReliableEnding, ReachesE2WithinSeconds) {
    script_builder b1, b2;
    reliable_setup(b1);
    if (GetParam().how == early_end::duration) b1.op1(OPCODE_TEST_DURATION, 500);
    b1.op(OPCODE_CONNECT).op1(OPCODE_LOOP, 0).op(OPCODE_START_TIMER).send(4000, 1000, 1);
    // A semaphore that nobody made: the run fails there.
    if (GetParam().how == early_end::failure) b1.op1(OPCODE_SLEEP, 300).op(OPCODE_WAIT_EVENT).str("nobody").op(0);
    b1.op1(OPCODE_SLEEP, 20).op(OPCODE_END_TIMER).op(OPCODE_END_LOOP);
    dg_pair p(PROTOCOL_UDP, b1.done(),
              waiting_e2_setup(b2).op(OPCODE_ACCEPT).op1(OPCODE_LOOP, 0).op(OPCODE_START_TIMER).receive(4000, 1000)
                  .op(OPCODE_END_TIMER).op(OPCODE_END_LOOP).done());
    event_desc* stop = event_create();
    p.e1.pair.stop_event = stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(500ms);
        if (GetParam().how == early_end::stop) event_set(stop);
    });
    p.run();
    stopper.join();
    event_destroy(stop);
    // E2 hears the close datagrams: its partner closed.
    EXPECT_EQ(p.e2.rc, TVN_RC_OKAY);  // its error report was queued
    EXPECT_EQ(p.e2.bodies.errors, 1);
    EXPECT_EQ(p.e2.bodies.error_rc, TVN_RC_COMM_FAILURE);
    EXPECT_EQ(p.e2.bodies.error_message, MSG_PARTNER_CLOSED);
    EXPECT_LT(ms_between(p.e1.ended, p.e2.ended), 3000);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReliableEnding,
                         ::testing::Values(ending_case{"Stop", early_end::stop},
                                           ending_case{"TestDuration", early_end::duration},
                                           ending_case{"Failure", early_end::failure}),
                         [](const ::testing::TestParamInfo<ending_case>& i) { return std::string(i.param.name); });

TEST_F(DatagramRun, StoppedStreamEndsAtTheReceiverWithItsData) {
    script_builder b1, b2;
    dg_pair p(PROTOCOL_UDP,
              stream_setup(b1).op(OPCODE_CONNECT).op1(OPCODE_LOOP, 0).op(OPCODE_START_TIMER)
                  .send_paced(10000, 1000, 1, 800000).op(OPCODE_END_TIMER).op(OPCODE_END_LOOP).done(),
              stream_setup(b2).op(OPCODE_ACCEPT).op1(OPCODE_LOOP, 0).op(OPCODE_START_TIMER).receive(10000, 1000)
                  .op(OPCODE_END_TIMER).op(OPCODE_END_LOOP).done());
    event_desc* stop = event_create();
    p.e1.pair.stop_event = stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(700ms);
        event_set(stop);
    });
    const steady::time_point stopped = steady::now() + 700ms;
    p.run();
    stopper.join();
    event_destroy(stop);
    EXPECT_EQ(p.e1.rc, TVN_RC_OKAY);
    // The end datagrams end E2's stream: a good end with its final report.
    EXPECT_EQ(p.e2.rc, TVN_RC_OKAY) << p.e2.status->primary.index;
    EXPECT_EQ(p.e2.bodies.finals, 1);
    EXPECT_EQ(p.e2.bodies.errors, 0);
    EXPECT_LT(ms_between(stopped, p.e2.ended), 3000);
}

TEST_F(DatagramRun, PairControlStopEndsBothSidesOfAReliablePair) {
    script_builder b1, b2;
    dg_pair p(PROTOCOL_UDP,
              reliable_setup(b1).op(OPCODE_CONNECT).op1(OPCODE_LOOP, 0).op(OPCODE_START_TIMER).send(4000, 1000, 1)
                  .op1(OPCODE_SLEEP, 20).op(OPCODE_END_TIMER).op(OPCODE_END_LOOP).done(),
              reliable_setup(b2).op(OPCODE_ACCEPT).op1(OPCODE_LOOP, 0).op(OPCODE_START_TIMER).receive(4000, 1000)
                  .op(OPCODE_END_TIMER).op(OPCODE_END_LOOP).done());
    std::thread controller([&] {
        std::this_thread::sleep_for(500ms);
        datagram_request_stop(p.e2.comm);  // from another thread, as pair control does
    });
    const steady::time_point stopped = steady::now() + 500ms;
    p.run();
    controller.join();
    // E2's stopped receive ends as at the end of its partner's stream; its
    // close datagrams then end E1.
    EXPECT_EQ(p.e2.rc, TVN_RC_OKAY);
    EXPECT_EQ(p.e2.bodies.finals, 1);
    EXPECT_EQ(p.e1.bodies.errors, 1);
    EXPECT_EQ(p.e1.bodies.error_message, MSG_PARTNER_CLOSED);
    EXPECT_LT(ms_between(stopped, p.e2.ended), 3000);
    EXPECT_LT(ms_between(stopped, p.e1.ended), 3000);
}

// E1 stopped before it ever connected: E2 waits in its first receive, where
// no connect reaches it, until E1's close datagrams do.
TEST_F(DatagramRun, E1StoppedBeforeItConnectsReleasesTheWaitingE2) {
    for (bool reliable : {true, false}) {
        SCOPED_TRACE(reliable ? "reliable" : "stream");
        script_builder b1, b2;
        (reliable ? reliable_setup(b1) : stream_setup(b1)).op1(OPCODE_LOOP, 0).op(OPCODE_NOP)
            .op(OPCODE_END_LOOP).op(OPCODE_CONNECT).send(1000, 1000, 1);
        (reliable ? waiting_e2_setup(b2) : stream_setup(b2)).op(OPCODE_ACCEPT).receive(100000, 1000);
        dg_pair p(PROTOCOL_UDP, b1.done(), b2.done());
        event_desc* stop = event_create();
        event_set(stop);
        p.e1.pair.stop_event = stop;
        p.run();
        event_destroy(stop);
        // E2's script has no timing, so its run returns the failure itself.
        EXPECT_EQ(p.e2.rc, TVN_RC_COMM_FAILURE);
        EXPECT_EQ(p.e2.status->primary.index, MSG_PARTNER_CLOSED);
        EXPECT_LT(ms_between(p.e1.ended, p.e2.ended), 3000);
    }
}

// A bare UDP socket on loopback playing E2, to read what E1 puts on the wire.
struct udp_catcher {
    int fd = -1;
    u16 port = 0;
    udp_catcher() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
    }
    ~udp_catcher() { ::close(fd); }
    // The first datagram carrying data (RTP marker bits aside, no padding bit).
    std::vector<u8> first_rtp_data(std::chrono::milliseconds timeout) {
        const steady::time_point end = steady::now() + timeout;
        u8 buffer[65536];
        while (steady::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n >= 12 && (buffer[0] & 0x20) == 0) return std::vector<u8>(buffer, buffer + n);
        }
        return {};
    }
};

TEST_F(DatagramRun, RtpSendersCarryTheScriptsPayloadTypeAndSsrcsOfTheirOwn) {
    udp_catcher wire[2];
    std::unique_ptr<dg_side> e1[2] = {std::make_unique<dg_side>(PROTOCOL_RTP), std::make_unique<dg_side>(PROTOCOL_RTP)};
    for (int i = 0; i < 2; ++i) {
        script_builder b;
        e1[i]->load(stream_setup(b.op1(OPCODE_RTP_PAYLOAD_TYPE, 0x1E0 + i))  // only the low bits travel
                       .op(OPCODE_CONNECT).send_paced(20000, 1000, 1, 400000).done(),
                   EXECUTE_TYPE_E1);
        interp_target(*e1[i], wire[i].port);
    }
    std::thread runs[2];
    for (int i = 0; i < 2; ++i) runs[i] = std::thread([&, i] { e1[i]->run(); });
    std::vector<u8> first[2];
    for (int i = 0; i < 2; ++i) first[i] = wire[i].first_rtp_data(5000ms);
    for (std::thread& t : runs) t.join();
    for (int i = 0; i < 2; ++i) {
        ASSERT_GE(first[i].size(), 12u);
        EXPECT_EQ(first[i][0] >> 6, 2);                        // RTP version 2
        EXPECT_EQ(first[i][1] & 0x7F, (0x1E0 + i) & 0x7F);     // the script's payload type
        EXPECT_EQ(be32(&first[i][8]), e1[i]->comm->rtp_ssrc);  // the run's SSRC
    }
    EXPECT_NE(e1[0]->comm->rtp_ssrc, e1[1]->comm->rtp_ssrc);
}

// The extended block of E2's records: the jitter threshold of OPCODE_PACING
// (group 4) and the timestamps of OPCODE_EXTENDED_OPTIONS (group 64).
TEST_F(DatagramRun, PacingThresholdAndTimestampsGiveTheirGroupsInTheRecords) {
    auto script = [](bool e1) {
        script_builder b;
        b.op(OPCODE_PACING).u16v(100).u32v(5);
        // Items 0 and 1: the timestamps byte is item 1.
        b.op(OPCODE_EXTENDED_OPTIONS).u16v(2).u32v(1).op(0).u32v(1).op(1);
        stream_setup(b);
        if (e1) return b.op(OPCODE_CONNECT).send_paced(20000, 1000, 1, 800000).done();
        return b.op(OPCODE_ACCEPT).op(OPCODE_START_TIMER).receive(20000, 1000).op(OPCODE_END_TIMER).done();
    };
    dg_pair p(PROTOCOL_UDP, script(true), script(false));
    p.run();
    ASSERT_EQ(p.e2.rc, TVN_RC_OKAY) << p.e2.status->primary.index;
    std::lock_guard<std::mutex> g(p.e2.bodies.lock);
    std::vector<u8> record;
    for (const std::vector<u8>& body : p.e2.bodies.bodies)
        if (body.size() > RECORD_BYTES + DATAGRAM_PART_BYTES) record = body;
    ASSERT_FALSE(record.empty());
    const u8* block = &record[RECORD_BYTES + DATAGRAM_PART_BYTES];
    ASSERT_EQ(be16(block), 2u + 6u + 6u);  // the length, then groups 4 and 64
    EXPECT_EQ(be16(block + 2), 4u);
    EXPECT_EQ(be16(block + 8), 64u);
    // Every datagram accepted: the stream counters of the record.
    EXPECT_EQ(be32(&record[RECORD_BYTES]), 20u);
}

}  // namespace
