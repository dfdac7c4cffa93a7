// Module locks and the process mutex.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include "foundation/mutex.h"

namespace {

// True when another thread can take and release `lock` within the limit.
template <class Lock, class Unlock>
bool other_thread_can_take(Lock lock, Unlock unlock) {
    auto done = std::async(std::launch::async, [&] {
        lock();
        unlock();
    });
    return done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

// Another thread that takes the lock as soon as it can, and gives it back.
struct contender {
    std::atomic<bool> taken{false};
    std::thread thread;
    explicit contender(mutex_desc* m) : thread([this, m] {
        mutex_lock(m);
        taken = true;
        mutex_unlock(m);
    }) {}
    // Whether it got the lock within a short while.
    bool took_it_soon() {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return taken.load();
    }
    void join() { thread.join(); }
};

TEST(Mutex, IsRecursiveAndFreeAfterEqualReleases) {
    mutex_desc* m = mutex_create();
    ASSERT_NE(m, nullptr);
    mutex_lock(m);
    mutex_lock(m);  // the holder takes it again without blocking
    mutex_unlock(m);
    contender other(m);
    EXPECT_FALSE(other.took_it_soon());  // still held once: the other thread must wait
    mutex_unlock(m);
    other.join();
    EXPECT_TRUE(other.taken.load());
    mutex_destroy(m);
}

TEST(MutexGuard, EveryWayOutReleasesTheLockOnce) {
    mutex_desc* m = mutex_create();
    ASSERT_NE(m, nullptr);
    auto take = [m] { mutex_lock(m); };
    auto give = [m] { mutex_unlock(m); };
    // An early return out of the guarded scope.
    auto early = [m](bool leave) {
        mutex_guard hold(m);
        if (leave) return 1;
        return 0;
    };
    EXPECT_EQ(early(true), 1);
    EXPECT_TRUE(other_thread_can_take(take, give));
    {
        // Given up before the scope ends: the end of the scope must not give
        // it up a second time (a recursive lock would then be released by
        // its holder's outer hold).
        mutex_lock(m);
        {
            mutex_guard hold(m);
            hold.unlock();
        }
        contender other(m);
        EXPECT_FALSE(other.took_it_soon());  // the outer hold is still there
        mutex_unlock(m);
        other.join();
    }
    mutex_destroy(m);
}

TEST(Mutex, FlagSetsTheKind) {
    mutex_desc* plain = mutex_create();
    mutex_desc* flagged = mutex_create_ex(5);
    EXPECT_EQ(plain->kind, 0);
    EXPECT_EQ(flagged->kind, 1);
    mutex_destroy(plain);
    mutex_destroy(flagged);
}

TEST(GlobalMutex, NameCarriesTheProcessIdInDecimal) {
    char name[MUTEX_GLOBAL_NAME_SIZE];
    mutex_global_format_name(77, name, sizeof name);
    EXPECT_STREQ(name, "VORTELIA.GLOBAL_MUTEX.77");
    mutex_global_format_name(4000000000u, name, sizeof name);
    EXPECT_STREQ(name, "VORTELIA.GLOBAL_MUTEX.4000000000");
    char small[8];
    mutex_global_format_name(77, small, sizeof small);
    EXPECT_STREQ(small, "VORTELI");
}

TEST(GlobalMutex, CreationReportsSuccessAndTheLockIsRecursive) {
    EXPECT_EQ(mutex_global_create(), TVN_RC_OKAY);
    EXPECT_EQ(mutex_global_create(), TVN_RC_OKAY);  // a repeated call keeps the lock
    EXPECT_EQ(std::string(mutex_global_get_name()),
              "VORTELIA.GLOBAL_MUTEX." + std::to_string(getpid()));
    mutex_global_lock();
    mutex_global_lock();
    mutex_global_unlock();
    mutex_global_unlock();
    EXPECT_TRUE(other_thread_can_take(mutex_global_lock, mutex_global_unlock));
}

}  // namespace
