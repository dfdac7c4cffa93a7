// Console records: the presetup as the console sends it, E1's presetup reply
// with both configuration blocks, and the failure replies.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "endpoint/config_block.h"
#include "endpoint/console_records.h"
#include "foundation/message_numbers.h"
#include "foundation/requirements.h"
#include "foundation/status.h"
#include "foundation/status_wire.h"
#include "record_builder.h"
#include "test_status.h"

namespace {


// Holds the console's records to their byte layout from both directions. Written records are
// compared with bytes put together separately by record_builder, and replies made up as an
// endpoint sends them are fed to the readers. Lengths get the most attention: a record starts with
// a big-endian length that counts itself, followed by a type byte, and lists inside it count their
// own length bytes too. Writers must refuse a buffer one byte short, and readers must refuse a
// record that is cut.
TEST(PresetupRequest, FollowsTheRecordLayout) {
    presetup_request req;
    req.versions[0] = 71;
    req.versions[1] = 1;
    req.requirements = {12, 16};
    req.partner_protocol = 2;
    std::strcpy(req.partner, "10.0.0.2");
    std::strcpy(req.server_program, "10115");
    req.has_e2_requirements = 1;
    req.e2_requirements = {18};
    auto s = make_status();
    u8 buffer[400];
    u32 length = 0;
    ASSERT_EQ(console_records_write_presetup(req, buffer, sizeof buffer, &length, s.get()), TVN_RC_OKAY);
    record_builder want(1);
    want.u8_(71).u8_(1).u8_(0).u8_(0).u8_(0).u8_(0).head();
    want.u16_(4).u8_(12).u8_(16).u8_(2).str("").str("10.0.0.2").str("10115").str("");
    want.u16_(3).u8_(18);
    EXPECT_EQ(std::vector<u8>(buffer, buffer + length), want.build());
    EXPECT_GE(length, CONSOLE_RECORDS_PRESETUP_MIN_LENGTH);
    EXPECT_EQ(console_records_write_presetup(req, buffer, length - 1, &length, s.get()), TVN_RC_BUFFER_TOO_SMALL);
}

// E1's reply as the endpoint builds it: E2's part, the port texts, the run
// name, E1's block.
std::vector<u8> presetup_reply_bytes(u8 console_version, u8 e1_version_at_e2) {
    auto s = make_status();
    config_block_facts facts;
    facts.encryption = 1;
    u8 block[4000];
    u32 e2_block = 0, e1_block = 0;
    // Writes E2's block with encryption on and E1's block right behind it with encryption off,
    // both into one buffer.
    EXPECT_EQ(config_block_put_config_facts(facts, console_version, block, sizeof block, &e2_block, s.get()),
              TVN_RC_OKAY);
    facts.encryption = 0;
    // Starts where the first block ended. The writer advances it, so the size of the second block
    // is the difference.
    u32 at = e2_block;
    EXPECT_EQ(config_block_put_config_facts(facts, console_version, block, sizeof block, &at, s.get()),
              TVN_RC_OKAY);
    e1_block = at - e2_block;
    record_builder b(3);
    b.u8_(console_version).u8_(1).u8_(e1_version_at_e2).u8_(2).u8_('E').u8_(2);
    b.str("10115").str("10.0.0.1");
    // E2's block needs version 4 or higher from both the console and E1. E1's own block further
    // down depends on the console alone, so console 71 with E1 version 3 gives a reply that has
    // only the second block.
    if (console_version >= 4 && e1_version_at_e2 >= 4) b.raw(block, e2_block);
    b.str("10115").str("10117").str("RUN.42");
    if (console_version >= 4) b.raw(block + e2_block, e1_block);
    return b.build();
}

TEST(PresetupReply, ReadsBothConfigurationBlocksByVersion) {
    struct version_case {
        u8 console_version;
        u8 e1_version;
        u8 e2_block;
        u8 e1_block;
    };
    // The columns are console version, E1 version, and whether E2's and E1's blocks are expected.
    // Console 16 still gets both blocks, but without the capability list that begins at 17.
    const version_case cases[] = {{71, 'E', 1, 1}, {16, 'E', 1, 1}, {3, 'E', 0, 0}, {71, 3, 0, 1}};
    for (const version_case& c : cases) {
        std::vector<u8> bytes = presetup_reply_bytes(c.console_version, c.e1_version);
        auto s = make_status();
        presetup_reply r;
        ASSERT_EQ(console_records_read_presetup_reply(bytes.data(), static_cast<u32>(bytes.size()),
                                                      c.console_version, &r, s.get()),
                  TVN_RC_OKAY)
            << int(c.console_version);
        EXPECT_EQ(r.versions[SETUP_E2_VERSION], 'E');
        EXPECT_STREQ(r.e2_port, "10115");
        EXPECT_STREQ(r.e1_address_at_e2, "10.0.0.1");
        EXPECT_STREQ(r.port_text_2, "10117");
        EXPECT_STREQ(r.run_name, "RUN.42");
        EXPECT_EQ(r.has_e2_config, c.e2_block);
        EXPECT_EQ(r.has_e1_config, c.e1_block);
        if (c.e2_block) {
            EXPECT_EQ(r.e2_config.version, "6.30");
            EXPECT_EQ(r.e2_config.has_capabilities, c.console_version >= 17 ? 1 : 0);
        }
        // Every shorter length is refused, never read past.
        for (size_t n = 9; n < bytes.size(); ++n) {
            std::vector<u8> cut(bytes.begin(), bytes.begin() + n);
            // The length is rewritten to match the cut, so the record agrees with itself and the
            // refusal has to come from reading the fields, not from comparing lengths.
            cut[0] = static_cast<u8>(n >> 8);
            cut[1] = static_cast<u8>(n);
            // Allocated at exactly n bytes, so a read past the cut leaves the allocation and a
            // memory checker can catch it.
            std::unique_ptr<u8[]> exact(new u8[n]);
            std::memcpy(exact.get(), cut.data(), n);
            EXPECT_EQ(console_records_read_presetup_reply(exact.get(), static_cast<u32>(n), c.console_version, &r,
                                                          s.get()),
                      TVN_RC_PROTOCOL_ERROR)
                << n;
        }
    }
}

TEST(FailureReply, DecodesStatusAndRequirementReplies) {
    // A status reply as the endpoint sends it: code 5, the wire form.
    auto sent = make_status(STATUS_LOCATION_CLIENT);
    status_set(sent.get(), TVN_RC_NOT_ALLOWED, 241, "e1setup.cpp r1", 77, "%s %s", "TCP", "10.0.0.100");
    u8 buffer[2000];
    u32 used = 0;
    // The status goes in at offset 3, which leaves room for the length and the type byte. They are
    // filled in afterwards because the length, used + 3, is known only then.
    ASSERT_EQ(status_wire_to_buffer(sent.get(), buffer + 3, sizeof buffer - 3, &used), TVN_RC_OKAY);
    buffer[0] = static_cast<u8>((used + 3) >> 8);
    buffer[1] = static_cast<u8>(used + 3);
    buffer[2] = CONSOLE_RECORDS_ERROR_REPLY;
    auto got = make_status();
    auto s = make_status();
    ASSERT_EQ(console_records_read_failure_reply(buffer, used + 3, got.get(), s.get()), TVN_RC_OKAY);
    EXPECT_EQ(got->return_code, TVN_RC_NOT_ALLOWED);
    EXPECT_EQ(got->primary.index, 241u);
    ASSERT_EQ(got->primary.repl_count, 2u);
    EXPECT_STREQ(got->primary.replacements[1], "10.0.0.100");
    EXPECT_EQ(got->location, STATUS_LOCATION_CLIENT);

    // A requirement failure: location at 9, the unmet codes from 10.
    record_builder rf(CONSOLE_RECORDS_REQUIRE_FAILED_REPLY);
    // Six version bytes take up offsets 3 to 8, which puts the location at 9. The 4 counts its own
    // two bytes and the two codes, so the reader must report a count of 2.
    rf.u8_(71).u8_(1).u8_('E').u8_(2).u8_(0).u8_(0).u8_(STATUS_LOCATION_SERVER).u16_(4).u8_(16).u8_(24);
    std::vector<u8> bytes = rf.build();
    // Reads into the status that still holds the first reply. The location must change from client
    // to server, so nothing old may be left there.
    ASSERT_EQ(console_records_read_failure_reply(bytes.data(), static_cast<u32>(bytes.size()), got.get(), s.get()),
              TVN_RC_OKAY);
    EXPECT_EQ(got->location, STATUS_LOCATION_SERVER);
    ASSERT_NE(got->require, nullptr);
    ASSERT_EQ(got->require->count, 2u);
    EXPECT_EQ(got->require->codes[1], 24);

    // Cut or foreign replies are refused.
    EXPECT_EQ(console_records_read_failure_reply(buffer, used + 2, got.get(), s.get()), TVN_RC_PROTOCOL_ERROR);
    buffer[2] = 9;
    EXPECT_EQ(console_records_read_failure_reply(buffer, used + 3, got.get(), s.get()), TVN_RC_PROTOCOL_ERROR);
}

TEST(ConsoleRecords, StopStartAndKeyIndexLayouts) {
    auto s = make_status();
    u8 buffer[300];
    u32 length = 0;
    ASSERT_EQ(console_records_write_stop("RUN.42", 0, buffer, sizeof buffer, &length, s.get()), TVN_RC_OKAY);
    EXPECT_EQ(std::vector<u8>(buffer, buffer + length), record_builder(13).str("RUN.42").build());
    // The second argument selects the record type: 0 gives type 13 and 1 gives type 35.
    ASSERT_EQ(console_records_write_stop("R", 1, buffer, sizeof buffer, &length, s.get()), TVN_RC_OKAY);
    EXPECT_EQ(buffer[2], 35);
    ASSERT_EQ(console_records_write_start(buffer, sizeof buffer, &length, s.get()), TVN_RC_OKAY);
    // A start record has no body: the length 3 covers its own two bytes and the type 12.
    EXPECT_EQ(std::vector<u8>(buffer, buffer + length), (std::vector<u8>{0, 3, 12}));
    ASSERT_EQ(console_records_write_key_index(7, buffer, sizeof buffer, &length, s.get()), TVN_RC_OKAY);
    // The index is written as four bytes, so 7 takes the same room as any other value.
    EXPECT_EQ(std::vector<u8>(buffer, buffer + length), record_builder(81).head().u32_(7).build());
}

}  // namespace
