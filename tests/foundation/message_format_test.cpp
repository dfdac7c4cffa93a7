/*
 * Tests the path from a printf-like format and typed arguments to a finished message. The parser
 * turns arguments into replacement texts inside a caller's buffer, and the text function puts them
 * into the %1, %2 places of a catalog row; message_format does both in one call. The fixture loads
 * a small fixed catalog before each test and empties it afterwards, because the catalog is shared
 * by the process. It also records assertions, so tests can tell a silent result from a reported
 * one.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "assert_capture.h"
#include "foundation/message_catalog.h"
#include "foundation/message_format.h"

namespace {

// These are arrays rather than pointers to literals because a message_entry holds a non-const char
// pointer.
char t_two[] = "Value %1 and %2";
char t_missing[] = "Only %1 here %2";
char t_nolf[] = "No line feed%0";
char t_lone[] = "Lone percent %";
char t_mid[] = "First%0\nSecond";
char t_proto[] = "TCP%0";
char t_shown[] = "Bad thing %1";
char t_long[] = "0123456789012345678901234567890123456789";
char t_shown_small[] = "x";

// Rows must stay in rising order or the load is refused. The last field decides whether the
// message number is printed in front of the text.
const message_entry ROWS[] = {
    {7, t_shown_small, 1},  {100, t_shown, 1}, {101, t_two, 0},   {102, t_missing, 0},
    {103, t_nolf, 0},       {104, t_lone, 0},  {105, t_mid, 0},   {106, t_long, 0},
    {5471, t_proto, 0},     {9999, t_shown_small, 1},
};

class MessageFormat : public ::testing::Test {
protected:
    void SetUp() override { (void)message_catalog_load_rows(ROWS, sizeof ROWS / sizeof ROWS[0]); }
    void TearDown() override { (void)message_catalog_load_rows(nullptr, 0); }
    assert_capture asserts;
};

// Runs the parser and copies its results into strings. The copies are needed because the
// replacement pointers point into the local buffer, which is gone after the return.
std::vector<std::string> parse(const char* format, const std::vector<message_arg>& args,
                               u32 size = 500) {
    std::vector<char> buffer(size);
    char* repl[MSG_MAX_REPLACEMENTS] = {};
    // The parser must overwrite this value even when it refuses the format. A leftover 99 would
    // send the loop below past the end of repl.
    u32 count = 99;
    message_format_parse_replacements(format, args.data(), static_cast<u32>(args.size()), repl, &count,
                                      buffer.data(), size);
    std::vector<std::string> out;
    for (u32 i = 0; i < count; ++i) out.emplace_back(repl[i]);
    return out;
}

// Also checks for every caller that the returned length equals the text's length without its NUL.
std::string text(u32 index, std::vector<const char*> repl, u32 size = 500) {
    std::vector<char> out(size);
    u32 n = message_format_text(index, out.data(), size, const_cast<char* const*>(repl.data()),
                                static_cast<u32>(repl.size()));
    EXPECT_EQ(n, std::strlen(out.data()));
    return out.data();
}

struct kind_case {
    const char* format;
    std::vector<message_arg> args;
    std::vector<std::string> expected;
};

TEST_F(MessageFormat, ReplacementKindsPrintTheirArgument) {
    // Some results need working out. %hd keeps the low 16 bits, so 70000 - 65536 gives 4464.
    // "%12," puts three blanks before the nine characters of "1,234,567", while "%-12," adds no
    // padding. "%l," prints without grouping. %m inserts another catalog message: 5471 gives
    // "TCP", and 100 gives its numbered text with its own %1 still unfilled.
    const kind_case cases[] = {
        {"%d", {-5}, {"-5"}},
        {"%u", {-1}, {"4294967295"}},
        {"%x %X %o", {255, 255, 8}, {"ff", "FF", "10"}},
        {"%05d %-4d %+d", {42, 7, 3}, {"00042", "7   ", "+3"}},
        {"%#x", {255}, {"0xff"}},
        {"%hd %hu", {70000, -1}, {"4464", "65535"}},
        {"%lu %ld", {u64{5000000000ULL}, i64{-7}}, {"5000000000", "-7"}},
        {"%.2f %e %Lf", {3.14159, 1.5, 2.0}, {"3.14", "1.500000e+00", "2.000000"}},
        {"%c", {65}, {"A"}},
        {"%s %-5s %.2s", {"abc", "ab", "xyz"}, {"abc", "ab   ", "xy"}},
        {"%,", {1000}, {"1,000"}},
        {"%,", {0}, {"0"}},
        {"%,", {4294967295u}, {"4,294,967,295"}},
        {"%, %,", {999, 1234567}, {"999", "1,234,567"}},
        {"%12,", {1234567}, {"   1,234,567"}},
        {"%-12,", {1000}, {"1,000"}},
        {"%l,", {1000}, {"1000"}},
        {"%m", {5471}, {"TCP"}},
        {"%-12m %d", {5471, 9}, {"TCP         ", "9"}},
        {"%m", {100}, {"TVN0100: Bad thing %1\n"}},
        {"%s  %s", {"a", "b"}, {"a", "b"}},
    };
    for (const kind_case& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(parse(c.format, c.args), c.expected);
    }
    int x = 0;
    auto pointer = parse("%p", {static_cast<const void*>(&x)});
    ASSERT_EQ(pointer.size(), 1u);
    // The printed form of a pointer depends on the platform, so only its presence is checked.
    EXPECT_FALSE(pointer[0].empty());
    EXPECT_EQ(asserts.records(), 0);
}

// A token the parser refuses, or an argument whose type does not fit it, gives
// an empty replacement and an assertion record, never a guess at the value.
TEST_F(MessageFormat, MismatchedOrBadTokensGiveEmptyReplacements) {
    // Values are checked as well as types: 5000000000 is above the 32-bit limit of 4294967295, so
    // %u refuses it instead of cutting it down. A conversion without an argument is refused too.
    const kind_case cases[] = {
        {"%d", {"text"}, {""}},
        {"%s", {5}, {""}},
        {"%f", {1}, {""}},
        {"%u", {u64{5000000000ULL}}, {""}},
        {"%,", {i64{-5000000000LL}}, {""}},
        {"%p", {3}, {""}},
        {"%d", {}, {""}},
        {"%C %d", {7}, {"", "7"}},  // no argument consumed by the unsupported kind
        {"%q %d", {7}, {"", "7"}},
        {"%*d %d", {7}, {"", "7"}},
        {"%0d", {7}, {""}},
        {"%du", {7}, {""}},
        {"%l", {7}, {""}},
        {"%.*f", {1.0}, {""}},
    };
    for (const kind_case& c : cases) {
        SCOPED_TRACE(c.format);
        // The record count grows through the whole test, so each case is compared with the count
        // just before it.
        int before = asserts.records();
        EXPECT_EQ(parse(c.format, c.args), c.expected);
        EXPECT_GT(asserts.records(), before);
    }
}

TEST_F(MessageFormat, FormatSpecGivesWidthAndKind) {
    struct spec_case {
        const char* token;
        bool ok;
        u32 width;
        message_repl_type kind;
    };
    // The width is the room to reserve, not just the number in the token. A blank or plus flag
    // adds one, so "% 5d" gives 6 and "%+3d" gives 4. The # of "%#x" adds two for "0x". A minus
    // adds nothing and a precision is not counted, so "%.20s" gives 0.
    const spec_case cases[] = {
        {"%d", true, 0, MSG_REPL_INT},          {"%-12m", true, 12, MSG_REPL_MESSAGE},
        {"% 5d", true, 6, MSG_REPL_INT},        {"%#x", true, 2, MSG_REPL_INT},
        {"%+3d", true, 4, MSG_REPL_INT},        {"%08.3f", true, 8, MSG_REPL_DOUBLE},
        {"%.20s", true, 0, MSG_REPL_TEXT},      {"%lu", true, 0, MSG_REPL_LONG},
        {"%ld", true, 0, MSG_REPL_LONG},        {"%l,", true, 0, MSG_REPL_LONG},
        {"%,", true, 0, MSG_REPL_THOUSANDS},    {"%hd", true, 0, MSG_REPL_SHORT},
        {"%Lf", true, 0, MSG_REPL_LONG_DOUBLE}, {"%p", true, 0, MSG_REPL_POINTER},
        {"%c", true, 0, MSG_REPL_CHAR},         {"%C", true, 0, MSG_REPL_WIDE_CHAR},
        {"d", false, 0, MSG_REPL_NONE},         {"%*d", false, 0, MSG_REPL_NONE},
        {"%0d", false, 0, MSG_REPL_NONE},       {"%n", false, 0, MSG_REPL_NONE},
        {"%%", false, 0, MSG_REPL_NONE},        {"%du", false, 0, MSG_REPL_NONE},
        {"%", false, 0, MSG_REPL_NONE},
    };
    for (const spec_case& c : cases) {
        SCOPED_TRACE(c.token);
        // Both start with values that a refused token must not return as its kind: the parser has
        // to set NONE itself. The width is compared only for accepted tokens.
        u32 width = 99;
        message_repl_type kind = MSG_REPL_MESSAGE;
        EXPECT_EQ(message_format_parse_spec(c.token, &width, &kind), c.ok);
        EXPECT_EQ(kind, c.kind);
        if (c.ok) {
            EXPECT_EQ(width, c.width);
        }
    }
}

TEST_F(MessageFormat, CatalogTextRules) {
    struct text_case {
        u32 index;
        std::vector<const char*> repl;
        std::string expected;
    };
    // A line feed is added unless the text has "%0". With one replacement, a missing second one
    // prints ***error***; with none at all, the %1 and %2 marks stay as they are. Number 42 is not
    // in the rows and gets the not-found text.
    const text_case cases[] = {
        {101, {"a", "b"}, "Value a and b\n"},
        {102, {"one"}, "Only one here ***error***\n"},
        {101, {}, "Value %1 and %2\n"},
        {103, {}, "No line feed"},
        {104, {}, "Lone percent %\n"},
        {105, {}, "FirstSecond"},
        {100, {"x"}, "TVN0100: Bad thing x\n"},
        {7, {}, "TVN0007: x\n"},
        {9999, {}, "TVN9999: x\n"},
        {42, {},
         "TVN0042: Message not found.  Check your product documentation and/or contact Orvo "
         "Customer Support.\n"},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(text(c.index, c.repl), c.expected);
    }
    EXPECT_EQ(asserts.records(), 0);
}

// The full sentence does not fit in 50 bytes, so only the number is given. "TVN0042" needs seven
// characters and a NUL: size 8 is just enough, and size 7 gives an empty text.
TEST_F(MessageFormat, NotFoundTextShrinksToFit) {
    EXPECT_EQ(text(42, {}, 50), "TVN0042");
    EXPECT_EQ(text(42, {}, 8), "TVN0042");
    EXPECT_EQ(text(42, {}, 7), "");
    EXPECT_EQ(text(42, {}, 5), "");
}

TEST_F(MessageFormat, OutputIsCutToItsSizeWithAnAssertion) {
    char out[16];
    std::memset(out, 'Z', sizeof out);
    // Row 106 has 40 digits. A size of 10 leaves room for nine of them and the NUL, and out[10],
    // the first byte beyond that size, must keep its 'Z'.
    u32 n = message_format_text(106, out, 10, nullptr, 0);
    EXPECT_EQ(n, 9u);
    EXPECT_STREQ(out, "012345678");
    EXPECT_EQ(out[10], 'Z');
    EXPECT_TRUE(asserts.failed("out_offset<buffer_size-1"));

    const char* big[] = {"a-very-long-replacement-text", "b"};
    // Cutting can also happen inside a replacement: size 12 leaves 11 characters, six for "Value "
    // and five of the long text.
    std::string cut = text(101, {big[0], big[1]}, 12);
    EXPECT_EQ(cut, "Value a-ver");
}

TEST_F(MessageFormat, LongTextFillsBufferAndEndsInDots) {
    std::string long_text(600, 'q');
    // The 500-byte buffer is filled by 496 letters, three dots and the NUL. Nothing is left for
    // %d, so the count stops at one.
    auto got = parse("%s %d", {long_text.c_str(), 5});
    ASSERT_EQ(got.size(), 1u);  // the later conversion gets no replacement
    EXPECT_EQ(got[0].size(), 499u);
    EXPECT_EQ(got[0].substr(496), "...");
    EXPECT_EQ(got[0].substr(0, 496), std::string(496, 'q'));

    char out[600];
    // The same shortage inside message_format shows up in the final text: the second place has no
    // replacement and prints ***error***.
    message_format(101, out, sizeof out, "%s %d", long_text.c_str(), 5);
    EXPECT_NE(std::string(out).find("q... and ***error***\n"), std::string::npos);
}

TEST_F(MessageFormat, ReplacementsBeyondNineAreRefused) {
    // There are only nine places, %1 to %9. The tenth conversion is dropped with an assertion, and
    // the nine before it stay valid.
    auto got = parse("%d %d %d %d %d %d %d %d %d %d", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9"}));
    EXPECT_TRUE(asserts.failed("replacement_count <= MSG_MAX_REPLACEMENTS"));

    // A format of 100 characters does not fit the parser's own copy. It is refused whole, as is a
    // null format, and neither gives a replacement.
    std::string too_long(100, 's');
    too_long[0] = '%';
    EXPECT_TRUE(parse(too_long.c_str(), {"x"}).empty());
    EXPECT_TRUE(asserts.failed("strlen(format) < sizeof(format_copy)"));
    EXPECT_TRUE(parse(nullptr, {"x"}).empty());
}

// Whatever the format, arguments and buffer size, nothing is written past the
// buffer and every replacement is a NUL-terminated text inside it.
TEST_F(MessageFormat, NeverWritesPastTheReplacementBuffer) {
    // The formats mix long texts, padding far wider than the buffer and conversions whose argument
    // has the wrong type, so the refusal path is also tried at every small size.
    const char* formats[] = {"%s %d", "%-30m %s", "%12, %s %lu", "%d %d %d %d %d %d %d %d %d",
                             "%.3f %c %hd", "%99999d %s", "%-99999s %d", "%m %m %m"};
    const std::vector<message_arg> args = {"abcdefghij", 5471, 123456, "tail", 7, 8, 9, 10, 11};
    for (const char* f : formats) {
        for (u32 size = 1; size < 48; ++size) {
            SCOPED_TRACE(std::string(f) + " size " + std::to_string(size));
            // Eight guard bytes follow the size told to the parser. A change in any of them means
            // it wrote too far.
            std::vector<char> buffer(size + 8, '#');
            char* repl[MSG_MAX_REPLACEMENTS] = {};
            u32 count = 0;
            message_format_parse_replacements(f, args.data(), static_cast<u32>(args.size()), repl, &count,
                                              buffer.data(), size);
            for (u32 g = size; g < size + 8; ++g) ASSERT_EQ(buffer[g], '#');
            ASSERT_LE(count, MSG_MAX_REPLACEMENTS);
            for (u32 i = 0; i < count; ++i) {
                ASSERT_GE(repl[i], buffer.data());
                ASSERT_LT(repl[i], buffer.data() + size);
                // The search runs from the replacement to the end of the allowed size, so a NUL
                // found only in the guard bytes would not count.
                ASSERT_NE(std::memchr(repl[i], '\0', buffer.data() + size - repl[i]), nullptr);
            }
        }
    }
}

TEST_F(MessageFormat, FormatFillsCatalogTextFromArguments) {
    char out[100];
    u32 n = message_format(101, out, sizeof out, "%, %s", 1000, "left");
    EXPECT_STREQ(out, "Value 1,000 and left\n");
    EXPECT_EQ(n, std::strlen(out));
    // A null format supplies no replacements, so the catalog text keeps its place marks.
    message_format(101, out, sizeof out, nullptr);
    EXPECT_STREQ(out, "Value %1 and %2\n");
}

TEST_F(MessageFormat, PrintfRulesAreTypeChecked) {
    char out[64];
    // The temporary list lives until the end of the full expression, so its data pointer is valid
    // during the call. The result counts 12 characters of "caller line:", two digits and the line
    // feed.
    EXPECT_EQ(message_format_printf_v(out, sizeof out, "caller line:%d\n", message_arg_make_list(77).data(), 1), 15u);
    EXPECT_STREQ(out, "caller line:77\n");
    auto args = message_arg_make_list("x", 3.5, 9);
    // "%%" prints one percent sign and takes no argument, so three arguments serve the other three
    // conversions.
    message_format_printf_v(out, sizeof out, "100%% %s=%.1f %-3d|", args.data(), 3);
    EXPECT_STREQ(out, "100% x=3.5 9  |");
    int before = asserts.records();
    auto wrong = message_arg_make_list(5, 6);
    // %s takes the 5 and refuses its type, giving nothing between the brackets. %n is refused
    // without taking an argument, so %d still gets the 6.
    message_format_printf_v(out, sizeof out, "[%s][%n][%d]", wrong.data(), 2);
    EXPECT_STREQ(out, "[][][6]");
    EXPECT_GT(asserts.records(), before);
    // A size of 4 holds three characters and the NUL, so the output is cut to "abc".
    message_format_printf_v(out, 4, "%s", message_arg_make_list("abcdef").data(), 1);
    EXPECT_STREQ(out, "abc");
}

}  // namespace
