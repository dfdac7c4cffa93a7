// Clock estimation: turns exchange samples (t1..t4) into a partner's clock as
// an affine function of the local one: at local time `now` the partner reads
// t3 + rtd / 2 + ratio x (now - t4) of the latest accepted sample.
//
// Guarantees: the arithmetic is signed 64-bit on differences and double
// precision elsewhere, and never divides by zero, takes the square root of a
// negative, converts a NaN or an out-of-range value, or overflows. A sample
// whose times could not be genuine (a round trip beyond the round time-out, the
// partner replying before it received, times near 2^63) is refused before it
// touches anything. Frequency samples are taken only against samples of the
// same partner clock and local clock generation.
//
// Everything here runs under the partner-table lock, on one thread.
#pragma once
#include "comm/clock_sync.h"
#include "foundation/basic_types.h"

struct partner_entry;

// Thresholds of the estimation.
inline constexpr double CLOCK_ESTIMATE_SKEW_LIMIT = CLOCK_SYNC_SKEW_LIMIT;
inline constexpr double CLOCK_ESTIMATE_MIN_COEFFICIENT = 1e-9;
inline constexpr double CLOCK_ESTIMATE_FREQ_CI_LOCK = CLOCK_SYNC_FREQ_CI_LOCK;
inline constexpr double CLOCK_ESTIMATE_FIRST_LOCK_COEFFICIENT = 4e-5;
inline constexpr u64 CLOCK_ESTIMATE_PHASE_RTD_CI = 700;        // microseconds
inline constexpr double CLOCK_ESTIMATE_RESET_COEFFICIENT = 3e-4;
inline constexpr double CLOCK_ESTIMATE_RESET_FREQ_CI = 1.5e-4;
// A round trip longer than the round time-out plus one tick is no answer to a
// request of the round; refusing it also keeps every sum of squares in range.
inline constexpr u64 CLOCK_ESTIMATE_MAX_ROUND_TRIP_US = 61000000;
// Times at or above this are refused, so that doubled differences fit 63 bits.
inline constexpr u64 CLOCK_ESTIMATE_MAX_TIME = 1ull << 62;

enum class clock_estimate_outcome {
    used,               // the sample went into the statistics
    dropped,            // an outlier in basic mode, or a sample that could not be genuine
    outlier_reschedule  // an outlier in modes 1 and 2: the caller schedules a quick resync
};

tvn_bool clock_estimate_sample_fits(u64 t1, u64 t2, u64 t3, u64 t4);

// The outlier test against the published twin, then the statistics. `now` is
// the reference time of the handling; `e1` names the partner in trace lines.
clock_estimate_outcome clock_estimate_add_sample(clksync_desc* working, const char* e1, u64 t1, u64 t2,
                                                 u64 t3, u64 t4, u64 now);
// History and statistics of one sample (no outlier test). bFALSE when the
// sample was not newer than the history and changed nothing.
tvn_bool clock_estimate_update_stats(clksync_desc* working, const char* e1, u64 t1, u64 t2, u64 t3, u64 t4);

// The clock decision at the end of a round (phase adjust, new frequency, the
// published frequency kept, or none; short polling after three rounds without
// one). The caller then schedules the next round and swaps (clock_estimate_swap).
void clock_estimate_decide(clksync_desc* working, const char* e1, u32 tick_count);
// The entry's working record becomes the published one and its twin, a copy of
// it, collects the next samples; the entry's published snapshot is refreshed.
void clock_estimate_swap(partner_entry* entry);

// Every field of the source except the twin link, the jitter, the frequency
// reference index and the record's own status.
void clock_estimate_copy_state(clksync_desc* destination, const clksync_desc* source);
// Empties the history and restores the initial statistics.
void clock_estimate_reset_stats(clksync_desc* record);
