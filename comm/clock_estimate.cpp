// Clock estimation (see clock_estimate.h).
#include "comm/clock_estimate.h"

#include <cmath>
#include <cstring>

#include "comm/partner_table.h"
#include "foundation/statistics.h"

// Turns the four times of a request and its reply into a line that predicts the partner's clock.
// Two records joined by `other` share the work: the working one collects samples while its twin
// holds the estimate in use. A sample passes a plausibility test, is measured against the twin and
// then enters the statistics of round trip and frequency. At the end of a round
// clock_estimate_decide picks ratio and mode from both records; clock_estimate_swap has to come
// after it, because it exchanges their roles and overwrites the old estimate.
static const char SRC_ID[] = "clock_estimate.cpp r1";

namespace {

// A double as u64 after + 0.5, 0 for NaN and negatives, the largest value above.
u64 to_u64_rounded(double x) {
    // Adding a half before the truncating cast rounds to nearest: 2.4 becomes 2.9 and gives 2, 2.5
    // becomes 3.0 and gives 3.
    double y = x + 0.5;
    // Written as a negation because a comparison with NaN is false, so NaN leaves here too.
    if (!(y >= 0.0)) return 0;
    // As a double the literal is 2^64, the first value a u64 cannot hold; casting it would be
    // undefined.
    if (y >= 18446744073709551615.0) return ~0ull;
    return static_cast<u64>(y);
}

// The unsigned subtraction wraps and the cast brings the sign back: diff(5, 8) is -3.
i64 diff(u64 a, u64 b) { return static_cast<i64>(a - b); }

// Both records follow the same partner clock under the same local clock.
bool same_clock(const clksync_desc* a, const clksync_desc* b) {
    return a->partner_table_id == b->partner_table_id && a->generation == b->generation;
}

// Saturates for the %d fields of the trace lines: 3000000000 shows as 2147483647, not as a wrapped
// negative.
i32 as_i32(i64 v) {
    if (v > 0x7FFFFFFF) return 0x7FFFFFFF;
    if (v < -0x7FFFFFFF - 1) return -0x7FFFFFFF - 1;
    return static_cast<i32>(v);
}

// The partner's time at `now` as a sample with these times predicts it.
bool predict(u64 t3, i64 half_rtd, u64 t4, double ratio, u64 now, i64* out) {
    i64 advance = 0;
    // With t3 = 1000, half_rtd = 50, t4 = 2000, ratio = 1.0 and now = 2500 the advance is 500 and
    // the result 1550. An overflow makes the sample unmeasurable instead of giving a wrong time.
    if (!clock_sync_round(ratio * static_cast<double>(diff(now, t4)), &advance)) return false;
    i64 value = 0;
    if (__builtin_add_overflow(static_cast<i64>(t3), half_rtd, &value)) return false;
    return !__builtin_add_overflow(value, advance, out);
}

}  // namespace

tvn_bool clock_estimate_sample_fits(u64 t1, u64 t2, u64 t3, u64 t4) {
    if (t1 == 0 || t4 == 0) return bFALSE;
    if (t1 >= CLOCK_ESTIMATE_MAX_TIME || t2 >= CLOCK_ESTIMATE_MAX_TIME || t3 >= CLOCK_ESTIMATE_MAX_TIME ||
        t4 >= CLOCK_ESTIMATE_MAX_TIME) {
        return bFALSE;
    }
    // t1 and t4 are local times, t2 and t3 the partner's, so order is checked within each pair;
    // the offset between the clocks may be anything.
    if (t4 < t1 || t3 < t2) return bFALSE;
    return t4 - t1 <= CLOCK_ESTIMATE_MAX_ROUND_TRIP_US;
}

clock_estimate_outcome clock_estimate_add_sample(clksync_desc* w, const char* e1, u64 t1, u64 t2, u64 t3,
                                                 u64 t4, u64 now) {
    if (!clock_estimate_sample_fits(t1, t2, t3, t4)) return clock_estimate_outcome::dropped;
    const clksync_desc* p = w->other;
    // Without a usable twin that follows the same two clocks there is nothing to measure against,
    // and the sample goes straight to the statistics.
    if (p != nullptr && (p->flags & ECLKSYNC_FLAG_USABLE) && same_clock(p, w)) {
        // The partner's holding time is taken out of the round trip: t1 = 1000, t2 = 9000, t3 =
        // 9100, t4 = 1500 gives 500 - 100 = 400.
        i64 rtd_s = diff(t4, t1) - diff(t3, t2);
        i64 x_sample = 0;
        i64 x_published = 0;
        i64 since = diff(now, p->last.t4);
        // Both predictions use the published ratio and the same `now`, so their difference is the
        // error the new sample shows. Testing since > 0 first also guards the division below.
        bool measurable = since > 0 && predict(t3, rtd_s / 2, t4, p->ratio, now, &x_sample) &&
                          predict(p->last.t3, static_cast<i64>(p->last.rtd / 2), p->last.t4, p->ratio, now,
                                  &x_published);
        i64 jitter = 0;
        measurable = measurable && !__builtin_sub_overflow(x_sample, x_published, &jitter);
        // A jitter of 30 us over 60 s, 60000000 us, is a skew of 5e-7.
        double skew = measurable ? static_cast<double>(jitter) / static_cast<double>(since) : 0.0;
        if (measurable && std::fabs(skew) <= CLOCK_ESTIMATE_SKEW_LIMIT) {
            if (w->mode != ECLKSYNC_MODE_BASIC) {
                clock_sync_trace("Sample e1: %s, jitter: %d, rtd: %d, skew rate: %-.10g\n", e1, as_i32(jitter),
                                 as_i32(rtd_s), skew);
            }
            // Keeps the coefficient at least 1e-9 away from zero with its sign: -2e-10 becomes
            // -1e-9, and exactly 0 becomes +1e-9.
            if (skew >= -CLOCK_ESTIMATE_MIN_COEFFICIENT && skew < 0) {
                skew = -CLOCK_ESTIMATE_MIN_COEFFICIENT;
            } else if (skew >= 0 && skew <= CLOCK_ESTIMATE_MIN_COEFFICIENT) {
                skew = CLOCK_ESTIMATE_MIN_COEFFICIENT;
            }
            w->coefficient = skew;
            w->jitter = jitter;
        } else {
            // A sample that cannot be measured against the estimate (its interval
            // is not positive) is treated as the outlier it would be.
            if (w->mode == ECLKSYNC_MODE_BASIC) return clock_estimate_outcome::dropped;
            double est = std::fabs(p->coefficient) * static_cast<double>(since);
            // The range is tested before the cast; a negative or too large estimate shows as the
            // largest int. The value is used in the trace line alone.
            i64 est_error = est >= 0.0 && est < 2147483647.0 ? static_cast<i64>(est) : 0x7FFFFFFF;
            clock_sync_trace("Outlier e1: %s, jitter: %d rtd: %d, skew rate: %-.10g, est error: %d\n", e1,
                             as_i32(jitter), as_i32(rtd_s), skew, as_i32(est_error));
            // -1 is the mark by which clock_rounds_schedule_resync picks the quick period and
            // leaves resync_period alone.
            w->jitter = -1;
            return clock_estimate_outcome::outlier_reschedule;
        }
    }
    clock_estimate_update_stats(w, e1, t1, t2, t3, t4);
    return clock_estimate_outcome::used;
}

tvn_bool clock_estimate_update_stats(clksync_desc* w, const char* e1, u64 t1, u64 t2, u64 t3, u64 t4) {
    if (!clock_estimate_sample_fits(t1, t2, t3, t4)) return bFALSE;
    if (w->sample_count >= CLOCK_SYNC_HISTORY_SIZE) {
        // The oldest sample gives way when the history is full; source and destination overlap,
        // hence memmove.
        std::memmove(&w->history[0], &w->history[1], sizeof(clksync_sample) * (CLOCK_SYNC_HISTORY_SIZE - 1));
        w->sample_count = CLOCK_SYNC_HISTORY_SIZE - 1;
    }
    for (u32 i = 0; i < w->sample_count; ++i) {
        // History stays in rising order of t1, so a repeated or late reply is refused here.
        if (t1 <= w->history[i].t1) return bFALSE;
    }
    w->flags |= ECLKSYNC_FLAG_USABLE | ECLKSYNC_FLAG_NEW_SAMPLE;
    i64 rtd = diff(t4, t1) - diff(t3, t2);
    // If the partner's clock counted a longer hold than the whole round trip, say 120 against 100,
    // the difference of -20 would be a huge u64; the full 100 is stored instead.
    if (rtd < 0) rtd = diff(t4, t1);
    w->last = clksync_sample{t1, t2, t3, t4, static_cast<u64>(rtd), 0.0};
    // Outside a collecting round the sample just renews `last`, the anchor of the prediction, and
    // the statistics stay as they are.
    if (!(w->flags & ECLKSYNC_FLAG_COLLECTING)) return bTRUE;

    const u32 n = w->sample_count + 1;
    w->history[n - 1] = w->last;
    w->sample_count = n;

    u64 sum = 0;
    for (u32 i = 0; i < n; ++i) sum += w->history[i].rtd;
    w->rtd_mean = sum / n;

    if (n >= 15) {
        // Every rtd is at most the round-trip limit, so the sum of squares fits.
        u64 s = 0;
        for (u32 i = 0; i < n; ++i) {
            // A round trip below the mean wraps, but its square comes out right modulo 2^64: 3 - 5
            // squared is 4.
            u64 d = w->history[i].rtd - w->rtd_mean;
            s += d * d;
        }
        i64 signed_s = static_cast<i64>(s);
        // Standard error of the mean: n = 16 and s = 960 give 960 / 15 / 16 = 4, so the spread is
        // 2.
        double spread = signed_s > 0 ? std::sqrt(static_cast<double>(signed_s) / (n - 1) / n) : 0.0;
        w->rtd_ci = to_u64_rounded(statistics_t_critical_value(n - 1) * spread);
    }

    if (n >= 10) {
        // The twin's sample at the same position, one round earlier, gives the
        // longest baseline; it is taken only from the same two clocks, since
        // across a restart it would give a steady but wrong frequency.
        const clksync_sample* reference = nullptr;
        const clksync_desc* p = w->other;
        const bool from_twin = n >= 15 && p != nullptr && n <= p->sample_count && same_clock(p, w);
        if (from_twin) {
            reference = &p->history[n - 1];
        } else {
            if (n % 20 == 0) ++w->freq_ref_index;
            // The index must lie before the newest sample, which would otherwise be compared with
            // itself.
            if (w->freq_ref_index < n - 1) reference = &w->history[w->freq_ref_index];
        }
        double f = w->freq_bias;  // a sample that cannot be measured leaves the mean as it is
        if (reference != nullptr) {
            // Local time is the midpoint of t1 and t4; doubling the numerator avoids halving their
            // sum. If t3 advanced 1000100 while t1 and t4 advanced 1000000 each, f is 2000200 /
            // 2000000 = 1.0001.
            i64 numerator = 2 * diff(t3, reference->t3);
            i64 denominator = diff(t4, reference->t4) + diff(t1, reference->t1);
            if (denominator > 0) f = static_cast<double>(numerator) / static_cast<double>(denominator);
        }
        w->history[n - 1].freq = f;
        if (from_twin && w->mode != ECLKSYNC_MODE_BASIC) {
            clock_sync_trace("Sample e1: %s, freq bias: %-.10g\n", e1, f);
        }
        double mean = 0.0;
        // Frequencies exist from the tenth sample on, so the mean starts at index 9 and has n - 9
        // terms.
        for (u32 i = 9; i < n; ++i) mean += w->history[i].freq;
        w->freq_bias = mean / (n - 9);
        // From 24 samples there are at least 15 frequencies; until then freq_bias_ci keeps its
        // earlier value.
        if (n >= 24) {
            double q = 0.0;
            for (u32 i = 9; i < n; ++i) {
                double d = w->history[i].freq - w->freq_bias;
                q += d * d;
            }
            w->freq_bias_ci = statistics_t_critical_value(n - 9) * std::sqrt(q / (n - 10) / (n - 9));
        }
    }
    return bTRUE;
}

void clock_estimate_decide(clksync_desc* w, const char* e1, u32 tick_count) {
    const clksync_desc* p = w->other;
    // Saved because the mode is overwritten next, and the branches that find no new frequency put
    // it back.
    const u8 previous_mode = w->mode;
    w->mode = ECLKSYNC_MODE_BASIC;
    double trace_skew = CLOCK_ESTIMATE_RESET_COEFFICIENT;
    const bool p_has_15 = p->sample_count >= CLOCK_SYNC_USABLE_SAMPLES;
    const bool p_freq_good = p_has_15 && p->freq_bias_ci <= CLOCK_ESTIMATE_FREQ_CI_LOCK;
    const bool w_freq_good = w->sample_count >= CLOCK_SYNC_USABLE_SAMPLES && w->freq_bias_ci <= CLOCK_ESTIMATE_FREQ_CI_LOCK;

    // Phase adjust: the published frequency corrected by the skew this round
    // measured against it, when both agree well enough to apply.
    bool adjusted = false;
    if (w->sample_count > 0 && p_has_15 && p->rtd_ci <= CLOCK_ESTIMATE_PHASE_RTD_CI && same_clock(p, w)) {
        trace_skew = std::fabs(w->coefficient);
        if (p->freq_bias_ci <= CLOCK_ESTIMATE_FREQ_CI_LOCK) {
            double x = p->ratio + w->coefficient;
            // A correction inside the published interval keeps that interval. A larger one needs
            // support from this round: its own interval must be narrower and contain x, as 1.00002
            // +/- 0.000003 contains 1.000021.
            if (std::fabs(w->coefficient) <= p->freq_bias_ci) {
                w->ratio = x;
                w->freq_bias_ci = p->freq_bias_ci;
                adjusted = true;
            } else if (w_freq_good && w->freq_bias_ci < p->freq_bias_ci && w->freq_bias - w->freq_bias_ci <= x &&
                       x <= w->freq_bias + w->freq_bias_ci) {
                w->ratio = x;
                adjusted = true;
            }
        }
    }
    if (adjusted) {
        w->mode = ECLKSYNC_MODE_LOCKED;
        clock_sync_trace("Phase adjust e1: %s, freq bias: %-.10g\n", e1, w->ratio);
    } else if (w_freq_good && (!p_freq_good || w->freq_bias_ci < p->freq_bias_ci)) {
        w->ratio = w->freq_bias;
        w->mode = ECLKSYNC_MODE_LOCKED;
        // In clock_rounds_choose_clock the scheduling that follows still scales this: with low
        // jitter 240 becomes 360, because the twin has no good frequency yet.
        if (!p_freq_good) w->resync_period = 240;
        // On the first lock a coefficient still at its reset value of 3e-4 comes down to 4e-5.
        if (previous_mode != ECLKSYNC_MODE_LOCKED && w->coefficient > CLOCK_ESTIMATE_FIRST_LOCK_COEFFICIENT) {
            w->coefficient = CLOCK_ESTIMATE_FIRST_LOCK_COEFFICIENT;
        }
        clock_sync_trace("New freq adjust e1: %s, freq bias: %-.10g\n", e1, w->freq_bias);
    } else if (p_freq_good) {
        w->ratio = p->ratio;
        w->freq_bias_ci = p->freq_bias_ci;
        w->mode = previous_mode;
        clock_sync_trace("%s clock e1: %s, (old) freq bias: %-.10g\n",
                         (w->flags & ECLKSYNC_FLAG_NEW_SAMPLE) ? "New" : "Old", e1, w->ratio);
    } else {
        w->ratio = 1.0;
        w->mode = previous_mode;
        if (w->flags & ECLKSYNC_FLAG_NEW_SAMPLE) {
            if (previous_mode != ECLKSYNC_MODE_SHORT_POLLING) {
                // Counts rounds that brought a sample but no frequency; the swap copies the count
                // along, so it goes on from round to round.
                ++w->round_count;
                if (w->round_count >= 3) {
                    w->mode = ECLKSYNC_MODE_SHORT_POLLING;
                    w->round_count = 0;
                    w->resync_period = 10;
                    w->collect_tick = tick_count + 450;
                    // The reset empties the history but leaves `last` alone, so the newest sample
                    // can be put back as the first of the short-polling series.
                    clock_estimate_reset_stats(w);
                    w->history[0] = w->last;
                    w->sample_count = 1;
                    clock_sync_trace("Short polling started e1: %s\n", e1);
                }
            }
            clock_sync_trace("New clock (no freq bias) e1: %s, skew rate: %-.10g\n", e1, trace_skew);
        } else {
            clock_sync_trace("Old clock (no freq bias) e1: %s, skew rate: %-.10g\n", e1, trace_skew);
        }
    }
}

void clock_estimate_swap(partner_entry* entry) {
    clksync_desc* w = entry->clksync;
    clksync_desc* p = w->other;
    entry->clksync = p;
    // The old published record takes over the finished round's state, so collecting goes on from
    // it while w serves readers.
    clock_estimate_copy_state(p, w);
    clock_sync_publish(&entry->published, clock_sync_estimate_of(w));
}

void clock_estimate_copy_state(clksync_desc* d, const clksync_desc* s) {
    if (d == s) return;
    clksync_desc* other = d->other;
    i64 jitter = d->jitter;
    u32 freq_ref_index = d->freq_ref_index;
    // Each record has a status of its own; copying the pointer would leave both with the same one.
    // ready_event is copied and stays shared.
    status_desc* status = d->status;
    std::memcpy(static_cast<void*>(d), static_cast<const void*>(s), sizeof *d);
    d->other = other;
    d->jitter = jitter;
    d->freq_ref_index = freq_ref_index;
    d->status = status;
}

// Flags, mode and `last` are not touched, so a caller that wants the record unusable has to clear
// the flags itself.
void clock_estimate_reset_stats(clksync_desc* r) {
    r->sample_count = 0;
    r->coefficient = CLOCK_ESTIMATE_RESET_COEFFICIENT;
    r->rtd_mean = 0;
    r->rtd_ci = 0;
    r->freq_ref_index = 0;
    r->freq_bias = 1.0;
    r->freq_bias_ci = CLOCK_ESTIMATE_RESET_FREQ_CI;
    r->ratio = 1.0;
}
