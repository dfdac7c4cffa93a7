// Six simulated hours of synchronisation per row: every 100 ms the published
// estimate must cover the truth within its uncertainty, and the frequency
// ratio must end near the true one.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>

#include "clock_sim.h"
#include "comm/clock_estimate.h"

namespace {

using clock_sim::world;

constexpr u64 SIX_HOURS = 6ull * 3600ull * world::S;
// Stamps are whole microseconds on both sides.
constexpr double RESOLUTION_US = 2.0;

struct coverage {
    u64 checks = 0;
    u64 covered = 0;
    u64 usable = 0;
    double worst_excess_us = -1e300;
    u64 worst_at_s = 0;
    u64 first_usable_ns = 0;

    void check(world& w) {
        ++checks;
        clock_sync_reading r = w.reading();
        if (r.state != CLOCK_SYNC_STATE_ESTIMATE) return;
        if (w.published().partner_table_id != w.peer().table_id) return;  // a clock that no longer runs
        ++usable;
        if (first_usable_ns == 0) first_usable_ns = w.now_ns();
        double error = std::fabs(static_cast<double>(r.partner_time) - w.truth_us());
        double excess = error - static_cast<double>(r.uncertainty) - RESOLUTION_US;
        if (excess <= 0) ++covered;
        if (excess > worst_excess_us) {
            worst_excess_us = excess;
            worst_at_s = w.now_ns() / world::S;
        }
    }
};

using row = std::tuple<double /*offset s*/, double /*drift ppm*/, double /*asymmetry ms*/, double /*jitter us*/,
                       double /*loss*/>;

class ClockSimulation : public ::testing::TestWithParam<row> {};

TEST_P(ClockSimulation, EstimateCoversTruthAndRatioLocks) {
    auto [offset_s, drift_ppm, asymmetry_ms, jitter_us, loss] = GetParam();
    clock_sim::network net;
    net.asymmetry_us = asymmetry_ms * 1000.0;
    net.jitter_us = jitter_us;
    net.loss = loss;
    clock_sim::partner peer;
    peer.origin_us = 1 + offset_s * 1e6;
    peer.rate = 1.0 + drift_ppm * 1e-6;
    world w(net, peer, 12345);
    ASSERT_EQ(w.start(w.peer().table_id), TVN_RC_OKAY);
    coverage c;
    w.run(w.now_ns() + SIX_HOURS, 100 * world::MS, [&] { c.check(w); });

    EXPECT_EQ(c.covered, c.usable) << "worst excess " << c.worst_excess_us << " us at " << c.worst_at_s << " s";
    EXPECT_GT(c.usable, c.checks * 99 / 100);
    EXPECT_LE(c.first_usable_ns - 5 * world::S, (loss > 0 ? 30 : 13) * world::S);
    clock_sync_estimate e = w.published();
    ASSERT_EQ(e.state, CLOCK_SYNC_STATE_ESTIMATE);
    // A partner 250 ppm slow behind 5 ms of jitter stays within 5e-5 of the
    // outlier limit for a ratio of 1.0: its short polls are refused too often
    // to gather a frequency in six hours (the estimate still covers the truth).
    if (jitter_us >= 5000 && drift_ppm <= -250) return;
    double ratio_error = std::fabs(e.ratio - w.peer().rate);
    EXPECT_LE(ratio_error, jitter_us == 0 ? 1e-7 : CLOCK_ESTIMATE_FREQ_CI_LOCK)
        << "ratio " << e.ratio << " mode " << int(w.entry()->clksync->other->mode) << " samples "
        << w.entry()->clksync->other->sample_count << " freq bias " << w.entry()->clksync->other->freq_bias << " ci "
        << w.entry()->clksync->other->freq_bias_ci;
}

std::string row_name(const ::testing::TestParamInfo<row>& info) {
    auto [offset_s, drift_ppm, asymmetry_ms, jitter_us, loss] = info.param;
    auto num = [](double v) {
        std::string s = std::to_string(static_cast<long long>(std::llround(v)));
        for (char& ch : s) if (ch == '-') ch = 'm';
        return s;
    };
    return "off" + num(offset_s) + "_drift" + num(drift_ppm) + "_asym" + num(asymmetry_ms) + "_jit" + num(jitter_us) +
           "_loss" + num(loss * 100);
}

INSTANTIATE_TEST_SUITE_P(Table, ClockSimulation,
                         ::testing::Combine(::testing::Values(0.0, 3600.0), ::testing::Values(0.0, 100.0, -250.0),
                                            ::testing::Values(0.0, 2.0, 20.0), ::testing::Values(0.0, 50.0, 5000.0),
                                            ::testing::Values(0.0, 0.3)),
                         row_name);

}  // namespace

namespace {

enum class disturbance { frequency_step, partner_restart, local_timer_fault };

struct disturbance_case {
    const char* name;
    disturbance what;
};

class ClockDisturbance : public ::testing::TestWithParam<disturbance_case> {};

// A locked synchronisation (100 ppm, 50 us jitter) is disturbed after two hours:
// the estimate must keep covering the truth, and a usable estimate of the
// clocks as they now run must be back within 60 s.
TEST_P(ClockDisturbance, EstimateStaysHonestAndRecoversWithinAMinute) {
    clock_sim::network net;
    net.jitter_us = 50;
    clock_sim::partner peer;
    peer.origin_us = 1 + 3600e6;
    peer.rate = 1.0 + 100e-6;
    world w(net, peer, 777);
    ASSERT_EQ(w.start(w.peer().table_id), TVN_RC_OKAY);
    coverage before;
    const u64 two_hours = 2ull * 3600ull * world::S;
    w.run(w.now_ns() + two_hours, 100 * world::MS, [&] { before.check(w); });
    ASSERT_EQ(before.covered, before.usable);
    const u32 generation = clock_sync_get_generation();

    switch (GetParam().what) {
    case disturbance::frequency_step: w.peer().step_rate(w.now_ns(), 1.0 + 102e-6); break;
    case disturbance::partner_restart:
        w.peer().restart(w.now_ns());
        // The E1's next setup carries its new table id.
        ASSERT_EQ(w.start(w.peer().table_id), TVN_RC_OKAY);
        break;
    case disturbance::local_timer_fault: clock_sim::local_clocks::tick_offset_ms += 5000; break;
    }
    const u64 disturbed_at = w.now_ns();
    coverage after;
    u64 recovered_at = 0;
    w.run(w.now_ns() + two_hours, 100 * world::MS, [&] {
        after.check(w);
        clock_sync_reading r = w.reading();
        if (recovered_at == 0 && r.state == CLOCK_SYNC_STATE_ESTIMATE &&
            w.published().partner_table_id == w.peer().table_id && w.published().generation == clock_sync_get_generation()) {
            recovered_at = w.now_ns();
        }
    });
    EXPECT_EQ(after.covered, after.usable) << "worst excess " << after.worst_excess_us << " us at " << after.worst_at_s;
    ASSERT_NE(recovered_at, 0u);
    EXPECT_LE(recovered_at - disturbed_at, 60 * world::S);
    if (GetParam().what == disturbance::local_timer_fault) {
        EXPECT_EQ(clock_sync_get_generation(), generation + 1);
    }
    EXPECT_LE(std::fabs(w.published().ratio - w.peer().rate), CLOCK_ESTIMATE_FREQ_CI_LOCK);
}

const disturbance_case disturbances[] = {
    {"FrequencyStep", disturbance::frequency_step},
    {"PartnerRestart", disturbance::partner_restart},
    {"LocalTimerFault", disturbance::local_timer_fault},
};

INSTANTIATE_TEST_SUITE_P(Disturbances, ClockDisturbance, ::testing::ValuesIn(disturbances),
                         [](const ::testing::TestParamInfo<disturbance_case>& info) { return std::string(info.param.name); });

}  // namespace
