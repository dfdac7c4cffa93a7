// Stop, special stop and query of runs over sockets against a real endpoint
// that holds no run: every name is answered as a run not held here, and a
// special stop never reaches the E2 it names.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

#include "e2e/control_records.h"
#include "e2e/endpoint_fixture.h"
#include "foundation/message_numbers.h"

using namespace std::chrono_literals;
using e2e::bytes;

namespace {

// A record starts with a two-byte length, high byte first, that counts the whole record. The
// command code follows, here 8, and no payload.
const bytes REPLY_OK_RECORD = {0x00, 0x03, 0x08};

// The run-name field: u16 (n + 2), then the name and its NUL.
void put_run_name(bytes& out, const std::string& name) {
    // The field length counts its own two bytes and the NUL. For "RUN" it is 3 + 1 + 2 = 6, giving
    // the bytes 00 06 'R' 'U' 'N' 00.
    size_t field = name.size() + 1 + 2;
    out.push_back(static_cast<unsigned char>(field >> 8));
    out.push_back(static_cast<unsigned char>(field));
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
}

// A stop carries nothing but the name. For "RUN" the record has 9 bytes: two of length, one of
// code and the name field of 6, whose own length lies at offsets 3 and 4. The tests below patch
// single bytes by these offsets.
bytes stop_record(unsigned char code, const std::string& name) {
    bytes payload;
    put_run_name(payload, name);
    return e2e::record(code, payload);
}

// A special stop at E1 naming E2 at address:port.
bytes special_stop(unsigned char code, const std::string& name, const std::string& address, unsigned short port) {
    // The order of the fields is the format: signed head, run name, one byte, then four strings.
    // The port travels as decimal text and not as a binary number.
    bytes payload = e2e::signed_head();
    put_run_name(payload, name);
    payload.push_back(2);
    e2e::put_string(payload, "");
    e2e::put_string(payload, address);
    e2e::put_string(payload, std::to_string(port));
    e2e::put_string(payload, "0.0.0.0");
    return e2e::record(code, payload);
}

// Gives every test a fresh endpoint, since the framework builds a new fixture object for each one.
// single_answer rests on records_until_close, and both open a new connection per call, so separate
// calls share the endpoint but no connection.
class RunCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The root check stands before the endpoint is created, because the network namespace
        // needs those rights. With it here, the tests themselves do not repeat it.
        E2E_REQUIRE_ROOT();
        endpoint_ = std::make_unique<e2e::endpoint_instance>();
        // A fatal failure in SetUp keeps the test body from running, so the tests can count on an
        // endpoint that accepts.
        ASSERT_TRUE(endpoint_->connect()->valid()) << endpoint_->proc().err();
    }
    // Sends the bytes on a fresh connection; returns the records that come
    // back until the endpoint closes it.
    std::vector<bytes> records_until_close(const bytes& data, bool* closed) {
        std::vector<bytes> out;
        auto connection = endpoint_->connect();
        // EXPECT and an early return take the place of ASSERT, which cannot be used in a function
        // that returns a value.
        EXPECT_TRUE(connection->valid());
        if (!connection->valid()) return out;
        EXPECT_TRUE(connection->send_bytes(data));
        bytes stream = connection->read_to_close(10s, closed);
        size_t at = 0;
        // Cuts the stream into records by their length. The bytes 00 03 08 00 03 08 move at from 0
        // to 3 to 6 and give two records.
        while (at + 2 <= stream.size()) {
            size_t length = (size_t{stream[at]} << 8) | stream[at + 1];
            // A length below 3 cannot hold a length and a code, and a length of 0 would keep the
            // loop on the spot for ever. A record that runs past the end also stops the loop, and
            // the leftover bytes then fail the check below.
            if (length < 3 || at + length > stream.size()) break;
            out.emplace_back(stream.begin() + at, stream.begin() + at + length);
            at += length;
        }
        EXPECT_EQ(at, stream.size()) << "a partial record came back";
        return out;
    }
    // For exchanges that must give exactly one record and then a close. If that fails, the failure
    // is recorded and the first record, or an empty one, is still returned, so the caller's
    // comparison can run without reading past the end.
    bytes single_answer(const bytes& data) {
        bool closed = false;
        std::vector<bytes> answers = records_until_close(data, &closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(answers.size(), 1u);
        return answers.empty() ? bytes{} : answers[0];
    }
    std::unique_ptr<e2e::endpoint_instance> endpoint_;
};

}  // namespace

TEST_F(RunCommands, StopsOfRunsNotHeldHereAreAnsweredOkOnce) {
    const std::string run = "VORTELIA.MAGIC_ID.1.00000001";
    EXPECT_EQ(single_answer(stop_record(13, run)), REPLY_OK_RECORD);
    // Two records of code 35 and a closing 13 go out in one send. The whole batch gets a single
    // answer, unlike the special stops below, which get one for each record.
    bytes batch = stop_record(35, run);
    bytes second = stop_record(35, "VORTELIA.MAGIC_ID.2.00000001");
    bytes last = stop_record(13, "ENDPOINT.PID");  // never reaches the process's own events
    batch.insert(batch.end(), second.begin(), second.end());
    batch.insert(batch.end(), last.begin(), last.end());
    EXPECT_EQ(single_answer(batch), REPLY_OK_RECORD);
    // The wait gives a wrongly passed-on stop time to take effect before the endpoint is judged to
    // be still running.
    EXPECT_FALSE(endpoint_->proc().wait_exit(500ms).has_value()) << "a stop reached the endpoint's own stop event";
}

TEST_F(RunCommands, BrokenStopRecordsGetMessage124) {
    bytes name_past_end = stop_record(13, "RUN");
    // Offset 4 is the low byte of the name field's length. It changes from 6 to 40 while the
    // record's own length stays 9.
    name_past_end[4] = 40;  // the field claims more bytes than arrived
    // A field length of 1 is less than the two bytes that the length itself takes up.
    bytes field_below_two = e2e::record(13, {0x00, 0x01});
    // All lengths in this record agree with each other (field 203, record 206), so the size of the
    // name is the one thing wrong with it.
    bytes long_name = stop_record(13, std::string(200, 'r'));
    // The stop of code 35 is valid by itself. What breaks the sequence is the record of code 20
    // behind it.
    bytes more_then_other = stop_record(35, "RUN");
    bytes other = e2e::record(20, bytes(5, 0));
    more_then_other.insert(more_then_other.end(), other.begin(), other.end());
    struct broken {
        const char* what;
        bytes data;
    };
    const broken cases[] = {
        {"four bytes", e2e::record(13, {0x00})},
        {"name field past the record", name_past_end},
        {"name field length below 2", field_below_two},
        {"name longer than 127 characters", long_name},
        {"another command after a stop-more", more_then_other},
    };
    for (const broken& c : cases) {
        SCOPED_TRACE(c.what);
        // single_answer also checks that the endpoint sends one reply and closes the connection
        // after the error.
        e2e::error_reply reply = e2e::decode_error_reply(single_answer(c.data));
        EXPECT_EQ(reply.return_code, TVN_RC_PROTOCOL_ERROR);
        EXPECT_EQ(reply.message, MSG_MALFORMED_RECORD);
    }
}

TEST_F(RunCommands, SpecialStopAtE2AnswersOkAndLeavesAnAssertionRecord) {
    // The signed head alone is enough here: no run name follows it, unlike in the code 14 records.
    EXPECT_EQ(single_answer(e2e::record(15, e2e::signed_head())), REPLY_OK_RECORD);
    // The file is read after the endpoint has answered and closed the connection.
    EXPECT_NE(endpoint_->home().read("assert.err").find("ASSERT_FALSE"), std::string::npos);
    struct refused {
        const char* what;
        bytes data;
        unsigned message;
    };
    // Nine payload bytes and the three in front make 12, one short of the limit. The other two
    // rows change one part of the head each, and each has a message of its own.
    const refused cases[] = {
        {"shorter than 13 bytes", e2e::record(15, bytes(9, 0)), MSG_MALFORMED_RECORD},
        {"another signature", e2e::record(15, e2e::signed_head(IDENTITY_TEXT, IDENTITY_SIGNATURES[2])),
         MSG_BAD_SIGNATURE},
        {"another identity text", e2e::record(15, e2e::signed_head(std::string(40, 'x'))), MSG_BAD_IDENTITY},
    };
    for (const refused& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::error_reply reply = e2e::decode_error_reply(single_answer(c.data));
        EXPECT_EQ(reply.return_code, TVN_RC_PROTOCOL_ERROR);
        EXPECT_EQ(reply.message, c.message);
    }
}

TEST_F(RunCommands, SpecialStopsOfRunsNotHeldNeverReachTheNamedE2) {
    const unsigned short fake_e2_port = 10200;
    int fake_e2 = e2e::listen_in_netns(endpoint_->ns(), fake_e2_port);
    ASSERT_GE(fake_e2, 0);
    EXPECT_EQ(single_answer(special_stop(14, "RUN.1", "127.0.0.1", fake_e2_port)), REPLY_OK_RECORD);

    // Three members and a last record: four answers, the connection ends after the last.
    bytes batch;
    for (int i = 0; i < 3; ++i) {
        bytes member = special_stop(37, "RUN." + std::to_string(i), "127.0.0.1", fake_e2_port);
        batch.insert(batch.end(), member.begin(), member.end());
    }
    bytes last = special_stop(14, "RUN.9", "127.0.0.1", fake_e2_port);
    batch.insert(batch.end(), last.begin(), last.end());
    bool closed = false;
    // Used directly, because single_answer would fail on more than one record.
    std::vector<bytes> answers = records_until_close(batch, &closed);
    EXPECT_TRUE(closed);
    ASSERT_EQ(answers.size(), 4u);
    for (const bytes& answer : answers) EXPECT_EQ(answer, REPLY_OK_RECORD);

    // A listening socket becomes readable as soon as a connection is pending, even if nobody
    // accepts it. A poll without waiting is enough here because all the answers have arrived by
    // now.
    pollfd pfd{fake_e2, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 0), 0) << "E1 connected to the E2 that a foreign special stop named";
    close(fake_e2);
}

TEST_F(RunCommands, BrokenSpecialStopsAtE1GetTheirStatusReply) {
    bytes long_address = special_stop(14, "RUN", std::string(65, '1'), 10115);
    bytes cut = special_stop(14, "RUN", "127.0.0.1", 10115);
    cut.resize(cut.size() - 4);
    cut[0] = static_cast<unsigned char>(cut.size() >> 8);
    cut[1] = static_cast<unsigned char>(cut.size());
    struct refused {
        const char* what;
        bytes data;
        unsigned message;
    };
    const refused cases[] = {
        {"shorter than 13 bytes", e2e::record(14, bytes(9, 0)), MSG_MALFORMED_RECORD},
        {"an address of 65 characters", long_address, MSG_MALFORMED_RECORD},
        {"cut inside the last field", cut, MSG_MALFORMED_RECORD},
        {"another identity text", e2e::record(14, e2e::signed_head(std::string(40, 'x'))), MSG_BAD_IDENTITY},
    };
    for (const refused& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::error_reply reply = e2e::decode_error_reply(single_answer(c.data));
        EXPECT_EQ(reply.return_code, TVN_RC_PROTOCOL_ERROR);
        EXPECT_EQ(reply.message, c.message);
    }
}

namespace {

// Leaving the correlator out and passing 0 give different records: with 0 the four bytes are still
// sent. The tests below rely on this to cover both forms.
bytes query_record(unsigned char code, const std::string& name, std::optional<unsigned> correlator = std::nullopt) {
    bytes payload;
    put_run_name(payload, name);
    if (correlator) e2e::put_u32(payload, *correlator);
    return e2e::record(code, payload);
}

}  // namespace

TEST_F(RunCommands, QueriesOfRunsNotHeldHereAnswerNotFound) {
    // Eight bytes: the length, code 21 and five zeros. The second form has length 12, as the
    // correlator 7 follows in four bytes, high byte first.
    const bytes not_found = {0x00, 0x08, 21, 0, 0, 0, 0, 0};
    const bytes not_found_7 = {0x00, 0x0C, 21, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    EXPECT_EQ(single_answer(query_record(20, "RUN.1")), not_found);
    EXPECT_EQ(single_answer(query_record(20, "RUN.1", 7)), not_found_7);
    EXPECT_EQ(single_answer(query_record(20, "RUN.1", 0)), not_found) << "a zero correlator is not echoed";

    // With partner fields naming an E2: never passed on for a run not held here.
    const unsigned short fake_e2_port = 10201;
    int fake_e2 = e2e::listen_in_netns(endpoint_->ns(), fake_e2_port);
    ASSERT_GE(fake_e2, 0);
    bytes forwarded = query_record(20, "RUN.2", 7);
    bytes partner;
    partner.push_back(2);
    e2e::put_string(partner, "");
    e2e::put_string(partner, "127.0.0.1");
    e2e::put_string(partner, std::to_string(fake_e2_port));
    forwarded.insert(forwarded.end(), partner.begin(), partner.end());
    // The partner fields were added behind a finished record, so its length has to be written
    // again. With the old length they would count as the start of another record.
    forwarded[0] = static_cast<unsigned char>(forwarded.size() >> 8);
    forwarded[1] = static_cast<unsigned char>(forwarded.size());
    EXPECT_EQ(single_answer(forwarded), not_found_7);
    pollfd pfd{fake_e2, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 0), 0) << "E1 passed a foreign query on to the E2 it named";
    close(fake_e2);
}

TEST_F(RunCommands, RepeatedQueriesAreAnsweredOnePerRecord) {
    // Codes 36, 36 and 20 in one send, each with its own correlator, so that every answer can be
    // matched to its query.
    bytes batch = query_record(36, "RUN.1", 1);
    bytes second = query_record(36, "RUN.2", 2);
    bytes last = query_record(20, "RUN.3", 3);
    batch.insert(batch.end(), second.begin(), second.end());
    batch.insert(batch.end(), last.begin(), last.end());
    bool closed = false;
    std::vector<bytes> answers = records_until_close(batch, &closed);
    EXPECT_TRUE(closed);
    ASSERT_EQ(answers.size(), 3u);
    std::vector<int> correlators;
    for (const bytes& answer : answers) {
        // Must stay fatal: the code below reads offset 11, which a shorter answer would not have.
        ASSERT_EQ(answer.size(), 12u);
        EXPECT_EQ(answer[2], 21);
        // Offset 11 is the lowest byte of the correlator, which is enough for the values 1 to 3.
        correlators.push_back(answer[11]);
    }
    // Sorting leaves the order of the answers open. The test asks only that each query is answered
    // once.
    std::sort(correlators.begin(), correlators.end());
    EXPECT_EQ(correlators, (std::vector<int>{1, 2, 3}));
}

TEST_F(RunCommands, BrokenQueriesGetMessage124) {
    // The whole record has 3 + 6 + 4 = 13 bytes. Two are removed and the length becomes 11, so
    // half of the correlator is left. The high byte of the length is 0 before and after and needs
    // no change.
    bytes cut_correlator = query_record(20, "RUN", 7);
    cut_correlator.resize(cut_correlator.size() - 2);
    cut_correlator[1] = static_cast<unsigned char>(cut_correlator.size());
    // Here the correlator 9 is complete and the error comes after it, in the 65-character address.
    // That is why this row expects four more bytes in the reply, while a bad name in front of the
    // correlator gives none.
    bytes long_partner = query_record(20, "RUN", 9);
    long_partner.push_back(2);
    e2e::put_string(long_partner, "");
    e2e::put_string(long_partner, std::string(65, '1'));
    e2e::put_string(long_partner, "10115");
    long_partner[0] = static_cast<unsigned char>(long_partner.size() >> 8);
    long_partner[1] = static_cast<unsigned char>(long_partner.size());
    struct broken {
        const char* what;
        bytes data;
        size_t trailer;  // the correlator that the status reply carries
    };
    const broken cases[] = {
        {"four bytes", e2e::record(20, {0x00}), 0},
        {"a correlator cut short", cut_correlator, 0},
        {"name longer than 127 characters", query_record(20, std::string(130, 'q'), 9), 0},
        {"a partner address of 65 characters", long_partner, 4},
    };
    for (const broken& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::error_reply reply = e2e::decode_error_reply(single_answer(c.data), c.trailer);
        EXPECT_EQ(reply.return_code, TVN_RC_PROTOCOL_ERROR);
        EXPECT_EQ(reply.message, MSG_MALFORMED_RECORD);
    }
}
