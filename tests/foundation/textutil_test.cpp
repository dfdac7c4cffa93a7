/*
 * Checks the small text helpers: formatted output to streams, in-place word wrapping, hex
 * conversion, and the keyed XOR text coding that writes its result as hex digits. Stream output
 * goes to a temporary file and is read back whole. The fixed buffers are sized to show where each
 * helper stops.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include "assert_capture.h"
#include "foundation/hex_text.h"
#include "foundation/message_catalog.h"
#include "foundation/text_out.h"
#include "foundation/xor_scramble.h"

namespace {

// Flushes and rewinds before reading, as C requires between writing and reading the same stream.
// The position is left at the end of the file.
std::string read_stream(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return out;
}

TEST(TextOutput, StreamWritersFormatAndIgnoreNullStream) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(text_out_fprintf(f, "%s=%d;", "n", 5), 4);
    EXPECT_EQ(text_out_fprintf(nullptr, "%s", "nothing"), 0);

    char text[] = "Proto %1";
    message_entry row{5471, text, 0};
    EXPECT_EQ(message_catalog_load_rows(&row, 1), TVN_RC_OKAY);
    text_out_msg_fprintf(f, 5471, "%s", "TCP");
    EXPECT_EQ(message_catalog_load_rows(nullptr, 0), TVN_RC_OKAY);
    // The message writer puts TCP in place of %1 and ends the line itself, since the catalog text
    // has no newline.
    EXPECT_EQ(read_stream(f), "n=5;Proto TCP\n");
    std::fclose(f);

    testing::internal::CaptureStdout();
    text_out_printf("%s %d", "silent", 1);
    // text_out_printf takes the same arguments as a print call but must write nothing to standard
    // output.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(TextOutput, WordWrapBreaksAtLastSpace) {
    std::string words;
    for (int i = 0; i < 60; ++i) words += "word" + std::to_string(i) + " ";
    std::string wrapped = words;
    text_out_word_wrap(wrapped.data(), 72);
    ASSERT_EQ(wrapped.size(), words.size());
    std::istringstream lines(wrapped);
    std::string line;
    bool first = true;
    int count = 0;
    while (std::getline(lines, line)) {
        // The first line may be one character longer than the lines after it, 73 against 72.
        EXPECT_LE(line.size(), first ? 73u : 72u) << line;
        first = false;
        ++count;
    }
    EXPECT_GT(count, 3);
    // Wrapping works in place and may do nothing but turn a blank into a newline, so the length
    // stays the same and no character is lost.
    for (size_t i = 0; i < words.size(); ++i) {
        if (wrapped[i] != words[i]) {
            EXPECT_TRUE(words[i] == ' ' && wrapped[i] == '\n');
        }
    }

    // A text without blanks offers no place to break, so it stays one line of 200 characters.
    std::string solid(200, 'x');
    std::string kept = solid;
    text_out_word_wrap(kept.data(), 72);
    EXPECT_EQ(kept, solid);
}

TEST(HexText, DigitsAndBytes) {
    struct digit_case {
        char c;
        u8 value;
    };
    for (const digit_case& c : {digit_case{'0', 0}, {'9', 9}, {'A', 10}, {'f', 15}, {'F', 15},
                                {'g', 255}, {' ', 255}}) {
        EXPECT_EQ(hex_text_digit_value(c.c), c.value) << c.c;
    }
    EXPECT_EQ(hex_text_nibble(11), 'B');
    EXPECT_EQ(hex_text_nibble(16), 255);

    const u8 bytes[] = {0x0A, 0xFF};
    char hex[5] = "zzzz";
    hex_text_from_bytes(bytes, hex, 2);
    EXPECT_STREQ(hex, "0AFF");
    u8 back[3] = {1, 2, 3};
    hex_text_to_bytes("0aFf", back, 3);  // stops at the end of the text
    EXPECT_EQ(back[0], 0x0A);
    EXPECT_EQ(back[1], 0xFF);
    // The text holds two digit pairs, so the third byte keeps its old value although the size
    // allows three.
    EXPECT_EQ(back[2], 3);
}

TEST(XorText, RoundTripsWithCyclicKey) {
    char hex[64];
    char* end = xor_scramble_encode("abc", "k2", hex, sizeof hex);
    EXPECT_EQ(end - hex, 6);
    // The third character meets the key's first character again.
    char expected[7];
    // The key k2 repeats as k, 2, k, which gives 0A, 50 and 08: the text 0A5008, six digits and a
    // NUL in seven bytes.
    std::snprintf(expected, sizeof expected, "%02X%02X%02X", 'a' ^ 'k', 'b' ^ '2', 'c' ^ 'k');
    EXPECT_STREQ(hex, expected);
    char text[64];
    xor_scramble_decode(hex, "k2", text, sizeof text);
    EXPECT_STREQ(text, "abc");

    // Five bytes hold two digit pairs and the NUL, so just the first two characters of the text
    // are encoded.
    char small[5];
    xor_scramble_encode("abcdef", "k", small, sizeof small);
    EXPECT_EQ(std::strlen(small), 4u);  // whole digit pairs only, within its size

    assert_capture asserts;
    xor_scramble_encode("abc", "", hex, sizeof hex);
    EXPECT_STREQ(hex, "");
    EXPECT_EQ(asserts.records(), 1);
}

}  // namespace
