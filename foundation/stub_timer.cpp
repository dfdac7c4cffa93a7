// Stand-in for the interval timers until the time module lands: a monotonic
// millisecond reading without the drift check.
#include <time.h>
#include "foundation/timer.h"

struct timer_desc {
    u64 start_ms;
};

static u64 monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000 + static_cast<u64>(ts.tv_nsec) / 1000000;
}

timer_desc* tvn_timer_create() { return new timer_desc{monotonic_ms()}; }
void tvn_timer_destroy(timer_desc* timer) { delete timer; }
void tvn_timer_start(timer_desc* timer) { timer->start_ms = monotonic_ms(); }
u32 tvn_timer_elapsed_ms(timer_desc* timer) { return static_cast<u32>(monotonic_ms() - timer->start_ms); }
