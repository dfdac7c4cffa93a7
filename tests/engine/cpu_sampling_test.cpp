// CPU utilisation: the idle time that /proc/stat texts give, the calculator,
// the monitor's first-round rule, sampling ids, and a real busy thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "../foundation/temp_home.h"
#include "engine/cpu_sampling.h"
#include "engine/stats_monitor.h"
#include "foundation/process_info.h"
#include "platform/idle_time.h"

namespace {

// One /proc/stat text with its tick rate in ticks per second. The expected value is the idle
// milliseconds per CPU, or IDLE_TIME_UNREADABLE where the text or the rate yields no figure.
struct idle_case {
    const char* name;
    const char* text;
    u64 hz;
    u32 expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages;
// without it the struct would appear as raw bytes.
void PrintTo(const idle_case& c, std::ostream* os) { *os << c.name; }

// Idle and iowait ticks are added, turned into milliseconds and divided by the number of cpuN
// lines. In the first row 1000 + 200 = 1200 ticks at 100 Hz make 12000 ms, and two CPUs give 6000.
// Were "cpufreq" counted as a CPU, its row would give 1500 instead of 3000. A total past 32 bits
// wraps, as 4294967300 - 4294967296 = 4, but a total of exactly 0xFFFFFFFF comes out one lower, so
// that a good reading keeps clear of the error value.
const idle_case IDLE_CASES[] = {
    {"IdlePlusIowaitPerCpu",
     "cpu  100 0 50 1000 200 0 0 0 0 0\ncpu0 50 0 25 500 100 0 0 0 0 0\n"
     "cpu1 50 0 25 500 100 0 0 0 0 0\nintr 12345 1 2 3\nctxt 99\n",
     100, 6000},
    {"OldKernelWithoutIowait", "cpu 1 2 3 400\ncpu0 1 2 3 400\n", 100, 4000},
    {"TickRateOtherThan100", "cpu 0 0 0 2500 0\ncpu0 0 0 0 2500 0\n", 250, 10000},
    {"NoPerCpuLinesCountsOne", "cpu 0 0 0 300 0\n", 100, 3000},
    {"CpuLinesNeedADigit", "cpu 0 0 0 300 0\ncpufreq 1\ncpu3 0 0 0 300 0\n", 100, 3000},
    {"WrapsLikeACounter", "cpu 0 0 0 429496730 0\n", 100, 4},  // 4294967300 ms
    {"NeverReadsAsUnreadable", "cpu 0 0 0 4294967295 0\n", 1000, 0xFFFFFFFE},
    {"NoCpuLine", "intr 1 2 3\nctxt 4\n", 100, IDLE_TIME_UNREADABLE},
    {"EmptyText", "", 100, IDLE_TIME_UNREADABLE},
    {"TooFewFields", "cpu 1 2 3\n", 100, IDLE_TIME_UNREADABLE},
    {"NotNumbers", "cpu a b c d e\n", 100, IDLE_TIME_UNREADABLE},
    {"BeyondU64", "cpu 0 0 0 99999999999999999999999 0\n", 100, IDLE_TIME_UNREADABLE},
    {"SumBeyondU64", "cpu 0 0 0 18446744073709551615 1\n", 100, IDLE_TIME_UNREADABLE},
    {"ZeroTickRate", "cpu 0 0 0 300 0\n", 0, IDLE_TIME_UNREADABLE},
};

class IdleTimeText : public ::testing::TestWithParam<idle_case> {};

TEST_P(IdleTimeText, GivesIdleMillisecondsPerOnlineCpu) {
    const idle_case& c = GetParam();
    EXPECT_EQ(idle_time_parse(c.text, c.hz), c.expected);
}

// Row names become part of the test names, so each must be unique and consist of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, IdleTimeText, ::testing::ValuesIn(IDLE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

class IdleTimeFile : public ::testing::Test {
protected:
    // The injected path is state of the process, not of the fixture. Resetting it here, which
    // happens even after a failed assertion, keeps later tests from reading this test's file.
    void TearDown() override { idle_time_set_stat_path(nullptr); }
    // The stream is a temporary, so the text is flushed and the file closed before the path is
    // returned. A second call replaces the file.
    std::string write(const std::string& text) {
        std::string path = home_.path() + "/stat";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    TempHome home_;
};

TEST_F(IdleTimeFile, ReadsTheInjectedFileAndTellsWhenItIsMissing) {
    ASSERT_TRUE(home_.ok());
    // The expected figure uses the machine's own tick rate, so the test doesn't depend on 100 Hz.
    // At 100 Hz the text's 5000 + 1000 ticks on one CPU would be 60000 ms.
    long hz = sysconf(_SC_CLK_TCK);
    const char* text = "cpu  1 2 3 5000 1000 0 0\ncpu0 1 2 3 5000 1000 0 0\nintr 1\n";
    idle_time_set_stat_path(write(text).c_str());
    EXPECT_EQ(idle_time_get_ms(), idle_time_parse(text, static_cast<u64>(hz)));
    EXPECT_EQ(cpu_sampling_is_supported(), bTRUE);
    idle_time_set_stat_path((home_.path() + "/absent").c_str());
    EXPECT_EQ(idle_time_get_ms(), IDLE_TIME_UNREADABLE);
    EXPECT_EQ(cpu_sampling_is_supported(), bFALSE);
    idle_time_set_stat_path(nullptr);
    EXPECT_NE(idle_time_get_ms(), IDLE_TIME_UNREADABLE);  // the real /proc/stat
}

// ---- the calculator

struct calc_case {
    const char* name;
    u32 previous_idle, current_idle, interval_ms;
    u32 expected_cpu;
    bool valid;
};

void PrintTo(const calc_case& c, std::ostream* os) { *os << c.name; }

// The busy share is what idle time leaves of the interval: 450 ms idle of 500 is 90 %, hence 10.
// Idle time and interval come from different clocks, so 503 ms of 500 must clamp to 0 rather than
// go negative. 333 of 1000 leaves 66.7 %, rounded to 67.
const calc_case CALC_CASES[] = {
    {"TenPercentBusy", 1000, 1450, 500, 10, true},
    {"IdleLongerThanIntervalIsZero", 1000, 1503, 500, 0, true},
    {"NoIdleIsFullyBusy", 1000, 1000, 500, 100, true},
    {"RoundsToNearest", 0, 333, 1000, 67, true},
    {"IdleGoneBackGivesNoFigure", 2000, 1000, 500, 0, false},
    {"NoTimeGivesNoFigure", 1000, 1000, 0, 0, false},
};

class StatsCalculate : public ::testing::TestWithParam<calc_case> {};

TEST_P(StatsCalculate, TurnsIdleTimeIntoUtilisation) {
    const calc_case& c = GetParam();
    stats_sample previous{}, current{};
    previous.idle_time = c.previous_idle;
    current.idle_time = c.current_idle;
    stats_desc stats{};
    // The valid flags go in as the figures wanted and come out as those obtained; the calculator
    // clears STATS_CPU when it can't give one.
    stats.requested_flags = stats.valid_flags = STATS_CPU;
    stats_monitor_calculate(&stats, c.interval_ms, &previous, &current);
    EXPECT_EQ((stats.valid_flags & STATS_CPU) != 0, c.valid);
    if (c.valid) {
        EXPECT_EQ(stats.cpu_percentage, c.expected_cpu);
    }
}

INSTANTIATE_TEST_SUITE_P(Samples, StatsCalculate, ::testing::ValuesIn(CALC_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Over 500 ms a difference doubles into a rate per second: A gains 500 and gives 1000, the counter
// gains 250 and gives 500. An unchanged B is a valid rate of 0, not a missing one.
TEST(StatsCalculateRates, RatesPerSecondAndCountersThatGoBack) {
    stats_sample previous{}, current{};
    previous.value_a = 100;
    current.value_a = 600;
    previous.value_b = 10;
    current.value_b = 10;
    previous.event_counter = 5;
    current.event_counter = 255;
    // With direct set, the utilisation is taken as given. Both idle times are zero here, which
    // would otherwise compute as 100 %, so the 42 shows which source was used.
    current.direct = 1;
    current.direct_utilization = 42;
    stats_desc stats{};
    stats.valid_flags = STATS_CPU | STATS_VALUE_A_RATE | STATS_VALUE_B_RATE | STATS_COUNTER_RATE;
    // The multiplier is kept outside the structures passed in, so the test sets it rather than
    // rely on what an earlier test left.
    stats_monitor_set_rate_multiplier(1);
    stats_monitor_calculate(&stats, 500, &previous, &current);
    EXPECT_EQ(stats.cpu_percentage, 42u);
    EXPECT_EQ(stats.rate_a, 1000u);
    EXPECT_EQ(stats.rate_b, 0u);
    EXPECT_EQ(stats.counter_rate, 500u);
    EXPECT_EQ(stats.valid_flags, STATS_CPU | STATS_VALUE_A_RATE | STATS_VALUE_B_RATE | STATS_COUNTER_RATE);

    // A still rises from 100 to 600, yet its rate is dropped along with B's.
    current.value_b = 5;  // B went back: neither value rate can be given
    current.event_counter = 1;
    stats = stats_desc{};
    stats.valid_flags = STATS_VALUE_A_RATE | STATS_VALUE_B_RATE | STATS_COUNTER_RATE;
    stats_monitor_calculate(&stats, 500, &previous, &current);
    EXPECT_EQ(stats.valid_flags, 0u);
}

// ---- the monitor and sampling ids

class Monitor : public ::testing::Test {
protected:
    // CPU sampling registers its interval with the monitor, so the monitor is initialised first
    // and, in TearDown, terminated last.
    void SetUp() override {
        ASSERT_TRUE(home_.ok());
        EXPECT_EQ(process_info_init(), TVN_RC_OKAY);
        status_ = status_create();
        status_set_location(status_, STATUS_LOCATION_CLIENT);
        ASSERT_EQ(stats_monitor_init(status_), TVN_RC_OKAY);
        ASSERT_EQ(cpu_sampling_init(status_), TVN_RC_OKAY);
    }
    void TearDown() override {
        cpu_sampling_term();
        stats_monitor_term();
        idle_time_set_stat_path(nullptr);
        status_destroy(status_);
    }
    TempHome home_;
    status_desc* status_ = nullptr;
};

// The callback gets no pointer to the test, hence globals; they are atomic because the monitor
// calls it while the test thread polls.
std::atomic<int> g_calls{0};
std::atomic<int> g_wrong{0};

void record_call(stats_desc* stats, interval_desc*) {
    // A constant idle time gives 100 % against a primed sample; a callback on
    // an unprimed first sample would see the whole idle time and give 0 %.
    if (!(stats->valid_flags & STATS_CPU) || stats->cpu_percentage != 100) ++g_wrong;
    // Counted after the check, so that once the test sees a call its verdict is already in
    // g_wrong.
    ++g_calls;
}

TEST_F(Monitor, FirstDueSampleOnlyPrimesTheInterval) {
    std::string path = home_.path() + "/stat";
    std::ofstream(path) << "cpu 0 0 0 100000 0\ncpu0 0 0 0 100000 0\n";
    // The fixed file must be in place before the monitor starts, or a sample of the real machine
    // could mix with the constant one.
    idle_time_set_stat_path(path.c_str());
    g_calls = 0;
    g_wrong = 0;
    interval_desc* interval = stats_monitor_interval_create();
    ASSERT_NE(interval, nullptr);
    interval->period = 20;
    interval->wanted_flags = STATS_CPU;
    interval->callback = record_call;
    ASSERT_EQ(stats_monitor_start(status_), TVN_RC_OKAY);
    EXPECT_EQ(stats_monitor_is_running(), 1);
    ASSERT_EQ(stats_monitor_add_interval(interval, status_), TVN_RC_OKAY);
    // Waits for three calls, for about five seconds at most, so a slow machine delays the test
    // rather than failing it.
    for (int i = 0; i < 500 && g_calls < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The monitor works with this interval while it is registered, so it is removed and the
    // monitor quiesced before the counts are judged and the interval is destroyed.
    stats_monitor_remove_interval(interval);
    stats_monitor_quiesce();
    EXPECT_GE(g_calls.load(), 3);
    EXPECT_EQ(g_wrong.load(), 0);
    stats_monitor_interval_destroy(interval);
}

// The first id registers the shared interval and the last one destroyed removes it. Had the second
// id registered it again, one entry would remain at the end.
TEST_F(Monitor, IntervalIsRegisteredWhileAnyIdExists) {
    EXPECT_EQ(stats_monitor_find_next_interval(), nullptr);
    cpusamp_id_desc* a = cpu_sampling_id_create(status_);
    cpusamp_id_desc* b = cpu_sampling_id_create(status_);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(stats_monitor_find_next_interval(), nullptr);
    cpu_sampling_id_destroy(a);
    EXPECT_NE(stats_monitor_find_next_interval(), nullptr);
    cpu_sampling_id_destroy(b);
    EXPECT_EQ(stats_monitor_find_next_interval(), nullptr);  // registered once, removed once
}

// The monitor is never started here. The test calls the callback itself, so the ids receive
// exactly the figures given.
TEST_F(Monitor, AveragesAddOnlyValidFiguresToActiveIds) {
    cpusamp_id_desc* active = cpu_sampling_id_create(status_);
    cpusamp_id_desc* idle = cpu_sampling_id_create(status_);
    ASSERT_NE(active, nullptr);
    ASSERT_NE(idle, nullptr);
    cpu_sampling_id_start(active);
    EXPECT_EQ(cpu_sampling_id_stop_get_average(active), CPU_SAMPLING_NO_AVERAGE);
    EXPECT_EQ(cpu_sampling_id_is_active(active), 1);  // without samples the id stays as it was

    stats_desc stats{};
    stats.valid_flags = STATS_CPU;
    for (u32 pct : {20u, 40u, 61u}) {
        stats.cpu_percentage = pct;
        cpu_sampling_utilization_callback(&stats, nullptr);
    }
    stats.valid_flags = 0;  // a pair that gave no figure is not a 0 %
    stats.cpu_percentage = 0;
    cpu_sampling_utilization_callback(&stats, nullptr);

    EXPECT_EQ(cpu_sampling_id_get_average(idle), CPU_SAMPLING_NO_AVERAGE);
    // 20 + 40 + 61 = 121 over three samples gives 40. Had the invalid sample counted as 0 %, 121
    // over four would give 30. Only a stop that yields an average deactivates the id, so the next
    // stop has none to give.
    EXPECT_EQ(cpu_sampling_id_stop_get_average(active), 40u);
    EXPECT_EQ(cpu_sampling_id_is_active(active), 0);
    EXPECT_EQ(cpu_sampling_id_stop_get_average(active), CPU_SAMPLING_NO_AVERAGE);

    // A sum at its limit stops growing instead of wrapping.
    cpu_sampling_id_start(active);
    // The sum is forced past its limit because reaching it by samples would take too long. The
    // sample is then dropped whole: count stays at 1, so sum and count still belong together.
    active->sum = CPUSAMP_SUM_LIMIT + 1;
    active->count = 1;
    stats.valid_flags = STATS_CPU;
    stats.cpu_percentage = 100;
    cpu_sampling_utilization_callback(&stats, nullptr);
    EXPECT_EQ(active->count, 1u);
    cpu_sampling_id_destroy(active);
    cpu_sampling_id_destroy(idle);
}

TEST_F(Monitor, BusyThreadShowsUtilisationOnTheRealMachine) {
    if (!cpu_sampling_is_supported()) GTEST_SKIP() << "no readable /proc/stat";
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 2; ++i)
        busy.emplace_back([&stop] {
            // Volatile makes every increment a real memory access, so the loop keeps its work.
            volatile u64 spin = 0;
            while (!stop) spin = spin + 1;
        });
    ASSERT_EQ(cpu_sampling_start_monitor(100, status_), TVN_RC_OKAY);
    cpusamp_id_desc* id = cpu_sampling_id_create(status_);
    ASSERT_NE(id, nullptr);
    cpu_sampling_id_start(id);
    u32 average = CPU_SAMPLING_NO_AVERAGE;
    for (int i = 0; i < 100 && average == CPU_SAMPLING_NO_AVERAGE; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The first question comes after about half a second, leaving time for the priming sample
        // and some real ones. A stop without samples leaves the id active, so asking again on each
        // pass is harmless; the loop gives up after about ten seconds.
        if (i >= 4) average = cpu_sampling_id_stop_get_average(id);
    }
    stop = true;
    // The threads hold a reference to the local flag, so they must end before it goes out of
    // scope.
    for (std::thread& t : busy) t.join();
    cpu_sampling_id_destroy(id);
    ASSERT_NE(average, CPU_SAMPLING_NO_AVERAGE);
    // The bounds are loose because the share depends on the machine: two spinning threads fill
    // about 25 % of eight CPUs, but all of two.
    EXPECT_GT(average, 0u);
    EXPECT_LE(average, 100u);
}

}  // namespace
