// The three platform clocks: the performance counter (CLOCK_MONOTONIC, counts of
// nanoseconds), the millisecond tick count since boot (CLOCK_BOOTTIME, wraps as a
// u32 after about 49.7 days) and the wall clock (CLOCK_REALTIME).
// Tests replace any of them with clock_set_source; a member left null keeps the
// system clock, so a test fakes only what it means to steer.
#pragma once
#include "foundation/basic_types.h"

struct clock_source {
    tvn_bool (*perf_counter)(u64* count);  // bFALSE when the counter cannot be read
    u64 (*perf_frequency)();               // counts per second; 0 means no counter
    u32 (*tick_count)();                   // milliseconds since boot
    tvn_bool (*wall_seconds)(i64* seconds);  // seconds since 1970-01-01 UTC
};

// The source must outlive its use; nullptr restores the system clocks.
void clock_set_source(const clock_source* source);

tvn_bool clock_perf_counter(u64* count);
u64 clock_perf_frequency();
u32 clock_tick_count();
tvn_bool clock_wall_seconds(i64* seconds);
// The wall clock in nanoseconds since 1970 (the unit of the kernel's datagram
// receive stamps); always the system's clock.
tvn_bool clock_wall_nanoseconds(u64* ns);
