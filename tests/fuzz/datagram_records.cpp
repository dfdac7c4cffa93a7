// Fuzz harness: the record reader over the reliable datagram protocol, the
// reader of every control record that comes over UDP (an older E1's
// hand-off) and of the start handshake of a datagram test: datagrams from the
// partner, in any order and of any size, read as records into a buffer of the
// caller's size.
//
// Input: byte 0 picks the record buffer (bits 0-1: 16, 100, 5000 or 65535
// bytes) and the header (bit 2: the timestamps header of 17 bytes); the rest
// is the datagrams that arrive, each a u16 length and its bytes. Promises:
// nothing is written outside the record buffer; a record read is at least its
// length field and at most the buffer, and its length field says its length; a
// refusal carries its status.
#include "common/guarded.h"
#include "foundation/marshal.h"
#include "support/datagram_end.h"

namespace {

constexpr u32 BUFFER_SIZES[4] = {16, 100, 5000, 65535};
constexpr u32 RECORDS_AT_MOST = 4;

// A data datagram of the reliable protocol carrying part of a record.
fuzz::bytes data_datagram(u32 sequence, const fuzz::bytes& piece) {
    fuzz::bytes d(9, 0);
    marshal_put_u32(sequence, d.data());
    d[4] = 0x80;
    d.insert(d.end(), piece.begin(), piece.end());
    return d;
}

void put_datagram(fuzz::bytes* input, const fuzz::bytes& datagram) {
    input->push_back(static_cast<u8>(datagram.size() >> 8));
    input->push_back(static_cast<u8>(datagram.size()));
    input->insert(input->end(), datagram.begin(), datagram.end());
}

}  // namespace

void fuzz_init() { datagram_set_offered(true); }

std::vector<fuzz::bytes> fuzz_seeds() {
    std::vector<fuzz::bytes> seeds;
    // A 3-byte record, as the start handshake sends it.
    fuzz::bytes one = {2};
    put_datagram(&one, data_datagram(101, {0, 3, 1}));
    seeds.push_back(one);
    // A record of 300 bytes in two datagrams, the second arriving first.
    fuzz::bytes first(150, 0x11), second(150, 0x22);
    first[0] = 0x01;
    first[1] = 0x2C;
    fuzz::bytes two = {2};
    put_datagram(&two, data_datagram(102, second));
    put_datagram(&two, data_datagram(101, first));
    seeds.push_back(two);
    // A record whose length field is past the buffer, and a payload past the total.
    fuzz::bytes refused = {0};
    put_datagram(&refused, data_datagram(101, {0xFF, 0xFF, 7}));
    put_datagram(&refused, data_datagram(102, {0, 3, 1, 9, 9, 9}));
    seeds.push_back(refused);
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 1 << 16) return 0;
    fuzz::quiet_alarm quiet;
    const u32 buffer_size = BUFFER_SIZES[data[0] & 3];
    fuzz::datagram_end end(PROTOCOL_UDP, STREAM_NONE, (data[0] & 4) != 0);
    FUZZ_REQUIRE(end.ok(), "a datagram connection is made");
    for (const fuzz::bytes& d : fuzz::split_datagrams(data + 1, size - 1)) end.deliver(d);
    comm_desc* comm = end.comm();
    auto buffer = std::make_unique<mutate::guarded<65535>>();
    for (u32 i = 0; i < RECORDS_AT_MOST; ++i) {
        u32 length = 0xDEADBEEF;
        status_clear(end.status());
        tvn_rc rc = comm->ops.op_receive_record(comm, buffer->data(), buffer_size, &length, end.status());
        FUZZ_REQUIRE(buffer->intact(), "nothing is written outside the record buffer");
        if (buffer_size < 65535)
            for (u32 k = buffer_size; k < 65535; ++k)
                FUZZ_REQUIRE(buffer->data()[k] == mutate::guarded<65535>::GUARD,
                             "nothing is written past the size the reader was given");
        if (rc != TVN_RC_OKAY) {
            FUZZ_REQUIRE(fuzz::datagram_failure_explained(rc, end.status()),
                         "a refused record leaves its failure in the status");
            break;
        }
        FUZZ_REQUIRE(length >= 2 && length <= buffer_size, "a record read fits the buffer");
        FUZZ_REQUIRE(marshal_get_u16(buffer->data()) == length, "a record read is as long as its length field");
    }
    return 0;
}
