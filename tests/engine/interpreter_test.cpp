// E1 and E2 interpreters against each other over loopback TCP.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "comm/payload_cache.h"
#include "foundation/event.h"
#include "foundation/md5.h"
#include "interpreter_fixture.h"

namespace {



}  // namespace

TEST_F(Interpreter, ScriptOfOnlyEndLeavesTheConnectionAlone) {
    for (bool timing : {false, true}) {
        side e1;
        script_builder b;
        if (timing) b.op(OPCODE_START_TIMER).op(OPCODE_END_TIMER);
        e1.load(b.done(), EXECUTE_TYPE_E1);
        interp_target(e1, interp_free_port());
        EXPECT_EQ(e1.run(), TVN_RC_OKAY);
        EXPECT_EQ(comm_is_connected(e1.comm), 0u);
        EXPECT_EQ(e1.reports.finals, timing ? 1 : 0);
        EXPECT_NE(e1.pair.code, nullptr);  // the script is back in the pair
    }
}

TEST_F(Interpreter, ExtendedOptionsSetTheExtraWaitAndTheFixedSizeMostSignificantByteFirst) {
    struct {
        const char* what;
        u32 extra_wait, fixed_size;
        u32 want_fixed_size;
        u8 want_fixed_set;
    } cases[] = {
        {"both given", 0x01020304, 0x00000500, 0x500, 1},
        {"no fixed size", 0x0A0B0C0D, SCRIPT_EXTENDED_NO_FIXED_SIZE, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        side e1;
        script_builder b;
        // Items 0 and 1 of one byte each, then the extra wait and the fixed size.
        b.op(OPCODE_EXTENDED_OPTIONS).u16v(4);
        b.u32v(1).bytes.push_back(0);
        b.u32v(1).bytes.push_back(0);
        b.u32v(4).u32v(c.extra_wait);
        b.u32v(4).u32v(c.fixed_size);
        e1.load(b.done(), EXECUTE_TYPE_E1);
        interp_target(e1, interp_free_port());
        EXPECT_EQ(e1.run(), TVN_RC_OKAY);
        EXPECT_EQ(e1.comm->extra_wait, c.extra_wait);
        EXPECT_EQ(e1.comm->fixed_size, c.want_fixed_size);
        EXPECT_EQ(e1.comm->fixed_size_set, c.want_fixed_set);
    }
}

TEST_F(Interpreter, NestedLoopsRepeatTheirBodies) {
    // 2 x (3 sends of 100 + 1 send of 10) = 620 bytes in one timing record.
    pair_sides p(script_builder()
                     .op(OPCODE_CONNECT).op(OPCODE_START_TIMER)
                     .op1(OPCODE_LOOP, 2).op1(OPCODE_LOOP, 3).send(100, 100, 1).op(OPCODE_END_LOOP)
                     .send(10, 10, 1).op(OPCODE_END_LOOP)
                     .op(OPCODE_RECEIVE_CONFIRM).op(OPCODE_END_TIMER).op(OPCODE_DISCONNECT).done(),
                 script_builder().op(OPCODE_ACCEPT).receive_checked(620, 0, 1).op(OPCODE_SEND_CONFIRM).done());
    run_pair(p.e1, p.e2);
    EXPECT_EQ(p.e1.rc, TVN_RC_OKAY);
    EXPECT_EQ(p.e2.rc, TVN_RC_OKAY);
    auto records = p.e1.reports.all_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].bytes_sent, 620u);
    EXPECT_EQ(records[0].bytes_received, 1u);
    EXPECT_EQ(records[0].transactions, 1u);  // none counted: the record says 1
}

TEST_F(Interpreter, RefusedConnectIsRetriedUntilThePartnerListens) {
    side e1, e2;
    u16 port = interp_free_port();
    e1.load(script_builder().op1(OPCODE_CONNECT_TIMEOUT, 30).op(OPCODE_CONNECT).send(1000, 0, 1)
                .op(OPCODE_DISCONNECT).done(),
            EXECUTE_TYPE_E1);
    e2.load(script_builder().op(OPCODE_ACCEPT).receive(1000, 0).done(), EXECUTE_TYPE_E2);
    interp_target(e1, port);
    std::thread t1([&] { e1.run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // E1 is refused meanwhile
    interp_listen(e2, port);
    e2.run();
    t1.join();
    EXPECT_EQ(e1.rc, TVN_RC_OKAY);
    EXPECT_EQ(e2.rc, TVN_RC_OKAY);
}

TEST_F(Interpreter, TestDurationEndsE1AtEndLoopWithAFinalReport) {
    // LOOP 0 wraps: without the duration it would run 2^32 times.
    pair_sides p(script_builder()
                     .op1(OPCODE_TEST_DURATION, 500).op(OPCODE_CONNECT).op1(OPCODE_LOOP, 0)
                     .op(OPCODE_START_TIMER).send(1000, 0, 1).op(OPCODE_RECEIVE_CONFIRM).op(OPCODE_END_TIMER)
                     .op(OPCODE_END_LOOP).op(OPCODE_DISCONNECT).done(),
                 script_builder().op(OPCODE_ACCEPT).op1(OPCODE_LOOP, 0).receive(1000, 0).op(OPCODE_SEND_CONFIRM)
                     .op(OPCODE_END_LOOP).done());
    auto start = std::chrono::steady_clock::now();
    run_pair(p.e1, p.e2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));  // it ended at all
    EXPECT_EQ(p.e1.rc, TVN_RC_OKAY);
    EXPECT_EQ(p.e1.reports.finals, 1);
    auto records = p.e1.reports.all_records();
    ASSERT_FALSE(records.empty());
    // The last record may close just before the duration check at END_LOOP;
    // the final report carries the test's time when the duration ended it.
    EXPECT_GE(p.e1.reports.final_elapsed_ms, 500u);
    EXPECT_NE(p.e2.rc, TVN_RC_OKAY);  // its partner went away in the middle of its loop
}

TEST_F(Interpreter, BulkSendIsVerifiedByteForByte) {
    struct row {
        u32 sent_type, checked_type;
        tvn_rc e2_rc;
        u32 message;
    } rows[] = {{2, 2, TVN_RC_OKAY, 0}, {1, 2, TVN_RC_ERROR, 242}};
    for (const row& r : rows) {
        const u32 n = 25, size = 8192;
        pair_sides p(script_builder().op(OPCODE_CONNECT).send(n * size, size, r.sent_type).op(OPCODE_DISCONNECT).done(),
                     script_builder().op(OPCODE_ACCEPT).receive_checked(n * size, size, r.checked_type).done());
        run_pair(p.e1, p.e2);
        EXPECT_EQ(p.e2.rc, r.e2_rc);
        if (r.message != 0) {
            EXPECT_EQ(p.e2.status->primary.index, r.message);
        }
    }
}

TEST_F(Interpreter, RequestResponseLoopRecordsEachTransaction) {
    const u32 rounds = 20;
    pair_sides p(script_builder()
                     .op(OPCODE_CONNECT).op1(OPCODE_LOOP, rounds).op(OPCODE_START_TIMER).send(100, 100, 2)
                     .receive(200, 0).op(OPCODE_INCREMENT_TRANSACTION).op(OPCODE_END_TIMER).op(OPCODE_END_LOOP)
                     .op(OPCODE_DISCONNECT).done(),
                 script_builder().op(OPCODE_ACCEPT).op1(OPCODE_LOOP, rounds).receive_checked(100, 0, 2)
                     .send(200, 200, 2).op(OPCODE_END_LOOP).done());
    run_pair(p.e1, p.e2);
    ASSERT_EQ(p.e1.rc, TVN_RC_OKAY);
    ASSERT_EQ(p.e2.rc, TVN_RC_OKAY);
    auto records = p.e1.reports.all_records();
    ASSERT_EQ(records.size(), rounds);
    for (const timing_record& t : records) {
        EXPECT_EQ(t.bytes_sent, 100u);
        EXPECT_EQ(t.bytes_received, 200u);
        EXPECT_EQ(t.transactions, 1u);
    }
    EXPECT_EQ(p.e1.reports.finals, 1);
}

namespace {
// E1 times three sends of 10 bytes, one record each; E2 takes the 30 bytes.
std::vector<u8> three_timed_sends() {
    return script_builder().op(OPCODE_CONNECT).op1(OPCODE_LOOP, 3).op(OPCODE_START_TIMER).send(10, 10, 1)
        .op(OPCODE_END_TIMER).op(OPCODE_END_LOOP).op(OPCODE_DISCONNECT).done();
}
std::vector<u8> take_thirty_bytes() { return script_builder().op(OPCODE_ACCEPT).receive(30, 0).done(); }
}  // namespace

TEST_F(Interpreter, ReportModeOneQueuesEveryRecordAlone) {
    pair_sides p(three_timed_sends(), take_thirty_bytes());
    p.e1.pair.report_mode = REPORT_MODE_SINGLE;
    run_pair(p.e1, p.e2);
    ASSERT_EQ(p.e1.rc, TVN_RC_OKAY);
    std::lock_guard<std::mutex> g(p.e1.reports.lock);
    // Three full buffers of one record, then the final report's empty buffer.
    ASSERT_EQ(p.e1.reports.buffers.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(p.e1.reports.buffers[i].size(), 1u);
    EXPECT_TRUE(p.e1.reports.buffers[3].empty());
}

// When the report queue has no room the pair waits before it starts each
// timed interval: the records' own times leave the wait out, the whole-test
// times take it in.
TEST_F(Interpreter, WaitForReportRoomFallsBetweenTimedIntervals) {
    constexpr u32 wait_ms = 300;
    pair_sides p(three_timed_sends(), take_thirty_bytes());
    p.e1.reports.room_wait_ms = wait_ms;
    run_pair(p.e1, p.e2);
    ASSERT_EQ(p.e1.rc, TVN_RC_OKAY);
    auto records = p.e1.reports.all_records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(p.e1.reports.room_waits, 3);
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_LT(records[i].record_ms, wait_ms) << i;
        EXPECT_GE(records[i].elapsed_ms, (i + 1) * wait_ms) << i;
    }
}

TEST_F(Interpreter, PacedSendKeepsRoughlyItsRate) {
    // 50000 bytes at 400000 bit/s take about a second.
    pair_sides p(script_builder().op(OPCODE_CONNECT).op(OPCODE_START_TIMER).send_paced(50000, 1000, 1, 400000)
                     .op(OPCODE_RECEIVE_CONFIRM).op(OPCODE_END_TIMER).op(OPCODE_DISCONNECT).done(),
                 script_builder().op(OPCODE_ACCEPT).receive(50000, 0).op(OPCODE_SEND_CONFIRM).done());
    run_pair(p.e1, p.e2);
    ASSERT_EQ(p.e1.rc, TVN_RC_OKAY);
    auto records = p.e1.reports.all_records();
    ASSERT_EQ(records.size(), 1u);
    // Sanity only: unpaced it would take a few milliseconds.
    EXPECT_GE(records[0].record_ms, 500u);
    EXPECT_LT(records[0].record_ms, 10000u);
}

TEST_F(Interpreter, WaitingScriptSeesThePairStop) {
    for (u8 type : {EXECUTE_TYPE_E1, EXECUTE_TYPE_E2}) {
        side s;
        s.load(script_builder().op(OPCODE_WAIT_EVENT).str("never").op(0).done(), type);
        status_desc* st = status_create();
        status_set_location(st, STATUS_LOCATION_CLIENT);
        ASSERT_EQ(script_load_create_semaphores(s.pair.code, st), TVN_RC_OKAY);
        status_destroy(st);
        event_desc* stop = event_create();
        s.pair.stop_event = stop;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            event_set(stop);
        });
        EXPECT_EQ(s.run(), TVN_RC_OKAY);
        stopper.join();
        event_destroy(stop);
    }
}

TEST_F(Interpreter, PayloadFileSendAnswersWithAClearStatus) {
    side e1;
    std::vector<u8> id(16, 7);
    script_builder b;
    b.op(OPCODE_SEND_DISTRIBUTED).u32v(100).u32v(DISTRIBUTION_CONSTANT).u32v(100).u32v(DATA_TYPE_PAYLOAD_FILE).u32v(16);
    b.bytes.insert(b.bytes.end(), id.begin(), id.end());
    b.u32v(0);
    e1.load(b.done(), EXECUTE_TYPE_E1);
    EXPECT_EQ(e1.run(), TVN_RC_ERROR);
    EXPECT_EQ(e1.status->primary.index, 452u);
}

TEST_F(Interpreter, CachedPayloadFileIsSentWholeAndItsDigestChecked) {
    constexpr u32 THRESHOLD = 65536;
    status_desc* s = status_create();
    status_set_location(s, STATUS_LOCATION_CLIENT);
    ASSERT_EQ(payload_cache_init(home.c_str(), s), TVN_RC_OKAY);
    payload_cache_set_limits(100000000, 10000000, THRESHOLD);
    struct sized {
        u32 size;
        bool digest_matches;
    } rows[] = {{1000, true}, {THRESHOLD, true}, {3 * THRESHOLD + 7, true}, {2000, false}};
    for (const sized& r : rows) {
        SCOPED_TRACE(r.size);
        std::vector<u8> data(r.size);
        for (u32 i = 0; i < r.size; ++i) data[i] = static_cast<u8>(i * 7 + (i >> 10));
        u8 id[16];
        md5_context md5;
        md5_init(&md5);
        md5_update(&md5, data.data(), r.size);
        md5_final(id, &md5);
        payload_registration* reg = payload_cache_registration_create();
        payload_cache_entry e{};
        std::memcpy(e.id, id, 16);
        e.size = r.size;
        u8 needs = 0;
        ASSERT_EQ(payload_cache_register(reg, &e, 1, &needs, s), TVN_RC_OKAY);
        ASSERT_EQ(payload_cache_store_chunk(reg, id, data.data(), r.size, 1, s), TVN_RC_OKAY);
        u8 digest[16];
        std::memcpy(digest, id, 16);
        if (!r.digest_matches) digest[0] ^= 1;
        // The byte count of the send (1) becomes the payload's size.
        script_builder send;
        send.op(OPCODE_CONNECT).op(OPCODE_SEND_DISTRIBUTED).u32v(1).u32v(DISTRIBUTION_CONSTANT).u32v(8192);
        send.u32v(DATA_TYPE_PAYLOAD_FILE).u32v(16);
        send.bytes.insert(send.bytes.end(), id, id + 16);
        send.u32v(0).op(OPCODE_DISCONNECT);
        script_builder receive;
        receive.op(OPCODE_ACCEPT).op(OPCODE_RECEIVE_PAYLOAD).u32v(r.size).u32v(8192).u32v(16);
        receive.bytes.insert(receive.bytes.end(), digest, digest + 16);
        pair_sides p(send.done(), receive.done());
        run_pair(p.e1, p.e2);
        EXPECT_EQ(p.e1.rc, TVN_RC_OKAY);
        EXPECT_EQ(p.e2.rc, r.digest_matches ? TVN_RC_OKAY : TVN_RC_ERROR);
        if (!r.digest_matches) {
            EXPECT_EQ(p.e2.status->primary.index, 242u);
        }
        payload_cache_info info{};
        ASSERT_TRUE(payload_cache_lookup(id, &info));
        EXPECT_EQ(info.number_of_users, 1u);  // the send gave back its hold
        payload_cache_registration_destroy(reg);
    }
    payload_cache_term();
    status_destroy(s);
}

TEST_F(Interpreter, TwoPairsOnOneSharedPortEachFindTheirPartner) {
    // Pair A sends zeros, pair B the random pattern; each E2 script checks its
    // own pattern, so a connection run with the other pair's script fails.
    const u16 port = interp_free_port();
    side e2a, e2b, e1a, e1b;
    const u32 bytes = 3000;
    auto e2_script = [&](u32 type) {
        return script_builder().op1(OPCODE_ACCEPT_PORT, port).receive_checked(bytes, 0, type).done();
    };
    auto e1_script = [&](u32 type) {
        return script_builder().op1(OPCODE_CONNECT_PORT, port).send(bytes, 1000, type).op(OPCODE_DISCONNECT).done();
    };
    e2a.load(e2_script(1), EXECUTE_TYPE_E2);
    e2b.load(e2_script(2), EXECUTE_TYPE_E2);
    e1a.load(e1_script(1), EXECUTE_TYPE_E1);
    e1b.load(e1_script(2), EXECUTE_TYPE_E1);
    for (side* s : {&e2a, &e2b, &e1a, &e1b}) s->pair.code->port_share_mode = 1;
    for (side* s : {&e2a, &e2b}) {
        comm_set_server_program(s->comm, std::to_string(port).c_str());
        ASSERT_EQ(shared_ports_acquire_listen(PROTOCOL_TCP, port, s->comm, nullptr, s->status, &s->comm->port), TVN_RC_OKAY);
    }
    for (side* s : {&e1a, &e1b}) {
        interp_target(*s, port);
        s->pair.code->connect_port = 0;  // the connecting side's own port stays free
        s->pair.code->listen_port = port;
    }
    code_desc* script_a = e2a.pair.code;
    code_desc* script_b = e2b.pair.code;

    // Each E2 registers its correlator held on the thread that runs it. Only
    // B's E1 has connected when A's E2 accepts, so A's run takes B's pair; B's
    // run then accepts A's connection.
    std::atomic<u32> number_a{0}, number_b{0};
    std::promise<void> a_registered, b_registered, go_a, go_b;
    std::thread t2a([&] {
        number_a = correlators_create(e2a.pair.code, 1);
        e2a.owns_code = false;
        a_registered.set_value();
        go_a.get_future().wait();
        e2a.run();
    });
    std::thread t2b([&] {
        number_b = correlators_create(e2b.pair.code, 1);
        e2b.owns_code = false;
        b_registered.set_value();
        go_b.get_future().wait();
        e2b.run();
    });
    a_registered.get_future().wait();
    b_registered.get_future().wait();
    script_set_correlator(e1a.pair.code, number_a);
    script_set_correlator(e1b.pair.code, number_b);
    std::thread t1b([&] { e1b.run(); });
    go_a.set_value();  // A accepts B's connection and waits for B's correlator
    // B's run may start only once A holds that connection; it gives its
    // correlator up before it waits for the port.
    for (int i = 0; i < 2000 && comm_is_connected(e2a.comm) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    go_b.set_value();
    t2a.join();
    std::thread t1a([&] { e1a.run(); });
    t1a.join();
    t1b.join();
    t2b.join();

    EXPECT_EQ(e1a.rc, TVN_RC_OKAY);
    EXPECT_EQ(e1b.rc, TVN_RC_OKAY);
    EXPECT_EQ(e2a.rc, TVN_RC_OKAY);
    EXPECT_EQ(e2b.rc, TVN_RC_OKAY);
    // Each run ends with the pair whose connection it accepted.
    EXPECT_EQ(e2a.pair.code, script_b);
    EXPECT_EQ(e2b.pair.code, script_a);
    EXPECT_EQ(correlators_get_number(e2a.pair.corr), number_b);
    EXPECT_EQ(correlators_get_number(e2b.pair.corr), number_a);
    // Each correlator frees its own script, once.
    correlators_destroy(correlators_find(number_a));
    correlators_destroy(correlators_find(number_b));
}

TEST_F(Interpreter, FirstAcceptWhoseBudgetGoesOnThePortLockTimesOutAndDropsTheTimeouts) {
    // Another pair holds the shared port for longer than this run's whole
    // accept budget: the accept fails with the budget's time-out, and the
    // connection does not keep the raised time-outs for later calls.
    const u16 port = interp_free_port();
    side e2;
    e2.load(script_builder().op1(OPCODE_ACCEPT_PORT, port).done(), EXECUTE_TYPE_E2);
    e2.pair.code->port_share_mode = 2;  // the port is locked around each accept
    e2.pair.code->accept_budget = 1;
    comm_set_server_program(e2.comm, std::to_string(port).c_str());
    ASSERT_EQ(shared_ports_acquire_listen(PROTOCOL_TCP, port, e2.comm, nullptr, e2.status, &e2.comm->port),
              TVN_RC_OKAY);
    shared_ports_lock(e2.comm->port);
    std::thread run([&] { e2.run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    shared_ports_unlock(e2.comm->port);
    run.join();
    EXPECT_EQ(e2.rc, TVN_RC_TIMEOUT);
    EXPECT_EQ(e2.status->primary.index, MSG_ACCEPT_TIMEOUT);
    EXPECT_EQ(e2.comm->timeouts_active, 0);
}
