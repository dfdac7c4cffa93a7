// Clock synchronisation between real endpoints: E1 (10.77.1.1) and E2
// (10.77.2.2) in namespaces of their own on two subnets, joined by the delay
// relay of the test's hub, which delays each direction and drops a share of
// the synchronisation's datagrams; the test console (10.77.1.3) runs RTP
// pairs with --clock-sync. Every endpoint reads the machine's one monotonic
// clock, so the true one-way delay is the relay's.
//
// Per case: a first pair's setup brings E2's first estimate, a second pair's
// reuses it at once, and a timed RTP stream from E1 to E2 carries the one-way
// delays that E2 measured with E1's clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/console_json.h"
#include "e2e/delay_relay.h"
#include "e2e/endpoint_fixture.h"
#include "e2e/harness.h"
#include "e2e/pair_network.h"
#include "engine/clock_records.h"
#include "foundation/marshal.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr const char* kE1 = "10.77.1.1";
constexpr const char* kE2 = "10.77.2.2";

// E1, E2 and the console host on the relay's two subnets.
struct relayed_pair {
    e2e::hub hub;
    std::unique_ptr<e2e::delay_relay> relay;
    std::unique_ptr<e2e::pair_side> e1, e2;
    std::unique_ptr<e2e::netns> console;
    e2e::program_dir files;
    bool ok = false;

    relayed_pair(u32 one_to_two_us, u32 two_to_one_us, u32 loss_percent) {
        relay = std::make_unique<e2e::delay_relay>(hub.name(), one_to_two_us, two_to_one_us, loss_percent);
        if (!relay->ok()) return;
        e1 = std::make_unique<e2e::pair_side>(hub.name(), 1, 1, "", "br0", 1);
        e2 = std::make_unique<e2e::pair_side>(hub.name(), 2, 1, "", "br0", 2);
        console = std::make_unique<e2e::netns>(hub.name(), e2e::CONSOLE_HOST, 1);
        ok = e2e::delay_relay::add_routes(e1->ns.name(), 1) && e2e::delay_relay::add_routes(e2->ns.name(), 2) &&
             listening();
    }

    bool listening() const {
        for (const e2e::pair_side* s : {e1.get(), e2.get()}) {
            bool up = false;
            for (int i = 0; i < 100 && !up; ++i) {
                std::string out;
                e2e::shell("ip netns exec " + s->ns.name() + " ss -Hltn 'sport = :10115'", &out);
                up = !out.empty();
                if (!up) std::this_thread::sleep_for(100ms);
            }
            if (!up) return false;
        }
        return true;
    }

    // One run of the test console with the RTP stream scripts; its JSON.
    std::string console_run(const std::string& options, u32 records, long long* wall_ms) {
        auto knobs = [&](std::string s) {
            s = e2e::with_knob(s, "records", records);
            s = e2e::with_knob(s, "record_bytes", 1384 * 100);
            return e2e::with_knob(s, "rate_bps", 11072000);
        };
        files.write("e1.txt", knobs(e2e::bench_script("rtp_stream_e1")));
        files.write("e2.txt", knobs(e2e::bench_script("rtp_stream_e2")));
        const std::string command = "timeout 150 ip netns exec " + console->name() + " " + e2e::tools_dir() +
                                    "/testconsole --e1 " + kE1 + " --e2 " + kE2 + " --protocol 6 --clock-sync" +
                                    " --e1-script " + files.path() + "/e1.txt --e2-script " + files.path() +
                                    "/e2.txt --report-port 0 --timeout 90 --json " + options + " run";
        const auto started = steady::now();
        std::string out;
        e2e::shell(command, &out);
        *wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - started).count();
        return out;
    }
};

// A build that runs no datagram pairs yet refuses the protocol (message 178)
// or the stream script's instructions (a script-load refusal, 124).
bool datagrams_refused(const std::string& out) {
    const std::string setup = e2e::step_of(out, "setup");
    return e2e::number_of(e2e::step_of(out, "presetup"), "message") == 178 ||
           e2e::number_of(setup, "message") == 178 ||
           (e2e::number_of(setup, "message") == 124 && setup.find("script_load") != std::string::npos);
}

// E2's one-way delays (ms) of its timing records: the stream records that
// accepted datagrams.
std::vector<long long> e2_delays(const std::string& out) {
    std::vector<long long> delays;
    const std::string list = e2e::member_of(e2e::step_of(out, "reports"), "datagram");
    size_t at = 0;
    while ((at = list.find('{', at)) != std::string::npos) {
        const std::string record = e2e::json_value_at(list, at);
        if (e2e::number_of(record, "accepted") > 0) delays.push_back(e2e::number_of(record, "delay"));
        at += record.size();
    }
    return delays;
}

// How much later than asked the relay held packets during a run, as the
// synchronisation's round trips show beyond the link's own (ms, 0 when
// punctual). On a loaded machine the relay runs late in either direction,
// and then neither the true delay nor the estimate is known more closely.
double relay_lateness_ms(const std::string& run, double link_round_trip_us) {
    const double mean_us = static_cast<double>(e2e::number_of(e2e::step_of(run, "setup"), "round_trip_mean_us"));
    return std::max(0.0, mean_us - link_round_trip_us) / 1000.0;
}

struct sync_case {
    const char* name;
    u32 one_to_two_us;  // E1 to E2
    u32 two_to_one_us;
    u32 loss_percent;   // of the synchronisation's datagrams, each way
    bool estimate;      // the first setup's answer carries one
    long long first_within_ms;
    double true_delay_ms;  // E1 to E2, what the relay holds a packet
};

const sync_case kCases[] = {
    {"Direct", 0, 0, 0, true, 13000, 0},
    {"TenMillisecondsEachWay", 10000, 10000, 0, true, 13000, 10},
    {"TwentyOneWayNoneBack", 20000, 0, 0, true, 13000, 20},
    {"ThirtyPercentLoss", 0, 0, 30, true, 30000, 0},
    {"SeventyPercentLoss", 0, 0, 70, false, 40000, 0},
};

class ClockSyncPairs : public ::testing::TestWithParam<sync_case> {};

TEST_P(ClockSyncPairs, EstimateReuseAndOneWayDelays) {
    if (!e2e::is_root()) GTEST_SKIP() << "end-to-end tests need root for network namespaces";
    const sync_case& c = GetParam();
    relayed_pair net(c.one_to_two_us, c.two_to_one_us, c.loss_percent);
    ASSERT_TRUE(net.ok);

    long long first_ms = 0;
    const std::string first = net.console_run("--stop-after-setup", 1, &first_ms);
    if (datagrams_refused(first)) GTEST_SKIP() << "this build runs no RTP stream pairs yet";
    const std::string setup = e2e::step_of(first, "setup");
    ASSERT_FALSE(setup.empty()) << first;
    if (!c.estimate) {
        // No estimate within the start's 30 s: the answer says so and the pair runs.
        EXPECT_EQ(e2e::number_of(setup, "estimate_state"), 0) << setup;
        EXPECT_GE(first_ms, 29000);
        EXPECT_LT(first_ms, c.first_within_ms);
        long long run_ms = 0;
        const std::string run = net.console_run("", 2, &run_ms);
        EXPECT_NE(run.find("\"ok\":true"), std::string::npos) << run;
        return;
    }
    ASSERT_EQ(e2e::number_of(setup, "estimate_state"), 2) << first;
    EXPECT_LT(first_ms, c.first_within_ms);
    const long long uncertainty_us = e2e::number_of(setup, "estimate_uncertainty_us");
    EXPECT_GE(uncertainty_us, e2e::number_of(setup, "estimate_error_us"));
    // Half the asymmetry is what no exchange can see: the bound owns up to it.
    const double asymmetry_us = std::fabs(static_cast<double>(c.one_to_two_us) - c.two_to_one_us) / 2;
    EXPECT_GE(static_cast<double>(uncertainty_us), asymmetry_us) << setup;

    long long second_ms = 0;
    const std::string second = net.console_run("--stop-after-setup", 1, &second_ms);
    EXPECT_EQ(e2e::number_of(e2e::step_of(second, "setup"), "estimate_state"), 2) << second;
    EXPECT_LT(second_ms, 1000 + 10 * static_cast<long long>(c.one_to_two_us + c.two_to_one_us) / 1000)
        << "a second pair on the same partner reuses the estimate";

    long long run_ms = 0;
    const std::string run = net.console_run("", 3, &run_ms);
    ASSERT_NE(run.find("\"ok\":true"), std::string::npos) << run;
    const std::vector<long long> delays = e2_delays(run);
    ASSERT_FALSE(delays.empty()) << run;
    const long long run_uncertainty_us = e2e::number_of(e2e::step_of(run, "setup"), "estimate_uncertainty_us");
    const double late_ms = relay_lateness_ms(run, static_cast<double>(c.one_to_two_us) + c.two_to_one_us);
    // Measured against an estimate that is off by up to its uncertainty: on a
    // symmetric link that is a few microseconds, unless a busy machine made
    // the relay itself uneven while the estimate was taken.
    for (long long d : delays)
        EXPECT_LE(std::fabs(static_cast<double>(d) - c.true_delay_ms), run_uncertainty_us / 1000.0 + 1.0 + late_ms)
            << run;
}

INSTANTIATE_TEST_SUITE_P(Links, ClockSyncPairs, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<sync_case>& i) { return std::string(i.param.name); });

// --- A hostile third namespace ---------------------------------------------------

// IPv4 + UDP from any source address the caller names (a raw socket).
bool send_spoofed(int raw, const char* from, const char* to, u16 from_port, const std::vector<u8>& payload) {
    std::vector<u8> packet(20 + 8 + payload.size());
    iphdr* ip = reinterpret_cast<iphdr*>(packet.data());
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(static_cast<u16>(packet.size()));
    ::inet_pton(AF_INET, from, &ip->saddr);
    ::inet_pton(AF_INET, to, &ip->daddr);
    udphdr* udp = reinterpret_cast<udphdr*>(packet.data() + 20);
    udp->source = htons(from_port);
    udp->dest = htons(10115);
    udp->len = htons(static_cast<u16>(8 + payload.size()));
    std::memcpy(packet.data() + 28, payload.data(), payload.size());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip->daddr;
    return ::sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(packet.size());
}

std::vector<u8> forged_reply(u64 t1, u64 t2) {
    std::vector<u8> b(CLOCK_RECORDS_MAX_SIZE);
    u32 at = 0;
    b.resize(clock_records_write_reply(b.data(), CLOCK_RECORDS_MAX_SIZE, 0xBAD, kE1, t1, t2, &at));
    marshal_put_u64(t2 + 10, b.data() + at);
    return b;
}

std::vector<u8> request_from(const char* sender, u64 t1) {
    std::vector<u8> b(CLOCK_RECORDS_MAX_SIZE);
    u32 at = 0;
    b.resize(clock_records_write_request(b.data(), CLOCK_RECORDS_MAX_SIZE, kE2, sender, &at));
    marshal_put_u64(t1, b.data() + at);
    return b;
}

long long resident_kib(const e2e::process& p) {
    std::ifstream status("/proc/" + std::to_string(p.pid()) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
    return -1;
}

TEST(ClockSyncHostile, AThirdNamespaceLeavesTheEstimateTheTicksAndTheMemoryAlone) {
    if (!e2e::is_root()) GTEST_SKIP() << "end-to-end tests need root for network namespaces";
    relayed_pair net(0, 0, 0);
    ASSERT_TRUE(net.ok);
    e2e::netns hostile(net.hub.name(), 9, 2);  // 10.77.2.9, beside E2
    ASSERT_TRUE(e2e::delay_relay::add_routes(hostile.name(), 2));
    const long long e1_before = resident_kib(*net.e1->proc), e2_before = resident_kib(*net.e2->proc);

    // Before and during the first setup: 5000 requests from its own address
    // to both, forged replies to E2 from its own address and from E1's,
    // requests from 600 spoofed addresses, and junk.
    std::atomic<bool> hostile_done{false};
    std::atomic<u64> sent{0};
    // Joined on every way out of the test, an early one first ending the attack.
    struct joined_thread {
        std::thread t;
        std::atomic<bool>* done;
        ~joined_thread() {
            *done = true;
            if (t.joinable()) t.join();
        }
    } attacker{std::thread(), &hostile_done};
    attacker.t = std::thread([&] {
        e2e::run_in_netns(hostile.name(), [&] {
            int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
            if (udp < 0 || raw < 0) return;
            std::mt19937_64 random(9);
            auto to = [](const char* address) {
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(10115);
                ::inet_pton(AF_INET, address, &a.sin_addr);
                return a;
            };
            const sockaddr_in e1 = to(kE1), e2 = to(kE2);
            auto send = [&](const std::vector<u8>& b, const sockaddr_in& a) {
                if (::sendto(udp, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) > 0) ++sent;
            };
            for (u32 i = 0; i < 5000 && !hostile_done; ++i) {
                send(request_from("10.77.2.9", 1 + i), e1);
                send(request_from("10.77.2.9", 1 + i), e2);
                const u64 t = random() % 100000000000ull + 1;
                send(forged_reply(t, t + 1000000), e2);
                if (send_spoofed(raw, kE1, kE2, 10115, forged_reply(t + 1, t + 1000000))) ++sent;
                const std::string spoofed = "10.77.2." + std::to_string(100 + i % 150);
                if (i < 600 && send_spoofed(raw, spoofed.c_str(), kE1, 40000, request_from(spoofed.c_str(), 1 + i)))
                    ++sent;
                std::vector<u8> junk(1 + random() % 300);
                for (u8& b : junk) b = static_cast<u8>(random());
                send(junk, i % 2 ? e1 : e2);
                std::this_thread::sleep_for(2ms);
            }
            ::close(udp);
            ::close(raw);
        });
    });

    long long first_ms = 0;
    const std::string first = net.console_run("--stop-after-setup", 1, &first_ms);
    if (datagrams_refused(first)) GTEST_SKIP() << "this build runs no RTP stream pairs yet";
    // The first estimate needs eleven ticks: a second apart, whatever arrives.
    const std::string setup = e2e::step_of(first, "setup");
    ASSERT_EQ(e2e::number_of(setup, "estimate_state"), 2) << first;
    EXPECT_LT(first_ms, 13000);
    attacker.t.join();
    EXPECT_GT(sent.load(), 10000u);

    long long run_ms = 0;
    const std::string run = net.console_run("", 3, &run_ms);
    ASSERT_NE(run.find("\"ok\":true"), std::string::npos) << run;
    // As in a clean run: a forged reply taken would move the estimate by about a second.
    const std::vector<long long> delays = e2_delays(run);
    ASSERT_FALSE(delays.empty()) << run;
    // A late relay's allowance stays far below that second.
    const double late_ms = std::min(relay_lateness_ms(run, 0), 100.0);
    for (long long d : delays) EXPECT_LE(static_cast<double>(d), 1.0 + late_ms) << run;
    EXPECT_LE(resident_kib(*net.e1->proc) - e1_before, 10 * 1024);
    EXPECT_LE(resident_kib(*net.e2->proc) - e2_before, 10 * 1024);
}

}  // namespace
