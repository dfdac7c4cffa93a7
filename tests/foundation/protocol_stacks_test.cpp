// Protocol-stack table: library identification and the capability bytes that
// describe one library serving several rows.
#include <gtest/gtest.h>
#include <string>
#include "foundation/protocol_stacks.h"

namespace {
// The table is shared by the whole process, so it is cleared before and after each test; flags or
// names left by one test would otherwise show up in the next.
struct ProtocolStacks : ::testing::Test {
    void SetUp() override { protocol_stacks_reset(); }
    void TearDown() override { protocol_stacks_reset(); }
};
}  // namespace

// The version is read from the description, major number in the high byte: "Version 6.0" gives
// 0x0600. A description with no readable number gives 0 for the libraries listed here without one.
TEST_F(ProtocolStacks, Identification) {
    struct row {
        const char* description;
        u32 code;
        u16 version;
    } rows[] = {
        {"Microsoft Windows Sockets Version 2.2.", PROTOCOL_STACKS_MICROSOFT, 0x0202},
        {"SuperTCP for Windows Version 6.0 (c)", PROTOCOL_STACKS_SUPERTCP, 0x0600},
        {"SuperTCP", PROTOCOL_STACKS_SUPERTCP, 0},
        {"Reflection Version x", PROTOCOL_STACKS_REFLECTION, 0},
        {"NetManage", PROTOCOL_STACKS_NETMANAGE, 0},
        {"Microsoft wsock32.dll, ver2.2", PROTOCOL_STACKS_MICROSOFT, 0x0202},
        {"Linux 6.1.0 BSD sockets", PROTOCOL_STACKS_OTHER, 0},
    };
    for (const row& r : rows) {
        protocol_stacks_reset();
        protocol_stacks_identify(2, r.description, 0x0101, 0x0202);
        // Only protocol 2 is identified, yet row 5 must report the same library.
        for (u8 p : {u8{2}, u8{5}}) {
            EXPECT_EQ(protocol_stacks_get_type(p), r.code) << r.description;
            EXPECT_EQ(protocol_stacks_get_version(p), r.version) << r.description;
            EXPECT_EQ(protocol_stacks_get_api_version(p), 0x0101) << r.description;
        }
    }
    char text[8];
    protocol_stacks_reset();
    // This description has no version number, and the text still comes out as "2.2", matching the
    // 0x0202 passed as the last argument.
    protocol_stacks_identify(2, "Microsoft Windows Sockets", 0x0101, 0x0202);
    protocol_stacks_get_version_text(2, text, sizeof text);
    EXPECT_STREQ(text, "2.2");
    // Seven bytes are refused even though "2.2" would fit, while eight were enough above. The
    // filler shows that the refusal writes an empty string rather than leaving the buffer alone.
    char short_text[7] = "zzzzzz";
    protocol_stacks_get_version_text(2, short_text, sizeof short_text);
    EXPECT_STREQ(short_text, "");
}

// The table keeps 40 of the 60 characters, and a getter with a 10-byte buffer returns 9 and the
// terminator.
TEST_F(ProtocolStacks, UnknownLibraryKeepsFortyCharacters) {
    std::string description(60, 'q');
    protocol_stacks_identify(6, description.c_str(), 0x0101, 0x0101);
    EXPECT_EQ(std::string(protocol_stacks_get_entry(6)->stack_name), description.substr(0, 40));
    char name[10];
    protocol_stacks_get_stack_name(6, name, sizeof name);
    EXPECT_EQ(std::string(name), description.substr(0, 9));
    protocol_stacks_identify(7, "anything", 0x0201, 0);  // recorded as to its API version only
    // The two bytes come back swapped, 0x0201 as 0x0102. The 0x0101 used elsewhere reads the same
    // either way and could not show this.
    EXPECT_EQ(protocol_stacks_get_api_version(7), 0x0102);
    EXPECT_EQ(protocol_stacks_get_type(7), 0u);
}

// Spreading is not symmetric: flag A set on row 2 reaches 5 and 6, but set on row 6 it reaches 2
// and not 5.
TEST_F(ProtocolStacks, CapabilityBytesSpreadOverRows) {
    protocol_stacks_set_flag_a(2, 1);
    EXPECT_EQ(protocol_stacks_get_flag_a(5), 1);
    EXPECT_EQ(protocol_stacks_get_flag_a(6), 1);
    // Without this reset row 5 would still hold the 1 from the first step.
    protocol_stacks_reset();
    protocol_stacks_set_flag_a(6, 1);
    EXPECT_EQ(protocol_stacks_get_flag_a(2), 1);
    EXPECT_EQ(protocol_stacks_get_flag_a(5), 0);
    protocol_stacks_set_receive_timeout_flag(8, 1);
    EXPECT_EQ(protocol_stacks_get_receive_timeout_flag(7), 1);
    EXPECT_EQ(protocol_stacks_get_receive_timeout_flag(9), 0);
    // This setter takes no protocol; the result is looked up in row 7.
    protocol_stacks_set_nodelay_flag(1);
    EXPECT_EQ(protocol_stacks_get_entry(7)->nodelay_available, 1);
    protocol_stacks_set_buffer_size_flag(200, 1);  // outside the table: ignored
    EXPECT_EQ(protocol_stacks_get_buffer_size_flag(200), 0);
}
