// Pair-control messages over sockets: a real endpoint reads a batch to its
// last-in-batch message and then disconnects; the sending side groups queued
// commands by destination, one connection each.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "e2e/control_records.h"
#include "e2e/endpoint_fixture.h"
#include "endpoint/pair_commands.h"
#include "endpoint/test_status.h"

using namespace std::chrono_literals;
using e2e::bytes;

namespace {

bytes pair_message(unsigned char command, unsigned char last, unsigned correlator = 7) {
    bytes payload = {command, last, 2};
    e2e::put_u32(payload, correlator);
    std::string name = "_p7";
    name.resize(PAIR_COMMANDS_NAME_SIZE, '\0');
    payload.insert(payload.end(), name.begin(), name.end());
    return e2e::record(84, payload);
}

class PairControlBatch : public ::testing::Test {
protected:
    void SetUp() override {
        E2E_REQUIRE_ROOT();
        endpoint_ = std::make_unique<e2e::endpoint_instance>();
        ASSERT_TRUE(endpoint_->connect()->valid()) << endpoint_->proc().err();
    }
    void expect_still_serving() {
        auto connection = endpoint_->connect();
        ASSERT_TRUE(connection->send_bytes(e2e::record(3)));
        bool closed = false;
        bytes reply = connection->read_to_close(10s, &closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(e2e::decode_error_reply(reply).message, MSG_UNKNOWN_COMMAND);
        EXPECT_FALSE(endpoint_->proc().wait_exit(0ms).has_value()) << endpoint_->proc().err();
    }
    std::unique_ptr<e2e::endpoint_instance> endpoint_;
};

}  // namespace

TEST_F(PairControlBatch, IsReadToTheLastInBatchMessageThenDisconnectedWithoutReply) {
    auto connection = endpoint_->connect();
    ASSERT_TRUE(connection->valid());
    ASSERT_TRUE(connection->send_bytes(pair_message(0, 0)));
    ASSERT_TRUE(connection->send_bytes(pair_message(1, 0)));
    bool closed = false;
    EXPECT_TRUE(connection->read_to_close(500ms, &closed).empty());
    EXPECT_FALSE(closed) << "the batch ended before its last-in-batch message";
    ASSERT_TRUE(connection->send_bytes(pair_message(0, 1, 8)));
    EXPECT_TRUE(connection->read_to_close(10s, &closed).empty()) << "pair control is never answered";
    EXPECT_TRUE(closed);
    expect_still_serving();
}

TEST_F(PairControlBatch, EndsAtTheFirstFlaggedMessage) {
    auto connection = endpoint_->connect();
    ASSERT_TRUE(connection->valid());
    ASSERT_TRUE(connection->send_bytes(pair_message(0, 1)));
    bool closed = false;
    EXPECT_TRUE(connection->read_to_close(10s, &closed).empty());
    EXPECT_TRUE(closed);
}

TEST_F(PairControlBatch, BrokenOrUnfinishedBatchesEndTheConnection) {
    bytes short_message = e2e::record(84, bytes(20, 0));
    bytes other_code = pair_message(0, 1);
    other_code[2] = 13;
    struct broken {
        const char* what;
        bytes data;
        bool shut_write;
    };
    const broken cases[] = {
        {"a first record shorter than a message", short_message, false},
        {"a short record inside the batch", [&] {
             bytes b = pair_message(0, 0);
             b.insert(b.end(), short_message.begin(), short_message.end());
             return b;
         }(), false},
        {"another command inside the batch", [&] {
             bytes b = pair_message(0, 0);
             b.insert(b.end(), other_code.begin(), other_code.end());
             return b;
         }(), false},
        {"the sender stops before the last message", pair_message(0, 0), true},
    };
    for (const broken& c : cases) {
        SCOPED_TRACE(c.what);
        auto connection = endpoint_->connect();
        ASSERT_TRUE(connection->valid());
        ASSERT_TRUE(connection->send_bytes(c.data));
        if (c.shut_write) connection->shut_write();
        bool closed = false;
        EXPECT_TRUE(connection->read_to_close(10s, &closed).empty());
        EXPECT_TRUE(closed);
    }
    expect_still_serving();
}

namespace {

// Accepts one connection on the listening socket and reads until the peer
// closes it; empty when none comes in time.
bytes accept_and_read(int listener) {
    pollfd pfd{listener, POLLIN, 0};
    if (poll(&pfd, 1, 10000) != 1) return {};
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return {};
    e2e::control_connection connection(fd);
    return connection.read_to_close(10s);
}

}  // namespace

TEST(PairCommandSender, SendsOneConnectionPerDestinationWithItsLastMessageFlagged) {
    E2E_REQUIRE_ROOT();
    e2e::hub hub;
    e2e::netns ns(hub.name(), 1);
    status_ptr status = make_status();
    ASSERT_EQ(pair_commands_queue_init(status.get()), TVN_RC_OKAY);
    int listener = e2e::listen_in_netns(ns.name(), e2e::CONTROL_PORT);
    ASSERT_GE(listener, 0);
    // Two loopback addresses are two destinations that reach one listener.
    ASSERT_EQ(pair_commands_queue_command(0, "127.0.0.1", 2, 11, "_a", status.get()), TVN_RC_OKAY);
    ASSERT_EQ(pair_commands_queue_command(0, "127.0.0.2", 1, 22, "_b", status.get()), TVN_RC_OKAY);
    ASSERT_EQ(pair_commands_queue_command(1, "127.0.0.1", 2, 33, "_c", status.get()), TVN_RC_OKAY);
    ASSERT_EQ(pair_commands_queue_command(0, "127.0.0.1", 0, 44, std::string(50, 'n').c_str(), status.get()),
              TVN_RC_OKAY);
    tvn_rc sent = TVN_RC_ERROR;
    std::thread sender([&] { e2e::run_in_netns(ns.name(), [&] { sent = pair_commands_send_queued(status.get()); }); });
    bytes first = accept_and_read(listener);
    bytes second = accept_and_read(listener);
    sender.join();
    close(listener);
    pair_commands_queue_term();
    EXPECT_EQ(sent, TVN_RC_OKAY);

    auto decode_all = [](const bytes& stream) {
        std::vector<pair_command_message> out;
        for (size_t at = 0; at + PAIR_COMMANDS_MESSAGE_SIZE <= stream.size(); at += PAIR_COMMANDS_MESSAGE_SIZE) {
            status_ptr s = make_status();
            pair_command_message m{};
            EXPECT_EQ(pair_commands_decode(stream.data() + at, PAIR_COMMANDS_MESSAGE_SIZE, &m, s.get()), TVN_RC_OKAY);
            out.push_back(m);
        }
        return out;
    };
    ASSERT_EQ(first.size(), 3 * PAIR_COMMANDS_MESSAGE_SIZE);
    ASSERT_EQ(second.size(), PAIR_COMMANDS_MESSAGE_SIZE);
    std::vector<pair_command_message> a = decode_all(first);
    std::vector<pair_command_message> b = decode_all(second);
    EXPECT_EQ(a[0].correlator, 11u);
    EXPECT_EQ(a[1].correlator, 33u);
    EXPECT_EQ(a[1].command, 1);
    EXPECT_EQ(a[2].correlator, 44u);
    EXPECT_EQ(std::string(a[2].name), std::string(PAIR_COMMANDS_NAME_SIZE, 'n'));
    EXPECT_EQ(a[0].last_in_batch + a[1].last_in_batch, 0);
    EXPECT_EQ(a[2].last_in_batch, 1);
    EXPECT_EQ(b[0].correlator, 22u);
    EXPECT_EQ(b[0].role, 1);
    EXPECT_EQ(b[0].last_in_batch, 1);
}
