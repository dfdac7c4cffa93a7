// Reliable datagram protocol over the fault-injecting wire: bulk transfers
// verified under loss, duplication, reordering and damage; the engine's
// answers to hand-made datagrams; endings, records, timers and windows.
#include <algorithm>
#include <chrono>
#include <thread>
#include "comm/datagram.h"
#include "comm/datagram_clock.h"
#include "comm/datagram_state.h"
#include "comm/reliable_datagram.h"
#include "comm/test_data.h"
#include "comm/transfer.h"
#include "bulk_transfer.h"
#include "comm_fixture.h"
#include "fault_wire.h"
#include "test_data_fixture.h"
#include "foundation/marshal.h"

namespace {
// Builds a UDP connection and hooks it to one end of the wire. Tests declare the wire before the
// connection, so the connection is destroyed first, while the wire still exists.
comm_ptr make_reliable(fault_wire& wire, fault_end* end, bool timestamps = false) {
    comm_ptr c(comm_create());
    status_ptr s = make_status();
    EXPECT_EQ(comm_set_protocol(c.get(), PROTOCOL_UDP, s.get()), TVN_RC_OKAY);
    // The flag decides the header the tests build for this connection: 9 bytes without timestamps,
    // 17 with them, the extra 8 holding the send time at offset 9.
    c->dg_timestamps = timestamps ? 1 : 0;
    wire.attach(c.get(), end);
    return c;
}


// A datagram as a partner would send it.
std::vector<u8> datagram(u32 sequence, u8 flags, const std::string& payload = "", u32 header = 9) {
    // The header starts as zeros, so whatever a test does not set stays 0: the resend count in
    // bytes 5 and 6, and the send time of a 17-byte header. A partner's first datagram on a new
    // connection has sequence 101, and tests count on from there.
    std::vector<u8> d(header, 0);
    marshal_put_u32(sequence, d.data());
    // The tests use 0x80 for data, 0x01 for an acknowledgement, 0x02 for a flush, 0x04 for a
    // close, and 0x88 (data plus 0x08) for a sleep announcement.
    d[4] = flags;
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

// Four marshalled bytes, used as the payload of a sleep announcement, which is a time in
// milliseconds.
std::vector<u8> u32_payload(u32 v) {
    std::vector<u8> p(4);
    marshal_put_u32(v, p.data());
    return p;
}

// What an end sent that is still queued at its peer, oldest first.
std::vector<std::vector<u8>> take_sent(fault_end& peer) {
    // Copy and clear happen under one lock, so a datagram queued by another thread in between
    // cannot be cleared without being returned.
    std::lock_guard<std::mutex> g(peer.lock);
    std::vector<std::vector<u8>> out;
    for (auto& i : peer.queue) out.push_back(i.bytes);
    // Taking empties the queue, so a later call returns just what was sent since this one. Some
    // tests call it purely to discard earlier datagrams.
    peer.queue.clear();
    return out;
}

// One impairment setting for a bulk run. In the cases below the five numbers of a rule set are, in
// order, loss, duplication, reordering, the reordering delay in ms, and damage. Each direction has
// its own set.
struct BulkCase {
    const char* name;
    fault_rules forward, backward;
    u32 rto;
    // A one-sided expectation: true demands at least one resend, false demands nothing, because a
    // resend there is allowed but not certain.
    bool expect_retransmissions;
};

// The transfer's own result together with the resends counted at both ends.
struct BulkOutcome {
    bulk_outcome result;
    u32 retransmissions = 0;
};

// Runs one transfer between two connections that share a wire. The wire's argument speeds up time:
// at 100, a 4000 ms time-out lasts 40 ms.
BulkOutcome run_bulk(const BulkCase& c, u32 total, u32 piece) {
    fault_wire wire(100);
    wire.a.out = c.forward;
    wire.b.out = c.backward;
    comm_ptr sender = make_reliable(wire, &wire.a);
    comm_ptr receiver = make_reliable(wire, &wire.b);
    BulkOutcome out;
    // The callbacks lend raw pointers and ownership stays here, so both connections are still
    // alive when their counters are read below.
    out.result = run_reliable_bulk([&] { return receiver.get(); }, [&] { return sender.get(); }, c.rto, total, piece);
    // Both ends are summed because the loss or damage may hit either direction, and either end may
    // be the one that resends.
    out.retransmissions = sender->dg_state->own_retransmissions + receiver->dg_state->own_retransmissions;
    return out;
}
}  // namespace

class ReliableBulk : public ::testing::TestWithParam<BulkCase> {};

TEST_P(ReliableBulk, DataArriveWholeAndVerifiedAndBothEndsSucceed) {
    const BulkCase& c = GetParam();
    auto started = std::chrono::steady_clock::now();
    // 300000 is not a multiple of 1400: 214 pieces make 299600 bytes and leave 400, so the total
    // does not end on a piece boundary.
    BulkOutcome run = run_bulk(c, 300 * 1000, 1400);
    const bulk_outcome& out = run.result;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(out.verified);
    EXPECT_EQ(out.sender, TVN_RC_OKAY) << out.sender_message;
    EXPECT_EQ(out.receiver, TVN_RC_OKAY) << out.receiver_message;
    // 217 is the message of a sender that used up its retries and 216 that of a receiver that
    // waited in vain. Neither end may have given up, even under loss.
    for (u32 message : {out.sender_message, out.receiver_message}) {
        EXPECT_NE(message, 216u);
        EXPECT_NE(message, 217u);
    }
    if (c.expect_retransmissions) {
        EXPECT_GT(run.retransmissions, 0u);
    }
    // This is real time. At a speed of 100 the default give-up time of 600000 ms takes 6 seconds,
    // so the limit leaves room for slow machines but still catches a transfer that hangs.
    EXPECT_LT(seconds, 30.0);
}

// Duplicated and reordered traffic loses nothing, so those cases do not require a resend; lost or
// damaged datagrams do. The last case shortens the time-out to 200 ms, which is 2 ms of real time
// here. The case name becomes part of the test name, so it must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Impairments, ReliableBulk,
    ::testing::Values(BulkCase{"Clean", {}, {}, 4000, false},
                      BulkCase{"Loss5", {5, 0, 0, 0, 0}, {5, 0, 0, 0, 0}, 4000, true},
                      BulkCase{"Duplicate5", {0, 5, 0, 0, 0}, {0, 5, 0, 0, 0}, 4000, false},
                      BulkCase{"Reorder25With10ms", {0, 0, 25, 10, 0}, {0, 0, 25, 10, 0}, 4000, false},
                      BulkCase{"Damaged", {0, 0, 0, 0, 3}, {0, 0, 0, 0, 3}, 4000, true},
                      BulkCase{"Loss2WithRto200", {2, 0, 0, 0, 0}, {2, 0, 0, 0, 0}, 200, true}),
    [](const ::testing::TestParamInfo<BulkCase>& i) { return std::string(i.param.name); });

TEST(ReliableDatagram, OutOfOrderDataAreDeliveredInOrderAndDuplicatesAnswered) {
    fault_wire wire;
    comm_ptr c = make_reliable(wire, &wire.a);
    status_ptr s = make_status();
    // 103 overtakes 102 and must wait in the receive window until 102 fills the gap. Its second
    // copy lies last in the queue.
    for (u32 seq : {101u, 103u, 102u, 103u})
        wire.a.deliver(datagram(seq, 0x80, "d" + std::to_string(seq)), wire.b.address, 0);
    std::vector<u8> buffer(64);
    c->largest_buffer = 64;
    for (u32 seq : {101u, 102u, 103u}) {
        u32 n = 0;
        ASSERT_EQ(c->ops.op_receive(c.get(), 64, buffer.data(), 1, &n, 0, s.get()), TVN_RC_OKAY);
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + n), "d" + std::to_string(seq));
    }
    // Still zero: the receive for 102 read 103 and 102 from the wire, and 103 then came out of the
    // window, so its second copy has not been read yet.
    EXPECT_EQ(c->dg_state->own_duplicates, 0u);
    // The late copy of 103 is a duplicate: counted and answered with an ack.
    u32 n = 0;
    // 101 was delivered long ago, so this copy must be recognised by its number although its
    // payload differs. The next receive has to get past it and reach 104.
    wire.a.deliver(datagram(101, 0x80, "again"), wire.b.address, 0);
    wire.a.deliver(datagram(104, 0x80, "d104"), wire.b.address, 0);
    ASSERT_EQ(c->ops.op_receive(c.get(), 64, buffer.data(), 1, &n, 0, s.get()), TVN_RC_OKAY);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + n), "d104");
    EXPECT_GE(c->dg_state->own_duplicates, 1u);
    bool acked = false;
    // Nine bytes with exactly the acknowledgement flag is a bare acknowledgement. One among all
    // the datagrams sent is enough.
    for (auto& d : take_sent(wire.b)) acked |= d.size() == 9 && d[4] == 0x01;
    EXPECT_TRUE(acked);
}

TEST(ReliableDatagram, HeldDatagramsKeepTheirOwnPayloadWhileTheBufferIsReused) {
    fault_wire wire;
    comm_ptr c = make_reliable(wire, &wire.a);
    status_ptr s = make_status();
    // Received while waiting (into the connection's own buffer), delivered later.
    wire.a.deliver(datagram(101, 0x80, "AAAA"), wire.b.address, 0);
    wire.a.deliver(datagram(102, 0x80, "BBBBBB"), wire.b.address, 0);
    // The flush takes the slot after the two data datagrams and is what ends the wait below.
    wire.a.deliver(datagram(103, 0x02), wire.b.address, 0);
    ASSERT_EQ(reliable_datagram_process_incoming(c.get(), COMMDG_WAIT_FLUSH, s.get()), TVN_RC_OKAY);
    std::vector<u8> buffer(64);
    // The payloads differ in bytes and length. If the first entry still pointed into the shared
    // buffer, it would not read AAAA once the second datagram had overwritten that buffer.
    for (const char* want : {"AAAA", "BBBBBB"}) {
        u32 n = 0;
        ASSERT_EQ(reliable_datagram_receive_data(c.get(), buffer.data(), 64, 64, &n, s.get()), TVN_RC_OKAY);
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + n), want);
    }
    // A held payload larger than the caller's buffer is refused, never copied past it.
    fault_wire w2;
    comm_ptr d = make_reliable(w2, &w2.a);
    // 102 comes first, so its 40 bytes are held while the receive below returns the one byte of
    // 101.
    w2.a.deliver(datagram(102, 0x80, std::string(40, 'x')), w2.b.address, 0);
    w2.a.deliver(datagram(101, 0x80, "y"), w2.b.address, 0);
    u32 n = 0;
    ASSERT_EQ(reliable_datagram_receive_data(d.get(), buffer.data(), 64, 64, &n, s.get()), TVN_RC_OKAY);
    EXPECT_EQ(n, 1u);
    // A fresh status, so that message 205 can only come from the call with the 8-byte limit.
    status_ptr small = make_status();
    EXPECT_EQ(reliable_datagram_receive_data(d.get(), buffer.data(), 8, 8, &n, small.get()), TVN_RC_INVALID_VALUE);
    EXPECT_EQ(small->primary.index, 205u);
}

TEST(ReliableDatagram, ResendsCarryTheBytesFirstSentNotTheReusedBuffer) {
    fault_wire wire(1000);
    comm_ptr c = make_reliable(wire, &wire.a);
    status_ptr s = make_status();
    char buffer[5] = "XXXX";
    ASSERT_EQ(c->ops.op_send(c.get(), 4, buffer, 0, s.get()), TVN_RC_OKAY);
    // The caller overwrites its buffer while the datagram is still unacknowledged. The send window
    // must therefore hold its own copy of the payload.
    std::memcpy(buffer, "YYYY", 4);
    // Called directly, so the resend happens at once and the test needs no time-out.
    ASSERT_EQ(reliable_datagram_retransmit(c.get(), s.get()), TVN_RC_OKAY);
    auto sent = take_sent(wire.b);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(std::string(sent[1].begin() + 9, sent[1].end()), "XXXX");
    EXPECT_EQ(marshal_get_u16(sent[1].data() + 5), 1u);  // the resend counts itself
}

// Test-data patterns outlive every resend, so the window points into them;
// a correlator prefix lies in scratch bytes that the next send rewrites.
TEST(ReliableDatagram, PatternSendsAreKeptInPlaceAndPrefixedSendsCopied) {
    for (bool prefixed : {false, true}) {
        fault_wire wire(1000);
        comm_ptr c = make_reliable(wire, &wire.a);
        status_ptr s = make_status();
        test_data_state_ptr state = make_test_data_state();
        ASSERT_EQ(test_data_load_datatype(state.get(), 2, s.get()), TVN_RC_OKAY);
        c->correlator_prefix = prefixed ? 1 : 0;
        // 100 bytes in buffers of 100 make one datagram, and no partner acknowledges it, so the
        // first window entry is the one this send created.
        ASSERT_EQ(transfer_send_data(c.get(), state.get(), 100, 2, DISTRIBUTION_CONSTANT, 100, 100, 0, s.get()),
                  TVN_RC_OKAY);
        const commdgwn_entry* kept = datagram_window_first(&c->dg_state->send_window);
        ASSERT_NE(kept, nullptr);
        // OWN_CALLER means that the entry points at the caller's bytes, OWN_COPY that the window
        // holds its own. Pointing into prefix scratch would let the next send change a pending
        // resend.
        EXPECT_EQ(kept->ownership, prefixed ? COMMDGWN_OWN_COPY : COMMDGWN_OWN_CALLER) << prefixed;
        EXPECT_EQ(c->send_buffers_stable, 0u);  // a later plain op_send is copied again
        // The resend carries what the first send carried.
        ASSERT_EQ(reliable_datagram_retransmit(c.get(), s.get()), TVN_RC_OKAY);
        auto sent = take_sent(wire.b);
        ASSERT_EQ(sent.size(), 2u);
        // The comparison starts behind the 9-byte header, because the resend count in the header
        // differs between the two datagrams.
        EXPECT_TRUE(std::equal(sent[0].begin() + 9, sent[0].end(), sent[1].begin() + 9, sent[1].end()));
    }
}

TEST(ReliableDatagram, SenderGivesUpInTheRoundAfterTheRetryLimit) {
    fault_wire wire(20000);
    comm_ptr c = make_reliable(wire, &wire.a);
    status_ptr s = make_status();
    ASSERT_EQ(c->ops.op_send(c.get(), 4, "data", 0, s.get()), TVN_RC_OKAY);
    // Nothing answers, so waiting for the confirmation resends until the retries run out. The call
    // returns the general error, while the status holds the communication failure.
    EXPECT_EQ(c->ops.op_receive_confirm(c.get(), s.get()), TVN_RC_ERROR);
    EXPECT_EQ(s->return_code, TVN_RC_COMM_FAILURE);
    EXPECT_EQ(s->primary.index, 217u);
    // The reported time is the default time-out times the default retry count: 4000 ms x 150 =
    // 600000 ms. At a speed of 20000 this takes about 30 ms.
    EXPECT_EQ(replacement(s->primary, 0), "600000");
    EXPECT_EQ(c->dg_state->own_retransmissions, 150u);
}

TEST(ReliableDatagram, ReceiverWithNothingOutstandingGivesUp) {
    fault_wire wire(20000);
    comm_ptr c = make_reliable(wire, &wire.a);
    status_ptr s = make_status();
    u8 buffer[16];
    c->largest_buffer = sizeof buffer;
    u32 n = 0;
    // This end has sent nothing, so there is nothing to resend. It waits for the same 600000 ms
    // but reports 216 instead of the sender's 217.
    EXPECT_EQ(c->ops.op_receive(c.get(), 16, buffer, 1, &n, 0, s.get()), TVN_RC_ERROR);
    EXPECT_EQ(s->primary.index, 216u);
    EXPECT_EQ(replacement(s->primary, 0), "600000");
}

TEST(ReliableDatagram, ZeroTimerWordsMeanTheDefaults) {
    fault_wire wire(20000);
    comm_ptr c = make_reliable(wire, &wire.a);
    // Marks the timers as already applied, so that the values set below count at once and not only
    // after a first acknowledgement.
    c->dg_state->timers_applied = 1;
    // The arguments are window bytes, time-out, retry count, stream wait and TTL. The two zeros
    // select a time-out of 4000 ms and 150 retries.
    c->ops.op_set_timers(c.get(), 5200, 0, 0, 120000, 1);
    EXPECT_EQ(reliable_datagram_rto(c->dg_state), 4000u);
    EXPECT_EQ(reliable_datagram_retry(c->dg_state), 150u);
    // The give-up time comes from both values. Multiplied in 32 bits these two would wrap to 1,
    // and the connection would give up almost at once.
    c->ops.op_set_timers(c.get(), 5200, 0xFFFFFFFFu, 0xFFFFFFFFu, 120000, 1);
    EXPECT_EQ(reliable_datagram_give_up_ms(c->dg_state), 0x7FFFFFFFu);  // saturated, not wrapped
}

TEST(ReliableDatagram, SleepAnnouncementIsAcknowledgedReturnsNoBytesAndIsCapped) {
    fault_wire wire;
    comm_ptr c = make_reliable(wire, &wire.a);
    status_ptr s = make_status();
    u8 buffer[16];
    c->largest_buffer = sizeof buffer;
    for (u32 announced : {2000u, 0xFFFFFFFFu}) {
        // Both announcements arrive on one connection, so the second needs the next sequence
        // number; a repeated 101 would count as a duplicate.
        u32 seq = announced == 2000u ? 101 : 102;
        std::vector<u8> p = u32_payload(announced);
        wire.a.deliver(datagram(seq, 0x88, std::string(p.begin(), p.end())), wire.b.address, 0);
        // Starts at 99 so that the zero checked below must have been written by the receive.
        u32 n = 99;
        ASSERT_EQ(c->ops.op_receive(c.get(), 16, buffer, 1, &n, 0, s.get()), TVN_RC_OKAY);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(c->dg_state->wait_mode, COMMDG_MODE_PARTNER_SLEEPING);
        // The partner's value is limited before use: 0xFFFFFFFF ms would be a wait of almost 50
        // days.
        EXPECT_EQ(c->dg_state->wait_time, std::min(announced, COMMDG_MAX_PARTNER_SLEEP_MS));
        auto sent = take_sent(wire.b);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back()[4], 0x01);
        EXPECT_EQ(marshal_get_u32(sent.back().data()), seq);
    }
}

// The forward distance modulo 65536 decides whether a value is taken. From 65530 to 3 it is 9, so
// the value is taken and counts one wrap. From 100, a distance of 16384 is still accepted and
// 16385 is not. A step back from 100 to 50 is a distance of 65486 and leaves both outputs
// unchanged.
TEST(ReliableDatagram, PartnerCounterWrapsAreExtended) {
    struct row {
        u16 last, value;
        u16 want_last, want_wraps;
    } rows[] = {{65530, 3, 3, 1}, {100, 16484, 16484, 0}, {100, 16485, 100, 0}, {100, 50, 100, 0},
                {60000, 60001, 60001, 0}, {60000, 20000, 60000, 0}};
    for (const row& r : rows) {
        u16 last = r.last, wraps = 0;
        reliable_datagram_extend_counter(r.value, &last, &wraps);
        EXPECT_EQ(last, r.want_last) << r.last << " " << r.value;
        EXPECT_EQ(wraps, r.want_wraps) << r.last << " " << r.value;
    }
}

struct DamagedCase {
    const char* name;
    std::vector<u8> bytes;
};

class ReliableDamaged : public ::testing::TestWithParam<DamagedCase> {};

// Short or contradictory datagrams from the partner are dropped and counted;
// the datagram after them arrives as if they never had.
TEST_P(ReliableDamaged, IsDroppedCountedAndTheStreamGoesOn) {
    fault_wire wire;
    // Timestamps are on, so data need a 17-byte header and more kinds of short datagram become
    // possible.
    comm_ptr c = make_reliable(wire, &wire.a, true);
    status_ptr s = make_status();
    wire.a.deliver(GetParam().bytes, wire.b.address, 0);
    // Uses 101 although some damaged cases carried it too. Had a dropped datagram claimed that
    // slot, this one would be taken for a duplicate and never delivered.
    wire.a.deliver(datagram(101, 0x80, "good", 17), wire.b.address, 0);
    u8 buffer[32];
    c->largest_buffer = sizeof buffer;
    u32 n = 0;
    ASSERT_EQ(c->ops.op_receive(c.get(), 32, buffer, 1, &n, 0, s.get()), TVN_RC_OKAY);
    EXPECT_EQ(std::string(buffer, buffer + n), "good");
    EXPECT_EQ(c->comm_desc::dropped_malformed, 1u);
    // Matters for the sleep case: an announcement without its full value must not put the
    // connection into the sleeping mode.
    EXPECT_EQ(c->dg_state->wait_mode, COMMDG_MODE_NORMAL);
}

// Eight bytes are one short of the smallest header. Eleven bytes hold a 9-byte header and two
// more, but data here need 17. The empty case has a full header and no payload, and the sleep case
// brings two of the four bytes of its time.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReliableDamaged,
    ::testing::Values(DamagedCase{"OneByte", {0x80}},
                      DamagedCase{"EightBytes", std::vector<u8>(8, 0)},
                      DamagedCase{"ElevenByteData", datagram(101, 0x80, "xx", 9)},
                      DamagedCase{"EmptyData", datagram(101, 0x80, "", 17)},
                      DamagedCase{"SleepWithoutItsValue", datagram(101, 0x88, "ab", 17)}),
    [](const ::testing::TestParamInfo<DamagedCase>& i) { return std::string(i.param.name); });

TEST(ReliableDatagram, NineByteCloseReachesAConnectionWithTimestamps) {
    fault_wire wire;
    comm_ptr c = make_reliable(wire, &wire.a, true);
    status_ptr s = make_status();
    // Unlike data, a close is accepted with the short 9-byte header even where timestamps are on.
    // If it were dropped as malformed, this end would wait until its give-up time.
    wire.a.deliver(datagram(101, 0x04), wire.b.address, 0);
    u8 buffer[32];
    c->largest_buffer = sizeof buffer;
    u32 n = 0;
    EXPECT_EQ(c->ops.op_receive(c.get(), 32, buffer, 1, &n, 0, s.get()), TVN_RC_COMM_FAILURE);
    EXPECT_EQ(s->primary.index, 245u);
    EXPECT_EQ(c->dg_state->partner_closed, 1);
}

TEST(ReliableDatagram, CloseSendsThreeCloseDatagramsAndNoneAfterThePartnerClosed) {
    fault_wire wire;
    comm_ptr c = make_reliable(wire, &wire.a);
    status_ptr s = make_status();
    ASSERT_EQ(c->ops.op_send(c.get(), 4, "data", 0, s.get()), TVN_RC_OKAY);
    take_sent(wire.b);
    // Disconnecting puts nothing on the wire; the close datagrams come from op_close.
    ASSERT_EQ(c->ops.op_disconnect(c.get(), s.get()), TVN_RC_OKAY);
    EXPECT_TRUE(take_sent(wire.b).empty());
    c->ops.op_close(c.get());
    auto sent = take_sent(wire.b);
    ASSERT_EQ(sent.size(), 3u);
    for (auto& d : sent) {
        EXPECT_EQ(d[4], 0x04);
        // The data took 101, so the close takes the next number, and all three copies carry the
        // same one.
        EXPECT_EQ(marshal_get_u32(d.data()), 102u);
    }
    // Set by hand to stand for a close received from the partner. There is then no one left to
    // tell, so a further close must stay silent.
    c->dg_state->partner_closed = 1;
    c->ops.op_close(c.get());
    EXPECT_TRUE(take_sent(wire.b).empty());
}

TEST(ReliableDatagram, RecordsAreReassembledAndNeverWrittenPastTheirTotal) {
    fault_wire wire;
    comm_ptr sender = make_reliable(wire, &wire.a);
    comm_ptr receiver = make_reliable(wire, &wire.b);
    status_ptr s = make_status();
    std::vector<u8> record(12000);
    // A record begins with its own total length in two bytes, high byte first, and the total
    // includes those two bytes.
    marshal_put_u16(12000 & 0xFFFF, record.data());
    for (u32 i = 2; i < record.size(); ++i) record[i] = bulk_pattern(i);
    sender->dg_state->receive_window.size = 4;
    ASSERT_EQ(sender->ops.op_send(sender.get(), 12000, record.data(), 0, s.get()), TVN_RC_OKAY);
    // The buffer is larger than the record, so the length checked below must come from the
    // record's prefix and not from the buffer size.
    std::vector<u8> got(16000);
    u32 length = 0;
    ASSERT_EQ(receiver->ops.op_receive_record(receiver.get(), got.data(), 16000, &length, s.get()), TVN_RC_OKAY);
    EXPECT_EQ(length, 12000u);
    EXPECT_TRUE(std::equal(record.begin(), record.end(), got.begin()));

    // The first row claims 0x1000 = 4096 bytes for a 64-byte buffer. The second claims 4 bytes but
    // brings 8. The third ends inside the two-byte length.
    struct row {
        const char* name;
        std::vector<u8> first;
        u32 buffer_size;
    } rows[] = {{"TotalAboveBuffer", {0x10, 0x00, 1, 2, 3}, 64},
                {"PayloadPastTotal", {0x00, 0x04, 1, 2, 3, 4, 5, 6}, 64},
                {"OneByte", {0x05}, 64}};
    u32 seq = 100 + 2;  // two datagrams delivered above
    for (const row& r : rows) {
        fault_wire w2;
        comm_ptr c = make_reliable(w2, &w2.a);
        (void)seq;
        w2.a.deliver(datagram(101, 0x80, std::string(r.first.begin(), r.first.end())), w2.b.address, 0);
        // The 16 bytes behind the stated buffer size are filled with 0xEE and checked afterwards,
        // so a write past the limit shows up even though the memory belongs to the vector.
        std::vector<u8> out(r.buffer_size + 16, 0xEE);
        status_ptr bad = make_status();
        EXPECT_EQ(c->ops.op_receive_record(c.get(), out.data(), r.buffer_size, &length, bad.get()),
                  TVN_RC_PROTOCOL_ERROR) << r.name;
        EXPECT_EQ(bad->primary.index, 124u) << r.name;
        for (u32 i = r.buffer_size; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << r.name;
    }
}

TEST(ReliableDatagram, TimersTakeFullEffectAtTheFirstAcknowledgement) {
    fault_wire wire;
    comm_ptr c = make_reliable(wire, &wire.a);
    status_ptr s = make_status();
    c->ops.op_set_timers(c.get(), 9000, 100, 7, 1000, 3);
    // Window and TTL apply at once, but time-out and retry count keep their defaults until the
    // partner has answered. Until then the stream wait is the larger of old and new: 120000
    // against 1000.
    EXPECT_EQ(c->dg_state->effective[COMMDG_TIMER_WINDOW], 9000u);
    EXPECT_EQ(c->dg_state->effective[COMMDG_TIMER_RTO], 4000u);
    EXPECT_EQ(c->dg_state->effective[COMMDG_TIMER_RETRY], 150u);
    EXPECT_EQ(c->dg_state->effective[COMMDG_TIMER_STREAM_WAIT], 120000u);  // the larger one
    EXPECT_EQ(c->dg_state->effective[COMMDG_TIMER_TTL], 3u);
    ASSERT_EQ(c->ops.op_send(c.get(), 4, "data", 0, s.get()), TVN_RC_OKAY);
    // Acknowledges sequence 101, the datagram just sent. Reading it in op_receive_confirm is what
    // switches the remaining timers over.
    wire.a.deliver(datagram(101, 0x01), wire.b.address, 0);
    ASSERT_EQ(c->ops.op_receive_confirm(c.get(), s.get()), TVN_RC_OKAY);
    EXPECT_EQ(c->dg_state->effective[COMMDG_TIMER_RTO], 100u);
    EXPECT_EQ(c->dg_state->effective[COMMDG_TIMER_RETRY], 7u);
    EXPECT_EQ(c->dg_state->effective[COMMDG_TIMER_STREAM_WAIT], 1000u);
}

TEST(ReliableDatagram, SendWindowIsSizedFromTheWindowBytes) {
    fault_wire wire;
    comm_ptr c = make_reliable(wire, &wire.a);
    // The window counts datagrams, so smaller buffers need more slots: 4 at 1400 bytes, 6 at 1000.
    // Nothing has been sent yet, so the window is empty when it is resized.
    c->ops.op_set_send_window(c.get(), 1400);
    EXPECT_EQ(c->dg_state->send_window.size, 4u);
    c->ops.op_set_send_window(c.get(), 1000);
    EXPECT_EQ(c->dg_state->send_window.size, 6u);
}

TEST(ReliableDatagram, SleepIsAnnouncedAndThePartnerWaitsWithoutResending) {
    // Runs at normal speed, because the sleep is measured against the real clock below.
    fault_wire wire(1);
    comm_ptr sleeper = make_reliable(wire, &wire.a);
    comm_ptr partner = make_reliable(wire, &wire.b);
    u32 received = 99;
    tvn_rc partner_rc = 99;
    // The partner needs its own thread, since it has to receive and acknowledge the announcement
    // while op_sleep is running. Its results are read after the join, so they need no lock.
    std::thread other([&] {
        status_ptr s = make_status();
        u8 buffer[64];
        partner->largest_buffer = sizeof buffer;
        partner_rc = partner->ops.op_receive(partner.get(), 64, buffer, 1, &received, 0, s.get());
    });
    status_ptr s = make_status();
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(sleeper->ops.op_sleep(sleeper.get(), 300, s.get()), TVN_RC_OKAY);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(290));
    other.join();
    EXPECT_EQ(partner_rc, TVN_RC_OKAY);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(partner->dg_state->wait_mode, COMMDG_MODE_PARTNER_SLEEPING);
    EXPECT_EQ(sleeper->dg_state->own_retransmissions, 0u);
    EXPECT_EQ(sleeper->dg_state->wait_mode, COMMDG_MODE_NORMAL);
}

namespace {
// The lambdas below capture nothing, so each table row passes its times and generation through
// these globals.
u64 g_partner_now = 0;
u32 g_generation = 0;
u64 g_external = 0;
datagram_clock_source fake_clock() {
    datagram_clock_source c{};
    c.now_us = [] { return g_partner_now; };
    c.generation = [] { return g_generation; };
    c.partner_time_us = [](const comm_desc*) { return g_partner_now; };
    c.external_time_us = [] { return g_external; };
    return c;
}
}  // namespace

TEST(ReliableDatagram, DelayStepReadsTheClockSeam) {
    fault_wire wire;
    comm_ptr c = make_reliable(wire, &wire.a, true);
    // Only the address is used, as a partner pointer that is not null.
    static int partner_entry;
    datagram_clock_source clock = fake_clock();
    // The clock source is process-wide, so the test removes it at the end; otherwise later tests
    // would run on the fake time.
    datagram_clock_install(&clock);
    struct row {
        const char* name;
        u8 selection;
        void* partner;
        u64 now, sent, external;
        u32 generation_then, generation_now;
        tvn_rc rc;
        u32 delay;
    } rows[] = {{"NoClockSelected", 0, nullptr, 9000000, 1000000, 0, 0, 0, TVN_RC_OKAY, 0},
                {"PartnerTime", 0, &partner_entry, 9000000, 1000000, 0, 0, 0, TVN_RC_OKAY, 8000},
                {"SentAfterNow", 0, &partner_entry, 1000000, 9000000, 0, 0, 0, TVN_RC_OKAY, 0},
                {"ClockRestarted", COMM_CLOCK_OWN, &partner_entry, 9000000, 1000000, 0, 1, 2, TVN_RC_COMM_FAILURE, 0},
                {"ExternalWithoutTime", COMM_CLOCK_EXTERNAL, nullptr, 0, 1000000, 0, 0, 0, TVN_RC_COMM_FAILURE, 0},
                {"External", COMM_CLOCK_EXTERNAL, nullptr, 0, 1000000, 3000000, 0, 0, TVN_RC_OKAY, 2000}};
    for (const row& r : rows) {
        c->clock_selection = r.selection;
        c->clock_partner = r.partner;
        c->clock_generation = r.generation_then;
        g_generation = r.generation_now;
        g_partner_now = r.now;
        g_external = r.external;
        std::vector<u8> d = datagram(101, 0x80, "x", 17);
        // Writes the send time in microseconds into the header at offset 9.
        marshal_put_u64(r.sent, d.data() + 9);
        commdgwn_entry e{};
        bool usable = false;
        status_ptr s = make_status();
        // Header and payload are passed as separate pointers, here 17 bytes apart in the same
        // vector.
        EXPECT_EQ(reliable_datagram_parse_header(c.get(), d.data(), d.data() + 17, static_cast<u32>(d.size()), &e,
                                                 &usable, s.get()),
                  r.rc)
            << r.name;
        if (r.rc != TVN_RC_OKAY) {
            EXPECT_EQ(s->primary.index, 359u) << r.name;
            continue;
        }
        // The delay is in milliseconds: (9000000 - 1000000) / 1000 = 8000. A send time later than
        // now gives 0 instead of wrapping. The rows share one connection, so that 0 must also
        // replace the 8000 of the row before.
        EXPECT_EQ(c->dg_state->delay, r.delay) << r.name;
    }
    datagram_clock_install(nullptr);
    EXPECT_EQ(datagram_clock_now(), 0u);  // no clock selected: time 0
    EXPECT_EQ(datagram_clock_partner_time(c.get()), 0u);
}

TEST(ReliableDatagram, RecordPiecesArrivingEarlyKeepTheirBytesOnABoundConnection) {
    fault_wire wire;
    comm_ptr c = make_reliable(wire, &wire.a);
    c->local_bind_flag = 1;  // test data would not be kept here; record bytes must be
    std::string record(30, 'r');
    record[0] = 0;
    record[1] = 30;
    for (u32 i = 2; i < 30; ++i) record[i] = static_cast<char>('a' + i % 26);
    wire.a.deliver(datagram(101, 0x80, record.substr(0, 10)), wire.b.address, 0);
    // The last third arrives before the middle one and has to be held until 102 is read. Without a
    // copy its bytes would be lost when 102 is received.
    wire.a.deliver(datagram(103, 0x80, record.substr(20, 10)), wire.b.address, 0);
    wire.a.deliver(datagram(102, 0x80, record.substr(10, 10)), wire.b.address, 0);
    std::vector<u8> got(64);
    u32 length = 0;
    status_ptr s = make_status();
    ASSERT_EQ(c->ops.op_receive_record(c.get(), got.data(), 64, &length, s.get()), TVN_RC_OKAY);
    ASSERT_EQ(length, 30u);
    EXPECT_EQ(std::string(got.begin(), got.begin() + 30), record);
}

TEST(ReliableDatagram, AtANormalEndE1AnswersResentFlushesUntilTheyStop) {
    // Time-outs run at a fifth: the default time-out of 4000 ms takes 800 ms.
    struct row {
        const char* name;
        u32 resend_ms;  // when E2's flush comes again
    } rows[] = {{"OneTimeOutLater", 800},
                // E2's first resend was lost as well: its second comes two time-outs on.
                {"AfterALostResend", 1600}};
    for (const row& r : rows) {
        fault_wire wire(5);
        comm_ptr c = make_reliable(wire, &wire.a);
        status_ptr s = make_status();
        ASSERT_EQ(c->ops.op_send(c.get(), 4, "data", 0, s.get()), TVN_RC_OKAY);
        // The two directions number separately: this 101 acknowledges the data sent above, while
        // the 101 of the flush is the partner's own first datagram.
        wire.a.deliver(datagram(101, 0x01), wire.b.address, 0);
        wire.a.deliver(datagram(101, 0x02), wire.b.address, 0);
        // E2 did not hear the acknowledgement of its flush.
        wire.a.deliver(datagram(101, 0x02), wire.b.address, r.resend_ms);
        u32 flag = 0;
        // The flush must go on listening after its first answer. If it returned at once, the
        // second flush would find nobody to acknowledge it.
        ASSERT_EQ(c->ops.op_flush(nullptr, nullptr, c.get(), &flag, s.get()), TVN_RC_OKAY) << r.name;
        u32 flush_acks = 0;
        for (auto& d : take_sent(wire.b))
            if (d.size() == 9 && d[4] == 0x01 && marshal_get_u32(d.data()) == 101) ++flush_acks;
        // Exactly one acknowledgement for each of the two flushes; more would mean that they are
        // also sent unprompted.
        EXPECT_EQ(flush_acks, 2u) << r.name;
    }
}

TEST(ReliableDatagram, EarlyDataAreCopiedOnlyWhenTheirBytesMatter) {
    struct row {
        const char* name;
        u8 local_bind;
        bool script_checks;
        bool copied;
    } rows[] = {{"Unbound", 0, false, true}, {"BoundNoCheck", 1, false, false}, {"BoundChecking", 1, true, true}};
    // Copying is skipped in just one combination: the connection is bound and the script checks no
    // received data. Then the length is enough, and the copy would be wasted work.
    for (const row& r : rows) {
        fault_wire wire;
        comm_ptr c = make_reliable(wire, &wire.a);
        test_data_state script{};
        script.has_flagged_receive = r.script_checks ? 1 : 0;
        c->running_code = &script;
        c->local_bind_flag = r.local_bind;
        // 102 comes before 101, so it is still held in the window when the receive returns the
        // payload of 101.
        wire.a.deliver(datagram(102, 0x80, "later"), wire.b.address, 0);
        wire.a.deliver(datagram(101, 0x80, "first"), wire.b.address, 0);
        u8 buffer[32];
        c->largest_buffer = sizeof buffer;
        u32 n = 0;
        status_ptr s = make_status();
        ASSERT_EQ(c->ops.op_receive(c.get(), 32, buffer, 1, &n, 0, s.get()), TVN_RC_OKAY) << r.name;
        const commdgwn_entry* held = datagram_window_next_to_deliver(&c->dg_state->receive_window);
        ASSERT_NE(held, nullptr) << r.name;
        EXPECT_EQ(held->ownership == COMMDGWN_OWN_COPY, r.copied) << r.name;
        // The length must be right even where the bytes were not kept, since the receive still has
        // to report it.
        EXPECT_EQ(held->data_length, 5u) << r.name;
        // The script was declared after the connection and is destroyed first, so the pointer is
        // cleared before it can dangle.
        c->running_code = nullptr;
    }
}

TEST(ReliableDatagram, HeldDataAreAcknowledgedAfterHalfATimeOutOfSilence) {
    fault_wire wire(20000);
    comm_ptr c = make_reliable(wire, &wire.a);
    wire.a.deliver(datagram(101, 0x80, "one"), wire.b.address, 0);
    u8 buffer[32];
    c->largest_buffer = sizeof buffer;
    u32 n = 0;
    status_ptr s = make_status();
    ASSERT_EQ(c->ops.op_receive(c.get(), 32, buffer, 1, &n, 0, s.get()), TVN_RC_OKAY);
    EXPECT_TRUE(take_sent(wire.b).empty());  // in-order data are not acknowledged one by one
    // No more data come, so this receive runs into its give-up time. The half time-out of 2000 ms
    // passes on the way.
    EXPECT_EQ(c->ops.op_receive(c.get(), 32, buffer, 1, &n, 0, s.get()), TVN_RC_ERROR);
    auto sent = take_sent(wire.b);
    // One acknowledgement for the whole wait: it is not repeated in later rounds, because nothing
    // new has arrived.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][4], 0x01);
    EXPECT_EQ(marshal_get_u32(sent[0].data()), 101u);
}

TEST(ReliableDatagram, NewDataFromThePartnerAnswerEverythingSent) {
    fault_wire wire;
    comm_ptr c = make_reliable(wire, &wire.a);
    status_ptr s = make_status();
    ASSERT_EQ(c->ops.op_send(c.get(), 4, "req1", 0, s.get()), TVN_RC_OKAY);
    ASSERT_EQ(c->ops.op_send(c.get(), 4, "req2", 0, s.get()), TVN_RC_OKAY);
    EXPECT_EQ(datagram_window_held(&c->dg_state->send_window), 2u);
    // Carries no acknowledgement flag. A partner that answers with new data must have received the
    // requests, so both entries leave the send window and no resend follows.
    wire.a.deliver(datagram(101, 0x80, "resp"), wire.b.address, 0);
    u8 buffer[32];
    c->largest_buffer = sizeof buffer;
    u32 n = 0;
    ASSERT_EQ(c->ops.op_receive(c.get(), 32, buffer, 1, &n, 0, s.get()), TVN_RC_OKAY);
    EXPECT_EQ(datagram_window_held(&c->dg_state->send_window), 0u);
    EXPECT_EQ(c->dg_state->retransmission_rounds, 0u);
}

TEST(ReliableDatagram, HeaderOnlyDatagramShorterThanTheStampedHeaderCarriesNoData) {
    fault_wire wire;
    comm_ptr c = make_reliable(wire, &wire.a, true);
    // A 12-byte ack on a connection with 17-byte headers: all 12 bytes land in
    // the header buffer, and the payload buffer holds only what an earlier
    // datagram left there.
    std::vector<u8> header = datagram(101, COMMDG_FLAG_ACK, "", 9);
    // Three filler bytes behind the 9-byte header. They must not be taken for a payload of length
    // 3, which would be read from the stale payload buffer.
    header.resize(12, 0x55);
    std::vector<u8> stale(64, 0xEE);
    commdgwn_entry e{};
    bool usable = false;
    status_ptr s = make_status();
    ASSERT_EQ(reliable_datagram_parse_header(c.get(), header.data(), stale.data(), static_cast<u32>(header.size()),
                                             &e, &usable, s.get()),
              TVN_RC_OKAY);
    EXPECT_EQ(e.header_length, 9u);
    EXPECT_EQ(e.data_length, 0u);
    // With a null pointer nothing can later deliver the 0xEE bytes left in the payload buffer.
    EXPECT_EQ(e.data, nullptr);
}

TEST(ReliableDatagram, AFlushWhereDataWereDueEndsInATimeOutNotEndlessAcknowledgements) {
    fault_wire wire(100);
    comm_ptr c = make_reliable(wire, &wire.a);
    // Makes the short time-out and retry count below valid at once; no acknowledgement arrives in
    // this test to apply them.
    c->dg_state->timers_applied = 1;
    c->ops.op_set_timers(c.get(), 5200, 200, 3, 1000, 1);
    // The partner flushes while this end still reads: the flush holds the
    // next slot and carries no data, so nothing becomes deliverable.
    wire.a.deliver(datagram(101, COMMDG_FLAG_FLUSH), wire.b.address, 0);
    std::vector<u8> buffer(64);
    c->largest_buffer = 64;
    u32 n = 0;
    status_ptr s = make_status();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(c->ops.op_receive(c.get(), 64, buffer.data(), 1, &n, 0, s.get()), TVN_RC_ERROR);
    // The receiver's give-up message. The flush and the acknowledgements sent for it must not
    // count as progress, or the waiting time would start again without end.
    EXPECT_EQ(s->primary.index, 216u);
    // The give-up time is 3 x 201 ms, run a hundred times faster.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    // The partner heard acknowledgements meanwhile.
    EXPECT_FALSE(take_sent(wire.b).empty());
}
