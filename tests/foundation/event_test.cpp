// Manual-reset events, semaphores and counters across threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>
#include "foundation/counter.h"
#include "foundation/event.h"
#include "foundation/semaphore.h"
#include "platform/kernel_object.h"

namespace {

// An upper bound for waits that should succeed. They return as soon as they are signaled, so the
// full 20 seconds pass only when a wake-up is lost.
constexpr u32 LIMIT_MS = 20000;

TEST(Event, OneSetWakesEveryWaiterAndStaysSet) {
    event_desc* event = event_create();
    ASSERT_NE(event, nullptr);
    // A limit of 0 asks for the present state without blocking.
    EXPECT_EQ(event_wait_timeout(event, 0), EVENT_WAIT_TIMED_OUT);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 8; ++i)
        waiters.emplace_back([&] {
            if (event_wait_timeout(event, LIMIT_MS) == EVENT_WAIT_SIGNALED) ++woken;
        });
    // Some threads may not have reached their wait yet. They must pass all the same, because the
    // event stays set until it is reset; one that cleared itself after the first waiter would
    // leave woken below 8.
    event_set(event);
    // Joining comes first, so that woken is final and no thread still uses the event when it is
    // destroyed.
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 8);
    EXPECT_TRUE(event_is_set(event));
    EXPECT_EQ(event_wait_timeout(event, 0), EVENT_WAIT_SIGNALED);
    event_reset(event);
    EXPECT_FALSE(event_is_set(event));
    event_destroy(event);
}

TEST(Event, NamedEventIsSharedByItsHandles) {
    event_desc* created = event_create_named("QUERYVORTELIA.MAGIC_ID.0.00000001");
    event_desc* opened = event_open_named("QUERYVORTELIA.MAGIC_ID.0.00000001");
    ASSERT_NE(created, nullptr);
    ASSERT_NE(opened, nullptr);
    // Set through one handle and seen through the other, which shows that both names lead to one
    // event.
    event_set(opened);
    EXPECT_EQ(event_wait_timeout(created, 0), EVENT_WAIT_SIGNALED);
    event_destroy(opened);
    event_destroy(created);
}

TEST(Semaphore, WaitTakesOneCountAndTimesOut) {
    // A null semaphore has a result of its own, distinct from a timeout.
    EXPECT_EQ(semaphore_wait(nullptr, LIMIT_MS), SEMAPHORE_WAIT_NONE);
    semaphore_desc* s = nullptr;
    ASSERT_EQ(semaphore_create("wait-signal", &s), TVN_RC_OKAY);
    EXPECT_EQ(semaphore_wait(s, 0), SEMAPHORE_WAIT_TIMED_OUT);
    // Posts add up: two of them let exactly two waits through, and the third times out.
    semaphore_post(s);
    semaphore_post(s);
    EXPECT_EQ(semaphore_wait(s, 0), SEMAPHORE_WAIT_TAKEN);
    EXPECT_EQ(semaphore_wait(s, 0), SEMAPHORE_WAIT_TAKEN);
    EXPECT_EQ(semaphore_wait(s, 0), SEMAPHORE_WAIT_TIMED_OUT);
    semaphore_close(s);
}

TEST(Semaphore, PostAllReleasesEveryWaiterEvenWithCountsLeft) {
    semaphore_desc* s = nullptr;
    ASSERT_EQ(semaphore_create("release-all", &s), TVN_RC_OKAY);
    semaphore_post(s);  // the count is not 0: the first request is refused
    std::atomic<int> taken{0};
    std::vector<std::thread> waiters;
    // The single count left by the post can serve one of these six threads. The other five depend
    // on the release below.
    for (int i = 0; i < 6; ++i)
        waiters.emplace_back([&] {
            if (semaphore_wait(s, LIMIT_MS) == SEMAPHORE_WAIT_TAKEN) ++taken;
        });
    // This may run before some threads begin to wait, so the release has to hold for late arrivals
    // too.
    semaphore_post_all(s);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(taken.load(), 6);
    EXPECT_EQ(semaphore_wait(s, 0), SEMAPHORE_WAIT_TAKEN);  // later waiters pass too
    semaphore_close(s);
}

TEST(Counter, CountsIncrementsAndDecrements) {
    counter_desc* c = counter_create("VORTELIA.MAGIC_ID.1.00000001");
    ASSERT_NE(c, nullptr);
    // Creating a name that is already in use fails; a second handle comes from counter_open.
    EXPECT_EQ(counter_create("VORTELIA.MAGIC_ID.1.00000001"), nullptr);
    EXPECT_EQ(counter_get_value(c), 0u);
    // The second read shows that reading leaves the value as it was.
    EXPECT_EQ(counter_get_value(c), 0u);
    counter_increment(c);
    counter_increment(c);
    EXPECT_EQ(counter_get_value(c), 2u);
    counter_desc* other = counter_open("VORTELIA.MAGIC_ID.1.00000001");
    ASSERT_NE(other, nullptr);
    // The decrement goes through the other handle, and c must see 2 become 1.
    EXPECT_TRUE(counter_decrement(other));
    EXPECT_EQ(counter_get_value(c), 1u);
    counter_close(other);
    counter_close(c);
}

// Reading the value must not lend a count that another thread could take.
TEST(Counter, ReadingTheValueNeverLendsACount) {
    counter_desc* c = counter_create("lend");
    ASSERT_NE(c, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> stolen{0};
    // If a read raised the count for a moment, this loop could take it and stolen would rise.
    std::thread taker([&] {
        // A raw try-take on the counter's semaphore: it must never succeed at 0.
        while (!stop.load())
            if (c->handle->wait(0) == kernel_object_wait::signaled) ++stolen;
    });
    u32 nonzero = 0;
    for (int i = 0; i < 200000; ++i)
        if (counter_get_value(c) != 0) ++nonzero;
    // The thread loops until it sees this flag, so it must be set before the join, and the join
    // must come before the counter is closed.
    stop = true;
    taker.join();
    EXPECT_EQ(stolen.load(), 0);
    EXPECT_EQ(nonzero, 0u);
    counter_close(c);
}

}  // namespace
