/*
 * Triggers failed assertions on purpose and checks the text they leave in a file. Each test first
 * creates an assert_capture, which supplies the folder for the records, and later checks the
 * outcome through it. Tests that count records rely on whole_records, which accepts the text only
 * if records cover it from end to end. The threaded tests join before reading, so no write is
 * still under way.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include "assert_capture.h"
#include "foundation/soft_assert.h"

// SOFT_ASSERT is given no source name, yet the first test expects this text in its records, so
// changing it breaks that check.
static const char SRC_ID[] = "soft_assert_test.cpp r1";

namespace {

// One whole record; the time fields carry no leading zeros.
const std::regex RECORD(
    "====  (0|[1-9][0-9]?):(0|[1-9][0-9]?):(0|[1-9][0-9]?) ([^\n]*), line: ([0-9]+)\n"
    "Failed assertion: ([^\n]*)\n"
    "Last WIN32 error: 0x[0-9A-F]{8}\n"
    "(Log was: [^\n]*\n\n?)?"
    "Build level: 078\n"
    "Thread ID: [0-9]+\n");

// Counts records only if they lie end to end: each match must start where the last one stopped,
// and the last must end the text. Two records of 200 bytes give 2 for a 400-byte text but 0 for
// 401.
size_t whole_records(const std::string& text) {
    size_t n = 0;
    auto begin = std::sregex_iterator(text.begin(), text.end(), RECORD);
    size_t covered = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        if (static_cast<size_t>(it->position()) != covered) return 0;  // a torn record
        covered += static_cast<size_t>(it->length());
        ++n;
    }
    return covered == text.size() ? n : 0;
}

TEST(Assertion, RecordCarriesCallerLogTextOnce) {
    assert_capture asserts;
    int value = 7;
    // The comparison is false, so the log call runs; it must return false as well, or no record
    // would be written.
    SOFT_ASSERT(value == 8 || soft_assert_log("value %d", value));
    SOFT_ASSERT(value < 0);
    std::string text = asserts.text();
    EXPECT_EQ(whole_records(text), 2u) << text;
    EXPECT_TRUE(asserts.failed("value == 8 || soft_assert_log(\"value %d\", value)"));
    EXPECT_EQ(asserts.count("Log was: value 7\n"), 1);
    EXPECT_NE(text.find("soft_assert_test.cpp r1, line: "), std::string::npos);
    EXPECT_NE(text.find("Thread ID: " + std::to_string(soft_assert_get_thread_id()) + "\n"),
              std::string::npos);
}

TEST(Assertion, LongExpressionIsShortened) {
    assert_capture asserts;
    std::string e196(196, 'a');
    std::string e300(300, 'b');
    soft_assert(e196.c_str(), SRC_ID, 1);
    soft_assert(e300.c_str(), SRC_ID, 2);
    EXPECT_TRUE(asserts.failed(e196));
    EXPECT_TRUE(asserts.failed(std::string(197, 'b') + "..."));
}

// The text that soft_assert_log prepares belongs to the thread that prepared it.
TEST(Assertion, LogTextIsPerThread) {
    assert_capture asserts;
    // Prepared before the other thread starts and used after it ends, so a shared text would land
    // in the wrong record.
    soft_assert_log("mine %s", "main");
    std::thread other([] { soft_assert("other thread", SRC_ID, 3); });
    other.join();
    soft_assert("main thread", SRC_ID, 4);
    std::string text = asserts.text();
    size_t other_at = text.find("Failed assertion: other thread\n");
    size_t main_at = text.find("Failed assertion: main thread\n");
    ASSERT_NE(other_at, std::string::npos);
    ASSERT_NE(main_at, std::string::npos);
    EXPECT_EQ(asserts.count("Log was: mine main\n"), 1);
    EXPECT_GT(text.find("Log was: mine main\n"), main_at);
}

TEST(Assertion, RecordsFromTwoThreadsStayWhole) {
    assert_capture asserts;
    constexpr int PER_THREAD = 150;
    auto work = [](const char* name) {
        for (int i = 0; i < PER_THREAD; ++i) {
            soft_assert_log("%s iteration %d", name, i);
            soft_assert(name, SRC_ID, static_cast<u32>(i + 1));
        }
    };
    std::thread a(work, "thread a");
    std::thread b(work, "thread b");
    a.join();
    b.join();
    std::string text = asserts.text();
    EXPECT_EQ(whole_records(text), 2u * PER_THREAD);
    EXPECT_EQ(asserts.count("Log was: thread a iteration"), PER_THREAD);
    EXPECT_EQ(asserts.count("Log was: thread b iteration"), PER_THREAD);
}

TEST(Assertion, FileStopsGrowingAtItsLimit) {
    assert_capture asserts;
    soft_assert("first", SRC_ID, 1);
    auto small = std::filesystem::file_size(asserts.path());
    ASSERT_GT(small, 0u);
    // Ten bytes of room are less than a record needs. The unchanged size afterwards shows that the
    // record is dropped whole and not cut to fit.
    std::filesystem::resize_file(asserts.path(), SOFT_ASSERT_FILE_LIMIT - 10);
    soft_assert("over the limit", SRC_ID, 2);
    EXPECT_EQ(std::filesystem::file_size(asserts.path()), SOFT_ASSERT_FILE_LIMIT - 10);
}

TEST(Assertion, UnwritableFolderFallsBackToCurrentFolder) {
    assert_capture asserts;
    std::string missing = asserts.dir() + "/no/such/folder";
    setenv("ENDPOINT_HOME", missing.c_str(), 1);  // the capture puts it back
    auto previous = std::filesystem::current_path();
    // The fallback writes to the current folder, so this is moved to where the capture looks.
    std::filesystem::current_path(asserts.dir());
    soft_assert("fell back", SRC_ID, 5);
    std::filesystem::current_path(previous);
    setenv("ENDPOINT_HOME", asserts.dir().c_str(), 1);
    EXPECT_TRUE(asserts.failed("fell back"));
}

}  // namespace
