// Time and timers.
#pragma once
#include "foundation/tvntypes.h"

// Wall-clock seconds since 1970-01-01 UTC.
u32 time_now();

// Interval timers (the time module's; only what this branch calls).
struct timer_desc;
timer_desc* tvn_timer_create();
void tvn_timer_destroy(timer_desc* timer);
void tvn_timer_start(timer_desc* timer);
u32 tvn_timer_elapsed_ms(timer_desc* timer);
