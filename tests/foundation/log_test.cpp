/*
 * Writes statuses to a log file in a scratch folder and reads the file back to check what was
 * stored. The fixture starts the log module and points it at the file; tests then write through
 * log_write_status or log_error, and read_records turns the file into comparable values. Covered
 * are appending, parallel writers, writing after shutdown, a folder that does not exist and the
 * record made for an internal failure.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/file.h"
#include "foundation/file_spec.h"
#include "foundation/log.h"
#include "foundation/message_numbers.h"
#include "foundation/process_info.h"
#include "foundation/status_wire.h"
#include "temp_home.h"

namespace {

// Holds the compared parts of a status by value, so records outlive the status they came from and
// whole vectors can be compared with ==.
struct record {
    u32 location, rc, index, line;
    std::string text;
    bool operator==(const record&) const = default;
};

// Each test gets its own folder and a freshly started log module.
class StatusLog : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.ok());
        dir_ = scratch_.path();
        ASSERT_EQ(log_init(), TVN_RC_OKAY);
        point_log_at(dir_ / "endpoint.log");
    }
    // WriteAfterTermWritesNothing has already called log_term by this point, so a second call must
    // be harmless. The scratch folder is a member and is destroyed only after this has run.
    void TearDown() override {
        log_term();
    }
    // The spec is handed to log_set_filespec and not destroyed here, unlike the one in
    // read_records.
    static void point_log_at(const std::filesystem::path& p) {
        filespec_desc* spec = file_spec_create();
        file_spec_set(spec, p.c_str());
        log_set_filespec(spec);
    }
    static status_desc* failure(u32 line, const char* text) {
        status_desc* s = status_create();
        status_set_location(s, STATUS_LOCATION_CLIENT);
        // The text goes through "%s", so a percent sign in it is not taken as a format. It becomes
        // the first replacement, which read_records compares. The caller destroys the status.
        status_set(s, TVN_RC_COMM_FAILURE, 200, "log_test.cpp r1", line, "%s", text);
        return s;
    }
    // Reads every record back: marker, then a status in its file form.
    std::vector<record> read_records() {
        std::vector<record> out;
        filespec_desc* spec = file_spec_create();
        file_spec_set(spec, (dir_ / "endpoint.log").c_str());
        file_desc* file = file_create();
        status_desc* err = status_create();
        status_set_location(err, STATUS_LOCATION_MASTER);
        // If the file cannot be opened the result is simply empty, so tests notice it through the
        // expected records or their number.
        if (file_open(file, spec, FILE_OPEN_READ, FILE_TYPE_BINARY, 2, err) == TVN_RC_OKAY) {
            // The size is taken once, and reading goes on until the file position reaches it. A
            // partial record at the end therefore enters the loop and is reported, not skipped.
            auto size = std::filesystem::file_size(dir_ / "endpoint.log");
            while (static_cast<unsigned long>(file_tell(file)) < size) {
                u8 marker[4];
                if (file_read(file, 4, marker, err) != TVN_RC_OKAY) break;
                EXPECT_EQ(std::memcmp(marker, process_info_get_signature(0), 4), 0);
                status_desc* s = status_create();
                if (status_wire_read_from_file(s, file, err) != TVN_RC_OKAY) {
                    status_destroy(s);
                    ADD_FAILURE() << "record " << out.size() << " is not a whole status";
                    break;
                }
                // The text is copied into the record before the status is destroyed. A status
                // without replacements gives an empty text, since there is no first one to read.
                out.push_back({s->location, s->return_code, s->primary.index, s->file_line,
                               s->primary.repl_count ? s->primary.replacements[0] : ""});
                status_destroy(s);
            }
            EXPECT_EQ(file_close(file, err), TVN_RC_OKAY);
        }
        status_destroy(err);
        file_destroy(file);
        file_spec_destroy(spec);
        return out;
    }

    TempHome scratch_;
    std::filesystem::path dir_;
};

TEST_F(StatusLog, RecordsAreAppendedAndReadBack) {
    status_desc* a = failure(11, "first");
    status_desc* b = failure(22, "second");
    status_desc* writer = status_create();
    status_set_location(writer, STATUS_LOCATION_CLIENT);
    EXPECT_EQ(log_write_status(a, writer), TVN_RC_OKAY);
    // Without a writer status the record is still written; the second argument only carries back
    // errors of the logging itself.
    EXPECT_EQ(log_write_status(b, nullptr), TVN_RC_OKAY);
    std::vector<record> expect{{STATUS_LOCATION_CLIENT, TVN_RC_COMM_FAILURE, 200, 11, "first"},
                               {STATUS_LOCATION_CLIENT, TVN_RC_COMM_FAILURE, 200, 22, "second"}};
    EXPECT_EQ(read_records(), expect);
    status_destroy(writer);
    status_destroy(a);
    status_destroy(b);
}

// The line number 100 + t and the repeated letter both identify the writing thread, so a record
// mixed from two threads shows up as a mismatch. The order between threads is not fixed, hence
// only the total of 4 * 25 = 100 and the content of each record are checked.
TEST_F(StatusLog, ConcurrentWritersLeaveWholeRecords) {
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // A long text makes a torn record likely if records were not serialised.
            status_desc* s = failure(100 + t, std::string(600, static_cast<char>('a' + t)).c_str());
            for (int i = 0; i < kEach; ++i) log_write_status(s, nullptr);
            status_destroy(s);
        });
    }
    for (auto& th : threads) th.join();
    std::vector<record> records = read_records();
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kEach));
    for (const record& r : records) {
        int t = static_cast<int>(r.line) - 100;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(r.text, std::string(600, static_cast<char>('a' + t)));
    }
}

// Writing after shutdown is not an error: the call returns okay and the file keeps its size, also
// for log_error.
TEST_F(StatusLog, WriteAfterTermWritesNothing) {
    status_desc* s = failure(33, "kept");
    log_write_status(s, nullptr);
    auto size = std::filesystem::file_size(dir_ / "endpoint.log");
    log_term();
    status_desc* writer = status_create();
    status_set_location(writer, STATUS_LOCATION_CLIENT);
    EXPECT_EQ(log_write_status(s, writer), TVN_RC_OKAY);
    log_error(STATUS_LOCATION_MASTER);
    EXPECT_EQ(std::filesystem::file_size(dir_ / "endpoint.log"), size);
    status_destroy(writer);
    status_destroy(s);
}

// The same failed write gives a file error when there is a status to describe it in, and okay when
// there is none.
TEST_F(StatusLog, MissingFolderIsToldOnlyToCallersWithAWriterStatus) {
    point_log_at(dir_ / "no-such-folder" / "endpoint.log");
    status_desc* s = failure(44, "lost");
    status_desc* writer = status_create();
    status_set_location(writer, STATUS_LOCATION_CLIENT);
    EXPECT_EQ(log_write_status(s, writer), TVN_RC_FILE_ERROR);
    EXPECT_EQ(writer->return_code, TVN_RC_FILE_ERROR);
    EXPECT_EQ(writer->primary.index, MSG_FILE_ERROR);
    EXPECT_EQ(log_write_status(s, nullptr), TVN_RC_OKAY);
    status_destroy(writer);
    status_destroy(s);
}

TEST_F(StatusLog, InternalFailureIsLoggedAsNoMemory) {
    log_error(STATUS_LOCATION_SERVER);
    std::vector<record> records = read_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].location, STATUS_LOCATION_SERVER);
    EXPECT_EQ(records[0].rc, TVN_RC_NO_MEMORY);
    EXPECT_EQ(records[0].index, MSG_NO_MEMORY);
}

}  // namespace
