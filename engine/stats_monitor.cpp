// Statistics monitor and calculator (see stats_monitor.h).
#include "engine/stats_monitor.h"
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>
#include "foundation/event.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/message_numbers.h"
#include "foundation/mutex.h"
#include "foundation/soft_assert.h"
#include "foundation/threads.h"
#include "platform/idle_time.h"

// Takes periodic samples on one background thread and hands each interval's callback the figures
// for the time since its last sample. Callers run stats_monitor_init, then stats_monitor_start,
// and add intervals; the thread picks the interval closest to its due time, waits for it, samples,
// calculates against the interval's last_sample and calls back. g_interval_mutex guards the list,
// and g_event wakes a waiting thread when an interval is added or a stop is requested. To free an
// interval, remove it, call stats_monitor_quiesce, then destroy it.
static const char SRC_ID[] = "stats_monitor.cpp r1";

namespace {

constexpr u32 STATSMON_START_WAIT_MS = 180000;
// A pass sleeps below 1000 ms or waits on the wake-up event, so a stop request
// is seen within about a second; the margin covers a slow sample.
constexpr u32 STATSMON_STOP_WAIT_MS = 10000;
constexpr u32 STATSMON_EVENT_WAIT_MIN_MS = 1000;

// The list holds pointers only: an interval stays its creator's, and neither removal nor
// free_objects destroys it.
std::vector<interval_desc*>* g_interval_list = nullptr;
mutex_desc* g_interval_mutex = nullptr;
mutex_desc* g_thread_startup_mutex = nullptr;
event_desc* g_init_event = nullptr;
event_desc* g_event = nullptr;
event_desc* g_ended_event = nullptr;
// Held by the monitor while a callback runs (taken before interval_mutex is
// released), so stats_monitor_quiesce can wait for a callback already under way.
std::mutex g_callback_lock;
std::atomic<u32> g_rate_multiplier{1};
std::atomic<u8> g_running{0};
std::atomic<u8> g_stop_requested{0};
std::atomic<u8> g_waiting{0};
std::atomic<u8> g_thread_started{0};

u32 clamp_to_u32(double value) {
    // Written as a negated >= so that NaN, for which the comparison is false, also gives 0.
    // Converting a double outside the u32 range would be undefined.
    if (!(value >= 0.0)) return 0;
    if (value >= 4294967295.0) return 0xFFFFFFFF;
    return static_cast<u32>(value);
}

interval_desc* find_next_locked() {
    interval_desc* best = nullptr;
    i64 best_left = 0;
    for (interval_desc* interval : *g_interval_list) {
        // Signed, because an overdue interval has a negative rest: a period of 1000 with 1200
        // elapsed gives -200 and goes before an interval with 50 left. In u32 the difference would
        // wrap and look like the longest wait. On a tie the earlier list entry wins.
        i64 left = static_cast<i64>(interval->period) -
                   static_cast<i64>(timer_elapsed_ms(interval->timer));
        if (best == nullptr || left < best_left) {
            best = interval;
            best_left = left;
        }
    }
    return best;
}

void wait_for(u32 remaining_ms, bool indefinite) {
    // With fewer than 1000 ms left the thread sleeps and does not hear g_event, so an interval
    // added meanwhile is considered only when the sleep ends.
    if (indefinite || remaining_ms >= STATSMON_EVENT_WAIT_MIN_MS) {
        g_waiting = 1;
        event_wait_timeout(g_event, indefinite ? EVENT_WAIT_INDEFINITE : remaining_ms);
        g_waiting = 0;
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(remaining_ms));
    }
    // The event says only that something changed. The stop flag and the list are changed before it
    // is set, and the thread rereads both after this reset, so clearing it loses no change.
    event_reset(g_event);
}

void stats_monitor_thread(void*) {
    status_ptr status = status_make(STATUS_LOCATION_CLIENT);
    if (!status) {
        log_error(STATUS_LOCATION_CLIENT);
        // Both events are set so that stats_monitor_start and stats_monitor_term do not wait for
        // their full time. g_running stays 0, which tells stats_monitor_start of the failure.
        event_set(g_init_event);
        event_set(g_ended_event);
        return;
    }
    // g_running is set before g_init_event because stats_monitor_start reads it as soon as the
    // event wakes it.
    if (stats_monitor_platform_start() == 0) g_running = 1;
    // The platform types whose first sample may fail do not include this one.
    event_set(g_init_event);

    tvn_rc rc = TVN_RC_OKAY;
    stats_sample sample{};
    u32 sampled_flags = 0;
    bool have_sample = false;
    while (rc == TVN_RC_OKAY && !g_stop_requested) {
        mutex_guard hold(g_interval_mutex);
        interval_desc* next = find_next_locked();
        u32 elapsed = next ? timer_elapsed_ms(next->timer) : 0;
        if (next == nullptr || next->period > elapsed) {
            hold.unlock();
            wait_for(next ? next->period - elapsed : 0, next == nullptr);
            // A sample is shared by intervals served without a wait between them. Once the thread
            // has waited it is stale, and the next due interval takes a new one.
            have_sample = false;
            continue;
        }
        // Restarted before the sampling and the callback, so their time counts toward the next
        // period. A late pass is not made up: an interval of 1000 ms served after 1040 ms is next
        // due 1000 ms from then.
        timer_start(next->timer);
        if (!have_sample || (sampled_flags & next->wanted_flags) != next->wanted_flags) {
            sample = stats_sample{};
            sampled_flags = 0;
            stats_monitor_platform_take_sample(&sample, next->wanted_flags, &sampled_flags, status.get());
            have_sample = true;
        }
        stats_desc* stats = stats_monitor_stats_create();
        if (stats == nullptr) {
            rc = status_set(status.get(), TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
            break;
        }
        stats->requested_flags = next->wanted_flags;
        stats->valid_flags = sampled_flags;
        bool call = false;
        // The first round only stores a baseline: with a period of 5000 ms the first sample comes
        // about 5 s after the interval is added and the first callback at about 10 s.
        if (next->first_round) {
            next->first_round = 0;
        } else {
            // elapsed is the measured time, not the period, so a late pass does not inflate the
            // rates.
            stats_monitor_calculate(stats, elapsed, &next->last_sample, &sample);
            call = next->callback != nullptr;
        }
        next->last_sample = sample;
        if (call) {
            // Once g_interval_mutex is let go, another thread can remove this interval, but the
            // callback lock is already held, so its stats_monitor_quiesce waits until the callback
            // is done. A callback may add or remove intervals. It must not call
            // stats_monitor_quiesce, which would lock a mutex its own thread holds, nor keep
            // stats, which is freed right after.
            std::lock_guard<std::mutex> in_callback(g_callback_lock);
            hold.unlock();
            next->callback(stats, next);
        } else {
            hold.unlock();
        }
        stats_monitor_stats_destroy(stats);
    }
    if (rc != TVN_RC_OKAY) log_write_status(status.get(), nullptr);
    if (g_stop_requested) stats_monitor_platform_term();
    status.reset();
    g_running = 0;
    // After this event stats_monitor_term may free the mutexes and events, so it has to stay the
    // thread's last use of them.
    event_set(g_ended_event);
}

// Also runs after an initialisation that failed halfway, hence the null tests. The null
// g_interval_list lets stats_monitor_init start anew.
void free_objects() {
    delete g_interval_list;
    g_interval_list = nullptr;
    if (g_interval_mutex) mutex_destroy(g_interval_mutex);
    if (g_thread_startup_mutex) mutex_destroy(g_thread_startup_mutex);
    if (g_init_event) event_destroy(g_init_event);
    if (g_event) event_destroy(g_event);
    if (g_ended_event) event_destroy(g_ended_event);
    g_interval_mutex = g_thread_startup_mutex = nullptr;
    g_init_event = g_event = g_ended_event = nullptr;
}

}  // namespace

// ---- interval records and figures

interval_desc* stats_monitor_interval_create() {
    auto* interval = static_cast<interval_desc*>(memory_alloc(sizeof(interval_desc), SRC_ID, __LINE__));
    if (interval == nullptr) return nullptr;
    std::memset(interval, 0, sizeof *interval);
    interval->first_round = 1;
    return interval;
}

void stats_monitor_interval_destroy(interval_desc* interval) {
    SOFT_ASSERT(interval != nullptr);
    if (interval == nullptr) return;
    if (interval->timer) timer_destroy(interval->timer);
    memory_free(interval);
}

void stats_monitor_interval_store_sample(interval_desc* interval, const stats_sample* sample) {
    interval->last_sample = *sample;
}

stats_desc* stats_monitor_stats_create() {
    auto* stats = static_cast<stats_desc*>(memory_alloc(sizeof(stats_desc), SRC_ID, __LINE__));
    if (stats != nullptr) std::memset(stats, 0, sizeof *stats);
    return stats;
}

void stats_monitor_stats_destroy(stats_desc* stats) {
    if (stats) memory_free(stats);
}

void stats_monitor_set_rate_multiplier(u32 value) { g_rate_multiplier = value; }

int stats_monitor_calculate(stats_desc* stats, u32 interval_ms, const stats_sample* previous,
                            const stats_sample* current) {
    if (interval_ms == 0) {
        // No time passed: no rate or share can be formed.
        stats->valid_flags &= ~(STATS_COUNTER_RATE | STATS_VALUE_A_RATE | STATS_VALUE_B_RATE);
        // A utilization that the sample carries directly needs no elapsed time, so it survives an
        // interval of 0. The rates divide by ms; without their flags the blocks below skip them.
        if (!current->direct) stats->valid_flags &= ~STATS_CPU;
    }
    const double ms = interval_ms;
    if (stats->valid_flags & STATS_CPU) {
        if (current->direct == 1) {
            stats->cpu_percentage = current->direct_utilization > 100 ? 100 : current->direct_utilization;
        } else if (current->idle_time < previous->idle_time ||
                   current->total_counter < previous->total_counter) {
            stats->valid_flags &= ~STATS_CPU;
        } else {
            double idle = current->idle_time - previous->idle_time;
            // Rounds the idle share to a whole percent: 755 ms idle in 1000 ms is 75.5, rounded to
            // 76, so the CPU figure is 24. An idle share of 100 or more gives 0, before the
            // unsigned subtraction could wrap.
            double idle_percent = std::floor(idle / ms * 100.0 + 0.5);
            stats->cpu_percentage = idle_percent >= 100.0 ? 0 : 100 - static_cast<u32>(idle_percent);
        }
    }
    if (stats->valid_flags & (STATS_VALUE_A_RATE | STATS_VALUE_B_RATE)) {
        // A counter that went backwards has no usable difference. The two rates share this test,
        // so one falling value invalidates the other as well.
        if (previous->value_a <= current->value_a && previous->value_b <= current->value_b) {
            double diff_a = current->value_a - previous->value_a;
            double diff_b = current->value_b - previous->value_b;
            // 3000 units in 1500 ms become 2000 per second. A difference of 0 leaves the rate at
            // the 0 from stats_monitor_stats_create, with its flag still valid.
            if (diff_a > 0) stats->rate_a = clamp_to_u32(diff_a / ms * 1000.0);
            if (diff_b > 0) stats->rate_b = clamp_to_u32(diff_b / ms * 1000.0);
        } else {
            stats->valid_flags &= ~(STATS_VALUE_A_RATE | STATS_VALUE_B_RATE);
        }
    }
    if (stats->valid_flags & STATS_COUNTER_RATE) {
        if (current->event_counter >= previous->event_counter) {
            double diff = current->event_counter - previous->event_counter;
            if (diff > 0) stats->counter_rate = clamp_to_u32(diff / ms * 1000.0 * g_rate_multiplier);
        } else {
            stats->valid_flags &= ~STATS_COUNTER_RATE;
        }
    }
    return 0;
}

// ---- platform statistics

int stats_monitor_platform_init() { return 0; }
int stats_monitor_platform_start() { return 0; }

int stats_monitor_platform_take_sample(stats_sample* sample, u32 wanted_flags, u32* sampled_flags,
                                       status_desc* status) {
    sample->idle_time = idle_time_get_ms();
    sample->total_counter = 0;
    if (sample->idle_time != IDLE_TIME_UNREADABLE) *sampled_flags |= STATS_CPU;
    return 0;
}

void stats_monitor_platform_term() {}

// ---- the monitor

tvn_rc stats_monitor_init(status_desc* status) {
    if (g_interval_list != nullptr) return TVN_RC_OKAY;
    stats_monitor_set_rate_multiplier(static_cast<u32>(stats_monitor_platform_init()));
    g_interval_list = new (std::nothrow) std::vector<interval_desc*>();
    g_interval_mutex = mutex_create();
    g_thread_startup_mutex = mutex_create();
    g_init_event = event_create();
    g_event = event_create();
    g_ended_event = event_create();
    if (!g_interval_list || !g_interval_mutex || !g_thread_startup_mutex || !g_init_event ||
        !g_event || !g_ended_event) {
        free_objects();
        return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
    }
    // Cleared so that a start after an earlier stats_monitor_term finds neither the old stop
    // request nor the mark of the old thread.
    g_stop_requested = 0;
    g_thread_started = 0;
    return TVN_RC_OKAY;
}

void stats_monitor_term() {
    if (g_interval_list == nullptr) return;
    g_stop_requested = 1;
    event_set(g_event);
    if (g_thread_started) {
        // Freeing what the thread still uses would be worse than keeping it.
        if (event_wait_timeout(g_ended_event, STATSMON_STOP_WAIT_MS) != EVENT_WAIT_SIGNALED) {
            SOFT_ASSERT(!"statistics monitor did not stop");
            return;
        }
    }
    free_objects();
    g_thread_started = 0;
}

tvn_rc stats_monitor_start(status_desc* status) {
    SOFT_ASSERT(g_thread_startup_mutex != nullptr);
    if (g_thread_startup_mutex == nullptr)
        return status_set(status, TVN_RC_ERROR, MSG_STATSMON_START_FAILED, SRC_ID, __LINE__, "");
    tvn_rc rc = TVN_RC_OKAY;
    // Held during the wait below, so a second caller waits for the outcome of the first instead of
    // starting another thread.
    mutex_guard hold(g_thread_startup_mutex);
    if (!g_running && !g_thread_started) {
        SOFT_ASSERT(g_init_event != nullptr);
        if (threads_start(stats_monitor_thread, 0, nullptr, status) == TVN_RC_OKAY) {
            g_thread_started = 1;
            u32 waited = event_wait_timeout(g_init_event, STATSMON_START_WAIT_MS);
            event_reset(g_init_event);
            if (waited != EVENT_WAIT_SIGNALED || !g_running)
                rc = status_set(status, TVN_RC_ERROR, MSG_STATSMON_START_FAILED, SRC_ID, __LINE__, "");
        } else {
            rc = status_set(status, TVN_RC_ERROR, MSG_STATSMON_START_FAILED, SRC_ID, __LINE__, "");
        }
    }
    return rc;
}

u8 stats_monitor_is_running() { return g_running; }

tvn_rc stats_monitor_add_interval(interval_desc* interval, status_desc* status) {
    SOFT_ASSERT(g_interval_list != nullptr);
    SOFT_ASSERT(g_interval_mutex != nullptr);
    SOFT_ASSERT(g_event != nullptr);
    if (!g_interval_list || !g_interval_mutex || !g_event || interval == nullptr)
        return status_set(status, TVN_RC_ERROR, MSG_STATSMON_START_FAILED, SRC_ID, __LINE__, "");
    tvn_rc rc = TVN_RC_OKAY;
    {
        mutex_guard hold(g_interval_mutex);
        interval->first_round = 1;
        timer_desc* timer = timer_create();
        if (timer == nullptr) {
            rc = status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
        } else {
            if (interval->timer) timer_destroy(interval->timer);
            interval->timer = timer;
            timer_start(timer);
            try {
                g_interval_list->push_back(interval);
            } catch (const std::bad_alloc&) {
                rc = status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
            }
        }
    }
    // With an empty list the thread waits on g_event without a time limit, so a new interval would
    // go unnoticed without this.
    if (rc == TVN_RC_OKAY) event_set(g_event);
    return rc;
}

void stats_monitor_remove_interval(interval_desc* interval) {
    SOFT_ASSERT(g_interval_list != nullptr);
    SOFT_ASSERT(g_interval_mutex != nullptr);
    if (!g_interval_list || !g_interval_mutex) return;
    mutex_guard hold(g_interval_mutex);
    SOFT_ASSERT_SAYING(!g_interval_list->empty() ||
                       soft_assert_log("tvn_list_get_count(interval_list): %u", 0u), "!g_interval_list->empty() || myassert_log(\"tvn_list_get_count(interval_list): %u\", 0u)");
    for (auto it = g_interval_list->begin(); it != g_interval_list->end(); ++it) {
        if (*it == interval) {
            g_interval_list->erase(it);
            break;
        }
    }
}

void stats_monitor_quiesce() {
    // Locking and releasing at once is enough, since the lock is free only while no callback runs.
    // One lock covers all intervals, so the caller also waits for the callback of another
    // interval.
    std::lock_guard<std::mutex> wait_for_callback(g_callback_lock);
}

interval_desc* stats_monitor_find_next_interval() {
    if (!g_interval_list || !g_interval_mutex) return nullptr;
    // The mutex is released on return, so the caller itself must keep the interval from being
    // destroyed while it uses the pointer.
    mutex_guard hold(g_interval_mutex);
    return find_next_locked();
}
