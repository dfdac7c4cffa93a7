// Test-data send and receive against a fake operation table: the parts each
// protocol send carries, the prefixes, the bursts of a send percentage, and
// sizes from a script that must be bounded, and a paced send that a stop
// ends early.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "comm/test_data.h"
#include "comm/test_data_fixture.h"
#include "comm/transfer.h"
#include "foundation/random.h"

namespace {

struct wire {
    std::vector<std::vector<u32>> sends;  // part lengths of each vector send
    std::vector<u8> bytes;
    std::vector<u8> markers;  // the connection's RTP marker at each send
    u32 largest_receive = 0;
    u32 receive_capacity = 0;
};
wire* g_wire = nullptr;

tvn_rc fake_send_vector(comm_desc* comm, const comm_vector_part* parts, u32 count, status_desc*) {
    g_wire->markers.push_back(comm->rtp_marker);
    std::vector<u32> lengths;
    for (u32 i = 0; i < count; ++i) {
        lengths.push_back(parts[i].length);
        const u8* p = static_cast<const u8*>(parts[i].pointer);
        g_wire->bytes.insert(g_wire->bytes.end(), p, p + parts[i].length);
    }
    g_wire->sends.push_back(lengths);
    return TVN_RC_OKAY;
}

tvn_rc fake_receive(comm_desc*, u32 wanted, void* buffer, u8, u32* got, u8, status_desc*) {
    if (wanted > g_wire->largest_receive) g_wire->largest_receive = wanted;
    std::memset(buffer, 0, wanted);  // writes all it was asked for: an overrun shows under ASan
    *got = wanted;
    return TVN_RC_OKAY;
}

struct Transfer : ::testing::Test {
    wire w;
    comm_desc* comm = nullptr;
    test_data_state_ptr state;
    status_desc* status = nullptr;
    void SetUp() override {
        g_wire = &w;
        status = status_create();
        status_set_location(status, STATUS_LOCATION_CLIENT);
        ASSERT_EQ(test_data_init(status), TVN_RC_OKAY);
        comm = comm_create();
        comm_protocol_ops ops{};
        ops.op_send_vector = fake_send_vector;
        ops.op_receive = fake_receive;
        comm_install_ops(comm, PROTOCOL_TCP, &ops);
        state = make_test_data_state();
        ASSERT_EQ(test_data_load_datatype(state.get(), 1, status), TVN_RC_OKAY);
    }
    void TearDown() override {
        state.reset();
        comm_destroy(comm);
        status_destroy(status);
    }
};

}  // namespace

TEST_F(Transfer, CorrelatorPrefixCountsInTheFirstSend) {
    struct row {
        u32 bytes;
        std::vector<u32> first_parts;
    } rows[] = {{10, {4, 6}}, {4, {4}}};
    for (const row& r : rows) {
        w.sends.clear();
        w.bytes.clear();
        state->correlator = 0x01020304;
        comm->correlator_prefix = 1;
        ASSERT_EQ(transfer_send_data(comm, state.get(), r.bytes, 1, DISTRIBUTION_CONSTANT, 100, 0, 0, status),
                  TVN_RC_OKAY);
        ASSERT_EQ(w.sends.size(), 1u);
        EXPECT_EQ(w.sends[0], r.first_parts);
        EXPECT_EQ(std::vector<u8>(w.bytes.begin(), w.bytes.begin() + 4), (std::vector<u8>{1, 2, 3, 4}));
        EXPECT_EQ(comm->correlator_prefix, 0);
    }
}

TEST_F(Transfer, ScriptSizesAreBounded) {
    // A drawn size of 0 still moves on; a mean of 0 with a rate never divides
    // by zero; a constant size above one send's limit is refused.
    EXPECT_EQ(transfer_send_data(comm, state.get(), 5, 1, DISTRIBUTION_UNIFORM, 0, 0, 0, status), TVN_RC_OKAY);
    EXPECT_EQ(w.sends.size(), 5u);
    EXPECT_EQ(transfer_send_data(comm, state.get(), 3, 1, DISTRIBUTION_UNIFORM, 0, 0, 1000000, status), TVN_RC_OKAY)
        << status->primary.index << " " << status->file_line;
    w.sends.clear();
    EXPECT_EQ(transfer_send_data(comm, state.get(), 100000, 1, DISTRIBUTION_CONSTANT, 70000, 0, 0, status), TVN_RC_INVALID_VALUE);
    EXPECT_TRUE(w.sends.empty());
    EXPECT_EQ(transfer_send_data(comm, state.get(), 200000, 1, DISTRIBUTION_UNIFORM, 60000, 900000, 0, status), TVN_RC_OKAY);
    for (auto& parts : w.sends) EXPECT_LE(parts[0], TEST_DATA_PATTERN_SLACK);
}

TEST_F(Transfer, ReceiveNeverExceedsItsBuffer) {
    // A checking script gets buffers of its own sized by its largest receive;
    // a receive whose size operand is larger is made in pieces that fit.
    state->has_flagged_receive = 1;
    comm->largest_buffer = 1000;
    ASSERT_NE(transfer_alloc_conn_buffers(comm, state.get()), nullptr);
    u32 count = 5000;
    EXPECT_EQ(transfer_receive_data(comm, state.get(), &count, 0, 60000, status), TVN_RC_OKAY);
    EXPECT_EQ(count, 5000u);
    EXPECT_LE(w.largest_receive, 1000u);
}

TEST_F(Transfer, StreamingWithoutAFixedSizePrefixesEachBufferWithItsStreamOffset) {
    // Each buffer of 1000 bytes carries its 4-byte stream offset and 996 data
    // bytes; the 4 bytes count as sent, and the data continue the pattern at
    // the stream offset, where the receiver looks for them.
    ASSERT_EQ(test_data_load_datatype(state.get(), 2, status), TVN_RC_OKAY);
    const u8* pattern = test_data_get_send_pointer(state.get(), 2, 3000, status);
    ASSERT_NE(pattern, nullptr);
    const std::vector<u8> expected_pattern(pattern, pattern + 3000);
    comm->streaming_mode = STREAM_UNICAST;
    comm->stream_offset = 0;
    ASSERT_EQ(transfer_send_data(comm, state.get(), 2500, 2, DISTRIBUTION_CONSTANT, 1000, 0, 0, status), TVN_RC_OKAY);
    const std::vector<std::vector<u32>> parts = {{4, 996}, {4, 996}, {4, 496}};
    EXPECT_EQ(w.sends, parts);
    EXPECT_EQ(comm->stream_offset, 2500u);
    u32 at = 0;
    for (u32 stream_offset : {0u, 1000u, 2000u}) {
        ASSERT_LT(at + 4, w.bytes.size());
        const u32 prefix = (u32(w.bytes[at]) << 24) | (u32(w.bytes[at + 1]) << 16) | (u32(w.bytes[at + 2]) << 8) |
                           w.bytes[at + 3];
        EXPECT_EQ(prefix, stream_offset);
        const u32 data = stream_offset == 2000u ? 496 : 996;
        EXPECT_TRUE(std::equal(w.bytes.begin() + at + 4, w.bytes.begin() + at + 4 + data,
                               expected_pattern.begin() + stream_offset))
            << "data of the buffer at stream offset " << stream_offset;
        at += 4 + data;
    }
}

TEST_F(Transfer, SendPercentageSendsItsShareInMarkedBursts) {
    // 40 buffers at 25 %: 10 go out, in bursts whose first buffer carries the
    // RTP marker; which buffers go is drawn from the script's generator, so a
    // generator seeded alike gives the same schedule.
    struct row {
        u16 percentage;
        u32 sent;
        std::vector<u8> markers;
    } rows[] = {
        {25, 10, {1, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
        {100, 40, std::vector<u8>(40, 0)},
    };
    for (const row& r : rows) {
        w.sends.clear();
        w.markers.clear();
        random_seed(state->random, 7);
        comm->send_percentage = r.percentage;
        comm->rtp_marker = 0;
        // Fast enough that the pauses between buffers stay short.
        ASSERT_EQ(transfer_send_data(comm, state.get(), 4000, 1, DISTRIBUTION_CONSTANT, 100, 0, 32000000, status),
                  TVN_RC_OKAY);
        EXPECT_EQ(w.sends.size(), r.sent) << r.percentage;
        EXPECT_EQ(w.markers, r.markers) << r.percentage;
    }
    // Unpaced, a percentage sends every buffer and only marks the first.
    w.sends.clear();
    w.markers.clear();
    comm->send_percentage = 25;
    comm->rtp_marker = 0;
    ASSERT_EQ(transfer_send_data(comm, state.get(), 500, 1, DISTRIBUTION_CONSTANT, 100, 0, 0, status), TVN_RC_OKAY);
    EXPECT_EQ(w.sends.size(), 5u);
    ASSERT_FALSE(w.markers.empty());
    EXPECT_EQ(w.markers[0], 1);
}

namespace {
// A datagram connection whose first receive is a partner's sleep
// announcement: it delivers no bytes, and the data follow.
u32 g_empty_receives = 0;
tvn_rc fake_receive_after_sleep(comm_desc* comm, u32 wanted, void* buffer, u8 flag, u32* got, u8 check,
                                status_desc* status) {
    if (g_empty_receives > 0) {
        --g_empty_receives;
        *got = 0;
        return TVN_RC_OKAY;
    }
    return fake_receive(comm, wanted, buffer, flag, got, check, status);
}
}  // namespace

TEST_F(Transfer, DatagramReceiveGoesOnPastAnAnnouncedSleep) {
    comm_protocol_ops ops{};
    ops.op_receive = fake_receive_after_sleep;
    comm_install_ops(comm, PROTOCOL_UDP, &ops);
    state->has_flagged_receive = 1;
    comm->largest_buffer = 1000;
    ASSERT_NE(transfer_alloc_conn_buffers(comm, state.get()), nullptr);
    g_empty_receives = 1;
    u32 count = 3000;
    EXPECT_EQ(transfer_receive_data(comm, state.get(), &count, 0, 1000, status), TVN_RC_OKAY);
    EXPECT_EQ(count, 3000u);
    EXPECT_EQ(g_empty_receives, 0u);
}

TEST_F(Transfer, StopEndsAPacedSendEarlyAndCountsWhatWent) {
    std::unique_ptr<event_desc, decltype(&event_destroy)> stop(event_create(), event_destroy);
    ASSERT_NE(stop, nullptr);
    comm->stop_event = stop.get();
    // 100 buffers of 100 bytes at 8000 bit/s: ten seconds without the stop.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        event_set(stop.get());
    });
    const auto began = std::chrono::steady_clock::now();
    u32 sent = 0;
    const tvn_rc rc = transfer_send_data(comm, state.get(), 10000, 1, DISTRIBUTION_CONSTANT, 100, 0, 8000, status, &sent);
    const auto took = std::chrono::steady_clock::now() - began;
    stopper.join();
    EXPECT_EQ(rc, TVN_RC_OKAY);
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, 10000u);
    EXPECT_EQ(sent, 100u * w.sends.size());
    // Unpaced, or paced without a stop, a send counts every byte.
    w.sends.clear();
    event_reset(stop.get());
    ASSERT_EQ(transfer_send_data(comm, state.get(), 4000, 1, DISTRIBUTION_CONSTANT, 100, 0, 32000000, status, &sent),
              TVN_RC_OKAY);
    EXPECT_EQ(sent, 4000u);
    EXPECT_EQ(w.sends.size(), 40u);
    comm->stop_event = nullptr;
}
