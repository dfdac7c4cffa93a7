/*
 * Checks the constants that identify this program to a peer, the default port text for each
 * protocol number, and process start-up and termination. The identity and port tests only read
 * values and can run in any order. The start-up test changes process-wide state, so it clears its
 * callback and leaves the process initialised again at the end.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "foundation/default_ports.h"
#include "foundation/identity.h"
#include "foundation/process_info.h"

namespace {

TEST(Identity, SignaturesByIndex) {
    EXPECT_NE(0, std::memcmp(process_info_get_signature(1), process_info_get_signature(2), 4));
    // Compares each pair of the four signatures once; indexes past 3 must then fall back to
    // signature 3.
    for (u32 i = 0; i < 4; ++i)
        for (u32 j = i + 1; j < 4; ++j)
            EXPECT_NE(0, std::memcmp(process_info_get_signature(i), process_info_get_signature(j), 4)) << i << j;
    for (u32 index : {4u, 7u, 0xFFFFFFFFu})
        EXPECT_EQ(0, std::memcmp(process_info_get_signature(index), process_info_get_signature(3), 4)) << index;
}

TEST(Identity, ComparesExactlyTheFirst32Bytes) {
    std::string text = process_info_get_identity_text();
    ASSERT_GE(text.size(), 32u);
    EXPECT_EQ(process_info_compare_identity(text.data()), 0);

    // Same first 32 bytes, different tail: still a match.
    std::string tail_differs = text.substr(0, 32) + "something else entirely";
    EXPECT_EQ(process_info_compare_identity(tail_differs.data()), 0);

    std::string last_differs = text;
    // Index 31 is the last byte compared, so flipping one bit there must be noticed.
    last_differs[31] ^= 0x20;
    EXPECT_NE(process_info_compare_identity(last_differs.data()), 0);

    // The 64-byte buffer keeps a 32-byte comparison within bounds although the text is short.
    char shorter[64] = "VORTELIA";  // a peer's shorter text, NUL-padded in its buffer
    EXPECT_NE(process_info_compare_identity(shorter), 0);
}

TEST(DefaultPorts, PortTextByProtocol) {
    // A null text means the protocol has no default port.
    const struct {
        u8 protocol;
        const char* text;
    } cases[] = {{1, nullptr}, {2, "10115"}, {3, "10117"}, {4, "10117"}, {5, "10115"}, {6, "10115"},
                 {7, "10115"}, {8, "10115"}, {9, "10115"}, {10, nullptr}, {255, nullptr}};
    for (const auto& c : cases) {
        const char* got = default_ports_get_port_text(c.protocol);
        if (c.text) EXPECT_STREQ(got, c.text) << int(c.protocol);
        else EXPECT_EQ(got, nullptr) << int(c.protocol);
    }
}

int g_cache_ends = 0;
void count_cache_end() { ++g_cache_ends; }

// Termination calls the registered function once; after null is registered, the second termination
// must leave the count at 1.
TEST(CommonInit, OncePerProcessAndTermEndsTheCache) {
    EXPECT_EQ(process_info_init(), TVN_RC_OKAY);
    EXPECT_EQ(process_info_init(), TVN_RC_OKAY);

    g_cache_ends = 0;
    process_info_set_cache_term(&count_cache_end);
    process_info_term();
    EXPECT_EQ(g_cache_ends, 1);
    process_info_set_cache_term(nullptr);
    process_info_term();  // without a cache there is nothing to end
    EXPECT_EQ(g_cache_ends, 1);

    // The once word is clear again; a new start-up keeps the generator it has.
    EXPECT_EQ(process_info_init(), TVN_RC_OKAY);
}

}  // namespace
