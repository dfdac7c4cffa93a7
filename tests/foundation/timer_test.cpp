/*
 * Checks timer readings, their cross-check between two clocks, and the time conversions. The
 * fixture installs clocks that the tests move by hand and a sink that collects drift reports; a
 * test then starts a timer, advances the counter and the tick count by separate amounts, takes a
 * reading and looks at the value, the fault mark and the reports. Clocks and reports are shared
 * static state, so they are reset before each fixture test. The tests outside the fixture cover
 * pure conversions and the system clocks.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "foundation/message_numbers.h"
#include "foundation/timer.h"
#include "platform/clock.h"

namespace {

// Clocks that only move when a test moves them.
struct fake_clocks {
    // Static because clock_source takes plain function pointers, which carry no object to find the
    // state through.
    static inline u64 count = 0;
    // Counts per second, so one count is a nanosecond here; 0 makes the timer do without the
    // counter.
    static inline u64 frequency = 1000000000ull;
    static inline u32 tick = 0;
    static inline i64 wall = 0;
    static inline bool wall_ok = true;
    static tvn_bool perf_counter(u64* c) { *c = count; return bTRUE; }
    static u64 perf_frequency() { return frequency; }
    static u32 tick_count() { return tick; }
    // Stores the value even when it reports failure, so a test can tell whether the result is
    // heeded.
    static tvn_bool wall_seconds(i64* s) { *s = wall; return wall_ok; }
};
const clock_source fake_source{&fake_clocks::perf_counter, &fake_clocks::perf_frequency,
                               &fake_clocks::tick_count, &fake_clocks::wall_seconds};

struct drift_report {
    tvn_rc rc;
    u32 message;
    u8 location;
    std::vector<std::string> replacements;
};
std::vector<drift_report> g_reports;

// Copies the texts into strings, so a report can be examined after the status it came from is
// gone.
void record_drift(status_desc* s) {
    drift_report r{s->return_code, s->primary.index, s->location, {}};
    for (u32 i = 0; i < s->primary.repl_count; ++i) r.replacements.emplace_back(s->primary.replacements[i]);
    g_reports.push_back(r);
}

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_clocks::count = 1000000000000ull;
        fake_clocks::frequency = 1000000000ull;
        // The wrap is 0x1000 = 4096 ms away: three advances of 1500 ms, as in the drift test,
        // cross it.
        fake_clocks::tick = 0xFFFFF000u;  // close to the wrap, which readings must survive
        fake_clocks::wall = 0;
        fake_clocks::wall_ok = true;
        g_reports.clear();
        clock_set_source(&fake_source);
        timer_set_drift_sink(&record_drift);
    }
    // Takes the fakes out again so that a test without this fixture runs on the system clocks.
    void TearDown() override {
        clock_set_source(nullptr);
        timer_set_drift_sink(nullptr);
    }
    // The factor turns milliseconds into counts at 1000000000 per second; a test that sets another
    // frequency must not expect the counter to move by counter_ms.
    static void advance(u64 counter_ms, u32 tick_ms) {
        fake_clocks::count += counter_ms * 1000000ull;
        fake_clocks::tick += tick_ms;
    }
    // Uses EXPECT because ASSERT returns without a value and cannot stand in a function that
    // returns one. The caller destroys the timer.
    timer_desc* started() {
        timer_desc* t = timer_create();
        EXPECT_NE(t, nullptr);
        timer_start(t);
        return t;
    }
};

TEST_F(TimerTest, DriftMarksFaultOnceAndLogsMessage478) {
    timer_desc* t = started();
    advance(5000, 1500);
    EXPECT_EQ(timer_elapsed_ms(t), 5000u);
    EXPECT_EQ(t->fault, 1);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].rc, TVN_RC_ERROR);
    EXPECT_EQ(g_reports[0].message, MSG_TIMER_DRIFT);
    EXPECT_EQ(g_reports[0].location, STATUS_LOCATION_CLIENT);
    // The second text is the disagreement, 5000 - 1500 = 3500, and not the tick interval itself.
    EXPECT_EQ(g_reports[0].replacements, (std::vector<std::string>{"5000", "3500"}));

    // A second disagreement logs nothing, and the timer keeps measuring.
    advance(5000, 1500);
    EXPECT_EQ(timer_elapsed_ms(t), 10000u);
    EXPECT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(t->fault, 1);

    // Once the owner clears the mark a new disagreement is reported again.
    t->fault = 0;
    // The check point moved with each reading, so this compares a fresh 5000 against 1500, again
    // 3500 apart.
    advance(5000, 1500);
    timer_elapsed_ms(t);
    EXPECT_EQ(g_reports.size(), 2u);
    timer_destroy(t);
}

TEST_F(TimerTest, DriftLimitAndOneHourWindow) {
    struct drift_case {
        u64 counter_ms;
        u32 tick_ms;
        bool faulty;
    };
    const drift_case cases[] = {
        {4499, 1500, false},   // 2999 apart
        {4500, 1500, true},    // 3000 apart
        {1000, 4000, true},    // the tick count ahead of the counter
        {3600000, 0, true},    // the last interval that is cross-checked
        {3600001, 0, false},   // beyond one hour: not checked at all
    };
    for (const drift_case& c : cases) {
        SCOPED_TRACE(c.counter_ms);
        // A new timer for each case starts with a clear fault mark and a check point at its own
        // start, so no case depends on the one before.
        timer_desc* t = started();
        advance(c.counter_ms, c.tick_ms);
        timer_elapsed_ms(t);
        EXPECT_EQ(t->fault != 0, c.faulty);
        timer_destroy(t);
    }
}

TEST_F(TimerTest, EachRunningReadingMovesTheCheckPointButStoppedReadingsDoNot) {
    timer_desc* t = started();
    advance(2000, 0);
    EXPECT_EQ(timer_elapsed_ms(t), 2000u);
    advance(2000, 0);  // 4000 apart since start, but only 2000 since the last reading
    EXPECT_EQ(timer_elapsed_us(t), 4000000u);
    EXPECT_EQ(t->fault, 0);

    // The third step of 2000 brings the clocks 6000 apart since the start, yet the stop is only
    // 2000 from the last reading and stays under the 3000 limit.
    advance(2000, 0);
    timer_stop(t);
    EXPECT_EQ(timer_stopped_ms(t), 6000u);
    EXPECT_EQ(t->fault, 0);
    // The stop is checked against the last running reading; that point stays.
    const u64 check_count = t->last_count;
    const u32 check_tick = t->last_tick;
    EXPECT_EQ(timer_stopped_us64(t), 6000000u);
    EXPECT_EQ(t->last_count, check_count);
    EXPECT_EQ(t->last_tick, check_tick);
    timer_destroy(t);

    // The counterpart: with no running reading in between, the check point is still the start, and
    // 3000 apart reaches the limit.
    t = started();
    advance(3000, 0);
    timer_stop(t);
    EXPECT_EQ(timer_stopped_us(t), 3000000u);
    EXPECT_EQ(t->fault, 1);
    timer_destroy(t);
}

TEST_F(TimerTest, WithoutCounterEveryReadingComesFromTheTickCount) {
    // Must come before started(), because the timer settles whether it has a counter when it is
    // created.
    fake_clocks::frequency = 0;
    timer_desc* t = started();
    EXPECT_EQ(t->has_counter, 0);
    advance(999999, 0x200);  // the counter is ignored; the tick count wraps
    EXPECT_EQ(timer_elapsed_ms(t), 0x200u);
    EXPECT_EQ(timer_elapsed_us(t), 0x200u * 1000u);
    EXPECT_EQ(timer_elapsed_us64(t), 0x200u * 1000u);
    timer_stop(t);
    EXPECT_EQ(timer_stopped_ms(t), 0x200u);
    // The clocks are far apart, but without a counter there is nothing to compare the tick count
    // with.
    EXPECT_EQ(t->fault, 0);
    EXPECT_TRUE(g_reports.empty());
    timer_destroy(t);
}

TEST_F(TimerTest, IntervalsTooLargeForTheirTypeAreClamped) {
    const u64 f = 1000000000ull;
    const u64 base = 5000000000000ull;
    EXPECT_EQ(timer_counts_to_us(base + 7200 * f, base, f), 0xFFFFFFFFu);  // 2 h in us
    // 60 days are 5184000000 ms, above the 32-bit maximum of 4294967295.
    EXPECT_EQ(timer_counts_to_ms(base + 60ull * 86400 * f, base, f), 0xFFFFFFFFu);
    EXPECT_EQ(timer_counts_to_ms(base, base + f, f), 0u);  // counter went backwards
    EXPECT_EQ(timer_counts_to_ms(base + f, base, 0), 0u);  // no frequency
    EXPECT_EQ(timer_counts_to_ms(~0ull, 0, f), 0u);        // a wrapped difference is negative
    // 1500 counts are 1.5 us: the fraction is dropped, not rounded.
    EXPECT_EQ(timer_counts_to_us(base + 1500, base, f), 1u);

    // The 64-bit reading keeps what the 32-bit one has to clamp.
    timer_desc* t = started();
    advance(7200000, 7200000);
    EXPECT_EQ(timer_elapsed_us64(t), 7200000000ull);
    EXPECT_EQ(timer_elapsed_us(t), 0xFFFFFFFFu);
    timer_destroy(t);

    fake_clocks::frequency = 0;
    t = started();
    // 5000000 ms times 1000 is 5000000000 us, so the product has to be formed in 64 bits before it
    // is clamped.
    advance(0, 5000000);
    EXPECT_EQ(timer_elapsed_us(t), 0xFFFFFFFFu);
    EXPECT_EQ(timer_elapsed_us64(t), 5000000000ull);
    timer_destroy(t);
}

TEST_F(TimerTest, WallClockSecondsSince1970) {
    fake_clocks::wall = 1700000000;
    u32 out = 0;
    EXPECT_EQ(timer_wall_seconds(&out), 1700000000u);
    EXPECT_EQ(out, 1700000000u);
    fake_clocks::wall = (1ll << 32) + 5;  // past 2106: truncated to 32 bits
    EXPECT_EQ(timer_wall_seconds(), 5u);
    // A time before 1970 gives 0 instead of wrapping to a huge unsigned value.
    fake_clocks::wall = -10;
    EXPECT_EQ(timer_wall_seconds(&out), 0u);
    EXPECT_EQ(out, 0u);
    fake_clocks::wall = 1700000000;
    // The wall value stays valid, so the 0 can only come from the failed call.
    fake_clocks::wall_ok = false;
    EXPECT_EQ(timer_wall_seconds(), 0u);
}

TEST(TimeConversions, SecondsAndFileTimes) {
    const struct {
        u32 seconds;
        u32 ms;
    } cases[] = {{0, 0},
                 {1, 1000},
                 {2147483, 2147483000u},
                 {2147484, 0x7FFFFFFFu},
                 {0x7FFFFFFFu, 0x7FFFFFFFu},
                 {0xFFFFFFFFu, 0}};  // -1, "no time-out"
    // The limit lies between 2147483 and 2147484: the latter would give 2147484000 ms, above
    // 0x7FFFFFFF = 2147483647, and is clamped.
    for (const auto& c : cases) EXPECT_EQ(timer_seconds_to_ms(c.seconds), c.ms) << c.seconds;

    u64 ft = 0;
    timer_to_filetime(0, &ft);
    EXPECT_EQ(ft, 116444736000000000ull);
    // File times count 100 ns units from 1601, so one second is 10000000 units and a negative
    // input must be subtracted from the 1970 offset as a signed value.
    timer_to_filetime(-1, &ft);
    EXPECT_EQ(ft, 116444736000000000ull - 10000000ull);
    timer_to_filetime(0x7FFFFFFF, &ft);
    EXPECT_EQ(ft, 116444736000000000ull + 0x7FFFFFFFull * 10000000ull);
}

TEST(TimerSystemClocks, CounterModeOnLinux) {
    timer_desc* t = timer_create();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->has_counter, 1);
    EXPECT_EQ(t->frequency, 1000000000ull);
    EXPECT_EQ(t->state, TIMER_STATE_NEW);
    timer_start(t);
    EXPECT_EQ(t->state, TIMER_STATE_RUNNING);
    timer_destroy(t);  // stops a running timer first
}

}  // namespace
