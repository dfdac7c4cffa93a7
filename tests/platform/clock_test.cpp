#include <gtest/gtest.h>
#include "platform/clock.h"

namespace {

u32 fixed_tick() { return 42; }

TEST(PlatformClock, SystemCounterIsNanosecondsAndMonotonic) {
    EXPECT_EQ(clock_perf_frequency(), 1000000000ull);
    u64 a = 0, b = 0;
    ASSERT_TRUE(clock_perf_counter(&a));
    ASSERT_TRUE(clock_perf_counter(&b));
    EXPECT_LE(a, b);
    i64 wall = 0;
    ASSERT_TRUE(clock_wall_seconds(&wall));
    EXPECT_GT(wall, 1600000000);  // after September 2020
}

TEST(PlatformClock, InjectedSourceReplacesOnlyItsMembers) {
    clock_source source{};
    source.tick_count = &fixed_tick;
    clock_set_source(&source);
    EXPECT_EQ(clock_tick_count(), 42u);
    EXPECT_EQ(clock_perf_frequency(), 1000000000ull);
    u64 count = 0;
    EXPECT_TRUE(clock_perf_counter(&count));
    EXPECT_NE(count, 0u);

    clock_set_source(nullptr);
    // CLOCK_BOOTTIME in ms: a test machine has been up for more than 42 ms, and the
    // two readings, taken in order, agree within the wrap.
    u32 t1 = clock_tick_count();
    u32 t2 = clock_tick_count();
    EXPECT_NE(t1, 42u);
    EXPECT_LT(t2 - t1, 0x80000000u);
}

}  // namespace
