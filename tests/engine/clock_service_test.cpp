// The clock-synchronisation service on real sockets: the service runs in one
// network namespace, a synthetic peer (clock_peer.h) in another, joined by a
// veth pair (10.77.0.1 and 10.77.0.2). The service's threads start from a
// thread inside its namespace, so its sockets live there; the test's main
// thread never enters one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clock_peer.h"
#include "comm/clock_rounds.h"
#include "comm/clock_sync.h"
#include "comm/netns_fixture.h"
#include "engine/clock_records.h"
#include "engine/clock_service.h"
#include "foundation/marshal.h"
#include "foundation/message_numbers.h"
#include "platform/clock.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using bytes = std::vector<u8>;

constexpr const char* kServiceAddress = "10.77.0.1";
constexpr const char* kPeerAddress = "10.77.0.2";

bool is_root() { return ::geteuid() == 0; }

#define REQUIRE_ROOT() \
    if (!is_root()) GTEST_SKIP() << "the service tests need root for network namespaces"

// Runs fn on a thread inside the namespace.
void in_namespace(const std::string& ns, const std::function<void()>& fn) {
    std::thread t([&] {
        if (enter(ns)) fn();
        else ADD_FAILURE() << "cannot enter " << ns;
    });
    t.join();
}

// The service, started inside a namespace, stopped with everything it made.
struct running_service {
    bool ok = false;
    explicit running_service(const std::string& ns) {
        in_namespace(ns, [&] {
            status_ptr s = status_make(STATUS_LOCATION_MASTER);
            clock_service_settings settings{};
            ok = clock_service_start(&settings, s.get()) == TVN_RC_OKAY;
        });
    }
    ~running_service() { clock_service_stop(); }
};

// The synthetic peer in one namespace and the service in the other; the
// service stops before the peer goes.
struct service_and_peer {
    Namespaces ns;
    std::unique_ptr<clock_peer> peer;
    std::unique_ptr<running_service> service;
    bool ok = false;
    explicit service_and_peer(double rate = 0.0, i64 offset_us = 0) {
        if (!ns.ok) return;
        // The peer's clock must not read below 1 µs for any time of a run.
        peer = std::make_unique<clock_peer>(ns.b, rate, offset_us + 2000000000ll);
        service = std::make_unique<running_service>(ns.a);
        ok = peer->ok() && service->ok;
    }
    ~service_and_peer() {
        service.reset();
        peer.reset();
    }
};

struct sync_result {
    tvn_rc rc = TVN_RC_ERROR;
    u32 message = 0;
    partner_entry* entry = nullptr;
    steady::duration waited{};
};

// A setup's start towards the E1, from a thread in the service's namespace
// (where its request connection is made), over a TCP control contact.
sync_result sync_start_in(const std::string& ns, const char* e1, u32 partner_table_id) {
    sync_result r;
    contact_desc contact{};
    contact.protocol = 2;
    const auto started = steady::now();
    in_namespace(ns, [&] {
        status_ptr s = status_make(STATUS_LOCATION_SERVER);
        r.rc = clock_service_sync_start(e1, partner_table_id, &contact, CLOCK_SERVICE_START_WAIT_MS, &r.entry, s.get());
        r.message = s->primary.index;
    });
    r.waited = steady::now() - started;
    return r;
}

bytes request_record(const char* receiver, const char* sender, u64 t1) {
    bytes b(CLOCK_RECORDS_MAX_SIZE);
    u32 at = 0;
    b.resize(clock_records_write_request(b.data(), static_cast<u32>(b.size()), receiver, sender, &at));
    marshal_put_u64(t1, b.data() + at);
    return b;
}

bytes reply_record(u32 id, const char* replier, u64 t1, u64 t2, u64 t3) {
    bytes b(CLOCK_RECORDS_MAX_SIZE);
    u32 at = 0;
    b.resize(clock_records_write_reply(b.data(), static_cast<u32>(b.size()), id, replier, t1, t2, &at));
    marshal_put_u64(t3, b.data() + at);
    return b;
}

// Waits until the condition holds or the time passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = steady::now() + limit;
    while (steady::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// One reading of the estimate against the truth, bracketed by two clock reads.
struct reading {
    partner_table_estimate estimate;
    double error_us;  // estimate - truth
    double slack_us;  // half the bracket
};

reading read_estimate(const partner_entry* entry, const clock_peer& peer) {
    reading r{};
    const u64 before = clock_peer_detail::mono_ns();
    const u64 partner = clock_service_estimate(entry, &r.estimate);
    const u64 after = clock_peer_detail::mono_ns();
    const double truth = (static_cast<double>(peer.clock_at(before)) + static_cast<double>(peer.clock_at(after))) / 2;
    r.error_us = static_cast<double>(partner) - truth;
    r.slack_us = static_cast<double>(after - before) / 2000.0 + 1.0;
    return r;
}

// --- A partner that drifts ------------------------------------------------

struct drift_case {
    const char* name;
    double rate;
    i64 offset_us;
};

const drift_case kDrifts[] = {
    {"SameClock", 0.0, 0},
    {"Plus100PpmOneHourAhead", 100e-6, 3600000000ll},
    {"Minus250PpmBehind", -250e-6, -1000000000ll},
};

class ClockServiceDrift : public ::testing::TestWithParam<drift_case> {};

TEST_P(ClockServiceDrift, FirstEstimateWithin13SecondsCoversTheTruth) {
    REQUIRE_ROOT();
    const drift_case& c = GetParam();
    service_and_peer run(c.rate, c.offset_us);
    ASSERT_TRUE(run.ok);
    ASSERT_TRUE(clock_service_bound());
    const clock_peer& peer = *run.peer;

    sync_result first = sync_start_in(run.ns.a, kPeerAddress, peer.table_id());
    ASSERT_EQ(first.rc, TVN_RC_OKAY);
    ASSERT_NE(first.entry, nullptr);
    EXPECT_LT(first.waited, 13s);
    partner_entry* entry = first.entry;
    reading r0 = read_estimate(entry, peer);
    ASSERT_EQ(r0.estimate.state, 2);
    EXPECT_EQ(r0.estimate.partner_table_id, peer.table_id());

    // A second pair on the same partner reuses the estimate at once.
    sync_result second = sync_start_in(run.ns.a, kPeerAddress, peer.table_id());
    EXPECT_EQ(second.rc, TVN_RC_OKAY);
    EXPECT_EQ(second.entry, entry);
    EXPECT_LT(second.waited, 1s);
    EXPECT_EQ(entry->useCount, 2u);

    // Every reading for some seconds: the bound covers the error, which is small.
    for (int i = 0; i < 60; ++i) {
        reading r = read_estimate(entry, peer);
        ASSERT_EQ(r.estimate.state, 2) << i;
        EXPECT_LE(std::fabs(r.error_us), r.estimate.uncertainty + r.slack_us) << "reading " << i;
        EXPECT_LT(std::fabs(r.error_us), 2000.0) << "reading " << i;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(clock_service_sync_release(entry), TVN_RC_OKAY);
    EXPECT_EQ(clock_service_sync_release(second.entry), TVN_RC_OKAY);
    EXPECT_EQ(entry->useCount, 0u);
    // A release beyond the starts lowers nothing.
    EXPECT_EQ(clock_service_sync_release(entry), TVN_RC_ERROR);
    EXPECT_EQ(entry->useCount, 0u);
}

INSTANTIATE_TEST_SUITE_P(Partners, ClockServiceDrift, ::testing::ValuesIn(kDrifts),
                         [](const ::testing::TestParamInfo<drift_case>& i) { return std::string(i.param.name); });

// --- Forged and repeated replies ---------------------------------------------

TEST(ClockService, TakesRepliesOnlyFromTheAddressAskedAndForATimeSent) {
    REQUIRE_ROOT();
    service_and_peer run;
    ASSERT_TRUE(run.ok);
    clock_peer& peer = *run.peer;
    ASSERT_EQ(netns_run("ip -n " + run.ns.b + " addr add 10.77.0.3/24 dev " + run.ns.link_b), 0);
    peer.duplicate = true;  // every true reply arrives twice
    int forger = clock_peer_detail::open_socket(run.ns.b, "10.77.0.3", 0);
    ASSERT_GE(forger, 0);

    // The forger copies every t1 the peer saw, from its own address, one
    // second off; and sends replies from the right address for times never sent.
    std::atomic<bool> forging{true};
    std::thread forge([&] {
        size_t seen = 0;
        u64 fake_t1 = 7;
        while (forging) {
            std::vector<u64> t1s = peer.answered_t1();
            for (; seen < t1s.size(); ++seen) {
                const u64 now = peer.clock_at(clock_peer_detail::mono_ns()) + 1000000;
                clock_peer_detail::send_to(forger, reply_record(peer.table_id(), kPeerAddress, t1s[seen], now, now),
                                           kServiceAddress);
            }
            const u64 now = peer.clock_at(clock_peer_detail::mono_ns());
            peer.send(reply_record(peer.table_id(), kPeerAddress, fake_t1 += 1000, now, now), kServiceAddress);
            std::this_thread::sleep_for(20ms);
        }
    });

    sync_result started = sync_start_in(run.ns.a, kPeerAddress, peer.table_id());
    ASSERT_EQ(started.rc, TVN_RC_OKAY);
    partner_entry* entry = started.entry;
    for (int i = 0; i < 20; ++i) {
        reading r = read_estimate(entry, peer);
        ASSERT_EQ(r.estimate.state, 2);
        EXPECT_LT(std::fabs(r.error_us), 2000.0) << "reading " << i;
        EXPECT_LE(std::fabs(r.error_us), r.estimate.uncertainty + r.slack_us);
        std::this_thread::sleep_for(100ms);
    }
    forging = false;
    forge.join();
    ::close(forger);
    clock_service_counters c = clock_service_get_counters();
    // Each request's reply is taken once: its duplicate and every forgery are not.
    EXPECT_LE(c.replies_taken, peer.requests.load());
    EXPECT_GE(c.unsolicited, c.replies_taken);
    EXPECT_EQ(clock_service_sync_release(entry), TVN_RC_OKAY);
}

// --- The E1 side ---------------------------------------------------------------

struct receiver_case {
    const char* name;
    const char* receiver;  // what the request names
    const char* sender;    // what the request claims
};

const receiver_case kReceivers[] = {
    {"OwnAddress", "10.77.0.1", "10.77.0.2"},
    {"ForeignAddressEchoedNotBound", "192.0.2.1", "10.77.0.2"},
    {"HostNameEchoedNotResolved", "no-such-host.invalid", "10.77.0.2"},
    {"LyingSenderText", "10.77.0.1", "198.51.100.7"},
    {"MulticastNotBound", "239.1.1.1", ""},
};

class ClockServiceAnswers : public ::testing::TestWithParam<receiver_case> {};

TEST_P(ClockServiceAnswers, ToTheRequestsOwnSourceAddress) {
    REQUIRE_ROOT();
    const receiver_case& c = GetParam();
    service_and_peer run;
    ASSERT_TRUE(run.ok);
    clock_peer& peer = *run.peer;
    peer.answer = false;
    const u64 t1 = 424242;
    ASSERT_TRUE(peer.send(request_record(c.receiver, c.sender, t1), kServiceAddress));
    ASSERT_TRUE(eventually([&] { return !peer.received().empty(); }, 3s));
    clock_peer_datagram d = peer.received().front();
    EXPECT_EQ(d.source, kServiceAddress);  // the peer sees the E1 it asked
    status_ptr s = status_make(STATUS_LOCATION_MASTER);
    clock_sync_reply r;
    ASSERT_EQ(clock_records_read_reply(d.bytes.data(), static_cast<u32>(d.bytes.size()), &r, s.get()), TVN_RC_OKAY);
    EXPECT_EQ(r.partner_table_id, clock_service_partner_table_id());
    EXPECT_STREQ(r.replier, c.receiver);
    EXPECT_EQ(r.t1, t1);
    EXPECT_LE(r.t2, r.t3);
    EXPECT_EQ(clock_service_get_counters().requests_answered, 1u);
}

INSTANTIATE_TEST_SUITE_P(Receivers, ClockServiceAnswers, ::testing::ValuesIn(kReceivers),
                         [](const ::testing::TestParamInfo<receiver_case>& i) { return std::string(i.param.name); });

TEST(ClockService, AnswersASourceAtMost20TimesASecond) {
    REQUIRE_ROOT();
    service_and_peer run;
    ASSERT_TRUE(run.ok);
    clock_peer& peer = *run.peer;
    peer.answer = false;
    for (u64 i = 1; i <= 100; ++i) ASSERT_TRUE(peer.send(request_record(kServiceAddress, "", i), kServiceAddress));
    ASSERT_TRUE(eventually([] { return clock_service_get_counters().over_rate + clock_service_get_counters().requests_answered >= 100; }, 3s));
    std::this_thread::sleep_for(200ms);
    // A burst of well under a second meets at most two second windows.
    const size_t replies = peer.received().size();
    EXPECT_GE(replies, 20u);
    EXPECT_LE(replies, 40u);
    EXPECT_EQ(clock_service_get_counters().requests_answered, replies);
}

TEST(ClockService, RefusesBadDatagramsLoggingOncePerSeriesThenACount) {
    REQUIRE_ROOT();
    clock_service_set_refusal_period_ms(1000);
    service_and_peer run;
    ASSERT_TRUE(run.ok);
    clock_peer& peer = *run.peer;
    peer.answer = false;
    bytes good = request_record(kServiceAddress, "", 99);
    bytes bad_signature = good;
    bad_signature[4] ^= 0x20;
    bytes claims_more = good;
    marshal_put_u16(static_cast<u16>(good.size() + 10), claims_more.data());
    const std::vector<bytes> junk = {
        {0x00, 0x02},
        bad_signature,
        claims_more,
        bytes(6000, 0x3A),  // longer than any record
        {0x00, 0x05, COMMAND_CLOCK_SYNC_REPLY, 1, 2},
    };
    for (const bytes& b : junk) ASSERT_TRUE(peer.send(b, kServiceAddress));
    ASSERT_TRUE(eventually([] { return clock_service_get_counters().refused >= 5; }, 3s));
    EXPECT_EQ(clock_service_get_counters().refusal_lines, 1u);
    // A datagram of another command is consumed without a word.
    ASSERT_TRUE(peer.send({0x00, 0x03, 0x07}, kServiceAddress));
    // The next period logs the count of the series' further refusals.
    ASSERT_TRUE(eventually([] { return clock_service_get_counters().refusal_lines >= 2; }, 4s));
    EXPECT_EQ(clock_service_get_counters().refused, 5u);
    // And the service still answers.
    ASSERT_TRUE(peer.send(good, kServiceAddress));
    EXPECT_TRUE(eventually([&] { return peer.received().size() == 1; }, 3s));
    clock_service_set_refusal_period_ms(0);
}

TEST(ClockService, TicksGoOnThroughAFlood) {
    REQUIRE_ROOT();
    service_and_peer run;
    ASSERT_TRUE(run.ok);
    clock_peer& peer = *run.peer;
    peer.answer = false;
    const bytes request = request_record(kServiceAddress, "", 5);
    const u32 ticks_before = clock_rounds_get_tick_count();
    const auto end = steady::now() + 3500ms;
    u64 sent = 0;
    while (steady::now() < end) {
        for (int i = 0; i < 50; ++i) sent += peer.send(request, kServiceAddress) ? 1 : 0;
        std::this_thread::yield();
    }
    const u32 ticks = clock_rounds_get_tick_count() - ticks_before;
    EXPECT_GE(ticks, 3u) << sent << " requests sent";
    EXPECT_LE(ticks, 4u);
    // At most 20 a second were answered, however many came.
    EXPECT_LE(clock_service_get_counters().requests_answered, 20u * 5);
}

TEST(ClockService, KeepsAtMost256PartnersThatNobodyUsesDroppingTheLeastRecentlyAnswered) {
    REQUIRE_ROOT();
    LoopbackNamespace ns;
    ASSERT_TRUE(ns.ok);
    running_service service(ns.name);
    ASSERT_TRUE(service.ok);
    // Every 127.x address is this namespace's own: 300 E2s, one request each.
    const u32 sources = CLOCK_SERVICE_UNUSED_PARTNERS + 44;
    for (u32 i = 0; i < sources; ++i) {
        const std::string address = "127.1." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200);
        int fd = clock_peer_detail::open_socket(ns.name, address.c_str(), 0);
        ASSERT_GE(fd, 0) << address;
        EXPECT_TRUE(clock_peer_detail::send_to(fd, request_record("127.0.0.1", "", 1 + i), "127.0.0.1"));
        ::close(fd);
        // One at a time, so that each is answered before the next comes.
        ASSERT_TRUE(eventually([&] { return clock_service_get_counters().requests_answered == i + 1; }, 2s));
    }
    partner_table* t = partner_table_get_global();
    EXPECT_LE(partner_table_count(t), CLOCK_SERVICE_UNUSED_PARTNERS);
    auto known = [&](const char* name) {
        partner_hold hold;
        return partner_table_find_or_add(t, name, bFALSE, &hold, nullptr) == TVN_RC_OKAY && static_cast<bool>(hold);
    };
    EXPECT_FALSE(known("127.1.0.1"));  // answered first, dropped first
    EXPECT_TRUE(known("127.1.1.100"));  // the latest
}

TEST(ClockService, WithoutItsPortASyncStartFailsAtOnce) {
    REQUIRE_ROOT();
    LoopbackNamespace ns;
    ASSERT_TRUE(ns.ok);
    int holder = clock_peer_detail::open_socket(ns.name, "0.0.0.0", 10115);
    ASSERT_GE(holder, 0);
    running_service service(ns.name);
    ASSERT_TRUE(service.ok);
    EXPECT_FALSE(clock_service_bound());
    sync_result r = sync_start_in(ns.name, "127.0.0.1", 1);
    EXPECT_EQ(r.rc, TVN_RC_NOT_SUPPORTED);
    EXPECT_EQ(r.message, MSG_CLOCK_FAILURE);
    EXPECT_EQ(r.entry, nullptr);
    EXPECT_LT(r.waited, 1s);
    ::close(holder);
}

// --- Receipt times -------------------------------------------------------------

TEST(ClockServiceReceipt, TakesTheKernelStampOnlyBetweenTheWaitAndTheRead) {
    status_ptr s = status_make(STATUS_LOCATION_MASTER);
    ASSERT_EQ(clock_sync_init(s.get()), TVN_RC_OKAY);
    const u64 wait_start = clock_sync_now();
    std::this_thread::sleep_for(20ms);
    const u64 read = clock_sync_now();
    u64 count = 0;
    u64 wall = 0;
    ASSERT_TRUE(clock_perf_counter(&count));
    ASSERT_TRUE(clock_wall_nanoseconds(&wall));
    struct row {
        const char* name;
        i64 stamp_before_read_us;  // how long before the read the kernel stamped it
        bool mapped;
    };
    const row rows[] = {
        {"InTheWait", 10000, true},
        {"JustAfterTheWaitStarted", 19000, true},
        {"BeforeTheWait", 60000, false},   // a wall-clock step back, or a stale stamp
        {"AfterTheRead", -5000, false},    // a wall-clock step forward
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const u64 stamp = wall - static_cast<u64>(r.stamp_before_read_us * 1000);
        const u64 t = clock_service_receipt_time(wait_start, read, stamp, wall, count);
        if (r.mapped) {
            EXPECT_NEAR(static_cast<double>(read - t), static_cast<double>(r.stamp_before_read_us), 500.0);
        } else {
            EXPECT_EQ(t, read);
        }
    }
    EXPECT_EQ(clock_service_receipt_time(wait_start, read, 0, wall, count), read);
}

}  // namespace
