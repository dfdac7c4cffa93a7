// Many pairs at once from one console: every pair is presetup and set up by
// a small pool of workers (or, with --multiplex, all of them in one
// multiplexed presetup and one multiplexed setup on one connection each), then
// all are started together, and one intake
// takes every report on the console's report port (or, with --firewall, on
// connections that the console opens to E1). Reports are told apart by the
// last word of their report tag, which names the pair; each side's sequence
// numbers show a report that never arrived. Prints one line per pair and a
// total, as key=value words or, with --json, one JSON object.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/command_codes.h"
#include "endpoint/console_records.h"
#include "endpoint/setup_records.h"
#include "foundation/marshal.h"
#include "foundation/message_numbers.h"
#include "foundation/status_wire.h"
#include "tools/testconsole/testconsole.h"

namespace testconsole {
namespace {

using clock_type = std::chrono::steady_clock;

constexpr u8 k_report_connection_code = 80;  // COMMAND_REPORT_CONNECTION
constexpr int k_workers = 32;
// A console-opened report connection that ends while pairs still report is
// opened anew after this pause.
constexpr int k_reopen_pause_ms = 200;

// Each side of a pair numbers its reports 0, 1, 2 ... (mod 256) in the order
// it sends them, and the channel keeps that order. Both sides' reports share
// the pair's tag, so a report is put to the side whose next number it is; a
// number that is neither side's next says that reports went missing.
struct sequence_check {
    u32 next[2] = {0, 0};
    u64 missing = 0;
    void take(u8 number) {
        for (u32& n : next) {
            if ((n & 0xFF) == number) {
                ++n;
                return;
            }
        }
        u32 gap[2];
        for (int i = 0; i < 2; ++i) gap[i] = (number - next[i]) & 0xFF;
        int side = gap[0] <= gap[1] ? 0 : 1;
        missing += gap[side];
        next[side] += gap[side] + 1;
    }
};

struct pair_run {
    u32 index = 0;  // 1-based; the last word of the report tag
    std::string run_name;
    std::string error;  // the first failure of its setup or start
    int fd = -1;        // the setup connection, until START is answered
    bool started = false;
    double setup_ms = 0, start_ms = 0;  // when E1 answered the setup and START
    u64 reports = 0, timing_records = 0, malformed = 0;
    u64 stream_accepted = 0, stream_lost = 0;  // E2's stream counters, summed over its records
    u32 finals = 0, error_reports = 0, partner_closed = 0;
    long long payload_bytes = 0;  // of payload files its setup sent
    sequence_check sequence;
    double e1_run_end_ms = -1;     // start + E1's whole-test time
    double e1_final_lag_ms = -1;   // its final report's arrival after that
    double e2_closing_lag_ms = -1; // E2's closing report after E2's end
    double last_closing_ms = -1;
    u32 closing() const { return finals + error_reports + partner_closed; }
};

struct run_state {
    const options& o;
    std::vector<std::string> e2s;  // --e2 may name several, taken in turn
    std::vector<pair_run> pairs;
    std::mutex lock;  // pairs' intake fields, between the intake and the starters
    clock_type::time_point t0 = clock_type::now();
    std::atomic<bool> starts_done{false};
    u64 foreign_reports = 0;   // reports whose tag names no pair of this run
    u32 connections = 0;
    std::vector<std::string> sources;
    int run_fd = -1;               // a multiplexed setup's connection, until START is answered
    double presetup_done_ms = -1;  // a multiplexed presetup's last answer
    bool streams = false;          // datagram streams: sum E2's stream counters
    explicit run_state(const options& opts) : o(opts) {
        std::stringstream list(o.e2);
        for (std::string e2; std::getline(list, e2, ',');)
            if (!e2.empty()) e2s.push_back(e2);
        if (e2s.empty()) e2s.push_back(o.e2);
    }
    // The options of pair p: its own E2.
    options for_pair(const pair_run& p) const {
        options po = o;
        po.e2 = e2s[(p.index - 1) % e2s.size()];
        return po;
    }
    double now_ms() const {
        return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
    }
};

std::string first_error(const result& r) {
    for (const step& st : r.steps) {
        std::string error, message, text;
        for (const auto& [k, v] : st.fields) {
            if (k == "error") error = v.text;
            if (k == "message") message = v.text;
            if (k == "text") text = v.text;
        }
        if (error.empty()) continue;
        std::string out = st.name + ": " + error;
        if (!message.empty()) out += " (message " + message + (text.empty() ? "" : ": " + text) + ")";
        return out;
    }
    return "failed";
}

// Runs `work` for every index from a small pool of threads.
template <class F>
void for_each_pair(size_t count, F work) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    const size_t n = std::min<size_t>(count, k_workers);
    for (size_t t = 0; t < n; ++t)
        threads.emplace_back([&] {
            for (size_t i = next++; i < count; i = next++) work(i);
        });
    for (auto& t : threads) t.join();
}

void set_up_pair(run_state& s, pair_run& p, int report_port) {
    result r;
    presetup_reply reply;
    const options po = s.for_pair(p);
    if (!do_presetup(po, r, &reply)) {
        p.error = first_error(r);
        return;
    }
    p.run_name = reply.run_name;
    step& st = r.add("setup");
    int fd = -1;
    if (!do_setup(po, r, st, reply, report_port, p.index, &fd)) {
        p.error = first_error(r);
        return;
    }
    p.fd = fd;
    for (const step& done : r.steps)
        for (const auto& [k, v] : done.fields)
            if (done.name == "payloads" && k == "bytes_sent") p.payload_bytes = std::atoll(v.text.c_str());
    std::lock_guard<std::mutex> g(s.lock);
    p.setup_ms = s.now_ms();
}

// START on a setup connection, which is closed after the answer; "" when
// it was answered REPLY_OK, else what went wrong.
std::string send_start(run_state& s, int* fd) {
    u8 start[8];
    u32 length = 0;
    status_holder st;
    std::vector<u8> reply;
    std::string why;
    bool got = console_records_write_start(start, sizeof start, &length, st.s) == TVN_RC_OKAY &&
               send_all(*fd, start, length, s.o.timeout_s) && recv_record(*fd, &reply, s.o.timeout_s, &why);
    close(*fd);
    *fd = -1;
    if (!got) return "start: " + (why.empty() ? std::string("send failed") : why);
    if (reply[2] != REPLY_OK) return "start: answered with code " + std::to_string(reply[2]);
    return "";
}

void start_pair(run_state& s, pair_run& p) {
    if (p.fd < 0) return;
    const std::string failure = send_start(s, &p.fd);
    std::lock_guard<std::mutex> g(s.lock);
    if (!failure.empty()) {
        p.error = failure;
    } else {
        p.started = true;
        p.start_ms = s.now_ms();
    }
}

// ---- one multiplexed run instead of a presetup and a setup per pair

// The pair an answer of a multiplexed run names by its correlator (the pair's
// index): after the command byte of a presetup reply or REPLY_OK, in the last
// four bytes of a refusal. 0 when it names none of this run's pairs.
u32 answer_index(const run_state& s, const std::vector<u8>& a) {
    if (a.size() < 7) return 0;
    const bool answered = a[2] == CONSOLE_RECORDS_PRESETUP_REPLY || a[2] == REPLY_OK;
    const u32 index = marshal_get_u32(answered ? &a[3] : &a[a.size() - 4]);
    return index >= 1 && index <= s.pairs.size() ? index : 0;
}

std::string refusal_text(const char* step_name, const std::vector<u8>& a) {
    status_holder reported, local;
    std::string out = std::string(step_name) + ": answered with code " + std::to_string(a[2]);
    if (console_records_read_failure_reply(a.data(), static_cast<u32>(a.size()), reported.s, local.s) == TVN_RC_OKAY)
        out += " (return code " + std::to_string(reported.s->return_code) + ", message " +
               std::to_string(reported.s->primary.index) + ")";
    return out;
}

void append(std::vector<u8>* run, const std::vector<u8>& record) { run->insert(run->end(), record.begin(), record.end()); }

// Sends the run's records on a new connection to E1; -1 (every pair failed
// with why) when that does not work.
int send_run(run_state& s, const std::vector<u8>& run, std::string* why) {
    int fd = connect_to(s.o.e1, s.o.port, s.o.timeout_s, why);
    if (fd < 0) return -1;
    if (!send_all(fd, run.data(), static_cast<u32>(run.size()), s.o.timeout_s)) {
        *why = "send failed";
        close(fd);
        return -1;
    }
    return fd;
}

void fail_all(run_state& s, const std::string& why) {
    for (pair_run& p : s.pairs)
        if (p.error.empty()) p.error = why;
}

// The answers of a run, each to its pair; a pair that is never answered
// keeps why in its error.
template <class Take>
void take_answers(run_state& s, int fd, size_t count, const char* step_name, Take take) {
    for (size_t i = 0; i < count; ++i) {
        std::vector<u8> a;
        std::string why;
        if (!recv_record(fd, &a, s.o.timeout_s, &why)) {
            fail_all(s, std::string(step_name) + ": " + why);
            return;
        }
        const u32 index = answer_index(s, a);
        if (index == 0) continue;  // a refusal that names no pair: counted by the pairs left unanswered
        take(s.pairs[index - 1], a);
    }
}

// One presetup run: an opening presetup asking for a multiplexed run, then a
// member per pair (E2's requirements block where E1's stands, the pair's
// index as its correlator). Fills each answered pair's presetup reply.
void multiplexed_presetup(run_state& s, std::vector<presetup_reply>* replies) {
    status_holder st;
    std::vector<u8> buffer(k_record_max);
    u32 length = 0;
    std::vector<u8> run;
    presetup_request opener = presetup_request_for(s.for_pair(s.pairs[0]));
    opener.requirements = {24};
    opener.has_e2_requirements = 0;
    if (console_records_write_presetup(opener, buffer.data(), k_record_max, &length, st.s) != TVN_RC_OKAY) {
        fail_all(s, "presetup: cannot build the opening record");
        return;
    }
    append(&run, std::vector<u8>(buffer.begin(), buffer.begin() + length));
    for (size_t i = 0; i < s.pairs.size(); ++i) {
        presetup_request member = presetup_request_for(s.for_pair(s.pairs[i]));
        member.has_e2_requirements = 0;  // E2's block stands where E1's does
        if (console_records_write_presetup(member, buffer.data(), k_record_max - 4, &length, st.s) != TVN_RC_OKAY) {
            fail_all(s, "presetup: cannot build a member");
            return;
        }
        buffer[2] = i + 1 == s.pairs.size() ? 32 : 31;  // COMMAND_PRESETUP_E1_MULTIPLEX(_MORE)
        marshal_put_u32(s.pairs[i].index, &buffer[length]);
        length += 4;
        marshal_put_u16(length, buffer.data());
        append(&run, std::vector<u8>(buffer.begin(), buffer.begin() + length));
    }
    std::string why;
    int fd = send_run(s, run, &why);
    if (fd < 0) {
        fail_all(s, "presetup: " + why);
        return;
    }
    std::vector<u8> opening;
    if (!recv_record(fd, &opening, s.o.timeout_s, &why) || opening.size() != 3 || opening[2] != REPLY_OK) {
        fail_all(s, why.empty() ? refusal_text("presetup", opening) : "presetup: " + why);
        close(fd);
        return;
    }
    take_answers(s, fd, s.pairs.size(), "presetup", [&](pair_run& p, const std::vector<u8>& a) {
        if (a[2] != CONSOLE_RECORDS_PRESETUP_REPLY) {
            p.error = refusal_text("presetup", a);
            return;
        }
        // Without its correlator the answer is a single pair's presetup reply.
        std::vector<u8> single(a);
        single.erase(single.begin() + 3, single.begin() + 7);
        marshal_put_u16(static_cast<u32>(single.size()), single.data());
        status_holder rs;
        presetup_reply& reply = (*replies)[p.index - 1];
        if (console_records_read_presetup_reply(single.data(), static_cast<u32>(single.size()), s.o.console_version,
                                                &reply, rs.s) != TVN_RC_OKAY) {
            p.error = "presetup: malformed answer";
            return;
        }
        p.run_name = reply.run_name;
    });
    s.presetup_done_ms = s.now_ms();
    close(fd);
}

// One setup run for the pairs that were presetup: the setup announcing them,
// then a member per pair. The connection stays open for START (s.run_fd).
void multiplexed_setup(run_state& s, const std::vector<presetup_reply>& replies, int report_port) {
    std::vector<size_t> members;
    for (size_t i = 0; i < s.pairs.size(); ++i)
        if (s.pairs[i].error.empty()) members.push_back(i);
    if (members.empty()) return;
    status_holder st;
    std::vector<u8> buffer(k_record_max);
    std::vector<u8> run;
    const bool encrypt = s.o.encrypt_key >= 0;
    if (encrypt) {
        u32 length = 0;
        if (console_records_write_key_index(static_cast<u32>(s.o.encrypt_key), buffer.data(), k_record_max, &length,
                                            st.s) != TVN_RC_OKAY) {
            fail_all(s, "setup: cannot build the key index");
            return;
        }
        append(&run, std::vector<u8>(buffer.begin(), buffer.begin() + length));
    }
    // Writes rec (enciphered when asked) at the end of the run.
    auto add = [&](const setup_e1_record& rec) {
        u32 length = 0;
        if (setup_records_write_setup_e1(rec, buffer.data(), k_record_max - 8, &length, st.s) != TVN_RC_OKAY ||
            (encrypt && setup_records_encipher(buffer.data(), k_record_max, static_cast<u32>(s.o.encrypt_key), &length,
                                               st.s) != TVN_RC_OKAY))
            return false;
        append(&run, std::vector<u8>(buffer.begin(), buffer.begin() + length));
        return true;
    };
    std::string why;
    setup_e1_record rec;
    const pair_run& first = s.pairs[members[0]];
    if (!setup_record_for(s.for_pair(first), replies[members[0]], report_port, 0, &rec, &why)) {
        fail_all(s, "setup: " + why);
        return;
    }
    rec.e2_count = static_cast<u32>(members.size());
    rec.multiplexed = 1;
    bool built = add(rec);
    for (size_t k = 0; built && k < members.size(); ++k) {
        pair_run& p = s.pairs[members[k]];
        built = setup_record_for(s.for_pair(p), replies[members[k]], report_port, p.index, &rec, &why);
        rec.command = k + 1 == members.size() ? COMMAND_SETUP_E1_MULTIPLEX : COMMAND_SETUP_E1_MULTIPLEX_MORE;
        rec.setup_kind = 1;  // the member owns its pair
        rec.multiplexed = 1;
        built = built && add(rec);
    }
    if (!built) {
        fail_all(s, "setup: " + (why.empty() ? std::string("a record too large") : why));
        return;
    }
    int fd = send_run(s, run, &why);
    if (fd < 0) {
        fail_all(s, "setup: " + why);
        return;
    }
    take_answers(s, fd, members.size(), "setup", [&](pair_run& p, const std::vector<u8>& a) {
        if (a[2] != REPLY_OK) {
            p.error = refusal_text("setup", a);
            return;
        }
        std::lock_guard<std::mutex> g(s.lock);
        p.setup_ms = s.now_ms();
    });
    s.run_fd = fd;
}

// START on the run's connection starts every pair of it that was set up.
void start_multiplexed(run_state& s) {
    if (s.run_fd < 0) return;
    const std::string failure = send_start(s, &s.run_fd);
    std::lock_guard<std::mutex> g(s.lock);
    const double now = s.now_ms();
    for (pair_run& p : s.pairs) {
        if (!p.error.empty() || p.setup_ms <= 0) continue;
        if (!failure.empty()) {
            p.error = failure;
        } else {
            p.started = true;
            p.start_ms = now;
        }
    }
}

// ---- the intake

// One report connection: bytes are gathered until a whole record is there.
struct report_connection {
    int fd;
    bool console_opened;
    bool taken = false;  // a console-opened connection that E1 answered with REPLY_OK
    std::vector<u8> in;
};

void take_closing_times(run_state& s, pair_run& p, const std::vector<u8>& rec, bool final_report,
                        const status_desc* failure) {
    const double now = s.now_ms();
    p.last_closing_ms = std::max(p.last_closing_ms, now);
    if (final_report) {
        if (rec.size() < 24) return;
        const double elapsed = marshal_get_u32(&rec[20]);
        // The trailer names the side when it carries the CPU average.
        const bool e2 = rec.size() >= 32 && marshal_get_u16(&rec[24]) == 8 && rec[26] == 1 && rec[27] == 2;
        if (e2) {
            // E2's run starts as it answers the setup.
            p.e2_closing_lag_ms = std::max(p.e2_closing_lag_ms, now - p.setup_ms - elapsed);
        } else if (p.started) {
            p.e1_run_end_ms = p.start_ms + elapsed;
            p.e1_final_lag_ms = std::max(p.e1_final_lag_ms, now - p.e1_run_end_ms);
        }
        return;
    }
    if (failure != nullptr && failure->location == STATUS_LOCATION_SERVER) {
        // E2's failure carries the second at which it happened.
        const double wall_now =
            std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
        p.e2_closing_lag_ms = std::max(p.e2_closing_lag_ms, wall_now - 1000.0 * failure->time_set);
    }
}

void take_report(run_state& s, const std::vector<u8>& rec) {
    std::lock_guard<std::mutex> g(s.lock);
    if (rec.size() < 20) {
        ++s.foreign_reports;
        return;
    }
    const u32 index = marshal_get_u32(&rec[16]);
    if (index == 0 || index > s.pairs.size()) {
        ++s.foreign_reports;
        return;
    }
    pair_run& p = s.pairs[index - 1];
    ++p.reports;
    p.sequence.take(rec[3]);
    const u8 code = rec[2];
    if (code == 10 || code == 16 || code == 69) {
        std::vector<size_t> offsets;
        if (timing_record_offsets(rec, s.o.protocol, s.o.console_version, &offsets)) {
            p.timing_records += offsets.size();
            // The offsets lie whole inside the report; E2's records are those
            // that received, and their datagram part follows the five timing words.
            for (size_t at : offsets) {
                if (!s.streams || marshal_get_u32(&rec[at + 8]) == 0) continue;
                p.stream_accepted += marshal_get_u32(&rec[at + 20]);
                p.stream_lost += marshal_get_u32(&rec[at + 24]);
            }
        }
        else
            ++p.malformed;
    } else if (code == 11 || code == 17 || code == 82) {
        ++p.finals;
        take_closing_times(s, p, rec, true, nullptr);
    } else if (code == 5 || code == 18 || code == 83) {
        status_holder reported;
        if (!read_error_report(rec, reported.s)) {
            ++p.malformed;
            ++p.error_reports;
        } else if (is_e2_partner_closed(reported.s)) {
            ++p.partner_closed;
        } else {
            ++p.error_reports;
        }
        take_closing_times(s, p, rec, false, reported.s);
    } else {
        ++p.malformed;
    }
}

bool all_reported(run_state& s) {
    if (!s.starts_done) return false;
    std::lock_guard<std::mutex> g(s.lock);
    for (const pair_run& p : s.pairs)
        if (p.started && static_cast<int>(p.closing()) < s.o.reports) return false;
    return true;
}

// Opens a report connection to E1 and asks for reports on it.
int open_console_connection(run_state& s) {
    std::string why;
    int fd = connect_to(s.o.e1, s.o.port, s.o.timeout_s, &why);
    if (fd < 0) return -1;
    const u8 request[3] = {0, 3, k_report_connection_code};
    if (!send_all(fd, request, 3, s.o.timeout_s)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Handles the whole records gathered on a connection; false when the
// connection is to be closed.
bool drain_records(run_state& s, report_connection& c) {
    size_t at = 0;
    bool keep = true;
    while (keep && c.in.size() - at >= 2) {
        const u32 length = marshal_get_u16(&c.in[at]);
        if (length < 3) {
            keep = false;
            break;
        }
        if (c.in.size() - at < length) break;
        std::vector<u8> rec(c.in.begin() + static_cast<long>(at), c.in.begin() + static_cast<long>(at + length));
        at += length;
        if (c.console_opened && rec.size() == 3) {
            // E1's answer to the request: REPLY_OK when it takes the
            // connection, COMMAND_NO_MORE when a newer one replaced it.
            if (rec[2] == REPLY_OK) c.taken = true;
            else keep = false;
            continue;
        }
        take_report(s, rec);
        if (report_code_is_answered(rec[2])) {
            const u8 ok_reply[3] = {0, 3, REPLY_OK};
            if (!send_all(c.fd, ok_reply, 3, s.o.timeout_s)) keep = false;
        }
    }
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(at));
    return keep;
}

void intake(run_state& s, int listener) {
    std::vector<report_connection> conns;
    const auto deadline_after_starts = std::chrono::seconds(s.o.timeout_s);
    auto deadline = clock_type::now() + deadline_after_starts;
    bool deadline_set = false;
    auto last_open_attempt = clock_type::now() - std::chrono::seconds(1);
    while (!all_reported(s)) {
        if (s.starts_done && !deadline_set) {
            deadline = clock_type::now() + deadline_after_starts;
            deadline_set = true;
        }
        if (deadline_set && clock_type::now() >= deadline) break;
        if (listener < 0) {
            // Behind a firewall: keep one connection open for E1's reports.
            bool open = std::any_of(conns.begin(), conns.end(), [](const report_connection& c) { return c.console_opened; });
            if (!open && clock_type::now() - last_open_attempt >= std::chrono::milliseconds(k_reopen_pause_ms)) {
                last_open_attempt = clock_type::now();
                int fd = open_console_connection(s);
                if (fd >= 0) {
                    conns.push_back({fd, true});
                    std::lock_guard<std::mutex> g(s.lock);
                    ++s.connections;
                }
            }
        }
        std::vector<pollfd> polled;
        if (listener >= 0) polled.push_back({listener, POLLIN, 0});
        for (const report_connection& c : conns) polled.push_back({c.fd, POLLIN, 0});
        if (poll(polled.data(), polled.size(), 100) <= 0) continue;
        size_t first_conn = 0;
        if (listener >= 0) {
            first_conn = 1;
            if (polled[0].revents & POLLIN) {
                sockaddr_in peer{};
                socklen_t peer_length = sizeof peer;
                int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
                if (fd >= 0) {
                    char address[INET_ADDRSTRLEN] = {};
                    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
                    std::lock_guard<std::mutex> g(s.lock);
                    ++s.connections;
                    if (std::find(s.sources.begin(), s.sources.end(), address) == s.sources.end())
                        s.sources.push_back(address);
                    conns.push_back({fd, false});
                }
            }
        }
        std::vector<size_t> closed;
        for (size_t i = first_conn; i < polled.size(); ++i) {
            if (polled[i].revents == 0) continue;
            report_connection& c = conns[i - first_conn];
            u8 buffer[65536];
            ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            bool keep = n > 0;
            if (keep) {
                c.in.insert(c.in.end(), buffer, buffer + n);
                keep = drain_records(s, c);
            }
            if (!keep) closed.push_back(i - first_conn);
        }
        for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
            close(conns[*it].fd);
            conns.erase(conns.begin() + static_cast<long>(*it));
        }
    }
    for (report_connection& c : conns) close(c.fd);
}

// ---- output

struct line {
    std::vector<std::pair<std::string, std::string>> fields;  // value text, quoted when a string
    std::vector<bool> quoted;
    void num(const std::string& k, long long v) { add(k, std::to_string(v), false); }
    void sec(const std::string& k, double ms) {
        std::ostringstream t;
        t.setf(std::ios::fixed);
        t.precision(3);
        t << (ms < 0 ? -1.0 : ms / 1000.0);
        add(k, t.str(), false);
    }
    void text(const std::string& k, const std::string& v) { add(k, v, true); }
    void add(const std::string& k, const std::string& v, bool q) {
        fields.push_back({k, v});
        quoted.push_back(q);
    }
    std::string words() const {
        std::string out;
        for (size_t i = 0; i < fields.size(); ++i) {
            std::string v = fields[i].second;
            if (quoted[i]) std::replace(v.begin(), v.end(), ' ', '_');
            out += (i ? " " : "") + fields[i].first + "=" + (v.empty() ? "-" : v);
        }
        return out;
    }
    std::string json() const {
        std::string out = "{";
        for (size_t i = 0; i < fields.size(); ++i) {
            out += (i ? ",\"" : "\"") + json_escape(fields[i].first) + "\":";
            out += quoted[i] ? "\"" + json_escape(fields[i].second) + "\"" : fields[i].second;
        }
        return out + "}";
    }
};

bool pair_completed(const options& o, const pair_run& p) {
    return p.started && static_cast<int>(p.closing()) >= o.reports && p.error_reports == 0 && p.malformed == 0;
}

void print_all(run_state& s, double setup_done_ms, double starts_done_ms) {
    const options& o = s.o;
    std::vector<line> lines;
    u64 completed = 0, reports = 0, missing = 0, records = 0, malformed = 0, closing = 0, accepted = 0, lost = 0;
    double runs_end = -1, last_closing = -1, e1_lag = -1, e2_lag = -1, first_start = -1, last_start = -1;
    for (const pair_run& p : s.pairs) {
        line l;
        l.num("pair", p.index);
        l.text("run", p.run_name);
        const bool ok = pair_completed(o, p);
        l.text("result", ok ? "ok" : "FAILED");
        if (!p.error.empty()) l.text("error", p.error);
        else if (!p.started) l.text("error", "not started");
        else if (!ok && static_cast<int>(p.closing()) < o.reports) l.text("error", "closing reports missing");
        l.num("reports", static_cast<long long>(p.reports));
        l.num("lost", static_cast<long long>(p.sequence.missing));
        l.num("timing_records", static_cast<long long>(p.timing_records));
        l.num("final_reports", p.finals);
        l.num("error_reports", p.error_reports);
        l.num("e2_partner_closed", p.partner_closed);
        l.num("malformed", static_cast<long long>(p.malformed));
        if (!o.payloads.empty()) l.num("payload_bytes", p.payload_bytes);
        if (s.streams) {
            l.num("datagrams_accepted", static_cast<long long>(p.stream_accepted));
            l.num("datagrams_lost", static_cast<long long>(p.stream_lost));
        }
        l.sec("e1_final_lag_s", p.e1_final_lag_ms);
        l.sec("e2_closing_lag_s", p.e2_closing_lag_ms);
        l.sec("last_closing_s", p.last_closing_ms < 0 ? -1 : p.last_closing_ms - p.start_ms);
        lines.push_back(l);
        completed += ok ? 1 : 0;
        reports += p.reports;
        missing += p.sequence.missing;
        records += p.timing_records;
        malformed += p.malformed;
        closing += p.closing();
        accepted += p.stream_accepted;
        lost += p.stream_lost;
        runs_end = std::max(runs_end, p.e1_run_end_ms);
        last_closing = std::max(last_closing, p.last_closing_ms);
        e1_lag = std::max(e1_lag, p.e1_final_lag_ms);
        e2_lag = std::max(e2_lag, p.e2_closing_lag_ms);
        if (p.started) {
            if (first_start < 0 || p.start_ms < first_start) first_start = p.start_ms;
            last_start = std::max(last_start, p.start_ms);
        }
    }
    line total;
    total.num("pairs", static_cast<long long>(s.pairs.size()));
    total.num("completed", static_cast<long long>(completed));
    total.num("reports_delivered", static_cast<long long>(reports));
    total.num("reports_made", static_cast<long long>(reports + missing));
    total.num("timing_records", static_cast<long long>(records));
    total.num("closing_reports", static_cast<long long>(closing));
    total.num("malformed", static_cast<long long>(malformed));
    if (s.streams) {
        total.num("datagrams_accepted", static_cast<long long>(accepted));
        total.num("datagrams_lost", static_cast<long long>(lost));
    }
    total.num("foreign_reports", static_cast<long long>(s.foreign_reports));
    total.num("report_connections", s.connections);
    std::string sources;
    for (const std::string& a : s.sources) sources += (sources.empty() ? "" : ",") + a;
    total.text("sources", sources);
    if (o.multiplex) total.sec("presetup_s", s.presetup_done_ms);
    total.sec("setup_s", setup_done_ms);
    total.sec("start_spread_s", first_start < 0 ? -1 : last_start - first_start);
    total.sec("starts_done_s", starts_done_ms);
    total.sec("runs_end_s", runs_end);
    total.sec("last_closing_after_runs_s", runs_end < 0 || last_closing < 0 ? -1 : last_closing - runs_end);
    total.sec("largest_e1_final_lag_s", e1_lag);
    total.sec("largest_e2_closing_lag_s", e2_lag);
    if (o.json) {
        std::cout << "{\"ok\":" << (completed == s.pairs.size() ? "true" : "false") << ",\"pairs\":[";
        for (size_t i = 0; i < lines.size(); ++i) std::cout << (i ? "," : "") << lines[i].json();
        std::cout << "],\"total\":" << total.json() << "}\n";
        return;
    }
    for (const line& l : lines) std::cout << l.words() << "\n";
    std::cout << "total: " << total.words() << "\n";
}

// Each pair holds a setup connection until it starts, and the intake one or
// more report connections: raise the open-file limit as far as allowed.
void raise_file_limit(size_t pairs) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = static_cast<rlim_t>(pairs) + 256;
    if (limit.rlim_cur >= wanted) return;
    limit.rlim_cur = std::min(limit.rlim_max, wanted);
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

bool run_many_pairs(const options& o, result& r) {
    run_state s(o);
    s.streams = e1_script_streams(o);
    s.pairs.resize(static_cast<size_t>(o.pairs));
    for (size_t i = 0; i < s.pairs.size(); ++i) s.pairs[i].index = static_cast<u32>(i + 1);
    raise_file_limit(s.pairs.size());
    int listener = -1, report_port = o.report_port;
    if (!o.firewall) {
        std::string why;
        listener = open_report_listener(o.report_port, &report_port, &why);
        if (listener < 0) {
            std::cerr << "testconsole: " << why << "\n";
            r.ok = false;
            r.exit_code = 2;
            return false;
        }
    }
    if (o.multiplex) {
        std::vector<presetup_reply> replies(s.pairs.size());
        multiplexed_presetup(s, &replies);
        multiplexed_setup(s, replies, report_port);
    } else {
        for_each_pair(s.pairs.size(), [&](size_t i) { set_up_pair(s, s.pairs[i], report_port); });
    }
    const double setup_done = s.now_ms();
    std::thread taker([&] { intake(s, listener); });
    if (o.multiplex)
        start_multiplexed(s);
    else
        for_each_pair(s.pairs.size(), [&](size_t i) { start_pair(s, s.pairs[i]); });
    const double starts_done = s.now_ms();
    s.starts_done = true;
    taker.join();
    if (listener >= 0) close(listener);
    print_all(s, setup_done, starts_done);
    for (const pair_run& p : s.pairs) {
        if (!pair_completed(o, p)) {
            r.ok = false;
            r.exit_code = 1;
        }
    }
    return r.ok;
}

}  // namespace testconsole
