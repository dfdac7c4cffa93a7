// The thread-start function: stack floor, what the thread receives, its id and
// the priority change.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <future>
#include "foundation/message_numbers.h"
#include "foundation/threads.h"
#include "platform/posix_thread.h"

namespace {

status_desc* make_status() {
    status_desc* status = status_create();
    status_set_location(status, STATUS_LOCATION_MASTER);
    return status;
}

// The new thread writes the plain fields first and sets done last, so the test may read them
// without a lock, but only after finished() has returned true.
struct seen_by_thread {
    std::promise<void> done;
    u32 id_in_record = 0;  // the record's id as the thread saw it first
    u32 own_id = 0;
    std::size_t stack = 0;
    gthread_desc* record = nullptr;
};

// Asks for the attributes of the running thread, so the size is the one it really got and not the
// one requested. If the query fails, stack keeps its 0.
void note_stack(seen_by_thread* seen) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &seen->stack);
        pthread_attr_destroy(&attr);
    }
}

void record_body(void* parameter) {
    auto* record = static_cast<gthread_desc*>(parameter);
    auto* seen = static_cast<seen_by_thread*>(record->argument);
    seen->record = record;
    // Taken from the record inside the new thread: it equals own_id only if the id was stored
    // before this body ran.
    seen->id_in_record = record->thread_id;
    seen->own_id = posix_thread_current_id();
    note_stack(seen);
    seen->done.set_value();
}

void argument_body(void* parameter) {
    auto* seen = static_cast<seen_by_thread*>(parameter);
    seen->own_id = posix_thread_current_id();
    note_stack(seen);
    seen->done.set_value();
}

// Call it once per object, since a promise hands out its future a single time and a second
// get_future throws. The time limit turns a thread that never reports into a failed test instead
// of a hang.
bool finished(seen_by_thread& seen) {
    return seen.done.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

TEST(Threads, ThreadReadsItsOwnIdFromTheRecordBeforeItsBody) {
    seen_by_thread seen;
    gthread_desc record{0, 0, &seen};  // bit 0 clear: the thread receives the record
    status_desc* status = make_status();
    ASSERT_EQ(threads_create(&record, record_body, 0, status), TVN_RC_OKAY);
    // Copied before waiting for the thread, so it shows what the caller sees as soon as
    // threads_create returns.
    u32 id_after_return = record.thread_id;
    ASSERT_TRUE(finished(seen));
    EXPECT_EQ(seen.record, &record);
    EXPECT_NE(seen.own_id, 0u);
    EXPECT_EQ(seen.id_in_record, seen.own_id);
    EXPECT_EQ(id_after_return, seen.own_id);
    status_destroy(status);
}

struct stack_case {
    u32 requested;
    std::size_t at_least;
};

// GoogleTest finds this overload by argument type and shows the requested size for a failing case
// instead of the raw bytes of the struct.
void PrintTo(const stack_case& c, std::ostream* os) { *os << c.requested; }

struct ThreadStack : testing::TestWithParam<stack_case> {};

TEST_P(ThreadStack, StackIsAtLeastTheFloorAndTheRequest) {
    seen_by_thread seen;
    status_desc* status = make_status();
    ASSERT_EQ(threads_start(argument_body, GetParam().requested, &seen, status), TVN_RC_OKAY);
    ASSERT_TRUE(finished(seen));
    EXPECT_GE(seen.stack, GetParam().at_least);
    status_destroy(status);
}

// Requests of 0 and 1000 must be raised to the floor, while 4u << 20 (4194304 bytes) must be
// granted in full.
INSTANTIATE_TEST_SUITE_P(Sizes, ThreadStack,
                         testing::Values(stack_case{0, THREAD_STACK_FLOOR},
                                         stack_case{THREADS_DEFAULT_STACK, THREAD_STACK_FLOOR},
                                         stack_case{1000, THREAD_STACK_FLOOR},
                                         stack_case{4u << 20, 4u << 20}));

// Raises the thread it runs on, so the test runner's own scheduling stays as it was. The policy
// has to be read here too, because sched_getscheduler(0) answers for the calling thread.
void raise_body(void* parameter) {
    auto* result = static_cast<std::promise<std::pair<tvn_rc, int>>*>(parameter);
    gthread_desc self{posix_thread_current_id(), 0, nullptr};
    status_desc* status = make_status();
    tvn_rc rc = threads_raise_priority(&self, status);
    result->set_value({rc, sched_getscheduler(0)});
    status_destroy(status);
}

// Either the thread now runs SCHED_FIFO, or the refusal is a status the caller
// can log while the thread goes on at normal priority.
TEST(Threads, RaisedPriorityIsRealTimeOrAReportedRefusal) {
    std::promise<std::pair<tvn_rc, int>> result;
    auto future = result.get_future();
    status_desc* status = make_status();
    ASSERT_EQ(threads_start(raise_body, 0, &result, status), TVN_RC_OKAY);
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto [rc, policy] = future.get();
    if (rc == TVN_RC_OKAY)
        EXPECT_EQ(policy, SCHED_FIFO);
    else
        EXPECT_EQ(policy, SCHED_OTHER);
    status_destroy(status);
}

TEST(Threads, RefusedPriorityNamesTheError) {
    // 0x7FFFFFF0 is 2147483632, far above the highest thread id Linux gives out (4194304 at most),
    // so no live thread can be hit.
    gthread_desc gone{0x7FFFFFF0u, 0, nullptr};  // no such thread
    status_desc* status = make_status();
    EXPECT_EQ(threads_raise_priority(&gone, status), TVN_RC_ERROR);
    EXPECT_EQ(status->return_code, TVN_RC_ERROR);
    EXPECT_EQ(status->primary.index, MSG_PRIORITY_NOT_RAISED);
    EXPECT_EQ(status->advanced.index, MSG_SYSTEM_ERROR);
    ASSERT_EQ(status->advanced.repl_count, 1u);
    // The primary message says what failed and the advanced one why: its single replacement is the
    // errno value as decimal text, "3" for ESRCH on Linux.
    EXPECT_STREQ(status->advanced.replacements[0], std::to_string(ESRCH).c_str());
    status_destroy(status);
}

}  // namespace
