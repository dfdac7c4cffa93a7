/*
 * Checks opening, reading, writing, closing and deleting through one file object, with and without
 * CRC mode. In CRC mode a file starts with four CRC bytes; they are written along with the content
 * and checked when the file is opened for reading. The tests therefore write through the object,
 * compare or damage the raw bytes in the scratch directory, and open the file again. After a
 * failure they look at the return code, the status messages and whether the object holds no
 * stream, since the same object is opened again later.
 */
#include "foundation/file.h"

#include <gtest/gtest.h>

#include <ostream>

#include <unistd.h>

#include <string>
#include <vector>

#include "file_fixture.h"
#include "foundation/file_spec.h"
#include "foundation/message_numbers.h"
#include "foundation/status.h"

namespace {

using bytes = std::vector<u8>;

class File : public file_fixture {
protected:
    // The caller sets the specification first. CRC mode is switched on before the open because the
    // check is part of opening.
    tvn_rc open_crc_read() {
        file_set_crc_mode(file, FILE_CRC_ON);
        return file_open(file, spec, FILE_OPEN_READ, FILE_TYPE_BINARY, 2, status);
    }
    // Writes a complete CRC file and closes it, so the bytes on disk are final when the caller
    // reads them.
    void write_crc_file(const std::string& file_name, const std::string& content) {
        name(file_name);
        file_set_crc_mode(file, FILE_CRC_ON);
        ASSERT_EQ(file_open(file, spec, FILE_OPEN_WRITE, FILE_TYPE_BINARY, 4, status), TVN_RC_OKAY);
        // Empty content makes no write call at all, so the CRC bytes must appear without one.
        if (!content.empty()) {
            ASSERT_EQ(file_write(file, content.data(), static_cast<u32>(content.size()), status),
                      TVN_RC_OKAY);
        }
        ASSERT_EQ(file_close(file, status), TVN_RC_OKAY);
    }
    // The primary message tells what went wrong; the advanced one must give the full text of the
    // specification as its first replacement.
    void expect_name_as_advanced_message() {
        EXPECT_EQ(status->advanced.index, MSG_FILE_NAME);
        ASSERT_GE(status->advanced.repl_count, 1u);
        EXPECT_STREQ(status->advanced.replacements[0], file_spec_get(spec));
    }
};

TEST_F(File, CrcFileCarriesCrcOfContentLeastSignificantFirst) {
    write_crc_file("c.bin", "123456789");
    // The CRC of the nine digits, 0x89A1897F, stands low byte first ahead of the content, making
    // 13 bytes.
    bytes expect = {0x7F, 0x89, 0xA1, 0x89, '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(dir.read("c.bin"), expect);

    ASSERT_EQ(open_crc_read(), TVN_RC_OKAY);
    char got[9];
    // Reading starts at the content: the four CRC bytes are not handed to the caller.
    EXPECT_EQ(file_read(file, 9, got, status), TVN_RC_OKAY);
    EXPECT_EQ(std::string(got, 9), "123456789");
}

TEST_F(File, CrcFileWithEmptyContentIsFourZeroBytesAndPassesCheck) {
    write_crc_file("e.bin", "");
    // The CRC of no bytes is 0, which gives four zero bytes. The open accepts them, and the first
    // read finds nothing behind them.
    EXPECT_EQ(dir.read("e.bin"), (bytes{0, 0, 0, 0}));
    ASSERT_EQ(open_crc_read(), TVN_RC_OKAY);
    char c;
    EXPECT_EQ(file_read(file, 1, &c, status), TVN_RC_ERROR);
    EXPECT_EQ(status->primary.index, MSG_FILE_SHORT_READ);
}

// Damaged CRC files: the open fails, names the file and leaves the object closed and
// reusable.
struct damaged {
    const char* what;
    bytes content;
    // The primary message that the open has to report.
    u32 message;
};
void PrintTo(const damaged& c, std::ostream* os) { *os << c.what; }


class FileDamaged : public File, public ::testing::WithParamInterface<damaged> {};

TEST_P(FileDamaged, OpenFailsAndObjectStaysClosed) {
    name("d.bin");
    dir.write("d.bin", GetParam().content);
    EXPECT_EQ(open_crc_read(), TVN_RC_ERROR);
    EXPECT_EQ(status->primary.index, GetParam().message);
    expect_name_as_advanced_message();
    // A null stream tells later calls, and the fixture's clean-up, that nothing is open.
    EXPECT_EQ(file->file, nullptr);

    // An intact file under the same name must now open with the same object.
    dir.write("d.bin", {0x7F, 0x89, 0xA1, 0x89, '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    status_clear(status);
    EXPECT_EQ(open_crc_read(), TVN_RC_OKAY);
}

// Fewer than four bytes cannot hold the CRC, so the open reports a short read, even for a file of
// no bytes. With four or more, a changed or missing content byte and a changed CRC byte all give
// the CRC error.
INSTANTIATE_TEST_SUITE_P(
    Files, FileDamaged,
    ::testing::Values(damaged{"Empty", {}, MSG_FILE_SHORT_READ},
                      damaged{"OneByte", {0x7F}, MSG_FILE_SHORT_READ},
                      damaged{"ThreeBytes", {0x7F, 0x89, 0xA1}, MSG_FILE_SHORT_READ},
                      damaged{"ContentChanged",
                              {0x7F, 0x89, 0xA1, 0x89, '1', '2', '3', '4', '5', '6', '7', '8', '8'},
                              MSG_FILE_BAD_CRC},
                      damaged{"ContentCut",
                              {0x7F, 0x89, 0xA1, 0x89, '1', '2', '3', '4', '5', '6', '7', '8'},
                              MSG_FILE_BAD_CRC},
                      damaged{"CrcChanged",
                              {0x7E, 0x89, 0xA1, 0x89, '1', '2', '3', '4', '5', '6', '7', '8', '9'},
                              MSG_FILE_BAD_CRC}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(File, CrcCheckCoversContentLongerThanOneBlock) {
    std::string content(3000, 'q');
    // The odd character lies far into the content, so a check that stopped after a first block
    // would miss its change.
    content[2500] = 'r';
    write_crc_file("big.bin", content);
    ASSERT_EQ(open_crc_read(), TVN_RC_OKAY);
    EXPECT_EQ(file_close(file, status), TVN_RC_OKAY);
    bytes damaged_copy = dir.read("big.bin");
    // The content starts after the four CRC bytes, so character 2500 is byte 2504 of the file.
    damaged_copy[4 + 2500] = 'q';
    dir.write("big.bin", damaged_copy);
    EXPECT_EQ(open_crc_read(), TVN_RC_ERROR);
    EXPECT_EQ(status->primary.index, MSG_FILE_BAD_CRC);
}

TEST_F(File, MissingFileIsFileErrorNamingTheFile) {
    name("missing.bin");
    // A file that the system cannot open has its own return code, different from the one for
    // damaged content.
    EXPECT_EQ(file_open(file, spec, FILE_OPEN_READ, FILE_TYPE_BINARY, 2, status), TVN_RC_FILE_ERROR);
    EXPECT_EQ(status->primary.index, MSG_FILE_ERROR);
    expect_name_as_advanced_message();
    EXPECT_EQ(file->file, nullptr);
}

TEST_F(File, ShortReadsAtEndOfFile) {
    name("four.bin");
    dir.write("four.bin", {1, 2, 3, 4});
    char buffer[10];
    ASSERT_EQ(file_open(file, spec, FILE_OPEN_READ, FILE_TYPE_BINARY, 2, status), TVN_RC_OKAY);
    // Asking for 10 of 4 bytes is an error here, because file_read promises the full amount.
    EXPECT_EQ(file_read(file, 10, buffer, status), TVN_RC_ERROR);
    EXPECT_EQ(status->primary.index, MSG_FILE_SHORT_READ);
    // Reading on after the end is refused the same way.
    status_clear(status);
    EXPECT_EQ(file_read(file, 1, buffer, status), TVN_RC_ERROR);
    EXPECT_EQ(status->primary.index, MSG_FILE_SHORT_READ);
    EXPECT_EQ(file_close(file, status), TVN_RC_OKAY);

    ASSERT_EQ(file_open(file, spec, FILE_OPEN_READ, FILE_TYPE_BINARY, 2, status), TVN_RC_OKAY);
    u32 got = 0;
    tvn_bool eof = bFALSE;
    // The same request succeeds with file_read_some, which reports 4 bytes and the end of the file
    // instead.
    EXPECT_EQ(file_read_some(file, 10, buffer, &got, &eof, status), TVN_RC_OKAY);
    EXPECT_EQ(got, 4u);
    EXPECT_TRUE(eof);
    // The count covers the present opening only: the reads before the reopen are not in it.
    EXPECT_EQ(file->byte_count, 4u);
}

TEST_F(File, FailedCloseIsReportedOnceAndLeavesObjectClosed) {
    // Writes to /dev/full are buffered and fail when the close flushes them. The C
    // library has released the stream by then, so a retried close would act on a
    // freed stream (the sanitizer build catches that).
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    file_spec_set(spec, "/dev/full");
    ASSERT_EQ(file_open(file, spec, FILE_OPEN_WRITE, FILE_TYPE_BINARY, 4, status), TVN_RC_OKAY);
    // The three bytes fit in the buffer, so the write succeeds and the close is the first call to
    // meet the error.
    ASSERT_EQ(file_write(file, "abc", 3, status), TVN_RC_OKAY);
    EXPECT_EQ(file_close(file, status), TVN_RC_FILE_ERROR);
    EXPECT_EQ(status->primary.index, MSG_FILE_ERROR);
    EXPECT_EQ(file->file, nullptr);
    EXPECT_EQ(file->access, 0);
}

TEST_F(File, AppendAndReadWriteRefuseCrcMode) {
    name("a.txt");
    file_set_crc_mode(file, FILE_CRC_ON);
    // Both modes are refused while CRC mode is on, and no stream may be left behind.
    for (u32 mode : {FILE_OPEN_APPEND, FILE_OPEN_READWRITE}) {
        status_clear(status);
        EXPECT_NE(file_open(file, spec, mode, FILE_TYPE_BINARY, 3, status), TVN_RC_OKAY);
        EXPECT_EQ(file->file, nullptr);
    }
    EXPECT_NE(file_open(file, spec, 9, FILE_TYPE_BINARY, 3, status), TVN_RC_OKAY);
    EXPECT_EQ(file->file, nullptr);
}

TEST_F(File, DeleteRemovesTheFile) {
    name("gone.txt");
    dir.write("gone.txt", {'x'});
    ASSERT_EQ(file_open(file, spec, FILE_OPEN_READ, FILE_TYPE_TEXT, 2, status), TVN_RC_OKAY);
    ASSERT_EQ(file_close(file, status), TVN_RC_OKAY);
    // The call gets no specification: the object still knows the name from its last open, even
    // after the close.
    EXPECT_EQ(file_delete(file, status), TVN_RC_OKAY);
    // A result other than 0 means that the name no longer exists.
    EXPECT_NE(access(dir.file("gone.txt").c_str(), F_OK), 0);
}

}  // namespace
