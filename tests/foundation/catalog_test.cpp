// The shipped catalog against the numbers the code uses: loads the built
// etvn.msg through the real reader and checks that every listed number has a
// text whose form fits how the code uses it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "foundation/message_catalog.h"
#include "foundation/message_numbers.h"
#include "foundation/process_info.h"

namespace {

// The highest %1..%9 a text refers to; "%%" is not special to the formatter,
// so every '%' followed by a digit counts.
int highest_replacement(const std::string& text) {
    int highest = 0;
    for (size_t i = 0; i + 1 < text.size(); ++i)
        if (text[i] == '%' && text[i + 1] >= '1' && text[i + 1] <= '9')
            highest = std::max(highest, text[i + 1] - '0');
    return highest;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class ShippedCatalog : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("ENDPOINT_HOME", ETVN_STAGE_DIR, 1);
        process_info_set_product(2);
        char error[200] = "untouched";
        load_rc = message_catalog_load(error, sizeof error);
        load_error = error;
    }
    static void TearDownTestSuite() { message_catalog_unload(); }

    void SetUp() override {
        // The link stand-in answers every lookup with "not found"; these checks
        // need the real reader.
        if (std::filesystem::exists(std::string(ETVN_SOURCE_DIR) + "/foundation/stub_msgfile.cpp"))
            GTEST_SKIP() << "the catalog reader is still a link stand-in";
        ASSERT_EQ(load_rc, TVN_RC_OKAY) << load_error;
    }

    static inline tvn_rc load_rc = TVN_RC_ERROR;
    static inline std::string load_error;
};

TEST_F(ShippedCatalog, LoadsAndBelongsToTheProgramBuild) {
    EXPECT_EQ(load_error, "");
    EXPECT_STREQ(message_catalog_get_text(MSG_CATALOG_BUILD), "078");
    char buffer[200] = "untouched";
    EXPECT_EQ(message_catalog_check_file(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");
}

TEST_F(ShippedCatalog, EveryListedNumberHasATextOfItsForm) {
    for (const message_catalog_entry& e : message_catalog_entries) {
        SCOPED_TRACE("message " + std::to_string(e.number));
        const message_entry* row = message_catalog_find_raw(e.number);
        if (row == nullptr || row->text == nullptr) {
            ADD_FAILURE() << "no text";
            continue;
        }
        const std::string text = row->text;
        EXPECT_FALSE(text.empty());
        EXPECT_TRUE(std::all_of(text.begin(), text.end(),
                                [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
        // A text that names more replacements than its callers pass shows
        // "***error***" where the operator expects a value.
        EXPECT_LE(highest_replacement(text), e.replacements) << text;
        EXPECT_EQ(row->show_id != 0, e.use == message_use::message) << text;
        if (e.use == message_use::piece) {
            // Without "%0" the formatter appends a line feed, which would break
            // the line (an audit record, a file name) the piece is inserted into.
            EXPECT_TRUE(text.size() >= 2 && text.ends_with("%0")) << text;
        }
    }
}

TEST_F(ShippedCatalog, SettingsWordsAreSingleDistinctTokens) {
    // The parser compares whole tokens without regard to case, and the first
    // of two equal keywords silently hides the other.
    const std::regex token("[A-Za-z0-9_]+");
    std::map<std::string, u32> seen;
    for (const message_catalog_entry& e : message_catalog_entries) {
        if (e.use != message_use::word) continue;
        SCOPED_TRACE("message " + std::to_string(e.number));
        const std::string word = message_catalog_get_text(e.number);
        EXPECT_TRUE(std::regex_match(word, token)) << "'" << word << "'";
        auto [it, fresh] = seen.emplace(upper(word), e.number);
        EXPECT_TRUE(fresh) << word << " is also message " << it->second;
    }
    EXPECT_EQ(upper(message_catalog_get_text(MSG_WORD_TCP)), "TCP");
}

// A constant added to message_numbers.h but not to message_catalog_entries would escape
// every check above, so the header itself is read back.
TEST(MessageNumbers, EveryConstantIsListedOnceInAscendingOrder) {
    std::ifstream header(std::string(ETVN_SOURCE_DIR) + "/foundation/message_numbers.h");
    ASSERT_TRUE(header.good());
    const std::regex constant(R"(^inline constexpr u32 (MSG_[A-Z0-9_]+) = (\d+);)");
    std::set<u32> listed;
    u32 previous = 0;
    for (const message_catalog_entry& e : message_catalog_entries) {
        EXPECT_GT(e.number, previous) << "entries must be unique and ascending";
        previous = e.number;
        listed.insert(e.number);
    }
    int constants = 0;
    std::string line;
    while (std::getline(header, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, constant)) continue;
        ++constants;
        const std::string name = m[1];
        // A base is listed through its offsets; some bases have no text of their own.
        if (name.ends_with("_BASE")) continue;
        EXPECT_TRUE(listed.count(static_cast<u32>(std::stoul(m[2])))) << name;
    }
    EXPECT_GT(constants, 100);
}

}  // namespace
