// The clock selection of a setup: what E1 keeps of the console's selection,
// what it takes from E2's answer, E2's start without a service, the clock
// fields a test connection carries for a run, and the release of a pair's
// hold on its partner on the way out of a descriptor.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "comm/clock_sync.h"
#include "comm/comm.h"
#include "comm/netns_fixture.h"
#include "endpoint/clock_selection.h"
#include "endpoint/command_context.h"
#include "engine/clock_service.h"

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Checks the clock selection on bare descriptors, without a real setup between two endpoints. A
// test fills a descriptor from make_desc, calls the step for E1 or E2, and reads back the mask,
// type, base time and partner entry that the step left. Those fields are the shared state: the
// selection step sets them, the reply or start step settles the type, and the apply step copies
// them to a test connection. Tests that need a running clock service start it in a network
// namespace and are skipped without root.
endpoint_ptr make_desc(u8 console_version = 80) {
    endpoint_ptr d(command_context_create());
    if (d) d->console_version = console_version;
    return d;
}

// Uses a thread of its own because a network namespace belongs to a thread, so the test's thread
// stays where it was. If the namespace can't be entered, fn is not run and nothing is reported;
// callers have to see that from their results. The join keeps the captured references valid.
void in_namespace(const std::string& ns, const std::function<void()>& fn) {
    std::thread t([&] {
        if (enter(ns)) fn();
    });
    t.join();
}

// The service, started in a namespace of its own (its socket needs UDP 10115).
struct service_in_namespace {
    // Declared as a member so that it outlives the destructor body: the service is stopped first
    // and its namespace goes afterwards.
    LoopbackNamespace ns;
    // Stays false when the namespace can't be made or entered, the start fails, or the service is
    // not bound. The tests assert it before they use the service.
    bool ok = false;
    service_in_namespace() {
        if (!ns.ok) return;
        in_namespace(ns.name, [&] {
            status_ptr s = status_make(STATUS_LOCATION_MASTER);
            clock_service_settings settings{};
            ok = clock_service_start(&settings, s.get()) == TVN_RC_OKAY && clock_service_bound();
        });
    }
    ~service_in_namespace() { clock_service_stop(); }
};

constexpr u8 ALL = CLKSYNC_TYPE_ENDPOINT | CLKSYNC_TYPE_GPS | CLKSYNC_TYPE_NTP | CLKSYNC_TYPE_HARDWARE_TS;

TEST(ClockSelection, E1OffersOnlyTheEndpointClockAndOnlyWhileItsServiceAnswers) {
    status_ptr s = status_make(STATUS_LOCATION_MASTER);
    ASSERT_EQ(clock_sync_init(s.get()), TVN_RC_OKAY);
    // No service: E2 would wait for replies that never come.
    endpoint_ptr d = make_desc();
    clock_selection_e1(d.get(), ALL);
    EXPECT_EQ(d->clksync_select_mask, CLKSYNC_TYPE_NONE);
    EXPECT_EQ(d->clksync_time, 0u);

    // The part without a service stands before this check, so it also runs for an ordinary user.
    if (::geteuid() != 0) GTEST_SKIP() << "the service needs a network namespace (root)";
    service_in_namespace service;
    ASSERT_TRUE(service.ok);
    struct row {
        u8 console_version;
        u8 selection;
        u8 kept;
    };
    // The last two rows mark the version boundary: 39 keeps the endpoint clock and 38 loses it.
    // The first row shows that the other types are dropped even when the console selects them all.
    const row rows[] = {
        {80, ALL, CLKSYNC_TYPE_ENDPOINT},
        {80, CLKSYNC_TYPE_GPS | CLKSYNC_TYPE_NTP | CLKSYNC_TYPE_HARDWARE_TS, CLKSYNC_TYPE_NONE},
        {39, CLKSYNC_TYPE_ENDPOINT, CLKSYNC_TYPE_ENDPOINT},
        {38, CLKSYNC_TYPE_ENDPOINT, CLKSYNC_TYPE_NONE},
    };
    for (const row& r : rows) {
        // Packs both inputs into one number. A selection is at most 255, so dividing by 1000 gives
        // the version back.
        SCOPED_TRACE(static_cast<int>(r.console_version) * 1000 + r.selection);
        endpoint_ptr e1 = make_desc(r.console_version);
        // Taken before the call, so it is a lower bound for the base time that the call stores.
        const u64 before = clock_sync_now();
        clock_selection_e1(e1.get(), r.selection);
        EXPECT_EQ(e1->clksync_select_mask, r.kept);
        if (r.kept & CLKSYNC_TYPE_ENDPOINT) {
            EXPECT_GE(e1->clksync_time, before);
            EXPECT_EQ(e1->clksync_generation, clock_sync_get_generation());
        } else {
            EXPECT_EQ(e1->clksync_time, 0u);
        }
        setup_e2_fields f;
        clock_selection_e1_fields(e1.get(), &f);
        EXPECT_EQ(f.clksync_select, r.kept);
        // The table id goes to E2 even in the rows where no clock type was kept; only the
        // selection and the time depend on that.
        EXPECT_EQ(f.partner_table_id, clock_service_partner_table_id());
        EXPECT_NE(f.partner_table_id, 0u);
        EXPECT_EQ(f.clksync_time, e1->clksync_time);
    }
}

TEST(ClockSelection, E1TakesOnlyAnOfferedTypeAndKeepsItsOwnBaseTime) {
    struct row {
        const char* name;
        u8 state;
        u8 type;
        u64 time_in_reply;
        u8 type_in_use;
        u64 base_time;
    };
    const u64 own = 123456789;
    // The reply's time differs from E1's own in all three rows, 0 or 77 against 123456789, so a
    // base time overwritten from the reply would show.
    const row rows[] = {
        {"NoEstimate", 0, CLKSYNC_TYPE_ENDPOINT, 0, CLKSYNC_TYPE_NONE, own},
        {"EndpointEstimateKeepsTheTimeSent", 2, CLKSYNC_TYPE_ENDPOINT, 0, CLKSYNC_TYPE_ENDPOINT, own},
        {"TypeNeverOffered", 2, CLKSYNC_TYPE_HARDWARE_TS, 77, CLKSYNC_TYPE_NONE, own},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        endpoint_ptr d = make_desc();
        // E1 has offered the endpoint clock alone. The third row answers with a hardware type and
        // must end with no type in use, although its state does report an estimate.
        d->clksync_select_mask = CLKSYNC_TYPE_ENDPOINT;
        d->clksync_time = own;
        setup_e2_reply reply;
        reply.estimate_state = r.state;
        reply.clksync_type = r.type;
        reply.clksync_time = r.time_in_reply;
        reply.estimate[0] = 11;
        reply.estimate[3] = 44;
        clock_selection_e1_take_reply(d.get(), reply);
        EXPECT_EQ(d->clksync_type, r.type_in_use);
        EXPECT_EQ(d->clksync_time, r.base_time);
        // State and estimate values are stored even when the type is turned down, so they can't be
        // taken as a sign that a clock is in use.
        EXPECT_EQ(d->clksync_reply, r.state);
        EXPECT_EQ(d->clksync_values[0], 11u);
        EXPECT_EQ(d->clksync_values[3], 44u);
    }
}

TEST(ClockSelection, E2WithoutAServiceAnswersAtOnceWithoutAnEstimate) {
    status_ptr s = status_make(STATUS_LOCATION_MASTER);
    ASSERT_EQ(clock_sync_init(s.get()), TVN_RC_OKAY);
    for (u8 protocol : {PROTOCOL_TCP, PROTOCOL_UDP, PROTOCOL_RTP}) {
        SCOPED_TRACE(static_cast<int>(protocol));
        endpoint_ptr d = make_desc();
        setup_e2_fields f;
        f.has_clksync = 1;
        f.clksync_select = ALL;
        f.partner_table_id = 99;
        f.clksync_time = 5555;
        clock_selection_e2_record(d.get(), f);
        EXPECT_EQ(d->partner_table_id, 99u);
        EXPECT_EQ(d->clksync_time, 5555u);
        d->protocol = protocol;
        const auto started = steady::now();
        clock_selection_e2_start(d.get(), d->partner_comm, "10.77.0.1");
        // A start that waited for a partner to answer would take longer. With no service there is
        // no entry either, so the descriptor holds nothing it must release.
        EXPECT_LT(steady::now() - started, 1s);
        EXPECT_EQ(d->clksync_type, CLKSYNC_TYPE_NONE);
        EXPECT_EQ(d->clksync_entry, nullptr);
        setup_e2_reply reply;
        clock_selection_e2_estimate(d.get(), &reply);
        EXPECT_EQ(reply.estimate_state, 0);
    }
}

TEST(ClockSelection, TestConnectionCarriesTheClockOnlyWhenBothEndsUseIt) {
    // Only its address is used, to see which pointer ends up in the connection. It never belonged
    // to the service, which is why the descriptor must let go of it before being destroyed.
    partner_entry entry{};
    struct row {
        const char* name;
        u8 type;
        bool with_entry;  // E2's side
        u8 reply_state;
        u8 selection;
    };
    // An entry marks the E2 side. E1 goes by its type alone, while E2 also needs a reply state
    // that reported an estimate: the last two rows differ in nothing but that state, 2 against 0.
    const row rows[] = {
        {"E1WithTheEndpointClock", CLKSYNC_TYPE_ENDPOINT, false, 2, COMM_CLOCK_OWN},
        {"E1WithoutAClock", CLKSYNC_TYPE_NONE, false, 0, COMM_CLOCK_NONE},
        {"E2WhoseAnswerHadAnEstimate", CLKSYNC_TYPE_ENDPOINT, true, 2, COMM_CLOCK_OWN},
        // E1 was told "no estimate" and stamps nothing: E2 must not measure
        // against those stamps once an estimate arrives during the run.
        {"E2WhoseAnswerHadNone", CLKSYNC_TYPE_ENDPOINT, true, 0, COMM_CLOCK_NONE},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        endpoint_ptr d = make_desc();
        d->clksync_type = r.type;
        d->clksync_reply = r.reply_state;
        d->clksync_time = 4242;
        d->clksync_generation = 3;
        d->clksync_entry = r.with_entry ? &entry : nullptr;
        comm_ptr test(comm_create());
        clock_selection_apply(d.get(), test.get());
        EXPECT_EQ(test->clock_selection, r.selection);
        if (r.selection != COMM_CLOCK_NONE) {
            EXPECT_EQ(test->clock_base_time, 4242u);
            EXPECT_EQ(test->clock_generation, 3u);
            EXPECT_EQ(test->clock_partner, r.with_entry ? &entry : nullptr);
        } else {
            EXPECT_EQ(test->clock_partner, nullptr);
        }
        // After a run the connection must not keep the partner pointer or the base time, or a
        // later run could measure with the old values.
        clock_selection_clear(test.get());
        EXPECT_EQ(test->clock_selection, COMM_CLOCK_NONE);
        EXPECT_EQ(test->clock_partner, nullptr);
        EXPECT_EQ(test->clock_base_time, 0u);
        d->clksync_entry = nullptr;  // not the service's: nothing to release
    }
}

TEST(ClockSelection, ADescriptorReleasesItsHoldOnThePartnerOnceWhenDestroyed) {
    if (::geteuid() != 0) GTEST_SKIP() << "the service needs a network namespace (root)";
    service_in_namespace service;
    ASSERT_TRUE(service.ok);
    partner_entry* entry = nullptr;
    in_namespace(service.ns.name, [&] {
        status_ptr s = status_make(STATUS_LOCATION_SERVER);
        contact_desc contact{};
        contact.protocol = PROTOCOL_TCP;
        // Nobody answers there; the start does not wait.
        EXPECT_EQ(clock_service_sync_start("192.0.2.1", 1, &contact, 0, &entry, s.get()), TVN_RC_OKAY);
    });
    // Must be an ASSERT, as the entry is read next. It is still null if the namespace could not be
    // entered, and a failed check inside the lambda does not stop the test.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->useCount, 1u);
    {
        // A setup that failed after its start: the descriptor goes with the hold.
        endpoint_ptr d = make_desc();
        d->clksync_type = CLKSYNC_TYPE_ENDPOINT;
        d->clksync_entry = entry;
        // The explicit release lowers the count from 1 to 0 and clears the pointer, so the
        // destructor that follows finds nothing to release. A second decrement would also upset
        // the final count, which starts from here.
        clock_selection_release(d.get());
        EXPECT_EQ(d->clksync_entry, nullptr);
        EXPECT_EQ(entry->useCount, 0u);
    }
    in_namespace(service.ns.name, [&] {
        status_ptr s = status_make(STATUS_LOCATION_SERVER);
        contact_desc contact{};
        contact.protocol = PROTOCOL_TCP;
        EXPECT_EQ(clock_service_sync_start("192.0.2.1", 1, &contact, 0, &entry, s.get()), TVN_RC_OKAY);
    });
    {
        endpoint_ptr d = make_desc();
        // Only the entry is set and the type is left alone: the pointer by itself is enough for
        // the destructor to release the hold.
        d->clksync_entry = entry;
    }
    EXPECT_EQ(entry->useCount, 0u);
}

}  // namespace
