/*
 * Checks the running CRC, its four-byte file form and the program file header that carries an
 * identity text, a signature and a type byte. The CRC tests feed the same digits whole and in
 * pieces. The header tests build the expected bytes by hand with header_bytes, so the reader is
 * compared with an independent layout and the writer with the same one. Header::read carries such
 * bytes through a scratch file, and the callers then examine the return code, the type given back
 * and the status.
 */
#include "foundation/crc.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <string>
#include <vector>

#include "file_fixture.h"
#include "foundation/file.h"
#include "foundation/file_spec.h"
#include "foundation/marshal.h"
#include "foundation/message_numbers.h"
#include "foundation/process_info.h"
#include "foundation/status.h"
#include "temp_home.h"

namespace {

using bytes = std::vector<u8>;

// Assertion records go to the program directory: give each test its own.
class Crc : public ::testing::Test {
protected:
    TempHome home;
};

TEST_F(Crc, MatchesCheckValueWholeOrInPieces) {
    CRC_desc* crc = crc_create();
    ASSERT_NE(crc, nullptr);
    EXPECT_EQ(crc_get(crc), 0u);  // CRC of no bytes
    crc_update(crc, "123456789", 9);
    EXPECT_EQ(crc_get(crc), 0x89A1897Fu);

    // Updates continue from the current value, so the reset is needed before the second run. The
    // pieces of 4, 1 and 4 bytes then have to match the single call of 9.
    crc_reset(crc);
    crc_update(crc, "1234", 4);
    crc_update(crc, "5", 1);
    crc_update(crc, "6789", 4);
    EXPECT_EQ(crc_get(crc), 0x89A1897Fu);
    crc_destroy(crc);
}

TEST_F(Crc, EnvelopeBytesAreLeastSignificantFirst) {
    u8 b[4];
    crc_put_file_bytes(0x89A1897F, b);
    // The low byte 0x7F of 0x89A1897F comes first and the high byte 0x89 last.
    EXPECT_EQ(bytes(b, b + 4), (bytes{0x7F, 0x89, 0xA1, 0x89}));
    EXPECT_EQ(crc_get_file_bytes(b), 0x89A1897Fu);
}

// Program file headers, read from plain files built byte by byte.
bytes header_bytes(const std::string& identity, const u8* signature, u8 type) {
    // The marshalled string takes three bytes more than its characters. The four signature bytes
    // follow it, and the type is the last byte.
    bytes out(identity.size() + 3);
    marshal_put_string(identity.c_str(), out.data(), static_cast<u32>(out.size()));
    out.insert(out.end(), signature, signature + 4);
    out.push_back(type);
    return out;
}

class Header : public file_fixture {
protected:
    // Runs one header read from open to close. The found pointer may be null when the caller has
    // no interest in the type.
    tvn_rc read(const bytes& content, u8 expected, u8* found) {
        file_spec_set(spec, dir.write("h.bin", content).c_str());
        EXPECT_EQ(file_open(file, spec, FILE_OPEN_READ, FILE_TYPE_BINARY, 2, status), TVN_RC_OKAY);
        tvn_rc rc = crc_read_program_header(file, expected, found, status);
        // The file is closed after a refused header as well, so one test can call read again.
        // Callers look at the status afterwards, so a successful close must leave the header's
        // error in it.
        EXPECT_EQ(file_close(file, status), TVN_RC_OKAY);
        return rc;
    }
};

// One pairing of the type asked for with the type in the file.
struct type_case {
    u8 expected;
    u8 found;
    bool accepted;
};
void PrintTo(const type_case& c, std::ostream* os) { *os << "expected " << int(c.expected) << " found " << int(c.found); }


class HeaderType : public Header, public ::testing::WithParamInterface<type_case> {};

TEST_P(HeaderType, AcceptsOnlyMatchingTypes) {
    const type_case& c = GetParam();
    // 0xEE is not a type in the table, so a reader that leaves the variable alone is noticed.
    u8 found = 0xEE;
    tvn_rc rc = read(header_bytes(process_info_get_identity_text(), process_info_get_signature(0), c.found),
                     c.expected, &found);
    EXPECT_EQ(found, c.found);  // given back also after a mismatch
    if (c.accepted) {
        EXPECT_EQ(rc, TVN_RC_OKAY);
    } else {
        EXPECT_EQ(rc, TVN_RC_ERROR);
        EXPECT_EQ(status->primary.index, MSG_FILE_WRONG_TYPE);
    }
}

// Matching is more than equality: 0 accepts 9, 5 accepts 1 and 6 accepts 2. It does not work in
// both directions, as asking for 1 refuses 5.
INSTANTIATE_TEST_SUITE_P(Types, HeaderType,
                         ::testing::Values(type_case{4, 4, true}, type_case{4, 3, false},
                                           type_case{0, 9, true}, type_case{5, 1, true},
                                           type_case{6, 2, true}, type_case{5, 2, false},
                                           type_case{1, 5, false}));

TEST_F(Header, WrittenHeaderReadsBack) {
    file_spec_set(spec, dir.file("w.bin").c_str());
    ASSERT_EQ(file_open(file, spec, FILE_OPEN_WRITE, FILE_TYPE_BINARY, 4, status), TVN_RC_OKAY);
    ASSERT_EQ(crc_write_program_header(file, FILE_HEADER_TYPE_CATALOG, status), TVN_RC_OKAY);
    ASSERT_EQ(file_close(file, status), TVN_RC_OKAY);
    // The catalog type has to appear as the byte 4 at the end of the header.
    EXPECT_EQ(dir.read("w.bin"),
              header_bytes(process_info_get_identity_text(), process_info_get_signature(0), 4));
}

TEST_F(Header, ForeignIdentityFailsBeforeSignatureIsRead) {
    std::string foreign = process_info_get_identity_text();
    // Index 31 is the last of the 32 characters that count, so this is the latest place where a
    // difference must still be found.
    foreign[31] ^= 0x20;
    bytes content = header_bytes(foreign, process_info_get_signature(0), 4);
    content.resize(foreign.size() + 3);  // no signature: reading it would be a short read
    EXPECT_EQ(read(content, 4, nullptr), TVN_RC_ERROR);
    EXPECT_EQ(status->primary.index, MSG_FILE_FOREIGN_IDENTITY);

    // Only the first 32 bytes count.
    std::string longer = std::string(process_info_get_identity_text()).substr(0, 32) + "anything else";
    // The status still holds the foreign identity error from the first read.
    status_clear(status);
    EXPECT_EQ(read(header_bytes(longer, process_info_get_signature(0), 4), 4, nullptr), TVN_RC_OKAY);
}

TEST_F(Header, WrongSignatureIs112) {
    const u8 other[4] = {0, 0, 0, 0};
    EXPECT_EQ(read(header_bytes(process_info_get_identity_text(), other, 4), 4, nullptr), TVN_RC_ERROR);
    EXPECT_EQ(status->primary.index, MSG_FILE_BAD_SIGNATURE);
}

}  // namespace
