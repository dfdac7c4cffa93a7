/*
 * Tests how a status is turned into bytes and back, in three layouts: the wire form in a buffer,
 * the short requirement form, and the file form. The form builder writes the expected or damaged
 * bytes by hand, so the writer and reader are each compared with the layout itself and not merely
 * with each other. Good forms must round-trip and report the exact number of bytes used. Damaged
 * forms must be refused with a protocol error or, for files, with a failure in the separate error
 * status.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/file.h"
#include "foundation/file_spec.h"
#include "foundation/message_numbers.h"
#include "foundation/requirements.h"
#include "foundation/status_wire.h"
#include "temp_home.h"

namespace {

// Builds forms byte by byte, so hostile forms can be written out plainly.
struct form {
    // The builder methods append to v and return the object, so a form reads as one chain of
    // fields. Numbers go out with the high byte first: w(0x0102) appends 01 02.
    std::vector<u8> v;
    form& b(u32 x) { v.push_back(static_cast<u8>(x)); return *this; }
    form& w(u32 x) { return b(x >> 8).b(x); }
    form& l(u32 x) { return w(x >> 16).w(x); }
    form& raw(const std::string& s) { v.insert(v.end(), s.begin(), s.end()); return *this; }
    // The length field counts itself, the text and the closing NUL, hence size plus 3: "x" becomes
    // 00 04 78 00.
    form& str(const std::string& s) { return w(static_cast<u32>(s.size()) + 3).raw(s).b(0); }
};

// Location 2, time 0x01020304, return code 4, primary 200 ("10060", "x"),
// no other messages, source text "t.cpp", line 77, empty call tree.
form golden() {
    form f;
    f.b(2).l(0x01020304).w(4);
    f.w(200).w(2).str("10060").str("x");
    // A message with index 0 ends right after its index: no replacement count follows. These three
    // words are the advanced, log and info messages, in some order that does not matter while all
    // are empty.
    f.w(0).w(0).w(0);
    f.str("t.cpp").l(77).w(0);
    return f;
}

// Refused forms leave assertion records; they go to a folder of the test's own.
class StatusWire : public ::testing::Test {
    TempHome home_;
};
using StatusRequireForm = StatusWire;
using StatusIndexRange = StatusWire;

// Builds the status whose wire form is golden; the two must be changed together.
status_ptr make_failure() {
    status_ptr st(status_create());
    status_set_location(st.get(), STATUS_LOCATION_CLIENT);
    status_set(st.get(), TVN_RC_COMM_FAILURE, 200, "t.cpp", 77, "%s %s", "10060", "x");
    // Setting the failure stamps the current time, so it is overwritten with a fixed value to make
    // the bytes predictable.
    st->time_set = 0x01020304;
    return st;
}

TEST_F(StatusWire, WritesTheDocumentedBytes) {
    status_ptr st = make_failure();
    u8 buffer[256];
    u32 n = 0;
    ASSERT_EQ(status_wire_to_buffer(st.get(), buffer, sizeof buffer, &n), TVN_RC_OKAY);
    EXPECT_EQ(std::vector<u8>(buffer, buffer + n), golden().v);
}

TEST_F(StatusWire, ReadBackKeepsEveryFieldAndStampsReceipt) {
    form f = golden();
    f.b(0xEE);  // the next field of the record must not be consumed
    status_ptr st(status_create());
    u32 n = 0;
    ASSERT_EQ(status_wire_from_buffer(st.get(), f.v.data(), static_cast<u32>(f.v.size()), &n), TVN_RC_OKAY);
    // The reader reports the length of the form alone, leaving out the added 0xEE byte, so a
    // caller can go on to the next field from there.
    EXPECT_EQ(n, f.v.size() - 1);
    EXPECT_EQ(st->location, STATUS_LOCATION_CLIENT);
    EXPECT_EQ(st->time_set, 0x01020304u);
    // The wire form carries no receipt time; the reader stamps its own.
    EXPECT_NE(st->time_received, 0u);
    EXPECT_EQ(st->return_code, TVN_RC_COMM_FAILURE);
    EXPECT_EQ(st->primary.index, 200u);
    ASSERT_EQ(st->primary.repl_count, 2u);
    EXPECT_STREQ(st->primary.replacements[0], "10060");
    EXPECT_STREQ(st->primary.replacements[1], "x");
    EXPECT_EQ(st->advanced.index, 0u);
    // The source text that came over the wire goes to file_name_flow. file_name stays null, since
    // it refers to static text in the running program.
    EXPECT_EQ(st->file_name, nullptr);
    EXPECT_STREQ(st->file_name_flow, "t.cpp");
    EXPECT_EQ(st->file_line, 77u);

    // And the read status writes the same form again.
    u8 again[256];
    u32 m = 0;
    ASSERT_EQ(status_wire_to_buffer(st.get(), again, sizeof again, &m), TVN_RC_OKAY);
    EXPECT_EQ(std::vector<u8>(again, again + m), golden().v);
}

TEST_F(StatusWire, WriterRefusesEveryBufferShorterThanTheForm) {
    status_ptr st = make_failure();
    const u32 length = static_cast<u32>(golden().v.size());
    // The golden form is 43 bytes long, so sizes 1 to 42 must all fail. The vector keeps its full
    // length while a smaller size is passed, so a write past the stated size can be seen in the
    // 0xAB filling.
    for (u32 size = 1; size < length; ++size) {
        std::vector<u8> buffer(length, 0xAB);
        // Starting from 99 shows that the writer sets the count to zero itself on refusal.
        u32 n = 99;
        EXPECT_EQ(status_wire_to_buffer(st.get(), buffer.data(), size, &n), TVN_RC_BUFFER_TOO_SMALL) << size;
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(buffer, std::vector<u8>(length, 0xAB)) << "wrote into a short buffer, size " << size;
    }
}

// Checks what a refusal leaves behind: no bytes consumed, a malformed-record failure in the
// status, and the reader's own location. The location must not change to the 2 found at the start
// of the damaged form, because the error arose on this side.
void expect_refused(const std::vector<u8>& bytes, u32 size) {
    status_ptr st(status_create());
    status_set_location(st.get(), STATUS_LOCATION_SERVER);
    u32 n = 99;
    EXPECT_EQ(status_wire_from_buffer(st.get(), bytes.data(), size, &n), TVN_RC_PROTOCOL_ERROR);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(st->return_code, TVN_RC_PROTOCOL_ERROR);
    EXPECT_EQ(st->primary.index, MSG_MALFORMED_RECORD);
    EXPECT_EQ(st->location, STATUS_LOCATION_SERVER);
}

TEST_F(StatusWire, ReaderRefusesEveryCutForm) {
    // Each prefix is what a peer sends when its record ends early; the reader
    // must stop inside the received bytes (the sanitizer build checks that).
    std::vector<u8> whole = golden().v;
    for (u32 size = 0; size < whole.size(); ++size) {
        SCOPED_TRACE(size);
        std::vector<u8> cut(whole.begin(), whole.begin() + size);
        expect_refused(cut, size);
    }
}

struct hostile_case {
    const char* title;
    form bytes;
};

// A valid start for damaged forms: location 2, time 0, return code 4. What follows can then be the
// one thing that is wrong.
form head() { form f; f.b(2).l(0).w(4); return f; }
form tail(form f) { f.str("t.cpp").l(1).w(0); return f; }

TEST_F(StatusWire, ReaderRefusesHostileForms) {
    form ten = head();
    ten.w(200).w(10);
    for (int i = 0; i < 10; ++i) ten.str("r");
    ten.w(0).w(0).w(0);

    form short_len = head();
    // A string length of 2 covers just the length field, with no room for the NUL; 3 is the
    // smallest valid length, for an empty text.
    short_len.w(200).w(1).w(2).w(0).w(0).w(0);

    form no_nul = head();
    // Length 5 is the field's two bytes plus abc, so the last byte it covers is c where the NUL
    // belongs.
    no_nul.w(200).w(1).w(5).raw("abc").w(0).w(0).w(0);

    form long_len = head();
    long_len.w(200).w(1).w(0xFFFF).raw("abc").b(0).w(0).w(0).w(0);

    form source_no_nul = head();
    // Length 8 fits the six characters exactly, but the last is X instead of the NUL. This form
    // writes its own ending because the damage lies in the part that tail would supply; the next
    // one does so for the same reason.
    source_no_nul.w(0).w(0).w(0).w(0).w(8).raw("t.cppX").l(1).w(0);

    form tree_past_end = head();
    // The call tree announces three entries and two follow, so the data ends where the third
    // should begin.
    tree_past_end.w(0).w(0).w(0).w(0).str("t.cpp").l(1).w(3).str("a").str("b");

    const hostile_case cases[] = {
        {"replacement count above nine", tail(ten)},
        {"string length below three", tail(short_len)},
        {"string without its NUL", tail(no_nul)},
        {"string length past the data", tail(long_len)},
        {"source text without its NUL", source_no_nul},
        {"call-tree count past the data", tree_past_end},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        expect_refused(c.bytes.v, static_cast<u32>(c.bytes.v.size()));
    }
}

// A code that does not fit eight bits must not be cut down: 256 would become 0 and turn a failure
// into success, and 0x010E would pass for 14, the protocol error. Both become the general error,
// while 14 and 0 are kept as they are.
TEST_F(StatusWire, ReturnCodeAboveEightBitsStaysAFailure) {
    const struct {
        u32 wire;
        tvn_rc kept;
    } cases[] = {{256, TVN_RC_ERROR}, {0x010E, TVN_RC_ERROR}, {0xFFFF, TVN_RC_ERROR},
                 {14, TVN_RC_PROTOCOL_ERROR}, {0, TVN_RC_OKAY}};
    for (const auto& c : cases) {
        form f;
        f.b(2).l(0).w(c.wire).w(0).w(0).w(0).w(0).str("t.cpp").l(1).w(0);
        status_ptr st(status_create());
        u32 n = 0;
        ASSERT_EQ(status_wire_from_buffer(st.get(), f.v.data(), static_cast<u32>(f.v.size()), &n), TVN_RC_OKAY);
        EXPECT_EQ(st->return_code, c.kept) << c.wire;
    }
}

TEST_F(StatusWire, LongReplacementsAreCutToTheSlotBuffer) {
    // Nine 200-character texts need 1809 bytes; the slot keeps 1024 and every
    // field is still stepped over.
    form f = head();
    f.w(200).w(9);
    for (int i = 0; i < 9; ++i) f.str(std::string(200, static_cast<char>('a' + i)));
    f.w(0).w(0).w(0);
    f = tail(f);
    status_ptr st(status_create());
    u32 n = 0;
    ASSERT_EQ(status_wire_from_buffer(st.get(), f.v.data(), static_cast<u32>(f.v.size()), &n), TVN_RC_OKAY);
    // The whole form is consumed although part of the text is dropped, which also shows in the
    // line number read after the messages.
    EXPECT_EQ(n, f.v.size());
    EXPECT_EQ(st->file_line, 1u);
    ASSERT_EQ(st->primary.repl_count, 9u);
    const char* begin = st->primary.repl_buffer;
    const char* end = begin + st->primary.repl_buffer_size;
    // Each replacement pointer, and the NUL that ends its text, must lie inside the slot buffer,
    // including those for texts that no longer fit.
    for (u32 i = 0; i < 9; ++i) {
        const char* r = st->primary.replacements[i];
        ASSERT_GE(r, begin);
        ASSERT_LT(r + std::strlen(r), end);
    }
    EXPECT_EQ(std::string(st->primary.replacements[0]), std::string(200, 'a'));
    // Five whole texts with their NULs take 1005 of the 1024 bytes. That leaves 19 for the sixth:
    // 18 characters and a NUL.
    EXPECT_EQ(std::strlen(st->primary.replacements[5]), 1024u - 5 * 201 - 1);
    // The ninth text finds the buffer full and reads as an empty string, not as a null pointer.
    EXPECT_STREQ(st->primary.replacements[8], "");
}

TEST_F(StatusWire, CallTreeEntriesAreSteppedOver) {
    form f;
    f.w(2).str("one").str("two").b(0x7F);
    u32 n = 0;
    // No status is needed for this step, since the entries are skipped and not stored. The count
    // is 14: two bytes for the number of entries and six for each string, without the 0x7F behind
    // them.
    EXPECT_EQ(status_wire_parse_calltree(nullptr, f.v.data(), static_cast<u32>(f.v.size()), &n), TVN_RC_OKAY);
    EXPECT_EQ(n, f.v.size() - 1);
}

// Reading from a buffer keeps index 1579 as sent. The file reader treats the same index
// differently and replaces it, as a later test shows.
TEST_F(StatusWire, RetiredIndexesStayOnTheWire) {
    form f;
    f.b(2).l(0).w(4).w(1579).w(0).w(0).w(0).w(0).str("t.cpp").l(1).w(0);
    status_ptr st(status_create());
    u32 n = 0;
    ASSERT_EQ(status_wire_from_buffer(st.get(), f.v.data(), static_cast<u32>(f.v.size()), &n), TVN_RC_OKAY);
    EXPECT_EQ(st->primary.index, 1579u);
}

// Returns a new list that the caller owns; the test below hands it to a status by storing it in
// require.
require_desc* codes(std::initializer_list<u8> list) {
    require_desc* r = requirements_create();
    for (u8 c : list) (void)requirements_add(r, c);
    return r;
}

TEST_F(StatusRequireForm, RoundTripsLocationAndCodes) {
    status_ptr st(status_create());
    status_set_location(st.get(), STATUS_LOCATION_SERVER);
    st->require = codes({5, 16});
    u8 buffer[16];
    u32 n = 0;
    ASSERT_EQ(status_wire_require_to_buffer(st.get(), buffer, sizeof buffer, &n), TVN_RC_OKAY);
    // Location 3, then a length of 4 that counts its own two bytes and the two codes, then the
    // codes. The form takes five bytes, so a size of 4 is refused next.
    EXPECT_EQ(std::vector<u8>(buffer, buffer + n), (std::vector<u8>{3, 0, 4, 5, 16}));
    EXPECT_EQ(status_wire_require_to_buffer(st.get(), buffer, 4, &n), TVN_RC_BUFFER_TOO_SMALL);

    status_ptr back(status_create());
    u32 m = 0;
    ASSERT_EQ(status_wire_require_from_buffer(back.get(), buffer, 5, &m), TVN_RC_OKAY);
    EXPECT_EQ(m, 5u);
    // The requirement form has no return code field; reading one always means failure here, so the
    // reader sets the general error itself.
    EXPECT_EQ(back->return_code, TVN_RC_ERROR);
    EXPECT_EQ(back->location, STATUS_LOCATION_SERVER);
    ASSERT_NE(back->require, nullptr);
    ASSERT_EQ(back->require->count, 2u);
    EXPECT_EQ(back->require->codes[0], 5);
    EXPECT_EQ(back->require->codes[1], 16);
}

TEST_F(StatusRequireForm, RefusesHostileLists) {
    // One byte of location, two of length and 257 codes. The length is written as 0x0103, which is
    // 259, so it agrees with the data and the list is refused for its size alone.
    std::vector<u8> over(1 + 2 + 257, 1);
    over[1] = 0x01;
    over[2] = 0x03;  // L = 259: 257 codes, one more than a list holds
    const std::vector<u8> cases[] = {
        {3},                 // no list at all
        {3, 0, 1},           // L below 2
        {3, 0, 5, 1, 2},     // L past the data
        over,
    };
    for (const auto& c : cases) {
        status_ptr st(status_create());
        status_set_location(st.get(), STATUS_LOCATION_CLIENT);
        u32 n = 99;
        EXPECT_EQ(status_wire_require_from_buffer(st.get(), c.data(), static_cast<u32>(c.size()), &n),
                  TVN_RC_PROTOCOL_ERROR);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(st->primary.index, MSG_MALFORMED_RECORD);
    }
}

// File forms go through a real file in a folder of the test's own.
class StatusFile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.ok());
        dir_ = scratch_.path();
        spec_ = file_spec_create();
        file_spec_set(spec_, (dir_ / "status.bin").c_str());
        file_ = file_create();
        err_ = status_create();
        status_set_location(err_, STATUS_LOCATION_MASTER);
    }
    // The file is closed first if a failed check left it open, because closing still needs the
    // file object and err_, which are destroyed after it.
    void TearDown() override {
        if (file_->file) (void)file_close(file_, err_);
        file_destroy(file_);
        file_spec_destroy(spec_);
        status_destroy(err_);
    }
    // Writes the given bytes as the whole file. A failed ASSERT leaves just this helper, not the
    // test that called it.
    void write_bytes(const std::vector<u8>& bytes) {
        ASSERT_EQ(file_open(file_, spec_, FILE_OPEN_WRITE, FILE_TYPE_BINARY, 4, err_), TVN_RC_OKAY);
        ASSERT_EQ(file_write(file_, bytes.data(), static_cast<u32>(bytes.size()), err_), TVN_RC_OKAY);
        ASSERT_EQ(file_close(file_, err_), TVN_RC_OKAY);
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The result of
    // the read is handed back unchecked, since some callers want it to fail.
    tvn_rc read_status(status_desc* st) {
        EXPECT_EQ(file_open(file_, spec_, FILE_OPEN_READ, FILE_TYPE_BINARY, 2, err_), TVN_RC_OKAY);
        tvn_rc rc = status_wire_read_from_file(st, file_, err_);
        EXPECT_EQ(file_close(file_, err_), TVN_RC_OKAY);
        return rc;
    }
    // The file form of `golden` with time_received inserted and the given primary.
    static form file_form(u32 primary_index, u32 count, u32 texts) {
        form f;
        f.b(2).l(0x01020304).l(0x0A0B0C0D).w(4).w(primary_index);
        // The count and texts are left out for index 0, as in the wire form. count and texts are
        // separate so that a form could announce a different number than it holds.
        if (primary_index != 0) {
            f.w(count);
            for (u32 i = 0; i < texts; ++i) f.str("r");
        }
        f.w(0).w(0).w(0).str("t.cpp").l(77).w(2).str("one").str("two");
        return f;
    }

    // Serves both as the folder for status.bin and as the home where assertion records go.
    TempHome scratch_;
    std::filesystem::path dir_;
    filespec_desc* spec_ = nullptr;
    file_desc* file_ = nullptr;
    status_desc* err_ = nullptr;
};

TEST_F(StatusFile, RoundTripAddsTimeReceivedToTheWireForm) {
    status_ptr st = make_failure();
    st->time_received = 0x0A0B0C0D;
    ASSERT_EQ(file_open(file_, spec_, FILE_OPEN_WRITE, FILE_TYPE_BINARY, 4, err_), TVN_RC_OKAY);
    ASSERT_EQ(status_wire_write_to_file(st.get(), file_, err_), TVN_RC_OKAY);
    ASSERT_EQ(file_close(file_, err_), TVN_RC_OKAY);

    form expect;
    expect.b(2).l(0x01020304).l(0x0A0B0C0D).w(4).w(200).w(2).str("10060").str("x");
    expect.w(0).w(0).w(0).str("t.cpp").l(77).w(0);
    // The file form is the wire form plus the four bytes of time_received after time_set: 47 bytes
    // instead of 43.
    EXPECT_EQ(std::filesystem::file_size(dir_ / "status.bin"), expect.v.size());

    status_ptr back(status_create());
    ASSERT_EQ(read_status(back.get()), TVN_RC_OKAY);
    // The receipt time comes back from the file as stored; unlike the buffer reader, this one must
    // not stamp a new one.
    EXPECT_EQ(back->time_received, 0x0A0B0C0Du);
    EXPECT_EQ(back->return_code, TVN_RC_COMM_FAILURE);
    ASSERT_EQ(back->primary.repl_count, 2u);
    EXPECT_STREQ(back->primary.replacements[0], "10060");
    EXPECT_STREQ(back->file_name_flow, "t.cpp");
    EXPECT_EQ(back->file_line, 77u);
}

TEST_F(StatusFile, RetiredIndexIsReplacedAndCallTreeSkipped) {
    write_bytes(file_form(1579, 1, 1).v);
    status_ptr back(status_create());
    ASSERT_EQ(read_status(back.get()), TVN_RC_OKAY);
    // On reading from a file, the retired index 1579 is replaced by 316.
    EXPECT_EQ(back->primary.index, 316u);
    EXPECT_EQ(back->file_line, 77u);  // the field before the call tree lines up
}

TEST_F(StatusFile, RefusesRecordsThatCannotBeAStatus) {
    const struct {
        const char* title;
        form bytes;
    } cases[] = {
        {"replacement count above nine", file_form(200, 10, 10)},
        {"location outside one to four", [] { form f = file_form(200, 1, 1); f.v[0] = 9; return f; }()},
        {"record cut short", [] { form f = file_form(200, 1, 1); f.v.resize(20); return f; }()},
    };
    // The cut at 20 bytes falls inside a field: 11 bytes of header, 4 of index and count and 4 for
    // the text make 19, which leaves one byte of the next two-byte index.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        write_bytes(c.bytes.v);
        status_ptr back(status_create());
        status_set_location(back.get(), STATUS_LOCATION_CLIENT);
        EXPECT_NE(read_status(back.get()), TVN_RC_OKAY);
        // The failure is reported in err_, apart from the status being read, which is checked just
        // for a replacement count within its limit.
        EXPECT_NE(err_->return_code, TVN_RC_OKAY);
        EXPECT_LE(back->primary.repl_count, MSG_MAX_REPLACEMENTS);
        // Without this, the failure from one case would still be in err_ and the check in the next
        // case would pass on it.
        status_clear(err_);
    }
}

// The cases sit in pairs on both sides of an edge, such as 1000 and 1001 or 2358 and 2359, so a
// bound that is off by one is caught.
TEST_F(StatusIndexRange, NamedIndexesAndBothBlocksAreInRange) {
    const struct {
        u32 index;
        tvn_bool ok;
    } cases[] = {{0, bTRUE},    {1000, bTRUE}, {1001, bFALSE}, {2000, bFALSE}, {2352, bFALSE},
                 {2353, bTRUE}, {2358, bTRUE}, {2359, bFALSE}, {5599, bFALSE}, {5600, bTRUE}};
    for (const auto& c : cases) EXPECT_EQ(status_wire_index_in_range(c.index), c.ok) << c.index;
}

}  // namespace
