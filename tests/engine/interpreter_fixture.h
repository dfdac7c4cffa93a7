// Helpers for running E1 and E2 interpreters against each other over loopback
// TCP in one process: a script builder, prepared sides, a report sink that
// keeps the timing records, and a temporary program directory.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <cstdlib>
#include <thread>
#include <vector>

#include "comm/correlators.h"
#include "comm/shared_ports.h"
#include "comm/test_data.h"
#include "comm/transfer.h"
#include "engine/interpreter.h"
#include "engine/report_buffer.h"
#include "engine/script.h"
#include "engine/script_load.h"
#include "foundation/status.h"

// Builds a script record: u16 total length, then the instructions.
struct script_builder {
    std::vector<u8> bytes{0, 0};
    script_builder& op(u8 code) { bytes.push_back(code); return *this; }
    script_builder& u32v(u32 v) {
        for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<u8>(v >> s));
        return *this;
    }
    script_builder& u16v(u32 v) { bytes.push_back(static_cast<u8>(v >> 8)); bytes.push_back(static_cast<u8>(v)); return *this; }
    script_builder& str(const std::string& s) {
        u16v(static_cast<u32>(s.size() + 3));
        bytes.insert(bytes.end(), s.begin(), s.end());
        bytes.push_back(0);
        return *this;
    }
    script_builder& op1(u8 code, u32 a) { return op(code).u32v(a); }
    script_builder& send(u32 count, u32 size, u32 type) { return op(OPCODE_SEND).u32v(count).u32v(size).u32v(type); }
    script_builder& send_paced(u32 count, u32 size, u32 type, u32 rate) {
        return op(OPCODE_SEND_EXTRA).u32v(count).u32v(size).u32v(type).u32v(rate);
    }
    script_builder& receive(u32 count, u32 size) { return op(OPCODE_RECEIVE).u32v(count).u32v(size); }
    script_builder& receive_checked(u32 count, u32 size, u32 type) {
        return op(OPCODE_RECEIVE_FLAGGED).u32v(count).u32v(size).u32v(type);
    }
    std::vector<u8> done() {
        bytes.push_back(OPCODE_END);
        bytes[0] = static_cast<u8>(bytes.size() >> 8);
        bytes[1] = static_cast<u8>(bytes.size());
        return bytes;
    }
};

struct timing_record {
    u32 elapsed_ms, bytes_sent, bytes_received, transactions, record_ms;
};

// Keeps what the interpreter queues, as the report queue would.
struct collecting_sink {
    std::mutex lock;
    std::vector<std::vector<timing_record>> buffers;  // one entry per queued buffer
    int finals = 0;
    int errors = 0;
    u32 final_elapsed_ms = 0;  // the test timer when the last final report was made
    u8 cpu_flag = 0;      // of the last final or error report
    u32 cpu_average = 0;
    u32 error_rc = 0;     // the failure the last error report carried
    // A queue without room: each wait for room lasts this long.
    u32 room_wait_ms = 0;
    int room_waits = 0;
    interpreter_report_sink sink{this, &queue, &queue_final, &queue_error, &wait_for_room};

    static void wait_for_room(void* c, endreport_desc*, event_desc*) {
        auto* self = static_cast<collecting_sink*>(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(self->room_wait_ms));
        std::lock_guard<std::mutex> g(self->lock);
        ++self->room_waits;
    }

    static void keep(collecting_sink* self, report_desc* report) {
        std::vector<timing_record> records;
        for (u32 at = REPORT_HEADER_SIZE; at + 20 <= report->offset; at += 20) {
            u32 v[5];
            for (int i = 0; i < 5; ++i) {
                const u8* p = report->buffer + at + 4 * i;
                v[i] = (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3];
            }
            records.push_back({v[0], v[1], v[2], v[3], v[4]});
        }
        std::lock_guard<std::mutex> g(self->lock);
        self->buffers.push_back(records);
        report_buffer_destroy(report);
    }
    static tvn_rc queue(void* c, endreport_desc*, report_desc* report, status_desc*) {
        keep(static_cast<collecting_sink*>(c), report);
        return TVN_RC_OKAY;
    }
    static tvn_rc queue_final(void* c, endreport_desc*, u32 elapsed_ms, u8 flag, u32 average, u8,
                              report_desc* report, status_desc*) {
        auto* self = static_cast<collecting_sink*>(c);
        keep(self, report);
        std::lock_guard<std::mutex> g(self->lock);
        ++self->finals;
        self->final_elapsed_ms = elapsed_ms;
        self->cpu_flag = flag;
        self->cpu_average = average;
        return TVN_RC_OKAY;
    }
    static tvn_rc queue_error(void* c, endreport_desc*, u8 flag, u32 average, u8, report_desc* report,
                              status_desc* status) {
        auto* self = static_cast<collecting_sink*>(c);
        report_buffer_destroy(report);  // its body is the status, not records
        std::lock_guard<std::mutex> g(self->lock);
        ++self->errors;
        self->cpu_flag = flag;
        self->cpu_average = average;
        self->error_rc = status->return_code;
        return TVN_RC_OKAY;
    }
    std::vector<timing_record> all_records() {
        std::lock_guard<std::mutex> g(lock);
        std::vector<timing_record> out;
        for (auto& b : buffers) out.insert(out.end(), b.begin(), b.end());
        return out;
    }
};

// One side of a pair: its connection, script, status and pair context.
struct side {
    comm_desc* comm = nullptr;
    status_desc* status = nullptr;
    interpreter_pair pair{};
    collecting_sink reports;
    tvn_rc rc = TVN_RC_OKAY;
    bool owns_code = true;  // false once a correlator owns the script

    side() {
        comm = comm_create();
        status = status_create();
        status_set_location(status, STATUS_LOCATION_CLIENT);
        EXPECT_EQ(comm_set_protocol(comm, PROTOCOL_TCP, status), TVN_RC_OKAY);
        pair.status = status;
        pair.report_mode = REPORT_MODE_BATCH;
        pair.reports = &reports.sink;
    }
    ~side() {
        if (owns_code && pair.code != nullptr) {
            test_data_release_datatypes(&pair.code->test_data);
            script_free(pair.code);
        }
        comm_destroy(comm);
        status_destroy(status);
    }
    side(const side&) = delete;
    side& operator=(const side&) = delete;

    // Loads and prepares the script; refusals fail the test.
    void load(const std::vector<u8>& script, u8 execute_type) {
        code_desc* code = script_create();
        ASSERT_NE(code, nullptr);
        u32 consumed = 0;
        ASSERT_EQ(script_load(code, script.data(), static_cast<u32>(script.size()), &consumed, 0, status),
                  TVN_RC_OKAY);
        code->execute_type = execute_type;
        code->accept_budget = 20;  // seconds: a lost partner fails the test, never hangs it
        ASSERT_EQ(script_load_prepare_test_data(comm, code, status), TVN_RC_OKAY);
        pair.code = code;
    }
    tvn_rc run() { return rc = interpreter_run(&pair, comm); }
};

// A TCP port nobody listens on right now.
u16 interp_free_port();
// Lets E2 listen on `port` on its own socket.
void interp_listen(side& e2, u16 port);
void interp_target(side& e1, u16 port);

// Runs E2 and E1 on threads of their own and waits for both.
inline void run_pair(side& e1, side& e2) {
    std::thread t2([&] { e2.run(); });
    std::thread t1([&] { e1.run(); });
    t1.join();
    t2.join();
}

// Both sides of a pair over a port that E2's listener was given by the
// system, so that tests running side by side never meet on one port.
struct pair_sides {
    side e1, e2;
    u16 port = 0;
    pair_sides(const std::vector<u8>& s1, const std::vector<u8>& s2) {
        e1.load(s1, EXECUTE_TYPE_E1);
        e2.load(s2, EXECUTE_TYPE_E2);
        interp_listen(e2, 0);
        port = static_cast<u16>(std::atoi(comm_get_server_program(e2.comm)));
        interp_target(e1, port);
    }
};

// Every test runs with its own program directory, so assertion records stay there.
class Interpreter : public ::testing::Test {
protected:
    std::filesystem::path home;
    void SetUp() override;
    void TearDown() override;
    // Any assertion record the runs wrote (empty when none).
    std::string assertion_records();
};
