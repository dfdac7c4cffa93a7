// Report forwarding at E1: the test plays the E2 on one end of a loopback
// connection and the console on a listener of its own.
#include <thread>

#include "comm/comm_fixture.h"
#include "comm/test_data.h"
#include "common/report_console.h"
#include "endpoint/command_context.h"
#include "endpoint/report_forward.h"
#include "engine/report_sender.h"
#include "foundation/event.h"
#include "foundation/marshal.h"

namespace {


// The console of a pair as E1's setup knows it.
dest_ptr console_dest(u16 port) {
    dest_ptr d(report_sender_destination_create());
    d->console_contact->protocol = PROTOCOL_TCP;
    contact_copy_text(d->console_contact->partner, sizeof d->console_contact->partner, "127.0.0.1");
    contact_copy_text(d->console_contact->server_program, sizeof d->console_contact->server_program,
                      std::to_string(port).c_str());
    d->console_level = 80;
    return d;
}

// A header record as an E2 writes it, naming `claimed_port` as the console.
bytes forward_header(const char* run_name, u32 kind, u8 more, u16 claimed_port) {
    dest_ptr e2(report_sender_destination_create());
    e2->forward_contact->protocol = PROTOCOL_TCP;
    contact_copy_text(e2->forward_contact->partner, sizeof e2->forward_contact->partner, "127.0.0.1");
    contact_copy_text(e2->forward_contact->server_program, sizeof e2->forward_contact->server_program,
                      std::to_string(claimed_port).c_str());
    std::snprintf(e2->name, sizeof e2->name, "%s", run_name);
    e2->name_length = static_cast<u32>(std::strlen(run_name)) + 1;
    e2->partner_level = 69;
    e2->console_level = 80;
    e2->report_mode = REPORT_MODE_FORWARDED;
    endrep_item_desc* item = report_sender_item_create(e2.get(), report_buffer_create_n(1, PROTOCOL_TCP, 0));
    item->kind = kind;
    u8 buffer[REPORT_SENDER_REPLY_BUFFER_SIZE];
    u32 length = 0;
    EXPECT_TRUE(report_sender_build_forward_record(item, buffer, sizeof buffer, more, 1, &length));
    report_sender_item_free(item);
    return bytes(buffer, buffer + length);
}

// A report of one timing record, its header stamped by the E2.
bytes e2_report(u32 transactions) {
    bytes r(42, 0);
    marshal_put_u16(42, r.data());
    r[3] = 7;
    for (int i = 4; i < 20; ++i) r[i] = static_cast<u8>(0x50 + i);
    marshal_put_u32(transactions, r.data() + 32);
    marshal_put_u16(2, r.data() + 40);
    return r;
}

// Runs the handler on E1's end of a connection whose first record is `first`;
// the far end is handed back for the test to play the E2.
struct Forwarding {
    fd_guard far;
    std::thread handler;
    explicit Forwarding(const bytes& first) {
        u16 port = 0;
        fd_guard listener = raw_listener(&port);
        far = raw_connect(port);
        fd_guard near = raw_accept(listener.fd);
        comm_ptr c = make_tcp();
        c->data_socket = near.release();
        c->connected = 1;
        c->connect_state = COMM_CONNECT_DONE;
        comm_set_partner(c.get(), "127.0.0.1");
        endpoint_desc* desc = command_context_create();
        command_context_set_console_comm(desc, c.release());
        u8* record = static_cast<u8*>(test_data_alloc_buffer(5000));
        std::memcpy(record, first.data(), first.size());
        command_context_set_record(desc, &record, 5000);
        desc->record_length = static_cast<u32>(first.size());
        handler = std::thread([desc] {
            report_forward_handle(desc);
            command_context_destroy(desc);
        });
    }
    ~Forwarding() {
        far = fd_guard();
        handler.join();
    }
};

class ReportForward : public ::testing::Test {
protected:
    void SetUp() override {
        status = make_status();
        ASSERT_EQ(report_sender_init(status.get()), TVN_RC_OKAY);
    }
    void TearDown() override {
        report_forward_clear();
        report_sender_term();
    }
    status_ptr status;
};

TEST_F(ReportForward, AcceptsOnlyThePairsPartnerAndDeliversToThePairsConsole) {
    struct {
        const char* header_name;
        const char* registered_partner;
        u8 answer;
        bool delivered;
    } cases[] = {
        {"rf.pair", "127.0.0.1", 8, true},
        {"rf.other", "127.0.0.1", 5, false},  // a run name this endpoint does not run
        {"rf.pair", "10.1.2.3", 5, false},    // the sender is not the pair's partner
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.header_name) + " from a partner registered as " + c.registered_partner);
        FakeConsole console;   // the pair's console
        FakeConsole claimed;   // the console that the header names
        event_ptr stop(event_create_named("rf.pair"));
        dest_ptr dest = console_dest(console.port);
        ASSERT_EQ(report_forward_register_pair("rf.pair", c.registered_partner, dest.get(), status.get()), TVN_RC_OKAY);
        {
            // An error report: accepted, it ends the pair (no counter holds it open).
            Forwarding f(forward_header(c.header_name, REPORT_SENDER_KIND_ERROR, 0, claimed.port));
            // The report follows only where E1 waits for it; a refused header is
            // answered at once.
            bytes report = e2_report(41);
            if (c.delivered) write_all(f.far.fd, report.data(), report.size());
            bytes answer = read_record(f.far.fd);
            ASSERT_EQ(answer.size(), 3u);
            EXPECT_EQ(answer[2], c.answer);
        }
        EXPECT_EQ(console.wait_reports(1, c.delivered ? 20 : 1), c.delivered);
        EXPECT_EQ(event_is_set(stop.get()) == bTRUE, c.delivered);
        EXPECT_EQ(claimed.report_count(), 0u);
        if (c.delivered) {
            bytes got = console.snapshot()[0][0];
            bytes sent = e2_report(41);
            EXPECT_EQ(got[2], 5);  // an error report, the last on its connection
            EXPECT_EQ(bytes(got.begin() + 3, got.end()), bytes(sent.begin() + 3, sent.end()));  // E2's stamp kept
        }
        report_forward_clear();
    }
}

TEST_F(ReportForward, AnswersEachReportOfASeries) {
    FakeConsole console;
    dest_ptr dest = console_dest(console.port);
    ASSERT_EQ(report_forward_register_pair("rf.series", "127.0.0.1", dest.get(), status.get()), TVN_RC_OKAY);
    Forwarding f(forward_header("rf.series", REPORT_SENDER_KIND_RECORDS, 1, 1));
    bytes r1 = e2_report(1);
    write_all(f.far.fd, r1.data(), r1.size());
    EXPECT_EQ(read_record(f.far.fd), (bytes{0, 3, 8}));
    bytes h2 = forward_header("rf.series", REPORT_SENDER_KIND_FINAL, 0, 1);
    bytes r2 = e2_report(2);
    write_all(f.far.fd, h2.data(), h2.size());
    write_all(f.far.fd, r2.data(), r2.size());
    EXPECT_EQ(read_record(f.far.fd), (bytes{0, 3, 8}));
    EXPECT_TRUE(read_record(f.far.fd).empty());  // then E1 disconnects
    ASSERT_TRUE(console.wait_reports(2));
}

TEST_F(ReportForward, RefusesMalformedHeaders) {
    FakeConsole console;
    dest_ptr dest = console_dest(console.port);
    ASSERT_EQ(report_forward_register_pair("rf.bad", "127.0.0.1", dest.get(), status.get()), TVN_RC_OKAY);
    bytes good = forward_header("rf.bad", REPORT_SENDER_KIND_RECORDS, 0, 1);
    bytes cut(good.begin(), good.begin() + 12);  // ends inside the console address
    marshal_put_u16(12, cut.data());
    bytes firewall = good;  // a byte after the run name that is neither SOCKS nor firewall
    firewall[firewall.size() - 3] = 13;
    bytes trailing = good;  // more bytes than the fields
    trailing.push_back(0);
    trailing.push_back(0);
    marshal_put_u16(static_cast<u32>(trailing.size()), trailing.data());
    bytes tiny = {0, 8, 38, 0, 0, 2, 0, 3};
    for (const bytes& header : {cut, firewall, trailing, tiny}) {
        Forwarding f(header);
        EXPECT_EQ(read_record(f.far.fd), (bytes{0, 3, 5}));
    }
    EXPECT_FALSE(console.wait_reports(1, 1));
}

}  // namespace
