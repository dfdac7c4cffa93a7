// Clock-synchronisation core (see clock_sync.h).
//
// The reference clock is a timer_desc read under its own lock; the generation
// is an atomic beside it so that the per-datagram generation checks take no
// lock. The lock order is the partner-table lock before the reference lock:
// the restart hook runs under the reference lock and may only touch atomics.
#include "comm/clock_sync.h"

#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "comm/comm.h"
#include "foundation/event.h"
#include "foundation/message_numbers.h"
#include "foundation/soft_assert.h"
#include "foundation/timer.h"

static const char SRC_ID[] = "clock_sync.cpp r1";

namespace {

struct reference_clock {
    std::mutex lock;
    timer_desc* timer = nullptr;  // owned; nullptr when no reference clock runs
    std::atomic<u8> active{0};
    std::atomic<u32> generation{0};
    std::atomic<u64> origin{0};
    clock_sync_restart_hook restart_hook = nullptr;
};

reference_clock& ref() {
    static reference_clock clock;
    return clock;
}

std::atomic<clock_sync_trace_sink> g_trace_sink{nullptr};

struct read_params {
    std::atomic<u32> retries{50};
    std::atomic<u32> tolerance{1000};
};
read_params g_read_params;

constexpr u32 TRACE_LINE_SIZE = 512;

u64 to_word(double d) { return std::bit_cast<u64>(d); }
double from_word(u64 w) { return std::bit_cast<double>(w); }

// Adds b to a when the sum stays below 2^63, so that every partner time also
// survives being read as a signed difference later.
tvn_bool checked_add(u64 a, i64 b, u64* out) {
    constexpr u64 limit = static_cast<u64>(std::numeric_limits<i64>::max());
    if (a > limit) return bFALSE;
    i64 sum = 0;
    if (__builtin_add_overflow(static_cast<i64>(a), b, &sum) || sum < 0) return bFALSE;
    *out = static_cast<u64>(sum);
    return bTRUE;
}

void destroy_connection(comm_desc* comm) {
    if (comm == nullptr) return;
    status_ptr status(status_create());
    tvn_rc rc = TVN_RC_OKAY;
    if (comm_is_connected(comm) && comm->ops.op_disconnect != nullptr) {
        rc = comm->ops.op_disconnect(comm, status.get());
    }
    if (rc == TVN_RC_OKAY) comm_destroy(comm);
}

// The twins share their connections and event (the state copy carries the
// pointers across), so each is destroyed once; each record owns its status.
void free_pair(clksync_desc* record, clksync_desc* twin) {
    comm_desc* comms[4] = {record->request_comm, record->reply_comm, twin ? twin->request_comm : nullptr,
                           twin ? twin->reply_comm : nullptr};
    for (u32 i = 0; i < 4; ++i) {
        bool seen = false;
        for (u32 j = 0; j < i; ++j) seen = seen || comms[j] == comms[i];
        if (!seen) destroy_connection(comms[i]);
    }
    event_desc* events[2] = {record->ready_event, twin ? twin->ready_event : nullptr};
    if (events[0]) event_destroy(events[0]);
    if (events[1] && events[1] != events[0]) event_destroy(events[1]);
    if (record->status) status_destroy(record->status);
    if (twin && twin->status) status_destroy(twin->status);
    delete twin;
    delete record;
}

}  // namespace

// --- Reference clock -------------------------------------------------------

tvn_rc clock_sync_init(status_desc* status) {
    reference_clock& r = ref();
    std::lock_guard<std::mutex> guard(r.lock);
    if (r.timer != nullptr) return TVN_RC_OKAY;
    timer_desc* timer = timer_create();
    if (timer == nullptr) {
        return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
    }
    if (!timer->has_counter) {
        timer_destroy(timer);
        return TVN_RC_OKAY;
    }
    timer_start(timer);
    r.origin.store(timer->start_count, std::memory_order_relaxed);
    r.timer = timer;
    r.generation.fetch_add(1, std::memory_order_release);
    r.active.store(1, std::memory_order_release);
    return TVN_RC_OKAY;
}

void clock_sync_shutdown() {
    reference_clock& r = ref();
    std::lock_guard<std::mutex> guard(r.lock);
    if (r.timer == nullptr) return;
    r.active.store(0, std::memory_order_release);
    timer_destroy(r.timer);
    r.timer = nullptr;
}

tvn_bool clock_sync_is_active() { return ref().active.load(std::memory_order_acquire) != 0; }

u32 clock_sync_get_generation() {
    reference_clock& r = ref();
    // Without a clock the generation reads 0, whatever the last one was.
    if (!r.active.load(std::memory_order_acquire)) return 0;
    return r.generation.load(std::memory_order_acquire);
}

u64 clock_sync_now() {
    reference_clock& r = ref();
    std::lock_guard<std::mutex> guard(r.lock);
    if (r.timer == nullptr) return 0;
    if (r.timer->fault) {
        // The counter and the tick count disagree: nothing measured on the old
        // clock may be compared with what follows, so the clock starts afresh
        // under a new generation.
        timer_stop(r.timer);
        timer_start(r.timer);
        r.timer->fault = 0;
        r.origin.store(r.timer->start_count, std::memory_order_relaxed);
        r.generation.fetch_add(1, std::memory_order_release);
        if (r.restart_hook) r.restart_hook();
    }
    u64 us = timer_elapsed_us64(r.timer);
    // A fault found by this very reading takes effect at the next one; the value
    // itself still belongs to the present generation.
    return us + 1;
}

u64 clock_sync_origin_count() { return ref().origin.load(std::memory_order_relaxed); }

u64 clock_sync_time_of_count(u64 count) {
    reference_clock& r = ref();
    std::lock_guard<std::mutex> guard(r.lock);
    if (r.timer == nullptr || r.timer->frequency == 0 || count < r.timer->start_count) return 0;
    // The same conversion as the timer's own readings, so that a mapped stamp
    // and clock_sync_now agree to the microsecond.
    u64 us = timer_counts_to_us64(count, r.timer->start_count, r.timer->frequency);
    return us + 1;
}

void clock_sync_set_restart_hook(clock_sync_restart_hook hook) {
    reference_clock& r = ref();
    std::lock_guard<std::mutex> guard(r.lock);
    r.restart_hook = hook;
}

// --- Trace lines -----------------------------------------------------------

void clock_sync_set_trace_sink(clock_sync_trace_sink sink) { g_trace_sink.store(sink); }

tvn_bool clock_sync_tracing() { return g_trace_sink.load() != nullptr; }

void clock_sync_trace(const char* format, ...) {
    clock_sync_trace_sink sink = g_trace_sink.load();
    if (sink == nullptr) return;
    char line[TRACE_LINE_SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    sink(line);
}

// --- Records ---------------------------------------------------------------

clksync_desc* clock_sync_create() {
    auto* record = new (std::nothrow) clksync_desc{};
    SOFT_ASSERT_SAYING(record != nullptr, "clksync_desc != NULL");
    if (record == nullptr) return nullptr;
    record->status = status_make(STATUS_LOCATION_MASTER).release();  // the record's own, freed with it
    if (record->status == nullptr) {
        delete record;
        return nullptr;
    }
    return record;
}

void clock_sync_destroy(clksync_desc* record) {
    SOFT_ASSERT_SAYING(record != nullptr, "clksync_desc != NULL");
    if (record == nullptr) return;
    SOFT_ASSERT_SAYING(record->useCount == 0, "!clksync_desc->useCount");
    clksync_desc* twin = record->other;
    free_pair(record, twin != record ? twin : nullptr);
}

tvn_bool clock_sync_record_usable(const clksync_desc* record) {
    if (record == nullptr) return bFALSE;
    if (record->sample_count >= CLOCK_SYNC_USABLE_SAMPLES) return bTRUE;
    return (record->mode == ECLKSYNC_MODE_SHORT_POLLING || record->mode == ECLKSYNC_MODE_LOCKED) &&
           (record->flags & ECLKSYNC_FLAG_USABLE) != 0;
}

// --- Published estimate ----------------------------------------------------

void clock_sync_publish(clock_sync_published* slot, const clock_sync_estimate& e) {
    const u64 words[10] = {
        e.state,
        (static_cast<u64>(e.generation) << 32) | e.partner_table_id,
        e.t3,
        e.t4,
        e.rtd,
        to_word(e.ratio),
        to_word(e.error_rate),
        e.next_resync_time,
        e.rtd_mean,
        e.rtd_ci,
    };
    u32 seq = slot->sequence.load(std::memory_order_relaxed);
    slot->sequence.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (u32 i = 0; i < 10; ++i) slot->words[i].store(words[i], std::memory_order_relaxed);
    slot->sequence.store(seq + 2, std::memory_order_release);
}

void clock_sync_withdraw(clock_sync_published* slot) { clock_sync_publish(slot, clock_sync_estimate{}); }

clock_sync_estimate clock_sync_read_published(const clock_sync_published* slot) {
    u64 w[10];
    for (;;) {
        u32 before = slot->sequence.load(std::memory_order_acquire);
        if (before & 1u) continue;
        for (u32 i = 0; i < 10; ++i) w[i] = slot->words[i].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot->sequence.load(std::memory_order_relaxed) == before) break;
    }
    clock_sync_estimate e;
    e.state = static_cast<u8>(w[0]);
    e.generation = static_cast<u32>(w[1] >> 32);
    e.partner_table_id = static_cast<u32>(w[1]);
    e.t3 = w[2];
    e.t4 = w[3];
    e.rtd = w[4];
    e.ratio = from_word(w[5]);
    e.error_rate = from_word(w[6]);
    e.next_resync_time = w[7];
    e.rtd_mean = w[8];
    e.rtd_ci = w[9];
    return e;
}

clock_sync_estimate clock_sync_estimate_of(const clksync_desc* p) {
    clock_sync_estimate e{};
    if (!clock_sync_record_usable(p)) return e;
    e.state = CLOCK_SYNC_STATE_ESTIMATE;
    e.generation = static_cast<u32>(p->generation);
    e.partner_table_id = p->partner_table_id;
    e.t3 = p->last.t3;
    e.t4 = p->last.t4;
    e.rtd = p->last.rtd;
    e.ratio = p->ratio;
    // The last skew says how fast the previous estimate drifted; the frequency
    // statistics say how far the ratio now applied may be from the partner's
    // rate. Without a frequency good enough to apply, the partner may run as
    // fast or slow as the outlier test admits.
    double ratio_doubt = std::fabs(p->freq_bias - p->ratio) + std::fabs(p->freq_bias_ci);
    if (!(p->freq_bias_ci <= CLOCK_SYNC_FREQ_CI_LOCK)) ratio_doubt = std::fmax(ratio_doubt, CLOCK_SYNC_SKEW_LIMIT);
    double rate = std::fmax(std::fabs(p->coefficient), ratio_doubt);
    if (!std::isfinite(rate)) return clock_sync_estimate{};
    e.error_rate = rate;
    e.next_resync_time = p->next_resync_time;
    e.rtd_mean = p->rtd_mean;
    e.rtd_ci = p->rtd_ci;
    return e;
}

tvn_bool clock_sync_round(double x, i64* out) {
    double y = x + 0.5;
    // Both bounds are exact doubles; NaN fails each comparison.
    if (!(y > -9223372036854775808.0 && y < 9223372036854775808.0)) return bFALSE;
    *out = static_cast<i64>(y);
    return bTRUE;
}

u32 clock_sync_saturate_u32(u64 value) { return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(value); }

clock_sync_reading clock_sync_evaluate(const clock_sync_estimate& e, u64 now, u32 generation) {
    clock_sync_reading r{};
    // Times of another generation are readings of a clock that no longer runs.
    if (e.state != CLOCK_SYNC_STATE_ESTIMATE || now == 0 || e.generation != generation) return r;
    i64 since = 0;
    if (__builtin_sub_overflow(static_cast<i64>(now), static_cast<i64>(e.t4), &since)) return r;
    i64 advance = 0;
    u64 base = 0;
    u64 partner = 0;
    if (!clock_sync_round(e.ratio * static_cast<double>(since), &advance)) return r;
    if (!checked_add(e.t3, static_cast<i64>(e.rtd / 2), &base)) return r;
    if (!checked_add(base, advance, &partner) || partner == 0) return r;
    // The error bound runs to the planned resync, and on to now when the round
    // is overdue: a bound that stopped at the plan would stop covering.
    u64 horizon = e.next_resync_time > now ? e.next_resync_time : now;
    double span = static_cast<double>(static_cast<i64>(horizon - e.t4));
    if (horizon < e.t4) span = 0.0;
    i64 error = 0;
    if (!clock_sync_round(std::fabs(e.error_rate) * span, &error) || error < 0) return r;
    u64 uncertainty = 0;
    if (!checked_add(e.rtd / 2, error, &uncertainty)) return r;
    r.state = CLOCK_SYNC_STATE_ESTIMATE;
    r.partner_time = partner;
    r.error = static_cast<u64>(error);
    r.uncertainty = uncertainty;
    return r;
}

u64 clock_sync_partner_time(const clock_sync_published* slot) {
    if (slot == nullptr) return 0;
    clock_sync_estimate e = clock_sync_read_published(slot);
    if (e.state != CLOCK_SYNC_STATE_ESTIMATE) return 0;
    // The generation is read after the clock: a restart inside the reading then
    // shows as a generation change and the old estimate is not applied to it.
    u64 now = clock_sync_now();
    u32 generation = clock_sync_get_generation();
    return clock_sync_evaluate(e, now, generation).partner_time;
}

// --- External clock --------------------------------------------------------

void clock_sync_set_params(u32 read_retries, u32 read_tolerance) {
    g_read_params.retries.store(read_retries);
    g_read_params.tolerance.store(read_tolerance);
}

u64 clock_sync_read_once(u32* state, u32* a, u32* b) {
    if (state) *state = 0;
    if (a) *a = 0;
    if (b) *b = 0;
    return 0;
}

u64 clock_sync_read_time() {
    u32 retries = g_read_params.retries.load();
    u32 tolerance = g_read_params.tolerance.load();
    for (u32 attempt = 0; attempt < retries; ++attempt) {
        u32 s1 = 0, s2 = 0;
        u64 first = clock_sync_read_once(&s1, nullptr, nullptr);
        u64 second = clock_sync_read_once(&s2, nullptr, nullptr);
        if (s1 != CLOCK_SYNC_STATE_ESTIMATE || s2 != CLOCK_SYNC_STATE_ESTIMATE) continue;
        if (second < first || second - first > tolerance) continue;
        return second;
    }
    return 0;
}

u64 clock_sync_estimate_none(u32* state, u32* a, u32* b) {
    if (state) *state = 0;
    if (a) *a = 0;
    if (b) *b = 0;
    return 0;
}
