// Multiplexed runs between real endpoints: a console host, E1 and two (or
// three) E2s, each in its own network namespace. Presetups and setups of many
// pairs on one console connection, carried to each E2 on one shared flow; the
// pairs' reports; what a bad member, a member sending payload files, a
// refusing E2, a vanished console or a stop does to the run; enciphered and
// big-buffer flows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/key_file.h"
#include "e2e/mplex_console.h"
#include "endpoint/command_context.h"
#include "foundation/cipher.h"
#include "foundation/message_numbers.h"

namespace {

using namespace std::chrono_literals;
using e2e::bytes;

constexpr int E1_HOST = 1, E2A_HOST = 2, CONSOLE_HOST = 3, E2B_HOST = 4, E2C_HOST = 5;
constexpr u32 PAIR_BYTES = 200000;
constexpr u32 KEY_INDEX = 3;

std::string address_of(int host) { return "10.77.1." + std::to_string(host); }

struct side {
    e2e::netns ns;
    e2e::program_dir home;
    std::unique_ptr<e2e::process> proc;
    side(const std::string& hub, int host, const std::string& ini, bool keys) : ns(hub, host) {
        home.copy_catalog();
        home.write("endpoint.ini", ini);
        if (keys) home.write("endpoint.key", e2e::key_file_text(), 0600);
        proc = std::make_unique<e2e::process>(e2e::endpoint_argv(),
                                              std::vector<std::string>{e2e::endpoint_home_env(home)}, ns.name());
    }
    bool listening() {
        for (int i = 0; i < 100; ++i) {
            std::string out;
            e2e::shell("ip netns exec " + ns.name() + " ss -Hltn 'sport = :10115'", &out);
            if (!out.empty()) return true;
            e2e::shell("sleep 0.1");
        }
        return false;
    }
    int threads() const { return e2e::thread_count(proc->pid()); }
};

// Every endpoint admits the console host and traces, so that the audit file
// shows each control connection it was given.
std::string settings(const std::string& extra = "") {
    return "ALLOW TCP " + address_of(CONSOLE_HOST) + "\nTRACE YES\n" + extra;
}

// A partner that refuses every flow's header with a status reply
// (return code 1, message 320) and closes.
class refusing_e2 {
public:
    refusing_e2(const std::string& hub, int host) : ns_(hub, host) {
        unsigned short port = 0;
        listener_ = e2e::listen_from_netns(ns_.name(), e2e::CONTROL_PORT, &port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{listener_, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                e2e::control_connection c(accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
                if (!c.valid() || !c.read_record(10s)) continue;
                status_desc* s = status_create();
                status_set_location(s, STATUS_LOCATION_SERVER);
                status_set(s, TVN_RC_ERROR, MSG_UNKNOWN_COMMAND, "refusing_e2", __LINE__, nullptr);
                bytes reply(512);
                reply.resize(command_context_write_error_reply(s, reply.data(), 512));
                status_destroy(s);
                c.send_bytes(reply);
                c.read_to_close(5s);
            }
        });
    }
    ~refusing_e2() {
        stop_ = true;
        thread_.join();
        close(listener_);
    }

private:
    e2e::netns ns_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct network {
    e2e::hub hub;
    side e1, e2a, e2b;
    std::unique_ptr<refusing_e2> e2c;
    e2e::netns console{hub.name(), CONSOLE_HOST};
    explicit network(const std::string& extra = "", bool keys = false, bool with_refusing_e2 = false)
        : e1(hub.name(), E1_HOST, settings(extra), keys),
          e2a(hub.name(), E2A_HOST, settings(extra), keys),
          e2b(hub.name(), E2B_HOST, settings(extra), keys) {
        if (with_refusing_e2) e2c = std::make_unique<refusing_e2>(hub.name(), E2C_HOST);
    }
    bool listening() { return e1.listening() && e2a.listening() && e2b.listening(); }
    std::vector<side*> endpoints() { return {&e1, &e2a, &e2b}; }
};

// One control connection from the console host to E1.
std::unique_ptr<e2e::control_connection> console_to_e1(network& net) {
    return std::make_unique<e2e::control_connection>(
        e2e::connect_from_netns(net.console.name(), address_of(E1_HOST), e2e::CONTROL_PORT, 10s));
}

// Reads n answers; fewer when E1 stops answering first.
std::vector<bytes> answers(e2e::control_connection& c, size_t n) {
    std::vector<bytes> out;
    while (out.size() < n) {
        std::optional<bytes> r = c.read_record(30s);
        if (!r) break;
        out.push_back(*r);
    }
    return out;
}

// Run names are E1's keys for a pair's reports: like a console, the tests
// never give two pairs the same one, also not across runs.
std::vector<e2e::mplex_pair> pairs_over(const std::vector<int>& hosts) {
    static int runs = 0;
    const std::string run = "run " + std::to_string(++runs) + ", pair ";
    std::vector<e2e::mplex_pair> out;
    for (size_t i = 0; i < hosts.size(); ++i) {
        e2e::mplex_pair p;
        p.e2 = address_of(hosts[i]);
        p.correlator = 0x100 + static_cast<u32>(i);
        p.run_name = run + std::to_string(i);
        out.push_back(p);
    }
    return out;
}

// A multiplexed presetup of the pairs: their run names come back in answers
// that carry their correlators; the last answer is final.
void presetup(network& net, std::vector<e2e::mplex_pair>& pairs) {
    auto c = console_to_e1(net);
    ASSERT_TRUE(c->valid());
    bytes run = e2e::presetup_record(COMMAND_PRESETUP_E1, pairs[0].e2, {24}, std::nullopt);
    for (size_t i = 0; i < pairs.size(); ++i) {
        const u8 code = i + 1 == pairs.size() ? COMMAND_PRESETUP_E1_MULTIPLEX : COMMAND_PRESETUP_E1_MULTIPLEX_MORE;
        bytes member = e2e::presetup_record(code, pairs[i].e2, {}, pairs[i].correlator);
        run.insert(run.end(), member.begin(), member.end());
    }
    ASSERT_TRUE(c->send_bytes(run));
    std::vector<bytes> got = answers(*c, pairs.size() + 1);
    ASSERT_EQ(got.size(), pairs.size() + 1);
    EXPECT_EQ(got[0], (bytes{0, 3, REPLY_OK}));
    std::map<u32, std::string> names;
    for (size_t i = 1; i < got.size(); ++i) {
        ASSERT_EQ(got[i][2], COMMAND_PRESETUP_REPLY) << "answer " << i;
        names[e2e::answer_correlator(got[i])] = e2e::answer_run_name(got[i]);
    }
    for (e2e::mplex_pair& p : pairs) {
        ASSERT_TRUE(names.count(p.correlator)) << p.correlator;
        p.run_name = names[p.correlator];
        EXPECT_EQ(p.run_name.rfind("VORTELIA.MAGIC_ID.", 0), 0u) << p.run_name;
    }
    bool closed = false;
    c->read_to_close(10s, &closed);
    EXPECT_TRUE(closed) << "the last answer is final";
}

// The setup records of a run: the setup announcing the members, then each member.
bytes setup_run(const std::vector<e2e::mplex_pair>& pairs, u16 report_port, size_t send = SIZE_MAX,
                std::optional<u32> key = std::nullopt) {
    bytes parent = e2e::setup_parent(static_cast<u32>(pairs.size()), report_port, pairs[0].e2, PAIR_BYTES);
    bytes run = key ? e2e::enciphered(parent, *key) : parent;
    for (size_t i = 0; i < pairs.size() && i < send; ++i) {
        bytes m = e2e::setup_member(pairs[i], i + 1 == pairs.size(), PAIR_BYTES, key.has_value());
        if (key) m = e2e::enciphered(m, *key);
        run.insert(run.end(), m.begin(), m.end());
    }
    return run;
}

struct setup_outcome {
    std::map<u32, bytes> ok;      // REPLY_OK by correlator
    std::vector<bytes> refused;   // every other answer
};

setup_outcome read_setup_answers(e2e::control_connection& c, size_t n) {
    setup_outcome out;
    for (const bytes& a : answers(c, n)) {
        if (a[2] == REPLY_OK)
            out.ok[e2e::answer_correlator(a)] = a;
        else
            out.refused.push_back(a);
    }
    return out;
}

// START, answered as the final reply; the console then leaves, as E1's
// graceful disconnect expects.
void start(std::unique_ptr<e2e::control_connection>& c) {
    ASSERT_TRUE(c->send_bytes(e2e::record(COMMAND_START)));
    std::optional<bytes> r = c->read_record(30s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (bytes{0, 3, REPLY_OK}));
    c.reset();
}

// Each pair's E1 sent exactly PAIR_BYTES and its E2 received them (its
// timing records tell the sides apart), and both sent their final reports
// (E2's through E1), each under the pair's correlator.
void expect_pairs_reported(e2e::report_taker& reports, const std::vector<e2e::mplex_pair>& run) {
    const int pairs = static_cast<int>(run.size());
    const bool all = reports.wait_finals(2 * pairs, 60s);
    e2e::report_taker::totals t = reports.now();
    ASSERT_TRUE(all) << "finals " << t.finals << ", errors " << t.errors << ", timings " << t.timings.size()
                     << ", records " << t.records;
    EXPECT_EQ(t.finals, 2 * pairs);
    EXPECT_EQ(t.errors, 0);
    int sent = 0, received = 0;
    for (const auto& [s, r] : t.timings) {
        if (s == PAIR_BYTES && r == 0) ++sent;
        if (s == 0 && r == PAIR_BYTES) ++received;
    }
    EXPECT_EQ(sent, pairs);
    EXPECT_EQ(received, pairs);
    EXPECT_EQ(t.timings.size(), static_cast<size_t>(2 * pairs));
    std::map<u32, int> expected;
    for (const e2e::mplex_pair& p : run) expected[p.correlator] = 2;
    EXPECT_EQ(t.final_tags, expected);
}

class Multiplexed : public ::testing::Test {
protected:
    void SetUp() override {
        if (!e2e::is_root()) GTEST_SKIP() << "end-to-end tests need root for network namespaces";
    }
    // The threads of every endpoint, once it idles again.
    static std::map<side*, int> baseline(network& net) {
        std::map<side*, int> counts;
        for (side* s : net.endpoints()) counts[s] = s->threads();
        return counts;
    }
    static void expect_threads_back(const std::map<side*, int>& counts) {
        for (const auto& [s, n] : counts)
            EXPECT_EQ(e2e::settle_threads(s->proc->pid(), n, 30s), n) << "endpoint at " << s->ns.address();
    }
};

}  // namespace

TEST_F(Multiplexed, PresetupOfThreeMembersSharesOneFlowPerE2) {
    network net;
    ASSERT_TRUE(net.listening());
    std::vector<e2e::mplex_pair> pairs = pairs_over({E2A_HOST, E2A_HOST, E2B_HOST});
    presetup(net, pairs);
    EXPECT_EQ(e2e::audit_lines(net.e2a.home, "Enter processing command:2\n"), 1) << "one connection to E2a";
    EXPECT_EQ(e2e::audit_lines(net.e2b.home, "Enter processing command:2\n"), 1);
}

TEST_F(Multiplexed, EightBulkPairsOverTwoE2sReportExactlyAndLeaveTheLimitFree) {
    network net("LIMIT TESTS_PER_CONSOLE 8\n");
    ASSERT_TRUE(net.listening());
    std::this_thread::sleep_for(500ms);
    std::map<side*, int> idle = baseline(net);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first run" : "second run, under the same limit");
        std::vector<e2e::mplex_pair> pairs =
            pairs_over({E2A_HOST, E2B_HOST, E2A_HOST, E2B_HOST, E2A_HOST, E2B_HOST, E2A_HOST, E2B_HOST});
        presetup(net, pairs);
        e2e::report_taker reports(net.console.name(), static_cast<unsigned short>(20200 + round));
        auto c = console_to_e1(net);
        ASSERT_TRUE(c->valid());
        ASSERT_TRUE(c->send_bytes(setup_run(pairs, reports.port())));
        setup_outcome got = read_setup_answers(*c, pairs.size());
        EXPECT_EQ(got.ok.size(), pairs.size());
        EXPECT_TRUE(got.refused.empty());
        start(c);
        expect_pairs_reported(reports, pairs);
        expect_threads_back(idle);
    }
    EXPECT_EQ(e2e::audit_lines(net.e2a.home, "Enter processing command:57\n"), 2) << "one flow per run";
    EXPECT_EQ(e2e::audit_lines(net.e2b.home, "Enter processing command:57\n"), 2);
}

// One member of four goes wrong; the others are answered and run (or let go),
// and no endpoint keeps a thread of the run.
TEST_F(Multiplexed, OneBadMemberOfFourHangsNothing) {
    network net("", false, true);
    ASSERT_TRUE(net.listening());
    std::this_thread::sleep_for(500ms);
    std::map<side*, int> idle = baseline(net);
    enum class ending { start, console_gone, stop };
    struct row {
        const char* name;
        int bad_host;              // the fourth member's E2
        bool bad_signature;
        bool not_multiplexed;
        ending end;
        size_t ok;                 // members answered REPLY_OK
        u32 refusal_message;       // of the other answer; 0: none
        int finals;
        int let_go;                // E2s let go without a run: their "partner closed" reaches the console
    };
    const row rows[] = {
        {"bad signature", E2B_HOST, true, false, ending::start, 3, MSG_BAD_SIGNATURE, 6, 0},
        {"an E2 that refuses the header", E2C_HOST, false, false, ending::start, 3, MSG_UNKNOWN_COMMAND, 6, 0},
        {"the console gone after 2 records", E2B_HOST, false, false, ending::console_gone, 0, 0, 0, 2},
        {"STOP instead of START", E2B_HOST, false, false, ending::stop, 4, 0, 0, 4},
        {"a member with no multiplexing", E2B_HOST, false, true, ending::start, 4, 0, 8, 0},
    };
    unsigned short report_port = 20100;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto started = std::chrono::steady_clock::now();
        std::vector<e2e::mplex_pair> pairs = pairs_over({E2A_HOST, E2A_HOST, E2B_HOST, r.bad_host});
        pairs[3].bad_signature = r.bad_signature;
        pairs[3].multiplexed = !r.not_multiplexed;
        e2e::report_taker reports(net.console.name(), report_port++);
        auto c = console_to_e1(net);
        ASSERT_TRUE(c->valid());
        if (r.end == ending::console_gone) {
            ASSERT_TRUE(c->send_bytes(setup_run(pairs, reports.port(), 2)));
            std::this_thread::sleep_for(300ms);
            c.reset();
        } else {
            ASSERT_TRUE(c->send_bytes(setup_run(pairs, reports.port())));
            setup_outcome got = read_setup_answers(*c, pairs.size());
            EXPECT_EQ(got.ok.size(), r.ok);
            for (size_t i = 0; i < r.ok; ++i) EXPECT_TRUE(got.ok.count(pairs[i].correlator)) << i;
            if (r.refusal_message != 0) {
                ASSERT_EQ(got.refused.size(), 1u);
                const bytes& refusal = got.refused[0];
                // E2's refusal names the pair; E1's own carries no correlator it never read.
                const bool named = r.bad_host == E2C_HOST;
                EXPECT_EQ(e2e::decode_error_reply(refusal, named ? 4 : 0).message, r.refusal_message);
                if (named) {
                    EXPECT_EQ(e2e::answer_correlator(refusal), pairs[3].correlator);
                }
            }
            if (r.end == ending::start) {
                start(c);
            } else {
                bytes stop(512);
                u32 length = 0;
                status_desc* s = status_create();
                ASSERT_EQ(console_records_write_stop("multiplexed run", 0, stop.data(), 512, &length, s), TVN_RC_OKAY);
                status_destroy(s);
                stop.resize(length);
                ASSERT_TRUE(c->send_bytes(stop));
                EXPECT_TRUE(c->read_record(30s).has_value()) << "the stop is answered";
                c.reset();
            }
        }
        if (r.finals > 0) {
            ASSERT_TRUE(reports.wait_finals(r.finals, 60s))
                << reports.now().finals << " finals, " << reports.now().timings.size() << " timings, "
                << reports.now().errors << " errors: " << ::testing::PrintToString(reports.now().failures);
            EXPECT_EQ(reports.now().finals, r.finals);
        }
        expect_threads_back(idle);
        if (r.finals == 0) {
            EXPECT_EQ(reports.now().timings.size(), 0u) << "no member ran";
        }
        if (r.let_go > 0) reports.wait_errors(r.let_go, 20s);
        EXPECT_EQ(reports.now().failures, std::vector<std::string>(r.let_go, "3/4/245"));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 90s);
    }
    // The member without multiplexing reached its E2 on a connection of its own.
    EXPECT_EQ(e2e::audit_lines(net.e2b.home, "Enter processing command:7\n"), 1);
}

// A member's scripts that send a payload file would need a transfer on
// connections the whole run shares: E1 refuses that member, naming the
// requirement under the member's correlator, and the members around it set
// up and run as if it had not been there.
TEST_F(Multiplexed, MemberSendingPayloadFilesIsRefusedWhileTheOthersRun) {
    network net;
    ASSERT_TRUE(net.listening());
    std::this_thread::sleep_for(500ms);
    std::map<side*, int> idle = baseline(net);
    // Refused before any file is looked for: the id names no file at all.
    const std::string send_payload = "SEND_DISTRIBUTED 1 1 8192 27 x:00112233445566778899aabbccddeeff 0\n";
    struct row {
        const char* name;
        std::string e1_script;
        std::string e2_script;
    };
    const row rows[] = {
        {"E1's script sends one", "CONNECT\n" + send_payload + "DISCONNECT\nEND\n", ""},
        {"E2's script sends one", "", "ACCEPT\n" + send_payload + "END\n"},
    };
    unsigned short report_port = 20300;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto started = std::chrono::steady_clock::now();
        std::vector<e2e::mplex_pair> pairs = pairs_over({E2A_HOST, E2A_HOST, E2B_HOST, E2B_HOST});
        pairs[1].e1_script = r.e1_script;
        pairs[1].e2_script = r.e2_script;
        std::vector<e2e::mplex_pair> others = {pairs[0], pairs[2], pairs[3]};
        e2e::report_taker reports(net.console.name(), report_port++);
        auto c = console_to_e1(net);
        ASSERT_TRUE(c->valid());
        ASSERT_TRUE(c->send_bytes(setup_run(pairs, reports.port())));
        setup_outcome got = read_setup_answers(*c, pairs.size());
        EXPECT_EQ(got.ok.size(), others.size());
        for (const e2e::mplex_pair& p : others) EXPECT_TRUE(got.ok.count(p.correlator)) << p.correlator;
        ASSERT_EQ(got.refused.size(), 1u);
        const bytes& refusal = got.refused[0];
        const e2e::error_reply why = e2e::decode_error_reply(refusal, 4);
        EXPECT_EQ(why.message, MSG_REQUIREMENTS_UNMET);
        EXPECT_EQ(why.replacements, (std::vector<std::string>{"Endpoint 1", "Payload files"}));
        EXPECT_EQ(e2e::answer_correlator(refusal), pairs[1].correlator);
        start(c);
        expect_pairs_reported(reports, others);
        expect_threads_back(idle);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 90s);
    }
}

// The flow worker announces the key index and the big buffer before its
// header, and E2 deciphers the members' records it forwards.
TEST_F(Multiplexed, EncipheredAndBigBufferFlowsCarryTheirMembers) {
    struct row {
        const char* name;
        bool encrypt;
        u32 big_buffer;  // announced by the console first; 0: none
        const char* announced;  // the record E2 sees before the header
    };
    const row rows[] = {
        {"enciphered", true, 0, "Enter processing command:81\n"},
        {"big buffer", false, 8000, "Enter processing command:39\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        network net(r.encrypt ? "ENCRYPTION YES\n" : "", r.encrypt);
        ASSERT_TRUE(net.listening());
        std::vector<e2e::mplex_pair> pairs = pairs_over({E2A_HOST, E2B_HOST, E2A_HOST, E2B_HOST});
        e2e::report_taker reports(net.console.name());
        auto c = console_to_e1(net);
        ASSERT_TRUE(c->valid());
        std::optional<u32> key;
        if (r.encrypt) {
            status_desc* s = status_create();
            ASSERT_EQ(cipher_keys_load((net.e1.home.path() + "/endpoint.key").c_str(), s), TVN_RC_OKAY);
            status_destroy(s);
            key = KEY_INDEX;
            ASSERT_TRUE(c->send_bytes(e2e::record(COMMAND_KEY_INDEX, e2e::signed_payload(KEY_INDEX))));
        }
        if (r.big_buffer != 0) {
            ASSERT_TRUE(c->send_bytes(e2e::record(COMMAND_BIG_BUFFER, e2e::signed_payload(r.big_buffer))));
        }
        ASSERT_TRUE(c->send_bytes(setup_run(pairs, reports.port(), SIZE_MAX, key)));
        setup_outcome got = read_setup_answers(*c, pairs.size());
        EXPECT_EQ(got.ok.size(), pairs.size());
        EXPECT_TRUE(got.refused.empty());
        start(c);
        expect_pairs_reported(reports, pairs);
        for (side* e2 : {&net.e2a, &net.e2b}) {
            EXPECT_EQ(e2e::audit_lines(e2->home, r.announced), 1);
            EXPECT_EQ(e2e::audit_lines(e2->home, "Enter processing command:57\n"), 1);
        }
        cipher_keys_forget();
    }
}

// The test console's multiplexed run: N pairs over two E2s, presetup and set
// up on one connection each, started together, every pair with both closing
// reports.
TEST_F(Multiplexed, TestConsoleSetsUpItsPairsAsOneRunOverSeveralE2s) {
    network net;
    ASSERT_TRUE(net.listening());
    constexpr int pairs = 30;
    std::string out;
    e2e::shell("timeout 120 ip netns exec " + net.console.name() + " " + e2e::tools_dir() + "/testconsole --e1 " +
                   address_of(E1_HOST) + " --e2 " + address_of(E2A_HOST) + "," + address_of(E2B_HOST) +
                   " --report-port 0 --timeout 60 --multiplex " + std::to_string(pairs) + " run 2>&1",
               &out);
    const size_t total = out.find("total: ");
    ASSERT_NE(total, std::string::npos) << out;
    const std::string line = out.substr(total, out.find('\n', total) - total);
    EXPECT_NE(line.find(" completed=" + std::to_string(pairs) + " "), std::string::npos) << out;
    EXPECT_NE(line.find(" closing_reports=" + std::to_string(2 * pairs) + " "), std::string::npos) << out;
    EXPECT_NE(line.find(" presetup_s="), std::string::npos) << out;
    EXPECT_EQ(e2e::audit_lines(net.e2a.home, "Enter processing command:57\n"), 1) << "one flow per E2";
    EXPECT_EQ(e2e::audit_lines(net.e2b.home, "Enter processing command:57\n"), 1);
}
