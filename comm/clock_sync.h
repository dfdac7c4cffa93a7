// Clock-synchronisation core: the process's reference clock, the per-partner
// record of the clock exchange (clksync_desc) and the published estimate that
// readers use.
//
// Guarantees:
// - clock_sync_now() is never 0 while the clock runs; when the timer under it
//   faults the clock restarts near 1 and the generation changes, so nothing
//   measured on the old clock can be mixed with the new one.
// - A published estimate is one immutable snapshot behind a sequence lock: a
//   reader (the datagram paths, at every datagram) never takes a lock and never
//   sees half of an update. An estimate of another generation, or whose
//   arithmetic would overflow, reads as "no estimate" (0).
// - The uncertainty of an estimate covers the time since its sample up to now,
//   also when a round is overdue, and grows at least as fast as the frequency
//   statistics allow the applied ratio to be wrong.
#pragma once
#include <atomic>
#include "foundation/basic_types.h"
#include "foundation/status.h"

struct comm_desc;
struct event_desc;

// Record flags.
inline constexpr u8 ECLKSYNC_FLAG_USABLE = 0x01;      // the last-sample block holds an accepted sample
inline constexpr u8 ECLKSYNC_FLAG_NEW_SAMPLE = 0x02;  // a sample was accepted since the bit was cleared
inline constexpr u8 ECLKSYNC_FLAG_COLLECTING = 0x04;  // accepted samples go into the history

// Record modes, printed through the letters of "BSL".
inline constexpr u8 ECLKSYNC_MODE_BASIC = 0;
inline constexpr u8 ECLKSYNC_MODE_SHORT_POLLING = 1;
inline constexpr u8 ECLKSYNC_MODE_LOCKED = 2;

inline constexpr u32 CLOCK_SYNC_HISTORY_SIZE = 64;
// A published record is usable from this many samples on (or in modes 1 and 2
// with ECLKSYNC_FLAG_USABLE).
inline constexpr u32 CLOCK_SYNC_USABLE_SAMPLES = 15;

// The largest skew between partner and estimate that the outlier test admits:
// also the fastest an estimate without a measured frequency may drift.
inline constexpr double CLOCK_SYNC_SKEW_LIMIT = 3e-4;
// A frequency whose 95 % half-width is at most this is good enough to apply.
inline constexpr double CLOCK_SYNC_FREQ_CI_LOCK = 4e-6;

// Estimate states as the setup replies carry them.
inline constexpr u8 CLOCK_SYNC_STATE_NONE = 0;
inline constexpr u8 CLOCK_SYNC_STATE_ESTIMATE = 2;

// One exchange: all times are reference-clock microseconds.
struct clksync_sample {
    u64 t1;     // local send time of the request
    u64 t2;     // partner receipt time
    u64 t3;     // partner send time of the reply
    u64 t4;     // local receipt time
    u64 rtd;    // round-trip delay
    double freq;  // frequency sample (partner rate / local rate), 0 until measured
};

// One partner's clock-synchronisation state. A partner has two records linked
// through `other`: the working record collects samples, its twin is the
// published one; the roles swap at the end of every round. The record has no
// lock of its own: the partner-table lock guards it.
struct clksync_desc {
    u8 flags;
    u8 mode;
    u32 useCount;
    u64 generation;          // reference-clock generation when the record was last reset
    u32 partner_table_id;    // the partner's table id under which the samples were taken
    status_desc* status;     // owned, location STATUS_LOCATION_MASTER
    u32 resync_period;       // ticks
    u32 resync_tick;
    u32 collect_tick;
    u64 next_resync_time;
    u32 round_count;
    clksync_desc* other;     // the twin; the pair is destroyed together
    comm_desc* request_comm;  // E2 side: owned UDP connection to the E1
    comm_desc* reply_comm;    // E1 side: owned UDP connection back to the E2
    event_desc* ready_event;  // owned; set when the estimate first becomes usable
    u64 round_start;         // 0 when no round runs
    clksync_sample last;     // the latest accepted sample (freq stays 0)
    clksync_sample history[CLOCK_SYNC_HISTORY_SIZE];  // oldest first
    u32 sample_count;
    i64 jitter;              // -1 when unknown
    double coefficient;      // error growth rate
    u64 rtd_mean;
    u64 rtd_ci;
    u32 freq_ref_index;
    double freq_bias;
    double freq_bias_ci;
    double ratio;
};

// --- Reference clock -------------------------------------------------------

// Creates and starts the reference clock (generation + 1). Without a
// performance counter the process runs without one and the result is
// TVN_RC_OKAY; TVN_RC_NO_MEMORY (message 101) when the timer cannot be made.
// A second call while the clock runs changes nothing.
[[nodiscard]] tvn_rc clock_sync_init(status_desc* status);
// Stops and frees the reference clock (tests, and a process that ends). The
// generation keeps its value, so a later init is a new generation.
void clock_sync_shutdown();
tvn_bool clock_sync_is_active();
// 0 without a reference clock. Lock-free: the datagram paths call it per datagram.
u32 clock_sync_get_generation();
// Microseconds of the reference clock plus one; 0 without a clock. Restarts the
// clock first when its timer was marked faulty.
u64 clock_sync_now();
// The performance-counter reading at the clock's latest (re)start: a benchmark
// that reads the same counter knows every reference time in counter time.
u64 clock_sync_origin_count();
// The reference time of a performance-counter reading of the present
// generation (the time clock_sync_now would have read then); 0 without a
// clock or for a reading before the clock's latest (re)start.
u64 clock_sync_time_of_count(u64 count);
// Called under the reference lock after each restart (the partner table takes
// a new id there). nullptr removes it.
using clock_sync_restart_hook = void (*)();
void clock_sync_set_restart_hook(clock_sync_restart_hook hook);

// --- Trace lines -----------------------------------------------------------

// Where the synchronisation's trace lines go (the audit file's clock category);
// nullptr drops them.
using clock_sync_trace_sink = void (*)(const char* line);
void clock_sync_set_trace_sink(clock_sync_trace_sink sink);
tvn_bool clock_sync_tracing();
// printf rules with a constant format; the line is cut at 512 bytes.
void clock_sync_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// --- Records ---------------------------------------------------------------

// A zeroed record with its own status; nullptr without memory.
clksync_desc* clock_sync_create();
// Frees the record, its twin, their connections (disconnected first when
// connected; a connection whose disconnect failed is left to the system rather
// than destroyed under a peer that may still use it), the event and statuses.
void clock_sync_destroy(clksync_desc* record);
// Whether a published record may be read: CLOCK_SYNC_USABLE_SAMPLES samples, or
// mode 1 or 2 with an accepted sample.
tvn_bool clock_sync_record_usable(const clksync_desc* record);

// --- Published estimate ----------------------------------------------------

// The values an estimate is computed from, copied out of a published record.
struct clock_sync_estimate {
    u8 state;               // CLOCK_SYNC_STATE_NONE or CLOCK_SYNC_STATE_ESTIMATE
    u32 generation;         // local clock generation the times belong to
    u32 partner_table_id;   // the partner's clock the estimate follows
    u64 t3;
    u64 t4;
    u64 rtd;
    double ratio;
    // How fast the estimate's error may grow: the larger of the last measured
    // skew and what the frequency statistics leave open about the ratio applied.
    double error_rate;
    u64 next_resync_time;
    u64 rtd_mean;
    u64 rtd_ci;
};

// The snapshot fields travel as atomic words so that a torn read is detected by
// the sequence, never undefined.
struct clock_sync_published {
    std::atomic<u32> sequence{0};  // odd while a write runs
    std::atomic<u64> words[10]{};
};

// Writer side: one writer at a time (the partner-table lock holder).
void clock_sync_publish(clock_sync_published* slot, const clock_sync_estimate& estimate);
void clock_sync_withdraw(clock_sync_published* slot);
// Reader side: lock-free, retries while a write runs.
clock_sync_estimate clock_sync_read_published(const clock_sync_published* slot);
// The estimate of a published record (state NONE when it is not usable).
clock_sync_estimate clock_sync_estimate_of(const clksync_desc* record);

// What an estimate says at local time `now` of `generation`.
struct clock_sync_reading {
    u8 state;          // CLOCK_SYNC_STATE_NONE when there is no usable estimate
    u64 partner_time;  // 0 with state NONE
    u64 uncertainty;   // rtd / 2 + error
    u64 error;         // error_rate x (max(next resync, now) - t4)
};
clock_sync_reading clock_sync_evaluate(const clock_sync_estimate& estimate, u64 now, u32 generation);
// The partner's present time from a published slot: 0 without an estimate, from
// another generation, or when the arithmetic does not fit. One snapshot read and
// one clock read.
u64 clock_sync_partner_time(const clock_sync_published* slot);

// round(x) of the estimation: x + 0.5 truncated toward zero, as a signed 64-bit
// value; bFALSE for NaN and values outside that range.
tvn_bool clock_sync_round(double x, i64* out);
// A u64 as the u32 of a reply field: values above the field saturate.
u32 clock_sync_saturate_u32(u64 value);

// --- External clock (none on this platform) -------------------------------

void clock_sync_set_params(u32 read_retries, u32 read_tolerance);
// One reading of an external synchronised clock: state 0, both values 0, result 0.
u64 clock_sync_read_once(u32* state, u32* a, u32* b);
// Up to read_retries attempts of two consistent readings; 0 here.
u64 clock_sync_read_time();
// The setup reply's values for a selection without estimate: all 0.
u64 clock_sync_estimate_none(u32* state, u32* a, u32* b);
