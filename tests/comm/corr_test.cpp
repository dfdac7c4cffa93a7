// Correlator registry: exact names, number wrap, ownership and holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "comm/corr.h"
#include "engine/code.h"

namespace {
// There is no teardown, so each test destroys the correlators it made before it ends.
struct CorrTest : ::testing::Test {
    void SetUp() override { ASSERT_EQ(corr_init(), TVN_RC_OKAY); }
};
}  // namespace

TEST_F(CorrTest, NameMatchesExactlyNotByLeadingPart) {
    code_desc* a = code_create();
    code_desc* b = code_create();
    ASSERT_EQ(corr_create_named(a, 4000, "10.0.0.12", 0), 4000u);
    ASSERT_EQ(corr_create_named(b, 4000, "10.0.0.1", 0), 4000u);
    EXPECT_EQ(corr_get_owner(corr_find_named(4000, "10.0.0.1")), b);
    EXPECT_EQ(corr_get_owner(corr_find_named(4000, "10.0.0.12")), a);
    EXPECT_EQ(corr_find_named(4000, "10.0.0."), nullptr);
    EXPECT_EQ(corr_find_named(4001, "10.0.0.1"), nullptr);
    EXPECT_EQ(code_get_correlator(a), 4000u);
    corr_destroy(corr_find_named(4000, "10.0.0.12"));  // frees a
    corr_destroy(corr_find_named(4000, "10.0.0.1"));   // frees b
    EXPECT_EQ(corr_find(4000), nullptr);
}

TEST_F(CorrTest, CounterWrapsPastZeroAndLongNamesAreRefused) {
    code_desc* a = code_create();
    // From the highest u32 the next number would be 0, which is what a refused create returns, so
    // the count goes on at 1.
    corr_set_counter(0xFFFFFFFFu);
    u32 n = corr_create(a, 0);
    EXPECT_EQ(n, 1u);
    code_desc* b = code_create();
    EXPECT_EQ(corr_create_named(b, 5, "0123456789abcdef", 0), 0u);  // would be cut to another name
    // The refused create did not take b over, so the test still has to free it.
    code_free(b);
    corr_destroy(corr_find(n));
}

TEST_F(CorrTest, DestroyWaitsForTheThreadThatHoldsIt) {
    code_desc* a = code_create();
    u32 n = corr_create(a, 0);
    std::atomic<bool> released{false};
    std::atomic<bool> held{false};
    std::thread holder([&] {
        corr_desc* c = corr_find_and_lock(n, nullptr);
        ASSERT_NE(c, nullptr);
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Set before the unlock: a destroy that returned early would find it still false.
        released = true;
        corr_unlock(c);
    });
    while (!held) std::this_thread::yield();
    corr_destroy(corr_find(n));  // must not free the script while the holder uses it
    EXPECT_TRUE(released);
    holder.join();
}
