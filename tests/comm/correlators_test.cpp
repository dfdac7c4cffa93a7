// Correlator registry: exact names, number wrap, ownership and holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "comm/correlators.h"
#include "engine/script.h"

namespace {
struct Correlators : ::testing::Test {
    void SetUp() override { ASSERT_EQ(correlators_init(), TVN_RC_OKAY); }
};
}  // namespace

TEST_F(Correlators, NameMatchesExactlyNotByLeadingPart) {
    code_desc* a = script_create();
    code_desc* b = script_create();
    ASSERT_EQ(correlators_create_named(a, 4000, "10.0.0.12", 0), 4000u);
    ASSERT_EQ(correlators_create_named(b, 4000, "10.0.0.1", 0), 4000u);
    EXPECT_EQ(correlators_get_owner(correlators_find_named(4000, "10.0.0.1")), b);
    EXPECT_EQ(correlators_get_owner(correlators_find_named(4000, "10.0.0.12")), a);
    EXPECT_EQ(correlators_find_named(4000, "10.0.0."), nullptr);
    EXPECT_EQ(correlators_find_named(4001, "10.0.0.1"), nullptr);
    EXPECT_EQ(script_get_correlator(a), 4000u);
    correlators_destroy(correlators_find_named(4000, "10.0.0.12"));  // frees a
    correlators_destroy(correlators_find_named(4000, "10.0.0.1"));   // frees b
    EXPECT_EQ(correlators_find(4000), nullptr);
}

TEST_F(Correlators, CounterWrapsPastZeroAndLongNamesAreRefused) {
    code_desc* a = script_create();
    correlators_set_counter(0xFFFFFFFFu);
    u32 n = correlators_create(a, 0);
    EXPECT_EQ(n, 1u);
    code_desc* b = script_create();
    EXPECT_EQ(correlators_create_named(b, 5, "0123456789abcdef", 0), 0u);  // would be cut to another name
    script_free(b);
    correlators_destroy(correlators_find(n));
}

TEST_F(Correlators, DestroyWaitsForTheThreadThatHoldsIt) {
    code_desc* a = script_create();
    u32 n = correlators_create(a, 0);
    std::atomic<bool> released{false};
    std::atomic<bool> held{false};
    std::thread holder([&] {
        corr_desc* c = correlators_find_and_lock(n, nullptr);
        ASSERT_NE(c, nullptr);
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        released = true;
        correlators_unlock(c);
    });
    while (!held) std::this_thread::yield();
    correlators_destroy(correlators_find(n));  // must not free the script while the holder uses it
    EXPECT_TRUE(released);
    holder.join();
}
