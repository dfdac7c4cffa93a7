// Wall clock and interval timers over the platform clocks (platform/clock.h).
// Every conversion to a narrower integer goes through a clamp: a double that does
// not fit its target is undefined behaviour, and an interval that outgrows a u32
// is better reported as the largest value than as a wrapped small one.
#include "foundation/timer.h"
#include <cmath>
#include <cstring>
#include <limits>
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/message_numbers.h"
#include "foundation/soft_assert.h"
#include "platform/clock.h"

static const char SRC_ID[] = "timer.cpp r1";

namespace {
constexpr u64 FILETIME_1970 = 116444736000000000ull;  // 100-ns units from 1601 to 1970
constexpr u64 TICKS_PER_SECOND = 10000000ull;

timer_drift_sink g_drift_sink = nullptr;

void drift_to_log(status_desc* report) { log_write_status(report, nullptr); }

template <class T>
T clamp_double(double value) {
    if (!(value >= 0.0)) return 0;  // also catches NaN
    constexpr double top = static_cast<double>(std::numeric_limits<T>::max());
    if (value >= top) return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

u32 clamp_u32(u64 value) {
    return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(value);
}

// Signed difference of two counter readings, exact in 64 bits.
double count_difference(u64 count_a, u64 count_b) {
    return static_cast<double>(static_cast<i64>(count_a - count_b));
}

u32 counts_scaled(u64 count_a, u64 count_b, u64 frequency, double scale) {
    if (frequency == 0) return 0;
    return clamp_double<u32>(count_difference(count_a, count_b) * scale /
                             static_cast<double>(frequency));
}

u64 counts_to_us64(u64 count_a, u64 count_b, u64 frequency) {
    if (frequency == 0) return 0;
    return clamp_double<u64>(count_difference(count_a, count_b) /
                                 static_cast<double>(frequency) * 1000000.0 + 0.5);
}

u64 read_counter() {
    u64 now = 0;
    tvn_bool result = clock_perf_counter(&now);
    SOFT_ASSERT(result);
    return now;
}

// A reading of a running counter-mode timer: cross-checks against the tick count
// since the last check point and moves the check point to now.
u64 running_reading(timer_desc* t) {
    u64 now = read_counter();
    u32 tick = clock_tick_count();
    timer_check_drift(t, timer_counts_to_ms(now, t->last_count, t->frequency), tick - t->last_tick);
    t->last_count = now;
    t->last_tick = tick;
    return now;
}

// The stopped readings check the stop against the last check point, which stays.
void stopped_check(timer_desc* t) {
    timer_check_drift(t, timer_counts_to_ms(t->stop_count, t->last_count, t->frequency),
                      t->counter_stop_tick - t->last_tick);
}
}  // namespace

u32 timer_wall_seconds(u32* out) {
    i64 seconds = 0;
    u32 now = 0;
    if (clock_wall_seconds(&seconds) && seconds >= 0) now = static_cast<u32>(seconds);
    if (out) *out = now;
    return now;
}

void timer_to_filetime(i32 seconds, u64* out) {
    *out = static_cast<u64>(static_cast<i64>(seconds) * static_cast<i64>(TICKS_PER_SECOND)) +
           FILETIME_1970;
}

u32 timer_seconds_to_ms(u32 seconds) {
    i32 s = static_cast<i32>(seconds);
    if (s < 1) return 0;
    if (s >= 2147484) return 0x7FFFFFFF;
    return static_cast<u32>(s) * 1000u;
}

timer_desc* timer_create() {
    auto* t = static_cast<timer_desc*>(memory_alloc(sizeof(timer_desc), SRC_ID, __LINE__));
    if (!t) return nullptr;
    std::memset(t, 0, sizeof(*t));
    t->start_count = 0x7FFFFFFFFFFFFFFFull;
    t->stop_count = 0x0000DEADBEEF0000ull;
    t->start_tick = 0x7FFFFFFF;
    t->stop_tick = 0x01234567;
    t->frequency = clock_perf_frequency();
    t->has_counter = t->frequency != 0 ? 1 : 0;
    t->state = TIMER_STATE_NEW;
    return t;
}

void timer_destroy(timer_desc* t) {
    SOFT_ASSERT(t != nullptr);
    if (!t) return;
    if (t->state == TIMER_STATE_RUNNING) timer_stop(t);
    // A timer that was never started (a script that never ran) is no fault.
    SOFT_ASSERT_SAYING(t->state == TIMER_STATE_NEW || timer_is_stopped(t) == bTRUE, "t->state == TIMER_STATE_NEW || tvn_timer_is_stopped(t) == bTRUE");
    memory_free(t);
}

void timer_start(timer_desc* t) {
    t->state = TIMER_STATE_RUNNING;
    if (t->has_counter) {
        t->start_count = read_counter();
        t->last_count = t->start_count;
        t->counter_start_tick = clock_tick_count();
        t->last_tick = t->counter_start_tick;
    } else {
        t->start_tick = clock_tick_count();
    }
}

void timer_stop(timer_desc* t) {
    t->state = TIMER_STATE_STOPPED;
    if (t->has_counter) {
        t->stop_count = read_counter();
        t->counter_stop_tick = clock_tick_count();
    } else {
        t->stop_tick = clock_tick_count();
    }
}

tvn_bool timer_is_stopped(const timer_desc* t) { return t->state == TIMER_STATE_STOPPED; }

u32 timer_elapsed_ms(timer_desc* t) {
    if (!t->has_counter) return clock_tick_count() - t->start_tick;
    return timer_counts_to_ms(running_reading(t), t->start_count, t->frequency);
}

u32 timer_elapsed_us(timer_desc* t) {
    if (!t->has_counter) return clamp_u32(static_cast<u64>(clock_tick_count() - t->start_tick) * 1000u);
    return timer_counts_to_us(running_reading(t), t->start_count, t->frequency);
}

u64 timer_elapsed_us64(timer_desc* t) {
    if (!t->has_counter) return static_cast<u64>(clock_tick_count() - t->start_tick) * 1000u;
    return counts_to_us64(running_reading(t), t->start_count, t->frequency);
}

u32 timer_stopped_ms(timer_desc* t) {
    if (!t->has_counter) return t->stop_tick - t->start_tick;
    u32 ms = timer_counts_to_ms(t->stop_count, t->start_count, t->frequency);
    stopped_check(t);
    return ms;
}

u32 timer_stopped_us(timer_desc* t) {
    if (!t->has_counter) return clamp_u32(static_cast<u64>(t->stop_tick - t->start_tick) * 1000u);
    u32 us = timer_counts_to_us(t->stop_count, t->start_count, t->frequency);
    stopped_check(t);
    return us;
}

u64 timer_stopped_us64(timer_desc* t) {
    if (!t->has_counter) return static_cast<u64>(t->stop_tick - t->start_tick) * 1000u;
    u64 us = counts_to_us64(t->stop_count, t->start_count, t->frequency);
    stopped_check(t);
    return us;
}

u32 timer_counts_to_ms(u64 count_a, u64 count_b, u64 frequency) {
    return counts_scaled(count_a, count_b, frequency, 1000.0);
}

u64 timer_counts_to_us64(u64 count_a, u64 count_b, u64 frequency) {
    return counts_to_us64(count_a, count_b, frequency);
}

u32 timer_counts_to_us(u64 count_a, u64 count_b, u64 frequency) {
    return counts_scaled(count_a, count_b, frequency, 1000000.0);
}

void timer_check_drift(timer_desc* t, u32 counter_ms, u32 tick_ms) {
    if (counter_ms > TIMER_DRIFT_WINDOW_MS) return;
    u32 d = counter_ms > tick_ms ? counter_ms - tick_ms : tick_ms - counter_ms;
    if (d < TIMER_DRIFT_LIMIT_MS || t->fault) return;
    // The mark goes on even when the report cannot be made: the owner restarts or
    // fails on the mark, not on the log.
    t->fault = 1;
    status_ptr report = status_make(STATUS_LOCATION_CLIENT);
    if (!report) return;
    status_set(report.get(), TVN_RC_ERROR, MSG_TIMER_DRIFT, SRC_ID, __LINE__, "%u %u", counter_ms, d);
    (g_drift_sink ? g_drift_sink : drift_to_log)(report.get());
}

void timer_set_drift_sink(timer_drift_sink sink) { g_drift_sink = sink; }
