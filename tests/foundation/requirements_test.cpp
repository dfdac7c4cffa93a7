// Requirement lists: evaluation against the protocol-stack table, the wire
// and text forms, and refusal of lists that do not fit what arrived.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "foundation/protocol_stacks.h"
#include "foundation/requirements.h"

namespace {
// Builds the wire form: a two-byte big-endian length that counts itself, then one byte per code.
// Codes {6, 12} give {0, 4, 6, 12}, and an empty list gives {0, 2}.
std::vector<u8> wire(std::vector<u8> codes) {
    std::vector<u8> out{static_cast<u8>((codes.size() + 2) >> 8), static_cast<u8>(codes.size() + 2)};
    for (u8 c : codes) out.push_back(c);
    return out;
}
std::vector<u8> codes_of(const require_desc* l) { return std::vector<u8>(l->codes, l->codes + l->count); }

// A new fixture brings a new unmet list, but the protocol-stack table outlives it. The table is
// reset on both sides so that flags set in one test cannot change another's result.
struct Requirements : ::testing::Test {
    require_desc* unmet = requirements_create();
    void SetUp() override { protocol_stacks_reset(); }
    void TearDown() override {
        requirements_destroy(unmet);
        protocol_stacks_reset();
    }
    // Runs one evaluation that must succeed and consume the whole form, then returns a copy of the
    // unmet codes, because the next call reuses the same list.
    std::vector<u8> evaluate(std::vector<u8> codes, bool as_e1, u32 flags = 0, u8 check_mode = 1) {
        std::vector<u8> w = wire(codes);
        u32 used = 0;
        EXPECT_EQ(requirements_evaluate(unmet, w.data(), static_cast<u32>(w.size()), &used, as_e1, check_mode, 0, flags),
                  TVN_RC_OKAY);
        EXPECT_EQ(used, w.size());
        return codes_of(unmet);
    }
};
}  // namespace

TEST_F(Requirements, Evaluation) {
    const u32 A = 1, B = 0x100;
    struct row {
        const char* what;
        std::vector<u8> codes;
        bool as_e1;
        u32 flags;
        std::vector<u8> unmet;
    } rows[] = {
        {"empty", {}, true, 0, {}},
        {"empty with flag A", {}, true, A, {2}},
        {"never-met code", {6, 12, 22}, true, 0, {22}},
        {"unknown codes", {4, 46, 57}, true, 0, {4, 46}},
        {"33 waives QoS as E1", {31, 33}, true, 0, {}},
        {"QoS unmet as E1", {31}, true, 0, {31}},
        {"QoS as E2 is E1's matter", {31}, false, 0, {}},
        {"32 unmet as E2", {32}, false, 0, {32}},
        {"33 with flag B", {33}, true, B, {33}},
        {"33 stops flag A", {33}, true, A, {}},
        {"buffer sizes", {54}, true, 0, {54}},
        {"multicast", {16}, false, 0, {16}},
    };
    // The rows share one unmet list, so a code left from the row before would show up here. The
    // comparison also fixes the order: {4, 46, 57} must report 4 before 46.
    for (const row& r : rows) EXPECT_EQ(evaluate(r.codes, r.as_e1, r.flags), r.unmet) << r.what;
}

TEST_F(Requirements, EvaluationReadsTheProtocolStackTable) {
    protocol_stacks_set_buffer_size_flag(2, 1);
    protocol_stacks_set_buffer_size_flag(5, 1);
    // Entries 2 and 5 are not enough for code 54; it is met once entry 6 is flagged too, so this
    // check has to run before that call.
    EXPECT_EQ(evaluate({54}, true), std::vector<u8>{54});
    protocol_stacks_set_buffer_size_flag(6, 1);
    EXPECT_EQ(evaluate({54}, true), std::vector<u8>{});
    protocol_stacks_set_flag_a(5, 1);
    protocol_stacks_set_nodelay_flag(1);
    protocol_stacks_set_qos_available_flag(1);
    EXPECT_EQ(evaluate({16, 26, 30, 31, 32}, true), std::vector<u8>{});
}

TEST_F(Requirements, RefusesListsThatDoNotFit) {
    // At 300 bytes the block is longer than the 259 its length field will claim (1 * 256 + 3).
    // That makes 257 codes, one too many, so the refusal comes from the count and not from missing
    // bytes.
    std::vector<u8> full(300, 0);
    struct row {
        const char* what;
        std::vector<u8> bytes;
    } rows[] = {
        {"length 0", {0, 0}},
        {"length 1", {0, 1, 9}},
        {"length beyond the bytes", {0, 9, 2, 3}},
        {"more than 256 codes", [&] { auto w = full; w[0] = 259 >> 8; w[1] = 259 & 0xFF; return w; }()},
        {"no length at all", {7}},
    };
    for (const row& r : rows) {
        u32 used = 99;
        unmet->count = 5;
        EXPECT_EQ(requirements_evaluate(unmet, r.bytes.data(), static_cast<u32>(r.bytes.size()), &used, 1, 1, 0, 0),
                  TVN_RC_PROTOCOL_ERROR) << r.what;
        EXPECT_EQ(unmet->count, 0u) << r.what;
        EXPECT_EQ(used, 0u) << r.what;
        require_desc* list = requirements_create();
        EXPECT_EQ(requirements_from_buffer(list, r.bytes.data(), static_cast<u32>(r.bytes.size()), &used),
                  TVN_RC_PROTOCOL_ERROR) << r.what;
        requirements_destroy(list);
    }
    // 256 unknown codes with flag A: the unmet list stays within its room.
    std::vector<u8> many(256, 200);
    EXPECT_EQ(evaluate(many, true, 1).size(), 256u);
}

TEST_F(Requirements, ListForms) {
    require_desc* list = requirements_create();
    for (u8 c : {7, 1, 7, 2}) (void)requirements_add(list, c);
    requirements_remove(list, 7);
    // Both 7s are gone, and 2 now stands before 1 although it was added later, so removal does not
    // keep the order.
    EXPECT_EQ(codes_of(list), (std::vector<u8>{2, 1}));

    u8 buffer[8];
    u32 used = 0;
    ASSERT_EQ(requirements_to_buffer(list, buffer, sizeof buffer, &used), TVN_RC_OKAY);
    EXPECT_EQ(std::vector<u8>(buffer, buffer + used), (std::vector<u8>{0, 4, 2, 1}));
    // Three bytes cannot take the four-byte form. The refused call must leave the earlier bytes
    // alone, since the next read takes them from the same buffer.
    EXPECT_EQ(requirements_to_buffer(list, buffer, 3, &used), TVN_RC_BUFFER_TOO_SMALL);
    require_desc* back = requirements_create();
    ASSERT_EQ(requirements_from_buffer(back, buffer, 4, &used), TVN_RC_OKAY);
    EXPECT_EQ(codes_of(back), codes_of(list));

    list->count = 0;
    EXPECT_EQ(requirements_add(list, 5), TVN_RC_OKAY);
    EXPECT_EQ(requirements_add(list, 16), TVN_RC_OKAY);
    char text[32];
    requirements_to_text(list, text, sizeof text);
    EXPECT_STREQ(text, "X05 X10 ");
    char small[7];
    // X05 and its space take four of the seven bytes; the second item needs four more plus the
    // terminator.
    requirements_to_text(list, small, sizeof small);
    EXPECT_STREQ(small, "X05 ");  // the item that does not fit whole is left out

    while (requirements_add(list, 1) == TVN_RC_OKAY) {}
    EXPECT_EQ(list->count, REQUIRE_MAX_CODES);
    char long_text[1000];
    requirements_to_text(list, long_text, sizeof long_text);
    // Each item takes four characters, so 249 items and the terminator use 997 of the 1000 bytes;
    // a 250th would need 1001.
    EXPECT_EQ(std::string(long_text).size(), 249u * 4);
    requirements_destroy(list);
    requirements_destroy(back);
}

TEST_F(Requirements, PresetupSummary) {
    std::vector<u8> w = wire({6, 16, 21, 12});
    u8 summary[REQUIRE_SUMMARY_SIZE];
    ASSERT_EQ(requirements_buffer_get_summary(w.data(), static_cast<u32>(w.size()), summary), TVN_RC_OKAY);
    // The first byte is 21, the largest code in the list although it comes third.
    EXPECT_EQ(std::vector<u8>(summary, summary + 10), (std::vector<u8>{21, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
    u8 bad[] = {0, 40, 1};
    EXPECT_EQ(requirements_buffer_get_summary(bad, sizeof bad, summary), TVN_RC_PROTOCOL_ERROR);
}
