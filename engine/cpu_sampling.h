// CPU sampling: a script that samples CPU holds a sampling id from its
// OPCODE_CPU_SAMPLING to the end of its run; while at least one id exists, one
// interval of the statistics monitor computes the endpoint machine's CPU
// utilisation every period and adds it to every active id, and the final report
// carries an id's average.
//
// Lock order: the CPU-sampling lock before the monitor's interval lock.
#pragma once
#include "engine/stats_monitor.h"
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

inline constexpr u32 CPUSAMP_INTERVAL_MS = 500;
// Sums stop growing here, so that adding one more percentage cannot overflow.
inline constexpr u32 CPUSAMP_SUM_LIMIT = 0xFFFFFF9B;
inline constexpr u32 CPU_SAMPLING_NO_AVERAGE = 0xFFFFFFFF;

struct cpusamp_id_desc {
    u32 sum;    // of utilisation percentages
    u32 count;  // samples added
    u8 active;
};

// Once per process; TVN_RC_NO_MEMORY with message 101 when its objects cannot be made.
[[nodiscard]] tvn_rc cpu_sampling_init(status_desc* status);
// Unregisters the interval, waits for a callback under way, then frees everything,
// ids that are still alive included.
void cpu_sampling_term();
// True while the platform can report its idle time (asked on every call).
tvn_bool cpu_sampling_is_supported();
void cpu_sampling_set_interval(u32 ms);
u32 cpu_sampling_get_interval();
// Starts the monitor with interval_ms as the sampling period (0 keeps the default).
[[nodiscard]] tvn_rc cpu_sampling_start_monitor(u32 interval_ms, status_desc* status);

// The caller owns the id and frees it with cpu_sampling_id_destroy.
cpusamp_id_desc* cpu_sampling_id_create(status_desc* status);
void cpu_sampling_id_start(cpusamp_id_desc* id);
void cpu_sampling_id_stop(cpusamp_id_desc* id);
u8 cpu_sampling_id_is_active(cpusamp_id_desc* id);
// The average of the samples so far; the id stops and starts a new sum.
// Without samples: CPU_SAMPLING_NO_AVERAGE, and the id is left as it is.
u32 cpu_sampling_id_stop_get_average(cpusamp_id_desc* id);
// The same, the id staying active.
u32 cpu_sampling_id_get_average(cpusamp_id_desc* id);
void cpu_sampling_id_destroy(cpusamp_id_desc* id);

// The monitor's callback of the CPU interval.
void cpu_sampling_utilization_callback(stats_desc* stats, interval_desc* interval);
