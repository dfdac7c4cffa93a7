// Time and timers. Wall-clock time is whole seconds since 1970-01-01 UTC as a u32.
// Intervals are measured by timer_desc from the performance counter when the
// platform has one (counter mode), else from the millisecond tick count (tick
// mode). In counter mode every reading cross-checks the counter against the tick
// count; a disagreement of TIMER_DRIFT_LIMIT_MS or more marks the timer faulty once
// and logs message 478. Intervals that do not fit their result type are clamped.
#pragma once
#include "foundation/basic_types.h"
#include "foundation/status.h"

// Wall-clock seconds since 1970-01-01 UTC, 0 when the clock cannot be read; also
// stored through `out` when one is given. Thread-safe.
u32 timer_wall_seconds(u32* out = nullptr);
// The 100-nanosecond count since 1601-01-01 of a time in seconds since 1970.
void timer_to_filetime(i32 seconds, u64* out);
// Seconds to milliseconds: values below 1 (read as signed) give 0, values whose
// product does not fit 31 bits give 0x7FFFFFFF.
u32 timer_seconds_to_ms(u32 seconds);

inline constexpr u8 TIMER_STATE_NEW = 0;
inline constexpr u8 TIMER_STATE_RUNNING = 1;
inline constexpr u8 TIMER_STATE_STOPPED = 2;

inline constexpr u32 TIMER_DRIFT_LIMIT_MS = 3000;
// Counter intervals longer than this since the last check point are not
// cross-checked.
inline constexpr u32 TIMER_DRIFT_WINDOW_MS = 3600000;

// One thread owns a timer at a time. `fault` stays set until the owner clears it.
struct timer_desc {
    u64 start_count;
    u64 last_count;
    u64 stop_count;
    u32 start_tick;
    u32 stop_tick;
    u64 frequency;
    u32 counter_start_tick;
    u32 last_tick;
    u32 counter_stop_tick;
    u8 fault;
    u8 has_counter;
    u8 state;
};

timer_desc* timer_create();
void timer_destroy(timer_desc* timer);
// Starting a running or stopped timer starts it afresh.
void timer_start(timer_desc* timer);
void timer_stop(timer_desc* timer);
tvn_bool timer_is_stopped(const timer_desc* timer);

// Readings of a running timer since its start; each moves the drift check point.
u32 timer_elapsed_ms(timer_desc* timer);
u32 timer_elapsed_us(timer_desc* timer);
u64 timer_elapsed_us64(timer_desc* timer);
// Readings of a stopped timer between start and stop; the check point stays.
u32 timer_stopped_ms(timer_desc* timer);
u32 timer_stopped_us(timer_desc* timer);
u64 timer_stopped_us64(timer_desc* timer);

// (count_a - count_b) in milliseconds / microseconds; 0 when negative or without
// a frequency, 0xFFFFFFFF when too large.
u32 timer_counts_to_ms(u64 count_a, u64 count_b, u64 frequency);
u32 timer_counts_to_us(u64 count_a, u64 count_b, u64 frequency);
// The same in microseconds as a u64, rounded to the nearest (0 when negative
// or without a frequency): the conversion of timer_elapsed_us64.
u64 timer_counts_to_us64(u64 count_a, u64 count_b, u64 frequency);

// Marks the timer faulty and logs message 478 the first time the counter and the
// tick count disagree by TIMER_DRIFT_LIMIT_MS or more.
void timer_check_drift(timer_desc* timer, u32 counter_ms, u32 tick_ms);

// Where the drift report goes; nullptr restores the status log. Tests watch it.
using timer_drift_sink = void (*)(status_desc* report);
void timer_set_drift_sink(timer_drift_sink sink);
