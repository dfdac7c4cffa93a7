// The platform clocks behind an injectable source (see clock.h).
#include "platform/clock.h"
#include <atomic>
#include <ctime>

// Reads the system clocks through clock_gettime, unless an installed source supplies its own
// function for that reading. The source pointer is the only shared state; a reader that honours it
// loads it once per call, so the null test and the call use the same table even if another thread
// swaps it. The nanosecond wall clock bypasses the source.
static const char SRC_ID[] = "clock.cpp r1";

namespace {
std::atomic<const clock_source*> g_source{nullptr};

const clock_source* source() { return g_source.load(std::memory_order_acquire); }

tvn_bool read_clock(clockid_t id, timespec* ts) { return clock_gettime(id, ts) == 0; }
}  // namespace

// The release store pairs with the acquire load in source(), so a reader that sees the new pointer
// also sees the members filled in before it was installed.
void clock_set_source(const clock_source* s) { g_source.store(s, std::memory_order_release); }

tvn_bool clock_perf_counter(u64* count) {
    const clock_source* s = source();
    if (s && s->perf_counter) return s->perf_counter(count);
    timespec ts{};
    if (!read_clock(CLOCK_MONOTONIC, &ts)) return bFALSE;
    *count = static_cast<u64>(ts.tv_sec) * 1000000000ull + static_cast<u64>(ts.tv_nsec);
    return bTRUE;
}

// Must match the unit of clock_perf_counter: a source that replaces only the counter has to count
// nanoseconds.
u64 clock_perf_frequency() {
    const clock_source* s = source();
    if (s && s->perf_frequency) return s->perf_frequency();
    return 1000000000ull;
}

// A failed read gives 0, which is also a valid tick value.
u32 clock_tick_count() {
    const clock_source* s = source();
    if (s && s->tick_count) return s->tick_count();
    timespec ts{};
    if (!read_clock(CLOCK_BOOTTIME, &ts)) return 0;
    // Truncation to 32 bits is the documented wrap of the tick count.
    u64 ms = static_cast<u64>(ts.tv_sec) * 1000ull + static_cast<u64>(ts.tv_nsec) / 1000000ull;
    // After 4294968 seconds the count of 4294968000 ms wraps to 704.
    return static_cast<u32>(ms);
}

tvn_bool clock_wall_seconds(i64* seconds) {
    const clock_source* s = source();
    if (s && s->wall_seconds) return s->wall_seconds(seconds);
    timespec ts{};
    if (!read_clock(CLOCK_REALTIME, &ts)) return bFALSE;
    *seconds = static_cast<i64>(ts.tv_sec);
    return bTRUE;
}

tvn_bool clock_wall_nanoseconds(u64* ns) {
    timespec ts{};
    // A time before 1970 is refused, since the cast to u64 would turn it into a huge count.
    if (!read_clock(CLOCK_REALTIME, &ts) || ts.tv_sec < 0) return bFALSE;
    *ns = static_cast<u64>(ts.tv_sec) * 1000000000ull + static_cast<u64>(ts.tv_nsec);
    return bTRUE;
}
