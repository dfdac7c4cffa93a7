// Multiplexed presetup runs driven in-process: the console (or E1's flow) is
// a fake connection, E2 a partner played on loopback. What the run reads at
// the door, the order and form of its answers, and the shared flow it opens.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "comm/test_data.h"
#include "endpoint/audit.h"
#include "endpoint/flow_manager.h"
#include "endpoint/multiplex.h"
#include "endpoint/partner.h"
#include "endpoint/presetup.h"
#include "endpoint_fixture.h"
#include "fake_wire.h"
#include "flow_peer.h"
#include "foundation/marshal.h"
#include "foundation/message_numbers.h"
#include "record_builder.h"

namespace {

using bytes = std::vector<u8>;

bytes correlator_record(u32 token) { return flow_peer::correlator(token); }

// A presetup for E2 as E1's flow carries it: E1's mark in its version bytes.
bytes presetup_e2(const bytes& codes, bool good_signature = true) {
    record_builder b(COMMAND_PRESETUP_E2);
    b.u8_(71).u8_(1).u8_(69).u8_(2).u8_(0).u8_(0);
    if (good_signature) {
        b.head();
    } else {
        b.u32_(0x01020304).str(IDENTITY_TEXT);
    }
    b.u16_(static_cast<u32>(codes.size() + 2)).raw(codes.data(), codes.size());
    return b.build();
}

// A member of a presetup run at E1: E2's block, E1's fields, the correlator,
// and E1's own block when codes are given.
bytes presetup_member(u8 code, u16 e2_port, u32 correlator, const bytes& e1_codes = {}) {
    record_builder b(code);
    b.u8_(71).u8_(1).u8_(0).u8_(0).u8_(0).u8_(0).head();
    b.u16_(3).u8_(3);  // E2's block: code 3
    b.u8_(PROTOCOL_TCP).str("").str("127.0.0.1").str(std::to_string(e2_port)).str("");
    b.u32_(correlator);
    if (!e1_codes.empty()) b.u16_(static_cast<u32>(e1_codes.size() + 2)).raw(e1_codes.data(), e1_codes.size());
    return b.build();
}

bytes presetup_opening_e1(u16 e2_port) {
    record_builder b(COMMAND_PRESETUP_E1);
    b.u8_(71).u8_(1).u8_(0).u8_(0).u8_(0).u8_(0).head();
    b.u16_(3).u8_(24);
    b.u8_(PROTOCOL_TCP).str("").str("127.0.0.1").str(std::to_string(e2_port)).str("");
    return b.build();
}

// E2's answer to a presetup: its port and E1's address (an old console's form).
bytes e2_presetup_reply() {
    record_builder b(COMMAND_PRESETUP_REPLY);
    b.u8_(3).u8_(1).u8_(69).u8_(2).u8_(69).u8_(2).str("10115").str("127.0.0.1");
    return b.build();
}

class Multiplex : public SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        audit_init();
        flow_manager_init();
        ASSERT_EQ(read_text("ALLOW TCP 127.0.0.1\n"), TVN_RC_OKAY);
        partner_set_timeout(5);
    }
    void TearDown() override {
        partner_set_timeout(PARTNER_DEFAULT_TIMEOUT_S);
        flow_manager_term();
        SettingsTest::TearDown();
    }
    // Runs a presetup whose first record is `first`, the rest of the run
    // coming from the console wire's replies.
    void run(const bytes& first, u32 mode) {
        endpoint_desc* desc = command_context_create();
        comm_desc* console = comm_create();
        fake_wire_attach(console, &wire_);
        comm_set_partner(console, "127.0.0.1");
        command_context_set_console_comm(desc, console);
        u8* buffer = static_cast<u8*>(test_data_alloc_buffer(5000));
        std::memcpy(buffer, first.data(), first.size());
        command_context_set_record(desc, &buffer, 5000);
        desc->record_length = static_cast<u32>(first.size());
        desc->master_mode = mode;
        presetup_handle(endpoint_ptr(desc));
        fake_wire_detach(console);
    }
    fake_wire wire_;
};

}  // namespace

TEST(MultiplexCorrelator, RecordIsCheckedAtTheDoor) {
    struct door {
        const char* name;
        bytes record;
        u32 available;  // 0: the record's size
        bool good;
    };
    const door cases[] = {
        {"four-byte blob", {0, 9, 56, 0, 4, 1, 2, 3, 4}, 0, true},
        {"empty blob", {0, 5, 56, 0, 0}, 0, true},
        {"eight-byte blob", {0, 13, 56, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}, 0, true},
        {"nine-byte blob", {0, 14, 56, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, false},
        {"blob past the record", {0, 9, 56, 0, 5, 1, 2, 3, 4}, 0, false},
        {"another code", {0, 9, 57, 0, 4, 1, 2, 3, 4}, 0, false},
        {"shorter than its head", {0, 4, 56, 0}, 0, false},
        {"longer than what arrived", {0, 9, 56, 0, 4, 1, 2, 3, 4}, 7, false},
    };
    for (const door& c : cases) {
        SCOPED_TRACE(c.name);
        status_desc* status = status_create();
        u8 blob[ENDPOINT_BLOB_MAX] = {};
        u32 length = 99;
        u32 available = c.available != 0 ? c.available : static_cast<u32>(c.record.size());
        tvn_rc rc = multiplex_read_correlator(c.record.data(), available, blob, &length, status);
        if (c.good) {
            EXPECT_EQ(rc, TVN_RC_OKAY);
            EXPECT_EQ(length, c.record.size() - 5);
            EXPECT_EQ(bytes(blob, blob + length), bytes(c.record.begin() + 5, c.record.end()));
        } else {
            EXPECT_EQ(rc, TVN_RC_PROTOCOL_ERROR);
            EXPECT_EQ(status->primary.index, MSG_MALFORMED_RECORD);
            EXPECT_EQ(length, 0u);
        }
        status_destroy(status);
    }
}

// At E2, on E1's flow: REPLY_OK opens the run; every record is answered in
// its turn behind its own correlator record, a foreign code and a bad
// signature with their status replies; COMMAND_NO_MORE ends the reading and
// the last answer is final.
TEST_F(Multiplex, PresetupRunAtE2AnswersEveryRecordBehindItsBlob) {
    record_builder foreign(COMMAND_SETUP_E2);
    foreign.u8_(0).u8_(0);
    wire_.replies = {presetup_e2({}),          correlator_record(11), presetup_e2({24}), correlator_record(12),
                     foreign.build(),          correlator_record(13), presetup_e2({}, false), correlator_record(14),
                     presetup_e2({1}),         correlator_record(15), {0, 3, 11}};
    run(presetup_e2({24}), MASTER_MODE_E2);

    ASSERT_EQ(wire_.sent.size(), 1u + 2 * 5);
    EXPECT_EQ(wire_.sent[0], (bytes{0, 3, REPLY_OK}));
    std::map<u32, bytes> answers;
    for (size_t i = 1; i < wire_.sent.size(); i += 2) {
        const bytes& c = wire_.sent[i];
        ASSERT_EQ(c.size(), 9u);
        ASSERT_EQ(c[2], COMMAND_MULTIPLEX_CORRELATOR);
        answers[marshal_get_u32(c.data() + 5)] = wire_.sent[i + 1];
    }
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_EQ(answers[11][2], COMMAND_PRESETUP_REPLY);
    EXPECT_EQ(answers[12][2], COMMAND_PRESETUP_REPLY);
    reported foreign_answer = decode_error(answers[13]);
    EXPECT_EQ(foreign_answer.return_code, TVN_RC_PROTOCOL_ERROR);
    EXPECT_EQ(foreign_answer.message, MSG_MALFORMED_RECORD);
    EXPECT_EQ(decode_error(answers[14]).message, MSG_BAD_SIGNATURE);
    // Unmet requirements are a member's answer too: code 1 is unknown.
    EXPECT_EQ(answers[15][2], COMMAND_REQUIRE_FAILED_REPLY);
    EXPECT_EQ(wire_.disconnected_after, static_cast<int>(wire_.sent.size())) << "the last answer is final";
    EXPECT_TRUE(wire_.replies.empty());
}

// A run takes no more members than its cap; what follows is left unread.
TEST_F(Multiplex, PresetupRunTakesAtMostItsCapOfMembers) {
    for (u32 i = 0; i < MULTIPLEX_MEMBER_MAX + 1; ++i) {
        wire_.replies.push_back(presetup_e2({}));
        wire_.replies.push_back(correlator_record(i));
    }
    run(presetup_e2({24}), MASTER_MODE_E2);
    EXPECT_EQ(wire_.sent.size(), 1u + 2 * MULTIPLEX_MEMBER_MAX);
    EXPECT_EQ(wire_.replies.size(), 2u);
}

// At E1: the members to one E2 share one flow, opened with a presetup header
// asking for a multiplexed run; each answer to the console carries the
// member's correlator after its command byte (its refusal, at its end), and
// the last is final. A member refused by its own requirements gives its place
// on the flow back, so the flow still ends.
TEST_F(Multiplex, PresetupRunAtE1SharesOneFlowAndAnswersWithCorrelators) {
    flow_peer e2(flow_peer::record(REPLY_OK), [](int fd, const flow_peer::flow& f) {
        for (size_t i = 0; i < f.records.size(); ++i) {
            flow_peer::send_all(fd, flow_peer::correlator(f.tokens[i]));
            flow_peer::send_all(fd, e2_presetup_reply());
        }
    });
    wire_.replies = {presetup_member(COMMAND_PRESETUP_E1_MULTIPLEX_MORE, e2.port(), 0xA1),
                     presetup_member(COMMAND_PRESETUP_E1_MULTIPLEX_MORE, e2.port(), 0xA2, {5}),
                     presetup_member(COMMAND_PRESETUP_E1_MULTIPLEX, e2.port(), 0xA3)};
    run(presetup_opening_e1(e2.port()), MASTER_MODE_E1);

    ASSERT_EQ(wire_.sent.size(), 4u);
    EXPECT_EQ(wire_.sent[0], (bytes{0, 3, REPLY_OK}));
    std::set<u32> correlators;
    for (size_t i = 1; i < wire_.sent.size(); ++i) {
        const bytes& a = wire_.sent[i];
        ASSERT_GE(a.size(), 7u);
        if (a[2] == COMMAND_PRESETUP_REPLY) {
            correlators.insert(marshal_get_u32(a.data() + 3));
        } else {
            EXPECT_EQ(a[2], COMMAND_REQUIRE_FAILED_REPLY);
            EXPECT_EQ(marshal_get_u32(a.data() + a.size() - 4), 0xA2u);
            correlators.insert(0xA2);
        }
    }
    EXPECT_EQ(correlators, (std::set<u32>{0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(wire_.disconnected_after, 4);

    ASSERT_TRUE(e2.wait_served(1));
    std::vector<flow_peer::flow> flows = e2.flows();
    ASSERT_EQ(flows.size(), 1u) << "one control connection to E2";
    EXPECT_EQ(flows[0].header[2], COMMAND_PRESETUP_E2);
    EXPECT_EQ(bytes(flows[0].header.end() - 3, flows[0].header.end()), (bytes{0, 3, 24}));
    ASSERT_EQ(flows[0].records.size(), 2u);
    for (const bytes& r : flows[0].records) {
        EXPECT_EQ(r[2], COMMAND_PRESETUP_E2);
        EXPECT_EQ(r[5], 69);  // E1's mark
    }
}

// A member record is the console's, read at E1 only: one whose version bytes
// call this endpoint E2 is refused in its turn (14/124), and the run's other
// members still reach E2 and are answered.
TEST_F(Multiplex, PresetupMemberCallingThisEndpointE2IsRefused) {
    flow_peer e2(flow_peer::record(REPLY_OK), [](int fd, const flow_peer::flow& f) {
        for (size_t i = 0; i < f.records.size(); ++i) {
            flow_peer::send_all(fd, flow_peer::correlator(f.tokens[i]));
            flow_peer::send_all(fd, e2_presetup_reply());
        }
    });
    bytes e2_mode = presetup_member(COMMAND_PRESETUP_E1_MULTIPLEX_MORE, e2.port(), 0xB2);
    e2_mode[5] = 69;
    e2_mode[6] = 2;
    wire_.replies = {presetup_member(COMMAND_PRESETUP_E1_MULTIPLEX_MORE, e2.port(), 0xB1), e2_mode,
                     presetup_member(COMMAND_PRESETUP_E1_MULTIPLEX, e2.port(), 0xB3)};
    run(presetup_opening_e1(e2.port()), MASTER_MODE_E1);

    ASSERT_EQ(wire_.sent.size(), 4u);
    int replies = 0, refusals = 0;
    for (size_t i = 1; i < wire_.sent.size(); ++i) {
        const bytes& a = wire_.sent[i];
        ASSERT_GE(a.size(), 3u);
        if (a[2] == COMMAND_PRESETUP_REPLY) {
            ++replies;
            continue;
        }
        const reported why = decode_error(a);
        EXPECT_EQ(why.return_code, TVN_RC_PROTOCOL_ERROR);
        EXPECT_EQ(why.message, MSG_MALFORMED_RECORD);
        ++refusals;
    }
    EXPECT_EQ(replies, 2);
    EXPECT_EQ(refusals, 1);
    EXPECT_EQ(wire_.disconnected_after, 4);
    ASSERT_TRUE(e2.wait_served(1));
    ASSERT_EQ(e2.flows().size(), 1u);
    EXPECT_EQ(e2.flows()[0].records.size(), 2u);
}

// At E2 likewise: a record of the run whose version bytes say it came from a
// console is refused in its turn (14/124) and opens no connection of its own.
TEST_F(Multiplex, PresetupRunAtE2RefusesARecordThatCallsThisEndpointE1) {
    // E1's fields name a partner, as a console's presetup for E1 would.
    bytes from_console = presetup_opening_e1(9);
    from_console[2] = COMMAND_PRESETUP_E2;
    wire_.replies = {from_console, correlator_record(21), presetup_e2({}), correlator_record(22), {0, 3, 11}};
    run(presetup_e2({24}), MASTER_MODE_E2);

    ASSERT_EQ(wire_.sent.size(), 1u + 2 * 2);
    std::map<u32, bytes> answers;
    for (size_t i = 1; i < wire_.sent.size(); i += 2) answers[marshal_get_u32(wire_.sent[i].data() + 5)] = wire_.sent[i + 1];
    ASSERT_EQ(answers.size(), 2u);
    const reported why = decode_error(answers[21]);
    EXPECT_EQ(why.return_code, TVN_RC_PROTOCOL_ERROR);
    EXPECT_EQ(why.message, MSG_MALFORMED_RECORD);
    EXPECT_EQ(answers[22][2], COMMAND_PRESETUP_REPLY);
}
