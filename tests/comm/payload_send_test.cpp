// Sends of data type 27: the payload file comes from the payload cache, whole,
// byte for byte, from memory or from its file, never past its end, and held
// for the send so that no release frees it while its bytes go out.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "comm/comm.h"
#include "comm/payload_cache.h"
#include "comm/test_data.h"
#include "comm/test_data_fixture.h"
#include "comm/transfer.h"
#include "foundation/message_numbers.h"
#include "foundation/scratch_dir.h"

namespace {

constexpr u32 THRESHOLD = 70000;

std::vector<u8>* g_sent = nullptr;

tvn_rc collect(comm_desc*, const comm_vector_part* parts, u32 count, status_desc*) {
    for (u32 i = 0; i < count; ++i) {
        const u8* p = static_cast<const u8*>(parts[i].pointer);
        g_sent->insert(g_sent->end(), p, p + parts[i].length);
    }
    return TVN_RC_OKAY;
}

struct registration_deleter {
    void operator()(payload_registration* r) const { payload_cache_registration_destroy(r); }
};
using registration_ptr = std::unique_ptr<payload_registration, registration_deleter>;

class PayloadSend : public ::testing::Test {
protected:
    void SetUp() override {
        status_ = status_make(STATUS_LOCATION_CLIENT);
        ASSERT_EQ(payload_cache_init(home_.path().c_str(), status_.get()), TVN_RC_OKAY);
        payload_cache_set_limits(10000000, 1000000, THRESHOLD);
        comm_ = comm_create();
        comm_protocol_ops ops{};
        ops.op_send_vector = collect;
        comm_install_ops(comm_, PROTOCOL_TCP, &ops);
        g_sent = &sent_;
        state_ = make_test_data_state();
        ASSERT_EQ(test_data_load_datatype(state_.get(), DATA_TYPE_PAYLOAD_FILE, status_.get()), TVN_RC_OKAY);
    }
    void TearDown() override {
        state_.reset();
        comm_destroy(comm_);
        registration_.reset();
        payload_cache_term();
    }
    // A complete payload of `size` bytes in the cache, held by one setup.
    std::vector<u8> cache(u8 seed, u32 size) {
        payload_cache_entry e{};
        for (u32 i = 0; i < PAYLOAD_ID_SIZE; ++i) e.id[i] = static_cast<u8>(seed ^ i);
        e.size = size;
        std::memcpy(id_, e.id, sizeof id_);
        std::vector<u8> bytes(size);
        for (u32 i = 0; i < size; ++i) bytes[i] = static_cast<u8>(i * 13 + seed + (i >> 8));
        registration_.reset(payload_cache_registration_create());
        u8 needs = 0;
        EXPECT_EQ(payload_cache_register(registration_.get(), &e, 1, &needs, status_.get()), TVN_RC_OKAY);
        EXPECT_EQ(payload_cache_store_chunk(registration_.get(), e.id, bytes.data(), size, 1, status_.get()),
                  TVN_RC_OKAY);
        return bytes;
    }
    tvn_rc send(u32 distribution, u32 low, u32 high) {
        u32 size = 0;
        tvn_rc rc = test_data_open_payload(state_.get(), id_, PAYLOAD_ID_SIZE, &size, status_.get());
        if (rc != TVN_RC_OKAY) return rc;
        rc = transfer_send_data(comm_, state_.get(), size, DATA_TYPE_PAYLOAD_FILE, distribution, low, high, 0,
                                status_.get());
        test_data_close_payload(state_.get());
        return rc;
    }

    scratch_dir home_;
    status_ptr status_;
    comm_desc* comm_ = nullptr;
    test_data_state_ptr state_;
    std::vector<u8> sent_;
    registration_ptr registration_;
    u8 id_[PAYLOAD_ID_SIZE] = {};
};

}  // namespace

TEST_F(PayloadSend, SendsTheWholePayloadFromMemoryOrFromItsFile) {
    struct sized {
        const char* name;
        u32 size;
        u32 distribution, low, high;
    };
    const sized cases[] = {
        {"memory, one buffer", 1000, DISTRIBUTION_CONSTANT, 4096, 4096},
        {"memory, exactly the threshold, uneven buffers", THRESHOLD, DISTRIBUTION_UNIFORM, 1, 9000},
        {"disk, buffers of the largest send", 300000, DISTRIBUTION_CONSTANT, 65534, 65534},
        {"disk, uneven buffers", 200001, DISTRIBUTION_UNIFORM, 100, 30000},
    };
    for (const sized& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> payload = cache(static_cast<u8>(c.size), c.size);
        for (int round = 0; round < 2; ++round) {  // a second send starts from the start again
            sent_.clear();
            ASSERT_EQ(send(c.distribution, c.low, c.high), TVN_RC_OKAY);
            EXPECT_EQ(sent_, payload);
        }
    }
}

TEST_F(PayloadSend, BytesPastThePayloadsEndAreRefused) {
    // Unlike a pattern, a payload has no repeated tail: a send offset moved by
    // a stream prefix or a wrapped stream offset finds no bytes after the end.
    for (u32 size : {5000u, THRESHOLD + 5000}) {
        SCOPED_TRACE(size);
        cache(3, size);
        u32 got = 0;
        ASSERT_EQ(test_data_open_payload(state_.get(), id_, PAYLOAD_ID_SIZE, &got, status_.get()), TVN_RC_OKAY);
        test_data_set_offset(state_.get(), DATA_TYPE_PAYLOAD_FILE, size - 10);
        EXPECT_NE(test_data_get_send_pointer(state_.get(), DATA_TYPE_PAYLOAD_FILE, 10, status_.get()), nullptr);
        EXPECT_EQ(test_data_get_send_pointer(state_.get(), DATA_TYPE_PAYLOAD_FILE, 11, status_.get()), nullptr);
        EXPECT_EQ(status_->primary.index, MSG_INTERNAL_ERROR);
        test_data_close_payload(state_.get());
    }
}

TEST_F(PayloadSend, StreamingSendCountsItsOffsetPrefixesInThePayloadsSize) {
    std::vector<u8> payload = cache(5, 5000);
    comm_->streaming_mode = STREAM_UNICAST;
    comm_->stream_offset = 0xFFFFFFFFu - 1500;  // the stream offset wraps during the send
    ASSERT_EQ(send(DISTRIBUTION_CONSTANT, 1000, 1000), TVN_RC_OKAY);
    EXPECT_EQ(sent_.size(), payload.size());
}

TEST_F(PayloadSend, PayloadNotCompleteInTheCacheIsRefused) {
    u32 size = 7;
    u8 unknown[PAYLOAD_ID_SIZE] = {0xAA};
    EXPECT_EQ(test_data_open_payload(state_.get(), unknown, PAYLOAD_ID_SIZE, &size, status_.get()), TVN_RC_ERROR);
    EXPECT_EQ(status_->primary.index, MSG_PAYLOAD_NOT_CACHED);
    EXPECT_EQ(size, 0u);
    // Without an open payload a send has nothing to read.
    EXPECT_EQ(test_data_get_send_pointer(state_.get(), DATA_TYPE_PAYLOAD_FILE, 10, status_.get()), nullptr);
    EXPECT_EQ(status_->primary.index, MSG_PAYLOAD_NOT_CACHED);
}

TEST_F(PayloadSend, SendHoldsItsPayloadWhenItsSetupGivesItBack) {
    for (u32 size : {4000u, THRESHOLD + 1}) {
        SCOPED_TRACE(size);
        std::vector<u8> payload = cache(9, size);
        u32 got = 0;
        ASSERT_EQ(test_data_open_payload(state_.get(), id_, PAYLOAD_ID_SIZE, &got, status_.get()), TVN_RC_OKAY);
        registration_.reset();  // the last setup holding it ends during the send
        sent_.clear();
        ASSERT_EQ(transfer_send_data(comm_, state_.get(), got, DATA_TYPE_PAYLOAD_FILE, DISTRIBUTION_CONSTANT, 1000,
                                     1000, 0, status_.get()),
                  TVN_RC_OKAY);
        EXPECT_EQ(sent_, payload);
        test_data_close_payload(state_.get());
        payload_cache_info info{};
        if (size <= THRESHOLD) {
            EXPECT_FALSE(payload_cache_lookup(id_, &info));  // freed with its last holder
        }
    }
}
