/*
 * Exercises the status object through its life: created empty, given a location, filled with a
 * failure and further messages, then cleared, copied or destroyed. Most tests get a located status
 * from make_status and read replacement texts through repl. Where misuse is expected, an
 * assert_capture declared first collects the assertion records, and the test checks both the
 * record and what the status holds afterwards. The last test covers the memory allocator in the
 * same way.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <string>
#include "assert_capture.h"
#include "foundation/file_spec.h"
#include "foundation/memory.h"
#include "foundation/message_numbers.h"
#include "foundation/requirements.h"
#include "foundation/status.h"

static const char SRC_ID[] = "status_test.cpp r1";

namespace {

// Location 0 leaves the status as created, without a location. The other tests need one set,
// because setting a failure on an unlocated status leaves an assertion record.
status_ptr make_status(u8 location = STATUS_LOCATION_CLIENT) {
    status_ptr s(status_create());
    if (s && location) status_set_location(s.get(), location);
    return s;
}

// Gives a marker text instead of reading past the count or through a null pointer, so a missing
// replacement shows up as a failed comparison and not as a crash.
std::string repl(const status_message& m, u32 i) {
    return i < m.repl_count && m.replacements[i] ? m.replacements[i] : "<none>";
}

TEST(Status, NewStatusHoldsNoFailureAndSettingBeforeLocationStillStores) {
    assert_capture asserts;
    status_ptr s(status_create());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->location, 0);
    EXPECT_EQ(s->return_code, TVN_RC_OKAY);
    EXPECT_NE(s->calltree, nullptr);
    EXPECT_EQ(s->primary.repl_buffer, nullptr);

    // The location is still 0 here, so the call must record an assertion and yet store the failure
    // in full: a caller that forgot the location does not lose the error.
    EXPECT_EQ(status_set(s.get(), TVN_RC_COMM_FAILURE, 300, SRC_ID, 11, "%s %lu", "peer", 9u),
              TVN_RC_COMM_FAILURE);
    EXPECT_EQ(asserts.count("Failed assertion: location == STATUS_LOCATION_CONSOLE"), 1);
    EXPECT_EQ(s->return_code, TVN_RC_COMM_FAILURE);
    EXPECT_EQ(s->primary.index, 300u);
    // The replacement buffer was null after creation; the first set that has replacements gives it
    // the full primary size, even for texts as short as these.
    EXPECT_EQ(s->primary.repl_buffer_size, STATUS_PRIMARY_REPL_SIZE);
    EXPECT_EQ(repl(s->primary, 0), "peer");
    EXPECT_EQ(repl(s->primary, 1), "9");
    EXPECT_STREQ(s->file_name, SRC_ID);
    EXPECT_EQ(s->file_line, 11u);
    EXPECT_NE(s->time_set, 0u);
    // A failure set locally stamps time_set and leaves time_received at zero.
    EXPECT_EQ(s->time_received, 0u);
}

TEST(Status, SetWithOkayIsReportedWhenLogged) {
    assert_capture asserts;
    status_ptr s = make_status();
    // Setting a status to success counts as misuse: it is recorded, and the code is still returned
    // and stored as given.
    EXPECT_EQ(status_set(s.get(), TVN_RC_OKAY, 300, SRC_ID, __LINE__, nullptr), TVN_RC_OKAY);
    EXPECT_TRUE(asserts.failed("return_code != TVN_RC_OKAY"));
    EXPECT_EQ(s->return_code, TVN_RC_OKAY);
    EXPECT_EQ(s->primary.repl_count, 0u);  // NULL format: no replacements

    status_log_if_set(s.get(), 77);
    // The caller's line, 77, appears in the record, which is how the faulty call can be found.
    EXPECT_EQ(asserts.count("Log was: RC set but status not filled in, caller line:77\n"), 1);
    status_log(nullptr, 78);
    EXPECT_TRUE(asserts.failed("status_desc != NULL"));
}

TEST(Status, SecondSetKeepsFirstAdvancedMessage) {
    assert_capture asserts;
    status_ptr s = make_status();
    status_set(s.get(), TVN_RC_FILE_ERROR, 104, SRC_ID, __LINE__, "%d %s", 2, "2");
    status_set_advanced(s.get(), MSG_FILE_NAME, "%s", "a.txt");
    status_set_log(s.get(), 211, "%d", 5);
    // The second set replaces the return code and the primary message, while the advanced and log
    // messages from the first failure stay. Code 400 and text 30 win, but a.txt and 5 survive.
    status_set(s.get(), TVN_RC_TIMEOUT, 400, SRC_ID, __LINE__, "%d", 30);
    EXPECT_EQ(s->return_code, TVN_RC_TIMEOUT);
    EXPECT_EQ(s->primary.index, 400u);
    EXPECT_EQ(repl(s->primary, 0), "30");
    EXPECT_EQ(s->advanced.index, MSG_FILE_NAME);
    EXPECT_EQ(repl(s->advanced, 0), "a.txt");
    EXPECT_EQ(repl(s->log, 0), "5");
    // Setting a status twice is legitimate use and must leave no assertion record.
    EXPECT_EQ(asserts.records(), 0);
}

// An advanced message is meant to follow a primary one. On a fresh status both the return code and
// the primary index are unset, which makes two records, but the message is kept all the same.
TEST(Status, AdvancedOnEmptyStatusAssertsTwiceAndStores) {
    assert_capture asserts;
    status_ptr s = make_status();
    status_set_advanced(s.get(), MSG_FILE_NAME, "%s", "x");
    EXPECT_TRUE(asserts.failed("status_desc->return_code != TVN_RC_OKAY"));
    EXPECT_TRUE(asserts.failed("status_desc->primary.index != MSG_UNINITIALIZED"));
    EXPECT_EQ(asserts.records(), 2);
    EXPECT_EQ(s->advanced.index, MSG_FILE_NAME);
    EXPECT_EQ(repl(s->advanced, 0), "x");
}

TEST(Status, ClearFreesBuffersAndKeepsLocation) {
    status_ptr s = make_status(STATUS_LOCATION_SERVER);
    status_set(s.get(), TVN_RC_ERROR, 300, SRC_ID, __LINE__, "%s", "a");
    status_set_info(s.get(), 301, "%d", 1);
    status_clear(s.get());
    EXPECT_EQ(s->location, STATUS_LOCATION_SERVER);
    EXPECT_EQ(s->return_code, TVN_RC_OKAY);
    // All four message slots must return to the state of a new status, including null buffers with
    // size zero. The advanced and log slots were not filled here, so clearing has to cope with
    // empty slots too.
    for (const status_message* m : {&s->primary, &s->advanced, &s->log, &s->info}) {
        EXPECT_EQ(m->index, MSG_UNINITIALIZED);
        EXPECT_EQ(m->repl_count, 0u);
        EXPECT_EQ(m->repl_buffer, nullptr);
        EXPECT_EQ(m->repl_buffer_size, 0u);
    }
    EXPECT_EQ(s->file_name, nullptr);
    EXPECT_EQ(s->file_line, 0u);
    EXPECT_EQ(s->time_set, 0u);
    // A cleared status can be used again: the next set allocates a new buffer of the full size.
    status_set(s.get(), TVN_RC_ERROR, 300, SRC_ID, __LINE__, "%s", "b");
    EXPECT_EQ(s->primary.repl_buffer_size, STATUS_PRIMARY_REPL_SIZE);
    EXPECT_EQ(repl(s->primary, 0), "b");
}

// A copy shares nothing with its source but the static source-file text, so
// either can be cleared or destroyed without touching the other.
TEST(Status, CopyIsIndependentOfItsSource) {
    assert_capture asserts;
    status_ptr source = make_status(STATUS_LOCATION_MASTER);
    status_set(source.get(), TVN_RC_PROTOCOL_ERROR, 124, SRC_ID, 42, "%s %d", "rec", 17);
    status_set_advanced(source.get(), MSG_FILE_NAME, "%s", "name");
    source->time_received = 1234;
    // Eight bytes are enough for peer.c and its NUL, which take seven.
    source->file_name_flow = static_cast<char*>(memory_alloc(8, SRC_ID, __LINE__));
    std::strcpy(source->file_name_flow, "peer.c");
    source->require = requirements_create();
    source->require->count = 2;
    source->require->codes[0] = 5;
    source->require->codes[1] = 16;

    status_ptr dest = make_status();
    // The destination starts out with three replacements and the source has two, so a copy that
    // left old contents behind would show in the count checked below.
    status_set(dest.get(), TVN_RC_ERROR, 999, SRC_ID, 1, "%s %s %s", "old", "old", "old");
    ASSERT_EQ(status_copy(dest.get(), source.get()), TVN_RC_OKAY);
    EXPECT_EQ(dest->file_name, source->file_name);  // static text, shared
    ASSERT_NE(dest->file_name_flow, nullptr);
    EXPECT_NE(dest->file_name_flow, source->file_name_flow);
    EXPECT_NE(dest->primary.repl_buffer, source->primary.repl_buffer);
    ASSERT_NE(dest->require, nullptr);
    EXPECT_NE(dest->require, source->require);

    // The source is destroyed before the contents are compared. A pointer still shared with it
    // would now point to freed memory, which a memory checker would catch in the reads below.
    source.reset();
    EXPECT_EQ(dest->location, STATUS_LOCATION_MASTER);
    EXPECT_EQ(dest->return_code, TVN_RC_PROTOCOL_ERROR);
    EXPECT_EQ(dest->time_received, 1234u);
    EXPECT_EQ(dest->file_line, 42u);
    EXPECT_STREQ(dest->file_name_flow, "peer.c");
    EXPECT_EQ(dest->primary.index, 124u);
    EXPECT_EQ(dest->primary.repl_count, 2u);
    EXPECT_EQ(repl(dest->primary, 0), "rec");
    EXPECT_EQ(repl(dest->primary, 1), "17");
    EXPECT_EQ(repl(dest->advanced, 0), "name");
    EXPECT_EQ(dest->require->count, 2u);
    EXPECT_EQ(dest->require->codes[1], 16);
    EXPECT_EQ(asserts.records(), 0);
}

TEST(Status, RequirementFailureOwnsListAndNamesCodes) {
    status_ptr s = make_status(STATUS_LOCATION_SERVER);
    require_desc* list = requirements_create();
    ASSERT_NE(list, nullptr);
    list->count = 2;
    list->codes[0] = 5;
    list->codes[1] = 16;
    // The call takes the list over and sets the caller's pointer to null, so list must not be used
    // or freed afterwards; the status owns it from here on.
    EXPECT_EQ(status_set_require_failure(s.get(), &list), TVN_RC_ERROR);
    EXPECT_EQ(list, nullptr);
    ASSERT_NE(s->require, nullptr);
    EXPECT_EQ(s->require->count, 2u);
    EXPECT_EQ(s->return_code, TVN_RC_ERROR);
    EXPECT_EQ(s->primary.index, MSG_REQUIREMENTS_UNMET);
    EXPECT_EQ(s->primary.repl_count, 2u);
    // Codes are named in two-digit hexadecimal, each followed by a blank: 5 becomes X05, 16
    // becomes X10, and the trailing blank is part of the text.
    EXPECT_EQ(repl(s->primary, 1), "X05 X10 ");
}

TEST(Status, FileErrorNamesCodeAndFile) {
    struct file_case {
        const char* name;  // nullptr: no file specification
        bool advanced;
    };
    // An empty name counts the same as no file specification: the primary message is set, but no
    // advanced message naming the file is added.
    const file_case cases[] = {{nullptr, false}, {"", false}, {"/data/etvn.msg", true}};
    for (const file_case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        status_ptr s = make_status();
        filespec_desc* spec = nullptr;
        if (c.name) {
            spec = file_spec_create();
            file_spec_set(spec, c.name);
        }
        EXPECT_EQ(status_errmap_set(s.get(), 13, spec, SRC_ID, 5), TVN_RC_FILE_ERROR);
        EXPECT_EQ(s->return_code, TVN_RC_FILE_ERROR);
        EXPECT_EQ(s->primary.index, MSG_FILE_ERROR);
        EXPECT_EQ(repl(s->primary, 0), "13");
        EXPECT_EQ(repl(s->primary, 1), "13");
        EXPECT_EQ(s->advanced.index, c.advanced ? MSG_FILE_NAME : MSG_UNINITIALIZED);
        if (c.advanced) {
            EXPECT_EQ(repl(s->advanced, 0), c.name);
        }
        file_spec_destroy(spec);
    }
}

TEST(Status, InfoTextAndCallTreeText) {
    status_ptr s = make_status();
    // The buffer starts with junk so that an info text that writes nothing at all would fail; an
    // unset info message has to produce an empty string.
    char text[64] = "junk";
    status_get_info_text(s.get(), text, sizeof text);
    EXPECT_STREQ(text, "");
    status_calltree_to_text(s->calltree, text, sizeof text);
    EXPECT_STREQ(text, "NO CALLTREE");
}

TEST(Memory, ZeroSizeIsAnAssertionAndFreeNullIsHarmless) {
    assert_capture asserts;
    // The test makes no claim about the pointer returned for size zero, only that it can be handed
    // to memory_free. The single record counted at the end belongs to this call, so freeing null
    // must add none.
    void* p = memory_alloc(0, SRC_ID, __LINE__);
    EXPECT_TRUE(asserts.failed("size != 0"));
    memory_free(p);
    memory_free(nullptr);
    void* q = memory_alloc(16, SRC_ID, __LINE__);
    ASSERT_NE(q, nullptr);
    memory_free(q);
    EXPECT_EQ(asserts.records(), 1);
}

}  // namespace
