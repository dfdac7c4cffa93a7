// Test data: generated and "cmpfiles" patterns, send pointers, verification of
// received bytes and payload digests.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "comm/test_data.h"
#include "comm/test_data_fixture.h"
#include "foundation/crc.h"
#include "foundation/file.h"
#include "foundation/file_spec.h"
#include "foundation/marshal.h"
#include "foundation/md5.h"
#include "foundation/memory.h"
#include "foundation/message_catalog.h"
#include "foundation/message_numbers.h"
#include "foundation/random.h"
#include "foundation/status.h"
#include "foundation/temp_home.h"

namespace {

// Rebuilds a generated pattern independently of the loaded one, so the tests compare against bytes
// of their own. Type 1 is all zeros; anything else is drawn one value at a time from a generator
// seeded with 0. The seed, the order of draws and the range 0 to 255 must stay equal to what the
// loader uses, or the type 2 comparisons fail.
std::vector<u8> pattern_of(u32 type) {
    if (type == 1) return std::vector<u8>(TEST_DATA_ZERO_LENGTH, 0);
    random_desc* random = random_create();
    random_seed(random, 0);
    std::vector<u8> bytes(TEST_DATA_RANDOM_LENGTH);
    for (auto& b : bytes) b = static_cast<u8>(random_uniform_int(random, 0, 255));
    random_destroy(random);
    return bytes;
}

// Starts the test data and a fresh status for each test inside a temporary home, which the
// "cmpfiles" test fills with pattern files. The home is a member, so it exists before SetUp runs
// and is removed only after TearDown has ended the test data.
class TestData : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.ok());
        status_.reset(status_create());
        ASSERT_EQ(test_data_init(status_.get()), TVN_RC_OKAY);
    }
    // GoogleTest runs this even when an assertion ended the test early, so catalog rows loaded by
    // one test do not reach the next.
    void TearDown() override {
        test_data_term();
        message_catalog_unload();
    }
    TempHome home_;
    status_ptr status_;
};

// Reads across the seam of each pattern. The send pointer must give one contiguous run, so the
// loaded pattern has to be followed in memory by a repeat of its own start.
TEST_F(TestData, GeneratedPatternsRepeatPastTheirEnd) {
    for (u8 type : {1, 2}) {
        test_data_state_ptr state = make_test_data_state();
        ASSERT_EQ(test_data_load_datatype(state.get(), type, status_.get()), TVN_RC_OKAY);
        EXPECT_EQ(state->send_offsets[type], 0u);
        EXPECT_EQ(state->receive_offsets[type], 0u);
        const std::vector<u8> pattern = pattern_of(type);
        const u32 length = static_cast<u32>(pattern.size());
        // Starting on the last byte makes p[0] the pattern's end and p[1] its first byte again;
        // this is the furthest any position can reach past the end.
        test_data_set_offset(state.get(), type, length - 1);
        const u8* p = test_data_get_send_pointer(state.get(), type, TEST_DATA_PATTERN_SLACK, status_.get());
        ASSERT_NE(p, nullptr);
        for (u32 i = 0; i < TEST_DATA_PATTERN_SLACK; ++i)
            ASSERT_EQ(p[i], pattern[(length - 1 + i) % length]) << "type " << int(type) << " byte " << i;
    }
}

// Two states that load the same type get the same memory, and it stays valid until both have
// released it. The fixture's deleter releases both states once more at the end of the test, so a
// repeated release must do no harm to the pattern.
TEST_F(TestData, ScriptsShareAPatternUntilTheLastReleasesIt) {
    test_data_state_ptr first = make_test_data_state();
    test_data_state_ptr second = make_test_data_state();
    ASSERT_EQ(test_data_load_datatype(first.get(), 2, status_.get()), TVN_RC_OKAY);
    ASSERT_EQ(test_data_load_datatype(second.get(), 2, status_.get()), TVN_RC_OKAY);
    const u8* a = test_data_get_send_pointer(first.get(), 2, 100, status_.get());
    const u8* b = test_data_get_send_pointer(second.get(), 2, 100, status_.get());
    EXPECT_EQ(a, b);
    // Copied while both states hold the pattern, so the later check compares against separate
    // memory and not the pattern with itself.
    std::vector<u8> copy(a, a + 100);
    test_data_release_datatypes(first.get());
    EXPECT_EQ(first->send_offsets[2], TEST_DATA_NO_POSITION);
    // The second script still reads the pattern (a freed one would be a sanitizer report).
    EXPECT_EQ(test_data_verify_data(second.get(), 2, copy.data(), 100, status_.get()), TVN_RC_OKAY);
    // The last holder lets go here; from now on a send pointer for the type is refused with null.
    test_data_release_datatypes(second.get());
    EXPECT_EQ(test_data_get_send_pointer(second.get(), 2, 100, status_.get()), nullptr);
}

TEST_F(TestData, VerificationFindsACorruptedByteAnywhere) {
    test_data_state_ptr state = make_test_data_state();
    ASSERT_EQ(test_data_load_datatype(state.get(), 1, status_.get()), TVN_RC_OKAY);
    ASSERT_EQ(test_data_load_datatype(state.get(), 2, status_.get()), TVN_RC_OKAY);
    // Longer than the pattern and its slack: compared piece by piece around it.
    std::vector<u8> zeros(70000, 0);
    // Starts on the last of the 1000 zeros, so the comparison wraps after a single byte and then
    // many more times over the 70000 bytes.
    test_data_advance_receive_offset(state.get(), 1, 999, 1);
    EXPECT_EQ(test_data_verify_data(state.get(), 1, zeros.data(), static_cast<u32>(zeros.size()), status_.get()),
              TVN_RC_OKAY);
    // The very last byte is changed, so a check that stops before its final piece would miss it.
    zeros[69999] = 1;
    EXPECT_EQ(test_data_verify_data(state.get(), 1, zeros.data(), static_cast<u32>(zeros.size()), status_.get()),
              TVN_RC_ERROR);
    EXPECT_EQ(status_->primary.index, MSG_DATA_MISMATCH);

    const std::vector<u8> pattern = pattern_of(2);
    // Position 204790 leaves 10 bytes before the end of the 204800-byte pattern; the other 54 of
    // the 64 received come from its start.
    test_data_advance_receive_offset(state.get(), 2, 204790, 1);
    std::vector<u8> received(64);
    for (u32 i = 0; i < received.size(); ++i) received[i] = pattern[(204790 + i) % pattern.size()];
    EXPECT_EQ(test_data_verify_data(state.get(), 2, received.data(), 64, status_.get()), TVN_RC_OKAY);
    // With 0 as the last argument the move is relative: 204790 + 64 = 204854, which wraps to 54.
    // This holds only because verifying does not move the position itself.
    test_data_advance_receive_offset(state.get(), 2, 64, 0);
    EXPECT_EQ(state->receive_offsets[2], (204790u + 64) % 204800);
    // Byte 20 lies behind the wrap, at pattern index 204810 - 204800 = 10.
    received[20] ^= 0x40;
    // The position now stands at 54, where even undamaged bytes would not match, so it is put back
    // to 204790 to leave the flipped bit as the only difference.
    test_data_advance_receive_offset(state.get(), 2, 204790, 1);
    EXPECT_EQ(test_data_verify_data(state.get(), 2, received.data(), 64, status_.get()), TVN_RC_ERROR);
}

TEST_F(TestData, SendPointersStayInsideTheirData) {
    test_data_state_ptr state = make_test_data_state();
    ASSERT_EQ(test_data_load_datatype(state.get(), 1, status_.get()), TVN_RC_OKAY);
    ASSERT_EQ(test_data_load_datatype(state.get(), DATA_TYPE_EMBEDDED_PAYLOAD, status_.get()), TVN_RC_OKAY);
    const u8 payload[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The state only borrows this stack array, so releasing the state must not free it.
    state->embedded_payload = payload;
    state->embedded_payload_length = sizeof(payload);

    struct ask {
        u8 type;
        u32 offset;
        u32 length;
        bool given;
        // Compared only for rows that expect no pointer.
        tvn_rc rc;
    };
    // The embedded payload does not repeat as the patterns do: from offset 4 of its 10 bytes, 6
    // reach exactly the end and 7 would need an eleventh.
    const ask cases[] = {
        {1, 999, TEST_DATA_PATTERN_SLACK, true, TVN_RC_OKAY},
        {1, 0, TEST_DATA_PATTERN_SLACK + 1, false, TVN_RC_INVALID_VALUE},  // more than one send may carry
        {DATA_TYPE_EMBEDDED_PAYLOAD, 4, 6, true, TVN_RC_OKAY},
        {DATA_TYPE_EMBEDDED_PAYLOAD, 4, 7, false, TVN_RC_INVALID_VALUE},  // past the payload's end
        {2, 0, 1, false, TVN_RC_INVALID_VALUE},                           // not loaded
        {DATA_TYPE_PAYLOAD_FILE, 0, 1, false, TVN_RC_ERROR},              // no payload cache
        {28, 0, 1, false, TVN_RC_ERROR},
    };
    for (const auto& c : cases) {
        // Cleared for each row, so that a return code left by the row before cannot satisfy this
        // one.
        status_clear(status_.get());
        test_data_set_offset(state.get(), c.type, c.offset);
        const u8* p = test_data_get_send_pointer(state.get(), c.type, c.length, status_.get());
        EXPECT_EQ(p != nullptr, c.given) << int(c.type) << " " << c.length;
        if (!c.given) {
            EXPECT_EQ(status_->return_code, c.rc) << int(c.type) << " " << c.length;
        }
    }
    // The table compares return codes only; these checks tell a payload that is not cached from an
    // unknown type, which both give TVN_RC_ERROR.
    test_data_set_offset(state.get(), DATA_TYPE_PAYLOAD_FILE, 0);
    EXPECT_EQ(test_data_get_send_pointer(state.get(), DATA_TYPE_PAYLOAD_FILE, 1, status_.get()), nullptr);
    EXPECT_EQ(status_->primary.index, MSG_PAYLOAD_NOT_CACHED);
    EXPECT_EQ(test_data_load_datatype(state.get(), 28, status_.get()), TVN_RC_ERROR);
    EXPECT_EQ(status_->primary.index, MSG_UNKNOWN_DATA_TYPE);
}

TEST_F(TestData, OffsetsWrapWithoutOverflow) {
    test_data_state_ptr state = make_test_data_state();
    ASSERT_EQ(test_data_load_datatype(state.get(), 1, status_.get()), TVN_RC_OKAY);
    test_data_set_offset(state.get(), 1, 2500);
    EXPECT_EQ(state->send_offsets[1], 500u);
    test_data_set_offset(state.get(), 1, 999);
    // The true sum is 4294968294, which leaves 294 modulo 1000. Added in 32 bits it would wrap to
    // 998 first, hence the 64-bit operands in the expected value.
    test_data_advance_offset(state.get(), 1, 0xFFFFFFFF);
    EXPECT_EQ(state->send_offsets[1], (999ull + 0xFFFFFFFFull) % 1000);
    // An embedded payload of no bytes has no position to wrap to: no division by zero.
    test_data_set_offset(state.get(), DATA_TYPE_EMBEDDED_PAYLOAD, 17);
    test_data_advance_offset(state.get(), DATA_TYPE_EMBEDDED_PAYLOAD, 5);
    EXPECT_EQ(state->send_offsets[DATA_TYPE_EMBEDDED_PAYLOAD], 0u);
}

// The stage tells the check which part of the payload it is given: 0, 1 and 2 for the first,
// middle and last piece, 3 for all of it at once.
TEST_F(TestData, PayloadDigestIsCheckedWholeOrInPieces) {
    const std::string data = "payload bytes that arrive in three receives";
    u8 digest[MD5_DIGEST_SIZE];
    ASSERT_EQ(md5_digest_buffer(data.data(), static_cast<u32>(data.size()), digest, sizeof(digest), status_.get()),
              TVN_RC_OKAY);
    test_data_state_ptr state = make_test_data_state();
    std::memcpy(state->expected_digest, digest, sizeof(digest));
    const u8* bytes = reinterpret_cast<const u8*>(data.data());

    state->digest_stage = 3;
    EXPECT_EQ(test_data_verify_digest(state.get(), bytes, static_cast<u32>(data.size()), status_.get()), TVN_RC_OKAY);

    // The 43 bytes are cut into pieces of 10, 15 and 18. The running digest is kept in the state
    // between calls, so the pieces must come in order. The first two calls can only accept their
    // bytes; the comparison with the expected digest has to wait for the last.
    const u32 cuts[] = {0, 10, 25, static_cast<u32>(data.size())};
    for (u32 piece = 0; piece < 3; ++piece) {
        state->digest_stage = piece;
        EXPECT_EQ(test_data_verify_digest(state.get(), bytes + cuts[piece], cuts[piece + 1] - cuts[piece], status_.get()),
                  TVN_RC_OKAY);
    }
    state->digest_stage = 3;
    std::string changed = data;
    changed[5] = 'X';
    EXPECT_EQ(test_data_verify_digest(state.get(), reinterpret_cast<const u8*>(changed.data()),
                                      static_cast<u32>(changed.size()), status_.get()),
              TVN_RC_ERROR);
    EXPECT_EQ(status_->primary.index, MSG_DATA_MISMATCH);
}

// ---- "cmpfiles" ----

struct data_file {
    u8 type;
    const char* name;
    // A protected file has a CRC, a program header and a declared length around its pattern; a
    // plain one is nothing but pattern bytes, so its size is the length.
    enum { protected_file, plain } form;
    u32 declared;   // L written into a protected file
    u32 bytes;      // pattern bytes actually written
    bool corrupt;   // flip one byte after the CRC was written
    tvn_rc rc;
    // 0 leaves the message unchecked.
    u32 message;
};

// Writes the fields in the order the loader reads them: program header, two bytes, a text, the
// declared length, then the pattern. Declared and written lengths come from separate fields, so a
// file can contradict itself under a valid CRC.
void write_protected(const std::string& path, const data_file& f, const std::vector<u8>& pattern) {
    status_desc* status = status_create();
    filespec_desc* spec = file_spec_create();
    file_desc* file = file_create();
    file_spec_set(spec, path.c_str());
    // Set before the file is opened, so the CRC covers everything from the header on.
    file_set_crc_mode(file, FILE_CRC_ON);
    ASSERT_EQ(file_open(file, spec, FILE_OPEN_WRITE, FILE_TYPE_BINARY, 0, status), TVN_RC_OKAY);
    const u8 two[2] = {0, 1};
    ASSERT_EQ(crc_write_program_header(file, FILE_HEADER_TYPE_DATATYPE, status), TVN_RC_OKAY);
    ASSERT_EQ(marshal_write_bytes(two, 2, file, status), TVN_RC_OKAY);
    ASSERT_EQ(marshal_write_string("test pattern", file, status), TVN_RC_OKAY);
    ASSERT_EQ(marshal_write_u32(f.declared, file, status), TVN_RC_OKAY);
    if (f.bytes) {
        ASSERT_EQ(marshal_write_bytes(pattern.data(), f.bytes, file, status), TVN_RC_OKAY);
    }
    // The file must be closed before the damage below, so that the CRC is already complete and
    // matches the undamaged bytes.
    ASSERT_EQ(file_close(file, status), TVN_RC_OKAY);
    file_destroy(file);
    file_spec_destroy(spec);
    status_destroy(status);
    if (f.corrupt) {
        // Opening for both reading and writing keeps the existing content; writing alone would
        // truncate it.
        std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
        io.seekp(-1, std::ios::end);
        // With 300 bytes written, the last one is 299 * 7 + 3 = 2096, or 0x30 as a byte, so 0x7f
        // does change it.
        io.put('\x7f');
    }
}

TEST_F(TestData, CmpfilesPatternsAreReadAndCheckedAgainstTheirLength) {
    // One byte too many is refused just like one too few. The declared 0xFFFFFF00 with 10 bytes
    // present must end as a short read: the length comes from the file, and adding 256 to it
    // already wraps 32 bits to 0.
    const data_file files[] = {
        {3, "type03.cmp", data_file::protected_file, 300, 300, false, TVN_RC_OKAY, 0},
        {4, "type04.cmp", data_file::protected_file, 300, 301, false, TVN_RC_ERROR, MSG_FILE_SHORT_READ},
        {5, "type05.cmp", data_file::protected_file, 300, 299, false, TVN_RC_ERROR, MSG_FILE_SHORT_READ},
        {6, "type06.cmp", data_file::protected_file, 0xFFFFFF00, 10, false, TVN_RC_ERROR, MSG_FILE_SHORT_READ},
        {7, "type07.cmp", data_file::protected_file, 0, 0, false, TVN_RC_FILE_ERROR, MSG_DATA_FILE_EMPTY},
        {8, "type08.cmp", data_file::protected_file, 300, 300, true, TVN_RC_ERROR, MSG_FILE_BAD_CRC},
        {9, "userdata9", data_file::plain, 0, 257, false, TVN_RC_OKAY, 0},
        {10, "userempty", data_file::plain, 0, 0, false, TVN_RC_FILE_ERROR, MSG_DATA_FILE_EMPTY},
        {11, "type11.cmp", data_file::protected_file, 0, 0, false, TVN_RC_FILE_ERROR, 0},  // no file at all
    };
    std::vector<message_entry> rows;
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.name);
    // The rows point into the strings, so this waits until names is complete; growing the vector
    // could move short strings and leave the pointers dangling.
    for (size_t i = 0; i < std::size(files); ++i)
        rows.push_back({MSG_DATA_FILE_NAME_BASE + files[i].type, names[i].data(), 0});
    ASSERT_EQ(message_catalog_load_rows(rows.data(), static_cast<u32>(rows.size())), TVN_RC_OKAY);

    const std::string folder = home_.path() + "/cmpfiles";
    std::filesystem::create_directory(folder);
    std::vector<u8> pattern(400);
    // The factor 7 is odd, so values repeat only after 256 bytes and a comparison that is off by a
    // few positions is noticed.
    for (u32 i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<u8>(i * 7 + 3);
    for (const auto& f : files) {
        if (f.type == 11) continue;
        const std::string path = folder + "/" + f.name;
        if (f.form == data_file::plain) {
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(pattern.data()), f.bytes);
        } else {
            write_protected(path, f, pattern);
        }
    }

    for (const auto& f : files) {
        test_data_state_ptr state = make_test_data_state();
        status_clear(status_.get());
        tvn_rc rc = test_data_load_datatype(state.get(), f.type, status_.get());
        EXPECT_EQ(rc, f.rc) << f.name;
        if (f.message) {
            EXPECT_EQ(status_->primary.index, f.message) << f.name;
        }
        // A failed load must leave the type without a position. It also keeps the files of length
        // 0 away from the modulo below.
        if (rc != TVN_RC_OKAY) {
            EXPECT_EQ(state->send_offsets[f.type], TEST_DATA_NO_POSITION) << f.name;
            continue;
        }
        // The pattern read back, and checked from a position near its end.
        const u32 length = f.form == data_file::plain ? f.bytes : f.declared;
        // For a length of 300 this is 350 bytes: indexes 290 to 299, the whole pattern, then 0 to
        // 39, so the check crosses the end twice.
        std::vector<u8> expected(length + 50);
        for (u32 i = 0; i < expected.size(); ++i) expected[i] = pattern[(length - 10 + i) % length];
        test_data_advance_receive_offset(state.get(), f.type, length - 10, 1);
        EXPECT_EQ(test_data_verify_data(state.get(), f.type, expected.data(), static_cast<u32>(expected.size()),
                                        status_.get()),
                  TVN_RC_OKAY)
            << f.name;
        // Byte 12 falls just behind the first wrap, at pattern index 2.
        expected[12] ^= 1;
        test_data_advance_receive_offset(state.get(), f.type, length - 10, 1);
        EXPECT_EQ(test_data_verify_data(state.get(), f.type, expected.data(), static_cast<u32>(expected.size()),
                                        status_.get()),
                  TVN_RC_ERROR)
            << f.name;
    }
}

}  // namespace
