// The test console against a scripted E1 on the loopback: what it sends, and
// how it reports what comes back.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/setup_records.h"
#include "foundation/status.h"
#include "foundation/status_wire.h"
#include "record_builder.h"

namespace {

// Accepts one connection (waiting at most 10 s), reads one record and answers
// with `reply`; `received` gets the record.
class fake_e1 {
public:
    explicit fake_e1(std::vector<u8> reply) : reply_(std::move(reply)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 1) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~fake_e1() {
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    std::vector<u8> received;

private:
    void serve() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        timeval tv{10, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        u8 head[2];
        if (recv(c, head, 2, MSG_WAITALL) == 2) {
            size_t n = head[0] * 256u + head[1];
            received.assign(head, head + 2);
            received.resize(n < 2 ? 2 : n);
            if (n > 2) recv(c, received.data() + 2, n - 2, MSG_WAITALL);
            send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        }
        close(c);
    }
    int fd_ = -1;
    int port_ = 0;
    std::vector<u8> reply_;
    std::thread thread_;
};

std::string run_console(const std::string& args, int* exit_code) {
    std::string cmd = std::string(ETVN_TOOLS_DIR) + "/testconsole " + args + " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 512> chunk;
    while (fgets(chunk.data(), chunk.size(), p)) out += chunk.data();
    int status = pclose(p);
    *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

TEST(TestConsole, ReportsARefusalWithItsCodeAndMessage) {
    status_desc* refused = status_create();
    status_set_location(refused, STATUS_LOCATION_CLIENT);
    status_set(refused, TVN_RC_NOT_ALLOWED, 241, "e1setup.cpp r1", 1, "%s %s", "TCP", "127.0.0.1");
    std::vector<u8> reply(2000);
    u32 used = 0;
    ASSERT_EQ(status_wire_to_buffer(refused, reply.data() + 3, 1997, &used), TVN_RC_OKAY);
    status_destroy(refused);
    reply.resize(used + 3);
    reply[0] = static_cast<u8>(reply.size() >> 8);
    reply[1] = static_cast<u8>(reply.size());
    reply[2] = 5;
    fake_e1 e1(reply);
    ASSERT_NE(e1.port(), 0);
    int code = -1;
    std::string out = run_console("--e1 127.0.0.1 --port " + std::to_string(e1.port()) +
                                      " --e2 10.9.9.9 --timeout 10 --json presetup",
                                  &code);
    EXPECT_EQ(code, 1) << out;
    EXPECT_NE(out.find("\"ok\":false"), std::string::npos) << out;
    EXPECT_NE(out.find("\"return_code\":18"), std::string::npos) << out;
    EXPECT_NE(out.find("\"message\":241"), std::string::npos) << out;
    EXPECT_NE(out.find("\"replacements\":[\"TCP\",\"127.0.0.1\"]"), std::string::npos) << out;
    // What it sent: a presetup naming E2 as the partner.
    ASSERT_GT(e1.received.size(), 15u);
    EXPECT_EQ(e1.received[2], 1);
    EXPECT_EQ(e1.received[3], 71);
    EXPECT_NE(std::string(e1.received.begin(), e1.received.end()).find("10.9.9.9"), std::string::npos);
}

// E1's presetup reply: versions, E2's port and address as E2 saw E1, E2's
// configuration block, the port texts, the run name RUN.1 and E1's block.
std::vector<u8> presetup_reply_record() {
    record_builder b(3);
    b.u8_(71).u8_(1).u8_('E').u8_(2).u8_('E').u8_(2).str("10115").str("127.0.0.1");
    // E2's configuration block: length, empty capability list, the four texts.
    record_builder block(0);
    block.u16_(2).str("6.30").str("078").str("Retail").str("WinCE").str("Largest buffer").str("32767");
    std::vector<u8> blk = block.build();
    std::vector<u8> body(blk.begin() + 3, blk.end());
    b.u16_(static_cast<u32>(body.size() + 2)).raw(body.data(), body.size());
    b.str("10115").str("10117").str("RUN.1");
    b.u16_(static_cast<u32>(body.size() + 2)).raw(body.data(), body.size());
    return b.build();
}

TEST(TestConsole, PrintsThePresetupAnswer) {
    fake_e1 e1(presetup_reply_record());
    int code = -1;
    std::string out = run_console("--e1 127.0.0.1 --port " + std::to_string(e1.port()) +
                                      " --e2 127.0.0.1 --timeout 10 --json presetup",
                                  &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("\"run_name\":\"RUN.1\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"e2_config\":{\"Largest buffer\":\"32767\"}"), std::string::npos) << out;
    EXPECT_NE(out.find("\"e1_program\":\"6.30 build 078\""), std::string::npos) << out;
}

TEST(TestConsole, QueriesARunByNameAndPrintsTheAnswer) {
    // COMMAND_QUERYRUN_REPLY: found 1, counter 7.
    fake_e1 e1({0, 8, 21, 1, 0, 0, 0, 7});
    int code = -1;
    std::string out = run_console("--e1 127.0.0.1 --port " + std::to_string(e1.port()) +
                                      " --run-name RUN.9 --timeout 10 --json query",
                                  &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("\"found\":1,\"value\":7"), std::string::npos) << out;
    // The query names the run as a length-counted text with its NUL, and
    // nothing more, so that E1 answers from the run it holds.
    const std::vector<u8> expected = {0, 11, 20, 0, 8, 'R', 'U', 'N', '.', '9', 0};
    EXPECT_EQ(e1.received, expected);
}

// A scripted E1 for a whole run: answers the presetup, the setup and START,
// then delivers the given reports to the console's report port. With
// REPORTS_BEFORE_START the report connection is made, and its reports sent,
// before START is answered, so that it waits for the console's intake;
// otherwise it is made report_after_ms after the answer.
constexpr int REPORTS_BEFORE_START = -1;

class scripted_run {
public:
    scripted_run(std::vector<u8> presetup_reply, std::vector<u8> setup_reply, int report_port,
                 std::vector<std::vector<u8>> reports, int report_after_ms = 0)
        : listener_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener_, 2) == 0 &&
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        thread_ = std::thread([=, this] {
            int c = next();
            if (c < 0 || !answer(c, presetup_reply)) return finish(c);
            close(c);
            c = next();
            if (c < 0 || !answer(c, setup_reply)) return finish(c);
            int r = -1;
            if (report_after_ms == REPORTS_BEFORE_START) {
                r = connect_to_console(report_port);
                for (const auto& report : reports) send(r, report.data(), report.size(), MSG_NOSIGNAL);
            }
            if (!answer(c, {0, 3, 8})) {
                finish(r);
                return finish(c);
            }
            close(c);
            if (report_after_ms != REPORTS_BEFORE_START) {
                std::this_thread::sleep_for(std::chrono::milliseconds(report_after_ms));
                r = connect_to_console(report_port);
                for (const auto& report : reports) {
                    send(r, report.data(), report.size(), MSG_NOSIGNAL);
                    // Codes 69 and 82 get no answer; the others get REPLY_OK.
                    if (report[2] != 69 && report[2] != 82) {
                        u8 reply[3];
                        if (recv(r, reply, 3, MSG_WAITALL) != 3) break;
                    }
                }
            }
            finish(r);
        });
    }
    ~scripted_run() {
        thread_.join();
        close(listener_);
    }
    int port() const { return port_; }

private:
    int next() {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return -1;
        int c = accept(listener_, nullptr, nullptr);
        timeval tv{10, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return c;
    }
    // Reads one record and sends the reply.
    static bool answer(int c, const std::vector<u8>& reply) {
        u8 head[2];
        if (recv(c, head, 2, MSG_WAITALL) != 2) return false;
        std::vector<u8> rest(head[0] * 256u + head[1] - 2u);
        if (!rest.empty() && recv(c, rest.data(), rest.size(), MSG_WAITALL) != static_cast<ssize_t>(rest.size()))
            return false;
        return send(c, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
    }
    static void finish(int fd) {
        if (fd >= 0) close(fd);
    }
    static int connect_to_console(int report_port) {
        int r = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<u16>(report_port));
        if (connect(r, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            close(r);
            return -1;
        }
        timeval tv{10, 0};
        setsockopt(r, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return r;
    }
    int listener_;
    int port_ = 0;
    std::thread thread_;
};

// The port of a socket just closed: free, and nobody listens on it.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// E1's answer to the setup: E2's REPLY_OK as the console gets it.
std::vector<u8> setup_reply_record() {
    setup_e2_reply e2;
    e2.correlator = 1;
    std::vector<u8> setup(600);
    u32 length = 0;
    status_desc* s = status_create();
    bool ok = setup_records_write_e2_reply(e2, setup.data(), 600, &length, s) == TVN_RC_OKAY &&
              setup_records_reply_for_console(setup.data(), 600, 1, 71, 0, &length, s) == TVN_RC_OKAY;
    status_destroy(s);
    setup.resize(ok ? length : 0);
    return setup;
}

std::vector<u8> final_report(u8 code, u32 elapsed, u8 execute_type, u32 average) {
    record_builder b(code);
    b.u8_(1).raw(std::string(16, '\0').data(), 16).u32_(elapsed).u16_(8).u8_(1).u8_(execute_type).u32_(average);
    return b.build();
}

TEST(TestConsole, DecodesTimingRecordsAndFinalReportsOfARun) {
    std::vector<u8> presetup = presetup_reply_record();
    std::vector<u8> setup = setup_reply_record();
    ASSERT_FALSE(setup.empty());
    // Header (sequence, tag), then per record five u32 and, for a console of
    // level 56 or more, the extended block's own u16 length.
    auto report = [](u8 code, const std::vector<std::array<u32, 5>>& records) {
        record_builder b(code);
        b.u8_(0).raw(std::string(16, '\0').data(), 16);
        for (const auto& r : records) {
            for (u32 v : r) b.u32_(v);
            b.u16_(2);
        }
        return b.build();
    };
    std::vector<u8> cut = report(10, {{1, 2, 3, 4, 5}});
    cut.resize(cut.size() - 3);  // a record cut short: counted as malformed, not read
    cut[1] = static_cast<u8>(cut.size());
    const int report_port = free_port();
    scripted_run e1(presetup, setup, report_port,
                    {report(69, {{100, 65535, 0, 1, 90}, {200, 65535, 0, 1, 95}}), cut,
                     final_report(82, 250, 1, 12), report(10, {{300, 0, 131070, 1, 280}}),
                     final_report(11, 320, 2, 7)});
    int code = -1;
    std::string out = run_console("--e1 127.0.0.1 --port " + std::to_string(e1.port()) +
                                      " --e2 127.0.0.1 --report-port " + std::to_string(report_port) +
                                      " --timeout 10 --json run",
                                  &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("\"timing_records\":3,\"malformed_reports\":1,"
                       "\"timings\":[[100,65535,0,1,90],[200,65535,0,1,95],[300,0,131070,1,280]]"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"finals\":[{\"elapsed_ms\":250,\"cpu\":1,\"execute_type\":1,\"cpu_average\":12},"
                       "{\"elapsed_ms\":320,\"cpu\":1,\"execute_type\":2,\"cpu_average\":7}]"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"sources\":[\"127.0.0.1\"]"), std::string::npos) << out;
}

// The intake waits for reports until the very end of --timeout: a report
// connection that waits when the intake begins is taken even with one
// second, and one that comes within the last partial second is not missed.
TEST(TestConsole, WaitsForReportsToTheMillisecondOfItsTimeout) {
    struct timing_case {
        const char* what;
        int timeout_s;
        int report_after_ms;
    };
    const timing_case cases[] = {
        {"a report connection waiting as the intake begins", 1, REPORTS_BEFORE_START},
        {"a report within the last partial second", 2, 1500},
    };
    for (const timing_case& c : cases) {
        SCOPED_TRACE(c.what);
        const int report_port = free_port();
        scripted_run e1(presetup_reply_record(), setup_reply_record(), report_port, {final_report(11, 320, 1, 7)},
                        c.report_after_ms);
        int code = -1;
        std::string out = run_console("--e1 127.0.0.1 --port " + std::to_string(e1.port()) +
                                          " --e2 127.0.0.1 --report-port " + std::to_string(report_port) +
                                          " --reports 1 --timeout " + std::to_string(c.timeout_s) + " --json run",
                                      &code);
        EXPECT_EQ(code, 0) << out;
        EXPECT_NE(out.find("\"final_reports\":1"), std::string::npos) << out;
    }
}

// The records of a datagram pair carry the 24-byte datagram part and an
// extended block; the console names the counters by the pair's kind (a
// stream, since E1's script sets one up), decodes every group it knows and
// counts a block with an unknown group as malformed.
TEST(TestConsole, DecodesTheDatagramPartAndTheExtendedGroupsOfDatagramRecords) {
    std::vector<u8> presetup = presetup_reply_record();
    std::vector<u8> setup = setup_reply_record();
    ASSERT_FALSE(setup.empty());
    auto buckets = [](record_builder& b, u32 first) {
        b.u16_(5);
        for (u32 i = 0; i < 5; ++i) b.u16_(i).u32_(first + i);
    };
    auto report = [&](bool known_groups) {
        record_builder b(10);
        b.u8_(0).raw(std::string(16, '\0').data(), 16);
        for (u32 v : {100u, 1384u, 1384u, 1u, 90u}) b.u32_(v);
        for (u32 v : {7u, 2u, 1u, 3u, 4u, 5u}) b.u32_(v);  // accepted, lost, late, duplicates, jitter, delay
        record_builder block(0);
        if (known_groups) {
            block.u16_(1);
            buckets(block, 10);
            block.u32_(6).u32_(9);
            block.u16_(8);
            buckets(block, 20);
            block.u32_(3);
            block.u16_(4).u32_(2).u16_(64).u32_(11);
        } else {
            block.u16_(99).u32_(0);
        }
        std::vector<u8> groups = block.build();
        groups.erase(groups.begin(), groups.begin() + 3);  // the builder's own record head
        b.u16_(static_cast<u32>(groups.size() + 2)).raw(groups.data(), groups.size());
        return b.build();
    };
    auto final_report = [](u8 execute_type) {
        record_builder b(11);
        b.u8_(1).raw(std::string(16, '\0').data(), 16).u32_(500).u16_(8).u8_(1).u8_(execute_type).u32_(3);
        return b.build();
    };
    char script_path[] = "/tmp/testconsole_stream_XXXXXX";
    int fd = mkstemp(script_path);
    ASSERT_GE(fd, 0);
    const std::string script = "STREAM_SETUP 0 4000 150 120000 1 0 \"0\"\nCONNECT\nSEND 1384 1384 1\nEND\n";
    ASSERT_EQ(write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
    close(fd);
    const int report_port = free_port();
    scripted_run e1(presetup, setup, report_port, {report(true), report(false), final_report(1), final_report(2)});
    int code = -1;
    std::string out = run_console("--e1 127.0.0.1 --port " + std::to_string(e1.port()) +
                                      " --e2 127.0.0.1 --protocol 6 --e1-script " + script_path +
                                      " --range 1:0-1,1-10 --report-port " + std::to_string(report_port) +
                                      " --timeout 10 --json run",
                                  &code);
    unlink(script_path);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("\"ranges\":[{\"type\":1,\"bins\":[[0,1],[1,10]]}]"), std::string::npos) << out;
    EXPECT_NE(out.find("\"timing_records\":1,\"malformed_reports\":1,"), std::string::npos) << out;
    EXPECT_NE(out.find("\"datagram_kind\":\"stream\",\"datagram\":[{\"accepted\":7,\"lost\":2,\"out_of_order\":1,"
                       "\"duplicates\":3,\"jitter\":4,\"delay\":5}]"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"extended\":[{\"jitter\":{\"buckets\":[10,11,12,13,14],\"average\":6,\"largest\":9},"
                       "\"loss_runs\":{\"buckets\":[20,21,22,23,24],\"largest\":3},\"above_threshold\":2,"
                       "\"delay_range\":11}]"),
              std::string::npos)
        << out;
}

TEST(TestConsole, RefusesBadArgumentsAndUnreachableEndpoints) {
    int code = -1;
    run_console("presetup", &code);
    EXPECT_EQ(code, 2);
    run_console("--e1 127.0.0.1 --e2 x --port 0 presetup", &code);
    EXPECT_EQ(code, 2);
    run_console("--e1 127.0.0.1 query", &code);  // no run name
    EXPECT_EQ(code, 2);
    // Nobody listens on the port of a closed socket.
    std::string out = run_console("--e1 127.0.0.1 --e2 x --timeout 5 --json --port " +
                                      std::to_string(free_port()) + " presetup",
                                  &code);
    EXPECT_EQ(code, 2) << out;
    EXPECT_NE(out.find("\"ok\":false"), std::string::npos) << out;
}

}  // namespace
