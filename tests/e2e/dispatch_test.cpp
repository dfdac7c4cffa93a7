// The control listener and dispatcher of a real endpoint, over sockets: refused
// command codes, malformed records, big buffers, key index, traceroute, and a
// silent peer. After each fault the listener must keep serving.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "e2e/control_records.h"
#include "e2e/endpoint_fixture.h"
#include "e2e/key_file.h"
#include "foundation/identity.h"
#include "foundation/message_numbers.h"
#include "foundation/status.h"
#include "foundation/status_wire.h"

using namespace std::chrono_literals;
using e2e::bytes;

namespace {

using e2e::decode_error_reply;
using e2e::error_reply;
using e2e::put_u32;
using e2e::record;
using e2e::signed_payload;

// Sends the bytes on a fresh connection and returns what comes back until the
// endpoint closes it.
bytes exchange(e2e::endpoint_instance& endpoint, const bytes& data, bool* closed, bool shut_write = false) {
    auto connection = endpoint.connect();
    EXPECT_TRUE(connection->valid());
    if (!connection->valid()) return {};
    EXPECT_TRUE(connection->send_bytes(data));
    if (shut_write) connection->shut_write();
    return connection->read_to_close(10s, closed);
}

class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override {
        if (!e2e::is_root()) GTEST_SKIP() << "end-to-end tests need root for network namespaces";
        endpoint_ = std::make_unique<e2e::endpoint_instance>();
        ASSERT_TRUE(endpoint_->connect()->valid()) << endpoint_->proc().err();
    }
    // Sends the bytes on a fresh connection; the endpoint must answer with an
    // error reply and close the connection.
    error_reply answer_then_close(const bytes& data) {
        bool closed = false;
        bytes reply = exchange(*endpoint_, data, &closed);
        EXPECT_TRUE(closed);
        return decode_error_reply(reply);
    }
    // The listener still answers: a refused code gets its error reply.
    void expect_still_serving() {
        EXPECT_EQ(answer_then_close(record(3)).message, MSG_UNKNOWN_COMMAND);
        EXPECT_FALSE(endpoint_->proc().wait_exit(0ms).has_value()) << endpoint_->proc().err();
    }
    std::unique_ptr<e2e::endpoint_instance> endpoint_;
};

}  // namespace

TEST_F(Dispatcher, RefusedCodesGetErrorReplyWithMessage320) {
    // Reply and report codes, multiplex members and their correlator records
    // (read only inside the run their first record opened), clock-
    // synchronisation and payload-file codes, commands whose services this
    // endpoint does not run yet, unassigned codes and every code with the high
    // bit set. (Presetups, setups, the multiplexed setup's flow header, report
    // forwards, report connections, stops, queries and pair control have
    // handlers of their own.)
    const unsigned char codes[] = {0,  3,  4,  5,  8,  10, 11, 12, 16, 17, 18, 21,  31,  32,  33,  34, 41,
                                   46, 47, 56, 58, 59, 69, 70, 75, 79, 82, 83,  99,  127, 128, 129,
                                   169, 200, 255};
    for (unsigned char code : codes) {
        SCOPED_TRACE("code " + std::to_string(code));
        error_reply decoded = answer_then_close(record(code, bytes(20, 0x41)));
        EXPECT_EQ(decoded.return_code, TVN_RC_ERROR);
        EXPECT_EQ(decoded.message, MSG_UNKNOWN_COMMAND);
        EXPECT_TRUE(decoded.replacements.empty());
    }
    expect_still_serving();
}

TEST_F(Dispatcher, PresetupAndSetupRecordsReachTheirHandlers) {
    // Each handler reads the record's head and refuses a foreign signature.
    for (unsigned char code : {1, 2, 6, 7, 57}) {
        SCOPED_TRACE("code " + std::to_string(code));
        error_reply decoded = answer_then_close(record(code, bytes(20, 0x41)));
        EXPECT_EQ(decoded.return_code, TVN_RC_PROTOCOL_ERROR);
        EXPECT_EQ(decoded.message, MSG_BAD_SIGNATURE);
    }
    expect_still_serving();
}

// A record coded as a presetup that carries protocol signature 2 at bytes 9
// to 12 is handled by the code in its byte 13; the record is not rewritten, so
// its handler reads it from offset 3 as any record of that code.
TEST_F(Dispatcher, PresetupMarkedWithSignatureTwoIsHandledByItsByteThirteen) {
    const u8* signature_2 = IDENTITY_SIGNATURES[2];
    // Bytes 3 to 16 read as a query's run-name field: u16 14, then "abc" and
    // its NUL, the rest of the 12 name bytes (among them the signature and
    // byte 13) after the NUL.
    auto marked = [&](unsigned char code, unsigned char real_code, const bytes& tail = {}) {
        bytes payload = {0, 14, 'a', 'b', 'c', 0};
        payload.insert(payload.end(), signature_2, signature_2 + 4);
        payload.push_back(real_code);
        payload.insert(payload.end(), {0, 0, 0});
        payload.insert(payload.end(), tail.begin(), tail.end());
        return record(code, payload);
    };
    bytes signature_1 = marked(1, 20);
    std::copy(IDENTITY_SIGNATURES[1], IDENTITY_SIGNATURES[1] + 4, signature_1.begin() + 9);
    bytes no_byte_13 = marked(1, 20);
    no_byte_13.resize(13);
    no_byte_13[1] = 13;
    struct sniffed {
        const char* name;
        bytes data;
        bytes reply;       // the whole answer expected, or
        unsigned message;  // the message of the error reply expected
    };
    const sniffed cases[] = {
        {"query of a run not held here, coded 1", marked(1, 20), {0, 8, 21, 0, 0, 0, 0, 0}, 0},
        {"query of a run not held here, coded 2", marked(2, 20), {0, 8, 21, 0, 0, 0, 0, 0}, 0},
        {"query with correlator 7", marked(1, 20, {0, 0, 0, 7}), {0, 12, 21, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 0},
        {"stop of a run not held here", marked(1, 13), {0, 3, 8}, 0},
        {"a code that is no command", marked(1, 3), {}, MSG_UNKNOWN_COMMAND},
        // Neither of these is marked: each is read as the presetup it is coded as.
        {"signature 1 at bytes 9 to 12", signature_1, {}, MSG_MALFORMED_RECORD},
        {"13 bytes, no byte 13", no_byte_13, {}, MSG_MALFORMED_RECORD},
    };
    for (const sniffed& c : cases) {
        SCOPED_TRACE(c.name);
        bool closed = false;
        bytes reply = exchange(*endpoint_, c.data, &closed);
        EXPECT_TRUE(closed);
        if (c.message == 0) {
            EXPECT_EQ(reply, c.reply);
        } else {
            EXPECT_EQ(decode_error_reply(reply).message, c.message);
        }
    }
    expect_still_serving();
}

TEST_F(Dispatcher, MalformedRecordsCloseTheConnectionWithoutReply) {
    struct malformed {
        const char* name;
        bytes data;
    };
    const malformed cases[] = {
        {"one byte", {0x00}},
        {"length field 2", {0x00, 0x02}},
        {"length field 0", {0x00, 0x00, 0x03}},
        {"length field 1", {0x00, 0x01, 0x03}},
        {"length longer than what arrived", {0x00, 0x40, 0x03, 0x01, 0x02}},
        {"length beyond the record buffer", {0x17, 0x71, 0x03, 0x00}},  // 6001 > 5000
    };
    for (const malformed& c : cases) {
        SCOPED_TRACE(c.name);
        bool closed = false;
        bytes reply = exchange(*endpoint_, c.data, &closed, /*shut_write=*/true);
        EXPECT_TRUE(closed);
        EXPECT_TRUE(reply.empty()) << reply.size() << " bytes came back";
    }
    expect_still_serving();
}

TEST_F(Dispatcher, BadBigBufferAndKeyIndexRecordsGetTheirStatusReply) {
    const u8 wrong_signature[4] = {'V', 'T', 'C', 'S'};
    struct bad {
        const char* name;
        bytes data;
        unsigned message;
    };
    bytes short_big_buffer = record(39, bytes(9, 0));  // 12 bytes
    bytes identity_cut = record(39, signed_payload(8000));
    identity_cut.resize(20);  // the string field runs past the record
    identity_cut[0] = 0;
    identity_cut[1] = 20;
    const bad cases[] = {
        {"big buffer shorter than 13", short_big_buffer, MSG_MALFORMED_RECORD},
        {"big buffer, string field past the end", identity_cut, MSG_MALFORMED_RECORD},
        {"big buffer, wrong signature", record(39, signed_payload(8000, IDENTITY_TEXT, wrong_signature)),
         MSG_BAD_SIGNATURE},
        {"big buffer, wrong identity", record(39, signed_payload(8000, "Some other product family text 12345")),
         MSG_BAD_IDENTITY},
        {"big buffer, short identity", record(39, signed_payload(8000, "VORTELIA")), MSG_BAD_IDENTITY},
        {"big buffer of 65536", record(39, signed_payload(65536)), MSG_MALFORMED_RECORD},
        {"big buffer of 4294967295", record(40, signed_payload(0xFFFFFFFFu)), MSG_MALFORMED_RECORD},
        {"big buffer of 0", record(39, signed_payload(0)), MSG_MALFORMED_RECORD},
        {"key index shorter than 13", record(81, bytes(9, 0)), MSG_MALFORMED_RECORD},
        {"key index, wrong signature", record(81, signed_payload(1, IDENTITY_TEXT, wrong_signature)),
         MSG_BAD_SIGNATURE},
    };
    for (const bad& c : cases) {
        SCOPED_TRACE(c.name);
        error_reply decoded = answer_then_close(c.data);
        EXPECT_EQ(decoded.return_code, TVN_RC_PROTOCOL_ERROR);
        EXPECT_EQ(decoded.message, c.message);
    }
    expect_still_serving();
}

TEST_F(Dispatcher, BigBufferLetsTheNextRecordsBeLarger) {
    auto connection = endpoint_->connect();
    ASSERT_TRUE(connection->valid());
    ASSERT_TRUE(connection->send_bytes(record(39, signed_payload(32000))));
    // No answer to the announcement itself.
    EXPECT_FALSE(connection->read_record(300ms).has_value());
    // Two records larger than the default 5000 bytes on the same connection:
    // a key index record (kept) and a refused code (answered).
    bytes key = record(81, signed_payload(3));
    key.resize(12000, 0);
    key[0] = static_cast<unsigned char>(key.size() >> 8);
    key[1] = static_cast<unsigned char>(key.size());
    ASSERT_TRUE(connection->send_bytes(key));
    bytes refused = record(3, bytes(20000, 0x5A));
    ASSERT_TRUE(connection->send_bytes(refused));
    auto reply = connection->read_record(10s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(decode_error_reply(*reply).message, MSG_UNKNOWN_COMMAND);
}

TEST_F(Dispatcher, RecordLargerThanAnnouncedBufferClosesTheConnection) {
    auto connection = endpoint_->connect();
    ASSERT_TRUE(connection->valid());
    ASSERT_TRUE(connection->send_bytes(record(39, signed_payload(100))));
    ASSERT_TRUE(connection->send_bytes(record(3, bytes(200, 0))));
    bool closed = false;
    EXPECT_TRUE(connection->read_to_close(10s, &closed).empty());
    EXPECT_TRUE(closed);
    expect_still_serving();
}

TEST_F(Dispatcher, AcknowledgedBigBufferAnswersFiveBytesAndKeepsTheConnection) {
    auto connection = endpoint_->connect();
    ASSERT_TRUE(connection->valid());
    ASSERT_TRUE(connection->send_bytes(record(40, signed_payload(8000))));
    auto ack = connection->read_record(10s);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(*ack, (bytes{0, 5, 41, 'E', 2}));
    ASSERT_TRUE(connection->send_bytes(record(45)));
    auto reply = connection->read_record(10s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(decode_error_reply(*reply).message, MSG_REQUIREMENTS_UNMET);
}

TEST_F(Dispatcher, KeyIndexKeepsTheConnectionForTheNextRecord) {
    // Any index is kept as sent; without encryption nothing is deciphered with it.
    for (unsigned index : {0u, 9u, 10u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(index);
        auto connection = endpoint_->connect();
        ASSERT_TRUE(connection->valid());
        ASSERT_TRUE(connection->send_bytes(record(81, signed_payload(index))));
        EXPECT_FALSE(connection->read_record(200ms).has_value());
        ASSERT_TRUE(connection->send_bytes(record(3)));
        auto reply = connection->read_record(10s);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(decode_error_reply(*reply).message, MSG_UNKNOWN_COMMAND);
    }
}

TEST_F(Dispatcher, TracerouteIsRefusedWithMessage125) {
    for (unsigned char code : {45, 68}) {
        SCOPED_TRACE(int(code));
        error_reply decoded = answer_then_close(record(code, bytes(8, 1)));
        EXPECT_EQ(decoded.return_code, TVN_RC_ERROR);
        EXPECT_EQ(decoded.message, MSG_REQUIREMENTS_UNMET);
        EXPECT_EQ(decoded.replacements, (std::vector<std::string>{"Endpoint 1", "Traceroute"}));
    }
}

TEST_F(Dispatcher, SilentPeersHoldOnlyTheirOwnThreads) {
    std::vector<std::unique_ptr<e2e::control_connection>> silent;
    for (int i = 0; i < 20; ++i) {
        silent.push_back(endpoint_->connect());
        ASSERT_TRUE(silent.back()->valid());
    }
    expect_still_serving();
    // Each silent connection is still open, waiting for its record.
    EXPECT_FALSE(silent.front()->read_record(100ms).has_value());
    ASSERT_TRUE(silent.front()->send_bytes(record(45)));
    auto reply = silent.front()->read_record(10s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(decode_error_reply(*reply).message, MSG_REQUIREMENTS_UNMET);
}

namespace {

// Ten keys of the lengths the cipher gives them, as hex lines.
using e2e::key_file_text;

}  // namespace

// With encryption on, a setup record is deciphered with its connection's key
// index first; one that cannot be deciphered closes the connection unanswered.
TEST(EncryptedDispatch, SetupRecordsNeedAUsableKeyIndex) {
    E2E_REQUIRE_ROOT();
    struct keyed {
        const char* name;
        std::optional<unsigned> key_index;  // nullopt: no key-index record first
        bool key_file;
        unsigned char code;
        unsigned message;  // of the error reply; 0: closed without a reply
    };
    const keyed cases[] = {
        {"no key index", std::nullopt, true, 6, 0},
        {"key index out of range", 10u, true, 6, 0},
        {"key index -1", 0xFFFFFFFFu, true, 7, 0},
        // The operator must learn that the key file is what is missing.
        {"no key file", 0u, false, 6, MSG_FILE_ERROR},
        // The setup's reader sees the deciphered bytes, whose head is no signature.
        {"usable key", 0u, true, 6, MSG_BAD_SIGNATURE},
        {"usable key, multiplexed setup", 9u, true, 57, MSG_BAD_SIGNATURE},
        {"record that is never enciphered", std::nullopt, false, 3, MSG_UNKNOWN_COMMAND},
    };
    for (const keyed& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::endpoint_instance endpoint(e2e::staged_settings() + "ENCRYPTION YES\n", /*started=*/false);
        if (c.key_file) endpoint.home().write("endpoint.key", key_file_text(), 0600);
        endpoint.start();
        auto connection = endpoint.connect();
        ASSERT_TRUE(connection->valid()) << endpoint.proc().err();
        if (c.key_index) {
            ASSERT_TRUE(connection->send_bytes(record(81, signed_payload(*c.key_index))));
        }
        ASSERT_TRUE(connection->send_bytes(record(c.code, bytes(64, 0x33))));
        bool closed = false;
        bytes reply = connection->read_to_close(10s, &closed);
        EXPECT_TRUE(closed);
        if (c.message != 0) {
            EXPECT_EQ(decode_error_reply(reply).message, c.message);
        } else {
            EXPECT_TRUE(reply.empty()) << reply.size() << " bytes came back";
        }
        EXPECT_TRUE(endpoint.connect()->valid()) << "the listener keeps serving";
    }
}
