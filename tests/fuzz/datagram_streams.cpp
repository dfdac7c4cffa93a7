// Fuzz harness: the readers of a datagram stream at its receiver, UDP with
// the 9- or 17-byte header or RTP, with the tracking of sequences, the RFC
// 3550 jitter, the one-way delay, the ranges and the statistics they fill.
//
// Input: byte 0 picks the stream (bit 0: RTP, bit 1: timestamps, bit 2: jitter
// and loss-run ranges, bit 3: a fixed datagram size); the rest is the
// datagrams that arrive, each a u16 length and its bytes. Promises: a payload
// delivered fits the caller's buffer and nothing is written outside it; a
// refusal carries its status; the statistics never count more datagrams
// accepted than arrived, and report at most 5 buckets of a range.
#include "common/guarded.h"
#include "comm/datagram_stream.h"
#include "comm/rtp_header.h"
#include "foundation/marshal.h"
#include "support/datagram_end.h"

namespace {

constexpr u32 BUFFER = 2048;
constexpr u32 RECEIVES_AT_MOST = 64;

void put_datagram(fuzz::bytes* input, const fuzz::bytes& datagram) {
    input->push_back(static_cast<u8>(datagram.size() >> 8));
    input->push_back(static_cast<u8>(datagram.size()));
    input->insert(input->end(), datagram.begin(), datagram.end());
}

// A stream datagram of the UDP header: sequence, flags, the two counters,
// then the stream offset and the data (or the end datagram's 5 bytes).
fuzz::bytes udp(u32 sequence, u8 flags, u32 data) {
    fuzz::bytes d(9, 0);
    marshal_put_u32(sequence, d.data());
    d[4] = flags;
    d.resize(d.size() + 4 + data, 0x44);
    return d;
}

fuzz::bytes rtp(u16 sequence, u32 timestamp, u32 data, bool control) {
    fuzz::bytes d = {static_cast<u8>(control ? 0xA0 : 0x80), 96, static_cast<u8>(sequence >> 8), static_cast<u8>(sequence)};
    d.resize(12);
    marshal_put_u32(timestamp, &d[4]);
    d.resize(d.size() + (control ? 5 : 4 + data), 0x55);
    if (control) d[16] = 0x02;  // the end datagram's flag byte
    return d;
}

}  // namespace

void fuzz_init() { datagram_set_offered(true); }

std::vector<fuzz::bytes> fuzz_seeds() {
    fuzz::bytes in_order = {0};
    for (u32 s : {101u, 102u, 104u, 103u, 105u, 105u}) put_datagram(&in_order, udp(s, 0x80, 100));
    put_datagram(&in_order, udp(106, 0x02, 1));
    fuzz::bytes rtp_stream = {0x05};
    for (u16 s : {65534, 65535, 0, 2}) put_datagram(&rtp_stream, rtp(s, s * 8u, 64, false));
    put_datagram(&rtp_stream, rtp(3, 0, 0, true));
    fuzz::bytes stamped = {0x02};
    for (u32 s : {101u, 102u}) {
        fuzz::bytes d = udp(s, 0x80, 30);
        d.insert(d.begin() + 9, 8, 0);  // the send time of the 17-byte header
        put_datagram(&stamped, d);
    }
    return {in_order, rtp_stream, stamped};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 1 << 16) return 0;
    fuzz::quiet_alarm quiet;
    const u8 choice = data[0];
    fuzz::datagram_end end((choice & 1) ? PROTOCOL_RTP : PROTOCOL_UDP, STREAM_UNICAST, (choice & 2) != 0);
    FUZZ_REQUIRE(end.ok(), "a stream connection is made");
    comm_desc* comm = end.comm();
    if (choice & 4) {
        const dbucket_range jitter[3] = {{0, 1}, {2, 10}, {11, 1000}};
        const dbucket_range loss[2] = {{1, 1}, {2, 100}};
        const comm_range ranges[2] = {{1, 3, jitter}, {2, 2, loss}};
        const comm_range_list list{2, ranges};
        (void)comm->ops.op_set_ranges(comm, &list);
    }
    if (choice & 8) {
        comm->fixed_size = 100;
        comm->fixed_size_set = 1;
    }
    comm->ops.op_reset_statistics(comm);
    comm->largest_buffer = BUFFER;
    const std::vector<fuzz::bytes> datagrams = fuzz::split_datagrams(data + 1, size - 1);
    for (const fuzz::bytes& d : datagrams) end.deliver(d);
    mutate::guarded<BUFFER> buffer;
    for (u32 i = 0; i < RECEIVES_AT_MOST; ++i) {
        u32 received = 0xDEADBEEF;
        status_clear(end.status());
        tvn_rc rc = comm->ops.op_receive(comm, BUFFER, buffer.data(), 0, &received, 0, end.status());
        FUZZ_REQUIRE(buffer.intact(), "nothing is written outside the receive buffer");
        if (rc != TVN_RC_OKAY) {
            FUZZ_REQUIRE(fuzz::datagram_failure_explained(rc, end.status()),
                         "a failed receive leaves its failure in the status");
            break;
        }
        FUZZ_REQUIRE(received <= BUFFER, "a payload delivered fits the buffer");
    }
    u32 words[COMMDGU_STATISTICS_WORDS] = {};
    comm->ops.op_get_statistics(comm, words);
    FUZZ_REQUIRE(words[6] <= datagrams.size(), "no more datagrams are accepted than arrived");
    u32 extended[COMMDGU_EXTENDED_WORDS] = {};
    comm->ops.op_get_extended_statistics(comm, extended);
    FUZZ_REQUIRE(extended[3] <= COMMDG_RANGE_COUNT && extended[11] <= COMMDG_RANGE_COUNT,
                 "at most 5 buckets of a range are reported");
    return 0;
}
