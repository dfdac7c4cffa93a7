// The audit file (levels, header, escaping, traces) and test admission with
// its per-console and total limits.
#include <ostream>
#include <string>
#include <vector>

#include "endpoint/audit.h"
#include "endpoint_fixture.h"
#include "foundation/message_format.h"
#include "foundation/message_numbers.h"

namespace {

// Drives the audit code the way an endpoint does: settings text is read in, records or admissions
// are made, and the audit file is read back as text. The record tests put a distinct address or
// phrase in what they write and look for it in the file. The admission tests hold their slots in
// audit_token objects, so a slot comes back through an end call or when the token goes out of
// scope. A test therefore reads its settings first, and the scope of its tokens decides what is
// still counted at the next admission.
constexpr u32 TCP_NAME = MSG_PROTOCOL_NAME_BASE + 2;

class AuditTest : public SettingsTest {
protected:
    // A failed assertion here keeps the test body from running, so the tests can rely on
    // audit_init having succeeded.
    void SetUp() override {
        SettingsTest::SetUp();
        ASSERT_EQ(audit_init(), 0);
    }
    std::string audit_path() const { return home() + "/endpoint.aud"; }
    std::string audit_text() const { return read_back(audit_path()); }
    // Splits on newlines and drops them. A last line without a newline still counts, so a
    // half-written record shows up in the size checks; an empty file gives no lines at all.
    std::vector<std::string> audit_lines() const {
        std::vector<std::string> lines;
        std::string text = audit_text(), line;
        for (char c : text) {
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        if (!line.empty()) lines.push_back(line);
        return lines;
    }
    // Clears the shared status first, so what a test reads from it belongs to this admission and
    // not to an earlier refusal. The default version 30 receives a limit refusal directly; 29 gets
    // it wrapped, as a later test shows.
    tvn_rc admit(audit_token& token, const char* console, const char* role = "1", u32 version = 30,
                 u32 event = MSG_AUDIT_EVENT_SETUP) {
        status_clear(status_);
        status_set_location(status_, STATUS_LOCATION_MASTER);
        return audit_start_test(event, role, version, TCP_NAME, TCP_NAME, console, "10.0.0.9", &token,
                                status_);
    }
    // Ends with the plain end event. The test that admits with MSG_AUDIT_EVENT_SETUP_2 calls
    // audit_end_test itself, because it needs the matching end event.
    static void release(audit_token& token) { audit_end_test(MSG_AUDIT_EVENT_END, &token); }
};

// ---- records

struct level_case {
    // One SECURITY_AUDITING word and whether each of the four records written by the test should
    // reach the file. The flags stand in the order of the writes.
    const char* word;
    bool refused_check, admitted_check, refused_end, normal_end;
};

// Found by googletest through argument lookup; without it a failing case would be shown as raw
// bytes instead of its level word.
void PrintTo(const level_case& c, std::ostream* os) { *os << c.word; }

// REJECTED and ACCEPTED are complements: the first keeps the refused check and the failed end, the
// second the admitted check and the normal end. FULL is their union and OFF keeps none.
const level_case LEVEL_CASES[] = {
    {"OFF", false, false, false, false},
    {"REJECTED", true, false, true, false},
    {"ACCEPTED", false, true, false, true},
    {"FULL", true, true, true, true},
};

class AuditLevel : public AuditTest, public ::testing::WithParamInterface<level_case> {};

TEST_P(AuditLevel, KeepsTheRecordsOfItsLevel) {
    const level_case& c = GetParam();
    ASSERT_EQ(read_text(std::string("SECURITY_AUDITING ") + c.word + "\n"), TVN_RC_OKAY);
    audit_write_allow_record(MSG_AUDIT_EVENT_SETUP, 0, "1", TCP_NAME, TCP_NAME, MSG_AUDIT_REFUSED,
                             "192.0.2.1", "192.0.2.1");
    audit_write_allow_record(MSG_AUDIT_EVENT_SETUP, 1, "1", TCP_NAME, TCP_NAME, MSG_AUDIT_ALLOWED,
                             "192.0.2.2", "192.0.2.2");
    audit_write_record(MSG_AUDIT_EVENT_END, TVN_RC_NOT_ALLOWED, "2", TCP_NAME, TCP_NAME,
                       "192.0.2.3", "192.0.2.3");
    audit_write_record(MSG_AUDIT_EVENT_END, TVN_RC_OKAY, "2", TCP_NAME, TCP_NAME, "192.0.2.4",
                       "192.0.2.4");
    std::string text = audit_text();
    EXPECT_EQ(text.find("192.0.2.1") != std::string::npos, c.refused_check) << text;
    EXPECT_EQ(text.find("192.0.2.2") != std::string::npos, c.admitted_check) << text;
    EXPECT_EQ(text.find("192.0.2.3") != std::string::npos, c.refused_end) << text;
    EXPECT_EQ(text.find("192.0.2.4") != std::string::npos, c.normal_end) << text;
}

// The level word becomes the last part of the test name. Such names may hold only letters, digits
// and underscores, so a new level word has to keep to that.
INSTANTIATE_TEST_SUITE_P(Levels, AuditLevel, ::testing::ValuesIn(LEVEL_CASES),
                         [](const auto& info) { return std::string(info.param.word); });

TEST_F(AuditTest, NewFileStartsWithHeaderThenOneLinePerRecord) {
    ASSERT_EQ(read_text("SECURITY_AUDITING FULL\n"), TVN_RC_OKAY);
    audit_write_allow_record(MSG_AUDIT_EVENT_SETUP, 1, "1", TCP_NAME, TCP_NAME, MSG_AUDIT_ALLOWED,
                             "192.0.2.2", "192.0.2.5");
    audit_write_record(MSG_AUDIT_EVENT_END, TVN_RC_OKAY, "1", TCP_NAME, TCP_NAME, "192.0.2.2",
                       "192.0.2.5");
    std::vector<std::string> lines = audit_lines();
    // Header, setup record and end record make three. This must be an ASSERT because the lines are
    // indexed below.
    ASSERT_EQ(lines.size(), 3u) << audit_text();
    char header[500];
    message_format(MSG_AUDIT_HEADER, header, sizeof header, nullptr);
    // The formatted header ends with its own newline, which audit_lines removed, so it is put back
    // before comparing.
    EXPECT_EQ(lines[0] + "\n", header);
    EXPECT_NE(lines[1].find(" setup E1 TCP 192.0.2.2 allowed TCP 192.0.2.5"), std::string::npos) << lines[1];
    // An end record carries no check result, so "n/a" stands where the setup record has "allowed".
    EXPECT_NE(lines[2].find(" end E1 TCP 192.0.2.2 n/a TCP 192.0.2.5"), std::string::npos) << lines[2];
}

TEST_F(AuditTest, ControlCharactersFromPeersCannotForgeLines) {
    ASSERT_EQ(read_text("SECURITY_AUDITING FULL\n"), TVN_RC_OKAY);
    // The hex escape \x1b ends at '[' because that is no hex digit, so the peer text holds a
    // newline, a carriage return and an ESC byte.
    audit_write_allow_record(MSG_AUDIT_EVENT_SETUP, 0, "1", TCP_NAME, TCP_NAME, MSG_AUDIT_REFUSED,
                             "evil\nforged allowed\r\x1b[2J", "192.0.2.5");
    std::vector<std::string> lines = audit_lines();
    // Header plus one record. A raw newline in the peer text would split the record and give three
    // lines.
    ASSERT_EQ(lines.size(), 2u) << audit_text();
    EXPECT_NE(lines[1].find("evil\\x0Aforged allowed\\x0D\\x1B[2J"), std::string::npos) << lines[1];
}

TEST_F(AuditTest, TraceLinesOnlyWhileTracingIsOn) {
    ASSERT_EQ(read_text("TRACE NO\n"), TVN_RC_OKAY);
    audit_trace_category(3, "quiet %d\n", 1);
    audit_trace("quiet too\n");
    // With tracing off not even the header is written, so the three lines counted further down are
    // the header and two trace lines.
    EXPECT_EQ(audit_text(), "");

    ASSERT_EQ(read_text("TRACE YES\n"), TVN_RC_OKAY);
    audit_trace_category(13, "clock %s %d\n", "offset", 42);
    audit_trace("plain\n");
    std::vector<std::string> lines = audit_lines();
    ASSERT_EQ(lines.size(), 3u) << audit_text();
    EXPECT_NE(lines[1].find(" (clk): clock offset 42"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(" (\?\?\?): plain"), std::string::npos) << lines[2];
}

// ---- admission

TEST_F(AuditTest, PerConsoleLimitRefusesTheNextTestUntilOneEnds) {
    ASSERT_EQ(read_text("LIMIT TESTS_PER_CONSOLE 2\n"), TVN_RC_OKAY);
    audit_token first, second, third, other;
    EXPECT_EQ(admit(first, "10.0.0.1"), TVN_RC_OKAY);
    EXPECT_EQ(admit(second, "10.0.0.1"), TVN_RC_OKAY);
    EXPECT_EQ(admit(other, "10.0.0.2"), TVN_RC_OKAY);
    EXPECT_EQ(admit(third, "10.0.0.1", "2"), TVN_RC_ERROR);
    EXPECT_EQ(status_->primary.index, MSG_CONSOLE_TEST_LIMIT);
    EXPECT_EQ(replacement(0), "2");
    release(third);
    // One of the two slots is free again, so the fourth test brings the count back to 2.
    release(first);
    audit_token fourth;
    EXPECT_EQ(admit(fourth, "10.0.0.1", "2"), TVN_RC_OKAY);
}

TEST_F(AuditTest, OlderConsoleGetsTheRefusalWrappedIn2353) {
    ASSERT_EQ(read_text("LIMIT TESTS_PER_CONSOLE 1\n"), TVN_RC_OKAY);
    audit_token first, second;
    ASSERT_EQ(admit(first, "10.0.0.1"), TVN_RC_OKAY);
    EXPECT_EQ(admit(second, "10.0.0.1", "2", 29), TVN_RC_ERROR);
    EXPECT_EQ(status_->primary.index, MSG_INFO_SENSE_DATA);
    char expected[500];
    // The older console gets the complete text of the limit message, formatted with the limit 1,
    // as the single replacement of MSG_INFO_SENSE_DATA.
    message_format(MSG_CONSOLE_TEST_LIMIT, expected, sizeof expected, "%d", 1);
    EXPECT_EQ(replacement(0), expected);
}

TEST_F(AuditTest, TotalLimitAppliesOnlyWithAPerConsoleLimit) {
    ASSERT_EQ(read_text("LIMIT TOTAL_TESTS 1\n"), TVN_RC_OKAY);
    {
        audit_token tokens[4];
        // Four tests pass a total limit of 1 because no per-console limit is set. The inner scope
        // ends them before the limits change.
        for (audit_token& t : tokens) EXPECT_EQ(admit(t, "10.0.0.1"), TVN_RC_OKAY);
    }
    // The per-console limit of 10 switches the total limit on but is too high to refuse anything
    // here, so the third test can fail only on the total of 2.
    ASSERT_EQ(read_text("LIMIT TOTAL_TESTS 2\nLIMIT TESTS_PER_CONSOLE 10\n"), TVN_RC_OKAY);
    audit_token a, b, c;
    EXPECT_EQ(admit(a, "10.0.0.1"), TVN_RC_OKAY);
    EXPECT_EQ(admit(b, "10.0.0.2"), TVN_RC_OKAY);
    EXPECT_EQ(admit(c, "10.0.0.3", "2"), TVN_RC_ERROR);
    EXPECT_EQ(status_->primary.index, MSG_TOTAL_TEST_LIMIT);
    EXPECT_EQ(replacement(0), "2");
}

TEST_F(AuditTest, TokenIsReleasedExactlyOnce) {
    ASSERT_EQ(read_text("LIMIT TESTS_PER_CONSOLE 1\n"), TVN_RC_OKAY);
    audit_token first;
    ASSERT_EQ(admit(first, "10.0.0.1"), TVN_RC_OKAY);
    release(first);
    release(first);  // must not give back the slot of the test admitted next
    EXPECT_FALSE(first.held());
    audit_token second, third;
    ASSERT_EQ(admit(second, "10.0.0.1"), TVN_RC_OKAY);
    // Shows that the double release counted down once. A second decrement would leave the count
    // one too low, and this test could slip in beside the running one.
    EXPECT_EQ(admit(third, "10.0.0.1", "2"), TVN_RC_ERROR);
}

TEST_F(AuditTest, ReleasingARefusedTestLeavesTheRunningOnesCounted) {
    ASSERT_EQ(read_text("LIMIT TESTS_PER_CONSOLE 1\n"), TVN_RC_OKAY);
    const char* roles[] = {"1", "2"};
    for (const char* role : roles) {
        audit_token running, refused, next;
        ASSERT_EQ(admit(running, "10.0.0.1", role), TVN_RC_OKAY) << role;
        EXPECT_EQ(admit(refused, "10.0.0.1", role), TVN_RC_ERROR) << role;
        release(refused);  // the setups release a refused test too
        // Had releasing the refused token lowered the count, this admission would succeed while
        // the first test still runs.
        EXPECT_EQ(admit(next, "10.0.0.1", role), TVN_RC_ERROR) << role;
        release(next);
        release(running);
        // The count must be back at zero after one real and two refused releases. This token is
        // destroyed at the end of the pass, which frees the slot for the next role.
        audit_token after;
        EXPECT_EQ(admit(after, "10.0.0.1", role), TVN_RC_OKAY) << role;
    }
}

TEST_F(AuditTest, DestroyedOrMovedTokenReleasesItsAdmissionOnce) {
    ASSERT_EQ(read_text("LIMIT TESTS_PER_CONSOLE 1\n"), TVN_RC_OKAY);
    {
        audit_token scoped;
        ASSERT_EQ(admit(scoped, "10.0.0.1"), TVN_RC_OKAY);
    }
    audit_token moved_to;
    {
        audit_token original;
        ASSERT_EQ(admit(original, "10.0.0.1"), TVN_RC_OKAY);
        // The hold moves with the token, so the destructor of the emptied original must not give
        // the slot back. The refusal of the blocked token below proves that it did not.
        moved_to = std::move(original);
        EXPECT_FALSE(original.held());
    }
    EXPECT_TRUE(moved_to.held());
    EXPECT_STREQ(moved_to.console_name(), "10.0.0.1");
    audit_token blocked;
    EXPECT_EQ(admit(blocked, "10.0.0.1", "2"), TVN_RC_ERROR);
    release(moved_to);
    audit_token free_again;
    EXPECT_EQ(admit(free_again, "10.0.0.1", "2"), TVN_RC_OKAY);
}

TEST_F(AuditTest, LongConsoleNamesAreCountedUnderTheSameCutName) {
    ASSERT_EQ(read_text("LIMIT TESTS_PER_CONSOLE 1\n"), TVN_RC_OKAY);
    std::string name(100, 'n');
    audit_token first, second;
    ASSERT_EQ(admit(first, name.c_str()), TVN_RC_OKAY);
    EXPECT_EQ(std::string(first.console_name()).size(), AUDIT_CONSOLE_NAME_MAX);
    // The two names differ only after character 100, beyond the cut, so they count as one console.
    // If the full names were compared, a peer could pass the limit by varying the tail.
    EXPECT_EQ(admit(second, (name + "x").c_str(), "2"), TVN_RC_ERROR);
    release(first);
    audit_token third;
    EXPECT_EQ(admit(third, name.c_str(), "2"), TVN_RC_OKAY);
}

TEST_F(AuditTest, EndToEndAdmissionRefusedWhenDisabled) {
    ASSERT_EQ(read_text("END_TO_END GROUP_A FLAG_D\nLIMIT TESTS_PER_CONSOLE 4\n"), TVN_RC_OKAY);
    audit_token token;
    // No other test runs against the limit of 4, so the refusal comes from the end-to-end setting
    // and not from the count.
    EXPECT_EQ(admit(token, "10.0.0.1", "2", 30, MSG_AUDIT_EVENT_SETUP_2), TVN_RC_ERROR);
    EXPECT_EQ(status_->primary.index, MSG_END2END_DISABLED);
    EXPECT_EQ(replacement(0), "4");
    audit_end_test(MSG_AUDIT_EVENT_END_2, &token);
    EXPECT_FALSE(token.held());
}

TEST_F(AuditTest, AdmissionTracesGoToTheAuditFileUnderTheTestCategory) {
    ASSERT_EQ(read_text("TRACE YES\nLIMIT TESTS_PER_CONSOLE 3\n"), TVN_RC_OKAY);
    {
        audit_token token;
        // The token's destructor writes the Audit_end line, so the file is read only after this
        // scope closes. The traced count goes from 1 at the start to 0 at the end.
        ASSERT_EQ(admit(token, "10.0.0.1"), TVN_RC_OKAY);
    }
    std::string text = audit_text();
    EXPECT_NE(text.find("(tst): Audit_start per console passed 10.0.0.1 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("(tst): Audit_start 10.0.0.1 totaltests=1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("(tst): Audit_end 10.0.0.1 0\n"), std::string::npos) << text;
}

}  // namespace
