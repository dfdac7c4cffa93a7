// MD5 message digest as RFC 1321 specifies it (see md5.h). The one-buffer digest
// keeps its context on the stack, so verifying a payload allocates nothing.
#include "foundation/md5.h"

#include <cstring>

#include "foundation/message_numbers.h"
#include "foundation/soft_assert.h"

// Computes MD5 digests, either of one buffer in a single call or step by step over several. The
// context carries the chaining state, the message length in bits and up to 63 bytes waiting for a
// full block. Updating fills that block, runs the transform on each complete 64 bytes and keeps
// the remainder; finishing pads the message, appends its length, writes the digest and clears the
// context. A context must therefore be initialised before the first update and again after each
// finish.
static const char SRC_ID[] = "md5.cpp r1";

namespace {

// Left-rotation amounts, one row for each round; the four steps of a group use them in turn.
constexpr u32 S11 = 7, S12 = 12, S13 = 17, S14 = 22;
constexpr u32 S21 = 5, S22 = 9, S23 = 14, S24 = 20;
constexpr u32 S31 = 4, S32 = 11, S33 = 16, S34 = 23;
constexpr u32 S41 = 6, S42 = 10, S43 = 15, S44 = 21;

// Only the first byte is given; the language fills the other 63 with zeros. The full 64 are needed
// when exactly 56 bytes are waiting at the finish.
const u8 md5_padding[64] = {0x80};

// Picks bit by bit: where x is 1 the result takes y, elsewhere z. G does the same with z as the
// selector.
inline u32 F(u32 x, u32 y, u32 z) { return (x & y) | (~x & z); }
inline u32 G(u32 x, u32 y, u32 z) { return (x & z) | (y & ~z); }
inline u32 H(u32 x, u32 y, u32 z) { return x ^ y ^ z; }
inline u32 I(u32 x, u32 y, u32 z) { return y ^ (x | ~z); }
// n must lie between 1 and 31, because a shift by the full 32 bits is undefined; the amounts used
// here run from 4 to 23.
inline u32 rotl(u32 x, u32 n) { return (x << n) | (x >> (32 - n)); }

// The round function is a template argument, so each round gets its own instance with no function
// pointer passed at run time. Additions wrap modulo 2^32, which the algorithm relies on and u32
// provides.
template <u32 (*Fn)(u32, u32, u32)>
inline void step(u32& a, u32 b, u32 c, u32 d, u32 x, u32 s, u32 ac) {
    a += Fn(b, c, d) + x + ac;
    a = rotl(a, s) + b;
}

// Little-endian conversions between words and bytes, as RFC 1321 prescribes.
void md5_encode(u8* output, const u32* input, u32 length) {
    for (u32 i = 0, j = 0; j < length; ++i, j += 4) {
        output[j] = static_cast<u8>(input[i]);
        output[j + 1] = static_cast<u8>(input[i] >> 8);
        output[j + 2] = static_cast<u8>(input[i] >> 16);
        output[j + 3] = static_cast<u8>(input[i] >> 24);
    }
}

void md5_decode(u32* output, const u8* input, u32 length) {
    for (u32 i = 0, j = 0; j < length; ++i, j += 4) {
        output[i] = static_cast<u32>(input[j]) | (static_cast<u32>(input[j + 1]) << 8) |
                    (static_cast<u32>(input[j + 2]) << 16) | (static_cast<u32>(input[j + 3]) << 24);
    }
}

void md5_transform(u32 state[4], const u8 block[64]) {
    u32 a = state[0], b = state[1], c = state[2], d = state[3];
    u32 x[16];
    // The words are assembled from bytes, so the block needs no alignment and the result does not
    // depend on the machine's byte order.
    md5_decode(x, block, 64);

    // Instead of moving values between variables, each step rotates the argument order, so a, d, c
    // and b are updated in turn. Every step uses the result of the one before, so the lines cannot
    // be reordered. The first round takes the words in sequence.
    step<F>(a, b, c, d, x[0], S11, 0xd76aa478);
    step<F>(d, a, b, c, x[1], S12, 0xe8c7b756);
    step<F>(c, d, a, b, x[2], S13, 0x242070db);
    step<F>(b, c, d, a, x[3], S14, 0xc1bdceee);
    step<F>(a, b, c, d, x[4], S11, 0xf57c0faf);
    step<F>(d, a, b, c, x[5], S12, 0x4787c62a);
    step<F>(c, d, a, b, x[6], S13, 0xa8304613);
    step<F>(b, c, d, a, x[7], S14, 0xfd469501);
    step<F>(a, b, c, d, x[8], S11, 0x698098d8);
    step<F>(d, a, b, c, x[9], S12, 0x8b44f7af);
    step<F>(c, d, a, b, x[10], S13, 0xffff5bb1);
    step<F>(b, c, d, a, x[11], S14, 0x895cd7be);
    step<F>(a, b, c, d, x[12], S11, 0x6b901122);
    step<F>(d, a, b, c, x[13], S12, 0xfd987193);
    step<F>(c, d, a, b, x[14], S13, 0xa679438e);
    step<F>(b, c, d, a, x[15], S14, 0x49b40821);

    // The second round starts at word 1 and advances by 5 modulo 16: 1, 6, 11, 0 and so on, which
    // visits each word once.
    step<G>(a, b, c, d, x[1], S21, 0xf61e2562);
    step<G>(d, a, b, c, x[6], S22, 0xc040b340);
    step<G>(c, d, a, b, x[11], S23, 0x265e5a51);
    step<G>(b, c, d, a, x[0], S24, 0xe9b6c7aa);
    step<G>(a, b, c, d, x[5], S21, 0xd62f105d);
    step<G>(d, a, b, c, x[10], S22, 0x02441453);
    step<G>(c, d, a, b, x[15], S23, 0xd8a1e681);
    step<G>(b, c, d, a, x[4], S24, 0xe7d3fbc8);
    step<G>(a, b, c, d, x[9], S21, 0x21e1cde6);
    step<G>(d, a, b, c, x[14], S22, 0xc33707d6);
    step<G>(c, d, a, b, x[3], S23, 0xf4d50d87);
    step<G>(b, c, d, a, x[8], S24, 0x455a14ed);
    step<G>(a, b, c, d, x[13], S21, 0xa9e3e905);
    step<G>(d, a, b, c, x[2], S22, 0xfcefa3f8);
    step<G>(c, d, a, b, x[7], S23, 0x676f02d9);
    step<G>(b, c, d, a, x[12], S24, 0x8d2a4c8a);

    // The third round starts at word 5 and advances by 3 modulo 16: 5, 8, 11, 14, 1.
    step<H>(a, b, c, d, x[5], S31, 0xfffa3942);
    step<H>(d, a, b, c, x[8], S32, 0x8771f681);
    step<H>(c, d, a, b, x[11], S33, 0x6d9d6122);
    step<H>(b, c, d, a, x[14], S34, 0xfde5380c);
    step<H>(a, b, c, d, x[1], S31, 0xa4beea44);
    step<H>(d, a, b, c, x[4], S32, 0x4bdecfa9);
    step<H>(c, d, a, b, x[7], S33, 0xf6bb4b60);
    step<H>(b, c, d, a, x[10], S34, 0xbebfbc70);
    step<H>(a, b, c, d, x[13], S31, 0x289b7ec6);
    step<H>(d, a, b, c, x[0], S32, 0xeaa127fa);
    step<H>(c, d, a, b, x[3], S33, 0xd4ef3085);
    step<H>(b, c, d, a, x[6], S34, 0x04881d05);
    step<H>(a, b, c, d, x[9], S31, 0xd9d4d039);
    step<H>(d, a, b, c, x[12], S32, 0xe6db99e5);
    step<H>(c, d, a, b, x[15], S33, 0x1fa27cf8);
    step<H>(b, c, d, a, x[2], S34, 0xc4ac5665);

    // The fourth round starts at word 0 and advances by 7 modulo 16: 0, 7, 14, 5, 12.
    step<I>(a, b, c, d, x[0], S41, 0xf4292244);
    step<I>(d, a, b, c, x[7], S42, 0x432aff97);
    step<I>(c, d, a, b, x[14], S43, 0xab9423a7);
    step<I>(b, c, d, a, x[5], S44, 0xfc93a039);
    step<I>(a, b, c, d, x[12], S41, 0x655b59c3);
    step<I>(d, a, b, c, x[3], S42, 0x8f0ccc92);
    step<I>(c, d, a, b, x[10], S43, 0xffeff47d);
    step<I>(b, c, d, a, x[1], S44, 0x85845dd1);
    step<I>(a, b, c, d, x[8], S41, 0x6fa87e4f);
    step<I>(d, a, b, c, x[15], S42, 0xfe2ce6e0);
    step<I>(c, d, a, b, x[6], S43, 0xa3014314);
    step<I>(b, c, d, a, x[13], S44, 0x4e0811a1);
    step<I>(a, b, c, d, x[4], S41, 0xf7537e82);
    step<I>(d, a, b, c, x[11], S42, 0xbd3af235);
    step<I>(c, d, a, b, x[2], S43, 0x2ad7d2bb);
    step<I>(b, c, d, a, x[9], S44, 0xeb86d391);

    // The results are added to the old state, not stored over it, so each block's outcome depends
    // on the blocks before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// A larger buffer is accepted, though only the first 16 bytes of it are ever written.
tvn_rc check_digest_size(u32 digest_size, status_desc* status, u32 line) {
    if (digest_size >= MD5_DIGEST_SIZE) return TVN_RC_OKAY;
    return status_set(status, TVN_RC_BUFFER_TOO_SMALL, MSG_INVALID_BUFFER, SRC_ID, line, "");
}

}  // namespace

void md5_init(md5_context* context) {
    // A zero count also marks the block buffer as empty, so its bytes need no clearing.
    context->count[0] = context->count[1] = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
}

void md5_update(md5_context* context, const u8* data, u32 length) {
    // Bits divided by 8, modulo 64, give the number of bytes waiting in the buffer. It has to be
    // taken before the count is raised.
    u32 index = (context->count[0] >> 3) & 0x3F;
    const u32 added_bits = length << 3;
    context->count[0] += added_bits;
    // A sum smaller than what was added means the low word wrapped, so one is carried into the
    // high word.
    if (context->count[0] < added_bits) context->count[1]++;
    // Adds the three bits lost in length << 3: a length of 0x20000001 puts 8 in the low word and 1
    // in the high word.
    context->count[1] += length >> 29;

    const u32 part_length = 64 - index;
    u32 i = 0;
    // With 60 bytes waiting and 100 arriving, 4 complete the buffered block, the next 64 are
    // transformed straight from data, and the last 32 go to the start of the buffer.
    if (length >= part_length) {
        std::memcpy(&context->buffer[index], data, part_length);
        md5_transform(context->state, context->buffer);
        for (i = part_length; i + 63 < length; i += 64) md5_transform(context->state, &data[i]);
        index = 0;
    }
    if (length > i) std::memcpy(&context->buffer[index], &data[i], length - i);
}

void md5_final(u8* digest, md5_context* context) {
    u8 bits[8];
    // The length is saved before padding, because the updates below raise the count and the digest
    // must cover the message's own length.
    md5_encode(bits, context->count, 8);
    const u32 index = (context->count[0] >> 3) & 0x3F;
    // Leaves exactly 8 bytes for the length at the end of a block. With 3 bytes waiting the
    // padding is 53 (3 + 53 + 8 = 64); with 60 there is no room left, so it is 60 and spills into
    // a second block (128).
    const u32 pad_length = index < 56 ? 56 - index : 120 - index;
    md5_update(context, md5_padding, pad_length);
    md5_update(context, bits, 8);
    md5_encode(digest, context->state, MD5_DIGEST_SIZE);
    std::memset(context, 0, sizeof(*context));
}

tvn_rc md5_digest_buffer(const void* data, u32 buffer_length, u8* digest, u32 digest_size,
                         status_desc* status) {
    if (tvn_rc rc = check_digest_size(digest_size, status, __LINE__); rc != TVN_RC_OKAY) return rc;
    SOFT_ASSERT(buffer_length != 0);
    md5_context context;
    md5_init(&context);
    // For an empty buffer data is not read, and the digest is that of the empty message.
    if (buffer_length != 0) md5_update(&context, static_cast<const u8*>(data), buffer_length);
    md5_final(digest, &context);
    return TVN_RC_OKAY;
}

tvn_rc md5_digest_step(md5_context* context, const void* data, u32 buffer_length, u8 phase,
                       u8* digest, u32 digest_size, status_desc* status) {
    // The size is checked in every phase, so even steps that write no digest need a digest_size of
    // at least 16.
    if (tvn_rc rc = check_digest_size(digest_size, status, __LINE__); rc != TVN_RC_OKAY) return rc;
    SOFT_ASSERT(buffer_length != 0);
    SOFT_ASSERT(phase <= MD5_PHASE_LAST);
    // Phase 0 discards whatever the context held. No phase both starts and ends a digest, so the
    // shortest sequence is phase 0 then phase 2; a lone buffer suits md5_digest_buffer.
    if (phase == MD5_PHASE_FIRST) md5_init(context);
    if (buffer_length != 0) md5_update(context, static_cast<const u8*>(data), buffer_length);
    if (phase == MD5_PHASE_LAST) md5_final(digest, context);
    return TVN_RC_OKAY;
}
