/*
 * Checks the conversion of integers, strings, blobs and doubles to and from their byte form, first
 * in memory and then through files. Integers go high byte first; strings and blobs start with a
 * length, and doubles travel as text in a string field. In memory a return value of 0 means
 * refused, and otherwise the size lets a caller step to the next field. The file functions report
 * through a return code and a status instead.
 */
#include "foundation/marshal.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <string>
#include <vector>

#include "file_fixture.h"
#include "foundation/file.h"
#include "foundation/file_spec.h"
#include "foundation/memory.h"
#include "foundation/message_numbers.h"
#include "foundation/status.h"
#include "temp_home.h"

namespace {

using bytes = std::vector<u8>;

// Assertion records go to the program directory: give each test its own.
class Marshal : public ::testing::Test {
protected:
    TempHome home;
};

TEST_F(Marshal, IntegersTravelHighByteFirst) {
    u8 b[8] = {};
    marshal_put_u16(0xAB1234, b);  // only the low 16 bits
    EXPECT_EQ(bytes(b, b + 2), (bytes{0x12, 0x34}));
    EXPECT_EQ(marshal_get_u16(b), 0x1234);

    marshal_put_u32(0x01020304, b);
    EXPECT_EQ(bytes(b, b + 4), (bytes{1, 2, 3, 4}));
    EXPECT_EQ(marshal_get_u32(b), 0x01020304u);
    // Bytes of 0x80 and above would expose sign extension while the value is put together.
    const u8 high[4] = {0xFF, 0xFE, 0x80, 0x01};
    EXPECT_EQ(marshal_get_u32(high), 0xFFFE8001u);

    EXPECT_EQ(marshal_put_u64(0x0102030405060708ull, b), 8u);
    EXPECT_EQ(bytes(b, b + 8), (bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(marshal_get_u64(b), 0x0102030405060708ull);
}

// The stored length covers the whole field: 2 length bytes, the text and the NUL. "abc" therefore
// gives 2 + 3 + 1 = 6, and an empty text gives 3.
TEST_F(Marshal, StringFieldCountsLengthBytesAndNul) {
    u8 b[16];
    EXPECT_EQ(marshal_put_string("abc", b, sizeof b), 6u);
    EXPECT_EQ(bytes(b, b + 6), (bytes{0, 6, 'a', 'b', 'c', 0}));
    EXPECT_EQ(marshal_put_string("", b, sizeof b), 3u);
    EXPECT_EQ(bytes(b, b + 3), (bytes{0, 3, 0}));

    const bytes field = {0, 6, 'a', 'b', 'c', 0};
    char out[8];
    EXPECT_EQ(marshal_get_string(out, sizeof out, field.data(), 6), 6u);
    EXPECT_STREQ(out, "abc");
    char* copy = nullptr;
    EXPECT_EQ(marshal_get_string_alloc(&copy, field.data(), 6), 6u);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "abc");
    memory_free(copy);
}

// "abcd" needs 7 bytes and has 6. The fill pattern shows that not even the length bytes were
// written.
TEST_F(Marshal, PutStringWritesNothingWhenFieldDoesNotFit) {
    u8 b[6];
    std::memset(b, 0xEE, sizeof b);
    EXPECT_EQ(marshal_put_string("abcd", b, sizeof b), 0u);
    EXPECT_EQ(bytes(b, b + 6), bytes(6, 0xEE));
    std::string too_long(MARSHAL_STRING_MAX_TEXT + 1, 'x');
    // The buffer has room for the whole field, so the refusal can come only from the limit on text
    // length.
    std::vector<u8> big(too_long.size() + 8);
    EXPECT_EQ(marshal_put_string(too_long.c_str(), big.data(), static_cast<u32>(big.size())), 0u);
}

TEST_F(Marshal, GetStringCutsToDestinationAndStillSkipsWholeField) {
    u8 field[16];
    ASSERT_EQ(marshal_put_string("0123456789", field, sizeof field), 13u);
    // The two extra bytes act as a guard area behind the 5 that the call is told about.
    char out[5 + 2];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(marshal_get_string(out, 5, field, 13), 13u);
    EXPECT_STREQ(out, "0123");
    EXPECT_EQ(out[5], '#');  // nothing beyond the destination
}

// Hostile string fields: each must be refused with 0, leave the destination empty and
// never read past `available` (the fixture ends exactly there, so ASan sees overruns).
struct bad_string {
    const char* what;
    bytes field;
};
// GoogleTest finds this by argument type and prints the short label instead of the raw bytes.
void PrintTo(const bad_string& c, std::ostream* os) { *os << c.what; }


class MarshalBadString : public ::testing::TestWithParam<bad_string> {
protected:
    TempHome home;
};

TEST_P(MarshalBadString, RefusedWithoutReadingOutsideData) {
    const bytes& f = GetParam().field;
    std::vector<u8> data(f.begin(), f.end());  // heap copy of exactly the received bytes
    char out[8];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(marshal_get_string(out, sizeof out, data.data(), static_cast<u32>(data.size())), 0u);
    EXPECT_STREQ(out, "");
    // The pointer starts as a non-null dummy, so the check below proves that the call itself sets
    // it to NULL on failure.
    char* copy = reinterpret_cast<char*>(1);
    EXPECT_EQ(marshal_get_string_alloc(&copy, data.data(), static_cast<u32>(data.size())), 0u);
    EXPECT_EQ(copy, nullptr);
}

// As the length counts its own 2 bytes and the NUL, the smallest valid value is 3, and 0 to 2 are
// refused. "runs past data" claims 9 bytes where 5 exist; "no NUL" has a fitting length of 5 but
// ends in 'c'.
INSTANTIATE_TEST_SUITE_P(
    Forms, MarshalBadString,
    ::testing::Values(bad_string{"length 0", {0, 0, 0}}, bad_string{"length 1", {0, 1, 0}},
                      bad_string{"length 2", {0, 2, 0}},
                      bad_string{"runs past data", {0, 9, 'a', 'b', 0}},
                      bad_string{"no NUL", {0, 5, 'a', 'b', 'c'}},
                      bad_string{"shorter than a length", {0}},
                      bad_string{"huge length", {0xFF, 0xFF, 'a', 0}}),
    [](const auto& info) {
        // Test names may not contain spaces, so the labels get underscores.
        std::string n = info.param.what;
        for (char& c : n)
            if (c == ' ') c = '_';
        return n;
    });

TEST_F(Marshal, BlobFieldsAreBoundedByData) {
    // N = 0: four bytes, nothing allocated, caller's pointer kept.
    const bytes empty = {0, 0, 0, 0};
    u8 sentinel = 0;
    u8* data = &sentinel;
    u32 length = 99;
    EXPECT_EQ(marshal_get_blob(&data, &length, empty.data(), 4), 4u);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(data, &sentinel);

    const bytes blob = {0, 0, 0, 3, 'x', 'y', 'z'};
    data = nullptr;
    EXPECT_EQ(marshal_get_blob(&data, &length, blob.data(), 7), 7u);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(bytes(data, data + length), (bytes{'x', 'y', 'z'}));
    memory_free(data);
    data = nullptr;
    // For the same field this variant returns the data length 3, not the 7 bytes consumed. The
    // pointer was reset first because the call allocates a new block, which is freed separately.
    EXPECT_EQ(marshal_get_blob_ex(&data, &length, blob.data(), 7), 3u);
    memory_free(data);

    // Lengths past the data, including one that would wrap N + 4.
    for (const bytes& bad : {bytes{0, 0, 0, 4, 'x', 'y', 'z'}, bytes{0xFF, 0xFF, 0xFF, 0xFF, 1},
                             bytes{0, 0, 0}}) {
        // In 32 bits 0xFFFFFFFF + 4 is 3, which would seem to fit in the 5 bytes present. On
        // refusal the caller's pointer is kept, unlike in marshal_get_string_alloc, which sets it
        // to NULL.
        data = &sentinel;
        EXPECT_EQ(marshal_get_blob(&data, &length, bad.data(), static_cast<u32>(bad.size())), 0u);
        EXPECT_EQ(data, &sentinel);
        EXPECT_EQ(length, 0u);
    }
}

// The field takes 4 + 10 = 14 bytes, so 13 is one too few and 14 fits exactly, with the last data
// byte at index 13.
TEST_F(Marshal, PutBlobRefusesFieldLargerThanBuffer) {
    u8 src[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    u8 buffer[14];
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(marshal_put_blob(src, 10, buffer, 13), 0u);
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(marshal_put_blob(src, 10, buffer, 14), 14u);
    EXPECT_EQ(marshal_get_u32(buffer), 10u);
    EXPECT_EQ(buffer[13], 10);
}

TEST_F(Marshal, DoubleFieldUsesSixteenDigitExponentForm) {
    u8 b[64];
    u32 l = marshal_put_double(-1.5, b, sizeof b);
    // The text has 23 characters: sign, digit, point, 16 decimals and "e+00". Two length bytes and
    // the NUL make it 26, and the text itself starts at b + 2.
    ASSERT_EQ(l, 26u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 2)), "-1.5000000000000000e+00");
    double v = 0;
    EXPECT_EQ(marshal_get_double(&v, b, l), l);
    EXPECT_EQ(v, -1.5);

    // The field is well formed but its text is not wholly a number. It is still consumed, 4 + 3 =
    // 7 bytes, and the value becomes 0; v starts at 9 to show that it was overwritten.
    ASSERT_EQ(marshal_put_string("2.5x", b, sizeof b), 7u);
    v = 9;
    EXPECT_EQ(marshal_get_double(&v, b, 7), 7u);
    EXPECT_EQ(v, 0.0);
    EXPECT_EQ(marshal_put_double(1.0, nullptr, 64), 0u);
}

// File forms, through a real file in a scratch directory.
class MarshalFile : public file_fixture {};

TEST_F(MarshalFile, WrittenFieldsReadBack) {
    file_spec_set(spec, dir.file("w.bin").c_str());
    ASSERT_EQ(file_open(file, spec, FILE_OPEN_WRITE, FILE_TYPE_BINARY, 4, status), TVN_RC_OKAY);
    EXPECT_EQ(marshal_write_u16(0x1234, file, status), TVN_RC_OKAY);
    EXPECT_EQ(marshal_write_u32(0xA1B2C3D4, file, status), TVN_RC_OKAY);
    EXPECT_EQ(marshal_write_string("hi", file, status), TVN_RC_OKAY);
    EXPECT_EQ(marshal_write_byte(7, file, status), TVN_RC_OKAY);
    // A write of zero bytes succeeds and adds nothing, so the double read back below follows
    // directly after the byte 7.
    EXPECT_EQ(marshal_write_bytes("", 0, file, status), TVN_RC_OKAY);
    EXPECT_EQ(marshal_write_double(0.25, file, status), TVN_RC_OKAY);
    ASSERT_EQ(file_close(file, status), TVN_RC_OKAY);
    // These are the 2 + 4 + 5 + 1 = 12 bytes before the double, which is checked only by reading
    // it back.
    bytes expect = {0x12, 0x34, 0xA1, 0xB2, 0xC3, 0xD4, 0, 5, 'h', 'i', 0, 7};
    bytes got = dir.read("w.bin");
    ASSERT_GE(got.size(), expect.size());
    EXPECT_EQ(bytes(got.begin(), got.begin() + 12), expect);

    ASSERT_EQ(file_open(file, spec, FILE_OPEN_READ, FILE_TYPE_BINARY, 2, status), TVN_RC_OKAY);
    tvn_rc rc = 99;
    EXPECT_EQ(marshal_read_u16(&rc, file, status), 0x1234);
    EXPECT_EQ(marshal_read_u32(&rc, file, status), 0xA1B2C3D4u);
    char text[8];
    EXPECT_EQ(marshal_read_string(text, sizeof text, file, status), TVN_RC_OKAY);
    EXPECT_STREQ(text, "hi");
    EXPECT_EQ(marshal_read_byte(&rc, file, status), 7);
    EXPECT_EQ(marshal_read_double(&rc, file, status), 0.25);
    EXPECT_EQ(rc, TVN_RC_OKAY);
    // The chained reader stops with the end of the file: value 0 and message 114.
    EXPECT_EQ(marshal_read_u32(&rc, file, status), 0u);
    EXPECT_EQ(rc, TVN_RC_ERROR);
    EXPECT_EQ(status->primary.index, MSG_FILE_SHORT_READ);
}

// A long text read into a short destination: cut with "...", the whole field consumed.
struct cut_case {
    u32 dest_size;
    const char* expect;
};
void PrintTo(const cut_case& c, std::ostream* os) { *os << "dest_size " << c.dest_size; }


class MarshalFileCut : public MarshalFile, public ::testing::WithParamInterface<cut_case> {};

TEST_P(MarshalFileCut, LongTextIsCutAndFieldConsumed) {
    // The length 13 covers ten digits, the NUL and itself. The 0x5A behind it shows whether the
    // reader stopped exactly at the end of the field.
    bytes content = {0, 13, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 0, 0x5A};
    open_bytes(content);
    std::vector<char> dest(GetParam().dest_size + 1, '#');
    EXPECT_EQ(marshal_read_string(dest.data(), GetParam().dest_size, file, status), TVN_RC_OKAY);
    EXPECT_STREQ(dest.data(), GetParam().expect);
    EXPECT_EQ(dest[GetParam().dest_size], '#');
    tvn_rc rc = 99;
    EXPECT_EQ(marshal_read_byte(&rc, file, status), 0x5A);  // next field starts right after
}

// The dots and the NUL count against the size: 10 leaves 6 digits, 5 leaves 1. Size 11 holds all
// ten digits and the NUL, so nothing is cut. Size 3 has room for two dots only, and size 1 just
// for the NUL.
INSTANTIATE_TEST_SUITE_P(Sizes, MarshalFileCut,
                         ::testing::Values(cut_case{5, "0..."}, cut_case{10, "012345..."},
                                           cut_case{11, "0123456789"}, cut_case{3, ".."},
                                           cut_case{1, ""}));

struct bad_file_string {
    const char* what;
    bytes content;
    u32 dest_size;
};
void PrintTo(const bad_file_string& c, std::ostream* os) { *os << c.what; }


class MarshalFileBad : public MarshalFile, public ::testing::WithParamInterface<bad_file_string> {};

TEST_P(MarshalFileBad, MalformedFieldIsError114) {
    open_bytes(GetParam().content);
    std::vector<char> dest(GetParam().dest_size);
    EXPECT_EQ(marshal_read_string(dest.data(), GetParam().dest_size, file, status), TVN_RC_ERROR);
    EXPECT_EQ(status->primary.index, MSG_FILE_SHORT_READ);

    // The status is cleared so that the message checked next comes from the second reader, and the
    // content is opened afresh because the first attempt has moved through the file.
    status_clear(status);
    EXPECT_EQ(file_close(file, status), TVN_RC_OKAY);
    open_bytes(GetParam().content);
    char* text = reinterpret_cast<char*>(1);
    EXPECT_EQ(marshal_read_string_alloc(&text, file, status), TVN_RC_ERROR);
    EXPECT_EQ(status->primary.index, MSG_FILE_SHORT_READ);
    EXPECT_EQ(text, reinterpret_cast<char*>(1));  // untouched on failure
}

// "NoNulInCutText" has a length of 8 that matches its bytes, but it ends in 'f'. The missing NUL
// must be noticed even though a destination of 4 would never have received that byte.
INSTANTIATE_TEST_SUITE_P(
    Forms, MarshalFileBad,
    ::testing::Values(bad_file_string{"NoNul", {0, 5, 'a', 'b', 'c'}, 8},
                      bad_file_string{"NoNulInCutText", {0, 8, 'a', 'b', 'c', 'd', 'e', 'f'}, 4},
                      bad_file_string{"LengthBelowThree", {0, 2, 0}, 8},
                      bad_file_string{"Truncated", {0, 9, 'a', 'b'}, 8},
                      bad_file_string{"NoLength", {0}, 8}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
