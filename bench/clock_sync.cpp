// Accuracy of the clock synchronisation between two network namespaces joined
// by a veth pair, against the truth, in the same run as a bare kernel-stamped
// UDP ping-pong between the same two namespaces.
//
// The truth: every clock here is the one monotonic clock of the machine. The
// E2 side is this process's own clock service (its reference clock's origin
// is known); the E1 side is a real endpoint process in the other namespace,
// which traces its reference clock's origin at start (tracing on, audit
// file). A reference time of either maps back to monotonic time, so every
// estimate can be compared with what E1's clock truly read.
//
// Per round (interleaved, --rounds R): the bare ping-pong (--exchanges N, 20
// ms apart), then a fresh start of this process's service towards E1: the
// time to the first estimate, the time a second pair's start takes (reuse),
// the error of every sample at its own time (the estimate t3 + rtd / 2 at t4
// against E1's clock at t4) from the first on, and for --collect S seconds
// after the first estimate readings of the published estimate every 100 ms
// against the truth (is the error inside the uncertainty?). Then, after the rounds, a synthetic E1 whose clock runs
// 100 ppm fast (--drift-seconds D): how close the applied ratio comes to the
// true one, and whether the uncertainty still covers every reading.
//
//   sudo build/bench/bench_clock_sync [--rounds R] [--exchanges N] [--collect S] [--drift-seconds D]
//
// Prints each round's figures, then per figure the median over the rounds
// with the range. Needs root (namespaces) and the staged endpoint.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "comm/clock_sync.h"
#include "comm/partner_table.h"
#include "engine/clock_service.h"
#include "tests/comm/netns_fixture.h"
#include "tests/engine/clock_peer.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using clock_peer_detail::mono_ns;
using clock_peer_detail::receive_stamped;
using clock_peer_detail::wall_ns;

constexpr const char* kE1 = "10.77.0.2";
constexpr u16 kPingPort = 10200;

void in_namespace(const std::string& ns, const std::function<void()>& fn) {
    std::thread t([&] {
        if (enter(ns)) fn();
    });
    t.join();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// --- The bare ping-pong ----------------------------------------------------

// The error (µs) of each exchange's offset estimate ((t2 - t1) + (t3 - t4)) / 2,
// whose truth is 0: both ends read the same clock.
std::vector<double> ping_pong(const Namespaces& ns, int exchanges) {
    std::vector<double> errors;
    int server = clock_peer_detail::open_socket(ns.b, "0.0.0.0", kPingPort);
    int client = clock_peer_detail::open_socket(ns.a, "0.0.0.0", 0);
    if (server < 0 || client < 0) return errors;
    std::atomic<bool> stop{false};
    std::thread answer([&] {
        u8 buffer[64];
        while (!stop) {
            u64 t2 = 0;
            sockaddr_in from{};
            ssize_t n = receive_stamped(server, buffer, sizeof buffer, &t2, &from, 100);
            if (n != 8) continue;
            u8 out[24];
            std::memcpy(out, buffer, 8);
            std::memcpy(out + 8, &t2, 8);
            const u64 t3 = mono_ns();
            std::memcpy(out + 16, &t3, 8);
            ::sendto(server, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
    });
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPingPort);
    ::inet_pton(AF_INET, kE1, &to.sin_addr);
    for (int i = 0; i < exchanges; ++i) {
        const u64 t1 = mono_ns();
        ::sendto(client, &t1, sizeof t1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        u8 back[64];
        u64 t4 = 0;
        if (receive_stamped(client, back, sizeof back, &t4, nullptr, 1000) == 24) {
            u64 e1 = 0, t2 = 0, t3 = 0;
            std::memcpy(&e1, back, 8);
            std::memcpy(&t2, back + 8, 8);
            std::memcpy(&t3, back + 16, 8);
            if (e1 == t1) {
                const double offset = (static_cast<double>(t2) - static_cast<double>(t1) +
                                       static_cast<double>(t3) - static_cast<double>(t4)) / 2.0;
                errors.push_back(std::fabs(offset) / 1000.0);
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    stop = true;
    answer.join();
    ::close(server);
    ::close(client);
    return errors;
}

// --- The real E1 -----------------------------------------------------------

// The build's stage (the endpoint and its catalog): ETVN_STAGE, else beside
// this program's folder.
std::string stage_dir() {
    if (const char* env = std::getenv("ETVN_STAGE")) return env;
    char self[PATH_MAX] = {};
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.rfind('/')) + "/../stage";
}

// An endpoint process in a namespace, in a program directory of its own with
// tracing on, and the origin of its reference clock in monotonic counts.
struct endpoint_e1 {
    pid_t pid = -1;
    std::string home;
    u64 origin = 0;

    bool start(const std::string& ns) {
        char pattern[] = "/tmp/bench_clock_XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return false;
        home = pattern;
        std::ofstream(home + "/endpoint.ini") << "ALLOW TCP 127.0.0.1\nTRACE YES\n";
        const std::string stage = stage_dir();
        if (std::system(("cp " + stage + "/etvn.msg " + home + "/").c_str()) != 0) return false;
        const std::string program = stage + "/endpoint";
        const std::string env_home = "ENDPOINT_HOME=" + home;
        std::vector<std::string> args = {"ip", "netns", "exec", ns, "env", env_home, program};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        bool ok = posix_spawnp(&pid, "ip", &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        if (!ok) return false;
        // The origin line of its audit file.
        for (int i = 0; i < 100 && origin == 0; ++i) {
            std::this_thread::sleep_for(50ms);
            std::ifstream audit(home + "/endpoint.aud");
            std::string line;
            while (std::getline(audit, line)) {
                size_t at = line.find("Clock origin: ");
                if (at != std::string::npos) origin = std::strtoull(line.c_str() + at + 14, nullptr, 10);
            }
        }
        return origin != 0;
    }
    // E1's reference time at a monotonic reading.
    double reference_at(u64 mono) const { return (static_cast<double>(mono) - static_cast<double>(origin)) / 1000.0 + 1.0; }
    ~endpoint_e1() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (!home.empty()) (void)std::system(("rm -rf " + home).c_str());
    }
};

// This process's reference time at a monotonic reading and back.
u64 local_mono_of(u64 reference) { return clock_sync_origin_count() + (reference - 1) * 1000; }

// --- The service against E1 ------------------------------------------------

struct service_round {
    double first_estimate_s = NAN;
    double reuse_ms = NAN;
    std::vector<double> sample_errors;  // µs, |t3 + rtd / 2 - truth at t4|
    u32 readings = 0;
    u32 uncovered = 0;  // readings whose error lay outside the uncertainty
    double worst_reading_error_us = 0;
};

bool start_service(const std::string& ns) {
    bool ok = false;
    in_namespace(ns, [&] {
        status_ptr s = status_make(STATUS_LOCATION_MASTER);
        clock_service_settings settings{};
        ok = clock_service_start(&settings, s.get()) == TVN_RC_OKAY && clock_service_bound();
    });
    return ok;
}

partner_entry* sync_start(const std::string& ns, u32 id, double* seconds) {
    partner_entry* entry = nullptr;
    const auto started = steady::now();
    in_namespace(ns, [&] {
        status_ptr s = status_make(STATUS_LOCATION_SERVER);
        contact_desc contact{};
        contact.protocol = 2;
        if (clock_service_sync_start(kE1, id, &contact, CLOCK_SERVICE_START_WAIT_MS, &entry, s.get()) != TVN_RC_OKAY)
            entry = nullptr;
    });
    *seconds = std::chrono::duration<double>(steady::now() - started).count();
    return entry;
}

// One reading of the published estimate against a truth function.
template <class Truth>
void read_against(const partner_entry* entry, Truth truth, u32* readings, u32* uncovered, double* worst) {
    partner_table_estimate e{};
    const u64 before = mono_ns();
    const u64 partner = clock_service_estimate(entry, &e);
    const u64 after = mono_ns();
    if (e.state != CLOCK_SYNC_STATE_ESTIMATE) return;
    const double error = std::fabs(static_cast<double>(partner) - (truth(before) + truth(after)) / 2.0);
    const double slack = static_cast<double>(after - before) / 2000.0 + 1.0;
    ++*readings;
    if (error > static_cast<double>(e.uncertainty) + slack) ++*uncovered;
    *worst = std::max(*worst, error);
}

// The latest sample of E1's working record, read under the table lock from
// the table itself (the entry may not be known to the caller yet).
clksync_sample latest_sample() {
    clksync_sample last{};
    partner_hold hold;
    if (partner_table_find_or_add(partner_table_get_global(), kE1, bFALSE, &hold, nullptr) == TVN_RC_OKAY && hold &&
        hold.entry()->clksync != nullptr)
        last = hold.entry()->clksync->last;
    return last;
}

service_round service_against(const Namespaces& ns, const endpoint_e1& e1, int collect_s) {
    service_round r;
    if (!start_service(ns.a)) return r;
    auto truth = [&](u64 mono) { return e1.reference_at(mono); };
    // Every sample from the first on, each at its own time.
    std::atomic<bool> collecting{true};
    std::thread samples([&] {
        u64 last_t4 = 0;
        while (collecting) {
            const clksync_sample last = latest_sample();
            if (last.t4 != 0 && last.t4 != last_t4) {
                last_t4 = last.t4;
                const double estimate = static_cast<double>(last.t3) + static_cast<double>(last.rtd / 2);
                r.sample_errors.push_back(std::fabs(estimate - truth(local_mono_of(last.t4))));
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    partner_entry* entry = sync_start(ns.a, 0, &r.first_estimate_s);
    if (entry != nullptr) {
        partner_table_estimate e{};
        (void)clock_service_estimate(entry, &e);
        double reuse_s = 0;
        partner_entry* second = sync_start(ns.a, e.partner_table_id, &reuse_s);
        r.reuse_ms = reuse_s * 1000.0;
        const auto end = steady::now() + std::chrono::seconds(collect_s);
        while (steady::now() < end) {
            read_against(entry, truth, &r.readings, &r.uncovered, &r.worst_reading_error_us);
            std::this_thread::sleep_for(100ms);
        }
        (void)clock_service_sync_release(entry);
        if (second != nullptr) (void)clock_service_sync_release(second);
    }
    collecting = false;
    samples.join();
    clock_service_stop();
    return r;
}

// --- The drifting partner ------------------------------------------------------

struct drift_result {
    double final_ratio_error = NAN;
    double settled_after_s = NAN;  // from when on the ratio stayed within 1e-7
    u32 readings = 0;
    u32 uncovered = 0;
    double worst_reading_error_us = 0;
};

drift_result drift_against(const Namespaces& ns, double rate, int seconds) {
    drift_result d;
    clock_peer peer(ns.b, rate, 3600000000ll);
    if (!peer.ok() || !start_service(ns.a)) return d;
    double first = 0;
    partner_entry* entry = sync_start(ns.a, peer.table_id(), &first);
    if (entry == nullptr) {
        clock_service_stop();
        return d;
    }
    const auto started = steady::now();
    const auto end = started + std::chrono::seconds(seconds);
    auto truth = [&](u64 mono) { return static_cast<double>(peer.clock_at(mono)); };
    bool settled = false;
    while (steady::now() < end) {
        read_against(entry, truth, &d.readings, &d.uncovered, &d.worst_reading_error_us);
        const clock_sync_estimate e = clock_sync_read_published(&entry->published);
        if (e.state == CLOCK_SYNC_STATE_ESTIMATE) {
            d.final_ratio_error = std::fabs(e.ratio - (1.0 + rate));
            const bool within = d.final_ratio_error <= 1e-7;
            if (within && !settled) d.settled_after_s = std::chrono::duration<double>(steady::now() - started).count();
            settled = within;
        }
        std::this_thread::sleep_for(100ms);
    }
    if (!settled) d.settled_after_s = NAN;
    (void)clock_service_sync_release(entry);
    clock_service_stop();
    return d;
}

struct figure {
    const char* name;
    const char* unit;
    std::vector<double> values;
    void print() const {
        std::vector<double> v;
        for (double x : values)
            if (!std::isnan(x)) v.push_back(x);
        if (v.empty()) {
            std::printf("%-34s no value\n", name);
            return;
        }
        std::sort(v.begin(), v.end());
        std::printf("%-34s median %10.3f %s  range %10.3f .. %10.3f  (%zu rounds)\n", name, v[v.size() / 2], unit,
                    v.front(), v.back(), v.size());
    }
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    int exchanges = 500;
    int collect = 40;
    int drift_seconds = 600;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--exchanges") == 0) exchanges = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--collect") == 0) collect = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--drift-seconds") == 0) drift_seconds = std::atoi(argv[i + 1]);
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_clock_sync needs root for its network namespaces\n");
        return 2;
    }
    Namespaces ns;
    if (!ns.ok) {
        std::fprintf(stderr, "cannot make the namespaces\n");
        return 1;
    }
    status_ptr s = status_make(STATUS_LOCATION_MASTER);
    if (clock_sync_init(s.get()) != TVN_RC_OKAY) return 1;
    figure pp50{"ping-pong error p50", "us", {}}, pp99{"ping-pong error p99", "us", {}};
    figure sv50{"service sample error p50", "us", {}}, sv99{"service sample error p99", "us", {}};
    figure ratio50{"service p50 / ping-pong p50", "", {}}, ratio99{"service p99 / ping-pong p99", "", {}};
    figure first{"first estimate", "s", {}}, reuse{"reuse (second pair's start)", "ms", {}};
    figure uncovered{"readings outside the uncertainty", "", {}}, worst{"worst reading error", "us", {}};
    {
        endpoint_e1 e1;
        if (!e1.start(ns.b)) {
            std::fprintf(stderr, "the endpoint did not start in %s (or traced no clock origin)\n", ns.b.c_str());
            return 1;
        }
        for (int round = 1; round <= rounds; ++round) {
            std::vector<double> pp = ping_pong(ns, exchanges);
            service_round sr = service_against(ns, e1, collect);
            const double p50 = percentile(pp, 0.5), p99 = percentile(pp, 0.99);
            const double s50 = percentile(sr.sample_errors, 0.5), s99 = percentile(sr.sample_errors, 0.99);
            std::printf("round %d: ping-pong %zu exchanges p50 %.2f p99 %.2f us; service %zu samples p50 %.2f p99 "
                        "%.2f us; first estimate %.2f s; reuse %.2f ms; %u readings, %u outside the uncertainty, "
                        "worst %.1f us\n",
                        round, pp.size(), p50, p99, sr.sample_errors.size(), s50, s99, sr.first_estimate_s,
                        sr.reuse_ms, sr.readings, sr.uncovered, sr.worst_reading_error_us);
            std::fflush(stdout);
            pp50.values.push_back(p50);
            pp99.values.push_back(p99);
            sv50.values.push_back(s50);
            sv99.values.push_back(s99);
            ratio50.values.push_back(s50 / p50);
            ratio99.values.push_back(s99 / p99);
            first.values.push_back(sr.first_estimate_s);
            reuse.values.push_back(sr.reuse_ms);
            uncovered.values.push_back(sr.uncovered);
            worst.values.push_back(sr.worst_reading_error_us);
        }
    }
    for (const figure* f : {&pp50, &pp99, &sv50, &sv99, &ratio50, &ratio99, &first, &reuse, &uncovered, &worst})
        f->print();
    if (drift_seconds > 0) {
        drift_result d = drift_against(ns, 100e-6, drift_seconds);
        std::printf("drift +100 ppm over %d s: final |ratio - true| %.3g, within 1e-7 from %.0f s on; %u readings, "
                    "%u outside the uncertainty, worst %.1f us\n",
                    drift_seconds, d.final_ratio_error, d.settled_after_s, d.readings, d.uncovered,
                    d.worst_reading_error_us);
    }
    return 0;
}
