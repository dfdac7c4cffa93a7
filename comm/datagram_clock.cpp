// Clock seam of the datagram code. The source is swapped as a whole under a
// lock and read through a copy, so a reader never sees half a source.
#include "comm/datagram_clock.h"
#include <mutex>
#include "comm/comm.h"

static const char SRC_ID[] = "datagram_clock.cpp r1";

namespace {
std::mutex g_lock;
datagram_clock_source g_source{};

datagram_clock_source current() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_source;
}
}  // namespace

void datagram_clock_install(const datagram_clock_source* source) {
    (void)SRC_ID;
    std::lock_guard<std::mutex> guard(g_lock);
    g_source = source != nullptr ? *source : datagram_clock_source{};
}

u64 datagram_clock_now() {
    datagram_clock_source s = current();
    return s.now_us != nullptr ? s.now_us() : 0;
}

u32 datagram_clock_generation() {
    datagram_clock_source s = current();
    return s.generation != nullptr ? s.generation() : 0;
}

u64 datagram_clock_partner_time(const comm_desc* comm) {
    if (comm->clock_partner == nullptr) return 0;
    datagram_clock_source s = current();
    return s.partner_time_us != nullptr ? s.partner_time_us(comm) : 0;
}

u64 datagram_clock_external_time() {
    datagram_clock_source s = current();
    return s.external_time_us != nullptr ? s.external_time_us() : 0;
}

bool datagram_clock_restarted(const comm_desc* comm) {
    return (comm->clock_selection & (COMM_CLOCK_OWN | COMM_CLOCK_PARTNER)) != 0 &&
           comm->clock_generation != datagram_clock_generation();
}
