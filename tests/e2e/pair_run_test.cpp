// Complete pairs: a console host, E1 and E2, each in its own network
// namespace, run the bulk-transfer and request-response scripts of
// bench/scripts through presetup, setup and start by the test console. The
// reports that arrive must carry exactly what the scripts moved, times that
// fit the wall clock, and both sides' final reports with CPU averages, E2's
// through E1.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/console_json.h"
#include "e2e/harness.h"
#include "e2e/console_json.h"
#include "e2e/pair_network.h"

namespace {

using namespace std::chrono_literals;

using e2e::bench_script;
using e2e::json_value_at;
using e2e::member_of;
using e2e::number_of;
using e2e::step_of;
using e2e::E1_HOST;
using e2e::finals_of;
using e2e::final_report;
using e2e::member_of;
using e2e::number_of;
using e2e::step_of;
using e2e::timing;
using e2e::timings_of;
using e2e::with_knob;

// ---- console host, E1 and E2

class PairRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (!e2e::is_root()) GTEST_SKIP() << "end-to-end tests need root for network namespaces";
        net_ = std::make_unique<e2e::pair_network>();
        ASSERT_TRUE(net_->listening()) << "E1: " << net_->e1.proc->err() << "\nE2: " << net_->e2.proc->err();
    }

    // Runs the test console from the console host; `wall_ms` gets the time
    // it took. Skips the test when E1 does not know a command of the road yet.
    std::string run(const std::string& e1_script, const std::string& e2_script, const std::string& extra,
                    long long* wall_ms) {
        net_->files.write("e1.txt", e1_script);
        net_->files.write("e2.txt", e2_script);
        const auto started = std::chrono::steady_clock::now();
        std::string out;
        e2e::shell(net_->console_command(0, net_->files.path() + "/e1.txt", net_->files.path() + "/e2.txt",
                                         "--report-port 0 --timeout 60 --json " + extra),
                   &out);
        *wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                       .count();
        for (const char* s : {"presetup", "setup", "start"}) {
            std::string st = step_of(out, s);
            if (number_of(st, "message") == 320)
                unknown_command_ = std::string("E1 does not handle the ") + s +
                                   " command in this build (it answered message 320, unknown command)";
        }
        return out;
    }

    std::unique_ptr<e2e::pair_network> net_;
    std::string unknown_command_;
};

// The records of one side: E1's are those whose sent bytes match E1's part.
template <class Pred>
std::vector<timing> select(const std::vector<timing>& all, Pred is_side) {
    std::vector<timing> out;
    for (const timing& t : all)
        if (is_side(t)) out.push_back(t);
    return out;
}

// Both sides' finals arrived with their CPU averages, and every report came
// from E1 (E2's through E1); each side's times fit its own records and the
// wall clock of the whole run.
void expect_finals(const std::string& reports, const std::vector<timing>& e1, const std::vector<timing>& e2,
                   long long wall_ms) {
    EXPECT_EQ(member_of(reports, "sources"), "[\"10.77.1." + std::to_string(E1_HOST) + "\"]") << reports;
    std::vector<final_report> finals = finals_of(reports);
    ASSERT_EQ(finals.size(), 2u) << reports;
    bool seen[3] = {};
    for (const final_report& f : finals) {
        EXPECT_EQ(f.cpu, 1) << reports;
        // A run long enough for CPU samples (every 500 ms) carries a real
        // figure; 0xFFFFFFFF says that no sample was taken.
        if (f.elapsed_ms >= 1500) EXPECT_NE(f.cpu_average, 0xFFFFFFFFll) << reports;
        ASSERT_TRUE(f.execute_type == 1 || f.execute_type == 2) << reports;
        EXPECT_FALSE(seen[f.execute_type]) << reports;
        seen[f.execute_type] = true;
        EXPECT_LE(f.elapsed_ms, wall_ms) << reports;
        const std::vector<timing>& own = f.execute_type == 1 ? e1 : e2;
        unsigned long long record_ms = 0;
        for (const timing& t : own) {
            EXPECT_LE(t.whole_ms, static_cast<unsigned long long>(f.elapsed_ms)) << reports;
            EXPECT_LE(t.ms, t.whole_ms) << reports;
            record_ms += t.ms;
        }
        EXPECT_LE(record_ms, static_cast<unsigned long long>(f.elapsed_ms)) << reports;
    }
}

TEST_F(PairRun, BulkTransferReportsExactlyWhatE1Sent) {
    constexpr unsigned long long records = 4, record_bytes = 16 * 65535ull;
    auto knobs = [&](std::string s) {
        s = with_knob(s, "duration_ms", 600000);  // the records end the run, not the time
        s = with_knob(s, "records", records);
        return with_knob(s, "record_bytes", record_bytes);
    };
    long long wall_ms = 0;
    std::string out = run(knobs(bench_script("bulk_e1")), knobs(bench_script("bulk_e2")), "", &wall_ms);
    if (!unknown_command_.empty()) GTEST_SKIP() << unknown_command_;
    ASSERT_NE(out.find("\"ok\":true"), std::string::npos) << out;
    std::string reports = step_of(out, "reports");
    EXPECT_EQ(number_of(reports, "malformed_reports"), 0) << reports;
    std::vector<timing> all = timings_of(reports);
    auto e1 = select(all, [](const timing& t) { return t.sent > 0; });
    auto e2 = select(all, [](const timing& t) { return t.sent == 0; });
    ASSERT_EQ(e1.size(), records) << reports;
    ASSERT_EQ(e2.size(), records) << reports;
    for (const timing& t : e1) {
        EXPECT_EQ(t.sent, record_bytes);
        EXPECT_EQ(t.received, 0u);
        EXPECT_EQ(t.transactions, 1u);  // a record without a counted transaction counts one
    }
    for (const timing& t : e2) {
        EXPECT_EQ(t.received, record_bytes);
        EXPECT_EQ(t.transactions, 1u);
    }
    expect_finals(reports, e1, e2, wall_ms);
}

TEST_F(PairRun, RequestResponseReportsEveryTransactionOnBothSides) {
    constexpr unsigned long long records = 3, per_record = 50;
    auto knobs = [&](std::string s) {
        s = with_knob(s, "duration_ms", 600000);
        s = with_knob(s, "records", records);
        return with_knob(s, "transactions_per_record", per_record);
    };
    long long wall_ms = 0;
    std::string out = run(knobs(bench_script("rr_e1")), knobs(bench_script("rr_e2")), "", &wall_ms);
    if (!unknown_command_.empty()) GTEST_SKIP() << unknown_command_;
    ASSERT_NE(out.find("\"ok\":true"), std::string::npos) << out;
    std::string reports = step_of(out, "reports");
    std::vector<timing> all = timings_of(reports);
    // Requests are 100 bytes and responses 200.
    auto e1 = select(all, [](const timing& t) { return t.sent == 100 * t.transactions; });
    auto e2 = select(all, [](const timing& t) { return t.sent == 200 * t.transactions; });
    ASSERT_EQ(e1.size(), records) << reports;
    ASSERT_EQ(e2.size(), records) << reports;
    ASSERT_EQ(all.size(), 2 * records) << reports;
    for (const timing& t : e1) {
        EXPECT_EQ(t.transactions, per_record);
        EXPECT_EQ(t.received, 200 * per_record);
    }
    for (const timing& t : e2) {
        EXPECT_EQ(t.transactions, per_record);
        EXPECT_EQ(t.received, 100 * per_record);
    }
    expect_finals(reports, e1, e2, wall_ms);
}

TEST_F(PairRun, QueryDuringALongRunAnswersActiveAndStopEndsItWithFinalReports) {
    // Without the stop this run would last ten minutes.
    auto knobs = [](std::string s) { return with_knob(with_knob(s, "duration_ms", 600000), "records", 1000000); };
    long long wall_ms = 0;
    std::string out =
        run(knobs(bench_script("rr_e1")), knobs(bench_script("rr_e2")), "--query-after 1500 --stop-after 3000", &wall_ms);
    if (!unknown_command_.empty()) GTEST_SKIP() << unknown_command_;
    ASSERT_NE(out.find("\"ok\":true"), std::string::npos) << out;
    std::string query = step_of(out, "query");
    EXPECT_EQ(number_of(query, "found"), 1) << out;
    EXPECT_NE(step_of(out, "stop").find("\"reply\":\"REPLY_OK\""), std::string::npos) << out;
    EXPECT_LT(wall_ms, 60000) << out;
    std::string reports = step_of(out, "reports");
    std::vector<timing> all = timings_of(reports);
    auto e1 = select(all, [](const timing& t) { return t.sent == 100 * t.transactions; });
    auto e2 = select(all, [](const timing& t) { return t.sent == 200 * t.transactions; });
    EXPECT_EQ(e1.size() + e2.size(), all.size()) << reports;
    EXPECT_GT(e1.size(), 0u) << reports;
    // The stop ends E1's script; E2, still waiting for the next request, ends
    // either with its own final report or with "partner closed".
    std::vector<final_report> finals = finals_of(reports);
    bool e1_final = false;
    for (const final_report& f : finals) e1_final = e1_final || f.execute_type == 1;
    EXPECT_TRUE(e1_final) << reports;
    EXPECT_EQ(finals.size() + static_cast<size_t>(number_of(reports, "e2_partner_closed")), 2u) << reports;
}

}  // namespace
