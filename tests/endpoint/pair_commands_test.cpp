// Pair-control messages: their 46-byte layout, and the receiving side, which
// stops a listed pair's test connection only for a sender that may touch it.
#include "endpoint/pair_commands.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "comm/comm.h"
#include "endpoint/command_context.h"
#include "endpoint/pairs_list.h"
#include "endpoint/test_status.h"
#include "engine/script.h"
#include "foundation/message_numbers.h"

namespace {

// Builds a message through the production encoder, so the layout test below vouches for the bytes
// the other tests send. The zeroed struct pads short names with zero bytes. strncpy adds no
// terminator when the name has the full 36 characters.
std::vector<u8> message_bytes(u8 command, u8 last, u8 role, u32 correlator, const std::string& name) {
    pair_command_message m{};
    m.command = command;
    m.last_in_batch = last;
    m.role = role;
    m.correlator = correlator;
    std::strncpy(m.name, name.c_str(), PAIR_COMMANDS_NAME_SIZE);
    std::vector<u8> out(PAIR_COMMANDS_MESSAGE_SIZE);
    pair_commands_encode(m, out.data());
    return out;
}

}  // namespace

TEST(PairCommandMessage, EncodesTheFortySixByteLayout) {
    std::vector<u8> bytes = message_bytes(0, 1, 2, 0x01020304, "_p7");
    std::vector<u8> expected(PAIR_COMMANDS_MESSAGE_SIZE, 0);
    // The first two bytes are the total length, high byte first: 0x002E is 46. The code 'T'
    // follows, then command 0, last flag 1, role 2, the correlator high byte first, and the name
    // from offset 10. These 13 bytes leave 33 zeros, the padding of a three-letter name in its
    // 36-byte field.
    const u8 head[] = {0x00, 0x2E, 'T', 0, 1, 2, 0x01, 0x02, 0x03, 0x04, '_', 'p', '7'};
    std::memcpy(expected.data(), head, sizeof head);
    EXPECT_EQ(bytes, expected);
}

TEST(PairCommandMessage, DecodesAFullThirtySixCharacterName) {
    // A name that fills its field has no terminator in the record, so the decoder has to supply
    // one; the std::string comparison below reads m.name up to it.
    const std::string name(PAIR_COMMANDS_NAME_SIZE, 'n');
    std::vector<u8> bytes = message_bytes(1, 0, 1, 77, name);
    status_ptr status = make_status();
    pair_command_message m{};
    ASSERT_EQ(pair_commands_decode(bytes.data(), static_cast<u32>(bytes.size()), &m, status.get()), TVN_RC_OKAY);
    EXPECT_EQ(m.command, 1);
    EXPECT_EQ(m.last_in_batch, 0);
    EXPECT_EQ(m.role, 1);
    EXPECT_EQ(m.correlator, 77u);
    EXPECT_EQ(std::string(m.name), name);
}

TEST(PairCommandMessage, RefusesRecordsThatAreNoWholeMessage) {
    std::vector<u8> good = message_bytes(0, 1, 2, 7, "_p7");
    std::vector<u8> wrong_code = good;
    // Offset 2 holds the command code. Length and body stay those of a good message, so the code
    // alone is the reason to refuse.
    wrong_code[2] = 13;
    struct refused {
        const char* what;
        std::vector<u8> bytes;
        // The length handed to the handler is kept apart from the vector: the short cases pass 45
        // or 3 while all 46 bytes stay in memory, and their length field still says 46.
        u32 length;
    };
    const refused cases[] = {
        {"shorter than 46", good, PAIR_COMMANDS_MESSAGE_SIZE - 1},
        {"only the head", good, 3},
        {"another command code", wrong_code, PAIR_COMMANDS_MESSAGE_SIZE},
    };
    for (const refused& c : cases) {
        SCOPED_TRACE(c.what);
        status_ptr status = make_status();
        EXPECT_EQ(pair_commands_handle_message(c.bytes.data(), c.length, "10.0.0.1", status.get()), 1)
            << "a broken record must end the batch";
        EXPECT_EQ(status->return_code, TVN_RC_PROTOCOL_ERROR);
        EXPECT_EQ(status->primary.index, MSG_MALFORMED_RECORD);
    }
}

namespace {

constexpr const char* CONSOLE = "10.1.0.5";
constexpr const char* PARTNER = "10.2.0.9";

// A listed E2 pair (correlator 7, name suffix "_p7", run "RUN.7" of CONSOLE
// and PARTNER) whose test connection is one end of a socket pair; the test
// watches the other end for the shutdown.
class listed_pair {
public:
    // Builds the pair in dependent steps and stops at the first that fails; ok() reports the
    // result, since a constructor cannot use ASSERT.
    listed_pair() {
        status_ptr status = make_status();
        ok_ = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) == 0;
        desc_ = command_context_create();
        if (!ok_ || desc_ == nullptr) return;
        desc_->correlator = 7;
        // code_ is a member of this object, so the descriptor must not own it.
        desc_->owns_code = 0;
        desc_->code = &code_;
        std::strcpy(code_.name_suffix, "_p7");
        desc_->console_comm = comm_create();
        ok_ = desc_->console_comm != nullptr;
        if (!ok_) return;
        // The descriptor borrows this end. Closing it remains the job of this class, which is why
        // the destructor takes it back first.
        desc_->console_comm->data_socket = fds_[0];
        ok_ = pairs_list_add(desc_, PAIRS_LIST_ROLE_E2, status.get()) == TVN_RC_OKAY &&
              pairs_list_hold_run(desc_, "RUN.7", CONSOLE, PARTNER, status.get()) == TVN_RC_OKAY;
    }
    // The borrowed socket and script are detached before the descriptor is destroyed, and the two
    // ends are closed afterwards. In another order the descriptor could still refer to a closed
    // socket, or fds_[0] could be closed twice.
    ~listed_pair() {
        if (desc_ != nullptr) {
            if (desc_->console_comm != nullptr) desc_->console_comm->data_socket = COMM_NO_SOCKET;
            desc_->code = nullptr;
            command_context_destroy(desc_);
        }
        if (fds_[0] >= 0) close(fds_[0]);
        if (fds_[1] >= 0) close(fds_[1]);
    }
    listed_pair(const listed_pair&) = delete;
    listed_pair& operator=(const listed_pair&) = delete;
    bool ok() const { return ok_; }
    // Whether the pair's connection was shut down (its peer sees the end).
    bool connection_ended() const {
        // The zero timeout makes this a snapshot: a running connection has nothing to read and
        // poll returns 0. After a shutdown the end is readable and recv returns 0, which tells it
        // apart from data that arrived.
        pollfd pfd{fds_[1], POLLIN, 0};
        if (poll(&pfd, 1, 0) != 1) return false;
        char byte;
        return recv(fds_[1], &byte, 1, MSG_DONTWAIT) == 0;
    }

private:
    bool ok_ = false;
    // -1 marks an end that was not opened, so the destructor skips it when socketpair failed.
    int fds_[2] = {-1, -1};
    code_desc code_{};
    endpoint_desc* desc_ = nullptr;
};

// Gives each test a fresh pairs list. A listed_pair must be built inside the test body, after
// SetUp, because its constructor already adds to the list.
class PairControl : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(pairs_list_init(), TVN_RC_OKAY); }
    void TearDown() override { pairs_list_term(); }
};

}  // namespace

TEST_F(PairControl, StopsTheListedPairsConnectionOnlyForItsConsoleOrPartner) {
    struct control_case {
        const char* what;
        u8 command;
        u32 correlator;
        const char* name;
        u8 role;
        const char* sender;
        // Whether the connection must be down after the message. The return code is the same for
        // all cases: an ignored message counts as handled, not as an error.
        bool ends;
    };
    const control_case cases[] = {
        {"the pair's console stops it", 0, 7, "_p7", 2, CONSOLE, true},
        {"the pair's partner stops it", 0, 7, "_p7", 2, PARTNER, true},
        {"role 0 finds the pair", 0, 7, "_p7", 0, PARTNER, true},
        {"a foreign sender is ignored", 0, 7, "_p7", 2, "10.9.9.9", false},
        {"command 1 leaves the pair running", 1, 7, "_p7", 2, CONSOLE, false},
        {"another correlator names no pair", 0, 8, "_p7", 2, CONSOLE, false},
        {"another name names no pair", 0, 7, "_p8", 2, CONSOLE, false},
        {"another role names no pair", 0, 7, "_p7", 1, CONSOLE, false},
    };
    for (const control_case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new pair for each case, because a shutdown cannot be undone and the removal below
        // takes the pair off the list.
        listed_pair pair;
        ASSERT_TRUE(pair.ok());
        std::vector<u8> bytes = message_bytes(c.command, 0, c.role, c.correlator, c.name);
        status_ptr status = make_status();
        // The result is the last-in-batch flag, sent as 0 here, so it must be 0 whether or not the
        // pair was stopped.
        EXPECT_EQ(pair_commands_handle_message(bytes.data(), static_cast<u32>(bytes.size()), c.sender, status.get()), 0);
        EXPECT_EQ(status->return_code, TVN_RC_OKAY);
        EXPECT_EQ(pair.connection_ended(), c.ends);
        // The lock is not left held: another thread can still take the pair off.
        bool removed = false;
        // A second thread is needed because a recursive lock would let its holder in again. If the
        // lock were still held, the join would not return.
        std::thread([&] { removed = pairs_list_remove(7, "_p7", PAIRS_LIST_ROLE_E2); }).join();
        EXPECT_TRUE(removed);
    }
}

TEST_F(PairControl, ReturnsTheLastInBatchFlag) {
    listed_pair pair;
    ASSERT_TRUE(pair.ok());
    // Command 1 with the last flag set: the result must follow the flag even though the command
    // stops nothing.
    std::vector<u8> bytes = message_bytes(1, 1, 2, 7, "_p7");
    status_ptr status = make_status();
    EXPECT_EQ(pair_commands_handle_message(bytes.data(), static_cast<u32>(bytes.size()), CONSOLE, status.get()), 1);
    EXPECT_FALSE(pair.connection_ended());
}

// A datagram socket is not shut down under the thread that owns it: the stop
// is the connection's stop byte and wake-up, which that thread's waits poll;
// the socket stays open until its owner closes it.
TEST_F(PairControl, StopsADatagramPairByItsStopByteAndLeavesItsSocketToItsOwner) {
    status_ptr status = make_status();
    code_desc code{};
    std::strcpy(code.name_suffix, "_p7");
    endpoint_desc* desc = command_context_create();
    ASSERT_NE(desc, nullptr);
    desc->correlator = 7;
    desc->owns_code = 0;
    desc->code = &code;
    desc->console_comm = comm_create();
    // The protocol is chosen before the listen, which goes through the connection's ops table.
    ASSERT_EQ(comm_set_protocol(desc->console_comm, PROTOCOL_UDP, status.get()), TVN_RC_OKAY);
    comm_set_server_program(desc->console_comm, "0");
    ASSERT_EQ(desc->console_comm->ops.op_listen(desc->console_comm, nullptr, status.get()), TVN_RC_OKAY);
    ASSERT_EQ(pairs_list_add(desc, PAIRS_LIST_ROLE_E2, status.get()), TVN_RC_OKAY);
    ASSERT_EQ(pairs_list_hold_run(desc, "RUN.7", CONSOLE, PARTNER, status.get()), TVN_RC_OKAY);
    // Kept to show later that the handler neither replaced nor reset the handle.
    const comm_socket socket_before = desc->console_comm->data_socket;
    std::vector<u8> bytes = message_bytes(0, 1, 2, 7, "_p7");
    EXPECT_EQ(pair_commands_handle_message(bytes.data(), static_cast<u32>(bytes.size()), PARTNER, status.get()), 1);
    EXPECT_EQ(desc->console_comm->stop_byte.load(), 1);
    pollfd wake{desc->console_comm->wake_fd, POLLIN, 0};
    EXPECT_EQ(poll(&wake, 1, 0), 1) << "the owner's wait is woken";
    EXPECT_EQ(desc->console_comm->data_socket, socket_before);
    int type = 0;
    socklen_t length = sizeof type;
    // getsockopt fails on a closed descriptor, so success shows that the socket is open, not
    // merely that its number was left in the field.
    EXPECT_EQ(getsockopt(socket_before, SOL_SOCKET, SO_TYPE, &type, &length), 0) << "the socket is still open";
    // The script is a local of this test, so it is detached before the descriptor is destroyed.
    desc->code = nullptr;
    command_context_destroy(desc);
}
