// Idle time of the machine: the kernel's cumulative idle time per online CPU in
// milliseconds, the figure that CPU sampling turns into a utilisation. It comes
// from the `cpu` line of /proc/stat (idle plus iowait, since a CPU that waits
// for I/O does no work), divided by the number of `cpuN` lines, so that 100 %
// means every online CPU was busy. The value wraps like any u32 counter;
// IDLE_TIME_UNREADABLE is never a reading.
#pragma once
#include <string_view>
#include "foundation/basic_types.h"

inline constexpr u32 IDLE_TIME_UNREADABLE = 0xFFFFFFFF;

// The current idle time, IDLE_TIME_UNREADABLE when the statistics file cannot be
// read or understood.
u32 idle_time_get_ms();

// Reads another file in place of /proc/stat (tests); nullptr restores it.
void idle_time_set_stat_path(const char* path);

// The idle time that a /proc/stat text describes, with ticks_per_second kernel
// ticks in a second; IDLE_TIME_UNREADABLE for a text without a usable `cpu` line.
u32 idle_time_parse(std::string_view text, u64 ticks_per_second);
