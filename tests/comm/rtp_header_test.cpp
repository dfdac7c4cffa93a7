// RTP fixed header: the bytes written for data and control datagrams in both
// timestamp units, and the reader's checks against what arrived.
#include <gtest/gtest.h>
#include <vector>
#include "comm/rtp_header.h"

namespace {
// Returns exactly header_length bytes, so comparing the result with a literal vector checks the
// header's size as well as its contents.
std::vector<u8> header_of(const rtp_header_params& p) {
    commdgwn_entry e{};
    u8 data[4] = {};
    rtp_header_build(&e, p, data, sizeof data);
    return std::vector<u8>(e.header_bytes, e.header_bytes + e.header_length);
}
}  // namespace

TEST(RtpHeader, DataDatagramBytesInBothUnits) {
    // In unit 26 a time of 20000 becomes 20, the 0x14 in the expected bytes; in unit 27 it becomes
    // 160, eight ticks per millisecond.
    rtp_header_params p{0x80, 0, RTP_DEFAULT_PAYLOAD_TYPE, 7, rtp_header_timestamp(20000, 26), 0x01020304};
    EXPECT_EQ(header_of(p), (std::vector<u8>{0x80, 0x0D, 0x00, 0x07, 0, 0, 0, 0x14, 1, 2, 3, 4}));
    p.timestamp = rtp_header_timestamp(20000, 27);
    EXPECT_EQ(p.timestamp, 160u);
    // The marker is the top bit of the second byte, above the payload type: 0x80 | 0x0D gives
    // 0x8D.
    p.marker = 1;
    p.sequence = 0x12345;  // low 16 bits go out
    std::vector<u8> h = header_of(p);
    EXPECT_EQ(h[1], 0x8D);
    EXPECT_EQ(h[2], 0x23);
    EXPECT_EQ(h[3], 0x45);
    EXPECT_EQ(h[7], 160);
}

TEST(RtpHeader, ControlDatagramsSetThePaddingBit) {
    // Every control flag gives the same first byte, 0x80 | 0x20 = 0xA0, so the header alone does
    // not tell which flag was sent.
    for (u8 flags : {u8{0x02}, u8{0x04}, u8{0x08}, u8{0x10}, u8{0x40}}) {
        rtp_header_params p{flags, 0, 13, 1, 0, 0};
        EXPECT_EQ(header_of(p)[0], 0xA0) << int(flags);
    }
}

TEST(RtpHeader, TimestampBeforeTheBaseIsZero) {
    // A negative time must clamp, because converting it to u32 would wrap to a huge timestamp.
    EXPECT_EQ(rtp_header_timestamp(-5000, 27), 0u);
    EXPECT_EQ(rtp_header_timestamp(1499, 26), 1u);
    // Unit 27 rounds to the nearest millisecond: 163 / 8 = 20.375 gives 20, and 164 / 8 = 20.5
    // gives 21. Unit 26 passes through unchanged.
    EXPECT_EQ(rtp_header_timestamp_ms(163, 27), 20u);
    EXPECT_EQ(rtp_header_timestamp_ms(164, 27), 21u);
    EXPECT_EQ(rtp_header_timestamp_ms(163, 26), 163u);
}

struct RtpReadCase {
    const char* name;
    std::vector<u8> bytes;
    bool accepted;
    u8 flags;
    u32 payload_offset;
};

class RtpHeaderRead : public ::testing::TestWithParam<RtpReadCase> {};

TEST_P(RtpHeaderRead, ChecksEveryLengthAgainstWhatArrived) {
    const RtpReadCase& c = GetParam();
    rtp_header_view v{};
    ASSERT_EQ(rtp_header_parse(c.bytes.data(), static_cast<u32>(c.bytes.size()), &v), c.accepted);
    if (!c.accepted) return;
    EXPECT_EQ(v.flags, c.flags);
    EXPECT_EQ(v.payload_offset, c.payload_offset);
    // Offset and length together must cover the whole datagram, with no byte lost or counted
    // twice.
    EXPECT_EQ(v.payload_offset + v.payload_length, c.bytes.size());
}

namespace {
// The flag goes at payload index 4, so a payload under five bytes silently drops flag_byte.
std::vector<u8> datagram(u8 first, u32 payload, u8 flag_byte = 0) {
    std::vector<u8> d = {first, 13, 0, 9, 0, 0, 0, 1, 0, 0, 0, 2};
    for (u32 i = 0; i < payload; ++i) d.push_back(i == 4 ? flag_byte : 0);
    return d;
}
}  // namespace

// Each CSRC adds four bytes: 0x82 puts the payload at 12 + 2 * 4 = 20, while 0x8F needs 72 bytes
// and only 12 arrive. A flag of 0x22 is refused although it contains the valid 0x02.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtpHeaderRead,
    ::testing::Values(
        RtpReadCase{"Data", datagram(0x80, 100), true, 0x80, 12},
        RtpReadCase{"LongPaddedIsData", datagram(0xA0, 988), true, 0x80, 12},
        RtpReadCase{"EndDatagram", datagram(0xA0, 5, 0x02), true, 0x02, 12},
        RtpReadCase{"TwoCsrcs", datagram(0x82, 20), true, 0x80, 20},
        RtpReadCase{"ElevenBytes", std::vector<u8>(11, 0x80), false, 0, 0},
        RtpReadCase{"FifteenCsrcsInTwelveBytes", datagram(0x8F, 0), false, 0, 0},
        RtpReadCase{"ControlWithoutItsFlagByte", datagram(0xA0, 4), false, 0, 0},
        RtpReadCase{"AckFlagIsNeverSent", datagram(0xA0, 5, 0x01), false, 0, 0},
        RtpReadCase{"ReservedFlagIsNeverSent", datagram(0xA0, 5, 0x22), false, 0, 0}),
    [](const ::testing::TestParamInfo<RtpReadCase>& i) { return std::string(i.param.name); });
