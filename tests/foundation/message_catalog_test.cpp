/*
 * Writes catalog files into a temporary program directory and checks what the loader accepts, what
 * it refuses and what lookups return afterwards. Test data goes from a catalog_bytes object
 * through its CRC envelope to etvn.msg, and from there into the catalog tables. Those tables and
 * the product number belong to the process, so the fixture unloads around each test and sets the
 * product before loading. Refused files run as parameters of one shared test.
 */
#include "foundation/message_catalog.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/crc.h"
#include "foundation/marshal.h"
#include "foundation/process_info.h"
#include "temp_home.h"

namespace {

using bytes = std::vector<u8>;

struct row {
    u32 index;
    std::string text;
    u8 show;
};

// A catalog file laid out byte by byte, independent of the writer code.
struct catalog_bytes {
    std::string identity = process_info_get_identity_text();
    bytes signature = bytes(process_info_get_signature(0), process_info_get_signature(0) + 4);
    u8 type = 4;
    std::vector<row> rows;
    // When set, count is written in place of the real number of rows, so a header can disagree
    // with the rows behind it.
    bool count_override = false;
    u32 count = 0;

    // The order is identity, signature, type, row count, then number, text and show byte for each
    // row. Tests that damage single bytes depend on this order.
    bytes content() const {
        bytes out;
        auto put_u32 = [&out](u32 v) {
            u8 b[4];
            marshal_put_u32(v, b);
            out.insert(out.end(), b, b + 4);
        };
        auto put_string = [&out](const std::string& s) {
            // A string field takes three bytes more than its text: two in front and the NUL at the
            // end. "six" therefore takes 6 bytes.
            bytes field(s.size() + 3);
            marshal_put_string(s.c_str(), field.data(), static_cast<u32>(field.size()));
            out.insert(out.end(), field.begin(), field.end());
        };
        put_string(identity);
        out.insert(out.end(), signature.begin(), signature.end());
        out.push_back(type);
        put_u32(count_override ? count : static_cast<u32>(rows.size()));
        for (const row& r : rows) {
            put_u32(r.index);
            put_string(r.text);
            out.push_back(r.show);
        }
        return out;
    }
    // The content behind its CRC envelope.
    bytes file() const { return with_crc(content()); }
    // The CRC covers only the body and goes into the four bytes before it. Sealing a damaged body
    // again here gives it a matching CRC, so the loader gets past that check and meets the damage
    // itself.
    static bytes with_crc(const bytes& body) {
        CRC_desc* crc = crc_create();
        if (!body.empty()) crc_update(crc, body.data(), static_cast<u32>(body.size()));
        bytes out(4);
        crc_put_file_bytes(crc_get(crc), out.data());
        crc_destroy(crc);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
};

class Catalog : public ::testing::Test {
protected:
    // Unloading first drops rows that another test in the process may have left. Product 2 must be
    // set before a load because the product decides which file is opened; here that is etvn.msg.
    void SetUp() override {
        message_catalog_unload();
        process_info_set_product(2);
        ASSERT_TRUE(program_dir.ok());
        home = program_dir.path();
    }
    void TearDown() override {
        message_catalog_unload();
    }
    tvn_rc load(const bytes& file_bytes) {
        write(file_bytes);
        return message_catalog_load(error, sizeof error);
    }
    // Returns void because ASSERT_NE can only be used in a function without a result.
    void write(const bytes& file_bytes) {
        std::FILE* f = std::fopen((home + "/etvn.msg").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (!file_bytes.empty()) std::fwrite(file_bytes.data(), 1, file_bytes.size(), f);
        std::fclose(f);
    }
    TempHome program_dir;
    std::string home;
    // The starting text shows whether the loader wrote here: success must leave an empty string,
    // failure its message.
    char error[200] = "unset";
};

TEST_F(Catalog, LoadsRowsAndStripsPercentZeroFromDisplayTexts) {
    catalog_bytes c;
    // In "a%0b%0\n\nc" the first "%0" has no line feed after it and simply disappears. The second
    // takes one of the two line feeds with it, leaving "ab\nc". The raw row keeps its marks.
    c.rows = {{4, "078", 0},
              {10, "first%0\nsecond", 1},
              {11, "ends here%0", 0},
              {12, "plain text", 1},
              {13, "a%0b%0\n\nc", 0}};
    ASSERT_EQ(load(c.file()), TVN_RC_OKAY);
    EXPECT_STREQ(error, "");
    EXPECT_TRUE(message_catalog_is_loaded());
    EXPECT_STREQ(message_catalog_get_text(10), "firstsecond");
    EXPECT_STREQ(message_catalog_get_text(11), "ends here");
    EXPECT_STREQ(message_catalog_get_text(13), "ab\nc");  // one line feed per "%0"
    ASSERT_NE(message_catalog_find_raw(10), nullptr);
    EXPECT_STREQ(message_catalog_find_raw(10)->text, "first%0\nsecond");
    EXPECT_EQ(message_catalog_find_raw(10)->show_id, 1);
    // A text without "%0" is shared by both tables.
    EXPECT_EQ(message_catalog_get_text(12), message_catalog_find_raw(12)->text);
}

TEST_F(Catalog, NumbersOutsideTheTableAreNotFound) {
    catalog_bytes c;
    c.rows = {{4, "078", 0}, {7, "seven", 0}, {9, "nine", 0}};
    ASSERT_EQ(load(c.file()), TVN_RC_OKAY);
    // These numbers lie below the first row, in the gaps, just past the last row and around the
    // signed and unsigned 32-bit limits, where a lookup computing an offset could wrap.
    for (u32 missing : {0u, 3u, 5u, 8u, 10u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
        EXPECT_STREQ(message_catalog_get_text(missing), "TVN0000") << missing;
        EXPECT_EQ(message_catalog_find_raw(missing), nullptr) << missing;
    }
    EXPECT_STREQ(message_catalog_get_text(4), "078");
    EXPECT_STREQ(message_catalog_get_text(9), "nine");
}

// A count of zero is a valid file, so the load succeeds. The build check needs message 4 and
// reports failure without it.
TEST_F(Catalog, EmptyCatalogLoadsButFailsTheBuildCheck) {
    catalog_bytes c;
    ASSERT_EQ(load(c.file()), TVN_RC_OKAY);
    EXPECT_STREQ(message_catalog_get_text(4), "TVN0000");
    char buffer[200];
    EXPECT_EQ(message_catalog_check_file(buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "TVN0002E: Message file ETVN.MSG not found.");
}

TEST_F(Catalog, BuildCheckComparesMessageFourWithProgramBuild) {
    // The old text proves that a successful check empties the buffer instead of leaving it alone.
    char buffer[200] = "stale";
    catalog_bytes c;
    c.rows = {{4, "078", 0}};
    ASSERT_EQ(load(c.file()), TVN_RC_OKAY);
    EXPECT_EQ(message_catalog_check_file(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");

    // The second load replaces the first without an unload between them. Even with a message 5
    // that has places for both builds, the mismatch gives the fixed TVN0002E text.
    c.rows = {{4, "077", 0}, {5, "catalog %1 program %2", 1}};
    ASSERT_EQ(load(c.file()), TVN_RC_OKAY);
    EXPECT_EQ(message_catalog_check_file(buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "TVN0002E: Message file ETVN.MSG not found.");
}

TEST_F(Catalog, NothingIsLoadedBeforeALoad) {
    EXPECT_FALSE(message_catalog_is_loaded());
    EXPECT_STREQ(message_catalog_get_text(4), "TVN0000");
    EXPECT_EQ(message_catalog_find_raw(4), nullptr);
}

// Catalogs the loader must refuse: the load fails with the file's name in the error
// text, and nothing of it stays loaded.
struct refused {
    const char* what;
    bytes file;
    tvn_rc rc;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// file's bytes.
void PrintTo(const refused& c, std::ostream* os) { *os << c.what; }


bytes cut(bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

// Every case except the empty file starts from the same good catalog and changes one thing, so a
// refusal points to that change. The list is built when the tests are registered, before a fixture
// has set the product.
std::vector<refused> refused_catalogs() {
    catalog_bytes good;
    good.rows = {{4, "078", 0}, {6, "six", 1}};
    std::vector<refused> out;

    bytes wrong_crc = good.file();
    // The last byte belongs to the body, not to the stored CRC, so the CRC no longer matches.
    wrong_crc.back() ^= 1;
    out.push_back({"WrongCrc", wrong_crc, TVN_RC_ERROR});
    out.push_back({"CutFile", cut(good.file(), good.file().size() - 3), TVN_RC_ERROR});
    out.push_back({"EmptyFile", {}, TVN_RC_ERROR});

    catalog_bytes t = good;
    t.type = 3;
    out.push_back({"WrongType", t.file(), TVN_RC_ERROR});
    catalog_bytes foreign = good;
    // Changing one bit keeps the identity's length, so the fields behind it stay in place.
    foreign.identity[0] ^= 0x20;
    out.push_back({"ForeignIdentity", foreign.file(), TVN_RC_ERROR});
    catalog_bytes sig = good;
    sig.signature[3] ^= 1;
    out.push_back({"WrongSignature", sig.file(), TVN_RC_ERROR});

    // Sound CRC, but the content ends before its count of rows.
    out.push_back({"RowsMissing", catalog_bytes::with_crc(cut(good.content(), good.content().size() - 1)),
                   TVN_RC_ERROR});
    catalog_bytes huge = good;
    huge.count_override = true;
    // The header claims 4,294,967,295 rows while two follow, so the loader must stop at the end of
    // the content.
    huge.count = 0xFFFFFFFF;
    out.push_back({"CountBeyondFile", huge.file(), TVN_RC_ERROR});

    bytes no_nul = good.content();
    no_nul[no_nul.size() - 2] = 'x';  // the NUL of "six"
    out.push_back({"TextWithoutNul", catalog_bytes::with_crc(no_nul), TVN_RC_ERROR});

    // Numbers must strictly rise: 6 after 6 is refused just like 6 after 9. Order errors return a
    // protocol error, unlike the damaged files above.
    catalog_bytes same = good;
    same.rows = {{4, "078", 0}, {6, "a", 0}, {6, "b", 0}};
    out.push_back({"RepeatedNumber", same.file(), TVN_RC_PROTOCOL_ERROR});
    catalog_bytes down = good;
    down.rows = {{4, "078", 0}, {9, "a", 0}, {6, "b", 0}};
    out.push_back({"DescendingNumber", down.file(), TVN_RC_PROTOCOL_ERROR});
    return out;
}

class CatalogRefused : public Catalog, public ::testing::WithParamInterface<refused> {};

TEST_P(CatalogRefused, LoadFailsNamingTheFileAndLeavesNothingLoaded) {
    EXPECT_EQ(load(GetParam().file), GetParam().rc);
    EXPECT_STREQ(error, "ERROR: load of message file (etvn.msg) failed.\n");
    EXPECT_FALSE(message_catalog_is_loaded());
    EXPECT_STREQ(message_catalog_get_text(4), "TVN0000");
    // Row 6 is in most of these files, and some fail only after earlier rows could be read, so
    // this also catches a partly filled table.
    EXPECT_EQ(message_catalog_find_raw(6), nullptr);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Files, CatalogRefused, ::testing::ValuesIn(refused_catalogs()),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(Catalog, MissingFileIsFileError) {
    // The temporary directory is new and this test writes nothing into it, so there is no file to
    // open.
    EXPECT_EQ(message_catalog_load(error, sizeof error), TVN_RC_FILE_ERROR);
    EXPECT_STREQ(error, "ERROR: load of message file (etvn.msg) failed.\n");
}

TEST_F(Catalog, UnknownProductKindChoosesNoFile) {
    // No file belongs to this product number, so the error names the number instead of a file.
    process_info_set_product(10);
    EXPECT_NE(message_catalog_load(error, sizeof error), TVN_RC_OKAY);
    EXPECT_STREQ(error, "ERROR: load of message file for product type 10 failed.\n");
    EXPECT_FALSE(message_catalog_is_loaded());
}

TEST_F(Catalog, TestRowsMustAscend) {
    // The casts are needed because the entry's text is a plain char pointer. 3 after 4 is refused
    // and loads nothing; raising it to 5 makes the same array acceptable.
    message_entry rows[] = {{4, const_cast<char*>("078"), 0}, {3, const_cast<char*>("x"), 0}};
    EXPECT_NE(message_catalog_load_rows(rows, 2), TVN_RC_OKAY);
    EXPECT_FALSE(message_catalog_is_loaded());
    rows[1].index = 5;
    ASSERT_EQ(message_catalog_load_rows(rows, 2), TVN_RC_OKAY);
    EXPECT_STREQ(message_catalog_get_text(5), "x");
}

}  // namespace
