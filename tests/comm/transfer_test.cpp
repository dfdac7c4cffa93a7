// Test-data send and receive against a fake operation table: the parts each
// protocol send carries, and sizes from a script that must be bounded.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "comm/test_data.h"
#include "comm/test_data_fixture.h"
#include "comm/transfer.h"

namespace {

struct wire {
    std::vector<std::vector<u32>> sends;  // part lengths of each vector send
    std::vector<u8> bytes;
    u32 largest_receive = 0;
    u32 receive_capacity = 0;
};
wire* g_wire = nullptr;

tvn_rc fake_send_vector(comm_desc*, const comm_vector_part* parts, u32 count, status_desc*) {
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
        ASSERT_EQ(transfer_send_data(comm, state.get(), r.bytes, 1, DISTRIBUTION_CONSTANT, 100, 0, 0, status), TVN_RC_OKAY);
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
