// The catalog compiler, run as the build runs it, with its output loaded by the reader.
#include <gtest/gtest.h>

#include <ostream>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "foundation/message_catalog.h"
#include "foundation/process_info.h"
#include "scratch_dir.h"
#include "temp_home.h"

namespace {

// Outcome of one compiler run: the exit code, or -1 when the shell did not exit normally, and
// everything the run wrote to standard error.
struct run_result {
    int exit_code;
    std::string errors;
};

// Writes the source to src.txt, runs the tool on it through the shell and reads back what it
// printed. Source, output and error text all stay in the caller's scratch directory, so runs don't
// see each other's files.
run_result compile(const scratch_dir& dir, const std::string& source, const std::string& output) {
    {
        // The enclosing block closes the stream before the command starts; otherwise the tool
        // could read a file that is not yet flushed.
        std::ofstream src(dir.file("src.txt"), std::ios::binary);
        src << source;
    }
    std::string tool = std::string(ETVN_TOOLS_DIR) + "/msgcomp";
    // The single quotes keep a path with spaces in one piece. A compiler that hangs is ended by
    // timeout, whose exit code 124 satisfies neither the test that expects 0 nor the one that
    // expects 1.
    std::string command = "ENDPOINT_HOME='" + dir.path() + "' timeout 30 '" + tool + "' '" + dir.file("src.txt") + "' '" +
                          dir.file(output) + "' 2>'" + dir.file("stderr.txt") + "'";
    // std::system returns a wait status, not an exit code, so it must be decoded below.
    int status = std::system(command.c_str());
    std::ifstream err(dir.file("stderr.txt"));
    std::string errors((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, errors};
}

TEST(Msgcomp, CompiledCatalogLoadsWithEscapesAndShowFlags) {
    scratch_dir dir;
    // Covers a comment, a blank line, each escape, a CRLF line ending and a number without text.
    const std::string source =
        "# comment line\n"
        "\n"
        "4 0 078\n"
        "5 1 Catalog %1, program %2.\n"
        "100 1 line\\none\\ttab \\\\ back\n"
        "101 0 ends in space\\s\n"
        "102 0 keep%0\\nthis\r\n"
        "103 1\n";
    run_result r = compile(dir, source, "etvn.msg");
    ASSERT_EQ(r.exit_code, 0) << r.errors;
    TempHome home;
    ASSERT_TRUE(home.ok());
    // The load call takes no path, so the catalog has to be in the temporary home before it runs.
    std::filesystem::copy_file(dir.file("etvn.msg"), home.path() + "/etvn.msg");

    process_info_set_product(2);
    // Starts with no catalog loaded, so the texts checked below come from the file just copied.
    message_catalog_unload();
    char error[200];
    ASSERT_EQ(message_catalog_load(error, sizeof error), TVN_RC_OKAY) << error;
    EXPECT_EQ(message_catalog_check_file(error, sizeof error), 0);
    EXPECT_STREQ(message_catalog_get_text(100), "line\none\ttab \\ back");
    EXPECT_STREQ(message_catalog_get_text(101), "ends in space ");
    // The raw record keeps %0 and the line break after it, while the text getter drops both. The
    // carriage return of the source line is in neither.
    EXPECT_STREQ(message_catalog_find_raw(102)->text, "keep%0\nthis");
    EXPECT_STREQ(message_catalog_get_text(102), "keepthis");
    EXPECT_STREQ(message_catalog_get_text(103), "");
    EXPECT_EQ(message_catalog_find_raw(5)->show_id, 1);
    EXPECT_EQ(message_catalog_find_raw(4)->show_id, 0);
    message_catalog_unload();
}

struct bad_source {
    const char* what;
    const char* source;
    const char* line;  // the location the compiler must name
};
// Makes gtest print the case by its name instead of dumping the struct's bytes.
void PrintTo(const bad_source& c, std::ostream* os) { *os << c.what; }


class MsgcompRefuses : public ::testing::TestWithParam<bad_source> {};

// Expects exactly 1, so that a crash or a timeout does not pass for a refusal.
TEST_P(MsgcompRefuses, BadLineIsNamedAndNothingIsWritten) {
    scratch_dir dir;
    run_result r = compile(dir, GetParam().source, "out.msg");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.errors.find(GetParam().line), std::string::npos) << r.errors;
    EXPECT_NE(access(dir.file("out.msg").c_str(), F_OK), 0);
}

// Comment and blank lines count towards the reported line: in DescendingNumber the blank third
// line puts the error at 4. 4294967296 is 2^32, one more than 32 bits can hold.
INSTANTIATE_TEST_SUITE_P(
    Lines, MsgcompRefuses,
    ::testing::Values(bad_source{"NotANumber", "4 0 078\nx5 0 text\n", "src.txt:2:"},
                      bad_source{"NumberTooLarge", "4294967296 0 text\n", "src.txt:1:"},
                      bad_source{"ShowFlagTwo", "4 2 078\n", "src.txt:1:"},
                      bad_source{"ShowFlagRunsIntoText", "4 0078\n", "src.txt:1:"},
                      bad_source{"ShowFlagMissing", "# c\n4\n", "src.txt:2:"},
                      bad_source{"UnknownEscape", "4 0 a\\qb\n", "src.txt:1:"},
                      bad_source{"TrailingBackslash", "4 0 ab\\\n", "src.txt:1:"},
                      bad_source{"RepeatedNumber", "4 0 a\n5 0 b\n5 0 c\n", "src.txt:3:"},
                      bad_source{"DescendingNumber", "4 0 a\n9 0 b\n\n6 0 c\n", "src.txt:4:"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
