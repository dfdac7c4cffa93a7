// Correlator registry: exact names, number wrap, ownership and holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <mutex>
#include <vector>

#include "comm/correlators.h"

namespace {

// Owners as the registry sees them: told their number, released once.
struct owner {
    u32 number = 0;
};
// The release callback appends to the list under this lock.
std::mutex g_released_lock;
std::vector<owner*> g_released;

// Two callbacks in the order the struct expects: the first releases an owner, here by noting its
// address, the second tells an owner its number. Nothing is freed, so the tests can keep their
// owners on the stack.
const correlators_owner_ops kOwnerOps{
    [](void* o) {
        std::lock_guard<std::mutex> g(g_released_lock);
        g_released.push_back(static_cast<owner*>(o));
    },
    [](void* o, u32 number) { static_cast<owner*>(o)->number = number; }};

// Returns a copy made under the lock, so a comparison works on a fixed snapshot.
std::vector<owner*> released() {
    std::lock_guard<std::mutex> g(g_released_lock);
    return g_released;
}

struct Correlators : ::testing::Test {
    void SetUp() override {
        // Cleared before init, so that releases noted by an earlier test do not count in this one.
        g_released.clear();
        ASSERT_EQ(correlators_init(kOwnerOps), TVN_RC_OKAY);
    }
    void TearDown() override { correlators_term(); }
};
}  // namespace

TEST_F(Correlators, NameMatchesExactlyNotByLeadingPart) {
    owner a, b;
    ASSERT_EQ(correlators_create_named(&a, 4000, "10.0.0.12", 0), 4000u);
    ASSERT_EQ(correlators_create_named(&b, 4000, "10.0.0.1", 0), 4000u);
    EXPECT_EQ(correlators_get_owner(correlators_find_named(4000, "10.0.0.1")), &b);
    EXPECT_EQ(correlators_get_owner(correlators_find_named(4000, "10.0.0.12")), &a);
    EXPECT_EQ(correlators_find_named(4000, "10.0.0."), nullptr);
    EXPECT_EQ(correlators_find_named(4001, "10.0.0.1"), nullptr);
    EXPECT_EQ(a.number, 4000u);
    correlators_destroy(correlators_find_named(4000, "10.0.0.12"));  // frees a
    // The list holds a and not b, although both have number 4000: destroying one entry leaves its
    // namesake alone.
    EXPECT_EQ(released(), std::vector<owner*>{&a});
    correlators_destroy(correlators_find_named(4000, "10.0.0.1"));   // frees b
    EXPECT_EQ(released(), (std::vector<owner*>{&a, &b}));
    EXPECT_EQ(correlators_find(4000), nullptr);
}

TEST_F(Correlators, CounterWrapsPastZeroAndLongNamesAreRefused) {
    owner a, b;
    // The number after 0xFFFFFFFF would be 0, the value a refused create returns, so the next one
    // handed out is 1.
    correlators_set_counter(0xFFFFFFFFu);
    u32 n = correlators_create(&a, 0);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(a.number, 1u);
    EXPECT_EQ(correlators_create_named(&b, 5, "0123456789abcdef", 0), 0u);  // would be cut to another name
    // Still the initial 0: a refused create does not call the number callback.
    EXPECT_EQ(b.number, 0u);
    correlators_destroy(correlators_find(n));
    EXPECT_EQ(released(), std::vector<owner*>{&a});  // the refused owner stays its caller's
}

TEST_F(Correlators, DestroyWaitsForTheThreadThatHoldsIt) {
    owner a;
    u32 n = correlators_create(&a, 0);
    // This local hides the function released(), which is why the check at the end is written
    // ::released().
    std::atomic<bool> released{false};
    std::atomic<bool> held{false};
    std::thread holder([&] {
        corr_desc* c = correlators_find_and_lock(n, nullptr);
        ASSERT_NE(c, nullptr);
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Set while the hold still lasts, so destroy can find it true only if it waited for the
        // unlock.
        released = true;
        correlators_unlock(c);
    });
    while (!held) std::this_thread::yield();
    correlators_destroy(correlators_find(n));  // must not free the owner while the holder uses it
    EXPECT_TRUE(released);
    EXPECT_EQ(::released(), std::vector<owner*>{&a});
    holder.join();
}
