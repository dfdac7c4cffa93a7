// The statistics monitor: one thread that serves registered intervals. Each
// interval has a period, the statistics it wants and a callback; when it is due
// the monitor takes a platform sample and hands the callback the figures that
// this sample and the interval's previous one give. The first due sample of an
// interval only primes it, so every callback covers one whole period.
//
// The calculator (stats_monitor_calculate) is separate so that a sample pair can be
// turned into figures without the thread.
//
// Locks: interval_mutex guards the list and every interval's timer and last
// sample. Callbacks run on the monitor thread with no monitor lock held except
// its callback lock, so a callback may take its owner's lock, and the owner may
// register or remove intervals under that lock (owner's lock, then
// interval_mutex). After stats_monitor_remove_interval, stats_monitor_quiesce waits for a
// callback of the removed interval that was already under way.
#pragma once
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"
#include "foundation/timer.h"

inline constexpr u32 STATS_CPU = 1;
inline constexpr u32 STATS_COUNTER_RATE = 2;
inline constexpr u32 STATS_VALUE_A_RATE = 4;
inline constexpr u32 STATS_VALUE_B_RATE = 8;

// One platform sample. On this platform only idle_time is filled.
struct stats_sample {
    u32 direct_utilization;  // used when direct is 1
    u32 idle_time;           // cumulative milliseconds
    u32 total_counter;       // 0 on this platform
    u32 event_counter;
    double value_a;
    double value_b;
    u8 direct;
};

// The figures of one interval. valid_flags holds the requested flags that the
// sample delivered and that could be computed; only those figures mean anything.
struct stats_desc {
    u32 cpu_percentage;  // 0..100
    u32 counter_rate;
    u32 rate_a;
    u32 rate_b;
    u32 requested_flags;
    u32 valid_flags;
};

struct interval_desc;
using stats_monitor_callback = void (*)(stats_desc* stats, interval_desc* interval);

struct interval_desc {
    u32 period;  // milliseconds
    stats_monitor_callback callback;
    u32 wanted_flags;
    u8 first_round;      // the next due sample only primes last_sample
    timer_desc* timer;   // owned; restarted at each due sample
    stats_sample last_sample;
};

// ---- interval records and figures
interval_desc* stats_monitor_interval_create();
void stats_monitor_interval_destroy(interval_desc* interval);
void stats_monitor_interval_store_sample(interval_desc* interval, const stats_sample* sample);
stats_desc* stats_monitor_stats_create();
void stats_monitor_stats_destroy(stats_desc* stats);
void stats_monitor_set_rate_multiplier(u32 value);

// Fills the figures of the bits set in stats->valid_flags from two samples
// interval_ms apart, clearing a bit whose figure cannot be computed (a counter
// that went back, an interval of 0). Returns 0.
int stats_monitor_calculate(stats_desc* stats, u32 interval_ms, const stats_sample* previous,
                            const stats_sample* current);

// ---- platform statistics of this system
int stats_monitor_platform_init();
int stats_monitor_platform_start();
// The sample's idle time from the platform; STATS_CPU joins *sampled_flags only
// when the platform could read it.
int stats_monitor_platform_take_sample(stats_sample* sample, u32 wanted_flags, u32* sampled_flags,
                                       status_desc* status);
void stats_monitor_platform_term();

// ---- the monitor
// TVN_RC_NO_MEMORY with message 101 when its objects cannot be made.
[[nodiscard]] tvn_rc stats_monitor_init(status_desc* status);
// Stops the thread and waits for it before anything it uses is freed.
void stats_monitor_term();
// Starts the thread once; TVN_RC_ERROR with message 333 when it did not come up.
[[nodiscard]] tvn_rc stats_monitor_start(status_desc* status);
u8 stats_monitor_is_running();
// The interval joins the list with a fresh started timer and its first round
// ahead. The caller keeps ownership and must remove it before destroying it.
[[nodiscard]] tvn_rc stats_monitor_add_interval(interval_desc* interval, status_desc* status);
void stats_monitor_remove_interval(interval_desc* interval);
// Returns once no callback that started before the call is still running.
// Never call it from a callback or while holding a lock that a callback takes.
void stats_monitor_quiesce();
// The interval with the least time left (the first of equals), or nullptr.
interval_desc* stats_monitor_find_next_interval();
