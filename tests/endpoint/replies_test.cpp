// Status replies built by the command context, and the dispatcher's bounded
// wait for a record on a real socket, during which the connection holds its
// slot of the waiting cap.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "comm/comm.h"
#include "comm/test_data.h"
#include "endpoint/command_context.h"
#include "endpoint/listener.h"
#include "endpoint/run_names.h"
#include "foundation/marshal.h"
#include "foundation/message_numbers.h"
#include "foundation/process_info.h"
#include "foundation/requirements.h"
#include "foundation/status_wire.h"
#include "foundation/temp_home.h"
#include "fake_wire.h"
#include "record_builder.h"
#include "socket_comm.h"

namespace {

static const char SRC_ID[] = "replies_test.cpp r1";

endpoint_ptr make_desc(u32 record_size) {
    endpoint_ptr desc(command_context_create());
    u8* record = static_cast<u8*>(test_data_alloc_buffer(record_size));
    std::memset(record, 0xEE, record_size);
    command_context_set_record(desc.get(), &record, record_size);
    status_set_location(desc->status, STATUS_LOCATION_CLIENT);
    return desc;
}

class StatusReply : public ::testing::Test {
protected:
    TempHome home_;
};

}  // namespace

TEST_F(StatusReply, WithoutRequirementsIsAnErrorReplyCarryingTheWireForm) {
    for (u32 correlator : {0u, 0x01020304u}) {
        SCOPED_TRACE(correlator);
        endpoint_ptr desc = make_desc(5000);
        desc->correlator = correlator;
        status_set(desc->status, TVN_RC_PROTOCOL_ERROR, MSG_BAD_IDENTITY, SRC_ID, __LINE__, "%s %d", "abc", 7);
        u32 length = command_context_build_status_reply(desc.get());
        const u8* r = desc->record;
        ASSERT_GT(length, 3u);
        EXPECT_EQ(marshal_get_u16(r), length);
        EXPECT_EQ(r[2], COMMAND_ERROR_REPLY);

        u32 form_end = correlator ? length - 4 : length;
        status_desc* back = status_create();
        u32 used = 0;
        ASSERT_EQ(status_wire_from_buffer(back, r + 3, form_end - 3, &used), TVN_RC_OKAY);
        EXPECT_EQ(used, form_end - 3);
        EXPECT_EQ(back->return_code, TVN_RC_PROTOCOL_ERROR);
        EXPECT_EQ(back->primary.index, MSG_BAD_IDENTITY);
        ASSERT_EQ(back->primary.repl_count, 2u);
        EXPECT_STREQ(back->primary.replacements[0], "abc");
        EXPECT_EQ(back->location, STATUS_LOCATION_CLIENT);
        status_destroy(back);
        if (correlator) {
            EXPECT_EQ(marshal_get_u32(r + length - 4), correlator);
        }
    }
}

TEST_F(StatusReply, WithRequirementsKeepsTheVersionBytesAndPutsTheListAtNine) {
    endpoint_ptr desc = make_desc(5000);
    const u8 versions[6] = {1, 2, 3, 4, 5, 6};
    std::memcpy(desc->record + 3, versions, sizeof versions);
    require_desc* list = requirements_create();
    EXPECT_EQ(requirements_add(list, 7), TVN_RC_OKAY);
    EXPECT_EQ(requirements_add(list, 9), TVN_RC_OKAY);
    status_set_require_failure(desc->status, &list);
    u32 length = command_context_build_status_reply(desc.get());
    const u8* r = desc->record;
    EXPECT_EQ(r[2], COMMAND_REQUIRE_FAILED_REPLY);
    EXPECT_EQ(marshal_get_u16(r), length);
    EXPECT_EQ(0, std::memcmp(r + 3, versions, sizeof versions));
    status_desc* back = status_create();
    u32 used = 0;
    ASSERT_EQ(status_wire_require_from_buffer(back, r + 9, length - 9, &used), TVN_RC_OKAY);
    EXPECT_EQ(used + 9, length);
    ASSERT_NE(back->require, nullptr);
    status_destroy(back);
}

TEST_F(StatusReply, StatusTooLargeForTheBufferIsStillReportedWithinIt) {
    // A small record buffer (a big-buffer connection may have one) and a
    // status whose replacement texts alone exceed it.
    const u32 size = 100;
    endpoint_ptr desc = make_desc(size);
    std::string long_text(900, 'x');
    status_set(desc->status, TVN_RC_ERROR, MSG_UNKNOWN_COMMAND, SRC_ID, __LINE__, "%s", long_text.c_str());
    desc->correlator = 5;
    u32 length = command_context_build_status_reply(desc.get());
    ASSERT_GT(length, 3u);
    ASSERT_LE(length, size);
    status_desc* back = status_create();
    u32 used = 0;
    ASSERT_EQ(status_wire_from_buffer(back, desc->record + 3, length - 3 - 4, &used), TVN_RC_OKAY);
    EXPECT_EQ(back->return_code, TVN_RC_ERROR);
    EXPECT_EQ(back->primary.index, MSG_UNKNOWN_COMMAND);
    status_destroy(back);
}

TEST(RunName, CountsUpWithTheProcessIdInEightHexDigits) {
    char port1[ENDPOINT_TEXT_FIELD_SIZE], port2[ENDPOINT_TEXT_FIELD_SIZE], name1[ENDPOINT_RUN_NAME_SIZE],
        name2[ENDPOINT_RUN_NAME_SIZE];
    u32 length1 = 0, length2 = 0;
    ASSERT_EQ(process_info_init(), TVN_RC_OKAY);
    ASSERT_EQ(run_names_make_unique_name(2, port1, port2, name1, &length1, nullptr), TVN_RC_OKAY);
    ASSERT_EQ(run_names_make_unique_name(2, port1, port2, name2, &length2, nullptr), TVN_RC_OKAY);
    char pid[16];
    std::snprintf(pid, sizeof pid, ".%08X", static_cast<unsigned>(getpid()));
    std::string a = name1, b = name2;
    EXPECT_EQ(length1, a.size() + 1);
    ASSERT_EQ(a.rfind("VORTELIA.MAGIC_ID.", 0), 0u) << a;
    ASSERT_EQ(a.size() - a.rfind(pid), 9u) << a;
    ASSERT_EQ(b.size() - b.rfind(pid), 9u) << b;
    unsigned first = std::stoul(a.substr(18, a.size() - 18 - 9));
    unsigned second = std::stoul(b.substr(18, b.size() - 18 - 9));
    EXPECT_EQ(second, first + 1);
    EXPECT_STREQ(port1, "10115");
    EXPECT_STREQ(port2, "10115");
}

// A connection whose peer never sends: the command thread gives up after the
// receive time-out, closes without a reply, and ends.
TEST(CommandThread, SilentPeerIsReleasedAfterTheReceiveTimeout) {
    TempHome home;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    comm_desc* comm = socket_comm(pair[0]);

    listener_set_command_timeout(1);
    std::thread thread(listener_process_command, comm);
    pollfd pfd{pair[1], POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 20000), 1) << "the command thread did not give up";
    char byte;
    EXPECT_EQ(recv(pair[1], &byte, 1, 0), 0) << "no reply, only the close";
    thread.join();
    listener_set_command_timeout(LISTENER_COMMAND_TIMEOUT_S);
    close(pair[1]);
}

// A record that only prepares the connection (big buffer, key index) leaves
// it waiting for its command, so it keeps its slot; the first record that
// starts work gives the slot back before it is handled.
TEST(CommandThread, HoldsItsWaitingSlotUntilARecordStartsWork) {
    TempHome home;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    comm_desc* comm = socket_comm(pair[0]);
    peer_cap cap({1, 1}, MSG_AUDIT_WAITING_CAP);
    peer_cap_slot slot;
    ASSERT_EQ(peer_caps_acquire(&cap, "10.0.0.1", &slot), peer_caps_verdict::taken);
    std::thread thread(listener_process_command_holding, comm, std::move(slot));

    auto exchange = [&](const std::vector<u8>& record) {
        EXPECT_EQ(send(pair[1], record.data(), record.size(), 0), static_cast<ssize_t>(record.size()));
        pollfd pfd{pair[1], POLLIN, 0};
        EXPECT_EQ(poll(&pfd, 1, 10000), 1) << "no answer";
        u8 reply[LISTENER_RECORD_BUFFER_SIZE];
        ssize_t got = recv(pair[1], reply, sizeof reply, 0);
        return got > 2 ? reply[2] : 0;
    };
    const std::vector<u8> acknowledged_big_buffer = record_builder(COMMAND_BIG_BUFFER_ACK_REQUESTED).head().u32_(8000).build();
    EXPECT_EQ(exchange(acknowledged_big_buffer), COMMAND_BIG_BUFFER_ACK);
    EXPECT_EQ(peer_caps_total(&cap), 1u);
    const std::vector<u8> key_index = record_builder(COMMAND_KEY_INDEX).head().u32_(3).build();
    ASSERT_EQ(send(pair[1], key_index.data(), key_index.size(), 0), static_cast<ssize_t>(key_index.size()));
    EXPECT_EQ(exchange(acknowledged_big_buffer), COMMAND_BIG_BUFFER_ACK) << "the key index record was taken";
    EXPECT_EQ(peer_caps_total(&cap), 1u);
    EXPECT_EQ(exchange(record_builder(COMMAND_PRESETUP_REPLY).build()), COMMAND_ERROR_REPLY);
    EXPECT_EQ(peer_caps_total(&cap), 0u);
    close(pair[1]);  // the graceful disconnect waits for this side's close
    thread.join();
}

namespace {

// Waits (at most 10 s) until the peer has read everything sent on fd.
bool all_read(int fd) {
    for (int i = 0; i < 1000; ++i) {
        int unread = 0;
        if (ioctl(fd, SIOCOUTQ, &unread) != 0) return false;
        if (unread == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<u8> special_stop_record(u8 code) {
    return record_builder(code).head().str("RUN").u8_(PROTOCOL_TCP).str("").str("10.0.0.2").str("10115").str("").build();
}

}  // namespace

// A repeated stop, special stop or query reads its further records inside
// its handler; until the run is answered its connection still waits on the
// peer, so it keeps its slot of the waiting cap and a peer that sends one
// record of a run and falls silent is held to the cap.
TEST(CommandThread, RepeatedStopsAndQueriesKeepTheirWaitingSlotUntilAnswered) {
    TempHome home;
    struct run_case {
        const char* what;
        std::vector<u8> first;
        std::vector<u8> last;
        size_t answers;
    };
    const run_case cases[] = {
        {"stops", record_builder(COMMAND_STOP_MORE).str("RUN").build(), record_builder(COMMAND_STOP).str("RUN").build(),
         1},
        {"queries", record_builder(COMMAND_QUERYRUN_MORE).str("RUN").build(),
         record_builder(COMMAND_QUERYRUN).str("RUN").build(), 2},
        {"special stops", special_stop_record(COMMAND_STOP_SPECIAL_E1_MORE),
         special_stop_record(COMMAND_STOP_SPECIAL_E1), 2},
    };
    for (const run_case& c : cases) {
        SCOPED_TRACE(c.what);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        peer_cap cap({1, 1}, MSG_AUDIT_WAITING_CAP);
        peer_cap_slot slot;
        ASSERT_EQ(peer_caps_acquire(&cap, "10.0.0.1", &slot), peer_caps_verdict::taken);
        std::thread thread(listener_process_command_holding, socket_comm(pair[0], "10.0.0.1"), std::move(slot));

        ASSERT_EQ(send(pair[1], c.first.data(), c.first.size(), 0), static_cast<ssize_t>(c.first.size()));
        ASSERT_TRUE(all_read(pair[1]));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the record is being handled
        EXPECT_EQ(peer_caps_total(&cap), 1u) << "the run waits for its next record";
        ASSERT_EQ(send(pair[1], c.last.data(), c.last.size(), 0), static_cast<ssize_t>(c.last.size()));
        const std::vector<u8> answers = socket_read_to_end(pair[1]);
        size_t count = 0;
        for (size_t at = 0; at + 2 <= answers.size() && marshal_get_u16(&answers[at]) >= 3; at += marshal_get_u16(&answers[at]))
            ++count;
        EXPECT_EQ(count, c.answers);
        close(pair[1]);  // the graceful disconnect waits for this side's close
        thread.join();
        EXPECT_EQ(peer_caps_total(&cap), 0u);
    }
}

namespace {

// The endpoint's side of the connection that the next faked accept hands over.
int g_accepted_socket = -1;

tvn_rc accept_prepared(comm_desc* comm, status_desc*) {
    comm->data_socket = g_accepted_socket;
    comm->connected = 1;
    comm_set_partner(comm, "127.0.0.1");
    return TVN_RC_OKAY;
}

tvn_rc refuse_thread(threads_function, u32, void*, status_desc* status) {
    return status_set(status, TVN_RC_ERROR, MSG_SYSTEM_CALL_FAILED, SRC_ID, __LINE__, "%s %i", "CreateThread", 11);
}

// A TCP connection on the loopback: returns the accepted side, *peer the other.
int loopback_connection(int* peer) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    int accepted = -1;
    *peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener, 1) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) == 0 &&
        connect(*peer, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    return accepted;
}

}  // namespace

// When no command thread can be started the listener still tells the peer
// why, on its own thread: it takes the record only as far as it has arrived
// and closes without waiting for the peer, so that a silent peer cannot stop
// the listener from accepting.
TEST(Listener, AnswersAPeerItHasNoThreadForWithoutWaitingOnIt) {
    TempHome home;
    listener_set_thread_starter(refuse_thread);
    listener_set_command_timeout(30);  // a listener that waits fails the test instead of holding it
    struct peer_case {
        const char* what;
        bool sends_first;
    };
    const peer_case cases[] = {{"a peer that sent its record", true}, {"a silent peer", false}};
    for (const peer_case& c : cases) {
        SCOPED_TRACE(c.what);
        int peer = -1;
        g_accepted_socket = loopback_connection(&peer);
        ASSERT_GE(g_accepted_socket, 0);
        if (c.sends_first) {
            const std::vector<u8> query = record_builder(20).u16_(6).raw("RUN", 4).build();
            ASSERT_EQ(send(peer, query.data(), query.size(), 0), static_cast<ssize_t>(query.size()));
        }
        comm_desc* comm = comm_create();
        status_desc* status = status_create();
        ASSERT_EQ(comm_set_protocol(comm, PROTOCOL_TCP, status), TVN_RC_OKAY);
        status_destroy(status);
        comm->ops.op_accept = accept_prepared;
        const u32 waiting_before = peer_caps_total(listener_waiting_cap());

        tvn_rc last_rc = TVN_RC_OKAY;
        auto handled = std::async(std::launch::async, [&] { return listener_handle_connection(comm, &last_rc); });
        ASSERT_EQ(handled.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the listener waited";
        EXPECT_TRUE(handled.get()) << "the listener goes on accepting";
        EXPECT_EQ(peer_caps_total(listener_waiting_cap()), waiting_before) << "the waiting slot went back";

        const std::vector<u8> answer = socket_read_to_end(peer);
        ASSERT_GE(answer.size(), 3u);
        EXPECT_EQ(marshal_get_u16(answer.data()), answer.size()) << "one record, then the end";
        const reported why = decode_error(answer);
        EXPECT_EQ(why.return_code, TVN_RC_ERROR);
        EXPECT_EQ(why.message, MSG_SYSTEM_CALL_FAILED);
        close(peer);
    }
    listener_set_command_timeout(LISTENER_COMMAND_TIMEOUT_S);
    listener_set_thread_starter(nullptr);
}
