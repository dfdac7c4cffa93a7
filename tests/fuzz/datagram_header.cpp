// Fuzz harness: the headers of a received datagram, the reliable protocol's
// 9- or 17-byte header (with its delay step) and the RTP header with its CSRC
// list and control payload.
//
// Input: byte 0 picks the reader (bit 0: the timestamps header of 17 bytes,
// bit 1: the RTP reader), the rest is one datagram as it arrived. Promises: a
// refusal carries its status; a datagram taken as usable has its data inside
// what arrived, after its header; an RTP header read has its payload, CSRC
// list and control bytes inside the datagram.
#include <cstring>

#include "comm/reliable_datagram.h"
#include "comm/rtp_header.h"
#include "foundation/marshal.h"
#include "support/datagram_end.h"

namespace {

fuzz::bytes reliable(u32 sequence, u8 flags, u32 data_length, bool timestamps) {
    fuzz::bytes d(timestamps ? 17 : 9, 0);
    marshal_put_u32(sequence, d.data());
    d[4] = flags;
    d.resize(d.size() + data_length, 0x5A);
    return d;
}

fuzz::bytes rtp(u8 first, u16 sequence, u32 payload) {
    fuzz::bytes d = {first, 96, static_cast<u8>(sequence >> 8), static_cast<u8>(sequence), 0, 0, 1, 0, 1, 2, 3, 4};
    d.resize(d.size() + payload, 0x33);
    return d;
}

fuzz::bytes with_choice(u8 choice, fuzz::bytes datagram) {
    datagram.insert(datagram.begin(), choice);
    return datagram;
}

}  // namespace

void fuzz_init() { datagram_set_offered(true); }

std::vector<fuzz::bytes> fuzz_seeds() {
    return {
        with_choice(0, reliable(101, 0x80, 100, false)),     // data
        with_choice(0, reliable(101, 0x88, 4, false)),       // sleep announcement
        with_choice(0, reliable(150, 0x01, 0, false)),       // acknowledgement
        with_choice(0, reliable(102, 0x02, 0, false)),       // flush
        with_choice(1, reliable(101, 0x80, 50, true)),       // data with a send time
        with_choice(1, reliable(102, 0x04, 0, false)),       // a 9-byte close on a timestamps connection
        with_choice(2, rtp(0x80, 65535, 200)),               // RTP data
        with_choice(2, rtp(0xA0, 7, 5)),                     // RTP control: padding and a flag byte
        with_choice(2, rtp(0x8F, 1, 0)),                     // 15 CSRCs announced in 12 bytes
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 70000) return 0;
    const u8 choice = data[0];
    const u8* datagram = data + 1;
    const u32 total = static_cast<u32>(size - 1);
    if (choice & 2) {
        rtp_header_view view;
        if (rtp_header_parse(datagram, total, &view)) {
            FUZZ_REQUIRE(view.payload_offset >= RTP_HEADER_SIZE + 4u * view.csrc_count,
                         "an RTP payload starts after the CSRC list");
            FUZZ_REQUIRE(view.payload_offset <= total && view.payload_length <= total - view.payload_offset,
                         "an RTP payload lies inside the datagram");
        }
        return 0;
    }
    fuzz::datagram_end end(PROTOCOL_UDP, STREAM_NONE, (choice & 1) != 0);
    FUZZ_REQUIRE(end.ok(), "a datagram connection is made");
    comm_desc* comm = end.comm();
    const u32 header_length = reliable_datagram_header_length(comm);
    u8 header[COMM_DG_TIMESTAMP_HEADER_SIZE] = {};
    std::memcpy(header, datagram, total < header_length ? total : header_length);
    const u8* payload = total > header_length ? datagram + header_length : datagram + total;
    commdgwn_entry entry{};
    bool usable = false;
    tvn_rc rc = reliable_datagram_parse_header(comm, header, payload, total, &entry, &usable, end.status());
    FUZZ_REQUIRE(fuzz::consistent(rc, end.status()), "a refused header leaves its failure in the status");
    if (rc != TVN_RC_OKAY || !usable) return 0;
    FUZZ_REQUIRE(entry.header_length <= total, "a usable datagram holds its whole header");
    FUZZ_REQUIRE(entry.data_length <= total - entry.header_length, "a usable datagram's data lie inside it");
    if (entry.data != nullptr && entry.data_length != 0)
        FUZZ_REQUIRE(entry.data >= payload && entry.data + entry.data_length <= datagram + total,
                     "a usable datagram's data lie after its header");
    return 0;
}
