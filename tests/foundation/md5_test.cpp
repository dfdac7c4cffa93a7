/*
 * Checks the MD5 functions in three ways: known texts against their published digests, input fed
 * in phases against the one-call digest, and refusal of an output buffer that is too small.
 * Digests are turned into lower-case hex before they are compared, so a mismatch prints as
 * readable text. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/md5.h"
#include "foundation/message_numbers.h"
#include "temp_home.h"

namespace {

// Two hex digits and the NUL fill the three-byte scratch. The zero-padded format keeps leading
// zeros, so byte 0x0a gives "0a" and a 16-byte digest gives 32 characters.
std::string hex(const u8* bytes, u32 size) {
    std::string out;
    char two[3];
    for (u32 i = 0; i < size; ++i) {
        std::snprintf(two, sizeof(two), "%02x", bytes[i]);
        out += two;
    }
    return out;
}

TEST(Md5, AgreesWithTheReferenceSuite) {
    struct {
        const char* text;
        const char* digest;
    } const suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    TempHome home;  // the empty text is an assertion record
    status_ptr status = status_make(STATUS_LOCATION_CLIENT);
    for (const auto& c : suite) {
        u8 digest[MD5_DIGEST_SIZE] = {};
        ASSERT_EQ(md5_digest_buffer(c.text, static_cast<u32>(std::strlen(c.text)), digest,
                                    sizeof(digest), status.get()),
                  TVN_RC_OKAY);
        EXPECT_EQ(hex(digest, sizeof(digest)), c.digest) << '"' << c.text << '"';
    }
}

TEST(Md5, StepsOverSeveralBuffersGiveTheWholeDigest) {
    u8 data[300];
    // The cast wraps modulo 256: i = 37 gives 262, stored as 6. Because 7 is odd, the pattern
    // repeats only after 256 bytes, so a skipped or misplaced piece changes the digest.
    for (u32 i = 0; i < sizeof(data); ++i) data[i] = static_cast<u8>(i * 7 + 3);
    status_ptr status = status_make(STATUS_LOCATION_CLIENT);
    u8 whole[MD5_DIGEST_SIZE];
    ASSERT_EQ(md5_digest_buffer(data, sizeof(data), whole, sizeof(whole), status.get()), TVN_RC_OKAY);

    // Cuts inside a block, on block edges and across several blocks.
    const u32 cuts[][2] = {{1, 2}, {55, 57}, {63, 64}, {64, 128}, {10, 290}, {150, 299}};
    for (const auto& cut : cuts) {
        // The context is left uninitialised, so the FIRST step has to set it up before MORE and
        // LAST use it. With cut {55, 57} the steps take 55, 2 and 243 bytes, 300 in total.
        md5_context context;
        u8 digest[MD5_DIGEST_SIZE] = {};
        ASSERT_EQ(md5_digest_step(&context, data, cut[0], MD5_PHASE_FIRST, digest, sizeof(digest),
                                  status.get()),
                  TVN_RC_OKAY);
        ASSERT_EQ(md5_digest_step(&context, data + cut[0], cut[1] - cut[0], MD5_PHASE_MORE, digest,
                                  sizeof(digest), status.get()),
                  TVN_RC_OKAY);
        ASSERT_EQ(md5_digest_step(&context, data + cut[1], sizeof(data) - cut[1], MD5_PHASE_LAST,
                                  digest, sizeof(digest), status.get()),
                  TVN_RC_OKAY);
        EXPECT_EQ(hex(digest, sizeof(digest)), hex(whole, sizeof(whole)))
            << "cuts " << cut[0] << ", " << cut[1];
    }
}

TEST(Md5, RefusesADigestBufferBelowSixteenBytes) {
    u8 digest[MD5_DIGEST_SIZE];
    // The fill pattern lets the last loop see a write to any of the digest bytes by either refused
    // call.
    std::memset(digest, 0xAA, sizeof(digest));
    md5_context context;
    for (int step = 0; step < 2; ++step) {
        // A new status for each call keeps the first refusal from satisfying the checks on the
        // second.
        status_ptr status = status_make(STATUS_LOCATION_CLIENT);
        tvn_rc rc = step == 0 ? md5_digest_buffer("abc", 3, digest, 15, status.get())
                              : md5_digest_step(&context, "abc", 3, MD5_PHASE_FIRST, digest, 15,
                                                status.get());
        EXPECT_EQ(rc, TVN_RC_BUFFER_TOO_SMALL);
        EXPECT_EQ(status->return_code, TVN_RC_BUFFER_TOO_SMALL);
        EXPECT_EQ(status->primary.index, MSG_INVALID_BUFFER);
        EXPECT_EQ(status->primary.repl_count, 0u);
    }
    for (u8 b : digest) EXPECT_EQ(b, 0xAA);
}

}  // namespace
