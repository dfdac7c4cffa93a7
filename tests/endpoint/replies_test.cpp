// Status replies built by the command context, and the dispatcher's bounded
// wait for a record on a real socket, during which the connection holds its
// slot of the waiting cap.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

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
#include "record_builder.h"

namespace {

static const char SRC_ID[] = "replies_test.cpp r1";

// Builds a context around a buffer of exactly record_size bytes, so a test can choose how little
// room a reply gets. The 0xEE fill makes a byte that the reply builder leaves unwritten differ
// from zero. The location set here is the one that the first test expects to read back from the
// reply.
endpoint_ptr make_desc(u32 record_size) {
    endpoint_ptr desc(command_context_create());
    u8* record = static_cast<u8*>(test_data_alloc_buffer(record_size));
    std::memset(record, 0xEE, record_size);
    command_context_set_record(desc.get(), &record, record_size);
    status_set_location(desc->status, STATUS_LOCATION_CLIENT);
    return desc;
}

// GoogleTest builds a new fixture for each test, so no two of these tests share a TempHome.
class StatusReply : public ::testing::Test {
protected:
    TempHome home_;
};

}  // namespace

// Builds the reply in the context's own record buffer, then decodes it into a second status and
// compares the fields. Correlator zero and a nonzero one are both run because the record's layout
// differs between them.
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

        // A nonzero correlator takes the last four bytes of the record, so the wire form ends four
        // bytes earlier. With correlator zero nothing follows the form and it runs to the full
        // length.
        u32 form_end = correlator ? length - 4 : length;
        status_desc* back = status_create();
        u32 used = 0;
        ASSERT_EQ(status_wire_from_buffer(back, r + 3, form_end - 3, &used), TVN_RC_OKAY);
        // The reader must use up exactly the bytes between the three-byte head and form_end; a gap
        // or stray bytes before the correlator would show here.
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
    // The version bytes are placed in the record before the reply is built, because the builder
    // has to leave offsets 3 to 8 as it finds them.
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
    // Three head bytes and six version bytes put the list at offset 9. That used + 9 equals length
    // shows that the list closes the record.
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
    // A nonzero correlator makes the trailer compete for the same space: of 100 bytes, 3 go to the
    // head and 4 to the correlator, leaving at most 93 for a status with 900 characters of text.
    desc->correlator = 5;
    u32 length = command_context_build_status_reply(desc.get());
    ASSERT_GT(length, 3u);
    ASSERT_LE(length, size);
    status_desc* back = status_create();
    u32 used = 0;
    ASSERT_EQ(status_wire_from_buffer(back, desc->record + 3, length - 3 - 4, &used), TVN_RC_OKAY);
    // Only the return code and message number are checked, since the full replacement text cannot
    // fit.
    EXPECT_EQ(back->return_code, TVN_RC_ERROR);
    EXPECT_EQ(back->primary.index, MSG_UNKNOWN_COMMAND);
    status_destroy(back);
}

// Takes two names in a row and cuts out the decimal counter between the 18-character prefix and
// the 9-character process id suffix. In a name of 28 characters, 28 - 18 - 9 leaves one digit.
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
    // The reported length includes the terminating zero.
    EXPECT_EQ(length1, a.size() + 1);
    ASSERT_EQ(a.rfind("VORTELIA.MAGIC_ID.", 0), 0u) << a;
    // Nine characters from the last match to the end means that the suffix closes the name. If it
    // were absent, rfind would give npos and the difference would wrap to a.size() + 1, which also
    // fails.
    ASSERT_EQ(a.size() - a.rfind(pid), 9u) << a;
    ASSERT_EQ(b.size() - b.rfind(pid), 9u) << b;
    unsigned first = std::stoul(a.substr(18, a.size() - 18 - 9));
    unsigned second = std::stoul(b.substr(18, b.size() - 18 - 9));
    // Only the step between the names is checked, so the test does not depend on where the counter
    // starts.
    EXPECT_EQ(second, first + 1);
    EXPECT_STREQ(port1, "10115");
    EXPECT_STREQ(port2, "10115");
}

namespace {

// A TCP connection object over one end of a socket pair, as the listener
// hands it on after the accept.
comm_desc* connected_comm(int socket) {
    comm_desc* comm = comm_create();
    status_desc* status = status_create();
    status_set_location(status, STATUS_LOCATION_CLIENT);
    // EXPECT is used because an ASSERT macro returns without a value and would not compile in a
    // function that returns a pointer.
    EXPECT_EQ(comm_set_protocol(comm, 2, status), TVN_RC_OKAY);
    status_destroy(status);
    comm->data_socket = socket;
    comm->connected = 1;
    return comm;
}

}  // namespace

// A connection whose peer never sends: the command thread gives up after the
// receive time-out, closes without a reply, and ends.
TEST(CommandThread, SilentPeerIsReleasedAfterTheReceiveTimeout) {
    TempHome home;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    comm_desc* comm = connected_comm(pair[0]);

    // Set before the thread starts, so that its wait is bounded by one second.
    listener_set_command_timeout(1);
    std::thread thread(listener_process_command, comm);
    pollfd pfd{pair[1], POLLIN, 0};
    // End of stream also counts as readable, so poll returns when the other side closes. Its
    // 20-second limit keeps a stuck thread from blocking the recv below forever.
    ASSERT_EQ(poll(&pfd, 1, 20000), 1) << "the command thread did not give up";
    char byte;
    EXPECT_EQ(recv(pair[1], &byte, 1, 0), 0) << "no reply, only the close";
    thread.join();
    // The time-out outlives this test, so the default is put back once the thread has ended.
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
    comm_desc* comm = connected_comm(pair[0]);
    peer_cap cap({1, 1}, MSG_AUDIT_WAITING_CAP);
    peer_cap_slot slot;
    ASSERT_EQ(peer_caps_acquire(&cap, "10.0.0.1", &slot), peer_caps_verdict::taken);
    // The slot moves into the command thread, so from here on the test only watches the cap's
    // total.
    std::thread thread(listener_process_command_holding, comm, std::move(slot));

    // Sends one record and returns the command byte of the answer, which is its third byte. A
    // closed connection, an error or an answer of two bytes or fewer gives 0, which matches none
    // of the expected codes.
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
    // Sent without exchange() because this record gets no answer. The acknowledged big-buffer
    // record after it proves that it was consumed and that the connection still waits for its
    // command.
    ASSERT_EQ(send(pair[1], key_index.data(), key_index.size(), 0), static_cast<ssize_t>(key_index.size()));
    EXPECT_EQ(exchange(acknowledged_big_buffer), COMMAND_BIG_BUFFER_ACK) << "the key index record was taken";
    EXPECT_EQ(peer_caps_total(&cap), 1u);
    EXPECT_EQ(exchange(record_builder(COMMAND_PRESETUP_REPLY).build()), COMMAND_ERROR_REPLY);
    // No wait is needed: the slot goes back before the record is handled, so once the error reply
    // has arrived the total must already be zero.
    EXPECT_EQ(peer_caps_total(&cap), 0u);
    close(pair[1]);  // the graceful disconnect waits for this side's close
    thread.join();
}
