// Cost of the clock readings the datagram paths make at every datagram: one
// read of a partner's published estimate (the sequence-locked snapshot), the
// reference clock, the partner's present time (snapshot + clock +
// arithmetic), and that time as the datagram code reads it through its clock
// seam with the service's source installed, each alone and with a writer
// republishing the estimate on another thread all the while.
//
//   bench_clock_read [--reads N] [--runs R]
//
// Prints, per reading, the median nanoseconds per read over R interleaved runs
// of N reads each, with the range.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "comm/clock_sync.h"
#include "comm/comm.h"
#include "comm/datagram_clock.h"
#include "comm/partner_table.h"
#include "engine/clock_service.h"

namespace {

volatile u64 g_sink = 0;

clock_sync_estimate sample_estimate(u64 k) {
    clock_sync_estimate e{};
    e.state = CLOCK_SYNC_STATE_ESTIMATE;
    e.generation = clock_sync_get_generation();
    e.partner_table_id = 7;
    e.t3 = 3600000000ull + k;
    e.t4 = clock_sync_now();
    e.rtd = 200;
    e.ratio = 1.0001;
    e.error_rate = 1e-6;
    e.next_resync_time = e.t4 + 240000000ull;
    return e;
}

double ns_per_read(long reads, u64 (*read)(clock_sync_published*), clock_sync_published* slot) {
    auto start = std::chrono::steady_clock::now();
    u64 acc = 0;
    for (long i = 0; i < reads; ++i) acc += read(slot);
    auto end = std::chrono::steady_clock::now();
    g_sink = acc;
    return std::chrono::duration<double, std::nano>(end - start).count() / static_cast<double>(reads);
}

u64 read_snapshot(clock_sync_published* slot) { return clock_sync_read_published(slot).t3; }
u64 read_now(clock_sync_published*) { return clock_sync_now(); }
u64 read_partner_time(clock_sync_published* slot) { return clock_sync_partner_time(slot); }

// A test connection of a pair whose partner entry holds the slot.
comm_desc* g_connection = nullptr;
u64 read_through_seam(clock_sync_published*) { return datagram_clock_partner_time(g_connection); }

struct reading {
    const char* name;
    u64 (*read)(clock_sync_published*);
    bool with_writer;
    std::vector<double> runs;
};

}  // namespace

int main(int argc, char** argv) {
    long reads = 2000000;
    int runs = 9;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--reads") == 0) reads = std::atol(argv[i + 1]);
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    }
    if (clock_sync_init(nullptr) != TVN_RC_OKAY || !clock_sync_is_active()) {
        std::fprintf(stderr, "no reference clock\n");
        return 1;
    }
    partner_entry entry{};
    clock_sync_published& slot = entry.published;
    clock_sync_publish(&slot, sample_estimate(0));
    comm_ptr connection(comm_create());
    if (!connection) return 1;
    connection->clock_partner = &entry;
    g_connection = connection.get();
    datagram_clock_install(clock_service_clock_source());
    std::vector<reading> readings = {
        {"snapshot read", read_snapshot, false, {}},
        {"reference clock", read_now, false, {}},
        {"partner time", read_partner_time, false, {}},
        {"snapshot read, writer busy", read_snapshot, true, {}},
        {"partner time, writer busy", read_partner_time, true, {}},
        {"datagram seam partner time", read_through_seam, false, {}},
        {"datagram seam, writer busy", read_through_seam, true, {}},
    };
    for (int run = 0; run < runs; ++run) {
        for (auto& r : readings) {
            std::atomic<bool> stop{false};
            std::thread writer;
            if (r.with_writer) {
                // Far more often than the dispatcher ever publishes (once a round).
                writer = std::thread([&] {
                    for (u64 k = 1; !stop.load(std::memory_order_relaxed); ++k) {
                        clock_sync_publish(&slot, sample_estimate(k));
                        std::this_thread::sleep_for(std::chrono::microseconds(10));
                    }
                });
            }
            r.runs.push_back(ns_per_read(reads, r.read, &slot));
            stop = true;
            if (writer.joinable()) writer.join();
        }
    }
    for (auto& r : readings) {
        std::sort(r.runs.begin(), r.runs.end());
        std::printf("%-28s median %6.1f ns/read  range %6.1f .. %6.1f  (%d runs of %ld reads)\n", r.name,
                    r.runs[r.runs.size() / 2], r.runs.front(), r.runs.back(), runs, reads);
    }
    datagram_clock_install(nullptr);
    clock_sync_shutdown();
    return 0;
}
