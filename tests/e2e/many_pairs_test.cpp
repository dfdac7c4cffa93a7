// Many request-response pairs at once from one test console, in both report
// modes, and two consoles behind firewalls side by side: every report that a
// side made reaches its own console (each side numbers its reports, so a
// missing one shows), every pair ends with both closing reports, and no
// console is given another's reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/pair_network.h"

namespace {

// The sanitizer build runs fewer pairs at once, so that CI stays short.
#if defined(__SANITIZE_ADDRESS__)
constexpr int MANY_PAIRS = 20;
#else
constexpr int MANY_PAIRS = 100;
#endif
constexpr int DURATION_MS = 3000;

// The value of key=value in the console's total line; -1 when absent.
long long total_of(const std::string& out, const std::string& key) {
    size_t line = out.find("total: ");
    if (line == std::string::npos) return -1;
    size_t at = out.find(" " + key + "=", line);
    if (at == std::string::npos) at = out.find(": " + key + "=", line);
    if (at == std::string::npos) return -1;
    return std::strtoll(out.c_str() + out.find('=', at) + 1, nullptr, 10);
}

std::string text_of(const std::string& out, const std::string& key) {
    size_t line = out.find("total: ");
    size_t at = line == std::string::npos ? line : out.find(" " + key + "=", line);
    if (at == std::string::npos) return "";
    size_t from = out.find('=', at) + 1;
    return out.substr(from, out.find_first_of(" \n", from) - from);
}

class ManyPairs : public ::testing::Test {
protected:
    void start(int consoles) {
        if (!e2e::is_root()) GTEST_SKIP() << "end-to-end tests need root for network namespaces";
        net_ = std::make_unique<e2e::pair_network>(consoles);
        ASSERT_TRUE(net_->listening()) << "E1: " << net_->e1.proc->err() << "\nE2: " << net_->e2.proc->err();
        auto knobs = [](std::string s) {
            s = e2e::with_knob(s, "duration_ms", DURATION_MS);
            return e2e::with_knob(s, "transactions_per_record", 100);
        };
        net_->files.write("e1.txt", knobs(e2e::bench_script("rr_e1")));
        net_->files.write("e2.txt", knobs(e2e::bench_script("rr_e2")));
    }
    std::string run(int console, const std::string& options) {
        std::string out;
        e2e::shell(net_->console_command(console, net_->files.path() + "/e1.txt", net_->files.path() + "/e2.txt",
                                         "--timeout 60 " + options) +
                       " 2>&1",
                   &out);
        return out;
    }
    // Every pair completed and every report made was delivered.
    static void expect_all_delivered(const std::string& out, int pairs) {
        EXPECT_EQ(total_of(out, "pairs"), pairs) << out;
        EXPECT_EQ(total_of(out, "completed"), pairs) << out;
        EXPECT_GT(total_of(out, "reports_made"), 2 * pairs) << out;
        EXPECT_EQ(total_of(out, "reports_delivered"), total_of(out, "reports_made")) << out;
        EXPECT_GT(total_of(out, "timing_records"), 0) << out;
        EXPECT_EQ(total_of(out, "closing_reports"), 2 * pairs) << out;
        EXPECT_EQ(total_of(out, "malformed"), 0) << out;
        EXPECT_EQ(total_of(out, "foreign_reports"), 0) << out;
    }
    std::unique_ptr<e2e::pair_network> net_;
};

class ManyPairsInReportMode : public ManyPairs, public ::testing::WithParamInterface<int> {};

TEST_P(ManyPairsInReportMode, EveryReportOfEveryPairIsCounted) {
    start(1);
    if (HasFatalFailure() || IsSkipped()) return;
    const std::string out =
        run(0, "--report-port 0 --report-mode " + std::to_string(GetParam()) + " --pairs " + std::to_string(MANY_PAIRS));
    expect_all_delivered(out, MANY_PAIRS);
    // E2's reports came through E1, like E1's own.
    EXPECT_EQ(text_of(out, "sources"), net_->e1.ns.address()) << out;
}

INSTANTIATE_TEST_SUITE_P(OneRecordAndBatches, ManyPairsInReportMode, ::testing::Values(1, 2));

TEST_F(ManyPairs, TwoFirewalledConsolesEachTakeOnlyTheirOwnReports) {
    start(2);
    if (HasFatalFailure() || IsSkipped()) return;
    // Different numbers of pairs, so that a report on the wrong console
    // would show as a foreign tag or an extra report of a pair.
    const int pairs[2] = {8, 12};
    std::string out[2];
    std::vector<std::thread> consoles;
    for (int c = 0; c < 2; ++c)
        consoles.emplace_back([&, c] {
            out[c] = run(c, "--firewall --report-mode 1 --pairs " + std::to_string(pairs[c]));
        });
    for (auto& t : consoles) t.join();
    for (int c = 0; c < 2; ++c) {
        expect_all_delivered(out[c], pairs[c]);
        EXPECT_GE(total_of(out[c], "report_connections"), 1) << out[c];
    }
}

}  // namespace
