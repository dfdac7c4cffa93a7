// CPU sampling over the statistics monitor (see cpu_sampling.h).
#include "engine/cpu_sampling.h"
#include <atomic>
#include <new>
#include <vector>
#include "foundation/memory.h"
#include "foundation/message_numbers.h"
#include "foundation/mutex.h"
#include "foundation/soft_assert.h"
#include "platform/idle_time.h"

// Keeps a running sum and count of CPU utilisation for each sampling id and turns them into
// averages on request. The ids sit in one list under g_lock: the statistics monitor's callback
// adds a sample to the active ones, and the average calls read the sums and reset them. The
// interval is registered with the monitor while the list is non-empty, so creating the first id
// adds it and destroying the last removes it. cpu_sampling_init must succeed before an id can be
// created.
static const char SRC_ID[] = "cpu_sampling.cpp r1";

namespace {

std::vector<cpusamp_id_desc*>* g_ids = nullptr;
mutex_desc* g_lock = nullptr;
interval_desc* g_interval = nullptr;
// Atomic because the setter and getter use it without g_lock.
std::atomic<u32> g_configured_interval{CPUSAMP_INTERVAL_MS};
u8 g_initialized = 0;

// Copes with a partly built set, since a failed init calls it too. It destroys g_lock, so no
// caller may hold the lock here.
void free_objects() {
    if (g_ids) {
        for (cpusamp_id_desc* id : *g_ids) memory_free(id);
        delete g_ids;
    }
    if (g_lock) mutex_destroy(g_lock);
    if (g_interval) stats_monitor_interval_destroy(g_interval);
    g_ids = nullptr;
    g_lock = nullptr;
    g_interval = nullptr;
}

u32 take_average(cpusamp_id_desc* id, bool stop) {
    SOFT_ASSERT(id != NULL);
    if (!id) return CPU_SAMPLING_NO_AVERAGE;
    u32 average = CPU_SAMPLING_NO_AVERAGE;
    mutex_guard hold(g_lock);
    // Besides avoiding a division by 0, this leaves an id without samples active even when stop is
    // set. The division truncates: samples 50, 51 and 51 give 152 / 3 = 50.
    if (id->count != 0) {
        average = id->sum / id->count;
        if (stop) id->active = 0;
        id->sum = 0;
        id->count = 0;
    }
    return average;
}

void set_active(cpusamp_id_desc* id, u8 active) {
    SOFT_ASSERT(id != NULL);
    if (!id) return;
    mutex_guard hold(g_lock);
    id->active = active;
}

}  // namespace

tvn_rc cpu_sampling_init(status_desc* status) {
    if (g_initialized) return TVN_RC_OKAY;
    g_ids = new (std::nothrow) std::vector<cpusamp_id_desc*>();
    g_lock = mutex_create();
    g_interval = stats_monitor_interval_create();
    if (!g_ids || !g_lock || !g_interval) {
        free_objects();
        return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
    }
    g_interval->period = CPUSAMP_INTERVAL_MS;
    g_interval->wanted_flags = STATS_CPU;
    g_interval->callback = cpu_sampling_utilization_callback;
    g_initialized = 1;
    return TVN_RC_OKAY;
}

void cpu_sampling_term() {
    if (!g_initialized) return;
    {
        // The inner scope releases g_lock before the quiesce below: a callback under way may be
        // waiting for that lock, and waiting for it with the lock held would deadlock.
        mutex_guard hold(g_lock);
        if (!g_ids->empty()) stats_monitor_remove_interval(g_interval);
    }
    // A callback that began before the interval was removed (here, or when the
    // last id went) still uses the lock and the ids.
    stats_monitor_quiesce();
    free_objects();
    g_initialized = 0;
}

tvn_bool cpu_sampling_is_supported() {
    return idle_time_get_ms() != IDLE_TIME_UNREADABLE ? bTRUE : bFALSE;
}

void cpu_sampling_set_interval(u32 ms) { g_configured_interval = ms; }

u32 cpu_sampling_get_interval() { return g_configured_interval; }

tvn_rc cpu_sampling_start_monitor(u32 interval_ms, status_desc* status) {
    // A monitor that already runs keeps its period; interval_ms is then ignored and the call still
    // succeeds.
    if (stats_monitor_is_running()) return TVN_RC_OKAY;
    // A period of 0 would make the monitor spin and the utilisation divide by 0.
    if (interval_ms == 0) interval_ms = CPUSAMP_INTERVAL_MS;
    g_configured_interval = interval_ms;
    if (g_initialized) {
        mutex_guard hold(g_lock);
        g_interval->period = interval_ms;
    }
    return stats_monitor_start(status);
}

cpusamp_id_desc* cpu_sampling_id_create(status_desc* status) {
    SOFT_ASSERT(g_initialized);
    if (!g_initialized) {
        status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
        return nullptr;
    }
    auto* id = static_cast<cpusamp_id_desc*>(memory_alloc(sizeof(cpusamp_id_desc), SRC_ID, __LINE__));
    if (id == nullptr) {
        status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
        return nullptr;
    }
    *id = cpusamp_id_desc{};
    tvn_rc rc = TVN_RC_OKAY;
    {
        // Held from the emptiness test to the push_back, so that two concurrent creators cannot
        // both see an empty list and register the interval twice.
        mutex_guard hold(g_lock);
        bool first = g_ids->empty();
        if (first) rc = stats_monitor_add_interval(g_interval, status);
        if (rc == TVN_RC_OKAY) {
            try {
                g_ids->push_back(id);
            } catch (const std::bad_alloc&) {
                // Undone only for the first id; otherwise the ids already listed still need the
                // interval.
                if (first) stats_monitor_remove_interval(g_interval);
                rc = status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
            }
        }
    }
    if (rc != TVN_RC_OKAY) {
        memory_free(id);
        return nullptr;
    }
    return id;
}

void cpu_sampling_id_start(cpusamp_id_desc* id) { set_active(id, 1); }

void cpu_sampling_id_stop(cpusamp_id_desc* id) { set_active(id, 0); }

u8 cpu_sampling_id_is_active(cpusamp_id_desc* id) { return id ? id->active : 0; }

u32 cpu_sampling_id_stop_get_average(cpusamp_id_desc* id) { return take_average(id, true); }

u32 cpu_sampling_id_get_average(cpusamp_id_desc* id) { return take_average(id, false); }

void cpu_sampling_id_destroy(cpusamp_id_desc* id) {
    // After cpu_sampling_term the ids are already freed, so the pointer must not be touched.
    if (!id || !g_initialized) return;
    bool removed = false;
    {
        mutex_guard hold(g_lock);
        for (auto it = g_ids->begin(); it != g_ids->end(); ++it) {
            // Compares pointers without reading through id, which may already be freed.
            if (*it == id) {
                g_ids->erase(it);
                removed = true;
                break;
            }
        }
        SOFT_ASSERT(removed);
        // Without the removed test, a repeated destroy on an empty list would remove the interval
        // again.
        if (removed && g_ids->empty()) stats_monitor_remove_interval(g_interval);
    }
    if (removed) memory_free(id);  // an id destroyed twice is not freed twice
}

void cpu_sampling_utilization_callback(stats_desc* stats, interval_desc* interval) {
    // A sample pair that gave no figure (idle time unreadable or gone back) must
    // not count as 0 % in the averages.
    if (!(stats->valid_flags & STATS_CPU)) return;
    u32 current_cpu_utilization = stats->cpu_percentage;
    SOFT_ASSERT(current_cpu_utilization <= 100);
    if (current_cpu_utilization > 100) current_cpu_utilization = 100;
    mutex_guard hold(g_lock);
    for (cpusamp_id_desc* id : *g_ids) {
        // The limit is 4294967195, so adding at most 100 reaches 4294967295, the largest u32. Past
        // it the count stops with the sum, which keeps the average right.
        if (id->active && id->sum <= CPUSAMP_SUM_LIMIT) {
            id->sum += current_cpu_utilization;
            ++id->count;
        }
    }
}
