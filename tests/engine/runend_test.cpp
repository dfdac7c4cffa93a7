// The closing sequence of a run: the final report with the CPU average, the
// error report after a failure, the release of an E2 still waiting in its
// accept, a stream that ends with its data, 802.11 values in the records, and
// the pair leaving the pairs list.
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "common/report_console.h"
#include "endpoint/command_context.h"
#include "endpoint/pair_run.h"
#include "endpoint/pairs_list.h"
#include "engine/cpu_sampling.h"
#include "engine/report_sender.h"
#include "engine/stats_monitor.h"
#include "engine/wlan.h"
#include "foundation/event.h"
#include "foundation/marshal.h"
#include "foundation/process_info.h"
#include "interpreter_fixture.h"

namespace {

// What the pairs list was asked to remove.
struct removal {
    u32 correlator;
    std::string suffix;
    u32 role;
};
std::mutex g_removed_lock;
std::vector<removal> g_removed;
bool record_removal(u32 correlator, const char* suffix, u32 role) {
    std::lock_guard<std::mutex> g(g_removed_lock);
    g_removed.push_back({correlator, suffix, role});
    return true;
}

std::vector<u32> g_flushes;  // the role flag of each flush

class RunEnd : public Interpreter {
protected:
    void SetUp() override {
        Interpreter::SetUp();
        status_desc* st = status_create();
        EXPECT_EQ(process_info_init(), TVN_RC_OKAY);
        ASSERT_EQ(stats_monitor_init(st), TVN_RC_OKAY);
        ASSERT_EQ(cpu_sampling_init(st), TVN_RC_OKAY);
        status_destroy(st);
        std::lock_guard<std::mutex> g(g_removed_lock);
        g_removed.clear();
        interpreter_set_pair_remover(record_removal);
    }
    void TearDown() override {
        interpreter_set_pair_remover(nullptr);
        cpu_sampling_term();
        stats_monitor_term();
        wlan_set_wireless_path(nullptr);
        wlan_set_bssid_source(nullptr);
        Interpreter::TearDown();
    }
};

}  // namespace

TEST_F(RunEnd, FinalReportCarriesTheCpuAverageWithOrWithoutTiming) {
    for (bool timing : {true, false}) {
        side e1;
        script_builder b;
        b.op(OPCODE_CPU_SAMPLING);
        if (timing) b.op(OPCODE_START_TIMER).op(OPCODE_END_TIMER);
        e1.load(b.done(), EXECUTE_TYPE_E1);
        interp_target(e1, interp_free_port());
        EXPECT_EQ(e1.run(), TVN_RC_OKAY);
        EXPECT_EQ(e1.reports.finals, 1) << "timing " << timing;
        EXPECT_EQ(e1.reports.errors, 0);
        EXPECT_EQ(e1.reports.cpu_flag, 1);
        // No sample came in so short a run: the average says so.
        EXPECT_EQ(e1.reports.cpu_average, CPU_SAMPLING_NO_AVERAGE);
        EXPECT_EQ(e1.pair.code->cpu_sampling, nullptr);  // the id is gone with the run
    }
}

TEST_F(RunEnd, FailedRunSendsItsRecordsThenAnErrorReport) {
    // E1 goes away after three of E2's five records.
    pair_sides p(script_builder().op(OPCODE_CONNECT).send(300, 100, 1).op(OPCODE_DISCONNECT).done(),
                 script_builder().op(OPCODE_CPU_SAMPLING).op(OPCODE_ACCEPT).op1(OPCODE_LOOP, 5)
                     .op(OPCODE_START_TIMER).receive(100, 0).op(OPCODE_END_TIMER).op(OPCODE_END_LOOP).done());
    run_pair(p.e1, p.e2);
    EXPECT_EQ(p.e1.rc, TVN_RC_OKAY);
    // The failure reached the console in the error report, so the run itself
    // answers with the queueing's result; its status keeps the failure.
    EXPECT_EQ(p.e2.rc, TVN_RC_OKAY);
    EXPECT_NE(p.e2.status->return_code, TVN_RC_OKAY);
    EXPECT_EQ(p.e2.reports.errors, 1);
    EXPECT_EQ(p.e2.reports.finals, 0);
    EXPECT_EQ(p.e2.reports.error_rc, static_cast<u32>(p.e2.status->return_code));
    EXPECT_EQ(p.e2.reports.cpu_flag, 1);
    auto records = p.e2.reports.all_records();
    ASSERT_EQ(records.size(), 3u);
    for (const timing_record& t : records) EXPECT_EQ(t.bytes_received, 100u);
}

TEST_F(RunEnd, E1StoppedBeforeItConnectsReleasesTheWaitingE2) {
    for (bool shared : {false, true}) {
        side e1, e2;
        const u16 port = interp_free_port();
        // E2 would wait far longer than the test for a partner that never comes.
        // The stop cuts the pause short; the loop's end then finishes the run.
        e1.load(script_builder().op1(OPCODE_LOOP, 1).op1(OPCODE_SLEEP, 60000).op(OPCODE_END_LOOP)
                    .op1(OPCODE_CONNECT_PORT, port).send(100, 100, 1)
                    .op(OPCODE_DISCONNECT).done(),
                EXECUTE_TYPE_E1);
        e2.load(script_builder().op1(OPCODE_ACCEPT_PORT, port).receive(100, 0).done(), EXECUTE_TYPE_E2);
        e2.pair.code->accept_budget = 30;
        u32 number = 0;
        if (shared) {
            for (side* s : {&e1, &e2}) s->pair.code->port_share_mode = 1;
            comm_set_server_program(e2.comm, std::to_string(port).c_str());
            ASSERT_EQ(shared_ports_acquire_listen(PROTOCOL_TCP, port, e2.comm, nullptr, e2.status, &e2.comm->port),
                      TVN_RC_OKAY);
            e1.pair.code->connect_port = 0;
            e1.pair.code->listen_port = port;
        } else {
            e2.pair.code->listen_port = 0;
            interp_listen(e2, port);
        }
        interp_target(e1, port);
        event_desc* stop = event_create();
        e1.pair.stop_event = stop;
        std::promise<void> registered;
        std::thread t2([&] {
            if (shared) {
                number = correlators_create(e2.pair.code, 1);
                e2.owns_code = false;
            }
            registered.set_value();
            e2.run();
        });
        registered.get_future().wait();
        if (shared) script_set_correlator(e1.pair.code, number);
        std::thread t1([&] { e1.run(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        event_set(stop);
        t1.join();
        t2.join();
        EXPECT_EQ(e1.rc, TVN_RC_OKAY) << "shared " << shared;
        // E2's accept ended with E1's connect, not with its budget.
        EXPECT_NE(e2.rc, TVN_RC_TIMEOUT);
        EXPECT_NE(e2.rc, TVN_RC_OKAY);  // its partner sent nothing
        if (shared) {
            // The correlator came first, so E2 went on with its own pair.
            EXPECT_EQ(correlators_get_number(e2.pair.corr), number);
            correlators_destroy(correlators_find(number));
        }
        event_destroy(stop);
    }
}

TEST_F(RunEnd, StreamEndingWithItsDataClosesTheRecordFlushesAndEndsWell) {
    // A datagram stream played by a fake table: the one receive counts 700
    // streamed bytes and meets the stream's end.
    struct fake {
        static tvn_rc ok(comm_desc*, status_desc*) { return TVN_RC_OKAY; }
        static void close(comm_desc*) {}
        static tvn_rc receive(comm_desc* c, u32, void*, u8, u32* got, u8, status_desc*) {
            c->stream_offset += 700;
            c->stream_received += 700;
            *got = 0;
            return TVN_RC_END_OF_DATA;
        }
        static tvn_rc flush(void*, void*, comm_desc*, u32* role, status_desc*) {
            g_flushes.push_back(*role);
            return TVN_RC_OKAY;
        }
        static void statistics(comm_desc*, void* out) {
            u32* words = static_cast<u32*>(out);
            for (u32 i = 0; i < 11; ++i) words[i] = i + 1;
        }
    };
    g_flushes.clear();
    side e2;
    raw_sink reports;
    e2.pair.reports = &reports.sink;
    e2.load(script_builder().op(OPCODE_ACCEPT).op(OPCODE_START_TIMER).receive(100000, 0).op(OPCODE_END_TIMER)
                .done(),
            EXECUTE_TYPE_E2);
    if (e2.comm->ops.op_term != nullptr) e2.comm->ops.op_term(e2.comm);
    comm_protocol_ops ops{};
    ops.op_accept = fake::ok;
    ops.op_disconnect = fake::ok;
    ops.op_close = fake::close;
    ops.op_receive = fake::receive;
    ops.op_flush = fake::flush;
    ops.op_get_statistics = fake::statistics;
    comm_install_ops(e2.comm, PROTOCOL_UDP, &ops);
    e2.comm->streaming_mode = STREAM_UNICAST;

    EXPECT_EQ(e2.run(), TVN_RC_OKAY);  // an end of data is a good end of the test
    ASSERT_EQ(g_flushes.size(), 1u);
    EXPECT_EQ(g_flushes[0], 1u);  // the receiving side's flush
    EXPECT_EQ(reports.finals, 1);
    std::lock_guard<std::mutex> g(reports.lock);
    // The open record, closed at the end, then the final report.
    ASSERT_EQ(reports.bodies.size(), 2u);
    const std::vector<u8>& body = reports.bodies[0];
    ASSERT_GE(body.size(), 20u + 24u);
    EXPECT_EQ(be32(&body[4]), 700u);   // bytes sent, as the stream counted them
    EXPECT_EQ(be32(&body[8]), 700u);   // bytes received
    EXPECT_EQ(be32(&body[20]), 7u);    // the stream statistics start with counter 6
}

TEST_F(RunEnd, RecordsCarryTheAdapterSignalAndAccessPointWhenTheConsoleTakesThem) {
    const std::string wireless = (home / "wireless").string();
    {
        std::ofstream f(wireless);
        f << "Inter-| sta-|   Quality        |   Discarded packets\n"
             " face | tus | link level noise |  nwid  crypt   frag\n"
             "    lo: 0000   54.  -40.  -256        0      0      0\n";
    }
    struct row {
        const char* path;
        bool bssid_known;
        u8 console_level;
        u32 block_length;  // 0: no block follows the record
    } rows[] = {
        {"wireless", true, 60, 2 + 6 + 8},     // both values
        {"none", false, 60, 2},                // no wireless adapter: an empty block
        {"wireless", true, 55, 0},             // a console that does not take them
    };
    for (const row& r : rows) {
        wlan_set_wireless_path((home / r.path).string().c_str());
        wlan_set_bssid_source(r.bssid_known ? +[](const char*, u8 b[6]) -> tvn_bool {
            for (int i = 0; i < 6; ++i) b[i] = static_cast<u8>(0x10 + i);
            return bTRUE;
        }
                                            : +[](const char*, u8*) -> tvn_bool { return bFALSE; });
        side e1;
        raw_sink reports;
        e1.pair.reports = &reports.sink;
        e1.pair.console_level = r.console_level;
        e1.load(script_builder().op(OPCODE_START_TIMER).op(OPCODE_END_TIMER).done(), EXECUTE_TYPE_E1);
        comm_set_local_address(e1.comm, "127.0.0.1");
        ASSERT_EQ(e1.run(), TVN_RC_OKAY);
        std::lock_guard<std::mutex> g(reports.lock);
        ASSERT_FALSE(reports.bodies.empty());
        const std::vector<u8>& body = reports.bodies[0];
        ASSERT_EQ(body.size(), 20u + r.block_length) << r.path << " " << int(r.console_level);
        if (r.block_length == 0) continue;
        const u8* block = &body[20];
        EXPECT_EQ(be16(block), r.block_length);
        if (r.block_length > 2) {
            EXPECT_EQ(be16(block + 2), EXTENDED_STATS_RSSI);
            EXPECT_EQ(static_cast<i32>(be32(block + 4)), -40);
            EXPECT_EQ(be16(block + 8), EXTENDED_STATS_BSSID);
            const u8 expected[6] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15};
            EXPECT_EQ(std::memcmp(block + 10, expected, 6), 0);
        }
    }
}

TEST_F(RunEnd, SetupEntryRunsFromTheCommandContextAndTakesThePairOffTheList) {
    ASSERT_EQ(pairs_list_init(), TVN_RC_OKAY);  // registers the real pairs list's removal
    collecting_sink reports;
    interpreter_set_report_sink(&reports.sink);
    endpoint_desc* desc = command_context_create();
    ASSERT_NE(desc, nullptr);
    desc->endreport = report_sender_destination_create();
    desc->endreport->report_mode = REPORT_MODE_SINGLE;
    desc->correlator = 4711;
    side e1;  // for its connection and the script
    e1.load(script_builder().op1(OPCODE_LOOP, 2).op(OPCODE_START_TIMER).op(OPCODE_END_TIMER)
                .op(OPCODE_END_LOOP).done(),
            EXECUTE_TYPE_E1);
    std::snprintf(e1.pair.code->name_suffix, sizeof e1.pair.code->name_suffix, "%s", "run-7");
    desc->code = e1.pair.code;
    e1.pair.code = nullptr;
    ASSERT_EQ(pairs_list_add(desc, PAIRS_LIST_ROLE_E1, e1.status), TVN_RC_OKAY);
    ASSERT_EQ(pairs_list_find_endpoint(4711, "run-7", PAIRS_LIST_ROLE_E1, false), desc);

    EXPECT_EQ(pair_run_execute(desc, e1.comm), TVN_RC_OKAY);
    interpreter_set_report_sink(nullptr);
    ASSERT_NE(desc->code, nullptr);  // back with the command context
    EXPECT_EQ(desc->code->endreport, desc->endreport);
    EXPECT_EQ(pairs_list_find_endpoint(4711, "run-7", PAIRS_LIST_ROLE_ANY, false), nullptr);
    {
        std::lock_guard<std::mutex> g(reports.lock);
        // Report mode 1 from the destination: two buffers of one record, then the final one.
        EXPECT_EQ(reports.buffers.size(), 3u);
        EXPECT_EQ(reports.finals, 1);
    }
    e1.pair.code = desc->code;  // the side frees the script
    desc->code = nullptr;
    e1.pair.code->endreport = nullptr;
    report_sender_destination_destroy(desc->endreport);
    desc->endreport = nullptr;
    command_context_destroy(desc);
    pairs_list_term();
}

namespace {

// Every report of a console below level 54 waits for the console's answer.
dest_ptr console_dest(u16 port, const char* name) {
    dest_ptr d = loopback_report_dest(port, name, 53);
    d->report_mode = REPORT_MODE_SINGLE;
    return d;
}

}  // namespace

// Two pairs report through the real report sender to two consoles; one
// console answers every report with an error. The sender gives that pair up
// and sets its stop event, so that run ends with its final report; the other
// pair runs to its end and all its reports arrive.
TEST_F(RunEnd, ConsoleRefusingItsReportsEndsOnlyItsOwnPair) {
    status_desc* st = status_create();
    ASSERT_EQ(report_sender_init(st), TVN_RC_OKAY);
    status_destroy(st);
    report_sender_set_retry_timing(300, 50);
    FakeConsole refusing, good;
    refusing.answer = [](const bytes&) { return u8{REPORT_SENDER_CODE_ERROR_REPLY}; };
    dest_ptr refusing_dest = console_dest(refusing.port, "runend.test.refused");
    dest_ptr good_dest = console_dest(good.port, "runend.test.good");
    event_ptr stop_refused(event_create_named("runend.test.refused"));
    event_ptr stop_good(event_create_named("runend.test.good"));

    side refused, fine;
    // The duration only bounds the test; the stop is meant to end the run first.
    refused.load(script_builder().op1(OPCODE_TEST_DURATION, 60000).op1(OPCODE_LOOP, 0).op(OPCODE_START_TIMER)
                     .op1(OPCODE_SLEEP, 10).op(OPCODE_END_TIMER).op(OPCODE_END_LOOP).done(),
                 EXECUTE_TYPE_E1);
    const u32 records = 20;
    fine.load(script_builder().op1(OPCODE_LOOP, records).op(OPCODE_START_TIMER).op1(OPCODE_SLEEP, 10)
                  .op(OPCODE_END_TIMER).op(OPCODE_END_LOOP).done(),
              EXECUTE_TYPE_E1);
    refused.pair.code->endreport = refusing_dest.get();
    refused.pair.stop_event = stop_refused.get();
    fine.pair.code->endreport = good_dest.get();
    fine.pair.stop_event = stop_good.get();
    // The stopped E1 never connected, so it releases its E2, played by a
    // listener that takes the connection into its backlog.
    u16 e2_port = 0;
    fd_guard e2_listener = raw_listener(&e2_port);
    interp_target(refused, e2_port);
    interpreter_end_timing quick;
    quick.e1_delay_limit_ms = 0;
    quick.bounce_give_up_ms = 200;
    interpreter_set_end_timing(&quick);
    for (side* s : {&refused, &fine}) {
        s->pair.reports = nullptr;  // the report sender's own sink
        s->pair.report_mode = REPORT_MODE_SINGLE;
    }
    std::thread t([&] { refused.run(); });
    fine.run();
    t.join();

    EXPECT_EQ(refused.rc, TVN_RC_OKAY);
    EXPECT_TRUE(event_is_set(stop_refused.get()));
    // It ended by the stop, long before its duration: each record is one loop pass.
    EXPECT_LT(refusing.report_count(), 3000u);
    EXPECT_EQ(fine.rc, TVN_RC_OKAY);
    EXPECT_FALSE(event_is_set(stop_good.get()));
    EXPECT_TRUE(good.wait_reports(records + 1));  // every record and the final report
    for (side* s : {&refused, &fine}) s->pair.code->endreport = nullptr;
    report_sender_term();
}
