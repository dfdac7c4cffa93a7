// Datagram pairs from end to end: E1 and E2 in namespaces of their own, an
// impairment relay between them, the test console on E1's side running the
// scripts of bench/scripts. Reliable bulk transfers arrive whole and checked
// under loss, duplication, reordering and damage; UDP, RTP and multicast
// streams count exactly what the relay did to them, with the RFC 3550 jitter
// of the relay's own stamps; every way a pair ends reaches E2 within seconds;
// and datagrams of a hostile third host change nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/console_json.h"
#include "e2e/datagram_network.h"
#include "e2e/endpoint_fixture.h"
#include "endpoint/pair_commands.h"
#include "foundation/marshal.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using e2e::bench_script;
using e2e::with_knob;

constexpr u8 UDP = 5, RTP = 6;

long long ms_since(steady::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t).count();
}

// The stream counters of one record: accepted, lost, out of order, duplicates, jitter, delay.
struct stream_counts {
    long long accepted, lost, out_of_order, duplicates, jitter;
};
stream_counts counts_of(const std::string& part) {
    return {e2e::number_of(part, "accepted"), e2e::number_of(part, "lost"), e2e::number_of(part, "out_of_order"),
            e2e::number_of(part, "duplicates"), e2e::number_of(part, "jitter")};
}

// E2's records of a run: those with bytes received.
std::vector<size_t> e2_records(const std::string& reports) {
    std::vector<size_t> out;
    std::vector<e2e::timing> all = e2e::timings_of(reports);
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].received > 0) out.push_back(i);
    return out;
}

class DatagramPair : public ::testing::Test {
protected:
    void start(e2e::datagram_kind kind) {
        net_ = std::make_unique<e2e::datagram_network>(kind);
        ASSERT_EQ(net_->ready(), "");
    }
    // Runs the pair to its end; `wall_ms` gets the time the console took.
    std::string run(u8 protocol, const std::string& e1_script, const std::string& e2_script,
                    const std::string& extra = "", long long* wall_ms = nullptr) {
        const steady::time_point began = steady::now();
        std::string out;
        e2e::shell(net_->console_command(e1_script, e2_script,
                                         "--protocol " + std::to_string(protocol) + " --timeout 120 " + extra),
                   &out);
        if (wall_ms != nullptr) *wall_ms = ms_since(began);
        return out;
    }
    // The endpoints' own word on their health: no sanitizer report.
    void expect_endpoints_clean() {
        for (e2e::pair_side* s : {&net_->e1, &net_->e2}) {
            const std::string err = s->proc->err();
            EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
            EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
        }
    }
    std::unique_ptr<e2e::datagram_network> net_;
};

// ---- reliable bulk under impairment

struct bulk_case {
    const char* name;
    e2e::impairment_rules forward;   // E1 to E2: the data
    e2e::impairment_rules backward;  // E2 to E1: the acknowledgements
    unsigned rto_ms;
    bool losses;  // the sender must retransmit
};
void PrintTo(const bulk_case& c, std::ostream* os) { *os << c.name; }

e2e::impairment_rules rules(unsigned drop, unsigned duplicate, unsigned hold, unsigned hold_ms, unsigned cut,
                            bool data_only = true) {
    e2e::impairment_rules r;
    r.drop_percent = drop;
    r.duplicate_percent = duplicate;
    r.hold_percent = hold;
    r.hold_ms = hold_ms;
    r.cut_percent = cut;
    r.data_only = data_only;
    return r;
}

class ReliableBulk : public DatagramPair, public ::testing::WithParamInterface<bulk_case> {};

TEST_P(ReliableBulk, ArrivesWholeAndCheckedWithinItsExpectedTime) {
    E2E_REQUIRE_ROOT();
    const bulk_case& c = GetParam();
    start(e2e::datagram_kind::plain);
    net_->relay->set_rules(c.forward, c.backward);
    constexpr unsigned long long records = 2, record_bytes = 1000 * 8175ull / 4;  // 250 datagrams each
    auto knobs = [&](std::string s) {
        s = with_knob(s, "duration_ms", 600000);
        s = with_knob(s, "records", records);
        s = with_knob(s, "record_bytes", record_bytes);
        s = with_knob(s, "window_bytes", 65536);
        return with_knob(s, "rto_ms", c.rto_ms);
    };
    long long wall_ms = 0;
    std::string out = run(UDP, knobs(bench_script("reliable_bulk_e1")), knobs(bench_script("reliable_bulk_e2")), "",
                          &wall_ms);
    ASSERT_NE(out.find("\"ok\":true"), std::string::npos) << out;
    const std::string reports = e2e::step_of(out, "reports");
    EXPECT_EQ(e2e::number_of(reports, "final_reports"), 2) << reports;
    EXPECT_EQ(e2e::number_of(reports, "error_reports"), 0) << reports;
    EXPECT_EQ(out.find("\"message\":216"), std::string::npos) << out;
    EXPECT_EQ(out.find("\"message\":217"), std::string::npos) << out;
    // Every byte arrived, checked by E2 (data type 2: a damaged byte fails the run).
    std::vector<e2e::timing> all = e2e::timings_of(reports);
    std::vector<std::string> parts = e2e::objects_of(reports, "datagram");
    ASSERT_EQ(parts.size(), all.size()) << reports;
    unsigned long long sent = 0, received = 0;
    long long retransmissions = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        sent += all[i].sent;
        received += all[i].received;
        if (all[i].sent > 0) retransmissions += e2e::number_of(parts[i], "own_retransmissions");
    }
    EXPECT_EQ(sent, records * record_bytes) << reports;
    EXPECT_EQ(received, records * record_bytes) << reports;
    if (c.losses) { EXPECT_GT(retransmissions, 0) << reports; }
    // Each loss is recovered within a retransmission time-out (and the round
    // trip); the sender's end lingers two time-outs and a quarter.
    const e2e::relay_counts relayed = net_->relay->counts_a_to_b();
    const long long damaged = relayed.dropped + relayed.cut;
    const long long expected_ms = 1000 + (damaged + 2) * (c.rto_ms + 50) + c.rto_ms * 9 / 4;
    EXPECT_LT(wall_ms, expected_ms + 2000) << "damaged " << damaged << "\n" << reports;
    expect_endpoints_clean();
}

INSTANTIATE_TEST_SUITE_P(
    Impairments, ReliableBulk,
    ::testing::Values(bulk_case{"Clean", {}, {}, 500, false},
                      bulk_case{"Loss5", rules(5, 0, 0, 0, 0, false), rules(5, 0, 0, 0, 0, false), 500, true},
                      bulk_case{"Duplicate5", rules(0, 5, 0, 0, 0, false), rules(0, 5, 0, 0, 0, false), 500, false},
                      bulk_case{"Reorder25With10ms", rules(0, 0, 25, 10, 0), {}, 500, false},
                      bulk_case{"Damaged", rules(0, 0, 0, 0, 5), {}, 500, true},
                      bulk_case{"Loss2WithRto200", rules(2, 0, 0, 0, 0, false), rules(2, 0, 0, 0, 0, false), 200,
                                true}),
    [](const ::testing::TestParamInfo<bulk_case>& i) { return std::string(i.param.name); });

// ---- streams under impairment: exact counts

enum class stream_of { udp, rtp, multicast };
struct stream_case {
    const char* name;
    stream_of kind;
    e2e::impairment_rules forward;
    unsigned long long datagrams = 1500;
    unsigned per_second = 1000;
};
void PrintTo(const stream_case& c, std::ostream* os) { *os << c.name; }

// Datagrams that E2's UDP layer took (delivered, to no port, or in error),
// from its "Udp:" lines of /proc/net/snmp.
long long udp_reached(const std::string& counters) {
    std::istringstream in(counters);
    std::string names, values;
    std::getline(in, names);
    std::getline(in, values);
    std::istringstream n(names), v(values);
    std::string name, value;
    long long reached = 0;
    while (n >> name && v >> value)
        if (name == "InDatagrams" || name == "NoPorts" || name == "InErrors") reached += std::stoll(value);
    return reached;
}

// The scripts of a stream of `datagrams` at `per_second`: E1 sends the whole
// stream as one record, then pauses, so that datagrams the relay held back
// arrive before the stream's end; E2 counts it all in one record.
std::pair<std::string, std::string> one_record_stream(const std::string& base, bool rtp,
                                                      unsigned long long datagrams, unsigned per_second) {
    const unsigned long long data_bytes = rtp ? 1384 : 1387;
    std::string e1 = with_knob(with_knob(bench_script(base + "_e1"), "records", 1), "record_bytes",
                               datagrams * data_bytes);
    e1 = with_knob(e1, "rate_bps", data_bytes * 8 * per_second);
    e1 = e1.substr(0, e1.find("DISCONNECT")) + "SLEEP 300\nDISCONNECT\nEND\n";
    const std::string e2 =
        with_knob(with_knob(bench_script(base + "_e2"), "records", 1), "record_bytes", datagrams * data_bytes);
    return {e1, e2};
}

// Datagrams the path after the relay lost towards E2: what the relay passed
// less what reached E2's UDP layer. A loaded machine may drop frames there
// (a full backlog), and those are losses of the link the receiver must count too.
long long lost_after_relay(const e2e::datagram_network& net, const e2e::relay_counts& relayed, std::string* counters) {
    e2e::shell("ip netns exec " + net.e2.ns.name() + " grep Udp: /proc/net/snmp", counters);
    return std::max(0ll, static_cast<long long>(relayed.udp_passed) - udp_reached(*counters));
}

class StreamImpaired : public DatagramPair, public ::testing::WithParamInterface<stream_case> {};

TEST_P(StreamImpaired, CountsExactlyWhatTheRelayDid) {
    E2E_REQUIRE_ROOT();
    const stream_case& c = GetParam();
    const bool rtp = c.kind == stream_of::rtp;
    start(rtp ? e2e::datagram_kind::rtp : e2e::datagram_kind::plain);
    net_->relay->set_rules(c.forward, {});
    const char* base = rtp ? "rtp_stream" : c.kind == stream_of::multicast ? "multicast_stream" : "udp_stream";
    const unsigned long long datagrams = c.datagrams;
    const auto [e1, e2] = one_record_stream(base, rtp, datagrams, c.per_second);
    std::string out = run(rtp ? RTP : UDP, e1, e2);
    ASSERT_NE(out.find("\"ok\":true"), std::string::npos) << out;
    const std::string reports = e2e::step_of(out, "reports");
    std::vector<std::string> parts = e2e::objects_of(reports, "datagram");
    std::vector<size_t> mine = e2_records(reports);
    ASSERT_EQ(mine.size(), 1u) << reports;
    ASSERT_LT(mine[0], parts.size()) << reports;
    const stream_counts got = counts_of(parts[mine[0]]);
    const e2e::relay_counts relayed = net_->relay->counts_a_to_b();
    EXPECT_EQ(relayed.data, datagrams);
    std::string udp_counters;
    const long long path_lost = lost_after_relay(*net_, relayed, &udp_counters);
    const std::vector<e2e::relay_stamp> stamps = net_->relay->stamps_a_to_b();
    EXPECT_EQ(got.accepted + got.lost, static_cast<long long>(datagrams)) << reports << "\n" << udp_counters;
    if (path_lost == 0) {
        EXPECT_EQ(got.lost, relayed.dropped) << reports << "\nE2's UDP counters:\n" << udp_counters;
        EXPECT_EQ(got.duplicates, relayed.duplicated) << reports;
        EXPECT_EQ(got.out_of_order, e2e::passed_late(stamps, rtp ? e2e::datagram_kind::rtp : e2e::datagram_kind::plain))
            << reports;
    } else {
        std::cout << "the path after the relay lost " << path_lost << " frames: counts bounded, not exact\n";
        EXPECT_GE(got.lost, relayed.dropped) << reports;
        EXPECT_LE(got.lost, relayed.dropped + path_lost) << reports;
        EXPECT_LE(got.duplicates, relayed.duplicated) << reports;
    }
    if (rtp) {
        // The receiver's jitter against the RFC 3550 jitter of the relay's
        // stamps (eighths of a millisecond for a partner of version 27 on):
        // within one unit on a quiet machine; a loaded one delays the relay's
        // stamps and E2's arrivals differently, by up to half of it.
        const long long expected = e2e::rfc3550_jitter_x16(stamps, 8) >> 4;
        EXPECT_NEAR(got.jitter, expected, std::max(1ll, expected / 2)) << reports;
        if (c.forward.jitter_ms != 0) { EXPECT_GT(got.jitter, 0); }
    }
    expect_endpoints_clean();
}

// Stream pairs run at once (the console's --pairs) through 5 % loss: the
// total line sums E2's counters, so accepted + lost covers every datagram
// and lost is what the relay dropped.
TEST_F(DatagramPair, StreamPairsAtOnceSumTheirCounters) {
    E2E_REQUIRE_ROOT();
    start(e2e::datagram_kind::plain);
    net_->relay->set_rules(rules(5, 0, 0, 0, 0), {});
    constexpr unsigned long long datagrams = 1000;
    constexpr int pairs = 3;
    const auto [e1, e2] = one_record_stream("udp_stream", false, datagrams, 1000);
    const std::string out = run(UDP, e1, e2, "--pairs " + std::to_string(pairs));
    ASSERT_NE(out.find("\"ok\":true"), std::string::npos) << out;
    const size_t at = out.find("\"total\":");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string total = out.substr(at);
    const long long accepted = e2e::number_of(total, "datagrams_accepted");
    const long long lost = e2e::number_of(total, "datagrams_lost");
    const e2e::relay_counts relayed = net_->relay->counts_a_to_b();
    EXPECT_EQ(relayed.data, pairs * datagrams);
    EXPECT_EQ(accepted + lost, static_cast<long long>(pairs * datagrams)) << out;
    EXPECT_GT(lost, 0) << out;
    std::string udp_counters;
    const long long path_lost = lost_after_relay(*net_, relayed, &udp_counters);
    EXPECT_GE(lost, static_cast<long long>(relayed.dropped)) << out;
    EXPECT_LE(lost, static_cast<long long>(relayed.dropped) + path_lost) << out << "\n" << udp_counters;
    expect_endpoints_clean();
}

e2e::impairment_rules jitter_rules(unsigned ms) {
    e2e::impairment_rules r;
    r.jitter_ms = ms;
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, StreamImpaired,
    ::testing::Values(stream_case{"UdpLoss5", stream_of::udp, rules(5, 0, 0, 0, 0)},
                      stream_case{"UdpDuplicate5", stream_of::udp, rules(0, 5, 0, 0, 0)},
                      stream_case{"UdpReorder25", stream_of::udp, rules(0, 0, 25, 10, 0)},
                      stream_case{"RtpLoss5", stream_of::rtp, rules(5, 0, 0, 0, 0)},
                      stream_case{"RtpDuplicate5", stream_of::rtp, rules(0, 5, 0, 0, 0)},
                      stream_case{"RtpReorder25", stream_of::rtp, rules(0, 0, 25, 10, 0)},
                      // Datagrams 10 ms apart, each held up to 20 ms in their order.
                      stream_case{"RtpJitter20ms", stream_of::rtp, jitter_rules(20), 300, 100},
                      stream_case{"MulticastLoss5", stream_of::multicast, rules(5, 0, 0, 0, 0)},
                      stream_case{"MulticastDuplicate5", stream_of::multicast, rules(0, 5, 0, 0, 0)},
                      stream_case{"MulticastReorder25", stream_of::multicast, rules(0, 0, 25, 10, 0)}),
    [](const ::testing::TestParamInfo<stream_case>& i) { return std::string(i.param.name); });

// ---- endings: E2 ends within 3 s

enum class ending { stop_mid_run, stop_instead_of_start, pair_control, test_duration };
struct ending_case {
    const char* name;
    const char* scripts;  // bench/scripts base name
    u8 protocol;
    ending how;
    bool one_long_record = false;  // the whole stream in one minute-long send
};
void PrintTo(const ending_case& c, std::ostream* os) { *os << c.name; }

class PairEnding : public DatagramPair, public ::testing::WithParamInterface<ending_case> {};

// The pair-control message that stops E2's pair (correlator 1, the test
// console's; the scripts name no suffix; role 2, E2), sent from the console
// host, which E2 knows as the pair's console.
void stop_by_pair_control(const e2e::datagram_network& net) {
    pair_command_message m{};
    m.command = PAIR_COMMAND_STOP_CONNECTION;
    m.last_in_batch = 1;
    m.role = 2;
    m.correlator = 1;
    u8 message[PAIR_COMMANDS_MESSAGE_SIZE];
    pair_commands_encode(m, message);
    e2e::run_in_netns(net.console.name(), [&] {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(10115);
        ::inet_pton(AF_INET, net.e2.ns.address().c_str(), &to.sin_addr);
        if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
            (void)!::send(s, message, sizeof message, MSG_NOSIGNAL);
        ::close(s);
    });
}

TEST_P(PairEnding, ReachesE2WithinThreeSeconds) {
    E2E_REQUIRE_ROOT();
    const ending_case& c = GetParam();
    start(c.protocol == RTP ? e2e::datagram_kind::rtp : e2e::datagram_kind::plain);
    constexpr long long stop_after_ms = 2000;
    // Runs that would go on for minutes without their end.
    auto knobs = [&](std::string s) {
        s = with_knob(s, "duration_ms", c.how == ending::test_duration ? stop_after_ms : 600000);
        // A stop must cut a paced send short, not wait for its last byte.
        if (c.one_long_record) return with_knob(with_knob(s, "records", 1), "record_bytes", 1387 * 60000);
        return with_knob(s, "records", 100000);
    };
    std::string extra;
    if (c.how == ending::stop_mid_run) extra = "--stop-after " + std::to_string(stop_after_ms);
    if (c.how == ending::stop_instead_of_start) extra = "--stop-after-setup";
    const std::string base = c.scripts;
    std::future<std::string> console = std::async(std::launch::async, [&] {
        return run(c.protocol, knobs(bench_script(base + "_e1")), knobs(bench_script(base + "_e2")), extra);
    });
    // E2's test connection opens at its setup and closes when its run ends.
    const steady::time_point began = steady::now();
    while (ms_since(began) < 30000 && net_->e2_test_ports().empty()) std::this_thread::sleep_for(10ms);
    const steady::time_point opened = steady::now();
    ASSERT_FALSE(net_->e2_test_ports().empty()) << "E2 never opened its test connection";
    steady::time_point stopped = opened;  // when the pair's end was due
    if (c.how == ending::pair_control) {
        std::this_thread::sleep_for(std::chrono::milliseconds(stop_after_ms));
        stop_by_pair_control(*net_);
        stopped = steady::now();
    }
    while (ms_since(opened) < 60000 && !net_->e2_test_ports().empty()) std::this_thread::sleep_for(10ms);
    const long long lived_ms = ms_since(opened);
    if (c.how == ending::stop_mid_run || c.how == ending::test_duration) {
        // The console's stop and E1's duration count from the start, which
        // comes after the setup opened E2's connection (on a loaded machine,
        // a good while after): E1's first data datagram at the relay marks it.
        const std::vector<e2e::relay_stamp> stamps = net_->relay->stamps_a_to_b();
        stopped = (stamps.empty() ? opened : stamps.front().passed) + std::chrono::milliseconds(stop_after_ms);
    }
    const long long ended_after = ms_since(stopped);
    // A stream's E2 ends some 2.5 s after a stop mid-run (E1's pause after a
    // stream, then E2's own and its report pause); a reliable pair's within 0.6 s.
    EXPECT_LT(ended_after, 3000) << "E2 ran " << lived_ms << " ms";
    // The console's run ends too: by the stop, E1's test duration, or E1
    // hearing E2's close datagrams after the pair control's stop.
    ASSERT_EQ(console.wait_for(60s), std::future_status::ready);
    const std::string out = console.get();
    if (c.how != ending::pair_control) { EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out; }
    expect_endpoints_clean();
}

INSTANTIATE_TEST_SUITE_P(
    Endings, PairEnding,
    ::testing::Values(ending_case{"ReliableStopMidRun", "reliable_rr", UDP, ending::stop_mid_run},
                      ending_case{"UdpStreamStopMidRun", "udp_stream", UDP, ending::stop_mid_run},
                      ending_case{"UdpStreamStopMidRecord", "udp_stream", UDP, ending::stop_mid_run, true},
                      ending_case{"UdpStopInsteadOfStart", "udp_stream", UDP, ending::stop_instead_of_start},
                      ending_case{"RtpStopInsteadOfStart", "rtp_stream", RTP, ending::stop_instead_of_start},
                      ending_case{"MulticastStopInsteadOfStart", "multicast_stream", UDP,
                                  ending::stop_instead_of_start},
                      ending_case{"ReliablePairControlStop", "reliable_rr", UDP, ending::pair_control},
                      ending_case{"ReliableTestDuration", "reliable_rr", UDP, ending::test_duration}),
    [](const ::testing::TestParamInfo<ending_case>& i) { return std::string(i.param.name); });

// ---- a hostile third host

struct hostile_case {
    const char* name;
    u8 protocol;
    bool reliable;  // a reliable pair; else a stream
    std::vector<u8> datagram;
};
void PrintTo(const hostile_case& c, std::ostream* os) { *os << c.name; }

std::vector<u8> plain(u32 sequence, u8 flags, u32 payload) {
    std::vector<u8> d(9, 0);
    marshal_put_u32(sequence, d.data());
    d[4] = flags;
    d.resize(d.size() + payload, 0x66);
    return d;
}

std::vector<u8> sleep_forever() {
    std::vector<u8> d = plain(101, 0x88, 0);
    d.insert(d.end(), {0xFF, 0xFF, 0xFF, 0xFF});
    return d;
}

std::vector<u8> rtp_csrcs_past_the_end() { return {0x8F, 96, 0, 101, 0, 0, 0, 1, 9, 9, 9, 9}; }

class HostileHost : public DatagramPair, public ::testing::WithParamInterface<hostile_case> {};

TEST_P(HostileHost, ChangesNothingInThePair) {
    E2E_REQUIRE_ROOT();
    const hostile_case& c = GetParam();
    start(c.protocol == RTP ? e2e::datagram_kind::rtp : e2e::datagram_kind::plain);
    constexpr unsigned long long datagrams = 1000;
    const unsigned long long data_bytes = c.protocol == RTP ? 1384 : 1387;
    std::string e1, e2;
    if (c.reliable) {
        auto knobs = [](std::string s) {
            s = with_knob(s, "duration_ms", 600000);
            s = with_knob(s, "records", 1);
            return with_knob(with_knob(s, "record_bytes", 2000 * 8175ull), "rto_ms", 500);
        };
        e1 = knobs(bench_script("reliable_bulk_e1"));
        e2 = knobs(bench_script("reliable_bulk_e2"));
    } else {
        const std::string base = c.protocol == RTP ? "rtp_stream" : "udp_stream";
        e1 = with_knob(with_knob(bench_script(base + "_e1"), "records", 1), "record_bytes", datagrams * data_bytes);
        e2 = with_knob(with_knob(bench_script(base + "_e2"), "records", 1), "record_bytes", datagrams * data_bytes);
    }
    // E1 waits a second before its first data, so that the hostile host's
    // come first.
    e1.insert(e1.find("\n", e1.find("CONNECT")) + 1, "SLEEP 1000\n");
    std::atomic<bool> done{false};
    std::thread hostile([&] {
        std::string port;
        while (!done && (port = net_->e2_test_ports()).empty()) std::this_thread::sleep_for(5ms);
        if (port.empty()) return;
        const u16 target = static_cast<u16>(std::stoul(port));
        e2e::run_in_netns(net_->hostile.name(), [&] {
            int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(target);
            ::inet_pton(AF_INET, net_->e2.ns.address().c_str(), &to.sin_addr);
            while (!done) {
                (void)!::sendto(s, c.datagram.data(), c.datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                                sizeof to);
                std::this_thread::sleep_for(20ms);
            }
            ::close(s);
        });
    });
    std::string out = run(c.protocol, e1, e2);
    done = true;
    hostile.join();
    ASSERT_NE(out.find("\"ok\":true"), std::string::npos) << out;
    const std::string reports = e2e::step_of(out, "reports");
    EXPECT_EQ(e2e::number_of(reports, "final_reports"), 2) << reports;
    std::vector<std::string> parts = e2e::objects_of(reports, "datagram");
    std::vector<size_t> mine = e2_records(reports);
    ASSERT_EQ(mine.size(), 1u) << reports;
    ASSERT_LT(mine[0], parts.size()) << reports;
    const std::string& part = parts[mine[0]];
    if (c.reliable) {
        // The data, E1's sleep announcement and its flush: what E1 sent, and
        // nothing of the hostile host's.
        EXPECT_EQ(e2e::number_of(part, "accepted"), 2000 + 2) << part;
        EXPECT_EQ(e2e::number_of(part, "own_duplicates"), 0) << part;
        EXPECT_EQ(e2e::number_of(part, "partner_retransmissions"), 0) << part;
    } else {
        const stream_counts got = counts_of(part);
        EXPECT_EQ(got.accepted, static_cast<long long>(datagrams)) << part;
        EXPECT_EQ(got.lost, 0) << part;
        EXPECT_EQ(got.duplicates, 0) << part;
        EXPECT_EQ(got.out_of_order, 0) << part;
    }
    expect_endpoints_clean();
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, HostileHost,
    ::testing::Values(hostile_case{"DataBeforeE1sFirst", UDP, false, plain(101, 0x80, 100)},
                      hostile_case{"SequencePlusHalfRange", UDP, false, plain(101 + 0x80000000u, 0x80, 100)},
                      hostile_case{"End", UDP, false, plain(150, 0x02, 5)},
                      hostile_case{"Close", UDP, false, plain(150, 0x04, 5)},
                      hostile_case{"RuntOf1", UDP, false, std::vector<u8>(1, 0x80)},
                      hostile_case{"RuntOf8", UDP, false, std::vector<u8>(8, 0x80)},
                      hostile_case{"RuntOf11", UDP, false, plain(101, 0x80, 2)},
                      hostile_case{"EmptyData", UDP, false, plain(101, 0x80, 0)},
                      hostile_case{"SleepForever", UDP, true, sleep_forever()},
                      hostile_case{"RtpFifteenCsrcsInTwelveBytes", RTP, false, rtp_csrcs_past_the_end()},
                      hostile_case{"LargestDatagram", UDP, false, plain(101, 0x80, 65507 - 9)}),
    [](const ::testing::TestParamInfo<hostile_case>& i) { return std::string(i.param.name); });

}  // namespace
