// A host that asks an endpoint for many hand-offs of an older E1 and opens
// many connections that never send a command must not wear the endpoint
// down: past the caps it gets refusals and closed connections, not threads,
// and a console at another address is still served at once.
//
// The counts default to a little more than the caps, so the test stays short;
// ETVN_HOSTILE_HANDOFFS and ETVN_HOSTILE_SILENT raise them for a run by hand
// (bench/hostile_peers.sh runs 2,000 of each). The figures go to standard
// output.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/control_records.h"
#include "e2e/endpoint_fixture.h"
#include "endpoint/listener.h"
#include "endpoint/run_names.h"
#include "foundation/message_numbers.h"

using namespace std::chrono_literals;
using e2e::bytes;

namespace {

constexpr char HOSTILE_ADDRESS[] = "127.0.0.2";
constexpr char CONSOLE_ADDRESS[] = "127.0.0.1";  // the one the staged settings admit
constexpr u32 THREAD_SLACK = 8;                  // threads the endpoint may start or end meanwhile

int env_count(const char* name, int fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    int value = std::atoi(text);
    return value > 0 ? value : fallback;
}

// The endpoint inherits the limit, and both sides hold a descriptor for each
// connection.
void raise_open_files(rlim_t wanted) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur >= wanted) return;
    limit.rlim_cur = wanted;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) limit.rlim_max = wanted;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0) << "cannot raise the open-file limit to " << wanted;
}

u32 thread_count(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return static_cast<u32>(std::stoul(line.substr(8)));
    return 0;
}

// A connection to the control port from the source address (the caller's
// thread is in the endpoint's namespace); -1 when none is made.
int connect_from(const char* source) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(e2e::CONTROL_PORT);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// A presetup as an E1 of version 21 sends it to E2, with no requirements: E2
// answers with a hand-off port of its own. The record's version bytes, not
// its code, make the endpoint E2, so COMMAND_PRESETUP_E1 asks the same.
bytes old_e1_presetup(unsigned char code) {
    bytes payload = {3, 1, 21, 2, 0, 0};
    bytes head = e2e::signed_head();
    payload.insert(payload.end(), head.begin(), head.end());
    payload.insert(payload.end(), {0, 2});
    return e2e::record(code, payload);
}

struct attack_figures {
    u32 handoffs_granted = 0;
    u32 handoffs_refused = 0;  // the status reply with message 480
    u32 handoffs_other = 0;
    u32 silent_open = 0;
    u32 silent_closed = 0;
    u32 silent_not_made = 0;
};

void ask_handoffs(int count, attack_figures* f) {
    const bytes presetups[] = {old_e1_presetup(COMMAND_PRESETUP_E2), old_e1_presetup(COMMAND_PRESETUP_E1)};
    for (int i = 0; i < count; ++i) {
        e2e::control_connection c(connect_from(HOSTILE_ADDRESS));
        auto reply = c.valid() && c.send_bytes(presetups[i % 2]) ? c.read_record(10s) : std::nullopt;
        if (reply && reply->size() > 2 && (*reply)[2] == COMMAND_PRESETUP_REPLY) {
            ++f->handoffs_granted;
        } else if (reply && reply->size() > 2 && (*reply)[2] == COMMAND_ERROR_REPLY) {
            e2e::error_reply decoded = e2e::decode_error_reply(*reply);
            EXPECT_EQ(decoded.message, MSG_HANDOFF_SENDER_LIMIT);
            EXPECT_EQ(decoded.replacements,
                      (std::vector<std::string>{std::to_string(RUN_NAMES_HANDOFF_PER_SENDER), HOSTILE_ADDRESS}));
            ++f->handoffs_refused;
        } else {
            ++f->handoffs_other;
        }
    }
}

// Opens the silent connections and waits until the endpoint has closed those
// over the cap (or the time is up); the open ones stay in *held.
void open_silent(int count, u32 expected_closed, attack_figures* f, std::vector<int>* held) {
    std::vector<int> all;
    for (int i = 0; i < count; ++i) {
        int s = connect_from(HOSTILE_ADDRESS);
        if (s < 0)
            ++f->silent_not_made;
        else
            all.push_back(s);
    }
    std::vector<bool> closed(all.size(), false);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    u32 closed_count = 0;
    while (closed_count < expected_closed && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        for (size_t i = 0; i < all.size(); ++i) {
            if (closed[i]) continue;
            pollfd p{all[i], POLLIN, 0};
            if (poll(&p, 1, 0) == 1) {
                closed[i] = true;
                ++closed_count;
            }
        }
    }
    // A connection the endpoint kept must not have been closed later on.
    std::this_thread::sleep_for(200ms);
    for (size_t i = 0; i < all.size(); ++i) {
        pollfd p{all[i], POLLIN, 0};
        if (closed[i] || poll(&p, 1, 0) == 1) {
            ++f->silent_closed;
            close(all[i]);
        } else {
            ++f->silent_open;
            held->push_back(all[i]);
        }
    }
}

// The console asks a command that the endpoint refuses at once; the time
// from its connect to the answer.
std::chrono::microseconds console_asks(e2e::error_reply* answer) {
    auto start = std::chrono::steady_clock::now();
    e2e::control_connection c(connect_from(CONSOLE_ADDRESS));
    auto reply = c.valid() && c.send_bytes(e2e::record(COMMAND_PRESETUP_REPLY)) ? c.read_record(10s) : std::nullopt;
    auto waited = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    if (reply) *answer = e2e::decode_error_reply(*reply);
    return waited;
}

}  // namespace

TEST(HostilePeers, HandoffsAndSilentConnectionsFromOneAddressLeaveAConsoleServed) {
    E2E_REQUIRE_ROOT();
    const int handoffs = env_count("ETVN_HOSTILE_HANDOFFS", static_cast<int>(RUN_NAMES_HANDOFF_PER_SENDER) + 16);
    const int silent = env_count("ETVN_HOSTILE_SILENT", static_cast<int>(LISTENER_WAITING_PER_PEER) + 32);
    raise_open_files(static_cast<rlim_t>(handoffs + silent) * 2 + 1024);
    e2e::endpoint_instance endpoint;
    ASSERT_TRUE(endpoint.connect()->valid()) << endpoint.proc().err();
    const pid_t pid = endpoint.proc().pid();
    std::this_thread::sleep_for(200ms);  // the probe's command thread ends
    const u32 threads_before = thread_count(pid);

    const u32 handoffs_kept = std::min<u32>(handoffs, RUN_NAMES_HANDOFF_PER_SENDER);
    const u32 silent_kept = std::min<u32>(silent, LISTENER_WAITING_PER_PEER);
    attack_figures f;
    std::vector<int> held;
    e2e::error_reply answer_before, console_answer;
    std::chrono::microseconds wait_before{0}, console_wait{0};
    e2e::run_in_netns(endpoint.ns(), [&] {
        wait_before = console_asks(&answer_before);
        ask_handoffs(handoffs, &f);
        open_silent(silent, static_cast<u32>(silent) - silent_kept, &f, &held);
        console_wait = console_asks(&console_answer);
    });
    const u32 threads_after = thread_count(pid);
    const std::string audit = endpoint.home().read("endpoint.aud");
    for (int s : held) close(s);

    std::cout << "hand-off presetups " << handoffs << ": " << f.handoffs_granted << " granted, "
              << f.handoffs_refused << " refused; silent connections " << silent << ": " << f.silent_open
              << " kept, " << f.silent_closed << " closed at once; threads " << threads_before << " before, "
              << threads_after << " after; the console waited " << wait_before.count() << " us before, "
              << console_wait.count() << " us after\n";

    EXPECT_EQ(f.handoffs_granted, handoffs_kept);
    EXPECT_EQ(f.handoffs_refused, static_cast<u32>(handoffs) - handoffs_kept);
    EXPECT_EQ(f.handoffs_other, 0u);
    EXPECT_EQ(f.silent_not_made, 0u);
    EXPECT_EQ(f.silent_open, silent_kept);
    EXPECT_EQ(f.silent_closed, static_cast<u32>(silent) - silent_kept);
    EXPECT_EQ(answer_before.message, MSG_UNKNOWN_COMMAND);
    EXPECT_EQ(console_answer.message, MSG_UNKNOWN_COMMAND);
    EXPECT_LT(console_wait, 3s) << "the console was not served at once";
    EXPECT_LE(threads_after, threads_before + handoffs_kept + silent_kept + THREAD_SLACK);
    EXPECT_LT(threads_after, 1100u);
    // One line for each cap: the refusals within the minute share it.
    auto lines_with = [&](const std::string& text) {
        size_t count = 0;
        for (size_t at = audit.find(text); at != std::string::npos; at = audit.find(text, at + 1)) ++count;
        return count;
    };
    EXPECT_EQ(lines_with("Closed at once"), silent > static_cast<int>(silent_kept) ? 1u : 0u) << audit;
    EXPECT_EQ(lines_with("hand-off presetup(s)"), handoffs > static_cast<int>(handoffs_kept) ? 1u : 0u) << audit;
    EXPECT_FALSE(endpoint.proc().wait_exit(0ms).has_value()) << endpoint.proc().err();
}
