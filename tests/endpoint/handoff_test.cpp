// The E2 hand-off for older E1s: a listening point of its own on a free port,
// whose one connection is served by the dispatcher, and the cap on how many
// hand-offs a sender, and all senders, may have waiting.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../foundation/temp_home.h"
#include "comm/comm.h"
#include "endpoint/command_context.h"
#include "endpoint/run_names.h"
#include "foundation/message_numbers.h"
#include "foundation/process_info.h"

TEST(E2Handoff, ListensOnAFreePortAndDispatchesItsOneConnection) {
    ASSERT_EQ(process_info_init(), TVN_RC_OKAY);
    status_desc* status = status_create();
    status_set_location(status, STATUS_LOCATION_SERVER);
    comm_desc* comm = comm_create();
    ASSERT_EQ(comm_set_protocol(comm, PROTOCOL_TCP, status), TVN_RC_OKAY);
    char port_text[ENDPOINT_TEXT_FIELD_SIZE] = {};
    ASSERT_EQ(run_names_start_e2_thread(&comm, nullptr, port_text, status), TVN_RC_OKAY);
    EXPECT_EQ(comm, nullptr) << "the thread owns the connection";
    int port = std::atoi(port_text);
    ASSERT_GT(port, 0) << port_text;

    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u16>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const unsigned char refused[] = {0, 3, COMMAND_PRESETUP_REPLY};
    ASSERT_EQ(send(s, refused, sizeof refused, 0), 3);
    pollfd pfd{s, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 10000), 1);
    unsigned char reply[3] = {};
    ASSERT_EQ(recv(s, reply, sizeof reply, MSG_WAITALL), 3);
    EXPECT_EQ(reply[2], COMMAND_ERROR_REPLY);
    close(s);
    status_destroy(status);
}

namespace {

// The connection on which a presetup came from the sender.
struct sender_connection {
    explicit sender_connection(const char* address) : comm(comm_create()) { comm_set_partner(comm, address); }
    ~sender_connection() { comm_destroy(comm); }
    comm_desc* comm;
};

class HandoffCap : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(process_info_init(), TVN_RC_OKAY);
        status_ = status_create();
        status_set_location(status_, STATUS_LOCATION_SERVER);
        run_names_set_e2_accept_timeout(1);  // hand-offs that nobody takes end soon
    }
    void TearDown() override {
        run_names_set_e2_accept_timeout(RUN_NAMES_E2_ACCEPT_TIMEOUT_S);
        status_destroy(status_);
    }
    // A new TCP connection for the hand-off; the caller destroys it when it
    // comes back.
    comm_desc* fresh() {
        comm_desc* comm = comm_create();
        EXPECT_EQ(comm_set_protocol(comm, PROTOCOL_TCP, status_), TVN_RC_OKAY);
        return comm;
    }
    // Waits (up to 10 s) until the sender holds `count` hand-offs.
    static bool sender_holds(const char* sender, u32 count) {
        for (int i = 0; i < 1000 && peer_caps_held(run_names_handoff_cap(), sender) != count; ++i)
            usleep(10000);
        return peer_caps_held(run_names_handoff_cap(), sender) == count;
    }
    TempHome home_;  // the refusals' audit line lands here
    status_desc* status_ = nullptr;
};

int connect_loopback(const char* port_text) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u16>(std::atoi(port_text)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(s);
        return -1;
    }
    return s;
}

}  // namespace

// Held hand-offs stand in for the ones that fill the cap; a refusal opens no
// listening point and leaves the connection with the caller.
TEST_F(HandoffCap, SenderOverItsCapOrTheTotalIsRefusedBeforeAnythingOpens) {
    const char* sender = "10.9.9.1";
    struct refusal {
        const char* what;
        u32 others;  // senders other than `sender` that hold their whole share
        u32 own;     // hand-offs `sender` holds
        u32 message;
        std::vector<std::string> replacements;
    };
    const u32 others_for_total = RUN_NAMES_HANDOFF_TOTAL / RUN_NAMES_HANDOFF_PER_SENDER;
    const refusal cases[] = {
        {"the sender at its own limit", 0, RUN_NAMES_HANDOFF_PER_SENDER, MSG_HANDOFF_SENDER_LIMIT,
         {std::to_string(RUN_NAMES_HANDOFF_PER_SENDER), sender}},
        {"all senders at the total", others_for_total, 0, MSG_HANDOFF_TOTAL_LIMIT,
         {std::to_string(RUN_NAMES_HANDOFF_TOTAL)}},
    };
    sender_connection from(sender);
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<peer_cap_slot> held;
        auto hold = [&](const std::string& address, u32 count) {
            for (u32 i = 0; i < count; ++i) {
                held.emplace_back();
                ASSERT_EQ(peer_caps_acquire(run_names_handoff_cap(), address.c_str(), &held.back()),
                          peer_caps_verdict::taken);
            }
        };
        for (u32 o = 0; o < c.others; ++o) hold("10.9.8." + std::to_string(o), RUN_NAMES_HANDOFF_PER_SENDER);
        hold(sender, c.own);

        comm_desc* comm = fresh();
        char port_text[ENDPOINT_TEXT_FIELD_SIZE] = {};
        status_clear(status_);
        EXPECT_EQ(run_names_start_e2_thread(&comm, from.comm, port_text, status_), TVN_RC_ERROR);
        ASSERT_NE(comm, nullptr) << "the connection stays with the caller";
        EXPECT_EQ(comm->listen_socket, COMM_NO_SOCKET);
        EXPECT_STREQ(port_text, "");
        EXPECT_EQ(status_->primary.index, c.message);
        std::vector<std::string> got;
        for (u32 i = 0; i < status_->primary.repl_count; ++i) got.emplace_back(status_->primary.replacements[i]);
        EXPECT_EQ(got, c.replacements);
        comm_destroy(comm);

        // Once one hand-off is over (the last held: the sender's own when it
        // holds any), the sender gets one again.
        held.pop_back();
        const u32 own_left = c.own > 0 ? c.own - 1 : 0;
        comm = fresh();
        status_clear(status_);
        EXPECT_EQ(run_names_start_e2_thread(&comm, from.comm, port_text, status_), TVN_RC_OKAY);
        EXPECT_EQ(comm, nullptr);
        EXPECT_EQ(peer_caps_held(run_names_handoff_cap(), sender), own_left + 1);
        EXPECT_TRUE(sender_holds(sender, own_left)) << "the untaken hand-off ends with its accept time-out";
    }
}

// The hand-off holds its slot from the presetup until the older E1 connects
// and sends its command; a hand-off that nobody takes gives it back when its
// accept time-out ends the thread.
TEST_F(HandoffCap, SlotGoesBackWhenE1SendsItsCommandOrNeverComes) {
    const char* sender = "10.9.9.2";
    sender_connection from(sender);
    run_names_set_e2_accept_timeout(30);
    comm_desc* comm = fresh();
    char port_text[ENDPOINT_TEXT_FIELD_SIZE] = {};
    ASSERT_EQ(run_names_start_e2_thread(&comm, from.comm, port_text, status_), TVN_RC_OKAY);
    EXPECT_EQ(peer_caps_held(run_names_handoff_cap(), sender), 1u);

    int s = connect_loopback(port_text);
    ASSERT_GE(s, 0);
    usleep(100000);
    EXPECT_EQ(peer_caps_held(run_names_handoff_cap(), sender), 1u) << "connected, but no command yet";
    const unsigned char refused[] = {0, 3, COMMAND_PRESETUP_REPLY};
    ASSERT_EQ(send(s, refused, sizeof refused, 0), 3);
    pollfd pfd{s, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 10000), 1);
    // The slot went back before the command was handled, so before its reply.
    EXPECT_EQ(peer_caps_held(run_names_handoff_cap(), sender), 0u);
    close(s);

    run_names_set_e2_accept_timeout(1);
    comm = fresh();
    ASSERT_EQ(run_names_start_e2_thread(&comm, from.comm, port_text, status_), TVN_RC_OKAY);
    EXPECT_EQ(peer_caps_held(run_names_handoff_cap(), sender), 1u);
    EXPECT_TRUE(sender_holds(sender, 0));
}
