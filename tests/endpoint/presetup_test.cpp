// Presetup at E1 and E2, driven in-process: the console is a fake connection,
// E2 a loopback peer that answers with canned records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "comm/socket.h"
#include "comm/test_data.h"
#include "common/mutate.h"
#include "endpoint/audit.h"
#include "endpoint/partner.h"
#include "endpoint/presetup.h"
#include "endpoint/record_cursor.h"
#include "endpoint_fixture.h"
#include "fake_wire.h"
#include "foundation/marshal.h"
#include "foundation/message_numbers.h"
#include "foundation/status_wire.h"
#include "loopback_peer.h"
#include "record_builder.h"

namespace {

using bytes = std::vector<u8>;

struct presetup_fields {
    u8 console_version = 71;
    bytes e1_codes;
    std::string partner = "127.0.0.1";
    std::string port;
    bool e2_block = false;
    bytes e2_codes;
};

bytes presetup_record(const presetup_fields& f) {
    record_builder b(COMMAND_PRESETUP_E1);
    b.u8_(f.console_version).u8_(1).u8_(0).u8_(0).u8_(0).u8_(0).head();
    b.u16_(static_cast<u32>(f.e1_codes.size() + 2)).raw(f.e1_codes.data(), f.e1_codes.size());
    b.u8_(PROTOCOL_TCP).str("").str(f.partner).str(f.port).str("");
    if (f.e2_block) b.u16_(static_cast<u32>(f.e2_codes.size() + 2)).raw(f.e2_codes.data(), f.e2_codes.size());
    return b.build();
}

// E2's presetup reply as an E2 of this system writes it for an old console
// (no configuration block).
bytes e2_reply() {
    record_builder b(COMMAND_PRESETUP_REPLY);
    b.u8_(3).u8_(1).u8_(69).u8_(2).u8_(69).u8_(2).str("10115").str("127.0.0.1");
    return b.build();
}

class Presetup : public SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        audit_init();  // the audit records are written under its lock
        ASSERT_EQ(read_text("ALLOW TCP 127.0.0.1\nSECURITY_AUDITING FULL\n"), TVN_RC_OKAY);
        partner_set_timeout(5);
    }
    void TearDown() override {
        partner_set_timeout(PARTNER_DEFAULT_TIMEOUT_S);
        SettingsTest::TearDown();
    }
    // Runs the presetup at E1 (or E2) with `record` from a console at 127.0.0.1;
    // returns what the console received.
    bytes run(const bytes& record, u32 mode = MASTER_MODE_E1) {
        endpoint_desc* desc = command_context_create();
        comm_desc* console = comm_create();
        fake_wire_attach(console, &console_wire_);
        comm_set_partner(console, console_address_.c_str());
        command_context_set_console_comm(desc, console);
        u8* buffer = static_cast<u8*>(test_data_alloc_buffer(5000));
        std::memcpy(buffer, record.data(), record.size());
        command_context_set_record(desc, &buffer, 5000);
        desc->record_length = static_cast<u32>(record.size());
        desc->master_mode = mode;
        presetup_handle(endpoint_ptr(desc));
        fake_wire_detach(console);
        if (console_wire_.sent.size() != 1) return {};
        return console_wire_.sent.front();
    }
    fake_wire console_wire_;
    std::string console_address_ = "127.0.0.1";
};


}  // namespace

TEST_F(Presetup, E1ForwardsE2sPartAndAnswersAroundE2sReply) {
    loopback_peer e2({{0, e2_reply()}});
    presetup_fields f;
    f.port = std::to_string(e2.port());
    f.e2_block = true;
    f.e2_codes = {26, 28, 30, 31, 44, 3};
    bytes reply = run(presetup_record(f));

    // E2 got the head with E1's own mark, and E2's block in E1's place with the
    // codes E1 meets for itself renamed; E1's connection fields are not sent.
    std::vector<bytes> got = e2.records();
    ASSERT_EQ(got.size(), 1u);
    const bytes& forwarded = got[0];
    EXPECT_EQ(forwarded[2], COMMAND_PRESETUP_E2);
    EXPECT_EQ(forwarded[5], 69);
    EXPECT_EQ(forwarded[6], 2);
    const size_t block = 13 + marshal_get_u16(&forwarded[13]);
    ASSERT_EQ(forwarded.size(), block + 8);
    EXPECT_EQ(bytes(forwarded.begin() + block, forwarded.end()), (bytes{0, 8, 2, 2, 26, 2, 2, 3}));

    ASSERT_GE(reply.size(), 3u);
    ASSERT_EQ(reply[2], COMMAND_PRESETUP_REPLY);
    EXPECT_EQ(marshal_get_u16(reply.data()), reply.size());
    const bytes e2r = e2_reply();
    ASSERT_GT(reply.size(), e2r.size());
    EXPECT_EQ(bytes(reply.begin() + 3, reply.begin() + e2r.size()), bytes(e2r.begin() + 3, e2r.end()));
    byte_reader r(reply.data(), static_cast<u32>(reply.size()), static_cast<u32>(e2r.size()));
    char text[200];
    r.get_string(text, sizeof text);
    EXPECT_STREQ(text, "10115");
    r.get_string(text, sizeof text);
    EXPECT_STREQ(text, "10115");
    u32 name_field = r.get_u16();
    ASSERT_GE(name_field, 3u);
    std::string name(reinterpret_cast<const char*>(r.at()));
    EXPECT_EQ(name.size() + 3, name_field);
    EXPECT_EQ(name.rfind("VORTELIA.MAGIC_ID.", 0), 0u) << name;
    r.skip(name_field - 2);
    // E1's configuration block closes the reply.
    ASSERT_FALSE(r.failed());
    EXPECT_EQ(r.offset() + marshal_get_u16(r.at()), reply.size());
}

TEST_F(Presetup, E1ReplacesALoopbackPartnerByTheConsolesAddress) {
    // The console connects from 127.0.0.2, where E2 listens alone: E2 is
    // reached only when "127.0.0.1" is taken as the console's address.
    ASSERT_EQ(read_text("ALLOW TCP 127.0.0.2\n"), TVN_RC_OKAY);
    console_address_ = "127.0.0.2";
    loopback_peer e2({{0, e2_reply()}}, 0x7F000002);
    presetup_fields f;
    f.port = std::to_string(e2.port());
    bytes reply = run(presetup_record(f));
    EXPECT_EQ(e2.accepted(), 1);
    ASSERT_GE(reply.size(), 3u);
    EXPECT_EQ(reply[2], COMMAND_PRESETUP_REPLY);
}

TEST_F(Presetup, E2sFailureRepliesReachTheConsoleUnchanged) {
    record_builder failed(COMMAND_REQUIRE_FAILED_REPLY);
    failed.u8_(71).u8_(1).u8_(69).u8_(2).u8_(69).u8_(2).u8_(3).u16_(3).u8_(31);
    record_builder error(COMMAND_ERROR_REPLY);
    error.u8_(1).u8_(2).u8_(3).u8_(4);
    for (const bytes& answer : {failed.build(), error.build()}) {
        console_wire_ = fake_wire{};
        loopback_peer e2({{0, answer}});
        presetup_fields f;
        f.port = std::to_string(e2.port());
        EXPECT_EQ(run(presetup_record(f)), answer);
    }
}

// What an endpoint answers by itself, without E2: unmet requirements give
// COMMAND_REQUIRE_FAILED_REPLY with its own mark in its role's version bytes,
// its status location and the unmet codes.
TEST_F(Presetup, AnswersUnmetRequirementsItself) {
    auto at_e2 = [](bytes codes) {
        record_builder b(COMMAND_PRESETUP_E2);
        b.u8_(71).u8_(1).u8_(69).u8_(2).u8_(0).u8_(0).head();
        b.u16_(static_cast<u32>(codes.size() + 2)).raw(codes.data(), codes.size());
        return b.build();
    };
    auto at_e1 = [](bytes codes) {
        presetup_fields f;
        f.e1_codes = std::move(codes);
        f.port = "1";  // never reached
        return presetup_record(f);
    };
    struct outcome {
        const char* name;
        bytes record;
        u32 mode;
        bytes reply;       // COMMAND_REQUIRE_FAILED_REPLY expected, or
        u32 message;       // the message of the error reply expected
    };
    const outcome cases[] = {
        {"E1, code 5 unmet", at_e1({2, 5}), MASTER_MODE_E1, {0, 13, 4, 71, 1, 69, 2, 0, 0, STATUS_LOCATION_CLIENT, 0, 3, 5}, 0},
        {"E2, code 1 unmet", at_e2({1, 2}), MASTER_MODE_E2, {0, 13, 4, 71, 1, 69, 2, 69, 2, STATUS_LOCATION_SERVER, 0, 3, 1}, 0},
    };
    for (const outcome& c : cases) {
        SCOPED_TRACE(c.name);
        console_wire_ = fake_wire{};
        bytes reply = run(c.record, c.mode);
        if (c.message == 0) {
            EXPECT_EQ(reply, c.reply);
        } else {
            reported r = decode_error(reply);
            EXPECT_EQ(r.return_code, TVN_RC_ERROR);
            EXPECT_EQ(r.message, c.message);
        }
    }
}

TEST_F(Presetup, RefusesMalformedRecordsAndForeignAnswersWithTheirMessage) {
    struct fault {
        const char* name;
        bytes record;
        bytes answer;  // E2's, when it is reached
        int return_code;
        u32 message;
    };
    loopback_peer unused;
    presetup_fields ok;
    ok.port = std::to_string(unused.port());
    bytes good = presetup_record(ok);
    bytes bad_signature = good;
    bad_signature[9] ^= 0xFF;
    bytes bad_identity = good;
    bad_identity[16] ^= 0x01;
    record_builder block_past_end(COMMAND_PRESETUP_E1);
    block_past_end.u8_(71).u8_(1).u8_(0).u8_(0).u8_(0).u8_(0).head().u16_(40).u8_(3);
    record_builder no_e1_fields(COMMAND_PRESETUP_E1);
    no_e1_fields.u8_(71).u8_(1).u8_(0).u8_(0).u8_(0).u8_(0).head().u16_(2);
    record_builder odd_answer(9);
    odd_answer.u8_(0);
    const fault faults[] = {
        {"shorter than 15 bytes", bytes(good.begin(), good.begin() + 14), {}, TVN_RC_PROTOCOL_ERROR,
         MSG_MALFORMED_RECORD},
        {"signature", bad_signature, {}, TVN_RC_PROTOCOL_ERROR, MSG_BAD_SIGNATURE},
        {"identity", bad_identity, {}, TVN_RC_PROTOCOL_ERROR, MSG_BAD_IDENTITY},
        {"requirement block past the end", block_past_end.build(), {}, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD},
        {"E1's fields missing", no_e1_fields.build(), {}, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD},
        {"E2 answers with another code", {}, odd_answer.build(), TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD},
    };
    for (const fault& c : faults) {
        SCOPED_TRACE(c.name);
        console_wire_ = fake_wire{};
        loopback_peer e2(c.answer.empty() ? std::map<int, bytes>{} : std::map<int, bytes>{{0, c.answer}});
        bytes record = c.record;
        if (record.empty()) {
            presetup_fields f;
            f.port = std::to_string(e2.port());
            record = presetup_record(f);
        } else if (record.size() >= 2) {
            record[0] = static_cast<u8>(record.size() >> 8);
            record[1] = static_cast<u8>(record.size());
        }
        reported r = decode_error(run(record));
        EXPECT_EQ(r.return_code, c.return_code);
        EXPECT_EQ(r.message, c.message);
    }
}

TEST_F(Presetup, RefusedConsoleIsAnsweredBeforeE1ConnectsAnywhere) {
    for (const char* ini : {"ALLOW TCP 10.9.9.9\nSECURITY_AUDITING FULL\n", "SECURITY_AUDITING FULL\n"}) {
        SCOPED_TRACE(ini);
        ASSERT_EQ(read_text(ini), TVN_RC_OKAY);
        console_wire_ = fake_wire{};
        loopback_peer e2({{0, e2_reply()}});
        presetup_fields f;
        f.port = std::to_string(e2.port());
        reported r = decode_error(run(presetup_record(f)));
        EXPECT_EQ(r.return_code, TVN_RC_NOT_ALLOWED);
        EXPECT_EQ(r.message, std::strstr(ini, "ALLOW") ? MSG_CONSOLE_NOT_ALLOWED : MSG_NO_CONSOLE_ALLOWED);
        EXPECT_EQ(e2.accepted(), 0);
    }
    // Each refusal is audited as a refused setup: an allow record and an end record.
    std::string audit = read_back(home() + "/endpoint.aud");
    EXPECT_NE(audit.find(" setup E1 TCP 127.0.0.1 refused"), std::string::npos) << audit;
    EXPECT_NE(audit.find(" end E1 TCP 127.0.0.1"), std::string::npos) << audit;
}

TEST_F(Presetup, SilentPartnerReleasesTheConsoleAtTheTimeOut) {
    partner_set_timeout(1);
    loopback_peer e2;  // accepts, reads, never answers
    presetup_fields f;
    f.port = std::to_string(e2.port());
    reported r = decode_error(run(presetup_record(f)));
    EXPECT_EQ(r.return_code, TVN_RC_TIMEOUT);
    EXPECT_EQ(e2.records().size(), 1u);
}

TEST_F(Presetup, E2AnswersWithItsPortAndE1sAddress) {
    record_builder b(COMMAND_PRESETUP_E2);
    b.u8_(3).u8_(1).u8_(69).u8_(2).u8_(0).u8_(0).head().u16_(2);
    bytes reply = run(b.build(), MASTER_MODE_E2);
    ASSERT_GE(reply.size(), 9u);
    EXPECT_EQ(reply[2], COMMAND_PRESETUP_REPLY);
    EXPECT_EQ(reply[7], 69);
    EXPECT_EQ(reply[8], 2);
    byte_reader r(reply.data(), static_cast<u32>(reply.size()), 9);
    char text[100];
    r.get_string(text, sizeof text);
    EXPECT_STREQ(text, "10115");
    r.get_string(text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.1");
    // A console of version 3 gets no configuration block.
    EXPECT_EQ(r.offset(), reply.size());
}

// A presetup from the network is read within its own bytes whatever they hold:
// every cut and thousands of damaged copies of a record that carries both
// requirement blocks either parse or fail with a filled status.
TEST_F(Presetup, DamagedRecordsAreReadWithinTheirBytes) {
    using namespace mutate;
    presetup_fields f;
    f.e1_codes = {2, 5};
    f.e2_block = true;
    f.e2_codes = {2};
    const bytes valid = presetup_record(f);
    auto feed = [](exact_block& block) {
        endpoint_desc* desc = command_context_create();
        ASSERT_NE(desc, nullptr);
        desc->master_mode = MASTER_MODE_E1;
        status_set_location(desc->status, STATUS_LOCATION_CLIENT);
        comm_desc* console = comm_create();
        ASSERT_EQ(comm_set_protocol(console, PROTOCOL_TCP, desc->status), TVN_RC_OKAY);
        comm_set_partner(console, "10.0.0.9");
        command_context_set_console_comm(desc, console);
        u32 offset = 2, parse_end = 0;
        tvn_rc rc = presetup_parse(desc, block.data(), block.size(), &offset, &parse_end, desc->status);
        EXPECT_TRUE(consistent(rc, desc->status));
        if (rc == TVN_RC_OKAY) {
            EXPECT_LE(offset, block.size());
            EXPECT_LE(parse_end, block.size());
        }
        command_context_destroy(desc);
    };
    each_truncation(valid, feed);
    each_mutation(valid, 20261218, 3000, feed);
}

// E2 prepares the test protocol that the requirements name: UDP for codes 6
// and 21 (RTP, which listens on the RTP range). An E1 of this system meets E2
// on its shared port; an older one gets a hand-off port of its own.
TEST_F(Presetup, E2PreparesTheDatagramProtocolsTheRequirementsName) {
    struct prepare_case {
        const char* what;
        u8 code;
        u8 e1_version;
        bool rtp_range;
    };
    const prepare_case cases[] = {
        {"UDP for E1 69", 6, 69, false},
        {"RTP for E1 69", 21, 69, false},
        {"UDP hand-off for E1 21", 6, 21, false},
        {"RTP hand-off for E1 21", 21, 21, true},
    };
    for (const prepare_case& c : cases) {
        SCOPED_TRACE(c.what);
        console_wire_.sent.clear();
        record_builder b(COMMAND_PRESETUP_E2);
        b.u8_(3).u8_(1).u8_(c.e1_version).u8_(2).u8_(0).u8_(0).head().u16_(3).u8_(c.code);
        bytes reply = run(b.build(), MASTER_MODE_E2);
        ASSERT_GE(reply.size(), 9u);
        ASSERT_EQ(reply[2], COMMAND_PRESETUP_REPLY);
        byte_reader r(reply.data(), static_cast<u32>(reply.size()), 9);
        char text[100];
        r.get_string(text, sizeof text);
        const int port = std::atoi(text);
        if (c.e1_version >= 22) {
            EXPECT_STREQ(text, "10115");
        } else {
            EXPECT_GT(port, 0);
            EXPECT_NE(port, 10115);
        }
        if (c.rtp_range) {
            EXPECT_GE(port, RTP_PORT_FIRST);
            EXPECT_EQ(port % 2, 0);
        }
    }
}
