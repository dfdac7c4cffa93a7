// The cross-process events, driven by real second processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include "child.h"
#include "foundation/assert_capture.h"
#include "foundation/event.h"
#include "platform/process_event.h"

namespace {

// An upper bound, not a delay: wait_exit returns as soon as the child ends. When the limit passes
// it kills the child and returns -1, which matches no CHILD_ code, so a hung child fails its test
// instead of blocking the run.
constexpr int CHILD_LIMIT_MS = 20000;

// Gives each test a scope of its own, set in this process and passed to the children as their last
// argument, so both sides mean the same event names and tests do not collide.
struct ProcessEvent : testing::Test {
    void SetUp() override {
        scope = unique_scope();
        process_event_set_scope(scope.c_str());
    }
    // Runs after a failed ASSERT too, so the event and the scope do not leak into the next test.
    void TearDown() override {
        kernel_object_close(held);
        process_event_set_scope(nullptr);
    }
    // Stores the handle in held, which TearDown closes; a test that closes held itself must null
    // it first.
    kernel_object_rc hold() { return process_event_create(process_event_kind::endpoint_stop, &held); }
    // Starts a child that holds the event and waits until it does.
    void start_holder(child_process& child) {
        ASSERT_TRUE(child.start({"hold", scope}));
        // The child prints this only after its create succeeded, so the name is taken once the
        // line arrives. If the create fails, the child exits, the pipe ends and read_line returns
        // "" without waiting out the limit.
        ASSERT_EQ(child.read_line(CHILD_LIMIT_MS), "ready");
    }
    std::string scope;
    kernel_object* held = nullptr;
};

TEST_F(ProcessEvent, SecondProcessCannotCreateWhileHeld) {
    ASSERT_EQ(hold(), kernel_object_rc::ok);
    child_process child;
    ASSERT_TRUE(child.start({"create", scope}));
    EXPECT_EQ(child.wait_exit(CHILD_LIMIT_MS), CHILD_EXISTS);
    // This process cannot take it a second time either.
    kernel_object* again = nullptr;
    EXPECT_EQ(process_event_create(process_event_kind::endpoint_stop, &again), kernel_object_rc::exists);
    EXPECT_EQ(again, nullptr);
}

TEST_F(ProcessEvent, SetFromSecondProcessEndsTheHoldersWait) {
    ASSERT_EQ(hold(), kernel_object_rc::ok);
    // Shows that the event starts unset, so the later signal must come from the child.
    EXPECT_EQ(held->wait(0), kernel_object_wait::timeout);
    child_process child;
    ASSERT_TRUE(child.start({"set", scope}));
    EXPECT_EQ(child.wait_exit(CHILD_LIMIT_MS), CHILD_OK);
    // The child's exit code tells that its set() succeeded, not that this process has noticed yet,
    // hence a bounded wait here.
    EXPECT_EQ(held->wait(CHILD_LIMIT_MS), kernel_object_wait::signaled);
    EXPECT_EQ(held->wait(0), kernel_object_wait::signaled);  // manual reset: it stays set
}

TEST_F(ProcessEvent, NameIsFreedWhenTheHolderDies) {
    child_process child;
    start_holder(child);
    EXPECT_EQ(hold(), kernel_object_rc::exists);
    // kill_now also reaps the child, so the process is gone before the next hold() tries the name.
    child.kill_now();  // SIGKILL: no clean-up of its own runs
    EXPECT_EQ(hold(), kernel_object_rc::ok);
}

TEST_F(ProcessEvent, NameIsFreedWithItsLastHandleInProcess) {
    ASSERT_EQ(hold(), kernel_object_rc::ok);
    kernel_object* opened = nullptr;
    ASSERT_EQ(process_event_open(process_event_kind::endpoint_stop, &opened), kernel_object_rc::ok);
    EXPECT_EQ(opened, held);  // the holder's own event, not a connection to itself
    kernel_object_close(held);
    // Keeps TearDown from closing the same handle twice, as the next hold() is expected to fail.
    held = nullptr;
    EXPECT_EQ(hold(), kernel_object_rc::exists);  // still open through `opened`
    kernel_object_close(opened);
    EXPECT_EQ(hold(), kernel_object_rc::ok);
}

TEST_F(ProcessEvent, OpenWithoutHolderFails) {
    kernel_object* opened = nullptr;
    EXPECT_EQ(process_event_open(process_event_kind::endpoint_stop, &opened), kernel_object_rc::not_found);
    EXPECT_EQ(process_event_open(process_event_kind::debug_dump, &opened), kernel_object_rc::not_found);
    EXPECT_EQ(opened, nullptr);
}

TEST_F(ProcessEvent, TheTwoEventsAreIndependent) {
    ASSERT_EQ(hold(), kernel_object_rc::ok);
    kernel_object* debug = nullptr;
    ASSERT_EQ(process_event_create(process_event_kind::debug_dump, &debug), kernel_object_rc::ok);
    kernel_object* opener = nullptr;
    ASSERT_EQ(process_event_open(process_event_kind::debug_dump, &opener), kernel_object_rc::ok);
    opener->set();
    EXPECT_EQ(debug->wait(CHILD_LIMIT_MS), kernel_object_wait::signaled);
    // Checked only once debug is signaled, so the set has already taken effect when the other
    // event is found unset.
    EXPECT_EQ(held->wait(0), kernel_object_wait::timeout);
    kernel_object_close(opener);
    kernel_object_close(debug);
}

// A handle in a process other than the holder has no state to wait on: the wait
// reports failure, never a set event.
TEST_F(ProcessEvent, WaitOnAnotherProcesssEventFails) {
    assert_capture asserts;
    child_process child;
    start_holder(child);
    event_desc* remote = event_open_system(process_event_kind::endpoint_stop);
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(event_wait_timeout(remote, 0), EVENT_WAIT_FAILED);
    EXPECT_EQ(event_wait_timeout(remote, 100), EVENT_WAIT_FAILED);
    // One captured assert for each failed wait above, the zero time-out included.
    EXPECT_EQ(asserts.count("Log was: WaitForSingleObject rc: "), 2);
    EXPECT_FALSE(event_is_set(remote));
    event_set(remote);
    EXPECT_EQ(child.wait_exit(CHILD_LIMIT_MS), CHILD_OK);  // the holder saw the set
    event_destroy(remote);
}

// Kept as text because it travels as a child argument; become() parses it and uses the number as
// both group and user id.
constexpr const char* FOREIGN_UID = "65534";

TEST_F(ProcessEvent, AnotherUserCanNeitherOpenNorSet) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    ASSERT_EQ(hold(), kernel_object_rc::ok);
    child_process opener;
    ASSERT_TRUE(opener.start({"open-as", FOREIGN_UID, scope}));
    EXPECT_EQ(opener.wait_exit(CHILD_LIMIT_MS), CHILD_DENIED);
    // Without the opener's own check: the holder drops the connection unread.
    child_process raw;
    ASSERT_TRUE(raw.start({"raw-set-as", FOREIGN_UID, scope}));
    // This code only proves that the connection was made, since the child ignores the result of
    // its send. The wait below proves that the byte had no effect.
    EXPECT_EQ(raw.wait_exit(CHILD_LIMIT_MS), CHILD_OK);
    EXPECT_EQ(held->wait(300), kernel_object_wait::timeout);
    // The same user still gets through.
    child_process own;
    ASSERT_TRUE(own.start({"set", scope}));
    EXPECT_EQ(own.wait_exit(CHILD_LIMIT_MS), CHILD_OK);
    // Also shows that the holder still serves connections after dropping the foreign one, so the
    // time-out above was a refusal and not a dead listener.
    EXPECT_EQ(held->wait(CHILD_LIMIT_MS), kernel_object_wait::signaled);
}

TEST_F(ProcessEvent, EachNetworkNamespaceHasItsOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
    ASSERT_EQ(hold(), kernel_object_rc::ok);
    child_process other_ns;
    // The child enters its new namespace before it runs the program; if that fails it exits with
    // 99, which fails the check below.
    ASSERT_TRUE(other_ns.start({"create", scope}, true));
    EXPECT_EQ(other_ns.wait_exit(CHILD_LIMIT_MS), CHILD_OK);
    child_process other_ns_set;
    // A fresh namespace again, where nobody holds the name, although this process holds it in its
    // own throughout.
    ASSERT_TRUE(other_ns_set.start({"set", scope}, true));
    EXPECT_EQ(other_ns_set.wait_exit(CHILD_LIMIT_MS), CHILD_NOT_FOUND);
}

}  // namespace
