/*
 * Checks the clock estimation and the partner table, from plain arithmetic up to whole simulated
 * rounds. The lowest tests feed four times, t1 to t4 (local send, partner receipt, partner reply,
 * local receipt), into a bare record pair, or evaluate an estimate built by hand. The partner
 * table tests create their own tables and watch lookup, sweep and eviction. The round tests drive
 * a simulated world that starts a partner, moves time forward and exposes the published reading.
 * Clock source, generation and jitter thresholds are set without naming an object, so a test that
 * changes them can affect those that run after it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "clock_sim.h"
#include "comm/clock_estimate.h"
#include "comm/clock_rounds.h"
#include "comm/clock_sync.h"
#include "comm/partner_table.h"
#include "foundation/statistics.h"

namespace {

using clock_sim::world;

// A record pair as the estimation sees it, outside any table.
struct record_pair {
    // The pair is owned through w alone: p() only follows w->other, so its result must not be used
    // once the pair has gone out of scope.
    clksync_desc* w = clock_sync_create();
    record_pair() { (void)clock_rounds_alloc_history(w); }
    ~record_pair() { clock_sync_destroy(w); }
    clksync_desc* p() const { return w->other; }
};

// Fields not set here stay zero, among them error_rate and next_resync_time. The generation is
// fixed at 1, so clock_sync_evaluate must be given 1 as its last argument to yield a reading.
clock_sync_estimate published(u64 t3, u64 rtd, u64 t4, double ratio) {
    clock_sync_estimate e{};
    e.state = CLOCK_SYNC_STATE_ESTIMATE;
    e.generation = 1;
    e.t3 = t3;
    e.rtd = rtd;
    e.t4 = t4;
    e.ratio = ratio;
    return e;
}

// Overwrites the record of a started partner with the wanted inputs, schedules once and returns
// the new period. The frequency quality is set on r->other, not on r, because that is the side
// standing for the published frequency. The table lock is held throughout, and the result is
// widened to double to fit the example table.
double schedule_period(i64 jitter, u32 period, bool good_published_frequency) {
    clock_sim::world w({}, {}, 1);
    w.start(1);
    std::lock_guard<std::recursive_mutex> guard(w.table()->lock);
    clksync_desc* r = w.entry()->clksync;
    r->mode = ECLKSYNC_MODE_LOCKED;
    r->sample_count = 20;
    r->jitter = jitter;
    r->resync_period = period;
    r->other->sample_count = good_published_frequency ? 20 : 0;
    r->other->freq_bias_ci = good_published_frequency ? 1e-7 : 1.5e-4;
    clock_rounds_schedule_resync(w.entry());
    return r->resync_period;
}

// The stored round trip is (t4 - t1) - (t3 - t2). For 1000, 5000, 5100, 1300 that is 300 - 100 =
// 200. With t3 = 5400 it would be 300 - 400 = -100, and the stored value is then t4 - t1 = 300.
double stored_rtd(u64 t1, u64 t2, u64 t3, u64 t4) {
    record_pair r;
    clock_estimate_update_stats(r.w, "e1", t1, t2, t3, t4);
    return static_cast<double>(r.w->last.rtd);
}

// The coefficient a sample leaves behind (NaN when it is refused as an outlier).
double coefficient_after_skew(double skew) {
    // The previous sample sits in the twin with the partner 1000 ahead and no round trip. The new
    // one comes 1,000,000 later with the partner ahead by 1000 + shift, so shift / 1,000,000 is
    // the skew: 4e-4 gives a shift of 400. Both round trips are zero, which leaves the skew as the
    // only disturbance.
    record_pair r;
    r.w->mode = ECLKSYNC_MODE_LOCKED;
    r.p()->flags = ECLKSYNC_FLAG_USABLE;
    r.p()->last = clksync_sample{1000, 2000, 2000, 1000, 0, 0};  // partner == local, rtd 0
    r.p()->ratio = 1.0;
    const u64 now = 1000 + 1000000;
    u64 shift = static_cast<u64>(std::llround(skew * 1e6));
    auto outcome = clock_estimate_add_sample(r.w, "e1", now, now + 1000 + shift, now + 1000 + shift, now, now);
    return outcome == clock_estimate_outcome::used ? r.w->coefficient : std::nan("");
}

// The computation is stored as a callable, so it runs inside the loop and a failure is reported
// under the name of its row.
struct numeric_example {
    const char* name;
    std::function<double()> compute;
    double expected;
};

TEST(ClockSyncExamples, MatchTheDocumentedFigures) {
    // Worked figures: "abcde" gives 0x64636261 doubled, 0xC8C6C4C2, XORed with 0x65. The estimate
    // is t3 + rtd / 2 + (now - t4) * ratio, so 1000000 + 1000 + 100000 = 1101000, and a ratio of
    // 1.0001 adds 10. The period rows rely on the default thresholds 5000 and 15000, and both
    // limits are inclusive: 5000 already grows and 15000 already shrinks. Halving 240 would give
    // 120, which is raised back to 240.
    const numeric_example examples[] = {
        {"hash abcd", [] { return double(partner_table_hash_name("abcd")); }, double(0x64636261u)},
        {"hash abcde", [] { return double(partner_table_hash_name("abcde")); }, double(0xC8C6C4A7u)},
        {"hash empty", [] { return double(partner_table_hash_name("")); }, 0},
        {"estimate ratio 1", [] { return double(clock_sync_evaluate(published(1000000, 2000, 500000, 1.0), 600000, 1).partner_time); }, 1101000},
        {"estimate ratio 1.0001", [] { return double(clock_sync_evaluate(published(1000000, 2000, 500000, 1.0001), 600000, 1).partner_time); }, 1101010},
        {"rtd 200", [] { return stored_rtd(1000, 5000, 5100, 1300); }, 200},
        {"negative rtd stores t4 - t1", [] { return stored_rtd(1000, 5000, 5400, 1300); }, 300},
        {"jitter 3000 doubles 240", [] { return schedule_period(3000, 240, true); }, 480},
        {"jitter 20000 halves to the minimum", [] { return schedule_period(20000, 240, true); }, 240},
        {"jitter 5000 grows", [] { return schedule_period(5000, 300, true); }, 600},
        {"jitter 15000 shrinks", [] { return schedule_period(15000, 600, true); }, 300},
        {"jitter 10000 keeps", [] { return schedule_period(10000, 600, true); }, 600},
        {"short range factor 1.5", [] { return schedule_period(1000, 100, false); }, 150},
        {"skew 0 stored as 1e-9", [] { return coefficient_after_skew(0); }, 1e-9},
        {"t value 14", [] { return statistics_t_critical_value(14); }, 2.145},
    };
    // A sample refused by mistake yields NaN, which compares unequal to everything, so the row
    // fails instead of passing unnoticed.
    for (const auto& e : examples) EXPECT_DOUBLE_EQ(e.compute(), e.expected) << e.name;
    // NaN cannot stand in the table as an expected value, since it is not even equal to itself.
    EXPECT_TRUE(std::isnan(coefficient_after_skew(4e-4))) << "a skew of 4e-4 is an outlier";
}

TEST(ClockSyncExamples, JitterThresholdsFallBackToDefaults) {
    // A zero threshold takes its default. When low lies above high, as with 20000 and 15000, low
    // alone is replaced and high is kept. An ordered pair such as 1000 and 2000 is taken as given.
    const struct { u32 low, high, want_low, want_high; } cases[] = {
        {20000, 15000, 5000, 15000}, {0, 30000, 5000, 30000}, {0, 0, 5000, 15000}, {1000, 2000, 1000, 2000}};
    for (const auto& c : cases) {
        clock_rounds_init(c.low, c.high, nullptr);
        EXPECT_EQ(clock_rounds_get_jitter_low(), c.want_low);
        EXPECT_EQ(clock_rounds_get_jitter_high(), c.want_high);
    }
    // The last case leaves 1000 and 2000 in force. Without this reset a jitter of 3000 would lie
    // above the high limit in any later scheduling test.
    clock_rounds_init(0, 0, nullptr);
}

TEST(ClockEstimate, StatisticsArriveAtTheirSampleCounts) {
    record_pair r;
    // The tests that feed samples into an empty record set this flag first, so that the record is
    // in its collecting state.
    r.w->flags = ECLKSYNC_FLAG_COLLECTING;
    for (u32 n = 1; n <= 24; ++n) {
        u64 t1 = n * 1000000ull;
        // The term n lets the partner gain 1 in every 1,000,000, so the frequency bias moves away
        // from exactly 1.0. The term (n % 3) * 10 moves the round trip between 980, 990 and 1000,
        // since a constant one would have no spread to build an interval from.
        clock_estimate_update_stats(r.w, "e1", t1, t1 + 500 + n, t1 + 520 + n, t1 + 1000 + (n % 3) * 10);
        // Comparing two truth values catches both errors: a statistic that appears too early and
        // one that is late. The first sample counts are 15 for the round trip interval, 10 for the
        // bias and 24 for the bias interval.
        EXPECT_EQ(r.w->rtd_ci != 0, n >= 15) << n;
        EXPECT_EQ(r.w->freq_bias != 1.0, n >= 10) << n;
        EXPECT_EQ(r.w->freq_bias_ci != CLOCK_ESTIMATE_RESET_FREQ_CI, n >= 24) << n;
    }
}

TEST(ClockEstimate, RefusesSamplesThatCannotBeGenuine) {
    // Each row breaks one rule. In the first, t4 - t1 is 61,000,001, though taking off the
    // partner's own 100 would leave 60,999,901. The second has t3 below t2, the third t4 below t1,
    // and the last uses 0, which is no valid time.
    const struct { const char* name; u64 t1, t2, t3, t4; } bad[] = {
        {"round trip above 61 s", 1000, 5000, 5100, 1000 + 61000001},
        {"reply before receipt", 1000, 5100, 5000, 1300},
        {"received before sent", 1300, 5000, 5100, 1000},
        {"time near 2^63", 1000, 1ull << 62, (1ull << 62) + 1, 1300},
        {"no send time", 0, 5000, 5100, 1300},
    };
    for (const auto& b : bad) {
        // A fresh pair for each row keeps a sample that was wrongly accepted from influencing the
        // rows after it.
        record_pair r;
        r.w->flags = ECLKSYNC_FLAG_COLLECTING;
        EXPECT_FALSE(clock_estimate_update_stats(r.w, "e1", b.t1, b.t2, b.t3, b.t4)) << b.name;
        // Both entry points must refuse the sample on their own, and the record must afterwards
        // look as if nothing had arrived: not usable and with no samples counted.
        EXPECT_EQ(clock_estimate_add_sample(r.w, "e1", b.t1, b.t2, b.t3, b.t4, 2000), clock_estimate_outcome::dropped)
            << b.name;
        EXPECT_EQ(r.w->flags & ECLKSYNC_FLAG_USABLE, 0) << b.name;
        EXPECT_EQ(r.w->sample_count, 0u) << b.name;
    }
}

TEST(ClockEstimate, OlderSampleChangesNothing) {
    record_pair r;
    r.w->flags = ECLKSYNC_FLAG_COLLECTING;
    clock_estimate_update_stats(r.w, "e1", 5000, 6000, 6010, 5300);
    clksync_sample before = r.w->last;
    // The second sample has the same t1 as the stored one, so an equal send time already counts as
    // not newer. The different t2 shows whether the stored sample was overwritten.
    EXPECT_FALSE(clock_estimate_update_stats(r.w, "e1", 5000, 7000, 7010, 5400));
    EXPECT_EQ(r.w->last.t2, before.t2);
    EXPECT_EQ(r.w->sample_count, 1u);
}

TEST(ClockEstimate, FrequencyIsNotTakenAcrossAPartnerRestart) {
    record_pair r;
    // The twin holds a history of the partner's previous clock.
    r.p()->partner_table_id = 1;
    r.p()->sample_count = 20;
    // The twin's samples put the partner near 900,000,000, while the new ones start near
    // 101,000,000 at a later local time. A slope taken from one history to the other would be far
    // below zero.
    for (u32 i = 0; i < 20; ++i) r.p()->history[i] = clksync_sample{i * 1000000ull + 1, 0, 900000000ull + i, 0, 0, 0};
    r.w->partner_table_id = 2;
    r.w->flags = ECLKSYNC_FLAG_COLLECTING;
    for (u32 n = 1; n <= 16; ++n) {
        u64 t1 = 100000000ull + n * 1000000ull;
        clock_estimate_update_stats(r.w, "e1", t1, t1 + 500, t1 + 520, t1 + 1000);
    }
    // The sixteenth sample carries a frequency, and within its own history the partner runs
    // exactly as fast as the local clock.
    EXPECT_NEAR(r.w->history[15].freq, 1.0, 1e-6);
}

TEST(ClockSyncEstimate, ReadsAsNoneWhenItCannotBeComputed) {
    // Each row but the last starts from an estimate that is valid at 600000 under generation 1 and
    // spoils a single input. The last was never filled in.
    const struct { const char* name; clock_sync_estimate e; u64 now; u32 generation; } cases[] = {
        {"other generation", published(1000000, 2000, 500000, 1.0), 600000, 2},
        {"no clock", published(1000000, 2000, 500000, 1.0), 0, 1},
        {"NaN ratio", published(1000000, 2000, 500000, std::nan("")), 600000, 1},
        {"infinite ratio", published(1000000, 2000, 500000, INFINITY), 600000, 1},
        {"ratio beyond range", published(1000000, 2000, 500000, 1e300), 600000, 1},
        {"partner time past 2^63", published(~0ull - 10, 2000, 500000, 1.0), 600000, 1},
        {"not published", clock_sync_estimate{}, 600000, 1},
    };
    for (const auto& c : cases) {
        clock_sync_reading r = clock_sync_evaluate(c.e, c.now, c.generation);
        EXPECT_EQ(r.state, CLOCK_SYNC_STATE_NONE) << c.name;
        EXPECT_EQ(r.partner_time, 0u) << c.name;
    }
    i64 out = 0;
    EXPECT_FALSE(clock_sync_round(std::nan(""), &out));
    // 9.3e18 is finite but above 2^63, about 9.22e18, so it does not fit a signed 64-bit result.
    // The halfway value -2.5 becomes -2, where std::llround would give -3.
    EXPECT_FALSE(clock_sync_round(9.3e18, &out));
    EXPECT_TRUE(clock_sync_round(-2.5, &out));
    EXPECT_EQ(out, -2);
}

TEST(ClockSyncEstimate, UncertaintyGrowsUpToNowWhenTheRoundIsOverdue) {
    clock_sync_estimate e = published(1000000, 2000, 500000, 1.0);
    e.error_rate = 1e-4;
    e.next_resync_time = 600000;
    // The error covers the time from t4 to the later of now and the planned resync. At 550000 that
    // is (600000 - 500000) * 1e-4 = 10, not 5. At 10500000 it is 10,000,000 * 1e-4 = 1000.
    EXPECT_EQ(clock_sync_evaluate(e, 550000, 1).error, 10u);        // to the planned resync
    EXPECT_EQ(clock_sync_evaluate(e, 10500000, 1).error, 1000u);    // ten seconds overdue
    EXPECT_EQ(clock_sync_evaluate(e, 10500000, 1).uncertainty, 2000u);
    // Values too large for 32 bits stop at the maximum. A plain cast of 2^40 would give 0 and make
    // a huge uncertainty look perfect.
    EXPECT_EQ(clock_sync_saturate_u32(1ull << 40), 0xFFFFFFFFu);
    EXPECT_EQ(clock_sync_saturate_u32(7), 7u);
}

// The writer puts the same number k into many fields of each estimate, so a reader that finds two
// of them different has mixed two publications. No lock is taken here on either side.
TEST(ClockSyncPublished, ReaderNeverSeesAHalfWrittenEstimate) {
    clock_sync_published slot;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (u64 k = 1; !stop.load(); ++k) {
            clock_sync_estimate e{};
            e.state = CLOCK_SYNC_STATE_ESTIMATE;
            e.t3 = e.t4 = e.rtd = e.next_resync_time = e.rtd_mean = e.rtd_ci = k;
            e.ratio = e.error_rate = static_cast<double>(k);
            clock_sync_publish(&slot, e);
        }
    });
    u32 torn = 0;
    for (u32 i = 0; i < 200000; ++i) {
        clock_sync_estimate e = clock_sync_read_published(&slot);
        if (e.t3 != e.t4 || e.t4 != e.rtd || e.rtd != e.rtd_ci || static_cast<double>(e.t3) != e.ratio) ++torn;
    }
    // The flag must be set before the join, as the writer loops until it sees it. The join in turn
    // must come before slot leaves scope.
    stop = true;
    writer.join();
    EXPECT_EQ(torn, 0u);
}

TEST(ClockSyncReference, RunsWithoutACounterAsNoClock) {
    static const clock_source no_counter{nullptr, [] { return u64{0}; }, nullptr, nullptr};
    // The clock is shut down first, then given the source, and only then initialised again, so
    // that the initialisation meets the source without a counter. It still succeeds, and a time of
    // 0 tells callers that there is no clock.
    clock_sync_shutdown();
    clock_set_source(&no_counter);
    EXPECT_EQ(clock_sync_init(nullptr), TVN_RC_OKAY);
    EXPECT_FALSE(clock_sync_is_active());
    EXPECT_EQ(clock_sync_now(), 0u);
    EXPECT_EQ(clock_sync_get_generation(), 0u);
    clock_set_source(nullptr);
    // The outputs start at 9, so the zero sum below proves that all three were written even though
    // no time could be read.
    u32 state = 9, a = 9, b = 9;
    EXPECT_EQ(clock_sync_read_once(&state, &a, &b), 0u);
    EXPECT_EQ(state + a + b, 0u);
    clock_sync_set_params(3, 1000);
    EXPECT_EQ(clock_sync_read_time(), 0u);
}

TEST(ClockSyncReference, TimerFaultRestartsTheClockUnderANewGeneration) {
    clock_sim::world w({}, {}, 1);
    u32 generation = clock_sync_get_generation();
    // The counter moves on by 100 s while the tick offset takes the same 100 s back, so the two
    // sources disagree. The first reading still belongs to the old clock and shows the jump. The
    // second comes from the restarted clock: close to zero, but not 0, which is kept for no clock.
    clock_sim::local_clocks::counter_ns += 100 * world::S;
    clock_sim::local_clocks::tick_offset_ms -= 100000;  // the tick count stood still
    u64 before = clock_sync_now();                        // finds the fault
    EXPECT_GT(before, 99000000u);
    u64 after = clock_sync_now();                         // restarts
    EXPECT_LT(after, 1000u);
    EXPECT_NE(after, 0u);
    EXPECT_EQ(clock_sync_get_generation(), generation + 1);
}

TEST(PartnerTable, IdIsFreshForEveryTableAndRestart) {
    partner_table* a = partner_table_create();
    partner_table* b = partner_table_create();
    EXPECT_NE(partner_table_get_id(a), partner_table_get_id(b));
    u32 id = partner_table_get_id(a);
    // Renewing changes the id of a living table in place. The new id must differ from the old one
    // and must not be 0.
    partner_table_renew_id(a);
    EXPECT_NE(partner_table_get_id(a), id);
    EXPECT_NE(partner_table_get_id(a), 0u);
    partner_table_destroy(a);
    partner_table_destroy(b);
}

TEST(PartnerTable, LookupMatchesWholeNamesAndRefusesOversizeOnes) {
    partner_table* t = partner_table_create();
    partner_hold hold;
    ASSERT_EQ(partner_table_find_or_add(t, "10.0.0.1", bTRUE, &hold, nullptr), TVN_RC_OKAY);
    hold.release();
    // The stored name is a prefix of this one and must not match. A lookup that may not add still
    // returns TVN_RC_OKAY when nothing is found, so callers have to test the hold and not just the
    // return code.
    EXPECT_EQ(partner_table_find_or_add(t, "10.0.0.10", bFALSE, &hold, nullptr), TVN_RC_OKAY);
    // The table lock is recursive, so a try_lock on this thread would succeed even if the lock
    // were still held. Only a second thread can show that it is free.
    EXPECT_FALSE(hold);
    // The lock is free again: another thread can take it.
    std::thread([&] { EXPECT_TRUE(t->lock.try_lock()); t->lock.unlock(); }).join();
    std::string long_name(80, 'a');
    EXPECT_EQ(partner_table_find_or_add(t, long_name.c_str(), bTRUE, &hold, nullptr), TVN_RC_PROTOCOL_ERROR);
    EXPECT_EQ(partner_table_find_or_add(t, "", bTRUE, &hold, nullptr), TVN_RC_PROTOCOL_ERROR);
    EXPECT_EQ(partner_table_count(t), 1u);
    partner_table_destroy(t);
}

TEST(PartnerTable, SweepFreesOnlyUnusedEntriesWithoutQueuedSends) {
    partner_table* t = partner_table_create();
    const char* names[] = {"used", "queued", "idle"};
    // The pointers are kept after their holds are gone and stay valid only while the table keeps
    // the entries. The one for "idle" must not be used after the second sweep.
    partner_entry* e[3];
    for (u32 i = 0; i < 3; ++i) {
        partner_hold hold;
        EXPECT_EQ(partner_table_find_or_add(t, names[i], bTRUE, &hold, nullptr), TVN_RC_OKAY);
        e[i] = hold.entry();
    }
    partner_table_use(e[0]);
    partner_table_send_queued(e[1]);
    partner_table_sweep(t);
    EXPECT_EQ(partner_table_count(t), 3u);  // the first sweep only marks
    partner_table_sweep(t);
    EXPECT_EQ(partner_table_count(t), 2u);  // "idle" went
    partner_table_send_done(e[1]);
    // One sweep is enough now, because the entry was already marked while its queued send kept it
    // alive.
    partner_table_sweep(t);
    EXPECT_EQ(partner_table_count(t), 1u);  // "queued" went once its send was done
    partner_table_destroy(t);
}

TEST(PartnerTable, UnusedEntriesAreCappedLeastRecentlyAnsweredFirst) {
    partner_table* t = partner_table_create();
    t->unused_limit = 3;
    for (u32 i = 0; i < 3; ++i) {
        partner_hold hold;
        EXPECT_EQ(partner_table_find_or_add(t, ("p" + std::to_string(i)).c_str(), bTRUE, &hold, nullptr), TVN_RC_OKAY);
        // The values are 100, 99 and 98. Adding a fourth name exceeds the limit of 3, and the
        // entry with 98 has to go.
        hold.entry()->last_answered = 100 - i;  // p2 is the least recently answered
    }
    partner_hold hold;
    EXPECT_EQ(partner_table_find_or_add(t, "new", bTRUE, &hold, nullptr), TVN_RC_OKAY);
    hold.release();
    EXPECT_EQ(partner_table_count(t), 3u);
    // The lookup must not add: with bTRUE it would create p2 again and hide the eviction.
    EXPECT_EQ(partner_table_find_or_add(t, "p2", bFALSE, &hold, nullptr), TVN_RC_OKAY);
    EXPECT_FALSE(hold);
    EXPECT_EQ(partner_table_find_or_add(t, "p0", bFALSE, &hold, nullptr), TVN_RC_OKAY);
    EXPECT_TRUE(hold);
    hold.release();
    partner_table_destroy(t);
}

TEST(ClockRounds, UseCountsNeverGoBelowZero) {
    clock_sim::world w({}, {}, 1);
    EXPECT_EQ(clock_rounds_release(w.table(), "10.0.0.1"), TVN_RC_ERROR);  // never started
    ASSERT_EQ(w.start(7), TVN_RC_OKAY);
    EXPECT_EQ(clock_rounds_release(w.table(), "10.0.0.1"), TVN_RC_OKAY);
    // One start allows one release. The second is refused, and the counts of both the entry and
    // its record stay at 0.
    EXPECT_EQ(clock_rounds_release(w.table(), "10.0.0.1"), TVN_RC_ERROR);
    EXPECT_EQ(w.entry()->useCount, 0u);
    EXPECT_EQ(w.entry()->clksync->useCount, 0u);
}

TEST(ClockRounds, RepliesNeedASentRequestAndCountOnce) {
    clock_sim::world w({}, {}, 1);
    ASSERT_EQ(w.start(7), TVN_RC_OKAY);
    std::lock_guard<std::recursive_mutex> guard(w.table()->lock);
    u64 t1 = 0;
    // The entry remembers the send times of its requests in slots, and the largest is the latest
    // request. A reply is matched by that exact time.
    for (const auto& slot : w.entry()->sent_t1) t1 = std::max(t1, slot.load());
    ASSERT_NE(t1, 0u);
    u64 t4 = clock_sync_now();
    // The unmatched reply goes first to show that it leaves the open request alone. The matching
    // reply uses the request up, so the same reply is refused when it comes again.
    EXPECT_EQ(clock_rounds_handle_reply(w.entry(), 7, t1 + 1, 100, 110, t4), clock_rounds_reply::unsolicited);
    EXPECT_EQ(clock_rounds_handle_reply(w.entry(), 7, t1, 100, 110, t4), clock_rounds_reply::used);
    EXPECT_EQ(clock_rounds_handle_reply(w.entry(), 7, t1, 100, 110, t4), clock_rounds_reply::unsolicited);
}

TEST(ClockRounds, NegativeElapsedTimeEndsTheRound) {
    clock_sim::world w({}, {}, 1);
    ASSERT_EQ(w.start(7), TVN_RC_OKAY);
    std::lock_guard<std::recursive_mutex> guard(w.table()->lock);
    w.entry()->clksync->round_start = clock_sync_now() + 1000000;  // reads as negative elapsed
    clock_rounds_check_resync(w.entry());
    EXPECT_EQ(w.entry()->clksync->round_start, 0u);
}

TEST(ClockRounds, GenerationChangeRestartsTheRound) {
    clock_sim::world w({}, {}, 1);
    ASSERT_EQ(w.start(7), TVN_RC_OKAY);
    w.run(w.now_ns() + 30 * world::S, world::S, nullptr);
    ASSERT_EQ(w.reading().state, CLOCK_SYNC_STATE_ESTIMATE);
    clock_sim::local_clocks::tick_offset_ms += 5000;
    // The tick count has jumped 5 s ahead of the counter. As in the timer fault test, the first
    // call notices it and the second restarts the clock.
    clock_sync_now();
    clock_sync_now();  // the restart
    EXPECT_EQ(w.reading().state, CLOCK_SYNC_STATE_NONE);  // no estimate across generations
    std::lock_guard<std::recursive_mutex> guard(w.table()->lock);
    // The check takes over the new generation, drops the old samples and opens a new round. The
    // reading was already NONE before it, because evaluation compares generations by itself.
    clock_rounds_check_resync(w.entry());
    EXPECT_EQ(w.entry()->clksync->generation, clock_sync_get_generation());
    EXPECT_NE(w.entry()->clksync->round_start, 0u);
    EXPECT_EQ(w.entry()->clksync->sample_count, 0u);
}

TEST(ClockRounds, StartWithAnotherIdKeepsTheEstimateOfRunningPairs) {
    clock_sim::world w({}, {}, 1);
    ASSERT_EQ(w.start(w.peer().table_id), TVN_RC_OKAY);
    w.run(w.now_ns() + 30 * world::S, world::S, nullptr);
    ASSERT_EQ(w.reading().state, CLOCK_SYNC_STATE_ESTIMATE);
    ASSERT_EQ(w.start(0xBAD), TVN_RC_OKAY);  // another setup names another id
    EXPECT_EQ(w.reading().state, CLOCK_SYNC_STATE_ESTIMATE);
    w.run(w.now_ns() + 5 * world::S, world::S, nullptr);
    // The E1's own replies kept its id; the estimate stands.
    EXPECT_EQ(w.published().partner_table_id, w.peer().table_id);
    EXPECT_EQ(w.reading().state, CLOCK_SYNC_STATE_ESTIMATE);
    // Both starts count as users, although they named different ids, so two releases are needed.
    EXPECT_EQ(w.entry()->useCount, 2u);
}

TEST(ClockRounds, SecondStartReusesAUsableEstimateAtOnce) {
    clock_sim::world w({}, {}, 1);
    ASSERT_EQ(w.start(w.peer().table_id), TVN_RC_OKAY);
    u32 sent = w.exchanges_sent();
    EXPECT_EQ(sent, CLOCK_ROUNDS_START_BURST);
    w.run(w.now_ns() + 20 * world::S, world::S, nullptr);
    // The count is taken again after the run, since the rounds in between may have sent more. Only
    // the second start is to be measured.
    sent = w.exchanges_sent();
    // Starts as bTRUE, so the check below shows that the start cleared it: a usable estimate means
    // no waiting and no new burst.
    tvn_bool wait = bTRUE;
    partner_entry* entry = nullptr;
    ASSERT_EQ(clock_rounds_start(w.table(), "10.0.0.1", w.peer().table_id, &entry, &wait, nullptr), TVN_RC_OKAY);
    EXPECT_FALSE(wait);
    EXPECT_EQ(w.exchanges_sent(), sent);
    partner_table_estimate est{};
    EXPECT_NE(partner_table_estimate_partner_time(w.table(), "10.0.0.1", &est), 0u);
    EXPECT_EQ(est.state, CLOCK_SYNC_STATE_ESTIMATE);
    EXPECT_EQ(est.partner_table_id, w.peer().table_id);
}

}  // namespace
