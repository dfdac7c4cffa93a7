// Setup records: the console's setup, E1's record to E2, E2's answer, and the
// cipher wrapping, read from bytes laid out here by hand.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "endpoint/setup_records.h"
#include "foundation/cipher.h"
#include "foundation/message_numbers.h"
#include "foundation/status.h"
#include "foundation/temp_home.h"
#include "record_builder.h"
#include "test_status.h"

namespace {


// Row numbers of the console's setup record, for the cut table.
enum e1_row {
    // Tests subtract ROW_VERSIONS from a row number to index marks(), so the list must start at 12
    // and keep the record's own order without gaps: ROW_RANGES is 17, and its end is marks()[5].
    ROW_VERSIONS = 12,
    ROW_CORRELATOR,
    ROW_E2_COUNT,
    ROW_SHARE_MODE,
    ROW_MULTIPLEXED,
    ROW_RANGES,
    ROW_CLKSYNC,
    ROW_CONTROL,
    ROW_SOCKS_FLAG,
    ROW_SOCKS_SERVER,
    ROW_ENCRYPT,
    ROW_REPORT_KIND,
    ROW_FIREWALL,
    ROW_SKIP_VALIDATION,
};

// The two scripts differ in both bytes and length, so a reader that swapped them or mixed up their
// lengths would fail the comparisons.
const std::vector<u8> k_e2_script = {0xA1, 0xA2, 0xA3};
const std::vector<u8> k_e1_script = {0xB1, 0xB2};

// The console's setup with every row set to a value other than its default;
// marks() holds the end of each row from 12 on, in row order.
record_builder full_setup_e1(u8 console_version) {
    record_builder b(6);
    b.head().script(k_e2_script).script(k_e1_script);
    b.u8_(3).str("run-7").str("10120");
    // Only the last of the sixteen tag bytes is set, so finding 0x42 at index 15 shows that the
    // whole tag was taken from the right place.
    u8 tag[16] = {};
    tag[15] = 0x42;
    b.raw(tag, sizeof tag);
    // Protocol 2, then a QoS field whose length counts itself: 2 length bytes, 1 type byte and 4
    // mask bytes make 7. The partner address, its port text and the local address follow.
    b.u8_(2).u16_(7).u8_(2).u32_(0x28).str("10.0.0.2").str("10115").str("10.0.0.1");
    // Six version bytes. The first is the console version, which decides whether the report kind
    // and firewall rows exist; the fifth, 69, is the one read back as SETUP_E2_VERSION.
    b.u8_(console_version).u8_(1).u8_(0).u8_(0).u8_(69).u8_(2).mark();
    b.u32_(0x1234).mark();
    b.u32_(0).mark();
    b.u8_(1).mark();
    b.u8_(1).mark();
    // One range of type 5 with two bins, 1 to 2 and 3 to 4. The counts and the type are two bytes
    // wide, the bin bounds four.
    b.u16_(1).u16_(5).u16_(2).u32_(1).u32_(2).u32_(3).u32_(4).mark();
    b.u8_(CLKSYNC_TYPE_ENDPOINT).mark();
    // The control partner has the same shape as the test partner: protocol, QoS, address, port,
    // local address. Its QoS is the empty form, length 3 and type 0.
    b.u8_(2).u16_(3).u8_(0).str("ctl.example").str("10115").str("").mark();
    b.u8_(1).mark();
    b.str("socks.example").mark();
    b.u8_(1).mark();
    // These two rows shift what follows: a record for version 71 has 14 marks and one for version
    // 70 only 12, so the mark of the last row can't be found by the same index in both.
    if (console_version >= 71) {
        b.u8_(1).mark();
        b.u8_(FIREWALL_USE).mark();
    }
    b.u8_(1).mark();
    return b;
}

// parent_version matters only to a record that carries no version row of its own, which is why
// most callers leave it at 0.
tvn_rc read_e1(const std::vector<u8>& bytes, setup_e1_record* out, status_desc* s,
               u8 parent_version = 0) {
    // An exactly sized copy, so that a read past the end is caught by the sanitizer.
    std::unique_ptr<u8[]> copy(new u8[bytes.size()]);
    // An empty vector may hand out a null pointer, and memcpy must not be given one even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    return setup_records_read_setup_e1(copy.get(), static_cast<u32>(bytes.size()), parent_version, out, s);
}

TEST(SetupE1Record, ReadsEveryRowOfAFullRecord) {
    auto s = make_status();
    setup_e1_record r;
    ASSERT_EQ(read_e1(full_setup_e1(71).build(), &r, s.get()), TVN_RC_OKAY);
    EXPECT_EQ(r.command, 6);
    // Scripts are kept with their two-byte length in front, and that length counts itself: three
    // script bytes give 5.
    EXPECT_EQ(r.e2_script, (std::vector<u8>{0, 5, 0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(r.e1_script, (std::vector<u8>{0, 4, 0xB1, 0xB2}));
    // The head is bytes 3 up to the end of the E2 script, as sent.
    EXPECT_EQ(r.head.size(), 4 + 2 + IDENTITY_TEXT_LENGTH + 1 + 5);
    EXPECT_EQ(r.report_mode, 3);
    EXPECT_STREQ(r.run_name, "run-7");
    EXPECT_STREQ(r.console_report_port, "10120");
    EXPECT_EQ(r.report_tag[15], 0x42);
    EXPECT_EQ(r.partner.protocol, 2);
    EXPECT_EQ(r.partner.qos.type, SETUP_QOS_TOS);
    EXPECT_EQ(r.partner.qos.tos_mask, 0x28u);
    EXPECT_STREQ(r.partner.partner, "10.0.0.2");
    EXPECT_STREQ(r.partner.server_program, "10115");
    EXPECT_STREQ(r.partner.local_address, "10.0.0.1");
    EXPECT_EQ(r.versions[SETUP_E2_VERSION], 69);
    EXPECT_EQ(r.report_kind, 1);
    EXPECT_EQ(r.firewall, FIREWALL_USE);
    EXPECT_STREQ(r.control.partner, "ctl.example");
    EXPECT_STREQ(r.socks_server, "socks.example");
}

// A record cut after row N keeps the rows up to N and gives the defaults for the rest.
class SetupE1Cut : public ::testing::TestWithParam<int> {};

// The parameter is the last row left in the record. Version 70 is used because there each of the
// tested row ends is a legal end of the record; from 71 on some of these cuts are refused.
TEST_P(SetupE1Cut, RowsAfterTheCutTakeTheirDefaults) {
    const int cut_row = GetParam();
    record_builder b = full_setup_e1(70);
    auto s = make_status();
    setup_e1_record r;
    // Below console version 71 the skip-validation byte follows the encrypt byte.
    const size_t mark = cut_row == ROW_SKIP_VALIDATION ? b.marks().size() - 1 : cut_row - ROW_VERSIONS;
    // For ROW_RANGES the index is 17 - 12 = 5. ROW_SKIP_VALIDATION would give 25 - 12 = 13, but a
    // version 70 record has only 12 marks, so the last mark is taken instead.
    ASSERT_EQ(read_e1(b.cut(b.marks()[mark]), &r, s.get()), TVN_RC_OKAY);
    // Rows travel in ascending order, so a row is present exactly when its number isn't above that
    // of the cut.
    auto has = [&](int row) { return cut_row >= row; };
    EXPECT_EQ(r.has_versions, 1);
    EXPECT_EQ(r.correlator, has(ROW_CORRELATOR) ? 0x1234u : 0u);
    EXPECT_EQ(r.e2_count, 0u);
    // The second argument is the value returned when the row is absent. With 7 as that value, a
    // missing row can't be confused with the 0 that the sent byte 1 yields.
    EXPECT_EQ(setup_records_share_mode(r, 7), has(ROW_SHARE_MODE) ? 0 : 7);
    EXPECT_EQ(r.multiplexed, has(ROW_MULTIPLEXED) ? 1 : 0);
    if (has(ROW_RANGES)) {
        // The ASSERT leaves the test before an element is indexed that isn't there.
        ASSERT_EQ(r.ranges.size(), 1u);
        EXPECT_EQ(r.ranges[0].type, 5);
        ASSERT_EQ(r.ranges[0].bins.size(), 2u);
        EXPECT_EQ(r.ranges[0].bins[1].lower, 3u);
        EXPECT_EQ(r.ranges[0].bins[1].upper, 4u);
    } else {
        EXPECT_TRUE(r.ranges.empty());
    }
    EXPECT_EQ(r.clksync_select, has(ROW_CLKSYNC) ? CLKSYNC_TYPE_ENDPOINT : CLKSYNC_TYPE_NONE);
    EXPECT_EQ(r.has_control, has(ROW_CONTROL) ? 1 : 0);
    EXPECT_EQ(r.socks_flag, has(ROW_SOCKS_FLAG) ? 1 : 0);
    EXPECT_STREQ(r.socks_server, has(ROW_SOCKS_SERVER) ? "socks.example" : "");
    EXPECT_EQ(r.encrypt_e2, has(ROW_ENCRYPT) ? 1 : 0);
    // Below console version 71 the report kind and firewall never travel.
    EXPECT_EQ(r.report_kind, 0);
    EXPECT_EQ(r.firewall, FIREWALL_DONT_USE);
    EXPECT_EQ(r.skip_validation, has(ROW_SKIP_VALIDATION) ? 1 : 0);
}

// ROW_REPORT_KIND and ROW_FIREWALL are left out because the version 70 record under test has no
// such rows and so no marks for them.
INSTANTIATE_TEST_SUITE_P(AfterEachOptionalRow, SetupE1Cut,
                         ::testing::Values(ROW_VERSIONS, ROW_CORRELATOR, ROW_E2_COUNT,
                                           ROW_SHARE_MODE, ROW_MULTIPLEXED, ROW_RANGES,
                                           ROW_CLKSYNC, ROW_CONTROL, ROW_SOCKS_FLAG,
                                           ROW_SOCKS_SERVER, ROW_ENCRYPT, ROW_SKIP_VALIDATION));

// The version row is all or nothing: a record may stop before it, but not inside it.
TEST(SetupE1Record, RecordEndingBeforeTheVersionsHasNone) {
    record_builder b = full_setup_e1(70);
    auto s = make_status();
    setup_e1_record r;
    // Five of the six version bytes: too few to read them, and nothing else fits.
    std::vector<u8> bytes = b.cut(b.marks()[0] - 1);
    ASSERT_EQ(read_e1(bytes, &r, s.get()), TVN_RC_PROTOCOL_ERROR);
    // Taking off all six bytes ends the record right after the partner's local address, which is a
    // legal end. With no console version known, nothing after it is mandatory either.
    bytes = b.cut(b.marks()[0] - 6);
    ASSERT_EQ(read_e1(bytes, &r, s.get()), TVN_RC_OKAY);
    EXPECT_EQ(r.has_versions, 0);
    EXPECT_EQ(r.firewall, FIREWALL_DONT_USE);
}

// The cut after the version row that passes for version 70 is refused here, because the 71 in that
// row makes two later bytes mandatory. Every record that announces 71 must therefore run at least
// to the firewall row.
TEST(SetupE1Record, ConsoleFrom71MustSendReportKindAndFirewall) {
    record_builder b = full_setup_e1(71);
    auto s = make_status();
    setup_e1_record r;
    // Ending after row 12, or after row 23, runs into the mandatory bytes.
    for (int row : {ROW_VERSIONS, ROW_ENCRYPT, ROW_REPORT_KIND}) {
        EXPECT_EQ(read_e1(b.cut(b.marks()[row - ROW_VERSIONS]), &r, s.get()), TVN_RC_PROTOCOL_ERROR)
            << "cut after row " << row;
        EXPECT_EQ(s->primary.index, MSG_MALFORMED_RECORD);
    }
    // Only the skip-validation byte is still optional at version 71, so ending after the firewall
    // row is accepted and gives its default of 0.
    ASSERT_EQ(read_e1(b.cut(b.marks()[ROW_FIREWALL - ROW_VERSIONS]), &r, s.get()), TVN_RC_OKAY);
    EXPECT_EQ(r.firewall, FIREWALL_USE);
    EXPECT_EQ(r.skip_validation, 0);
}

TEST(SetupE1Record, EveryShorterLengthIsReadOrRefusedWithoutOverrun) {
    std::vector<u8> full = full_setup_e1(71).build();
    record_builder b = full_setup_e1(71);
    for (size_t n = 0; n < full.size(); ++n) {
        auto s = make_status();
        setup_e1_record r;
        // Below two bytes there is no complete length field to adjust, so the plain beginning of
        // the record is used instead of cut().
        std::vector<u8> bytes = n >= 2 ? b.cut(n) : std::vector<u8>(full.begin(), full.begin() + n);
        tvn_rc rc = read_e1(bytes, &r, s.get());
        // Both results are right, depending on whether n falls on a legal end or inside a row. The
        // stronger check is the exactly sized buffer in read_e1, which exposes a read beyond n
        // bytes.
        EXPECT_TRUE(rc == TVN_RC_PROTOCOL_ERROR || rc == TVN_RC_OKAY) << n;
        if (rc != TVN_RC_OKAY) {
            EXPECT_EQ(s->primary.index, MSG_MALFORMED_RECORD) << n;
        }
    }
}

TEST(SetupE1Record, RefusesBadHeadsAndInnerLengths) {
    const std::vector<u8> good = full_setup_e1(70).build();
    // Two length bytes, one command byte and the four-byte signature come before the identity
    // field.
    const size_t identity_at = 7;
    // The identity field is a two-byte length, the text and its NUL; the E2 script's own length
    // follows directly. A change to the head layout must be carried over to both offsets, or the
    // cases below corrupt the wrong bytes.
    const size_t e2_script_at = identity_at + 2 + IDENTITY_TEXT_LENGTH + 1;
    struct bad_case {
        const char* name;
        // Receives the record, the identity offset and the E2 script offset. A plain function
        // pointer only accepts lambdas without captures, hence the offsets as arguments.
        void (*mutate)(std::vector<u8>&, size_t, size_t);
        u32 message;
        u32 available_less;  // bytes not handed to the reader
    };
    const bad_case cases[] = {
        {"length field above what arrived", [](std::vector<u8>&, size_t, size_t) {},
         MSG_MALFORMED_RECORD, 1},
        {"length field below 13",
         [](std::vector<u8>& r, size_t, size_t) { r[0] = 0; r[1] = 12; }, MSG_MALFORMED_RECORD, 0},
        {"signature", [](std::vector<u8>& r, size_t, size_t) { r[3] = 'X'; }, MSG_BAD_SIGNATURE, 0},
        {"identity text", [](std::vector<u8>& r, size_t id, size_t) { r[id + 2 + 31] ^= 1; },
         MSG_BAD_IDENTITY, 0},
        {"identity field shorter than 32 characters",
         [](std::vector<u8>& r, size_t id, size_t) { r[id] = 0; r[id + 1] = 20; },
         MSG_BAD_IDENTITY, 0},
        {"E2 script length past the end",
         [](std::vector<u8>& r, size_t, size_t e2) { r[e2] = 0xFF; }, MSG_MALFORMED_RECORD, 0},
        {"E2 script length below its own two bytes",
         [](std::vector<u8>& r, size_t, size_t e2) { r[e2] = 0; r[e2 + 1] = 1; },
         MSG_MALFORMED_RECORD, 0},
        {"wrong command", [](std::vector<u8>& r, size_t, size_t) { r[2] = 7; },
         MSG_MALFORMED_RECORD, 0},
    };
    for (const bad_case& c : cases) {
        // Each case starts from a fresh good record, so exactly one thing is wrong at a time. For
        // the script length past the end, 0xFF in the high byte turns 0x0005 into 0xFF05, or
        // 65285.
        std::vector<u8> bytes = good;
        c.mutate(bytes, identity_at, e2_script_at);
        // The length field isn't adjusted here: dropping one byte is what makes it claim more than
        // arrived.
        bytes.resize(bytes.size() - c.available_less);
        auto s = make_status();
        setup_e1_record r;
        EXPECT_EQ(read_e1(bytes, &r, s.get()), TVN_RC_PROTOCOL_ERROR) << c.name;
        if (c.message) {
            EXPECT_EQ(s->primary.index, c.message) << c.name;
        }
    }
}

TEST(SetupE1Record, RefusesRangeCountsTheRecordCannotHold) {
    // One range claiming 65535 bins, with one bin's bytes behind it.
    record_builder b = full_setup_e1(70);
    // Ending after the multiplexed row puts the next byte exactly where the range count belongs.
    std::vector<u8> bytes = b.cut(b.marks()[ROW_MULTIPLEXED - ROW_VERSIONS]);
    // In order: range count 1, type 5, bin count 0xFFFF, then one bin from 1 to 2. The claimed
    // bins would take 65535 * 8 = 524280 bytes, and 8 are there.
    for (u8 v : {0, 1, 0, 5, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 0, 2}) bytes.push_back(v);
    // The bytes were appended behind the builder's back, so the length field has to be set again,
    // high byte first. Otherwise the record could be refused or cut for its length and the count
    // never be tested.
    bytes[0] = static_cast<u8>(bytes.size() >> 8);
    bytes[1] = static_cast<u8>(bytes.size());
    auto s = make_status();
    setup_e1_record r;
    EXPECT_EQ(read_e1(bytes, &r, s.get()), TVN_RC_PROTOCOL_ERROR);
    EXPECT_EQ(s->primary.index, MSG_MALFORMED_RECORD);
    // A range count beyond what the bytes can hold.
    bytes.resize(b.marks()[ROW_MULTIPLEXED - ROW_VERSIONS]);
    // Two bytes follow a count of 65535, while each range needs at least four for its type and bin
    // count.
    for (u8 v : {0xFF, 0xFF, 0, 0}) bytes.push_back(v);
    bytes[0] = static_cast<u8>(bytes.size() >> 8);
    bytes[1] = static_cast<u8>(bytes.size());
    EXPECT_EQ(read_e1(bytes, &r, s.get()), TVN_RC_PROTOCOL_ERROR);
}

TEST(SetupE1Record, CutsLongTextsToTheirDestinations) {
    TempHome home;  // the over-long SOCKS text leaves an assertion record
    record_builder b(6);
    b.head().script(k_e2_script).script(k_e1_script);
    // Both texts are longer than their destinations, and the record must still be accepted: the
    // texts are shortened and reading goes on at the correct next field.
    b.u8_(0).str(std::string(300, 'r')).str(std::string(100, 'p'));
    u8 tag[16] = {};
    b.raw(tag, sizeof tag);
    // The first empty text stands in the place of the QoS field: an empty text is sent as 0, 3, 0,
    // the same bytes as an empty QoS. The partner text has 65 characters, one more than is kept.
    b.u8_(2).str("").str(std::string(65, 'a')).str("1").str("");
    // A console version of 60 keeps the report kind and firewall from being mandatory, so the
    // record may end after the SOCKS server.
    b.u8_(60).u8_(0).u8_(0).u8_(0).u8_(69).u8_(2);
    b.u32_(0).u32_(0).u8_(0).u8_(0).u16_(0).u8_(0);
    b.u8_(2).str("").str("c").str("10115").str("");
    b.u8_(1).str(std::string(70, 's'));
    auto s = make_status();
    setup_e1_record r;
    ASSERT_EQ(read_e1(b.build(), &r, s.get()), TVN_RC_OKAY);
    // One byte of the destination is kept for the terminating NUL, so the longest stored name is
    // one less than the array size.
    EXPECT_EQ(std::strlen(r.run_name), SETUP_RUN_NAME_SIZE - 1);
    EXPECT_EQ(std::strlen(r.console_report_port), 64u);
    EXPECT_EQ(std::strlen(r.partner.partner), 64u);
    EXPECT_EQ(std::strlen(r.socks_server), 64u);
}

TEST(SetupE1Record, MemberRecordTakesConsoleVersionFromParent) {
    // A member record orders its rows differently: the partner follows the scripts at once, then
    // the setup kind, correlator and run name, and there is no version row.
    record_builder b(COMMAND_SETUP_E1_MULTIPLEX);
    b.head().script(k_e2_script).script(k_e1_script);
    b.u8_(7).str("").str("10.0.0.9").str("10115").str("");
    b.u8_(1).u32_(0x77).str("member-1");
    b.u8_(1).u16_(0).u8_(0).u8_(2).str("").str("10.0.0.9").str("10115").str("");
    // No SOCKS flag, no SOCKS server and no encryption, then the two bytes whose meaning depends
    // on the parent's version.
    b.u8_(0).str("").u8_(0).u8_(9).u8_(FIREWALL_USE);
    auto s = make_status();
    setup_e1_record r;
    // With a parent at 71, the 9 is the report kind and the last byte the firewall setting. The
    // caller must pass the parent's version, since the record itself can't tell the two readings
    // apart.
    ASSERT_EQ(read_e1(b.build(), &r, s.get(), 71), TVN_RC_OKAY);
    EXPECT_EQ(r.setup_kind, 1);
    EXPECT_EQ(r.correlator, 0x77u);
    EXPECT_STREQ(r.run_name, "member-1");
    EXPECT_EQ(r.partner.protocol, 7);
    EXPECT_EQ(r.multiplexed, 1);
    EXPECT_EQ(r.report_kind, 9);
    EXPECT_EQ(r.firewall, FIREWALL_USE);
    // A parent below 71: the same two bytes are the skip-validation byte and extra.
    ASSERT_EQ(read_e1(b.build(), &r, s.get(), 70), TVN_RC_OKAY);
    // The 9 is now taken as the skip-validation byte, the firewall falls back to its default, and
    // the one byte left over doesn't make the record fail.
    EXPECT_EQ(r.firewall, FIREWALL_DONT_USE);
    EXPECT_EQ(r.skip_validation, 9);
}

TEST(SetupE1Record, WriterOutputReadsBack) {
    auto s = make_status();
    setup_e1_record in;
    ASSERT_EQ(read_e1(full_setup_e1(71).build(), &in, s.get()), TVN_RC_OKAY);
    u8 buffer[600];
    u32 length = 0;
    ASSERT_EQ(setup_records_write_setup_e1(in, buffer, sizeof buffer, &length, s.get()), TVN_RC_OKAY);
    // The comparison is with the hand-laid bytes and not with a second read, so an error shared by
    // reader and writer can't hide.
    EXPECT_EQ(std::vector<u8>(buffer, buffer + length), full_setup_e1(71).build());
    // The capacity is one byte short of what the record needs. The argument length - 1 is computed
    // before the call, so it still uses the length of the write that succeeded.
    EXPECT_EQ(setup_records_write_setup_e1(in, buffer, length - 1, &length, s.get()),
              TVN_RC_BUFFER_TOO_SMALL);
}

// QoS field by test protocol.
struct qos_case {
    const char* name;
    u8 protocol;
    // The complete field, including the two length bytes, which count themselves.
    std::vector<u8> field;
    tvn_rc rc;
    u8 type;
    u8 mode;
};

TEST(SetupQos, ReadsEachFormForEachProtocolKind) {
    const std::vector<u8> empty = {0, 3, 0};
    const std::vector<u8> tmpl = {0, 8, 0, 'g', 'o', 'l', 'd', 0};
    // Two length bytes, one type byte and eight four-byte values: 2 + 1 + 32 = 35.
    std::vector<u8> flow = {0, 35, 1};
    // The values are 1 to 8, each sent high byte first, so a reader that stopped early or swapped
    // the bytes wouldn't find 8 in the last one.
    for (u32 i = 0; i < 8; ++i) flow.insert(flow.end(), {0, 0, 0, static_cast<u8>(i + 1)});
    const std::vector<u8> tos = {0, 7, 2, 0, 0, 0, 0xB8};
    const qos_case cases[] = {
        {"empty, TCP", 2, empty, TVN_RC_OKAY, SETUP_QOS_NONE, 0},
        {"empty, RTP6", 9, empty, TVN_RC_OKAY, SETUP_QOS_NONE, 0},
        {"empty, SPX (text form)", 4, empty, TVN_RC_OKAY, SETUP_QOS_NONE, 0},
        {"template", 5, tmpl, TVN_RC_OKAY, SETUP_QOS_TEMPLATE, 1},
        {"template on a protocol without QoS", 3, tmpl, TVN_RC_OKAY, SETUP_QOS_NONE, 0},
        {"flow spec", 7, flow, TVN_RC_OKAY, SETUP_QOS_FLOW_SPEC, 1},
        {"TOS", 8, tos, TVN_RC_OKAY, SETUP_QOS_TOS, 2},
        {"flow spec too short", 2, {0, 11, 1, 0, 0, 0, 1, 0, 0, 0, 2}, TVN_RC_PROTOCOL_ERROR, 0, 0},
        {"TOS too short", 2, {0, 5, 2, 0, 0}, TVN_RC_PROTOCOL_ERROR, 0, 0},
        {"template without its NUL", 2, {0, 6, 0, 'a', 'b', 'c'}, TVN_RC_PROTOCOL_ERROR, 0, 0},
        {"length past the end", 2, {0, 40, 2, 0, 0, 0, 1}, TVN_RC_PROTOCOL_ERROR, 0, 0},
        {"length below the type byte", 2, {0, 2}, TVN_RC_PROTOCOL_ERROR, 0, 0},
    };
    for (const qos_case& c : cases) {
        auto s = make_status();
        std::unique_ptr<u8[]> copy(new u8[c.field.size()]);
        std::memcpy(copy.get(), c.field.data(), c.field.size());
        u32 offset = 0;
        setup_qos q;
        tvn_rc rc = setup_records_read_qos(copy.get(), static_cast<u32>(c.field.size()), &offset,
                                           c.protocol, &q, s.get());
        EXPECT_EQ(rc, c.rc) << c.name;
        // After a refusal neither the offset nor the result is defined by this test, so the
        // remaining checks apply to accepted fields only.
        if (rc != TVN_RC_OKAY) continue;
        // The offset must pass the whole field even when its content is ignored, as for the
        // template on protocol 3; the next field of a setup record is read from there.
        EXPECT_EQ(offset, c.field.size()) << c.name;
        EXPECT_EQ(q.type, c.type) << c.name;
        EXPECT_EQ(setup_records_qos_mode(q), c.mode) << c.name;
        if (c.type == SETUP_QOS_TEMPLATE) {
            EXPECT_STREQ(q.template_name, "gold");
        }
        if (c.type == SETUP_QOS_FLOW_SPEC) {
            EXPECT_EQ(q.flow_spec[7], 8u);
        }
        if (c.type == SETUP_QOS_TOS) {
            EXPECT_EQ(q.tos_mask, 0xB8u);
        }
    }
}

// COMMAND_SETUP_E2 as E1 writes it for each E2 version gate.
setup_e2_fields sample_e2_fields() {
    setup_e2_fields f;
    f.console_protocol = 2;
    std::strcpy(f.console_address, "10.0.0.100");
    f.test_protocol = 2;
    f.report_mode = 3;
    std::strcpy(f.run_name, "run-7");
    f.report_tag[15] = 0x42;
    std::strcpy(f.console_report_port, "10120");
    std::strcpy(f.console_service_quality, "");
    std::strcpy(f.report_port, "10115");
    std::strcpy(f.e2_test_address, "10.0.0.2");
    f.qos.type = SETUP_QOS_TEMPLATE;
    std::strcpy(f.qos.template_name, "gold");
    // The third byte, 'E', is E1's version and equals 69 in ASCII; the fifth is E2's version.
    // Telling them apart by letter and number keeps the order readable.
    const u8 versions[6] = {71, 1, 'E', 2, 69, 2};
    std::memcpy(f.versions, versions, 6);
    f.share_mode = 1;
    f.multiplexed = 0;
    f.e1_test_port = 40001;
    std::strcpy(f.e1_test_address, "10.0.0.1");
    f.ranges = {setup_range{4, {{10, 20}}}};
    f.clksync_select = CLKSYNC_TYPE_ENDPOINT;
    f.partner_table_id = 0xABCD;
    // Eight different bytes, so that a swapped or shortened 64-bit value shows up when it is read
    // back.
    f.clksync_time = 0x0102030405060708ull;
    std::strcpy(f.e1_address_for_e2, "10.0.0.1");
    f.socks_flag = 0;
    std::strcpy(f.e2_address_seen, "10.0.0.2");
    f.payload_files = 1;
    f.receive_check = 1;
    f.extended_option = 0x5A;
    f.report_kind = 1;
    f.firewall = FIREWALL_USE;
    f.skip_validation = 1;
    return f;
}

// What remains after dropping the length and the command is the signature, the identity and the E2
// script, which E1 passes on unchanged. k_e2_script must be defined earlier in this file, because
// namespace-scope objects are initialized in order of definition.
const std::vector<u8> k_head = [] {
    record_builder b(6);
    b.head().script(k_e2_script);
    std::vector<u8> r = b.build();
    return std::vector<u8>(r.begin() + 3, r.end());
}();

struct e2_gate_case {
    u8 e2_version;
    u32 extra;  // bytes beyond the version-4 layout
};

TEST(SetupE2Record, LayoutFollowsEachE2VersionGate) {
    auto s = make_status();
    setup_e2_fields f = sample_e2_fields();
    u8 buffer[700];
    u32 head_only = 0;
    // An E2 at version 3 gets nothing beyond the head: 2 length bytes, the command and k_head. The
    // fields in f are left out entirely.
    ASSERT_EQ(setup_records_write_setup_e2(k_head, f, 3, buffer, sizeof buffer, &head_only, s.get()),
              TVN_RC_OKAY);
    EXPECT_EQ(head_only, 3 + k_head.size());
    EXPECT_EQ(buffer[2], 7);
    EXPECT_EQ(std::vector<u8>(buffer + 3, buffer + head_only), k_head);

    u32 base = 0;
    // The version 4 record is the base length to which the later gates add their bytes.
    ASSERT_EQ(setup_records_write_setup_e2(k_head, f, 4, buffer, sizeof buffer, &base, s.get()), TVN_RC_OKAY);
    // Rows 1 to 17, 22, 23, 25 to 27 by hand.
    record_builder want(7);
    want.raw(k_head.data(), k_head.size());
    want.u8_(2).str("10.0.0.100").u8_(2).u8_(3).str("run-7");
    u8 tag[16] = {};
    tag[15] = 0x42;
    want.raw(tag, 16).str("10120").str("").str("10115").str("10.0.0.2");
    // The template QoS takes 2 + 1 + 4 + 1 = 8 bytes: length, type 0, the name and its NUL.
    want.u16_(8).u8_(0).raw("gold", 4).u8_(0);
    want.u8_(71).u8_(1).u8_('E').u8_(2).u8_(69).u8_(2).u8_(1).u8_(0).u16_(40001).str("10.0.0.1");
    want.u16_(1).u16_(4).u16_(1).u32_(10).u32_(20);
    want.u8_(0).str("").u8_(1).u8_(1).u8_(0x5A);
    EXPECT_EQ(std::vector<u8>(buffer, buffer + base), want.build());

    // The clock-sync group is the select byte, the four-byte table id and the eight-byte time, 13
    // in all. Each address is 8 characters plus a two-byte length and a NUL, 11 in all. The tail
    // is the report kind, the firewall and the skip-validation byte.
    const u32 clksync = 1 + 4 + 8, e1_addr = 3 + 8, e2_addr = 3 + 8, tail = 3;
    // Neighbouring versions such as 27 and 28, 35 and 36, or 68 and 69 pin a gate to its exact
    // version. With all groups present the record grows by 13 + 11 + 11 + 3 = 38 bytes.
    const e2_gate_case gates[] = {
        {27, 0},
        {28, clksync},
        {35, clksync},
        {36, clksync + e1_addr},
        {47, clksync + e1_addr + e2_addr},
        {68, clksync + e1_addr + e2_addr},
        {69, clksync + e1_addr + e2_addr + tail},
        {'E', clksync + e1_addr + e2_addr + tail},
    };
    for (const e2_gate_case& g : gates) {
        u32 length = 0;
        ASSERT_EQ(setup_records_write_setup_e2(k_head, f, g.e2_version, buffer, sizeof buffer, &length,
                                               s.get()),
                  TVN_RC_OKAY);
        EXPECT_EQ(length, base + g.extra) << "E2 version " << int(g.e2_version);
    }
}

TEST(SetupE2Record, EndpointReadsWhatE1WritesForCurrentAndOlderVersions) {
    auto s = make_status();
    setup_e2_fields f = sample_e2_fields();
    // Version 47 has everything but the three tail bytes and 69 has them too, so both the sent
    // values and their defaults are checked.
    for (u8 e2_version : {u8(47), u8(69)}) {
        u8 buffer[700];
        u32 length = 0;
        ASSERT_EQ(setup_records_write_setup_e2(k_head, f, e2_version, buffer, sizeof buffer, &length,
                                               s.get()),
                  TVN_RC_OKAY);
        std::unique_ptr<u8[]> copy(new u8[length]);
        std::memcpy(copy.get(), buffer, length);
        setup_e2_record r;
        ASSERT_EQ(setup_records_read_setup_e2(copy.get(), length, &r, s.get()), TVN_RC_OKAY);
        const setup_e2_fields& g = r.fields;
        EXPECT_EQ(r.e2_script, (std::vector<u8>{0, 5, 0xA1, 0xA2, 0xA3}));
        EXPECT_STREQ(g.console_address, "10.0.0.100");
        EXPECT_STREQ(g.run_name, "run-7");
        EXPECT_EQ(g.report_tag[15], 0x42);
        EXPECT_STREQ(g.report_port, "10115");
        EXPECT_STREQ(g.e2_test_address, "10.0.0.2");
        EXPECT_EQ(g.qos.type, SETUP_QOS_TEMPLATE);
        EXPECT_EQ(g.versions[SETUP_E1_VERSION], 'E');
        EXPECT_EQ(g.e1_test_port, 40001);
        EXPECT_STREQ(g.e1_test_address, "10.0.0.1");
        ASSERT_EQ(g.ranges.size(), 1u);
        EXPECT_EQ(g.ranges[0].bins[0].upper, 20u);
        EXPECT_EQ(g.partner_table_id, 0xABCDu);
        EXPECT_EQ(g.clksync_time, 0x0102030405060708ull);
        EXPECT_STREQ(g.e2_address_seen, "10.0.0.2");
        EXPECT_EQ(g.extended_option, 0x5A);
        if (e2_version >= 69) {
            EXPECT_EQ(g.firewall, FIREWALL_USE);
            EXPECT_EQ(g.skip_validation, 1);
        } else {
            EXPECT_EQ(g.has_report_kind, 0);
            EXPECT_EQ(g.firewall, FIREWALL_DONT_USE);
            EXPECT_EQ(g.skip_validation, 0);
        }
        // Every shorter length reads or is refused, never past its end.
        for (u32 n = 0; n < length; ++n) {
            std::unique_ptr<u8[]> part(new u8[n + 1]);
            std::memcpy(part.get(), buffer, n);
            // The length field is made to agree with the shortened record, so that the reader gets
            // past the length check and meets the cut inside a field.
            if (n >= 2) {
                part[0] = static_cast<u8>(n >> 8);
                part[1] = static_cast<u8>(n);
            }
            setup_e2_record p;
            tvn_rc rc = setup_records_read_setup_e2(part.get(), n, &p, s.get());
            EXPECT_TRUE(rc == TVN_RC_OKAY || rc == TVN_RC_PROTOCOL_ERROR) << n;
        }
    }
}

TEST(SetupE2Record, HeadOnlyRecordGivesDefaults) {
    auto s = make_status();
    u8 buffer[300];
    u32 length = 0;
    ASSERT_EQ(setup_records_write_setup_e2(k_head, sample_e2_fields(), 3, buffer, sizeof buffer, &length,
                                           s.get()),
              TVN_RC_OKAY);
    setup_e2_record r;
    ASSERT_EQ(setup_records_read_setup_e2(buffer, length, &r, s.get()), TVN_RC_OKAY);
    // Each group that is absent leaves its has flag at 0, which lets a caller tell a missing group
    // from one sent with zeros.
    EXPECT_EQ(r.fields.has_console, 0);
    EXPECT_EQ(r.fields.has_report, 0);
    EXPECT_EQ(r.fields.has_versions, 0);
    // The correlator at E2 comes from the report tag only: none here.
    EXPECT_EQ(r.fields.report_tag[15], 0);
}

// E2's answer and the form E1 passes to the console.
TEST(SetupE2Reply, RoundTripsEstimateAndGatesByVersion) {
    auto s = make_status();
    setup_e2_reply in;
    in.correlator = 0x0A0B0C0D;
    std::strcpy(in.run_name, "E2RUN");
    in.share_mode = 2;
    std::strcpy(in.test_port, "40002");
    in.estimate_state = 2;
    // Setting the first and the last of the four estimate values is enough to show that all four
    // travel in order.
    in.estimate[0] = 11;
    in.estimate[3] = 44;
    in.clksync_type = CLKSYNC_TYPE_NTP;
    in.clksync_time = 987654321;
    u8 buffer[200];
    u32 length = 0;
    ASSERT_EQ(setup_records_write_e2_reply(in, buffer, sizeof buffer, &length, s.get()), TVN_RC_OKAY);

    setup_e2_reply out;
    // The 0 says that this is E2's own form, without the byte that is appended for the console;
    // the read further down passes 1 for the console's form.
    ASSERT_EQ(setup_records_read_e2_reply(buffer, length, 69, 0, &out, s.get()), TVN_RC_OKAY);
    EXPECT_EQ(out.correlator, 0x0A0B0C0Du);
    EXPECT_STREQ(out.run_name, "E2RUN");
    EXPECT_EQ(out.share_mode, 2);
    EXPECT_STREQ(out.test_port, "40002");
    EXPECT_EQ(out.estimate[3], 44u);
    EXPECT_EQ(out.clksync_type, CLKSYNC_TYPE_NTP);
    EXPECT_EQ(out.clksync_time, 987654321u);

    // An E2 below 14 is not asked for the groups it does not send.
    ASSERT_EQ(setup_records_read_e2_reply(buffer, length, 13, 0, &out, s.get()), TVN_RC_OKAY);
    // out still holds the values of the read before, so these zeros also show that the reader
    // clears its result.
    EXPECT_EQ(out.has_share_mode, 0);
    EXPECT_EQ(out.has_test_port, 0);
    EXPECT_EQ(out.estimate_state, 0);

    // The console's form: E1's correlator over E2's, one byte appended.
    u32 console_length = length;
    ASSERT_EQ(setup_records_reply_for_console(buffer, sizeof buffer, 0x1234, 71, 0x5A, &console_length,
                                              s.get()),
              TVN_RC_OKAY);
    // The reply is changed in place and grows by the extended option byte, so the buffer needs
    // room beyond E2's record and the caller must go on with the new length.
    EXPECT_EQ(console_length, length + 1);
    ASSERT_EQ(setup_records_read_e2_reply(buffer, console_length, 69, 1, &out, s.get()), TVN_RC_OKAY);
    EXPECT_EQ(out.correlator, 0x1234u);
    EXPECT_EQ(out.extended_option, 0x5A);
    EXPECT_EQ(out.clksync_time, 987654321u);

    // A console below 11 keeps E2's correlator.
    ASSERT_EQ(setup_records_write_e2_reply(in, buffer, sizeof buffer, &length, s.get()), TVN_RC_OKAY);
    ASSERT_EQ(setup_records_reply_for_console(buffer, sizeof buffer, 0x1234, 10, 0, &length, s.get()),
              TVN_RC_OKAY);
    ASSERT_EQ(setup_records_read_e2_reply(buffer, length, 69, 1, &out, s.get()), TVN_RC_OKAY);
    EXPECT_EQ(out.correlator, 0x0A0B0C0Du);
}

TEST(SetupE2Reply, RefusesEstimateCutShort) {
    auto s = make_status();
    record_builder b(REPLY_OK);
    // Correlator 1, run name, share mode, test port and estimate state 2, which calls for four
    // values; only two follow.
    b.u32_(1).str("R").u8_(0).str("1").u8_(2).u32_(1).u32_(2);
    setup_e2_reply out;
    std::vector<u8> bytes = b.build();
    EXPECT_EQ(setup_records_read_e2_reply(bytes.data(), static_cast<u32>(bytes.size()), 69, 0, &out,
                                          s.get()),
              TVN_RC_PROTOCOL_ERROR);
    // Ending after the four values: no type, clock-sync time 0.
    b.u32_(3).u32_(4);
    // The builder goes on from where it was, so this build is the same record with all four values
    // and a matching length.
    bytes = b.build();
    ASSERT_EQ(setup_records_read_e2_reply(bytes.data(), static_cast<u32>(bytes.size()), 69, 0, &out,
                                          s.get()),
              TVN_RC_OKAY);
    EXPECT_EQ(out.estimate[3], 4u);
    EXPECT_EQ(out.clksync_time, 0u);
}

// The cipher wrapping, with a key file of a test installation.
class SetupCipher : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.ok());
        std::string path = home_.path() + "/" + CIPHER_KEY_FILE_NAME;
        std::ofstream out(path);
        // One line per key, two hex digits per key byte. The formula gives each key its own bytes:
        // for k = 1 and i = 2 it is 13 + 10 + 3 = 26, written as 1A.
        for (u32 k = 0; k < CIPHER_KEY_COUNT; ++k) {
            for (u32 i = 0; i < cipher_key_length(k); ++i) {
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02X", (k * 13 + i * 5 + 3) & 0xFF);
                out << hex;
            }
            out << "\n";
        }
        // The file is closed explicitly so that its content is on disk before the keys are first
        // used.
        out.close();
        chmod(path.c_str(), 0600);
        // Forgetting the keys here and in TearDown keeps those of one test's home from being used
        // in another, as each test has a home of its own.
        cipher_keys_forget();
    }
    void TearDown() override { cipher_keys_forget(); }
    TempHome home_;
};

TEST_F(SetupCipher, PadsToWholeBlocksAndRoundTrips) {
    // The sizes lie around the 8-byte block: no body, less than a block, exactly one, one byte
    // more, and several blocks with and without a remainder.
    for (u32 body : {0u, 1u, 7u, 8u, 9u, 16u, 21u}) {
        auto s = make_status();
        // The 16 spare bytes leave room for the padding, which needs at most 7.
        std::vector<u8> record(3 + body + 16, 0xEE);
        record[0] = static_cast<u8>((3 + body) >> 8);
        record[1] = static_cast<u8>(3 + body);
        record[2] = 7;
        for (u32 i = 0; i < body; ++i) record[3 + i] = static_cast<u8>(i);
        std::vector<u8> original(record.begin(), record.begin() + 3 + body);
        u32 length = 3 + body;
        ASSERT_EQ(setup_records_encipher(record.data(), static_cast<u32>(record.size()), 4, &length,
                                         s.get()),
                  TVN_RC_OKAY);
        EXPECT_EQ((length - 3) % 8, 0u) << body;
        // Rounding up to whole blocks: a body of 9 gives (9 + 7) / 8 * 8 = 16 and a length of 19,
        // while an empty body stays at 3.
        EXPECT_EQ(length, 3 + (body + 7) / 8 * 8) << body;
        // The record's own length field must follow the padded length, because the receiver takes
        // the number of bytes to decipher from it. The command byte stays readable.
        EXPECT_EQ(record[0] * 256u + record[1], length);
        EXPECT_EQ(record[2], 7);
        // A shorter body has no full block in original, so the range up to byte 11 would run past
        // its end.
        if (body >= 8) {
            EXPECT_NE(std::vector<u8>(record.begin() + 3, record.begin() + 11),
                                 std::vector<u8>(original.begin() + 3, original.begin() + 11));
        }
        ASSERT_EQ(setup_records_decipher(record.data(), length, 4, s.get()), TVN_RC_OKAY);
        // Only the first body bytes are compared: deciphering restores the content but the padding
        // stays behind it.
        EXPECT_EQ(std::vector<u8>(record.begin() + 3, record.begin() + 3 + body),
                  std::vector<u8>(original.begin() + 3, original.end()));
    }
}

TEST_F(SetupCipher, RefusesKeyIndexOutOfRangeAndLeavesRecord) {
    for (u32 key : {10u, CIPHER_NO_KEY_INDEX}) {
        auto s = make_status();
        std::vector<u8> record(24, 0);
        for (u32 i = 0; i < 12; ++i) record[i] = static_cast<u8>(i);
        record[0] = 0;
        record[1] = 12;
        std::vector<u8> before = record;
        u32 length = 12;
        EXPECT_EQ(setup_records_encipher(record.data(), static_cast<u32>(record.size()), key, &length,
                                         s.get()),
                  TVN_RC_PROTOCOL_ERROR);
        EXPECT_EQ(s->primary.index, MSG_MALFORMED_RECORD);
        // A refused call must leave length and record as they were, so that the caller still holds
        // the plain record.
        EXPECT_EQ(length, 12u);
        EXPECT_EQ(std::vector<u8>(record.begin(), record.begin() + 12),
                  std::vector<u8>(before.begin(), before.begin() + 12));
    }
    // No room for the padding.
    auto s = make_status();
    std::vector<u8> record = {0, 12, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    u32 length = 12;
    // The body of 9 needs 16 bytes after padding, so the record would take 19 where the buffer has
    // 12.
    EXPECT_EQ(setup_records_encipher(record.data(), 12, 1, &length, s.get()), TVN_RC_BUFFER_TOO_SMALL);
}

}  // namespace
