/*
 * Checks byte_reader, byte_writer and byte_appender against byte sequences written out by hand. On
 * the reading side field_cases() pairs an encoding with a lambda that reads it, and the
 * parameterized suite runs each pair whole and cut by one byte. The other tests take contradictory
 * length fields, short destinations and start offsets at the limits. Integers go high byte first;
 * the length of a string or sized field counts its own two bytes, while a blob's four-byte length
 * counts only the data. Reader and writer share one rule: after a failure they stay failed and do
 * no more work.
 */
#include "foundation/byte_cursor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<u8>;

// One field kind: a well-formed encoding of it, and a read that says whether
// it gave the encoded value.
struct field_case {
    // Also becomes part of the test name, so it must be unique and, apart from spaces, hold only
    // letters, digits and underscores.
    const char* name;
    bytes encoding;
    std::function<bool(byte_reader&)> read;
};

// An encoding must hold exactly one field and at least one byte: one test expects the reader to
// end at its size, the other shortens it by one.
std::vector<field_case> field_cases() {
    return {
        {"u8", {0x7F}, [](byte_reader& r) { return r.get_u8() == 0x7F; }},
        {"u16", {0x12, 0x34}, [](byte_reader& r) { return r.get_u16() == 0x1234; }},
        {"u32", {0xFF, 0xFE, 0x80, 0x01}, [](byte_reader& r) { return r.get_u32() == 0xFFFE8001u; }},
        {"u64", {1, 2, 3, 4, 5, 6, 7, 8}, [](byte_reader& r) { return r.get_u64() == 0x0102030405060708ull; }},
        {"bytes", {9, 8, 7},
         [](byte_reader& r) {
             // Zeroed because the lambda also runs on the cut field, where the comparison must not
             // read indeterminate bytes.
             u8 out[3] = {};
             r.get_bytes(out, 3);
             return bytes(out, out + 3) == bytes{9, 8, 7};
         }},
        {"taken bytes", {9, 8},
         [](byte_reader& r) {
             // The null check comes first since take() gives no pointer when the bytes run short,
             // as in the cut run.
             const u8* p = r.take(2);
             return p != nullptr && p[0] == 9 && p[1] == 8;
         }},
        {"string", {0, 6, 'a', 'b', 'c', 0},
         [](byte_reader& r) {
             // The field length 6 is two length bytes, three letters and the NUL; the length
             // reported is that of the text, 3.
             char out[8];
             u32 length = 0;
             r.get_string(out, sizeof out, &length);
             return std::string(out) == "abc" && length == 3;
         }},
        // In place the text ends at its first NUL.
        {"string in place", {0, 6, 'a', 0, 'c', 0},
         [](byte_reader& r) {
             // Starts at 9 so that the 1 must have been stored. The field is still six bytes long,
             // and the reader has to step over all of them although the text ends after 'a'.
             u32 length = 9;
             const char* text = r.take_string(&length);
             return text != nullptr && std::string(text) == "a" && length == 1;
         }},
        {"blob in place", {0, 0, 0, 2, 0xAA, 0xBB},
         [](byte_reader& r) {
             u32 length = 0;
             const u8* blob = r.take_blob(&length);
             return blob != nullptr && bytes(blob, blob + length) == bytes{0xAA, 0xBB};
         }},
        // The length bytes travel with the field.
        {"sized field", {0, 4, 'x', 'y'},
         [](byte_reader& r) {
             // The second argument is the smallest total length accepted; 2 admits a field made of
             // its length bytes alone.
             bytes out;
             r.get_sized_field(&out, 2);
             return out == bytes{0, 4, 'x', 'y'};
         }},
    };
}

class ByteReaderField : public ::testing::TestWithParam<field_case> {};

TEST_P(ByteReaderField, ReadsWholeFieldAndStopsAtItsEnd) {
    const field_case& c = GetParam();
    byte_reader r(c.encoding.data(), static_cast<u32>(c.encoding.size()));
    EXPECT_TRUE(c.read(r));
    EXPECT_FALSE(r.failed());
    // Ending exactly at the limit is no failure: more() turns false while failed() stays false.
    EXPECT_EQ(r.offset(), c.encoding.size());
    EXPECT_FALSE(r.more());
}

// Every field cut by one byte, in a buffer that goes on past the cut with a
// byte that would complete it: the reader looks only below its length, and
// once failed it gives nothing more.
TEST_P(ByteReaderField, RefusesFieldCutShortAndStaysFailed) {
    // For u16 the buffer is 12 34 EE 01 and the reader's length is 1, so the 34 that would
    // complete the field lies just past the limit.
    const field_case& c = GetParam();
    bytes data = c.encoding;
    data.push_back(0xEE);
    data.push_back(0x01);
    byte_reader r(data.data(), static_cast<u32>(c.encoding.size()) - 1);
    // The lambda's verdict is ignored; what counts is the state it leaves the reader in.
    c.read(r);
    EXPECT_TRUE(r.failed());
    EXPECT_FALSE(r.more());
    EXPECT_EQ(r.remaining(), 0u);
    // Where a failed reader stops is left open; the test only demands that a further read does not
    // move it.
    const u32 offset = r.offset();
    EXPECT_EQ(r.get_u8(), 0);
    EXPECT_EQ(r.offset(), offset);
}

INSTANTIATE_TEST_SUITE_P(Fields, ByteReaderField, ::testing::ValuesIn(field_cases()),
                         [](const auto& info) {
                             // gtest accepts only letters, digits and underscores here, so "taken
                             // bytes" becomes "taken_bytes".
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (ch == ' ') ch = '_';
                             return name;
                         });

TEST(ByteReader, RefusesMalformedLengthFields) {
    struct bad {
        const char* name;
        bytes data;
        std::function<bool(byte_reader&)> read;  // true when the reader accepted the field
    };
    // The smallest string length is 3, two length bytes and the NUL. The lengths 9 and 3 in the
    // "past the data" cases claim more than the bytes that follow.
    const bad cases[] = {
        {"string length below 3", {0, 2, 0},
         [](byte_reader& r) {
             u32 n;
             return r.take_string(&n) != nullptr;
         }},
        {"string without its NUL", {0, 4, 'a', 'b'},
         [](byte_reader& r) {
             u32 n;
             return r.take_string(&n) != nullptr;
         }},
        {"string past the data", {0, 9, 'a', 0},
         [](byte_reader& r) {
             // A refused string must still leave an empty text in the destination, so acceptance
             // is either no failure or a first character other than NUL.
             char out[4];
             r.get_string(out, sizeof out);
             return !r.failed() || out[0] != '\0';
         }},
        {"blob past the data", {0, 0, 0, 3, 1, 2},
         [](byte_reader& r) {
             u32 n;
             return r.take_blob(&n) != nullptr;
         }},
        {"sized field below its minimum", {0, 3, 1},
         [](byte_reader& r) {
             // Length 3 agrees with the three bytes present, so only the minimum of 4 can refuse
             // it. The destination may be null here.
             r.get_sized_field(nullptr, 4);
             return !r.failed();
         }},
        {"sized field length below 2", {0, 1, 1},
         [](byte_reader& r) {
             // Even with a minimum of 0, a length of 1 cannot cover its own two bytes.
             r.get_sized_field(nullptr, 0);
             return !r.failed();
         }},
    };
    for (const bad& c : cases) {
        SCOPED_TRACE(c.name);
        byte_reader r(c.data.data(), static_cast<u32>(c.data.size()));
        EXPECT_FALSE(c.read(r));
        EXPECT_TRUE(r.failed());
    }
}

TEST(ByteReader, StartsFailedAtAnOffsetPastTheEnd) {
    const u8 data[2] = {1, 2};
    // The third argument is the start offset; one equal to the length is a valid, exhausted
    // reader, one beyond it fails at once.
    byte_reader at_end(data, 2, 2);
    EXPECT_FALSE(at_end.failed());
    EXPECT_FALSE(at_end.more());
    byte_reader past(data, 2, 3);
    EXPECT_TRUE(past.failed());
    EXPECT_EQ(past.get_u8(), 0);
}

TEST(ByteReader, GetStringCutsToDestinationAndStepsOverTheWholeField) {
    // Length 8 covers five letters and the NUL. Three bytes of room hold "ab" and a NUL, and
    // reading 0x42 next shows that the cursor moved to offset 8, not just past the copied part.
    const bytes data = {0, 8, 'a', 'b', 'c', 'd', 'e', 0, 0x42};
    byte_reader r(data.data(), static_cast<u32>(data.size()));
    char out[3];
    u32 length = 0;
    r.get_string(out, sizeof out, &length);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(length, 5u) << "the length the text had on the wire";
    EXPECT_EQ(r.get_u8(), 0x42);
}

TEST(ByteWriter, WritesHighByteFirstAndFinishesTheRecordLength) {
    u8 buffer[32] = {};
    // Starting at 2 leaves room for the record length, which finish_record() fills in from the
    // offset: 2 + 1 + 2 + 4 + 8 + 2 + 4 = 23.
    byte_writer w(buffer, sizeof buffer, 2);
    w.put_u8(0x1FF);  // only the low byte
    // Only the low sixteen bits are kept, giving 12 34.
    w.put_u16(0xAB1234);
    w.put_u32(0x01020304);
    w.put_u64(0x05060708090A0B0Cull);
    w.put_bytes("xy", 2);
    w.put_string("q");
    w.finish_record();
    ASSERT_FALSE(w.failed());
    EXPECT_EQ(bytes(buffer, buffer + w.offset()),
              (bytes{0, 23, 0xFF, 0x12, 0x34, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 'x', 'y', 0, 4, 'q', 0}));
}

TEST(ByteWriter, WritesNothingOnceAFieldDoesNotFit) {
    struct overflow {
        const char* name;
        std::function<void(byte_writer&)> write;
    };
    const overflow cases[] = {
        {"u16", [](byte_writer& w) { w.put_u16(1); }},
        {"u32", [](byte_writer& w) { w.put_u32(1); }},
        {"u64", [](byte_writer& w) { w.put_u64(1); }},
        {"bytes", [](byte_writer& w) { w.put_bytes("abc", 3); }},
        {"string", [](byte_writer& w) { w.put_string("a"); }},
    };
    for (const overflow& c : cases) {
        SCOPED_TRACE(c.name);
        // The writer is told of three bytes, so the fourth is a guard; the marker value shows a
        // partly written field as well.
        u8 buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        byte_writer w(buffer, 3, 2);  // one byte of room
        c.write(w);
        EXPECT_TRUE(w.failed());
        w.put_u8(7);  // would fit, but the writer has failed
        EXPECT_EQ(w.offset(), 2u);
        EXPECT_EQ(bytes(buffer, buffer + 4), (bytes{0xEE, 0xEE, 0xEE, 0xEE}));
    }
}

TEST(ByteWriter, RefusesRecordLengthBeyondSixteenBits) {
    // 0x10000 is one more than two length bytes can hold. The buffer is a byte larger still, so
    // lack of room cannot be the reason for the failure.
    std::vector<u8> buffer(0x10001);
    byte_writer w(buffer.data(), static_cast<u32>(buffer.size()), 0x10000);
    w.finish_record();
    EXPECT_TRUE(w.failed());
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[1], 0);
}

TEST(ByteAppender, AppendsFieldsInTheirWireForms) {
    // The byte already in the vector must survive, since the appender adds behind existing
    // content.
    bytes out = {0xAA};
    byte_appender a(&out);
    a.put_u8(1);
    a.put_u16(0x0203);
    a.put_u32(0x04050607);
    a.put_string("hi");
    a.put_blob({8, 9});
    a.put_bytes("z", 1);
    EXPECT_EQ(out, (bytes{0xAA, 1, 2, 3, 4, 5, 6, 7, 0, 5, 'h', 'i', 0, 0, 0, 0, 2, 8, 9, 'z'}));
}

}  // namespace
