// Queries and special stops of runs held here: the run's console or partner
// gets the counter's answer, sets the "QUERY" event, and is passed on to the
// E2 it names; any other sender gets the answer of a run not held here.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "comm/comm.h"
#include "comm/test_data.h"
#include "endpoint/command_context.h"
#include "endpoint/pairs_list.h"
#include "endpoint/query.h"
#include "endpoint/stop.h"
#include "endpoint/test_status.h"
#include "foundation/counter.h"
#include "foundation/event.h"
#include "foundation/identity.h"
#include "foundation/marshal.h"
#include "foundation/message_numbers.h"
#include "foundation/status_wire.h"
#include "foundation/work_queue.h"

namespace {

using bytes = std::vector<u8>;

constexpr const char* RUN = "VORTELIA.MAGIC_ID.5.00000001";
constexpr const char* CONSOLE = "10.1.0.5";

// High byte first, the order in which the length and correlator fields are read. Bits above the
// low 16 are dropped, so callers pass at most 0xFFFF.
void put_u16(bytes& out, u32 v) {
    out.push_back(static_cast<u8>(v >> 8));
    out.push_back(static_cast<u8>(v));
}
void put_u32(bytes& out, u32 v) {
    put_u16(out, v >> 16);
    put_u16(out, v & 0xFFFF);
}
// The length counts its own two bytes, the text and the closing NUL, hence the 3. An empty text
// becomes 0, 3, 0.
void put_string(bytes& out, const std::string& text) {
    put_u16(out, static_cast<u32>(text.size() + 3));
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}
// RUN has 28 characters, so its field is 31 bytes long and starts with 0, 31.
void put_run_name(bytes& out, const std::string& name) {
    put_u16(out, static_cast<u32>(name.size() + 3));
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
}
// The block follows the run name and, in a query, the correlator. Its port is sent as decimal
// text, not as a number.
void put_partner(bytes& out, unsigned short port) {
    out.push_back(2);
    put_string(out, "");
    put_string(out, "127.0.0.2");  // loopback, but not the text that stands for the console
    put_string(out, std::to_string(port));
    put_string(out, "0.0.0.0");
}
// Puts the three-byte head before the payload: total length, high byte first, then the code. The
// length includes the head, so the 35 payload bytes of query(7) give a record that starts 0, 38.
bytes finish(u8 code, bytes payload) {
    bytes out(3 + payload.size());
    out[2] = code;
    std::copy(payload.begin(), payload.end(), out.begin() + 3);
    out[0] = static_cast<u8>(out.size() >> 8);
    out[1] = static_cast<u8>(out.size());
    return out;
}

// A stand-in E2 on a loopback port: accepts one connection, keeps the record it
// receives and answers with the given bytes.
class fake_e2 {
public:
    // The address has port 0, so the system picks a free port and getsockname reads it back. If a
    // step fails, port_ stays 0 and no thread starts, which is why the tests check port() before
    // they use it. The thread starts only after listen, so a client can connect before accept4 is
    // reached.
    explicit fake_e2(bytes answer) : answer_(std::move(answer)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        worker_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes a worker still waiting for a connection that never came, so the join need
    // not last the full ten seconds.
    ~fake_e2() {
        ::shutdown(fd_, SHUT_RDWR);
        if (worker_.joinable()) worker_.join();
        // Closed only after the join, because the worker uses this descriptor until it ends.
        close(fd_);
    }
    unsigned short port() const { return port_; }
    // Joining first means received_ is read without a lock. Call it after the command has run:
    // with no connection it waits for the poll to time out and returns an empty record.
    const bytes& received() {
        if (worker_.joinable()) worker_.join();
        return received_;
    }

private:
    // Runs on the worker thread and serves a single connection. Each wait is limited to ten
    // seconds, so a missing client or a stalled record ends in a failed comparison and not in a
    // hung test.
    void serve() {
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, 10000) != 1) return;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        u8 buffer[5000];
        size_t have = 0;
        // TCP may deliver the record in pieces. The first test keeps the length from being read
        // before both of its bytes are there; after that the loop runs until the declared total
        // has arrived, such as 38 bytes for query(7). The room given to recv shrinks with have, so
        // a declared length above 5000 cannot write past the buffer.
        while (have < 2 || have < ((size_t{buffer[0]} << 8) | buffer[1])) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) break;
            ssize_t n = recv(c, buffer + have, sizeof buffer - have, 0);
            if (n <= 0) break;
            have += static_cast<size_t>(n);
        }
        // Kept even when the loop broke off early, so a test sees a partial record as it came.
        received_.assign(buffer, buffer + have);
        // MSG_NOSIGNAL turns a connection already closed by the peer into an error return; SIGPIPE
        // would end the whole test program.
        send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        ::shutdown(c, SHUT_WR);
        pollfd p{c, POLLIN, 0};
        poll(&p, 1, 10000);  // until E1 closes its side
        close(c);
    }
    int fd_ = -1;
    unsigned short port_ = 0;
    bytes answer_;
    bytes received_;
    std::thread worker_;
};

// Holds RUN for one console and one partner address, with its counter at 3 and its query event
// unset. A test builds a context with command, calls the handler directly, then takes the result
// with answer_of, which also frees the context.
class HeldRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pairs_list_init(), TVN_RC_OKAY);
        owner_ = command_context_create();
        ASSERT_NE(owner_, nullptr);
        status_ptr status = make_status();
        ASSERT_EQ(pairs_list_hold_run(owner_, RUN, CONSOLE, "10.2.0.9", status.get()), TVN_RC_OKAY);
        counter_ = counter_create(RUN);
        ASSERT_NE(counter_, nullptr);
        // A count other than zero tells the answer for a held run from the zero count of a run not
        // found.
        for (int i = 0; i < 3; ++i) counter_increment(counter_);
        // The event name is "QUERY" with the run name directly behind it, no separator.
        query_event_ = event_create_named((std::string("QUERY") + RUN).c_str());
        ASSERT_NE(query_event_, nullptr);
        queue_ = work_queue_create();
        ASSERT_NE(queue_, nullptr);
    }
    // GoogleTest calls this even when an ASSERT in SetUp failed, so the event and the counter may
    // still be null.
    void TearDown() override {
        work_queue_destroy(queue_);
        if (query_event_ != nullptr) event_destroy(query_event_);
        if (counter_ != nullptr) counter_close(counter_);
        command_context_destroy(owner_);
        pairs_list_term();
    }
    // A command context for the record as it arrives from sender.
    endpoint_desc* command(const bytes& record, const char* sender) {
        endpoint_desc* desc = command_context_create();
        EXPECT_NE(desc, nullptr);
        desc->console_comm = comm_create();
        // The connection is never opened; the partner address set here is what makes the command
        // come from sender.
        comm_set_partner(desc->console_comm, sender);
        status_set_location(desc->status, STATUS_LOCATION_CLIENT);
        status_set_location(desc->status2, STATUS_LOCATION_CLIENT);
        u8* buffer = static_cast<u8*>(test_data_alloc_buffer(5000));
        std::copy(record.begin(), record.end(), buffer);
        command_context_set_record(desc, &buffer, 5000);
        desc->record_length = static_cast<u32>(record.size());
        desc->command = desc->record[2];  // as the dispatcher chooses for a record of its own code
        desc->response_queue = queue_;
        desc->owner = 0;  // the queue is the test's
        return desc;
    }
    // The answer the command queued, released with its context.
    bytes answer_of(endpoint_desc* desc) {
        EXPECT_EQ(work_queue_get(queue_), desc);
        // The answer's own length field says how much to copy, and the copy must be made before
        // the context is destroyed.
        bytes out(desc->record, desc->record + marshal_get_u16(desc->record));
        comm_destroy(desc->console_comm);
        desc->console_comm = nullptr;
        command_context_destroy(desc);
        return out;
    }
    endpoint_desc* owner_ = nullptr;
    counter_desc* counter_ = nullptr;
    event_desc* query_event_ = nullptr;
    pqueue_desc* queue_ = nullptr;
};

// Fields left out are not written at all. A partner_port of -1 means no partner block.
bytes query(std::optional<u32> correlator = std::nullopt, int partner_port = -1) {
    bytes payload;
    put_run_name(payload, RUN);
    if (correlator) put_u32(payload, *correlator);
    if (partner_port >= 0) put_partner(payload, static_cast<unsigned short>(partner_port));
    return finish(COMMAND_QUERYRUN, payload);
}

}  // namespace

TEST_F(HeldRun, QueryFromTheConsoleAnswersTheCounterAndAsksForAPartialReport) {
    endpoint_desc* desc = command(query(7), CONSOLE);
    EXPECT_EQ(query_pair(desc), TVN_RC_OKAY);
    // Length 12, code 21, 1 for found, the count 3 and the correlator 7, the last two in four
    // bytes each.
    EXPECT_EQ(answer_of(desc), (bytes{0, 12, 21, 1, 0, 0, 0, 3, 0, 0, 0, 7}));
    EXPECT_TRUE(event_is_set(query_event_));
}

TEST_F(HeldRun, QueryFromAForeignSenderAnswersNotFoundAndSetsNothing) {
    endpoint_desc* desc = command(query(7), "10.9.9.9");
    EXPECT_EQ(query_pair(desc), TVN_RC_OKAY);
    // The refusal shows only in the found byte and the zero count; the call still succeeds and the
    // correlator still comes back.
    EXPECT_EQ(answer_of(desc), (bytes{0, 12, 21, 0, 0, 0, 0, 0, 0, 0, 0, 7}));
    EXPECT_FALSE(event_is_set(query_event_));
}

TEST_F(HeldRun, QueryWithPartnerFieldsReturnsE2sAnswerWithE1sCorrelator) {
    fake_e2 e2(bytes{0, 12, 21, 1, 0, 0, 0, 42, 0, 0, 0, 99});
    ASSERT_NE(e2.port(), 0);
    bytes record = query(7, e2.port());
    endpoint_desc* desc = command(record, CONSOLE);
    EXPECT_EQ(query_pair(desc), TVN_RC_OKAY);
    // E2's count of 42 replaces the local 3, while its correlator 99 gives way to the 7 the
    // console sent.
    EXPECT_EQ(answer_of(desc), (bytes{0, 12, 21, 1, 0, 0, 0, 42, 0, 0, 0, 7}));
    // E2 got the part up to the correlator, as code 20.
    bytes e2_part = query(7);
    EXPECT_EQ(e2.received(), e2_part);
}

TEST_F(HeldRun, QueryAnswersE2sFailureOrRefusesItsNonsense) {
    status_ptr e2_status = make_status(STATUS_LOCATION_SERVER);
    status_set(e2_status.get(), TVN_RC_REFUSED, MSG_MALFORMED_RECORD, "test", 1, nullptr);
    bytes e2_error(5000);
    u32 length = command_context_write_error_reply(e2_status.get(), e2_error.data(), static_cast<u32>(e2_error.size()));
    ASSERT_NE(length, 0u);
    e2_error.resize(length);
    // An error reply whose status says success (return code 0 at bytes 8 and 9).
    bytes e2_error_saying_ok = e2_error;
    e2_error_saying_ok[8] = 0;
    e2_error_saying_ok[9] = 0;
    struct e2_case {
        const char* what;
        bytes answer;
        tvn_rc rc;
        tvn_rc answered;  // the return code of the status the console gets
    };
    // The two codes differ only in the first row: query_pair returns TVN_RC_ERROR, but the console
    // gets E2's own TVN_RC_REFUSED. The last two answers have correct length fields, so they are
    // refused for their code and for ending before the count is complete.
    const e2_case cases[] = {
        {"E2's error reply", e2_error, TVN_RC_ERROR, TVN_RC_REFUSED},
        {"E2's error reply without a failure", e2_error_saying_ok, TVN_RC_PROTOCOL_ERROR, TVN_RC_PROTOCOL_ERROR},
        {"a reply of another code", bytes{0, 3, 8}, TVN_RC_PROTOCOL_ERROR, TVN_RC_PROTOCOL_ERROR},
        {"a query reply cut short", bytes{0, 5, 21, 1, 0}, TVN_RC_PROTOCOL_ERROR, TVN_RC_PROTOCOL_ERROR},
    };
    for (const e2_case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_e2 e2(c.answer);
        ASSERT_NE(e2.port(), 0);
        endpoint_desc* desc = command(query(7, e2.port()), CONSOLE);
        EXPECT_EQ(query_pair(desc), c.rc);
        bytes answer = answer_of(desc);
        // Three bytes of head and four of correlator are the least that the reads below need.
        ASSERT_GE(answer.size(), 7u);
        EXPECT_EQ(answer[2], COMMAND_ERROR_REPLY);
        status_ptr answered = make_status();
        u32 used = 0;
        ASSERT_EQ(status_wire_from_buffer(answered.get(), answer.data() + 3, static_cast<u32>(answer.size() - 3), &used),
                  TVN_RC_OKAY);
        EXPECT_EQ(answered->return_code, c.answered);
        EXPECT_EQ(bytes(answer.end() - 4, answer.end()), (bytes{0, 0, 0, 7})) << "the status reply keeps the correlator";
    }
}

TEST_F(HeldRun, SpecialStopFromThePartnerIsPassedOnAsTheE2Part) {
    fake_e2 e2(bytes{0, 3, 8});
    ASSERT_NE(e2.port(), 0);
    bytes payload(IDENTITY_SIGNATURES[1], IDENTITY_SIGNATURES[1] + 4);
    put_string(payload, IDENTITY_TEXT);
    // The payload lacks the three-byte head, so adding 3 gives the offset in the finished record
    // where the run name starts.
    size_t e2_part = payload.size() + 3;
    put_run_name(payload, RUN);
    put_partner(payload, e2.port());
    bytes record = finish(COMMAND_STOP_SPECIAL_E1, payload);
    endpoint_desc* desc = command(record, "10.2.0.9");
    EXPECT_EQ(stop_special_e1_pair(desc, desc->record_length), TVN_RC_OKAY);
    EXPECT_EQ(answer_of(desc), (bytes{0, 3, 8}));
    // E2 gets only the signature and the identity text. The run name and partner block are cut
    // off, and the length and code in the head are rewritten to match.
    bytes expected(record.begin(), record.begin() + static_cast<long>(e2_part));
    expected[0] = static_cast<u8>(e2_part >> 8);
    expected[1] = static_cast<u8>(e2_part);
    expected[2] = COMMAND_STOP_SPECIAL_E2;
    EXPECT_EQ(e2.received(), expected);
}
