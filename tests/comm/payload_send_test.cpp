// Sends of data type 27: the payload file comes from the payload cache, whole,
// byte for byte, from memory or from its file, never past its end, and held
// for the send so that no release frees it while its bytes go out.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/comm.h"
#include "comm/comm_fixture.h"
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

// A connection that sends from a file: at most `limit` bytes of each buffer
// come from the file, the rest is left to the caller with `error`.
struct file_sender {
    u32 limit = 0xFFFFFFFF;
    int error = 0;
    u32 calls = 0;
} g_file_sender;

tvn_rc collect_from_file(comm_desc*, int file, u64 position, u32 length, u32* sent, int* file_error,
                         status_desc*) {
    ++g_file_sender.calls;
    u32 n = std::min(length, g_file_sender.limit);
    std::vector<u8> bytes(n);
    ssize_t got = n == 0 ? 0 : ::pread(file, bytes.data(), n, static_cast<off_t>(position));
    if (got < 0) got = 0;
    g_sent->insert(g_sent->end(), bytes.begin(), bytes.begin() + got);
    *sent = static_cast<u32>(got);
    *file_error = *sent < length ? g_file_sender.error : 0;
    return TVN_RC_OKAY;
}

std::string as_text(const std::vector<u8>& v) { return std::string(v.begin(), v.end()); }

// The same sends over a real loopback connection, where a disk payload goes
// from its file to the socket; what the peer receives must be what the
// copying path gives.
class PayloadSendOverTcp : public PayloadSend {
protected:
    void SetUp() override {
        PayloadSend::SetUp();
        listener_ = raw_listener(&port_);
        tcp_ = make_tcp();
        peer_ = connect_pair(tcp_.get(), port_, listener_.fd, status_.get());
        ASSERT_GE(peer_.fd, 0);
    }
    void TearDown() override {
        tcp_.reset();
        PayloadSend::TearDown();
    }
    // One send on the real connection; the peer reads `expected` bytes, or
    // what comes before the connection closes when the send fails.
    tvn_rc send_tcp(u32 distribution, u32 low, u32 high, u32 correlator, size_t expected, std::string* wire) {
        u32 size = 0;
        tvn_rc rc = test_data_open_payload(state_.get(), id_, PAYLOAD_ID_SIZE, &size, status_.get());
        if (rc != TVN_RC_OKAY) return rc;
        std::thread peer([&] { *wire = read_up_to(peer_.fd, expected); });
        tcp_->correlator_prefix = correlator != 0 ? 1 : 0;
        state_->correlator = correlator;
        rc = transfer_send_data(tcp_.get(), state_.get(), size, DATA_TYPE_PAYLOAD_FILE, distribution, low, high, 0,
                                status_.get());
        test_data_close_payload(state_.get());
        if (rc != TVN_RC_OKAY) tcp_->ops.op_close(tcp_.get());
        peer.join();
        return rc;
    }
    // The bytes the copying path puts on the wire for the same send.
    std::vector<u8> copied(u32 distribution, u32 low, u32 high, u32 correlator) {
        sent_.clear();
        comm_->correlator_prefix = correlator != 0 ? 1 : 0;
        state_->correlator = correlator;
        EXPECT_EQ(send(distribution, low, high), TVN_RC_OKAY);
        comm_->correlator_prefix = 0;
        return sent_;
    }
    std::string file_path() const {
        char hex[PAYLOAD_ID_HEX_SIZE];
        payload_cache_id_to_hex(hex, id_);
        return home_.path() + "/" + PAYLOAD_CACHE_FOLDER + "/" + hex;
    }

    u16 port_ = 0;
    fd_guard listener_;
    comm_ptr tcp_;
    fd_guard peer_;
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

TEST_F(PayloadSendOverTcp, PutsTheSameBytesOnTheWireAsTheCopyingPath) {
    struct sized {
        const char* name;
        u32 size;
        u32 distribution, low, high;
        u32 correlator;  // the first buffer's prefix on a shared port (0: none)
    };
    const sized cases[] = {
        {"memory, exactly the threshold", THRESHOLD, DISTRIBUTION_CONSTANT, 65534, 65534, 0},
        {"disk, buffers of the largest send", 300000, DISTRIBUTION_CONSTANT, 65534, 65534, 0},
        {"disk, uneven buffers", 200001, DISTRIBUTION_UNIFORM, 100, 30000, 0},
        {"disk, the first buffer behind a correlator", THRESHOLD + 1, DISTRIBUTION_CONSTANT, 8192, 8192,
         0x01020304},
    };
    for (const sized& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> payload = cache(static_cast<u8>(c.size + 1), c.size);
        std::vector<u8> expected = copied(c.distribution, c.low, c.high, c.correlator);
        if (c.correlator == 0) {
            EXPECT_EQ(expected, payload);
        }
        // Twice: every send starts from the payload's start again.
        for (int round = 0; round < 2; ++round) {
            std::string wire;
            ASSERT_EQ(send_tcp(c.distribution, c.low, c.high, c.correlator, expected.size(), &wire), TVN_RC_OKAY);
            EXPECT_TRUE(wire == as_text(expected));
        }
    }
}

TEST_F(PayloadSendOverTcp, AFileShortenedUnderASendIsAFileError) {
    cache(4, 300000);
    u32 size = 0;
    ASSERT_EQ(test_data_open_payload(state_.get(), id_, PAYLOAD_ID_SIZE, &size, status_.get()), TVN_RC_OKAY);
    std::filesystem::resize_file(file_path(), 100000);  // after the send took its hold
    std::string wire;
    std::thread peer([&] { wire = read_up_to(peer_.fd, size); });
    tvn_rc rc = transfer_send_data(tcp_.get(), state_.get(), size, DATA_TYPE_PAYLOAD_FILE, DISTRIBUTION_CONSTANT,
                                   65534, 65534, 0, status_.get());
    test_data_close_payload(state_.get());
    tcp_->ops.op_close(tcp_.get());
    peer.join();
    EXPECT_EQ(rc, TVN_RC_FILE_ERROR);
    EXPECT_EQ(status_->primary.index, MSG_FILE_SHORT_READ);
    EXPECT_EQ(status_->advanced.index, MSG_FILE_NAME);
    EXPECT_LE(wire.size(), 100000u);  // nothing from past the file's new end
    payload_cache_info info{};
    if (payload_cache_lookup(id_, &info)) {
        EXPECT_EQ(info.state, FEPL_INCOMPLETE);  // asked for again by the next list
    }
}

TEST_F(PayloadSendOverTcp, APartnerThatGoesAwayDuringAFileSendFailsTheSendWithoutASignal) {
    cache(6, 4000000);
    linger l{1, 0};
    setsockopt(peer_.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    peer_ = fd_guard();  // reset
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Sends go on after the first failure: the reset is reported once, and a
    // later send on the dead connection is the one that would raise SIGPIPE.
    tvn_rc rc = TVN_RC_OKAY;
    for (int i = 0; i < 5; ++i) {
        u32 size = 0;
        ASSERT_EQ(test_data_open_payload(state_.get(), id_, PAYLOAD_ID_SIZE, &size, status_.get()), TVN_RC_OKAY);
        rc = transfer_send_data(tcp_.get(), state_.get(), size, DATA_TYPE_PAYLOAD_FILE, DISTRIBUTION_CONSTANT, 65534,
                                65534, 0, status_.get());
        test_data_close_payload(state_.get());
    }
    EXPECT_EQ(rc, TVN_RC_COMM_FAILURE);  // and the process is still here
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGPIPE));  // the thread's mask is as it was
}

TEST_F(PayloadSend, AFileThatCannotBeSentFromSendsTheRestAsACopy) {
    std::vector<u8> payload = cache(8, 200000);
    comm_protocol_ops ops{};
    ops.op_send_vector = collect;
    ops.op_send_file = collect_from_file;
    comm_install_ops(comm_, PROTOCOL_TCP, &ops);
    struct row {
        const char* what;
        int error;
        tvn_rc rc;
        u32 message;
    } rows[] = {
        {"not a file to send from", EINVAL, TVN_RC_OKAY, 0},
        {"ends early", 0, TVN_RC_FILE_ERROR, MSG_FILE_SHORT_READ},
        {"unreadable", EIO, TVN_RC_FILE_ERROR, MSG_FILE_ERROR},
    };
    bool complete = true;
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        if (!complete) payload = cache(8, 200000);  // the last row left it incomplete
        complete = w.rc == TVN_RC_OKAY;
        g_file_sender = {1000, w.error, 0};
        sent_.clear();
        status_ = status_make(STATUS_LOCATION_CLIENT);
        EXPECT_EQ(send(DISTRIBUTION_CONSTANT, 65534, 65534), w.rc);
        EXPECT_EQ(status_->primary.index, w.message);
        if (w.rc == TVN_RC_OKAY) {
            EXPECT_EQ(sent_, payload);
            EXPECT_EQ(g_file_sender.calls, 1u);  // the rest of the send copies
        } else {
            payload_cache_info info{};
            ASSERT_TRUE(payload_cache_lookup(id_, &info));
            EXPECT_EQ(info.state, FEPL_INCOMPLETE);
        }
    }
    g_file_sender = {};
}
