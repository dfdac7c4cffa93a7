// Protocol-stack table: library identification and the capability bytes that
// describe one library serving several rows.
#include <gtest/gtest.h>
#include <string>
#include "foundation/comstack.h"

namespace {
// The calls take a row number but no table object, so the rows are shared state. Resetting on both
// sides keeps what one test records from reaching the next.
struct Comstack : ::testing::Test {
    void SetUp() override { comstack_reset(); }
    void TearDown() override { comstack_reset(); }
};
}  // namespace

TEST_F(Comstack, Identification) {
    struct row {
        const char* description;
        u32 code;
        u16 version;
    } rows[] = {
        {"Microsoft Windows Sockets Version 2.2.", COMSTACK_MICROSOFT, 0x0202},
        {"SuperTCP for Windows Version 6.0 (c)", COMSTACK_SUPERTCP, 0x0600},
        {"SuperTCP", COMSTACK_SUPERTCP, 0},
        {"Reflection Version x", COMSTACK_REFLECTION, 0},
        {"NetManage", COMSTACK_NETMANAGE, 0},
        {"Microsoft wsock32.dll, ver2.2", COMSTACK_MICROSOFT, 0x0202},
        {"Linux 6.1.0 BSD sockets", COMSTACK_OTHER, 0},
    };
    // The version is read from the description with the major number in the high byte, so 6.0
    // gives 0x0600. A text that names the library without a usable number gives 0, and the
    // unrecognised Linux text gives 0 in spite of its 6.1.0.
    for (const row& r : rows) {
        comstack_reset();
        comstack_identify(2, r.description, 0x0101, 0x0202);
        // Only row 2 was identified, yet row 5 must show the same library.
        for (u8 p : {u8{2}, u8{5}}) {
            EXPECT_EQ(comstack_get_type(p), r.code) << r.description;
            EXPECT_EQ(comstack_get_version(p), r.version) << r.description;
            EXPECT_EQ(comstack_get_api_version(p), 0x0101) << r.description;
        }
    }
    char text[8];
    comstack_reset();
    // This description holds no number, so 2.2 can only agree with the fourth argument, 0x0202.
    comstack_identify(2, "Microsoft Windows Sockets", 0x0101, 0x0202);
    comstack_get_version_text(2, text, sizeof text);
    EXPECT_STREQ(text, "2.2");
    // Seven bytes would hold "2.2", but a buffer under eight must yield an empty string. The z
    // filling proves that the terminator is written.
    char short_text[7] = "zzzzzz";
    comstack_get_version_text(2, short_text, sizeof short_text);
    EXPECT_STREQ(short_text, "");
}

TEST_F(Comstack, UnknownLibraryKeepsFortyCharacters) {
    std::string description(60, 'q');
    comstack_identify(6, description.c_str(), 0x0101, 0x0101);
    EXPECT_EQ(std::string(comstack_get_entry(6)->stack_name), description.substr(0, 40));
    char name[10];
    comstack_get_stack_name(6, name, sizeof name);
    // Ten bytes hold nine characters and the terminator.
    EXPECT_EQ(std::string(name), description.substr(0, 9));
    comstack_identify(7, "anything", 0x0201, 0);  // recorded as to its API version only
    // The two bytes are swapped: 0x0201 goes in and 0x0102 comes out.
    EXPECT_EQ(comstack_get_api_version(7), 0x0102);
    EXPECT_EQ(comstack_get_type(7), 0u);
}

TEST_F(Comstack, CapabilityBytesSpreadOverRows) {
    comstack_set_flag_a(2, 1);
    EXPECT_EQ(comstack_get_flag_a(5), 1);
    EXPECT_EQ(comstack_get_flag_a(6), 1);
    comstack_reset();
    // Spreading is not symmetrical: row 2 reaches 5 and 6, while row 6 reaches 2 but leaves 5
    // alone.
    comstack_set_flag_a(6, 1);
    EXPECT_EQ(comstack_get_flag_a(2), 1);
    EXPECT_EQ(comstack_get_flag_a(5), 0);
    comstack_set_receive_timeout_flag(8, 1);
    EXPECT_EQ(comstack_get_receive_timeout_flag(7), 1);
    EXPECT_EQ(comstack_get_receive_timeout_flag(9), 0);
    // This setter takes no row, and row 7 must still show the flag.
    comstack_set_nodelay_flag(1);
    EXPECT_EQ(comstack_get_entry(7)->nodelay_available, 1);
    comstack_set_buffer_size_flag(200, 1);  // outside the table: ignored
    EXPECT_EQ(comstack_get_buffer_size_flag(200), 0);
}
