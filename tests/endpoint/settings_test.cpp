// The settings file: every refusal with its message and line, the values that
// good lines give, the defaults after a good, a bad and a missing file, and the
// allow check of consoles.
#include <ostream>
#include <string>

#include "endpoint_fixture.h"
#include "engine/cpu_sampling.h"
#include "foundation/message_numbers.h"

namespace {

// One refused settings text together with what the status must hold after it. Rows are
// brace-initialized in member order, so a new member belongs at the end or every row has to
// change.
struct bad_case {
    const char* name;
    const char* text;
    // Compared with the index of the primary status, so a text that is refused for a different
    // reason fails the case too.
    u32 message;
    // Expected replacements after the first (the file), "" where not checked.
    const char* r1;
    // For most messages this is the keyword, but where a word itself is refused, as in
    // MSG_INI_BAD_WORD, the word stands here and its keyword moves to r3.
    const char* r2;
    const char* r3;
};

// GoogleTest finds this function through the namespace of its argument and prints the case name on
// a failure. Without it the raw bytes of the struct would be shown.
void PrintTo(const bad_case& c, std::ostream* os) { *os << c.name; }

const std::string LONG_ADDRESS(65, 'a');
const std::string LINE_255(255, 'x');

const bad_case BAD_CASES[] = {
    {"UnknownKeyword", "TRACE NO\n\nBOGUS 1\n", MSG_INI_UNKNOWN_KEYWORD, "3", "BOGUS", ""},
    {"OnceOnlyTwice", "TRACE YES\nTRACE NO\n", MSG_INI_KEYWORD_REPEATED, "2", "TRACE", ""},
    {"OnceOnlyFileTwice", "AUDIT_FILENAME a.aud\nAUDIT_FILENAME b.aud\n", MSG_INI_KEYWORD_REPEATED, "2", "AUDIT_FILENAME", ""},
    {"OnceOnlyLevelTwice", "SECURITY_AUDITING OFF\nSECURITY_AUDITING FULL\n", MSG_INI_KEYWORD_REPEATED, "2", "SECURITY_AUDITING", ""},
    {"MissingValue", "AUDIT_FILENAME\n", MSG_INI_BAD_VALUE, "1", "AUDIT_FILENAME", ""},
    {"YesNoOtherWord", "ENCRYPTION maybe\n", MSG_INI_BAD_VALUE, "1", "ENCRYPTION", ""},
    {"LimitWithWordForNumber", "LIMIT TOTAL_TESTS many\n", MSG_INI_BAD_VALUE, "1", "LIMIT", ""},
    {"LimitWithoutNumber", "LIMIT TOTAL_TESTS\n", MSG_INI_BAD_VALUE, "1", "LIMIT", ""},
    {"LimitBeyondU32", "LIMIT TOTAL_TESTS 4294967296\n", MSG_INI_BAD_VALUE, "1", "LIMIT", ""},
    {"LimitNegative", "LIMIT TOTAL_TESTS -1\n", MSG_INI_BAD_VALUE, "1", "LIMIT", ""},
    {"JitterNotANumber", "CLOCK_JITTER_LOW x1\n", MSG_INI_BAD_VALUE, "1", "CLOCK_JITTER_LOW", ""},
    {"End2endUnknownGroup", "END_TO_END GROUP_C FLAG_A\n", MSG_INI_BAD_VALUE, "1", "END_TO_END", ""},
    {"End2endFlagOfOtherGroup", "END_TO_END GROUP_B FLAG_A\n", MSG_INI_BAD_VALUE, "1", "END_TO_END", ""},
    {"ExtraToken", "TRACE YES NO\n", MSG_INI_EXTRA_TOKEN, "1", "TRACE", "NO"},
    {"BadAuditLevel", "SECURITY_AUDITING LOUD\n", MSG_INI_BAD_AUDIT_LEVEL, "1", "LOUD", "SECURITY_AUDITING"},
    {"UnknownProtocolWord", "ALLOW UDP 10.0.0.1\n", MSG_INI_BAD_WORD, "1", "UDP", "ALLOW"},
    {"UnknownLimitWord", "LIMIT PER_HOUR 3\n", MSG_INI_BAD_WORD, "1", "PER_HOUR", "LIMIT"},
    {"ServerWithTcp6", "SERVER TCP6 10.0.0.1\n", MSG_INI_BAD_WORD, "1", "TCP6", "SERVER"},
    {"AllowAfterAllowAny", "ALLOW ANY\nALLOW TCP 10.0.0.1\n", MSG_INI_AFTER_ALL, "2", "ALLOW", "ALLOW"},
    {"ProtocolAfterAll", "PROTOCOL ALL\nPROTOCOL TCP\n", MSG_INI_AFTER_ALL, "2", "PROTOCOL", "PROTOCOL"},
    {"AllowAnyAfterEntry", "ALLOW TCP 10.0.0.1\nALLOW ANY\n", MSG_INI_ALL_AFTER_ENTRIES, "2", "ALLOW", "ALLOW"},
    {"ProtocolAllAfterTcp", "PROTOCOL TCP\nPROTOCOL ALL\n", MSG_INI_ALL_AFTER_ENTRIES, "2", "PROTOCOL", "PROTOCOL"},
    {"AllowWithoutAddress", "ALLOW TCP\n", MSG_INI_MISSING_ADDRESS, "1", "ALLOW", ""},
    {"ServerSecondKeywordNamesFirst", "SERVER_ENTRY TCP\n", MSG_INI_MISSING_ADDRESS, "1", "SERVER", ""},
    {"AddressTooLong", "ALLOW TCP aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n",
     MSG_INI_ADDRESS_TOO_LONG, "1", "ALLOW", ""},
    {"ProtocolNotOffered", "ALLOW SPX 10.0.0.1\n", MSG_INI_PROTOCOL_NOT_OFFERED, "1", "SPX", ""},
    {"ProtocolLineNotOffered", "PROTOCOL TCP6\n", MSG_INI_PROTOCOL_NOT_OFFERED, "1", "TCP6", ""},
};

// The parameter comes in through WithParamInterface because SettingsTest already brings in the
// GoogleTest base class. TestWithParam would add that base a second time.
class SettingsRefusal : public SettingsTest, public ::testing::WithParamInterface<bad_case> {};

// The checks are all EXPECT, so one run of a case shows every replacement that differs, not just
// the first.
TEST_P(SettingsRefusal, StopsWithMessageNamingFileAndLine) {
    const bad_case& c = GetParam();
    EXPECT_EQ(read_text(c.text), TVN_RC_ERROR);
    EXPECT_EQ(status_->primary.index, c.message);
    EXPECT_EQ(replacement(0), ini_path());
    EXPECT_EQ(replacement(1), c.r1);
    // This looks at the first character, so an empty expectation skips the comparison. r3 is
    // tested on its own and does not depend on r2.
    if (*c.r2) {
        EXPECT_EQ(replacement(2), c.r2);
    }
    if (*c.r3) {
        EXPECT_EQ(replacement(3), c.r3);
    }
}

// The lambda makes the case name the last part of the test name, for example
// Lines/SettingsRefusal.StopsWithMessageNamingFileAndLine/UnknownKeyword, so that a single row can
// be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Lines, SettingsRefusal, ::testing::ValuesIn(BAD_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Refusals whose replacements do not start with the file.
TEST_F(SettingsTest, CpuIntervalRefusalsNameValueAndLine) {
    // Zero is a well-formed number but is refused like a word. 4294967296 is the first value
    // beyond a u32, and -1 must not wrap to a large interval.
    const char* values[] = {"0", "abc", "4294967296", "-1"};
    for (const char* v : values) {
        EXPECT_EQ(read_text(std::string("TRACE NO\nCPU_SAMPLE_INTERVAL ") + v + "\n"), TVN_RC_ERROR) << v;
        EXPECT_EQ(status_->primary.index, MSG_INI_BAD_CPU_INTERVAL) << v;
        // The order here is value, line, keyword, while the table above has file, line, then
        // keyword or word.
        EXPECT_EQ(replacement(0), v);
        EXPECT_EQ(replacement(1), "2");
        EXPECT_EQ(replacement(2), "CPU_SAMPLE_INTERVAL");
    }
    // Both values are good on their own, so only the repetition can cause the refusal. The file
    // then appears under the fixed name ENDPOINT.INI and not as the path that was read, unlike the
    // repeated keywords in the table.
    EXPECT_EQ(read_text("CPU_SAMPLE_INTERVAL 250\nCPU_SAMPLE_INTERVAL 300\n"), TVN_RC_ERROR);
    EXPECT_EQ(status_->primary.index, MSG_INI_KEYWORD_REPEATED);
    EXPECT_EQ(replacement(0), "ENDPOINT.INI");
    EXPECT_EQ(read_text("FREE_TEXT a\nFREE_TEXT b\n"), TVN_RC_ERROR);
    EXPECT_EQ(replacement(0), "ENDPOINT.INI");
}

TEST_F(SettingsTest, LineLengthLimitCountsCommentsButNotCrBeforeLineFeed) {
    // "TRACE YES ;" has 11 characters, and 11 + 243 = 254, the longest line that is accepted.
    const std::string text_254 = "TRACE YES ;" + std::string(243, 'c');
    ASSERT_EQ(text_254.size(), 254u);
    EXPECT_EQ(read_text(text_254 + "\n"), TVN_RC_OKAY);
    EXPECT_EQ(settings_get_trace(), 1);
    // With the carriage return there are 255 characters before the line feed. The line still
    // passes, so the carriage return is not counted.
    EXPECT_EQ(read_text(text_254 + "\r\n"), TVN_RC_OKAY);

    // The long line names the lines read before it, and nothing of it is used.
    EXPECT_EQ(read_text("TRACE NO\nTRACE_TO_CONSOLE NO\nENCRYPTION YES ;" + std::string(300, 'c') + "\n"),
              TVN_RC_ERROR);
    EXPECT_EQ(status_->primary.index, MSG_INI_LINE_TOO_LONG);
    EXPECT_EQ(replacement(1), "2");
    EXPECT_EQ(settings_get_encryption(), 0);
    // One character over the limit and no line feed at all: the limit also holds for a last line
    // that the end of the file cuts off.
    EXPECT_EQ(read_text(std::string(255, 'x')), TVN_RC_ERROR);
    EXPECT_EQ(status_->primary.index, MSG_INI_LINE_TOO_LONG);
}

TEST_F(SettingsTest, CrLfLineEndsReadLikeLineFeeds) {
    // The last line ends in a carriage return with no line feed after it, and its value must still
    // be read as yes. The blank line and the comment line between the entries must not end the
    // read or be refused.
    ASSERT_EQ(read_text("ALLOW TCP 10.0.0.1\r\nLIMIT TESTS_PER_CONSOLE 0x10\r\n"
                        "AUDIT_FILENAME audit.txt\r\n\r\n; comment\r\nTRACE yes\r"),
              TVN_RC_OKAY);
    EXPECT_EQ(settings_is_allowed(SETTINGS_PROTOCOL_TCP, "10.0.0.1"), 1);
    // 0x10 is read as hexadecimal, which gives 16.
    EXPECT_EQ(settings_get_console_test_limit(), 16u);
    EXPECT_STREQ(file_spec_get(settings_get_audit_filespec()), (home() + "/audit.txt").c_str());
    EXPECT_EQ(settings_get_trace(), 1);
}

TEST_F(SettingsTest, GoodLinesSetTheirValues) {
    // A single text exercises many keywords, so one refused line would fail the whole test at this
    // ASSERT. It also covers lower-case keywords, tabs as separators, a comment after a value, and
    // keywords that may be repeated.
    ASSERT_EQ(read_text("allow tcp 10.0.0.1   ; the lab console\n"
                        "\tLIMIT\tTOTAL_TESTS 0x10\n"
                        "LIMIT TESTS_PER_CONSOLE 5\n"
                        "LIMIT TESTS_PER_CONSOLE 00\n"
                        "LIMIT LIMIT_3 7\n"
                        "LOCAL_PORT_1 70000\n"
                        "LOCAL_PORT_1 5000\n"
                        "LOCAL_PORT_3 12\n"
                        "END_TO_END GROUP_A FLAG_B\n"
                        "END_TO_END GROUP_A FLAG_D\n"
                        "END_TO_END GROUP_B ALL_FLAGS\n"
                        "CPU_SAMPLE_INTERVAL 250\n"
                        "CLOCK_JITTER_LOW 0x0\n"
                        "CLOCK_JITTER_HIGH 010\n"
                        "PAYLOAD_MEMORY_LIMIT 2048\n"
                        "PAYLOAD_DISK_LIMIT -1\n"
                        "CLOCK_READ_RETRIES 99999999999999\n"
                        "SECURITY_AUDITING rejected\n"
                        "STREAM_BIND YES\nSTREAM_BIND NO\nSTREAM_BIND YES\n"
                        "SAFESTORE_PATH /var/safe\n"
                        "CHOICE CHOICE_4\n"
                        "LOG_OPTION EXTENDED\n"
                        "FREE_TEXT first second\n"),
              TVN_RC_OKAY);
    EXPECT_EQ(settings_is_allowed(SETTINGS_PROTOCOL_TCP, "10.0.0.1"), 1);
    EXPECT_EQ(settings_get_total_test_limit(), 16u);
    EXPECT_EQ(settings_get_console_test_limit(), 0u);  // the later line overrides
    EXPECT_EQ(settings_get_limit_3(), 7u);
    // No line names LIMIT_4, so it keeps the default although its neighbour LIMIT_3 was set.
    EXPECT_EQ(settings_get_limit_4(), SETTINGS_NO_LIMIT);
    // The port is returned as text, hence the string comparison. 70000 lies above 65535, the
    // highest TCP port, yet its line does not make the read fail.
    EXPECT_STREQ(settings_get_local_port_exec1(), "5000");  // 70000 was dropped silently
    EXPECT_STREQ(settings_get_local_port_exec3(), "12");
    u8 flags[SETTINGS_END2END_FLAGS];
    settings_get_end2end(flags);
    // Flags add up over the lines. FLAG_B and FLAG_D of GROUP_A set positions 1 and 3, and
    // ALL_FLAGS of GROUP_B sets positions 4 and 5, so the flags of GROUP_B follow the four of
    // GROUP_A.
    const u8 expected[SETTINGS_END2END_FLAGS] = {0, 1, 0, 1, 1, 1};
    for (u32 i = 0; i < SETTINGS_END2END_FLAGS; ++i) EXPECT_EQ(flags[i], expected[i]) << i;
    EXPECT_EQ(cpu_sampling_get_interval(), 250u);
    EXPECT_EQ(settings_get_clksync_jitter_low(), 0u);
    EXPECT_EQ(settings_get_clksync_jitter_high(), 8u);  // octal
    EXPECT_EQ(settings_get_fepl_memory_limit(), 2048u);
    // The -1 wraps to the largest u32 here, whereas LIMIT refuses a negative number as a bad
    // value.
    EXPECT_EQ(settings_get_fepl_disk_limit(), 0xFFFFFFFFu);
    EXPECT_EQ(settings_get_clksync_read_retries(), 0x7FFFFFFFu);  // clamped as atoi's int
    EXPECT_EQ(settings_get_security_auditing(), SECURITY_AUDITING_REJECTED);
    // STREAM_BIND may be repeated, unlike TRACE, and the last of its three lines decides.
    EXPECT_EQ(settings_get_stream_bind_mode(), 1);
    EXPECT_STREQ(settings_get_safestor_path(), "/var/safe");
    // Nothing in the text sets this path, so it falls back to the program directory even though
    // the first path was changed.
    EXPECT_STREQ(settings_get_second_path(), home().c_str());
    EXPECT_EQ(settings_get_choice(), 4u);
    EXPECT_EQ(settings_get_log_option(), 1);
    EXPECT_EQ(settings_is_protocol_enabled(SETTINGS_PROTOCOL_TCP6), 1);  // no protocol line: all
}

TEST_F(SettingsTest, ProtocolLineEnablesTcpOnly) {
    // The first PROTOCOL line replaces the default of all protocols, so whatever is not named
    // becomes disabled.
    ASSERT_EQ(read_text("PROTOCOL TCP\n"), TVN_RC_OKAY);
    EXPECT_EQ(settings_is_protocol_enabled(SETTINGS_PROTOCOL_TCP), 1);
    EXPECT_EQ(settings_is_protocol_enabled(SETTINGS_PROTOCOL_SPX), 0);
    EXPECT_EQ(settings_is_protocol_enabled(SETTINGS_PROTOCOL_TCP6), 0);
}

TEST_F(SettingsTest, MissingFileLeavesDefaultsThatAdmitNoConsole) {
    // An absent file has its own return code, different from the TVN_RC_ERROR of a refused line.
    EXPECT_EQ(read_file(home() + "/absent.ini"), TVN_RC_FILE_ERROR);
    EXPECT_EQ(status_->primary.index, MSG_FILE_ERROR);
    EXPECT_EQ(settings_is_protocol_enabled(SETTINGS_PROTOCOL_TCP6), 1);
    EXPECT_EQ(settings_get_allow_all(), 0);
    // This is 1 because both conditions hold: ALLOW ANY is not in force and the list has no entry.
    EXPECT_EQ(settings_allows_nothing(), 1);
    EXPECT_EQ(settings_get_security_auditing(), SECURITY_AUDITING_OFF);
    EXPECT_STREQ(file_spec_get(settings_get_audit_filespec()), (home() + "/endpoint.aud").c_str());
    EXPECT_STREQ(file_spec_get(settings_get_log_filespec()), (home() + "/endpoint.log").c_str());
    EXPECT_STREQ(file_spec_get(settings_get_assert_filespec()), (home() + "/assert.err").c_str());
    EXPECT_STREQ(settings_get_safestor_path(), home().c_str());
    EXPECT_EQ(settings_get_console_test_limit(), SETTINGS_NO_LIMIT);
    // 104857600 is 100 * 1024 * 1024.
    EXPECT_EQ(settings_get_fepl_memory_limit(), 104857600u);
    EXPECT_EQ(settings_get_clksync_read_limit(), 1000u);
    EXPECT_EQ(cpu_sampling_get_interval(), 500u);
}

TEST_F(SettingsTest, FailureDefaultsOverrideWhatLinesSetButKeepEntries) {
    ASSERT_EQ(read_text("PROTOCOL TCP\nSECURITY_AUDITING FULL\nLIMIT TOTAL_TESTS 3\n"
                        "ALLOW TCP 10.0.0.1\nALLOW ANY\n"),
              TVN_RC_ERROR);
    EXPECT_EQ(status_->primary.index, MSG_INI_ALL_AFTER_ENTRIES);
    EXPECT_EQ(settings_get_allow_all(), 0);
    EXPECT_EQ(settings_is_allowed(SETTINGS_PROTOCOL_TCP, "10.0.0.1"), 1);
    EXPECT_EQ(settings_get_security_auditing(), SECURITY_AUDITING_OFF);
    // The PROTOCOL TCP line is undone by the failure, so all protocols are enabled again, while
    // the limit of 3 below survives.
    EXPECT_EQ(settings_is_protocol_enabled(SETTINGS_PROTOCOL_TCP6), 1);
    EXPECT_EQ(settings_get_total_test_limit(), 3u);
}

TEST_F(SettingsTest, EmptyFileGivesParsedDefaults) {
    // An empty file is a good file: the read succeeds, yet no console is admitted until an ALLOW
    // line is given.
    EXPECT_EQ(read_text(""), TVN_RC_OKAY);
    EXPECT_EQ(settings_get_security_auditing(), SECURITY_AUDITING_OFF);
    EXPECT_EQ(settings_is_protocol_enabled(SETTINGS_PROTOCOL_SPX), 1);
    EXPECT_EQ(settings_allows_nothing(), 1);
}

TEST_F(SettingsTest, FileNamesWithoutFolderGoToTheProgramDirectory) {
    // One name has a folder and is kept as written, the other has none and gets the directory in
    // front.
    ASSERT_EQ(read_text("AUDIT_FILENAME /var/log/x.aud\nLOG_FILENAME my.log\n"), TVN_RC_OKAY);
    EXPECT_STREQ(file_spec_get(settings_get_audit_filespec()), "/var/log/x.aud");
    EXPECT_STREQ(file_spec_get(settings_get_log_filespec()), (home() + "/my.log").c_str());
}

TEST_F(SettingsTest, BadLineIsShownOnStandardError) {
    // The capture has to start before the read, since the message is written while the file is
    // being parsed.
    testing::internal::CaptureStderr();
    read_text("TRACE NO\nBOGUS 1\n");
    std::string shown = testing::internal::GetCapturedStderr();
    EXPECT_NE(shown.find(ini_path() + " line 2: BOGUS is not a known keyword."), std::string::npos) << shown;
}

TEST_F(SettingsTest, ListingNamesConsolesServersAndLevel) {
    ASSERT_EQ(read_text("ALLOW TCP 127.0.0.1\nSERVER TCP 10.9.9.9\nSECURITY_AUDITING FULL\n"), TVN_RC_OKAY);
    char text[4096];
    // The size goes along with the buffer, and the result is then used as a terminated string.
    settings_format(text, sizeof text);
    std::string listing = text;
    // No PROTOCOL line was given, so the listing shows the default as a word and not as a list of
    // protocols.
    EXPECT_NE(listing.find("Protocols: all"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Console allowed: TCP 127.0.0.1"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Server: TCP 10.9.9.9"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Security auditing: all"), std::string::npos) << listing;
}

// ---- the allow check

struct allow_case {
    const char* name;
    const char* settings;
    const char* peer;
    tvn_rc rc;
    // Only looked at when the console is refused. The 0 in the admitted rows is never compared.
    u32 message;
};

void PrintTo(const allow_case& c, std::ostream* os) { *os << c.name; }

const allow_case ALLOW_CASES[] = {
    {"NoEntriesRefusesEveryone", "", "127.0.0.1", TVN_RC_NOT_ALLOWED, MSG_NO_CONSOLE_ALLOWED},
    {"ListedAddressAdmitted", "ALLOW TCP 10.0.0.1\nALLOW TCP 10.0.0.2\n", "10.0.0.2", TVN_RC_OKAY, 0},
    {"UnlistedAddressRefused", "ALLOW TCP 10.0.0.1\n", "10.0.0.10", TVN_RC_NOT_ALLOWED, MSG_CONSOLE_NOT_ALLOWED},
    {"AddressComparedWithoutCase", "ALLOW TCP CONSOLE.LAB\n", "console.lab", TVN_RC_OKAY, 0},
    {"PrefixIsNoMatch", "ALLOW TCP 10.0.0.1\n", "10.0.0.", TVN_RC_NOT_ALLOWED, MSG_CONSOLE_NOT_ALLOWED},
    {"AllowAnyAdmitsEveryone", "ALLOW ANY\n", "192.0.2.7", TVN_RC_OKAY, 0},
    {"FailedFileKeepsEntries", "ALLOW TCP 10.0.0.1\nALLOW ANY\n", "10.0.0.1", TVN_RC_OKAY, 0},
    {"FailedFileDropsAllowAny", "ALLOW ANY\nBOGUS\n", "10.0.0.1", TVN_RC_NOT_ALLOWED, MSG_NO_CONSOLE_ALLOWED},
};

class AllowCheck : public SettingsTest, public ::testing::WithParamInterface<allow_case> {};

TEST_P(AllowCheck, AdmitsByThePeerAddress) {
    const allow_case& c = GetParam();
    // The return code is ignored because two of the rows contain a bad line on purpose.
    read_text(c.settings);
    // A failed read leaves its own message in the same status, so it is cleared to make sure that
    // the index compared below comes from the check.
    status_clear(status_);
    status_set_location(status_, STATUS_LOCATION_MASTER);
    EXPECT_EQ(settings_check_console(SETTINGS_PROTOCOL_TCP, c.peer, status_), c.rc);
    if (c.rc != TVN_RC_OKAY) {
        EXPECT_EQ(status_->primary.index, c.message);
        EXPECT_EQ(replacement(0), "TCP");
        EXPECT_EQ(replacement(1), c.peer);
    }
}

INSTANTIATE_TEST_SUITE_P(Consoles, AllowCheck, ::testing::ValuesIn(ALLOW_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, AllowAnyWithEmptyListStillAllowsSomething) {
    ASSERT_EQ(read_text("ALLOW ANY\n"), TVN_RC_OKAY);
    // The list itself is empty here, so this must take ALLOW ANY into account and not just count
    // entries.
    EXPECT_EQ(settings_allows_nothing(), 0);
    EXPECT_EQ(settings_get_allow_all(), 1);
}

TEST_F(SettingsTest, ShippedDefaultFileAdmitsLocalConsoleOnly) {
    // The file is read from the source tree whose path was compiled in, so the tree has to be
    // present when the test runs.
    ASSERT_EQ(read_file(std::string(ETVN_SOURCE_DIR) + "/catalog/endpoint.ini"), TVN_RC_OKAY);
    EXPECT_EQ(settings_check_console(SETTINGS_PROTOCOL_TCP, "127.0.0.1", status_), TVN_RC_OKAY);
    // A second address shows that the first was admitted by its entry and not by an ALLOW ANY.
    EXPECT_EQ(settings_check_console(SETTINGS_PROTOCOL_TCP, "10.0.0.1", status_), TVN_RC_NOT_ALLOWED);
}

}  // namespace

namespace {

// Under the sanitizers this shows that no byte sequence reads or writes past a
// line or a setting; the parse just stops at the first bad line.
TEST_F(SettingsTest, ArbitraryBytesEndTheParseWithoutHarm) {
    std::string noise;
    // A fixed start value gives the same bytes on each run, so a failure can be repeated.
    u32 state = 12345;
    for (int i = 0; i < 65536; ++i) {
        // The multiplication wraps modulo 2^32, which is well defined for an unsigned type. The
        // top byte is used because the low bits of such a generator repeat after short periods.
        state = state * 1103515245u + 12345u;
        noise += static_cast<char>(state >> 24);
    }
    // The second text needs an explicit length, since a string built from the bare literal would
    // end at its first zero byte. The fourth has a free text line of 10 + 240 + 1 + 1 = 252
    // characters, just below the limit of 254, and the last has a line of exactly 254 blanks.
    const std::string inputs[] = {
        noise,
        std::string("ALLOW TCP \0\0\0 10.0.0.1\n", 24),
        std::string(100000, '\r'),
        "ALLOW\tTCP\t" + std::string(64, 'a') + "\nFREE_TEXT " + std::string(240, 't') + " " + "x\n",
        std::string(10, '\n') + ";;;;\n" + std::string(254, ' ') + "\n",
    };
    for (const std::string& text : inputs) {
        tvn_rc rc = read_text(text);
        // Either outcome is accepted, since only the behaviour on odd bytes matters here, not
        // which line is refused.
        EXPECT_TRUE(rc == TVN_RC_OKAY || rc == TVN_RC_ERROR) << static_cast<int>(rc);
        EXPECT_GE(settings_get_security_auditing(), SECURITY_AUDITING_OFF);
    }
    // The longest address and a free text near the line limit fit their fields.
    ASSERT_EQ(read_text(inputs[3]), TVN_RC_OKAY);
    // All 64 characters must have been kept, or the comparison would fail. The text is picked by
    // its position, so the order of the inputs matters.
    EXPECT_EQ(settings_is_allowed(SETTINGS_PROTOCOL_TCP, std::string(64, 'a').c_str()), 1);
}

}  // namespace
