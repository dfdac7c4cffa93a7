// Named counters that the threads of one pair increment and read; named after
// the pair's run name. A counter is a semaphore named "COUNTER" + name.
#pragma once
#include "foundation/basic_types.h"

struct kernel_object;

struct counter_desc {
    kernel_object* handle;
};

inline constexpr u32 COUNTER_MAXIMUM = 2000000000;
inline constexpr u32 COUNTER_NAME_MAX = 250;  // with the "COUNTER" prefix

// NULL when the counter exists, the name is missing or too long, or memory is short.
counter_desc* counter_create(const char* name);
// NULL when no such counter exists.
counter_desc* counter_open(const char* name);
void counter_close(counter_desc* counter);
void counter_increment(counter_desc* counter);
// Takes 1 without waiting; bFALSE (and an assertion) when the count was 0.
tvn_bool counter_decrement(counter_desc* counter);
// The count, read in one step: concurrent increments and decrements see it
// neither raised nor lowered by the read.
u32 counter_get_value(counter_desc* counter);
