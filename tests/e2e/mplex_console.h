// A console for multiplexed runs, played by the end-to-end tests: it writes
// the records of a multiplexed presetup (an opening presetup asking for a
// multiplexed run, then one member per pair) and of a multiplexed setup (the
// setup announcing its members, then one member per pair, then START or
// STOP), reads E1's answers, and takes the pairs' reports on a listener of
// its own. Every socket is made inside the console's namespace; every wait is
// bounded.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/control_records.h"
#include "e2e/endpoint_fixture.h"
#include "endpoint/console_records.h"
#include "endpoint/setup_records.h"
#include "engine/script_assembler.h"
#include "foundation/marshal.h"
#include "foundation/status_wire.h"

namespace e2e {

inline constexpr u8 CONSOLE_VERSION = 71;

// A listening socket on all addresses of ns; *bound is its port.
inline int listen_from_netns(const std::string& ns, unsigned short port, unsigned short* bound) {
    int result = -1;
    run_in_netns(ns, [&] {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        socklen_t length = sizeof a;
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(s, 64) == 0 &&
            getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
            *bound = ntohs(a.sin_port);
            result = s;
            return;
        }
        close(s);
    });
    return result;
}

// E1 sends `bytes` to E2 and both time it: one timing record and one final
// report each.
inline std::string bulk_e1_script(u32 n) {
    return "CONNECT\nSTART_TIMER\nSEND " + std::to_string(n) + " 10000 1\nEND_TIMER\nDISCONNECT\nEND\n";
}
inline std::string bulk_e2_script(u32 n) {
    return "ACCEPT\nSTART_TIMER\nRECEIVE " + std::to_string(n) + " 10000\nEND_TIMER\nEND\n";
}

// One pair of a multiplexed run.
struct mplex_pair {
    std::string e2;          // E2's address
    u32 correlator = 0;
    std::string run_name;    // E1's name for it, from the presetup
    bool multiplexed = true;
    bool bad_signature = false;
    std::string e1_script;   // assembler text; empty: the bulk script
    std::string e2_script;
};

inline bytes with_length(bytes r) {
    r[0] = static_cast<u8>(r.size() >> 8);
    r[1] = static_cast<u8>(r.size());
    return r;
}

inline bytes presetup_record(u8 code, const std::string& e2, const std::vector<u8>& codes,
                             std::optional<u32> correlator) {
    presetup_request req;
    req.versions[SETUP_CONSOLE_VERSION] = CONSOLE_VERSION;
    req.versions[SETUP_CONSOLE_KIND] = 1;
    req.requirements = codes;
    req.partner_protocol = 2;
    std::strncpy(req.partner, e2.c_str(), sizeof req.partner - 1);
    std::strncpy(req.server_program, "10115", sizeof req.server_program - 1);
    bytes out(5000);
    u32 length = 0;
    status_desc* s = status_create();
    EXPECT_EQ(console_records_write_presetup(req, out.data(), static_cast<u32>(out.size()), &length, s), TVN_RC_OKAY);
    status_destroy(s);
    out.resize(length);
    out[2] = code;
    if (correlator) put_u32(out, *correlator);
    return with_length(out);
}

// What every setup record of a run carries: the bulk scripts, E2 to reach on
// its control port, and the report kind of this console's level.
inline setup_e1_record pair_setup(u8 command, const std::string& e2, u32 e1_bytes) {
    setup_e1_record rec;
    rec.command = command;
    rec.e2_script = script_field(bulk_e2_script(e1_bytes));
    rec.e1_script = script_field(bulk_e1_script(e1_bytes));
    rec.partner.protocol = 2;
    std::strncpy(rec.partner.partner, e2.c_str(), sizeof rec.partner.partner - 1);
    std::strncpy(rec.partner.server_program, "10115", sizeof rec.partner.server_program - 1);
    rec.report_kind = 1;
    rec.firewall = FIREWALL_DONT_USE;
    return rec;
}

inline bytes written(const setup_e1_record& rec) {
    bytes out(5000);
    u32 length = 0;
    status_desc* s = status_create();
    EXPECT_EQ(setup_records_write_setup_e1(rec, out.data(), static_cast<u32>(out.size()), &length, s), TVN_RC_OKAY);
    status_destroy(s);
    out.resize(length);
    return out;
}

// The setup that announces the run's members.
inline bytes setup_parent(u32 members, u16 report_port, const std::string& e2, u32 e1_bytes) {
    setup_e1_record rec = pair_setup(COMMAND_SETUP_E1, e2, e1_bytes);
    rec.report_mode = 1;
    std::strncpy(rec.run_name, "multiplexed run", sizeof rec.run_name - 1);
    std::strncpy(rec.console_report_port, std::to_string(report_port).c_str(), sizeof rec.console_report_port - 1);
    const u8 versions[SETUP_VERSION_COUNT] = {CONSOLE_VERSION, 1, 69, 2, 69, 2};
    std::memcpy(rec.versions, versions, sizeof versions);
    rec.e2_count = members;
    rec.share_mode_wire = 0;
    rec.multiplexed = 1;
    return written(rec);
}

inline bytes setup_member(const mplex_pair& p, bool last, u32 e1_bytes, bool encrypt = false) {
    setup_e1_record rec =
        pair_setup(last ? COMMAND_SETUP_E1_MULTIPLEX : COMMAND_SETUP_E1_MULTIPLEX_MORE, p.e2, e1_bytes);
    rec.setup_kind = 1;
    rec.correlator = p.correlator;
    std::strncpy(rec.run_name, p.run_name.c_str(), sizeof rec.run_name - 1);
    rec.multiplexed = p.multiplexed ? 1 : 0;
    rec.control.protocol = 2;
    std::strncpy(rec.control.partner, p.e2.c_str(), sizeof rec.control.partner - 1);
    std::strncpy(rec.control.server_program, "10115", sizeof rec.control.server_program - 1);
    rec.encrypt_e2 = encrypt ? 1 : 0;
    if (!p.e1_script.empty()) rec.e1_script = script_field(p.e1_script);
    if (!p.e2_script.empty()) rec.e2_script = script_field(p.e2_script);
    bytes out = written(rec);
    if (p.bad_signature) out[3] ^= 0xFF;
    return out;
}

// Enciphers a setup record under key_index (the process's keys must be loaded).
inline bytes enciphered(bytes r, u32 key_index) {
    r.resize(r.size() + 8);
    u32 length = static_cast<u32>(r.size() - 8);
    status_desc* s = status_create();
    EXPECT_EQ(setup_records_encipher(r.data(), static_cast<u32>(r.size()), key_index, &length, s), TVN_RC_OKAY);
    status_destroy(s);
    r.resize(length);
    return r;
}

// The correlator of a member's answer: after the command byte of a
// presetup's or setup's answer, at the end of a refusal.
inline u32 answer_correlator(const bytes& a) {
    if (a.size() < 7) return 0;
    if (a[2] == COMMAND_PRESETUP_REPLY || a[2] == REPLY_OK) return marshal_get_u32(a.data() + 3);
    return marshal_get_u32(a.data() + a.size() - 4);
}

// The run name in a member's presetup answer.
inline std::string answer_run_name(const bytes& a) {
    if (a.size() < 7 || a[2] != COMMAND_PRESETUP_REPLY) return "";
    bytes single(a);
    single.erase(single.begin() + 3, single.begin() + 7);
    single = with_length(single);
    presetup_reply reply;
    status_desc* s = status_create();
    tvn_rc rc = console_records_read_presetup_reply(single.data(), static_cast<u32>(single.size()), CONSOLE_VERSION,
                                                    &reply, s);
    status_destroy(s);
    return rc == TVN_RC_OKAY ? reply.run_name : "";
}

// The reports the pairs send to the console, taken on a listener of the
// console's namespace and answered as a console answers them.
class report_taker {
public:
    // port 0: any free port. A test that runs several runs against the same
    // endpoints gives each its own port, so that a late report of one run
    // cannot land in the next one's listener.
    explicit report_taker(const std::string& ns, unsigned short port = 0) {
        listener_ = listen_from_netns(ns, port, &port_);
        thread_ = std::thread([this] { run(); });
    }
    ~report_taker() {
        stop_ = true;
        thread_.join();
        if (listener_ >= 0) close(listener_);
    }
    unsigned short port() const { return port_; }
    struct totals {
        int finals = 0;  // final reports (without CPU sampling their trailer names no side)
        std::map<u32, int> final_tags;  // final reports by the last word of their tag: the pair's correlator
        int errors = 0;
        int records = 0;  // every report record, of any code
        std::vector<std::string> failures;  // of the error reports: "location/return code/message"
        std::vector<std::pair<u32, u32>> timings;  // bytes sent, received
    };
    totals now() {
        std::lock_guard<std::mutex> g(lock_);
        return totals_;
    }
    // Waits until that many final (error) reports came; false after the timeout.
    bool wait_finals(int n, std::chrono::seconds timeout) {
        return wait_until(timeout, [&](const totals& t) { return t.finals >= n; });
    }
    bool wait_errors(int n, std::chrono::seconds timeout) {
        return wait_until(timeout, [&](const totals& t) { return t.errors >= n; });
    }

private:
    template <class Done>
    bool wait_until(std::chrono::seconds timeout, Done done) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done(now())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void run() {
        std::vector<std::thread> servers;
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) servers.emplace_back([this, fd] { serve(fd); });
        }
        for (std::thread& t : servers) t.join();
    }
    void serve(int fd) {
        control_connection c(fd);
        while (!stop_) {
            std::optional<bytes> r = c.read_record(std::chrono::milliseconds(500));
            if (!r) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 0) == 1) {
                    char probe;
                    if (recv(fd, &probe, 1, MSG_PEEK) <= 0) return;
                }
                continue;
            }
            take(*r);
            const u8 code = (*r)[2];
            if (code == 5 || code == 10 || code == 11 || code == 16 || code == 17 || code == 18)
                c.send_bytes({0, 3, REPLY_OK});
        }
    }
    // Five u32 per timing record after the 20-byte header, each followed by
    // its extended block (u16 length counting itself) from this console's level.
    void take(const bytes& r) {
        std::lock_guard<std::mutex> g(lock_);
        ++totals_.records;
        const u8 code = r[2];
        if (code == 10 || code == 16 || code == 69) {
            for (size_t at = 20; at + 20 <= r.size();) {
                totals_.timings.emplace_back(marshal_get_u32(&r[at + 4]), marshal_get_u32(&r[at + 8]));
                at += 20;
                if (at + 2 > r.size()) break;
                at += std::max<u32>(2, marshal_get_u16(&r[at]));
            }
        } else if (code == 11 || code == 17 || code == 82) {
            ++totals_.finals;
            if (r.size() >= 20) ++totals_.final_tags[marshal_get_u32(&r[16])];
        } else if (code == 5 || code == 18 || code == 83) {
            ++totals_.errors;
            // The trailer (its own u16 length), then the failure's status.
            if (r.size() >= 22) {
                u32 trailer = marshal_get_u16(&r[20]);
                status_desc* s = status_create();
                u32 used = 0;
                if (trailer >= 2 && 20 + trailer < r.size() &&
                    status_wire_from_buffer(s, &r[20 + trailer], static_cast<u32>(r.size() - 20 - trailer), &used) ==
                        TVN_RC_OKAY)
                    totals_.failures.push_back(std::to_string(s->location) + "/" + std::to_string(s->return_code) +
                                               "/" + std::to_string(s->primary.index));
                status_destroy(s);
            }
        }
    }

    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    totals totals_;
    std::thread thread_;
};

// Threads of a running process.
inline int thread_count(pid_t pid) {
    std::string out;
    shell("ls /proc/" + std::to_string(pid) + "/task | wc -l", &out);
    return std::atoi(out.c_str());
}

// Waits until the process is back to `threads` threads; the count it ended at.
inline int settle_threads(pid_t pid, int threads, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int n = thread_count(pid);
    while (n != threads && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        n = thread_count(pid);
    }
    return n;
}

// Lines of the audit file that carry the text.
inline int audit_lines(const program_dir& home, const std::string& text) {
    std::string aud = home.read("endpoint.aud");
    int n = 0;
    for (size_t at = aud.find(text); at != std::string::npos; at = aud.find(text, at + 1)) ++n;
    return n;
}

}  // namespace e2e
