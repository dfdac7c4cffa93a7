// The report sender against consoles played by the test on loopback sockets:
// report codes per console version, the per-connection allowance, giving up
// on a console, consoles behind firewalls, and reports too large for their
// u16 length.
#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/comm_fixture.h"
#include "common/report_console.h"
#include "engine/report_sender.h"
#include "foundation/event.h"
#include "foundation/marshal.h"
#include "foundation/status_wire.h"

namespace {


dest_ptr make_dest(u16 port, const char* name, u8 console_level, u8 tag_last = 0) {
    dest_ptr d = loopback_report_dest(port, name, console_level);
    for (u32 i = 0; i < REPORT_SENDER_TAG_SIZE; ++i) d->report_tag[i] = static_cast<u8>(0xA0 + i);
    d->report_tag[15] = tag_last;
    return d;
}

// A TCP report buffer holding `records` timing records; record i carries i as its transaction count.
report_desc* make_report(u32 records, u32 first = 0) {
    report_desc* r = report_buffer_create_n(records, PROTOCOL_TCP, 0);
    report_ext_record none{};
    for (u32 i = 0; i < records; ++i) {
        report_buffer_add_timing_record(r, 1000 + i, 65535, 0, first + i, 5);
        report_buffer_add_extended_stats(r, &none);
    }
    return r;
}


// A console-opened report connection as the listener hands it over, from the
// given console address; `far` gets the console's end.
void queue_console_connection(const char* address, fd_guard* far) {
    u16 port = 0;
    fd_guard listener = raw_listener(&port);
    *far = raw_connect(port);
    comm_ptr c = make_tcp();
    c->data_socket = raw_accept(listener.fd).release();
    c->connected = 1;
    c->connect_state = COMM_CONNECT_DONE;
    comm_set_partner(c.get(), address);
    ASSERT_EQ(report_sender_queue_connection(c.release()), TVN_RC_OKAY);
}

// The transaction counts (record i of make_report carries first + i) of the
// reports a console took, in the order they came.
std::vector<u32> counts_of(FakeConsole& console) {
    std::vector<u32> out;
    for (auto& c : console.snapshot())
        for (auto& r : c) out.push_back(marshal_get_u32(r.data() + 20 + 12));
    return out;
}

bool wait_set(event_desc* e, int seconds) {
    return event_wait_timeout(e, static_cast<u32>(seconds) * 1000) == EVENT_WAIT_SIGNALED;
}

class ReportSender : public ::testing::Test {
protected:
    void SetUp() override {
        status = make_status();
        ASSERT_EQ(report_sender_init(status.get()), TVN_RC_OKAY);
    }
    void TearDown() override { report_sender_term(); }
    status_ptr status;
};

// ---------------------------------------------------------------------------

struct code_case {
    u32 kind;
    bool more;
    u8 console_level;
    u8 partner_level;
    bool forwarded;
    u8 code;
};

TEST(ReportCode, FollowsConsoleAndPartnerVersions) {
    const code_case cases[] = {
        // Last report on a connection: one code per kind, whatever the versions.
        {0, false, 40, 40, false, 10}, {1, false, 80, 80, true, 5}, {2, false, 80, 80, false, 11},
        // Timing records with more to follow: answerless from console level 54.
        {0, true, 53, 80, false, 16}, {0, true, 54, 80, false, 69},
        // Final reports from level 73, error reports from level 74.
        {2, true, 72, 80, false, 17}, {2, true, 73, 80, false, 82},
        {1, true, 73, 80, false, 18}, {1, true, 74, 80, false, 83},
        // A forwarded report to an E1 below version 69 uses the old codes even for a new console.
        {0, true, 80, 68, true, 16}, {1, true, 80, 68, true, 18}, {2, true, 80, 68, true, 17},
        {0, true, 80, 69, true, 69}, {2, true, 80, 69, true, 82},
        // An old partner does not matter when nothing is forwarded.
        {0, true, 80, 68, false, 69},
    };
    for (const code_case& c : cases) {
        dest_ptr d = make_dest(1, "code", c.console_level);
        d->partner_level = c.partner_level;
        if (c.forwarded) d->forward_contact->protocol = PROTOCOL_TCP;
        report_desc* r = make_report(1);
        endrep_item_desc* item = report_sender_item_create(d.get(), r);
        item->kind = c.kind;
        u8 code = report_sender_report_code(item, c.more ? bTRUE : bFALSE);
        EXPECT_EQ(code, c.code) << "kind " << c.kind << " more " << c.more << " console " << int(c.console_level)
                                << " partner " << int(c.partner_level) << " forwarded " << c.forwarded;
        EXPECT_EQ(report_sender_code_expects_answer(code) == bTRUE, answered(code));
        report_sender_item_free(item);
    }
}

TEST(ReportTrailer, DependsOnCpuFlagAndConsoleLevel) {
    struct {
        u8 cpu_flag;
        u8 level;
        bytes expected;
    } cases[] = {
        {0, 16, {}},
        {0, 17, {0, 2}},
        {1, 16, {0, 8, 1, 2, 0x00, 0x00, 0x1F, 0x40}},
    };
    for (auto& c : cases) {
        dest_ptr d = make_dest(1, "t", c.level);
        u8 buffer[32] = {};
        u32 offset = 20;
        ASSERT_TRUE(report_sender_put_trailer(d.get(), buffer, sizeof buffer, &offset, c.cpu_flag, 8000, 2));
        EXPECT_EQ(bytes(buffer + 20, buffer + offset), c.expected);
    }
    // No room: nothing written, the offset unchanged.
    dest_ptr d = make_dest(1, "t", 80);
    u8 small[24] = {};
    u32 offset = 20;
    EXPECT_FALSE(report_sender_put_trailer(d.get(), small, sizeof small, &offset, 1, 1, 1));
    EXPECT_EQ(offset, 20u);
}

TEST(ForwardRecord, CarriesTheTailOnlyForNewPartnersAndFitsLongestFields) {
    dest_ptr d = make_dest(1, "run-7", 80);
    d->forward_contact->protocol = PROTOCOL_TCP;
    contact_copy_text(d->forward_contact->partner, sizeof d->forward_contact->partner, "10.0.0.9");
    contact_copy_text(d->forward_contact->server_program, sizeof d->forward_contact->server_program, "10115");
    d->firewall = REPORT_SENDER_FIREWALL_USE;

    u8 buffer[REPORT_SENDER_REPLY_BUFFER_SIZE];
    u32 length = 0;
    d->partner_level = 68;
    endrep_item_desc* item = report_sender_item_create(d.get(), make_report(1));
    ASSERT_TRUE(report_sender_build_forward_record(item, buffer, sizeof buffer, 1, 0, &length));
    // 6 head bytes, "10.0.0.9" (11), "" (3), "10115" (8), name field 2 + 6.
    EXPECT_EQ(length, 6u + 11 + 3 + 8 + 8);
    EXPECT_EQ(marshal_get_u16(buffer), length);
    EXPECT_EQ(buffer[2], 38);
    EXPECT_EQ(buffer[4], 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + length - 6)), "run-7");
    report_sender_item_free(item);

    d->partner_level = 69;
    item = report_sender_item_create(d.get(), make_report(1));
    ASSERT_TRUE(report_sender_build_forward_record(item, buffer, sizeof buffer, 1, 0, &length));
    EXPECT_EQ(length, 36u + 3);
    EXPECT_EQ(bytes(buffer + 36, buffer + 39), (bytes{12, 0, 80}));
    report_sender_item_free(item);

    // Every field at its longest still fits the sender's buffer, and a buffer too
    // small is refused rather than overrun.
    std::string longest(64, 'x');
    contact_copy_text(d->forward_contact->partner, sizeof d->forward_contact->partner, longest.c_str());
    contact_copy_text(d->forward_contact->service_quality.text, sizeof d->forward_contact->service_quality.text,
                      std::string(67, 'q').c_str());
    contact_copy_text(d->forward_contact->server_program, sizeof d->forward_contact->server_program,
                      longest.c_str());
    std::memset(d->name, 'n', sizeof d->name - 1);
    d->name[sizeof d->name - 1] = '\0';
    d->name_length = sizeof d->name;
    d->socks_flag = 1;
    contact_copy_text(d->socks_text, sizeof d->socks_text, longest.c_str());
    item = report_sender_item_create(d.get(), make_report(1));
    ASSERT_TRUE(report_sender_build_forward_record(item, buffer, sizeof buffer, 0, 1, &length));
    EXPECT_GT(length, 400u);
    EXPECT_EQ(marshal_get_u16(buffer), length);
    u8 small[400];
    EXPECT_FALSE(report_sender_build_forward_record(item, small, sizeof small, 0, 1, &length));
    report_sender_item_free(item);
}

// ---------------------------------------------------------------------------

TEST_F(ReportSender, SendsAtMost501ReportsOnOneConnection) {
    FakeConsole console;
    dest_ptr d = make_dest(console.port, "allowance", 60);
    report_sender_hold(bTRUE);
    for (u32 i = 0; i < 600; ++i) ASSERT_EQ(report_sender_queue_report(d.get(), make_report(1, i), status.get()), TVN_RC_OKAY);
    report_sender_hold(bFALSE);
    ASSERT_TRUE(console.wait_reports(600, 60));
    auto conns = console.snapshot();
    ASSERT_EQ(conns.size(), 2u);
    ASSERT_EQ(conns[0].size(), 501u);
    ASSERT_EQ(conns[1].size(), 99u);
    u32 expected = 0;
    for (auto& c : conns) {
        for (size_t i = 0; i < c.size(); ++i) {
            const bytes& r = c[i];
            EXPECT_EQ(r[2], i + 1 == c.size() ? 10 : 69) << "report " << expected;
            EXPECT_EQ(r[3], static_cast<u8>(expected));  // sequence
            EXPECT_EQ(r[4], 0xA0);                       // tag
            EXPECT_EQ(marshal_get_u32(r.data() + 20 + 12), expected);  // in order, none lost
            ++expected;
        }
    }
}

TEST_F(ReportSender, OlderConsoleAnswersEveryReport) {
    FakeConsole console;
    dest_ptr d = make_dest(console.port, "older", 53);
    report_sender_hold(bTRUE);
    for (u32 i = 0; i < 3; ++i) ASSERT_EQ(report_sender_queue_report(d.get(), make_report(1, i), status.get()), TVN_RC_OKAY);
    ASSERT_EQ(report_sender_queue_final_report(d.get(), 4321, 1, 7, 1, make_report(1), status.get()), TVN_RC_OKAY);
    report_sender_hold(bFALSE);
    ASSERT_TRUE(console.wait_reports(4));
    auto conns = console.snapshot();
    ASSERT_EQ(conns.size(), 1u);
    ASSERT_EQ(conns[0].size(), 4u);
    EXPECT_EQ(conns[0][0][2], 16);
    EXPECT_EQ(conns[0][2][2], 16);
    const bytes& final_report = conns[0][3];
    EXPECT_EQ(final_report[2], 11);
    ASSERT_EQ(final_report.size(), 20u + 4 + 8);
    EXPECT_EQ(marshal_get_u32(final_report.data() + 20), 4321u);
    EXPECT_EQ(bytes(final_report.begin() + 24, final_report.begin() + 28), (bytes{0, 8, 1, 1}));
    EXPECT_EQ(marshal_get_u32(final_report.data() + 28), 7u);
}

TEST_F(ReportSender, ErrorReportCarriesTheFailure) {
    FakeConsole console;
    dest_ptr d = make_dest(console.port, "error", 80);
    status_ptr failure = make_status();
    status_set(failure.get(), TVN_RC_COMM_FAILURE, MSG_COMM_TIMEOUT, "test.cpp r1", 12, "%m", 5471u);
    ASSERT_EQ(report_sender_queue_error_report(d.get(), 0, 0, 2, report_buffer_create_n(100, PROTOCOL_TCP, 0), failure.get()),
              TVN_RC_OKAY);
    ASSERT_TRUE(console.wait_reports(1));
    const bytes r = console.snapshot()[0][0];
    EXPECT_EQ(r[2], 5);
    EXPECT_EQ(bytes(r.begin() + 20, r.begin() + 22), (bytes{0, 2}));
    status_ptr read = make_status();
    u32 used = 0;
    ASSERT_EQ(status_wire_from_buffer(read.get(), r.data() + 22, static_cast<u32>(r.size() - 22), &used), TVN_RC_OKAY);
    EXPECT_EQ(read->return_code, TVN_RC_COMM_FAILURE);
    EXPECT_EQ(read->primary.index, MSG_COMM_TIMEOUT);
    EXPECT_EQ(used, r.size() - 22);
}

// A console that keeps answering one pair's reports with an error: the sender
// gives up on that pair only. The other pair of the same console, whose tag
// agrees in the words the drop compares, is neither dropped nor stopped.
TEST_F(ReportSender, GivingUpEndsOnlyTheFailingPair) {
    FakeConsole console;
    console.answer = [](const bytes& r) { return r[19] == 1 ? u8{5} : u8{8}; };
    report_sender_set_retry_timing(300, 50);
    event_ptr stop_a(event_create_named("endrep.test.pairA"));
    event_ptr stop_b(event_create_named("endrep.test.pairB"));
    dest_ptr a = make_dest(console.port, "endrep.test.pairA", 53, 1);
    dest_ptr b = make_dest(console.port, "endrep.test.pairB", 53, 2);
    report_sender_hold(bTRUE);
    ASSERT_EQ(report_sender_queue_report(a.get(), make_report(1, 100), status.get()), TVN_RC_OKAY);
    ASSERT_EQ(report_sender_queue_report(b.get(), make_report(1, 200), status.get()), TVN_RC_OKAY);
    ASSERT_EQ(report_sender_queue_report(a.get(), make_report(1, 101), status.get()), TVN_RC_OKAY);
    ASSERT_EQ(report_sender_queue_report(b.get(), make_report(1, 201), status.get()), TVN_RC_OKAY);
    report_sender_hold(bFALSE);
    ASSERT_TRUE(wait_set(stop_a.get(), 20));
    ASSERT_TRUE(console.wait_reports(1));
    // Let the sender finish what is left.
    for (int i = 0; i < 200; ++i) {
        size_t b_reports = 0;
        for (auto& c : console.snapshot())
            for (auto& r : c) b_reports += r[19] == 2;
        if (b_reports == 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<u32> a_sent, b_sent;
    for (auto& c : console.snapshot())
        for (auto& r : c) (r[19] == 1 ? a_sent : b_sent).push_back(marshal_get_u32(r.data() + 32));
    EXPECT_EQ(b_sent, (std::vector<u32>{200, 201}));
    // Pair A's second report was dropped with the first: only record 100 was tried.
    for (u32 v : a_sent) EXPECT_EQ(v, 100u);
    EXPECT_GE(a_sent.size(), 2u);  // the immediate second attempt at least
    EXPECT_FALSE(event_is_set(stop_b.get()));
}

TEST_F(ReportSender, RefusedConsoleIsGivenUpWithoutWaitingOutTheRetries) {
    u16 closed = free_port();
    event_ptr stop(event_create_named("endrep.test.refused"));
    dest_ptr d = make_dest(closed, "endrep.test.refused", 80);
    ASSERT_EQ(report_sender_queue_report(d.get(), make_report(1), status.get()), TVN_RC_OKAY);
    // The retries would last 130 s; a refusal ends them at the first decision
    // (the connection layer itself retries a refused connect for some seconds).
    EXPECT_TRUE(wait_set(stop.get(), 60));
}

// One console behind a firewall, one not: each console's reports go its own
// way, whichever mode the last setup chose for the endpoint.
TEST_F(ReportSender, EachConsoleKeepsItsOwnFirewallMode) {
    FakeConsole direct;
    dest_ptr plain = make_dest(direct.port, "plain", 80);
    dest_ptr walled = make_dest(free_port(), "walled", 80);
    walled->firewall = REPORT_SENDER_FIREWALL_USE;
    report_sender_set_firewall_mode(REPORT_SENDER_FIREWALL_USE);

    // The console behind the firewall opens two report connections; the older is superseded.
    u16 port = 0;
    fd_guard listener = raw_listener(&port);
    fd_guard older_far = raw_connect(port);
    fd_guard newer_far = raw_connect(port);
    std::vector<fd_guard> near;
    for (int i = 0; i < 2; ++i) near.push_back(raw_accept(listener.fd));
    for (auto& fd : near) {
        comm_ptr c = make_tcp();
        c->data_socket = fd.release();
        c->connected = 1;
        c->connect_state = COMM_CONNECT_DONE;
        comm_set_partner(c.get(), "127.0.0.1");
        ASSERT_EQ(report_sender_queue_connection(c.release()), TVN_RC_OKAY);
    }

    ASSERT_EQ(report_sender_queue_report(plain.get(), make_report(1, 1), status.get()), TVN_RC_OKAY);
    ASSERT_TRUE(direct.wait_reports(1));
    EXPECT_EQ(direct.snapshot()[0][0][2], 10);

    ASSERT_EQ(report_sender_queue_report(walled.get(), make_report(1, 2), status.get()), TVN_RC_OKAY);
    bytes superseded = read_record(older_far.fd);
    ASSERT_EQ(superseded.size(), 3u);
    EXPECT_EQ(superseded[2], 11);
    bytes accepted = read_record(newer_far.fd);
    ASSERT_EQ(accepted.size(), 3u);
    EXPECT_EQ(accepted[2], 8);
    bytes report = read_record(newer_far.fd);
    ASSERT_EQ(report.size(), 20u + 22);
    EXPECT_EQ(report[2], 69);  // the connection stays open for more
    EXPECT_EQ(marshal_get_u32(report.data() + 32), 2u);
    newer_far = fd_guard();  // the console closes when the sender leaves it

    // The direct console still gets its reports by direct connect.
    ASSERT_EQ(report_sender_queue_report(plain.get(), make_report(1, 3), status.get()), TVN_RC_OKAY);
    ASSERT_TRUE(direct.wait_reports(2));
    EXPECT_EQ(direct.snapshot().size(), 2u);
}

// Extended statistics can make a batch larger than a u16 can say; it goes out
// as several reports, each with its true length, no record cut or lost.
TEST_F(ReportSender, SplitsReportsLargerThanTheirLength) {
    FakeConsole console;
    dest_ptr d = make_dest(console.port, "large", 80);
    const u32 flags = EXTENDED_STATS_JITTER | EXTENDED_STATS_LOSS | EXTENDED_STATS_THRESHOLD | EXTENDED_STATS_DELAY;
    report_desc* r = report_buffer_create(REPORT_MODE_BATCH, PROTOCOL_UDP, flags);
    ASSERT_NE(r, nullptr);
    report_ext_record ext{};
    ext.word[0] = flags;
    const u32 counters[6] = {1, 2, 3, 4, 5, 6};
    for (u32 i = 0; i < 500; ++i) {
        report_buffer_add_timing_record(r, i, 1, 2, i, 4);
        report_buffer_add_datagram_stats(r, counters);
        report_buffer_add_extended_stats(r, &ext);
    }
    ASSERT_GT(r->offset, 65535u);
    const u32 record_size = (r->offset - 20) / 500;
    ASSERT_EQ(report_sender_queue_report(d.get(), r, status.get()), TVN_RC_OKAY);
    ASSERT_TRUE(console.wait_reports(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto conns = console.snapshot();
    u32 next = 0;
    u32 reports = 0;
    for (auto& c : conns)
        for (auto& rep : c) {
            ++reports;
            ASSERT_EQ(marshal_get_u16(rep.data()), rep.size());
            ASSERT_EQ((rep.size() - 20) % record_size, 0u);
            for (size_t at = 20; at < rep.size(); at += record_size) EXPECT_EQ(marshal_get_u32(rep.data() + at + 12), next++);
        }
    EXPECT_EQ(reports, 2u);
    EXPECT_EQ(next, 500u);
}

}  // namespace

namespace {

// A console that answers nothing until the test lets it.
struct StalledConsole : FakeConsole {
    event_ptr go{event_create()};
    StalledConsole() {
        answer = [this](const bytes&) {
            event_wait_timeout(go.get(), 60000);
            return u8{8};
        };
    }
    ~StalledConsole() { event_set(go.get()); }
};

// One console that takes no reports does not hold up another's: each has its
// own lane.
TEST_F(ReportSender, StalledConsoleHoldsUpOnlyItsOwnReports) {
    StalledConsole stalled;
    FakeConsole quick;
    dest_ptr a = make_dest(stalled.port, "stalled", 53);
    dest_ptr b = make_dest(quick.port, "quick", 53);
    for (u32 i = 0; i < 3; ++i) ASSERT_EQ(report_sender_queue_report(a.get(), make_report(1, i), status.get()), TVN_RC_OKAY);
    ASSERT_TRUE(stalled.wait_reports(1));
    for (u32 i = 0; i < 3; ++i) ASSERT_EQ(report_sender_queue_report(b.get(), make_report(1, 10 + i), status.get()), TVN_RC_OKAY);
    EXPECT_TRUE(quick.wait_reports(3));
    EXPECT_EQ(counts_of(quick), (std::vector<u32>{10, 11, 12}));
    event_set(stalled.go.get());
    ASSERT_TRUE(stalled.wait_reports(3));
    EXPECT_EQ(counts_of(stalled), (std::vector<u32>{0, 1, 2}));
}

// More consoles than lanes: every console still gets all of its reports, in
// its own order, and the channel holds nothing afterwards.
TEST_F(ReportSender, ConsolesBeyondTheLanePoolWaitTheirTurnInOrder) {
    constexpr u32 consoles = 6, per_console = 40;
    report_sender_set_limits(2, REPORT_SENDER_QUEUE_BUDGET);
    std::vector<std::unique_ptr<FakeConsole>> fakes;
    std::vector<dest_ptr> dests;
    for (u32 c = 0; c < consoles; ++c) {
        fakes.push_back(std::make_unique<FakeConsole>());
        dests.push_back(make_dest(fakes.back()->port, ("pool" + std::to_string(c)).c_str(), 60));
    }
    report_sender_hold(bTRUE);
    for (u32 i = 0; i < per_console; ++i)
        for (u32 c = 0; c < consoles; ++c)
            ASSERT_EQ(report_sender_queue_report(dests[c].get(), make_report(1, i), status.get()), TVN_RC_OKAY);
    EXPECT_LE(report_sender_get_figures().lanes, 2u);
    report_sender_hold(bFALSE);
    std::vector<u32> expected;
    for (u32 i = 0; i < per_console; ++i) expected.push_back(i);
    for (u32 c = 0; c < consoles; ++c) {
        ASSERT_TRUE(fakes[c]->wait_reports(per_console)) << c;
        EXPECT_EQ(counts_of(*fakes[c]), expected) << c;
        EXPECT_LE(report_sender_get_figures().lanes, 2u);
    }
    for (int i = 0; i < 250 && report_sender_get_figures().consoles != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    report_sender_figures f = report_sender_get_figures();
    EXPECT_EQ(f.consoles, 0u);
    EXPECT_EQ(f.queued_bytes, 0u);
}

// A console over its share of the budget makes its pairs wait for room (or
// for their stop); nothing queued is lost meanwhile.
TEST_F(ReportSender, PairsOfAConsoleOverItsShareWaitForRoom) {
    report_sender_set_limits(REPORT_SENDER_MAX_LANES, 300 * 1024);
    StalledConsole stalled;
    dest_ptr d = make_dest(stalled.port, "endrep.test.room", 53);
    constexpr u32 reports = 60;  // some 11 KiB each: over the share
    for (u32 i = 0; i < reports; ++i)
        ASSERT_EQ(report_sender_queue_report(d.get(), make_report(500, i * 500), status.get()), TVN_RC_OKAY);
    EXPECT_GT(report_sender_get_figures().queued_bytes, 300u * 1024);

    event_ptr stop(event_create());
    event_set(stop.get());
    report_sender_wait_for_room(d.get(), stop.get());  // a stopped pair never waits

    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        report_sender_wait_for_room(d.get(), nullptr);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(returned);
    event_set(stalled.go.get());
    waiter.join();
    EXPECT_TRUE(returned);
    ASSERT_TRUE(stalled.wait_reports(reports, 60));
    std::vector<u32> counts = counts_of(stalled);
    for (u32 i = 0; i < reports; ++i) EXPECT_EQ(counts[i], i * 500);
}

// Two consoles behind firewalls: each one's reports go only on the
// connection that came from its own address.
TEST_F(ReportSender, ConsoleConnectionsCarryOnlyTheirOwnConsolesReports) {
    dest_ptr a = make_dest(free_port(), "walled-a", 80);
    dest_ptr b = make_dest(free_port(), "walled-b", 80);
    contact_copy_text(b->console_contact->partner, sizeof b->console_contact->partner, "127.0.0.2");
    a->firewall = b->firewall = REPORT_SENDER_FIREWALL_USE;

    fd_guard from_b;
    queue_console_connection("127.0.0.2", &from_b);
    ASSERT_EQ(report_sender_queue_report(a.get(), make_report(1, 1), status.get()), TVN_RC_OKAY);
    ASSERT_EQ(report_sender_queue_report(b.get(), make_report(1, 2), status.get()), TVN_RC_OKAY);
    EXPECT_EQ(read_record(from_b.fd), (bytes{0, 3, 8}));
    bytes report = read_record(from_b.fd);
    ASSERT_EQ(report.size(), 42u);
    EXPECT_EQ(marshal_get_u32(report.data() + 32), 2u);

    // A's report waited for A's own connection.
    fd_guard from_a;
    queue_console_connection("127.0.0.1", &from_a);
    EXPECT_EQ(read_record(from_a.fd), (bytes{0, 3, 8}));
    report = read_record(from_a.fd);
    ASSERT_EQ(report.size(), 42u);
    EXPECT_EQ(marshal_get_u32(report.data() + 32), 1u);
}

// A console-opened connection that no console's reports want is let go once
// the give-up time has passed, so that such connections cannot pile up.
TEST_F(ReportSender, UnwantedConsoleConnectionsAreLetGo) {
    report_sender_set_retry_timing(200, 50);
    fd_guard first, second;
    queue_console_connection("127.0.0.9", &first);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    queue_console_connection("127.0.0.9", &second);
    EXPECT_EQ(read_record(first.fd), (bytes{0, 3, 11}));
    EXPECT_EQ(read_record(first.fd), bytes{});  // closed
    EXPECT_EQ(report_sender_get_figures().connections, 1u);
}

}  // namespace

namespace {

// An E1 played by the test: takes forwarded reports (a COMMAND_REPORT_FORWARD
// header, then the report) on each connection on a thread of its own, and
// answers each one, except that the reports for the console at `stalled_for`
// get their answers only once `go` is set.
struct FakeForwardTarget {
    u16 port = 0;
    fd_guard listener{raw_listener(&port)};
    std::string stalled_for;
    event_ptr go{event_create()};
    std::mutex lock;
    std::vector<std::string> consoles;  // the console of each report taken, in order
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::thread acceptor{[this] { accept_all(); }};

    ~FakeForwardTarget() {
        event_set(go.get());
        stop = true;
        acceptor.join();
        for (auto& t : threads) t.join();
    }
    void accept_all() {
        while (!stop) {
            pollfd p{listener.fd, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) threads.emplace_back([this, fd] { serve(fd_guard(fd)); });
        }
    }
    void serve(fd_guard c) {
        for (;;) {
            bytes header = read_record(c.fd);
            if (header.size() < 9) return;
            bytes report = read_record(c.fd);
            if (report.empty()) return;
            const u32 text = marshal_get_u16(header.data() + 6) - 3;
            std::string console(reinterpret_cast<const char*>(header.data() + 8), text);
            if (console == stalled_for) event_wait_timeout(go.get(), 60000);
            {
                std::lock_guard<std::mutex> g(lock);
                consoles.push_back(console);
            }
            send_code(c.fd, 8);
        }
    }
    size_t count_for(const std::string& console) {
        std::lock_guard<std::mutex> g(lock);
        return static_cast<size_t>(std::count(consoles.begin(), consoles.end(), console));
    }
};

// At an E2 the reports of two consoles go to one E1; the forwarded reports of
// a console that E1 holds up hold up no other console's.
TEST_F(ReportSender, ForwardedReportsOfOneConsoleWaitApartFromAnothers) {
    FakeForwardTarget e1;
    e1.stalled_for = "10.0.0.1";
    auto forwarding = [&](const char* console, const char* name) {
        dest_ptr d = make_dest(e1.port, name, 80);
        d->partner_level = 68;  // an older E1 answers every forwarded report
        d->forward_contact->protocol = PROTOCOL_TCP;
        contact_copy_text(d->forward_contact->partner, sizeof d->forward_contact->partner, console);
        return d;
    };
    dest_ptr a = forwarding("10.0.0.1", "fwd-a");
    dest_ptr b = forwarding("10.0.0.2", "fwd-b");
    for (u32 i = 0; i < 2; ++i) ASSERT_EQ(report_sender_queue_report(a.get(), make_report(1, i), status.get()), TVN_RC_OKAY);
    for (u32 i = 0; i < 2; ++i) ASSERT_EQ(report_sender_queue_report(b.get(), make_report(1, i), status.get()), TVN_RC_OKAY);
    for (int i = 0; i < 500 && e1.count_for("10.0.0.2") < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(e1.count_for("10.0.0.2"), 2u);
    EXPECT_EQ(e1.count_for("10.0.0.1"), 0u);
    event_set(e1.go.get());
    for (int i = 0; i < 500 && e1.count_for("10.0.0.1") < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(e1.count_for("10.0.0.1"), 2u);
}

}  // namespace
