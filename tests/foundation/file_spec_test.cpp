/*
 * Checks how a file specification holds one text and splits it into a folder and a file name.
 * Tests set the text whole or by parts, then read back the text, the parts and the flags that tell
 * whether only one part is present. The checked setter refuses parts that are too long and leaves
 * the old text alone, while the plain setter cuts the text. Further tests cover extensions, the
 * process-wide counter behind temporary names, and the size and time of a file on disk.
 */
#include "foundation/file_spec.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <memory>
#include <string>

#include "foundation/message_numbers.h"
#include "foundation/status.h"
#include "scratch_dir.h"
#include "temp_home.h"

namespace {

// Lets unique_ptr free a specification with its own destroy function, also when a failed assertion
// leaves the test early.
struct spec_deleter {
    void operator()(filespec_desc* s) const { file_spec_destroy(s); }
};
using spec_ptr = std::unique_ptr<filespec_desc, spec_deleter>;

// Without a text the specification stays as created, which differs from setting an empty string.
// Tests of the flags start from that state.
spec_ptr make_spec(const char* text = nullptr) {
    spec_ptr s(file_spec_create());
    if (s && text != nullptr) file_spec_set(s.get(), text);
    return s;
}

// Copies the folder part into a buffer large enough that the getter's cutting does not disturb the
// comparison.
std::string path_of(const filespec_desc* s) {
    char b[FILE_SPEC_BUFFER_SIZE];
    file_spec_get_path(s, b, sizeof b);
    return b;
}

std::string filename_of(filespec_desc* s) {
    char b[FILE_SPEC_BUFFER_SIZE];
    file_spec_get_filename(s, b, sizeof b);
    return b;
}

// One text for the checked setter; the first member names the case in the test output.
struct checked_case {
    const char* what;
    std::string text;
    bool accepted;
};
void PrintTo(const checked_case& c, std::ostream* os) { *os << c.what; }


class FileSpecChecked : public ::testing::TestWithParam<checked_case> {
protected:
    TempHome home;
};

TEST_P(FileSpecChecked, EnforcesPartAndTotalLimits) {
    // The earlier text "keep" makes it visible whether a refused call has touched the
    // specification.
    spec_ptr s = make_spec("keep");
    status_desc* status = status_create();
    status_set_location(status, STATUS_LOCATION_CLIENT);
    tvn_rc rc = file_spec_set_checked(s.get(), GetParam().text.c_str(), status);
    if (GetParam().accepted) {
        EXPECT_EQ(rc, TVN_RC_OKAY);
        EXPECT_EQ(file_spec_get(s.get()), GetParam().text);
    } else {
        EXPECT_EQ(rc, TVN_RC_INVALID_VALUE);
        EXPECT_EQ(status->primary.index, MSG_FILESPEC_TOO_LONG);
        // The primary message gives the reason and the advanced message carries the rejected text.
        EXPECT_EQ(status->advanced.index, MSG_FILE_NAME);
        ASSERT_GE(status->advanced.repl_count, 1u);
        // The rejected text is reported (up to the replacement buffer's room).
        EXPECT_EQ(std::string(status->advanced.replacements[0]), GetParam().text);
        EXPECT_STREQ(file_spec_get(s.get()), "keep");
    }
    status_destroy(status);
}

// Builds a part of an exact length for the limit cases.
std::string n(std::size_t count, char c = 'a') { return std::string(count, c); }

// Each part may have 300 characters, and the folder's count includes its separator: 299 letters
// and "/" are accepted, 300 letters and "/" are not. Both parts at their limit make 600. The limit
// applies to the parts, so a folder of 5 characters does not excuse a name of 301.
INSTANTIATE_TEST_SUITE_P(
    Limits, FileSpecChecked,
    ::testing::Values(checked_case{"Name300", n(300), true}, checked_case{"Name301", n(301), false},
                      checked_case{"ShortFolderName298", "dir/" + n(298), true},
                      checked_case{"Folder300", n(299, 'd') + "/" + "x", true},
                      checked_case{"Folder301", n(300, 'd') + "/" + "x", false},
                      checked_case{"Total600", n(299, 'd') + "/" + n(300), true},
                      checked_case{"BothParts301", n(300, 'd') + "/" + n(301), false},
                      checked_case{"Name301InFolder", "/tmp/" + n(301), false}),
    [](const auto& info) { return std::string(info.param.what); });

// Assertion records go to the program directory: give each test its own.
class FileSpec : public ::testing::Test {
protected:
    TempHome home;
};

TEST_F(FileSpec, PlainSetterKeepsAtMost601Characters) {
    spec_ptr s = make_spec();
    // One more than the 600 that the checked setter can accept, and still kept whole.
    std::string t601 = n(601);
    file_spec_set(s.get(), t601.c_str());
    EXPECT_EQ(file_spec_get(s.get()), t601);
    std::string t602 = n(602);
    file_spec_set(s.get(), t602.c_str());  // an assertion; never a write past the buffer
    EXPECT_EQ(std::strlen(file_spec_get(s.get())), FILESPEC_FILESPEC_SIZE);
}

// A new folder replaces the old one and gets a separator if it lacks one, so "/Windows" and
// "/Windows/" give the same result. A lone "/" is not doubled.
TEST_F(FileSpec, SettingPartsKeepsTheOtherPart) {
    struct {
        const char* start;
        const char* path;      // nullptr: leave
        const char* filename;  // nullptr: leave
        const char* expect;
    } cases[] = {
        {"a.txt", "/Windows", nullptr, "/Windows/a.txt"},
        {"/Temp/a.txt", "/Windows", nullptr, "/Windows/a.txt"},
        {"/Temp/a.txt", "/Windows/", nullptr, "/Windows/a.txt"},
        {"a.txt", "/", nullptr, "/a.txt"},
        {"/Temp/a.txt", nullptr, "b.log", "/Temp/b.log"},
        {"", nullptr, "b.log", "b.log"},
        {"", "/opt/etvn", "etvn.msg", "/opt/etvn/etvn.msg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expect);
        spec_ptr s = make_spec(c.start);
        // The folder is set before the name. In the last case the folder stands alone for a
        // moment, and the name must then be joined to it with a separator.
        if (c.path) file_spec_set_path(s.get(), c.path);
        if (c.filename) file_spec_set_filename(s.get(), c.filename);
        EXPECT_STREQ(file_spec_get(s.get()), c.expect);
        EXPECT_FALSE(s->path_only);
    }
    spec_ptr bare = make_spec();
    file_spec_set_filename(bare.get(), "b.log");
    EXPECT_TRUE(bare->filename_only);
    spec_ptr folder = make_spec();
    file_spec_set_path(folder.get(), "/var/lib");
    // The flag is what marks "/var/lib" as a folder. Split at its last separator, the same text
    // would give "lib" as a file name.
    EXPECT_TRUE(folder->path_only);
    EXPECT_EQ(path_of(folder.get()), "/var/lib");
    EXPECT_EQ(filename_of(folder.get()), "");
}

TEST_F(FileSpec, GettersSplitAtLastSeparator) {
    spec_ptr s = make_spec("/Temp/a.txt");
    // The folder keeps its trailing separator, so folder and name put together give the full text
    // again.
    EXPECT_EQ(path_of(s.get()), "/Temp/");
    EXPECT_EQ(filename_of(s.get()), "a.txt");
    EXPECT_FALSE(s->filename_only);

    spec_ptr bare = make_spec("a.txt");
    EXPECT_EQ(filename_of(bare.get()), "a.txt");
    EXPECT_TRUE(bare->filename_only);
    EXPECT_EQ(path_of(bare.get()), "");

    // Backslashes and colons are ordinary name characters here.
    spec_ptr odd = make_spec("/d/a\\b:c");
    EXPECT_EQ(filename_of(odd.get()), "a\\b:c");

    // Four bytes leave room for three characters and the terminator, so the folder is cut without
    // an error.
    char small[4];
    file_spec_get_path(s.get(), small, sizeof small);
    EXPECT_STREQ(small, "/Te");
}

// The search begins at the last dot of the file name. The dot in "/dir.x/file" belongs to the
// folder and does not count, and a leading dot makes all of ".profile" the extension.
TEST_F(FileSpec, FindsExtensionOfFileNameOnly) {
    struct {
        const char* text;
        const char* extension;
    } cases[] = {{"/dir.x/file", ""}, {"/dir/file.tar.gz", ".gz"}, {".profile", ".profile"},
                 {"plain", ""}};
    for (const auto& c : cases) {
        spec_ptr s = make_spec(c.text);
        const char* e = file_spec_find_extension(s.get());
        // A file name without an extension gives an empty string, not null. Null is the answer for
        // a specification that is only a folder.
        ASSERT_NE(e, nullptr) << c.text;
        EXPECT_STREQ(e, c.extension) << c.text;
    }
    spec_ptr s = make_spec("/dir/file.tar.gz");
    // Only the last extension is exchanged, with its dot: ".gz" goes and ".tar" stays.
    file_spec_set_extension(s.get(), ".log");
    EXPECT_STREQ(file_spec_get(s.get()), "/dir/file.tar.log");
    spec_ptr folder = make_spec();
    file_spec_set_path(folder.get(), "/var");
    EXPECT_EQ(file_spec_find_extension(folder.get()), nullptr);
}

TEST_F(FileSpec, TemporaryNamesCountToNineHundredNinetyNineAndWrap) {
    spec_ptr s = make_spec();
    // The counter is process-wide: run until its last value, then expect the wrap.
    bool seen_last = false;
    // The counter has 1000 values, 0 to 999, so 1000 calls reach the last one from any starting
    // point.
    for (int i = 0; i < 1000 && !seen_last; ++i) {
        file_spec_make_temporary(s.get());
        // The name shows the counter twice, as eight hexadecimal digits and as three decimal ones:
        // 999 is 0x3E7.
        seen_last = std::strcmp(file_spec_get(s.get()), "000003E7.999") == 0;
    }
    ASSERT_TRUE(seen_last);
    file_spec_make_temporary(s.get());
    EXPECT_STREQ(file_spec_get(s.get()), "00000000.000");
    file_spec_make_temporary(s.get());
    EXPECT_STREQ(file_spec_get(s.get()), "00000001.001");
    EXPECT_TRUE(s->filename_only);
    EXPECT_TRUE(s->temporary);
    // An explicit name ends the temporary state.
    file_spec_set_filename(s.get(), "x");
    EXPECT_FALSE(s->temporary);
}

TEST_F(FileSpec, SizeAndTimeOfNamedFile) {
    scratch_dir dir;
    spec_ptr s = make_spec(dir.write("five", {1, 2, 3, 4, 5}).c_str());
    EXPECT_EQ(file_spec_get_size(s.get()), 5u);
    EXPECT_NE(file_spec_get_time(s.get()), 0xFFFFFFFFu);
    spec_ptr missing = make_spec(dir.file("none").c_str());
    // A missing file has size 0, just like an empty one. The time tells them apart, as it is
    // 0xFFFFFFFF when there is no file.
    EXPECT_EQ(file_spec_get_size(missing.get()), 0u);
    EXPECT_EQ(file_spec_get_time(missing.get()), 0xFFFFFFFFu);

    EXPECT_EQ(file_spec_filetime_to_seconds(std::timespec{0, 0}), 0u);
    // A time before 1970 does not fit the unsigned result and gives the same value as a missing
    // file.
    EXPECT_EQ(file_spec_filetime_to_seconds(std::timespec{-1, 0}), 0xFFFFFFFFu);
    // The fraction is dropped, not rounded: 999999999 nanoseconds do not add a second.
    EXPECT_EQ(file_spec_filetime_to_seconds(std::timespec{1700000000, 999999999}), 1700000000u);
}

}  // namespace
