// Datagram streams: sequence tracking, statistics under impairment (accepted +
// lost = sent, lost and duplicates exact), the RFC 3550 jitter, ranges and
// extended blocks, endings, and the bare service mode against a plain UDP peer.
#include <cmath>
#include <thread>
#include "comm/datagram.h"
#include "comm/datagram_state.h"
#include "comm/datagram_stream.h"
#include "comm/rtp_header.h"
#include "comm/shared_ports.h"
#include "comm/socket.h"
#include "comm_fixture.h"
#include "fault_wire.h"
#include "foundation/marshal.h"
#include "foundation/timer.h"

namespace {
// Setting the protocol gives the connection its operations and its dg_state, which the tests use
// right after this call.
comm_ptr make_stream(u8 protocol, u8 mode) {
    comm_ptr c(comm_create());
    status_ptr s = make_status();
    EXPECT_EQ(comm_set_protocol(c.get(), protocol, s.get()), TVN_RC_OKAY);
    c->streaming_mode = mode;
    return c;
}

// One run of arriving sequence numbers. sequences and delivered go in step: delivered[i] says
// whether datagram i counts as in order and so goes to the caller. The three counts are those at
// the end of the run, after late arrivals have corrected the loss.
struct TrackCase {
    const char* name;
    bool rtp;
    u32 start;  // highest sequence seen before the run
    std::vector<u32> sequences;
    std::vector<bool> delivered;
    u32 lost, out_of_order, duplicates;
};

class StreamTracking : public ::testing::TestWithParam<TrackCase> {};
}  // namespace

TEST_P(StreamTracking, CountsLossLatenessAndDuplicates) {
    const TrackCase& c = GetParam();
    comm_ptr comm = make_stream(c.rtp ? PROTOCOL_RTP : PROTOCOL_UDP, STREAM_UNICAST);
    // The tracker is called directly on this state, with no socket or wire, so the sequence
    // numbers are exactly those of the case.
    commdg_state* s = comm->dg_state;
    s->highest_sequence = c.start;
    for (size_t i = 0; i < c.sequences.size(); ++i) {
        commdgwn_entry e{};
        e.sequence = c.sequences[i];
        e.flags = 0x80;
        // Raised by hand, since the loop bypasses op_receive.
        ++s->datagrams_accepted;
        bool in_order = false;
        datagram_stream_track_datagram(comm.get(), &e, &in_order);
        EXPECT_EQ(in_order, c.delivered[i]) << i;
    }
    EXPECT_EQ(s->lost, c.lost);
    EXPECT_EQ(s->out_of_order, c.out_of_order);
    EXPECT_EQ(s->own_duplicates, c.duplicates);
}

// In the first case 4 arrives after 2 and counts 3 as lost; when 3 comes it is late, so the loss
// goes back to 0 and out_of_order to 1. Across the 32-bit wrap, 0xFFFFFFFF and 0 are missing
// before 1, which makes 2 lost. A jump of exactly 0x80000000 is taken as late and not as two
// billion lost. RTP numbers have 16 bits: 65535 is followed by 0, so going from 65535 to 2 loses 0
// and 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamTracking,
    ::testing::Values(
        TrackCase{"LateOneUndoesItsLoss", false, 0, {1, 2, 4, 3}, {true, true, true, false}, 0, 1, 0},
        TrackCase{"DuplicateOnce", false, 0, {1, 2, 3, 4, 5, 5}, {true, true, true, true, true, false}, 0, 0, 1},
        TrackCase{"AcrossTheWrap", false, 0xFFFFFFFDu, {0xFFFFFFFEu, 1}, {true, true}, 2, 0, 0},
        TrackCase{"HostileHalfRangeJumpIsLate", false, 100, {101, 101 + 0x80000000u}, {true, false}, 0, 1, 0},
        TrackCase{"RtpWrapHasNoLoss", true, 65533, {65534, 65535, 0}, {true, true, true}, 0, 0, 0},
        TrackCase{"RtpGapAcrossWrap", true, 65534, {65535, 2}, {true, true}, 2, 0, 0}),
    [](const ::testing::TestParamInfo<TrackCase>& i) { return std::string(i.param.name); });

TEST(StreamJitter, FollowsTheRfc3550Estimator) {
    comm_ptr comm = make_stream(PROTOCOL_RTP, STREAM_UNICAST);
    commdg_state* s = comm->dg_state;
    // Differences in transit time as the receive path would leave them in the state, fed in one
    // per datagram.
    const u32 transit[] = {0, 5, 12, 3, 0, 40, 7, 7, 7, 1};
    double reference = 0;
    s->highest_sequence = 0;
    for (u32 i = 0; i < 10; ++i) {
        s->transit_difference = transit[i];
        commdgwn_entry e{};
        e.sequence = i + 1;
        e.flags = 0x80;
        bool in_order = false;
        datagram_stream_track_datagram(comm.get(), &e, &in_order);
        // The first datagram has no predecessor to differ from, so it adds no sample. Then 5 gives
        // 5/16 = 0.3125, and 12 gives 0.3125 + 11.6875/16, about 1.043.
        if (i > 0) reference += (transit[i] - reference) / 16.0;  // J += (|D| - J) / 16
    }
    // The state holds the jitter as an integer scaled by 16, which is why it is divided here and
    // why a rounding tolerance is allowed.
    EXPECT_NEAR(s->jitter / 16.0, reference, 0.5);
    u32 words[COMMDGU_STATISTICS_WORDS] = {};
    datagram_stream_get_statistics(comm.get(), words);
    // The reported word is cut to a whole number: the reference ends near 3.94, so 3 is expected.
    // The 0.03 leaves room for the rounding of the integer estimator.
    EXPECT_EQ(words[9], static_cast<u32>(std::floor(reference + 0.03)));
    // Reading the statistics starts a new interval for the jitter.
    EXPECT_EQ(s->jitter, 0u);
}

TEST(StreamStatistics, RangesKeepTheFirstFiveAndReportTheirBuckets) {
    comm_ptr comm = make_stream(PROTOCOL_RTP, STREAM_UNICAST);
    dbucket_range jitter[7] = {{0, 1}, {1, 5}, {5, 10}, {10, 20}, {20, 40}, {40, 80}, {80, 1000}};
    dbucket_range loss[3] = {{0, 1}, {1, 3}, {3, 100}};
    // The first field selects what the ranges are for, 1 for jitter and 2 for loss runs, and the
    // second is their number.
    comm_range ranges[2] = {{1, 7, jitter}, {2, 3, loss}};
    comm_range_list list{2, ranges};
    ASSERT_EQ(comm->ops.op_set_ranges(comm.get(), &list), TVN_RC_OKAY);
    commdg_state* s = comm->dg_state;
    // Seven ranges were given but five are kept, so (40, 80] and (80, 1000] have no bucket.
    EXPECT_EQ(s->jitter_ranges.count, 5u);
    EXPECT_EQ(s->loss_ranges.count, 3u);
    s->highest_sequence = 0;
    u32 sequence = 0;
    for (u32 d : {0u, 3u, 7u, 30u}) {  // the first sample has no previous one
        s->transit_difference = d;
        commdgwn_entry e{};
        e.sequence = ++sequence;
        e.flags = 0x80;
        bool in_order;
        datagram_stream_track_datagram(comm.get(), &e, &in_order);
    }
    // The last number was 4; the skip and the increment below make the next one 7, so 5 and 6 are
    // the missing run. transit_difference is still 30, so this datagram adds a second jitter
    // sample of 30.
    sequence += 2;  // a loss run of 2
    commdgwn_entry e{};
    e.sequence = ++sequence;
    e.flags = 0x80;
    bool in_order;
    datagram_stream_track_datagram(comm.get(), &e, &in_order);
    u32 ext[COMMDGU_EXTENDED_WORDS] = {};
    ext[18] = 77;  // another group's word stays
    comm->ops.op_get_extended_statistics(comm.get(), ext);
    EXPECT_EQ(ext[0] & 0x09u, 0x09u);
    // The number of jitter ranges, followed by one bucket per range in words 4 to 8. Word 11 does
    // the same for loss, with its buckets from word 12 on.
    EXPECT_EQ(ext[3], 5u);
    EXPECT_EQ(ext[5], 1u);  // 3 in (1, 5]
    EXPECT_EQ(ext[6], 1u);  // 7 in (5, 10]
    EXPECT_EQ(ext[8], 2u);  // 30 and the 30 of the datagram after the gap in (20, 40]
    EXPECT_EQ(ext[11], 3u);
    EXPECT_EQ(ext[13], 1u);  // the run of 2 in (1, 3]
    // The length of the one loss run seen, beside the bucket that counts it.
    EXPECT_EQ(ext[10], 2u);
    EXPECT_EQ(ext[18], 77u);
    // Everything reported is reset.
    u32 again[COMMDGU_EXTENDED_WORDS] = {};
    comm->ops.op_get_extended_statistics(comm.get(), again);
    EXPECT_EQ(again[5] + again[6] + again[8] + again[13], 0u);
    // Unlike the buckets, this word does not go back to 0: with no loss run since the last report
    // it reads as all ones.
    EXPECT_EQ(again[9], 0xFFFFFFFFu);
}

TEST(StreamStatistics, AnEmptyIntervalLeavesTheDelayWordAndReportsNoJitter) {
    comm_ptr comm = make_stream(PROTOCOL_UDP, STREAM_UNICAST);
    u32 words[COMMDGU_STATISTICS_WORDS];
    // Filled with a value that no empty count would give, to show which words the call writes: the
    // jitter word becomes 0 and the delay word keeps its 55.
    std::fill(words, words + COMMDGU_STATISTICS_WORDS, 55u);
    comm->ops.op_get_statistics(comm.get(), words);
    EXPECT_EQ(words[9], 0u);
    EXPECT_EQ(words[10], 55u);
    EXPECT_EQ(words[0], 0u);
}

// ---------------------------------------------------------------------------
// Streams over the fault wire.

namespace {
// One impairment of the sender's outgoing side. The wire counts what it drops and duplicates, and
// the test holds the receiver's statistics against those counts.
struct ImpairedCase {
    const char* name;
    u8 protocol;
    fault_rules rules;
};

class StreamImpaired : public ::testing::TestWithParam<ImpairedCase> {};
}  // namespace

TEST_P(StreamImpaired, AcceptedPlusLostIsSentAndCountsAreExact) {
    const ImpairedCase& c = GetParam();
    fault_wire wire(1);
    // Only the sender's direction is impaired; the receiver's side of the wire keeps its default
    // rules.
    wire.a.out = c.rules;
    comm_ptr sender = make_stream(c.protocol, STREAM_UNICAST);
    comm_ptr receiver = make_stream(c.protocol, STREAM_UNICAST);
    wire.attach(sender.get(), &wire.a);
    wire.attach(receiver.get(), &wire.b);
    status_ptr s = make_status();
    const u32 sent = 400;
    u8 data[100] = {};
    u8 prefix[4] = {};
    // All 400 datagrams are sent before the receiver reads the first, so one thread can play both
    // ends.
    for (u32 i = 0; i < sent; ++i) {
        comm_vector_part parts[2] = {{prefix, 4}, {data, sizeof data}};
        ASSERT_EQ(sender->ops.op_send_vector(sender.get(), parts, 2, s.get()), TVN_RC_OKAY);
    }
    wire.a.out = fault_rules{};  // the end datagrams pass, after every delayed datagram
    // Without this pause an end datagram could overtake delayed data, and the receiver would stop
    // before it had counted everything.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    u32 flag = 0;
    ASSERT_EQ(sender->ops.op_flush(nullptr, nullptr, sender.get(), &flag, s.get()), TVN_RC_OKAY);
    u8 buffer[256];
    receiver->largest_buffer = sizeof buffer;
    u32 delivered = 0;
    tvn_rc rc;
    for (;;) {
        u32 n = 0;
        rc = receiver->ops.op_receive(receiver.get(), sizeof buffer, buffer, 1, &n, 0, s.get());
        if (rc != TVN_RC_OKAY) break;
        // The 4-byte prefix and 100 bytes of data; the datagram header is not part of the count.
        EXPECT_EQ(n, 104u);
        ++delivered;
    }
    EXPECT_EQ(rc, TVN_RC_END_OF_DATA);
    u32 words[COMMDGU_STATISTICS_WORDS] = {};
    receiver->ops.op_get_statistics(receiver.get(), words);
    EXPECT_EQ(words[0], sent);                      // accepted + lost
    EXPECT_EQ(words[7], wire.a.dropped);            // lost
    EXPECT_EQ(words[3], wire.a.duplicated);         // duplicates
    // Duplicates do not count as accepted: with 40 of 400 doubled and none dropped, this word is
    // still 400 and the duplicates word 40.
    EXPECT_EQ(words[6], sent - wire.a.dropped);     // accepted
    // Word 8 counts the datagrams that came late. They are accepted, and so not lost, but are not
    // handed to the caller: 400 accepted with 12 late means 392 - 4 = 388 delivered.
    EXPECT_EQ(delivered, sent - wire.a.dropped - words[8]);
    if (c.rules.delay_percent != 0) {
        // Makes sure that the reorder cases really put datagrams out of order, as the sums above
        // would hold without that too.
        EXPECT_GT(words[8], 0u);
    }
}

// The rules are filled by position: the first value is the loss and the second the duplication,
// both in percent. The reorder cases set the third and fourth for delay, which lets later
// datagrams overtake.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamImpaired,
    ::testing::Values(ImpairedCase{"UdpClean", PROTOCOL_UDP, {}},
                      ImpairedCase{"UdpLoss10", PROTOCOL_UDP, {10, 0, 0, 0, 0}},
                      ImpairedCase{"UdpDuplicate10", PROTOCOL_UDP, {0, 10, 0, 0, 0}},
                      ImpairedCase{"UdpReorder", PROTOCOL_UDP, {0, 0, 5, 3, 0}},
                      ImpairedCase{"RtpLoss10", PROTOCOL_RTP, {10, 0, 0, 0, 0}},
                      ImpairedCase{"RtpDuplicate10", PROTOCOL_RTP, {0, 10, 0, 0, 0}},
                      ImpairedCase{"RtpReorder", PROTOCOL_RTP, {0, 0, 5, 3, 0}}),
    [](const ::testing::TestParamInfo<ImpairedCase>& i) { return std::string(i.param.name); });

// Flag 0x02 ends the stream normally. Flag 0x04 is a failure with message 245 for partner version
// 30, but a normal end for version 15, so the same datagram is judged by the partner's version.
TEST(StreamEnding, PartnerCloseAndEndAreTold) {
    struct row {
        u8 flags;
        u8 partner_version;
        tvn_rc rc;
        u32 message;
    } rows[] = {{0x02, 30, TVN_RC_END_OF_DATA, 0}, {0x04, 30, TVN_RC_COMM_FAILURE, 245},
                {0x04, 15, TVN_RC_END_OF_DATA, 0}};
    for (const row& r : rows) {
        fault_wire wire(1);
        comm_ptr c = make_stream(PROTOCOL_UDP, STREAM_UNICAST);
        wire.attach(c.get(), &wire.a);
        c->contact->partner_version = r.partner_version;
        // Nine header bytes and five of payload. The sequence number fills the first four bytes,
        // and the flag goes both into the header at offset 4 and into the last payload byte,
        // offset 13.
        std::vector<u8> d(9 + 5, 0);
        marshal_put_u32(101, d.data());
        d[4] = r.flags;
        d[13] = r.flags;
        wire.a.deliver(d, wire.b.address, 0);
        status_ptr s = make_status();
        u8 buffer[64];
        c->largest_buffer = sizeof buffer;
        u32 n = 0;
        EXPECT_EQ(c->ops.op_receive(c.get(), 64, buffer, 1, &n, 0, s.get()), r.rc) << int(r.flags);
        EXPECT_EQ(s->primary.index, r.message);
        // A datagram that ends the stream must not show up as a duplicate in the statistics.
        EXPECT_EQ(c->dg_state->own_duplicates, 0u);
    }
}

TEST(StreamEnding, ReceiveTimesOutWithItsOwnTimeout) {
    fault_wire wire(1);
    comm_ptr c = make_stream(PROTOCOL_UDP, STREAM_UNICAST);
    wire.attach(c.get(), &wire.a);
    c->dg_state->timers_applied = 1;
    // The fourth value, 50, is the receive time-out in this mode. It differs from the other
    // timers, so the message text below shows which one was used.
    c->ops.op_set_timers(c.get(), 5200, 4000, 150, 50, 1);
    status_ptr s = make_status();
    u8 buffer[64];
    c->largest_buffer = sizeof buffer;
    u32 n = 0;
    // The call returns the general error while the status carries the communication failure. The
    // service mode reports the same silence as TVN_RC_TIMEOUT.
    EXPECT_EQ(c->ops.op_receive(c.get(), 64, buffer, 1, &n, 0, s.get()), TVN_RC_ERROR);
    EXPECT_EQ(s->return_code, TVN_RC_COMM_FAILURE);
    EXPECT_EQ(s->primary.index, 216u);
    EXPECT_EQ(replacement(s->primary, 0), "50");
}

TEST(StreamStart, MarkerStartsTheTimersAndIsNotDelivered) {
    fault_wire wire(1);
    comm_ptr c = make_stream(PROTOCOL_UDP, STREAM_UNICAST);
    wire.attach(c.get(), &wire.a);
    timer_desc* whole = timer_create();
    c->whole_test_timer = whole;
    // A request that the first datagram of the stream uses up: the receive starts the timer and
    // sets this back to 0.
    c->start_whole_test_timer = 1;
    std::vector<u8> marker(9 + 5, 0);
    marshal_put_u32(100, marker.data());
    // The marker flag stands in the header and again in the last payload byte, as in the end
    // datagrams.
    marker[4] = marker[13] = 0x08;
    std::vector<u8> data(9 + 3, 0);
    marshal_put_u32(101, data.data());
    data[4] = 0x80;
    wire.a.deliver(marker, wire.b.address, 0);
    wire.a.deliver(data, wire.b.address, 0);
    status_ptr s = make_status();
    u8 buffer[64];
    c->largest_buffer = sizeof buffer;
    u32 n = 0;
    // A single call has to pass over the marker and return the data datagram behind it, whose 12
    // bytes leave 3 after the header.
    ASSERT_EQ(c->ops.op_receive(c.get(), 64, buffer, 1, &n, 0, s.get()), TVN_RC_OKAY);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(c->start_whole_test_timer, 0);
    EXPECT_EQ(whole->state, TIMER_STATE_RUNNING);
    // Detached before the timer is destroyed, so the connection does not keep a pointer to it when
    // it is freed itself.
    c->whole_test_timer = nullptr;
    timer_destroy(whole);
}

// ---------------------------------------------------------------------------
// The service mode on a real socket against a bare UDP peer.

TEST(StreamService, BarePayloadsBothWaysAndTheSenderIsAdopted) {
    comm_ptr c = make_stream(PROTOCOL_UDP, STREAM_SERVICE);
    comm_set_server_program(c.get(), "0");
    status_ptr s = make_status();
    ASSERT_EQ(c->ops.op_listen(c.get(), nullptr, s.get()), TVN_RC_OKAY);
    fd_guard peer(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(c->port_number);
    // The peer sends five bare bytes with no header, and the receive below returns the same five:
    // this mode adds and expects no framing.
    ASSERT_EQ(::sendto(peer.fd, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
    u8 buffer[64];
    c->largest_buffer = sizeof buffer;
    u32 n = 0;
    ASSERT_EQ(c->ops.op_receive(c.get(), 64, buffer, 1, &n, 0, s.get()), TVN_RC_OKAY);
    EXPECT_EQ(std::string(buffer, buffer + n), "hello");
    EXPECT_STREQ(comm_get_partner(c.get()), "127.0.0.1");
    // The answer goes back to where the request came from.
    ASSERT_EQ(c->ops.op_send(c.get(), 4, "back", 0, s.get()), TVN_RC_OKAY);
    pollfd p{peer.fd, POLLIN, 0};
    // Bounds the wait for the answer, so a reply sent elsewhere fails here instead of blocking the
    // recv.
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    char got[16];
    ASSERT_EQ(::recv(peer.fd, got, sizeof got, 0), 4);
    EXPECT_EQ(std::string(got, 4), "back");
    // Silence is a time-out of its own kind in this mode.
    c->dg_state->timers_applied = 1;
    // The fourth value is the receive time-out, shortened to 100 ms so the silent wait ends soon.
    c->ops.op_set_timers(c.get(), 5200, 4000, 150, 100, 1);
    c->dg_state->effective[COMMDG_TIMER_STREAM_WAIT] = 100;
    status_ptr t = make_status();
    EXPECT_EQ(c->ops.op_receive(c.get(), 64, buffer, 1, &n, 0, t.get()), TVN_RC_TIMEOUT);
    EXPECT_EQ(t->primary.index, 216u);
}

// In service mode a record is one datagram, from whichever sender: a datagram
// that claims more bytes than it carries is refused on its own, never joined
// with the next sender's bytes; each record comes with the kernel's stamp.
TEST(StreamService, ARecordIsOneDatagramWithTheKernelsReceiveStamp) {
    comm_ptr c(comm_create());
    c->streaming_mode = STREAM_SERVICE;  // before the protocol: the service mode needs no offer
    // The offer is a setting of the whole test program, so it is taken away just for setting the
    // protocol and then given back for the tests that follow.
    datagram_set_offered(false);
    status_ptr s = make_status();
    ASSERT_EQ(comm_set_protocol(c.get(), PROTOCOL_UDP, s.get()), TVN_RC_OKAY);
    datagram_set_offered(true);
    comm_set_server_program(c.get(), "0");
    c->port->bind_kind = PORT_BIND_CLOCK_SYNC;
    ASSERT_EQ(c->ops.op_connect(c.get(), s.get()), TVN_RC_OKAY);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // Reads the port from the socket itself. It is already in network byte order, so it is copied
    // into the peer's target address without htons.
    ASSERT_EQ(::getsockname(c->data_socket, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    fd_guard peer(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = bound.sin_port;
    // Reads the realtime clock in nanoseconds, the clock the kernel's receive stamps are taken
    // from; a monotonic time could not be compared with them.
    auto wall_ns = [] {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return static_cast<u64>(now.tv_sec) * 1000000000ull + static_cast<u64>(now.tv_nsec);
    };
    const u64 before = wall_ns();
    // The first two bytes are the record's length, high byte first and counting themselves. This
    // one claims 9 but carries 5, while the next claims the 5 it has.
    const u8 claims_more[] = {0x00, 0x09, 0x3A, 'a', 'b'};
    const u8 whole[] = {0x00, 0x05, 0x3A, 'c', 'd'};
    ASSERT_EQ(::sendto(peer.fd, claims_more, sizeof claims_more, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
    // Both datagrams are queued before the first read, so a reader that went on to fill the 4
    // missing bytes would find them in this one.
    ASSERT_EQ(::sendto(peer.fd, whole, sizeof whole, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
    u8 record[64] = {};
    u32 n = 0;
    EXPECT_EQ(c->ops.op_receive_record(c.get(), record, sizeof record, &n, s.get()), TVN_RC_PROTOCOL_ERROR);
    EXPECT_EQ(s->primary.index, MSG_MALFORMED_RECORD);
    status_ptr t = make_status();
    // The refusal used up just the bad datagram: the connection stays usable and the next record
    // arrives whole.
    ASSERT_EQ(c->ops.op_receive_record(c.get(), record, sizeof record, &n, t.get()), TVN_RC_OKAY);
    const u64 after = wall_ns();
    ASSERT_EQ(n, 5u);
    EXPECT_EQ(std::memcmp(record, whole, 5), 0);
    EXPECT_STREQ(comm_get_partner(c.get()), "127.0.0.1");
    // Stamped by the kernel between the send and the read.
    EXPECT_GE(c->receive_stamp_ns, before);
    EXPECT_LE(c->receive_stamp_ns, after);
}
