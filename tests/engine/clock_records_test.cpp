// The clock-synchronisation records at the door: what a request and a reply
// carry, and every way a datagram can be refused, each one in a block of
// exactly its received size.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/mutate.h"
#include "engine/clock_records.h"
#include "foundation/identity.h"
#include "foundation/marshal.h"
#include "foundation/message_numbers.h"

namespace {

using bytes = std::vector<u8>;

// Builds a valid request in the two steps a sender takes: the writer lays out everything but the
// send time and reports its offset in `at`, then t1 is stored there. The tests that damage a
// record start from the default arguments, and some rely on the receiver's nine characters, so
// changing that default moves bytes they address.
bytes request(const char* receiver = "10.77.0.1", const char* sender = "10.77.0.2", u64 t1 = 123456789) {
    bytes b(CLOCK_RECORDS_MAX_SIZE);
    u32 at = 0;
    u32 n = clock_records_write_request(b.data(), static_cast<u32>(b.size()), receiver, sender, &at);
    b.resize(n);
    // A writer that finds no room returns 0, which leaves b empty; storing t1 then would write
    // outside the vector.
    if (n != 0) marshal_put_u64(t1, b.data() + at);
    return b;
}

// The reply counterpart of request(): t1 and t2 go in through the writer, t3 is stored last at the
// offset it hands back.
bytes reply(u32 id = 0xCAFE, const char* replier = "10.77.0.1", u64 t1 = 1000, u64 t2 = 5000, u64 t3 = 5100) {
    bytes b(CLOCK_RECORDS_MAX_SIZE);
    u32 at = 0;
    u32 n = clock_records_write_reply(b.data(), static_cast<u32>(b.size()), id, replier, t1, t2, &at);
    b.resize(n);
    if (n != 0) marshal_put_u64(t3, b.data() + at);
    return b;
}

// Rewrites the u16 length at [0] to the vector's size.
bytes& fix_length(bytes& b) {
    // Needs at least two bytes in b, and a size that fits a u16, since the cast would drop the
    // higher bits.
    marshal_put_u16(static_cast<u16>(b.size()), b.data());
    return b;
}

// What a reader returned, and the primary message index of its status; message is 0 when the
// record was accepted.
struct read_outcome {
    tvn_rc rc;
    u32 message;
};

// Reads b, in a block of exactly its size, with the request or the reply reader.
template <class Record>
read_outcome read_with(tvn_rc (*reader)(const u8*, u32, Record*, status_desc*), const bytes& b) {
    // The copy has no slack behind it, unlike a vector whose capacity may exceed its size, so a
    // read past the received bytes does not land in spare room.
    mutate::exact_block block(b);
    status_ptr s = status_make(STATUS_LOCATION_MASTER);
    Record r;
    tvn_rc rc = reader(block.data(), block.size(), &r, s.get());
    return {rc, rc == TVN_RC_OKAY ? 0u : s->primary.index};
}

TEST(ClockRecords, RequestCarriesItsAddressesAndSendTime) {
    // Eight different bytes in t1, so that a swapped or shifted byte shows up in the value read
    // back.
    bytes b = request("10.77.0.1", "10.77.0.2", 0x0102030405060708ull);
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(marshal_get_u16(b.data()), b.size());
    EXPECT_EQ(b[2], COMMAND_CLOCK_SYNC);
    EXPECT_EQ(std::memcmp(b.data() + 3, IDENTITY_SIGNATURES[2], 4), 0);
    status_ptr s = status_make(STATUS_LOCATION_MASTER);
    clock_sync_request r;
    ASSERT_EQ(clock_records_read_request(b.data(), static_cast<u32>(b.size()), &r, s.get()), TVN_RC_OKAY);
    EXPECT_STREQ(r.receiver, "10.77.0.1");
    EXPECT_STREQ(r.sender, "10.77.0.2");
    EXPECT_EQ(r.t1, 0x0102030405060708ull);
}

TEST(ClockRecords, ReplyCarriesIdReplierAndThreeTimes) {
    // Three different times, so that a reader or writer exchanging two of them fails.
    bytes b = reply(0xA1B2C3D4, "10.77.0.9", 11, 22, 33);
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b[2], COMMAND_CLOCK_SYNC_REPLY);
    // The id directly follows the signature at 3..6; a request has its identity field at that
    // place.
    EXPECT_EQ(marshal_get_u32(b.data() + 7), 0xA1B2C3D4u);
    status_ptr s = status_make(STATUS_LOCATION_MASTER);
    clock_sync_reply r;
    ASSERT_EQ(clock_records_read_reply(b.data(), static_cast<u32>(b.size()), &r, s.get()), TVN_RC_OKAY);
    EXPECT_EQ(r.partner_table_id, 0xA1B2C3D4u);
    EXPECT_STREQ(r.replier, "10.77.0.9");
    EXPECT_EQ(r.t1, 11u);
    EXPECT_EQ(r.t2, 22u);
    EXPECT_EQ(r.t3, 33u);
}

// The writer shortens an overlong address, while the reader refuses one of 65 characters
// (AddressOf65Characters below), so whatever the writer emits stays readable.
TEST(ClockRecords, WritersCutAddressesTo64Characters) {
    std::string long_text(100, 'a');
    bytes b = request(long_text.c_str(), "x");
    status_ptr s = status_make(STATUS_LOCATION_MASTER);
    clock_sync_request r;
    ASSERT_EQ(clock_records_read_request(b.data(), static_cast<u32>(b.size()), &r, s.get()), TVN_RC_OKAY);
    EXPECT_EQ(std::string(r.receiver), std::string(64, 'a'));
    u8 small[20];
    u32 at = 0;
    // Twenty bytes cannot hold even the head and the identity text, so the writer returns 0 and no
    // partial record.
    EXPECT_EQ(clock_records_write_request(small, sizeof small, "a", "b", &at), 0u);
}

// b with the string field at `at` replaced by one holding text.
bytes replace_field(const bytes& b, u32 at, const std::string& text) {
    bytes field(2 + text.size() + 1, 0);
    marshal_put_u16(static_cast<u16>(field.size()), field.data());
    std::memcpy(field.data() + 2, text.data(), text.size());
    bytes out(b.begin(), b.begin() + at);
    out.insert(out.end(), field.begin(), field.end());
    out.insert(out.end(), b.begin() + at + marshal_get_u16(b.data() + at), b.end());
    // With the outer length corrected, the new field is what the reader has to object to, not a
    // size mismatch.
    return fix_length(out);
}

// One datagram to refuse: make builds it when the test runs, is_reply picks the reader, and
// message is the index expected in the status.
struct refusal_case {
    const char* name;
    std::function<bytes()> make;
    bool is_reply;
    u32 message;
};

// Offsets in a request: length 0, command 2, signature 3..6, identity field at 7.
constexpr u32 IDENTITY_AT = 7;
// The 3 is the identity field's two length bytes and its NUL.
constexpr u32 RECEIVER_AT = IDENTITY_AT + 3 + IDENTITY_TEXT_LENGTH;

// Cases that cut a record call fix_length, so that the refusal comes from the missing part; the
// Length cases leave or make the length wrong on purpose. Offsets follow the defaults of request()
// and reply(): the receiver's NUL is at RECEIVER_AT + 2 + 9, and a reply cut to 9 bytes keeps two
// of the four id bytes at 7..10.
const refusal_case kRefusals[] = {
    {"LengthBelowThree", [] { bytes b = request(); b.resize(2); return fix_length(b); }, false, MSG_MALFORMED_RECORD},
    {"LengthAboveWhatArrived", [] { bytes b = request(); marshal_put_u16(static_cast<u16>(b.size() + 1), b.data()); return b; }, false, MSG_MALFORMED_RECORD},
    {"LengthBelowWhatArrived", [] { bytes b = request(); b.push_back(0); return b; }, false, MSG_MALFORMED_RECORD},
    {"LengthFieldOfTwo", [] { bytes b = request(); marshal_put_u16(2, b.data()); return b; }, false, MSG_MALFORMED_RECORD},
    {"WrongSignature", [] { bytes b = request(); b[6] ^= 1; return b; }, false, MSG_BAD_SIGNATURE},
    {"WrongIdentity", [] { bytes b = request(); b[IDENTITY_AT + 2 + 5] ^= 1; return b; }, false, MSG_BAD_IDENTITY},
    // An identity of 31 characters in place of the whole text.
    {"IdentityShorterThanTheComparedBytes", [] { return replace_field(request(), IDENTITY_AT, std::string(IDENTITY_TEXT, 31)); }, false, MSG_MALFORMED_RECORD},
    {"IdentityFieldPastTheRecord", [] { bytes b = request(); marshal_put_u16(static_cast<u16>(b.size()), b.data() + IDENTITY_AT); return b; }, false, MSG_MALFORMED_RECORD},
    {"StringFieldBelowThree", [] { bytes b = request(); marshal_put_u16(2, b.data() + RECEIVER_AT); return b; }, false, MSG_MALFORMED_RECORD},
    {"StringWithoutItsNul", [] { bytes b = request(); b[RECEIVER_AT + 2 + 9] = 'x'; return b; }, false, MSG_MALFORMED_RECORD},
    {"AddressOf65Characters", [] { return replace_field(request(), RECEIVER_AT, std::string(65, 'a')); }, false, MSG_MALFORMED_RECORD},
    {"NoRoomForTheSendTime", [] { bytes b = request(); b.resize(b.size() - 1); return fix_length(b); }, false, MSG_MALFORMED_RECORD},
    {"SendTimeZero", [] { return request("a", "b", 0); }, false, MSG_MALFORMED_RECORD},
    {"SendTimeBeyondAnyClock", [] { return request("a", "b", 1ull << 63); }, false, MSG_MALFORMED_RECORD},
    {"ReplyCommandOnRequestReader", [] { return reply(); }, false, MSG_MALFORMED_RECORD},
    {"ReplyWrongSignature", [] { bytes b = reply(); b[3] = 'X'; return b; }, true, MSG_BAD_SIGNATURE},
    {"ReplyWithoutT3", [] { bytes b = reply(); b.resize(b.size() - 8); return fix_length(b); }, true, MSG_MALFORMED_RECORD},
    {"ReplyWithoutId", [] { bytes b = reply(); b.resize(9); return fix_length(b); }, true, MSG_MALFORMED_RECORD},
    {"ReplyT2Zero", [] { return reply(1, "a", 1000, 0, 5100); }, true, MSG_MALFORMED_RECORD},
    {"ReplyT3BeyondAnyClock", [] { return reply(1, "a", 1000, 5000, ~0ull); }, true, MSG_MALFORMED_RECORD},
};

class ClockRecordsRefuse : public ::testing::TestWithParam<refusal_case> {};

// The return code is the same for all cases; the message index tells a bad signature or identity
// from a malformed record.
TEST_P(ClockRecordsRefuse, WithProtocolError) {
    const refusal_case& c = GetParam();
    read_outcome o = c.is_reply ? read_with(clock_records_read_reply, c.make())
                                : read_with(clock_records_read_request, c.make());
    EXPECT_EQ(o.rc, TVN_RC_PROTOCOL_ERROR);
    EXPECT_EQ(o.message, c.message);
}

// The name becomes part of the test's name, so it must be unique in the table and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Cases, ClockRecordsRefuse, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<refusal_case>& i) { return std::string(i.param.name); });

// Both readers get every damaged block, so each also meets records of the other kind.
TEST(ClockRecords, TruncationsAndMutationsAreReadWithinWhatArrived) {
    status_ptr s = status_make(STATUS_LOCATION_MASTER);
    for (const bytes& valid : {request(), reply()}) {
        auto check = [&](const mutate::exact_block& block) {
            clock_sync_request q;
            clock_sync_reply p;
            // The status is shared by all reads; without clearing, a message from an earlier
            // refusal would be judged with the next return code.
            status_clear(s.get());
            EXPECT_TRUE(mutate::consistent(clock_records_read_request(block.data(), block.size(), &q, s.get()), s.get()));
            status_clear(s.get());
            EXPECT_TRUE(mutate::consistent(clock_records_read_reply(block.data(), block.size(), &p, s.get()), s.get()));
            // Checked after refusals as well: a reader must leave its address fields terminated
            // within their arrays whatever it returns.
            EXPECT_LT(std::strlen(q.receiver), CLOCK_RECORDS_ADDRESS_SIZE);
            EXPECT_LT(std::strlen(q.sender), CLOCK_RECORDS_ADDRESS_SIZE);
            EXPECT_LT(std::strlen(p.replier), CLOCK_RECORDS_ADDRESS_SIZE);
        };
        mutate::each_truncation(valid, check);
        mutate::each_mutation(valid, 58, 3000, check);
    }
}

}  // namespace
