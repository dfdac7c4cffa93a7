// testconsole: plays the console's part against a pair of endpoints, for tests
// and for people checking an installation.
//
//   testconsole --e1 HOST --e2 HOST [options] presetup|run|stop
//
//   presetup   sends the presetup to E1 and prints both endpoints' answers
//   run        presetup, setup and START (or STOP with --stop-after-setup),
//              then takes the pair's reports until the final ones arrive
//   stop       sends COMMAND_STOP for --run-name to E1
//   query      sends COMMAND_QUERYRUN for --run-name to E1 and prints whether
//              E1 holds the run (found) and the run's counter (value)
//
// Options:
//   --port N             E1's control port (10115)
//   --protocol N         test protocol (2: TCP)
//   --e1-script FILE     E1's script in the assembler's text form
//   --e2-script FILE     E2's script (default: E1 sends 100000 timed bytes to E2)
//   --report-port N      where this console takes reports (10120; 0: any free port)
//   --reports N          final or error reports to wait for (2: one per endpoint)
//   --stop-after-setup   answer the setup with STOP instead of START
//   --stop-after MS      after START, send STOP for the run after MS milliseconds
//   --query-after MS     after START, query the run after MS milliseconds
//   --range T:L-H,...    a range of the setup: type T (1 jitter ms, 2 loss runs)
//                        and its bins, each LOW-HIGH; repeatable, at most 5 bins
//   --encrypt KEY        encipher the setup under key index KEY (0 to 9)
//   --key-file PATH      the cipher keys (default: endpoint.key in ENDPOINT_HOME)
//   --console-version N  the version this console claims (71)
//   --timeout S          bound on every wait (60 seconds)
//   --json               print one JSON object instead of the summary
//   --report-mode N      1: one timing record per report (the default), 2: batches
//   --pairs N            run N pairs at once, each with its own run and report
//                        tag; prints one line per pair and a total
//   --multiplex N        as --pairs, but the N pairs are presetup in one
//                        multiplexed presetup and set up in one multiplexed
//                        setup, each on one connection to E1 (at most 1000)
//                        With --pairs or --multiplex, --e2 may name several
//                        E2s separated by commas, taken in turn by the pairs
//   --firewall           the setups ask E1 to send reports on connections that
//                        this console opens to it (COMMAND_REPORT_CONNECTION)
//                        instead of connecting to the console's report port
//   --payload [e1:|e2:|both:]FILE
//                        a payload file (data type 27) the setup sends, named
//                        by the MD5 digest of its bytes; without a prefix it
//                        goes to the endpoints whose scripts send it (repeatable)
//   --clock-sync         the setup selects clock synchronisation between the
//                        endpoints (for UDP and RTP pairs); the setup step
//                        prints E2's estimate of E1's clock: its state, and in
//                        microseconds its uncertainty, error, and the mean and
//                        spread of the round trips it stands on
//
// Datagram pairs (protocol 5, UDP, or 6, RTP) also print the datagram part of
// every timing record (the reliable counters, or a stream's accepted, lost,
// out-of-order and duplicated datagrams, its jitter and one-way delay) and its
// extended groups (jitter and loss-run buckets, samples above the jitter
// threshold, 802.11 values, the one-way delay range), beside the timings.
//
// Every wait is bounded; the exit code is 0 when every step succeeded, 1 when
// an endpoint answered with a failure, 2 for usage or local errors.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/testconsole/testconsole.h"
#include "endpoint/console_records.h"
#include "endpoint/setup_records.h"
#include "engine/script.h"
#include "engine/script_assembler.h"
#include "foundation/cipher.h"
#include "foundation/marshal.h"
#include "foundation/message_catalog.h"
#include "foundation/message_format.h"
#include "foundation/message_numbers.h"
#include "foundation/peer_versions.h"
#include "foundation/process_info.h"
#include "foundation/requirements.h"
#include "foundation/status.h"
#include "foundation/status_wire.h"

namespace testconsole {

namespace {
constexpr u8 k_report_codes_answered[] = {5, 10, 11, 16, 17, 18};
// By default E1 sends 100000 bytes and E2 receives them, each side timing its
// part, so both send a final report. E1 closes the test connection; E2 ends
// when it has everything (a DISCONNECT of its own could find the connection
// already closed by E1).
constexpr char k_default_e1_script[] = "CONNECT\nSTART_TIMER\nSEND 100000 10000 1\nEND_TIMER\nDISCONNECT\nEND\n";
constexpr char k_default_e2_script[] = "ACCEPT\nSTART_TIMER\nRECEIVE 100000 10000\nEND_TIMER\nEND\n";
}  // namespace

bool report_code_is_answered(u8 code) {
    for (u8 c : k_report_codes_answered)
        if (c == code) return true;
    return false;
}

// Copies at most size - 1 characters and ends them with a NUL.
void copy_text(char* dest, size_t size, const std::string& text) {
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(dest, text.data(), n);
    dest[n] = '\0';
}

// ---- output

std::string json_escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void print(const result& r, bool json) {
    if (json) {
        std::cout << "{\"ok\":" << (r.ok ? "true" : "false") << ",\"steps\":[";
        for (size_t i = 0; i < r.steps.size(); ++i) {
            const step& s = r.steps[i];
            std::cout << (i ? "," : "") << "{\"step\":\"" << json_escape(s.name) << "\"";
            for (const auto& [k, v] : s.fields) {
                std::cout << ",\"" << json_escape(k) << "\":";
                if (v.quoted) {
                    std::cout << "\"" << json_escape(v.text) << "\"";
                } else {
                    std::cout << v.text;
                }
            }
            std::cout << "}";
        }
        std::cout << "]}\n";
        return;
    }
    for (const step& s : r.steps) {
        std::cout << s.name << ":\n";
        for (const auto& [k, v] : s.fields) std::cout << "  " << k << ": " << v.text << "\n";
    }
    std::cout << (r.ok ? "OK" : "FAILED") << "\n";
}

// ---- network, every wait bounded by the time-out

int connect_to(const std::string& host, int port, int timeout_s, std::string* why) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
        *why = "cannot resolve " + host;
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        freeaddrinfo(found);
        *why = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    int rc = connect(fd, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        rc = poll(&p, 1, timeout_s * 1000) == 1 ? 0 : -1;
        int err = 0;
        socklen_t len = sizeof err;
        if (rc == 0 && (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)) {
            errno = err;
            rc = -1;
        } else if (rc != 0) {
            errno = ETIMEDOUT;
        }
    }
    if (rc != 0) {
        *why = "connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

bool wait_until(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Rounded up, so that the wait never ends before its deadline; a
        // deadline already passed still takes what is there.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
        if (n == 1) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

bool wait_for(int fd, short events, int timeout_s) {
    return wait_until(fd, events, std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s));
}

bool send_all(int fd, const u8* data, u32 length, int timeout_s) {
    u32 sent = 0;
    while (sent < length) {
        if (!wait_for(fd, POLLOUT, timeout_s)) return false;
        ssize_t n = send(fd, data + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        sent += static_cast<u32>(n);
    }
    return true;
}

bool recv_exact(int fd, u8* data, u32 length, int timeout_s) {
    u32 got = 0;
    while (got < length) {
        if (!wait_for(fd, POLLIN, timeout_s)) return false;
        ssize_t n = recv(fd, data + got, length - got, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        got += static_cast<u32>(n);
    }
    return true;
}

// One record: its u16 length (counting itself, at least 3), then the rest.
bool recv_record(int fd, std::vector<u8>* record, int timeout_s, std::string* why) {
    record->assign(2, 0);
    if (!recv_exact(fd, record->data(), 2, timeout_s)) {
        *why = "no record (connection closed or time-out)";
        return false;
    }
    u32 length = marshal_get_u16(record->data());
    if (length < 3) {
        *why = "record length " + std::to_string(length) + " is below 3";
        return false;
    }
    record->resize(length);
    if (!recv_exact(fd, record->data() + 2, length - 2, timeout_s)) {
        *why = "record cut short";
        return false;
    }
    return true;
}

// ---- statuses

namespace {
std::string message_text(const status_message& m) {
    if (m.index == 0 || m.index == MSG_UNINITIALIZED) return "";
    if (!message_catalog_is_loaded()) return "";
    char text[2048];
    message_format_text(m.index, text, sizeof text, m.replacements, m.repl_count);
    std::string s = text;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace

void describe_status(step& st, const status_desc* s) {
    st.num("return_code", s->return_code);
    st.num("location", s->location);
    st.num("message", s->primary.index);
    std::string repl = "[";
    for (u32 i = 0; i < s->primary.repl_count; ++i)
        repl += std::string(i ? "," : "") + "\"" + json_escape(s->primary.replacements[i]) + "\"";
    st.raw("replacements", repl + "]");
    std::string text = message_text(s->primary);
    if (!text.empty()) st.set("text", text);
    if (s->advanced.index != 0 && s->advanced.index != MSG_UNINITIALIZED)
        st.num("advanced_message", s->advanced.index);
    if (s->require) {
        std::string codes = "[";
        for (u32 i = 0; i < s->require->count; ++i)
            codes += std::string(i ? "," : "") + std::to_string(s->require->codes[i]);
        st.raw("unmet_requirements", codes + "]");
    }
    if (s->file_name_flow) st.set("source", std::string(s->file_name_flow) + ":" + std::to_string(s->file_line));
}

// A reply that is not the expected code: a failure reply, decoded, or garbage.
void describe_unexpected(result& r, step& st, const std::vector<u8>& record) {
    status_holder reported, local;
    if (console_records_read_failure_reply(record.data(), static_cast<u32>(record.size()), reported.s,
                                           local.s) == TVN_RC_OKAY) {
        st.num("reply_code", record[2]);
        describe_status(st, reported.s);
        r.fail(st, "the endpoint answered with a failure");
    } else {
        st.num("reply_code", record[2]);
        r.fail(st, "unexpected reply of " + std::to_string(record.size()) + " bytes");
    }
}

void describe_config(step& st, const std::string& who, const config_block& b) {
    st.set(who + "_program", b.version + " build " + b.build);
    std::string items = "{";
    for (size_t i = 0; i < b.items.size(); ++i)
        items += std::string(i ? "," : "") + "\"" + json_escape(b.items[i].first) + "\":\"" +
                 json_escape(b.items[i].second) + "\"";
    st.raw(who + "_config", items + "}");
}

std::string read_file(const std::string& path, bool* ok) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    *ok = static_cast<bool>(in) || in.eof();
    return ss.str();
}

bool assemble(const std::string& file, const char* fallback, std::vector<u8>* field,
              std::string* why) {
    std::string text = fallback;
    if (!file.empty()) {
        bool ok = false;
        text = read_file(file, &ok);
        if (!ok) {
            *why = "cannot read " + file;
            return false;
        }
    }
    std::vector<u8> script;
    script_assembler_error error;
    if (script_assembler_assemble(text, &script, &error) != TVN_RC_OKAY) {
        *why = "script " + (file.empty() ? std::string("(default)") : file) + " line " +
               std::to_string(error.line) + ": " + error.message;
        return false;
    }
    if (script_assembler_record(script, field) != TVN_RC_OKAY) {
        *why = "script too long for a setup record";
        return false;
    }
    return true;
}

namespace {

// Whether a script field (u16 length, then the script) sets up a stream: its
// first OPCODE_STREAM_SETUP gives no window.
bool script_streams(const std::vector<u8>& field) {
    if (field.size() < 2) return false;
    const u32 length = static_cast<u32>(field.size() - 2);
    code_instr in;
    for (u32 at = 0; script_decode(field.data() + 2, length, at, &in) && in.opcode != OPCODE_END; at = in.next_offset)
        if (in.opcode == OPCODE_STREAM_SETUP) return in.arg[0] == 0;
    return false;
}

std::string ranges_json(const std::vector<setup_range>& ranges) {
    std::string out = "[";
    for (size_t i = 0; i < ranges.size(); ++i) {
        out += std::string(i ? "," : "") + "{\"type\":" + std::to_string(ranges[i].type) + ",\"bins\":[";
        for (size_t k = 0; k < ranges[i].bins.size(); ++k)
            out += std::string(k ? "," : "") + "[" + std::to_string(ranges[i].bins[k].lower) + "," +
                   std::to_string(ranges[i].bins[k].upper) + "]";
        out += "]}";
    }
    return out + "]";
}

// "T:L-H,L-H,...": a range of type T with its bins.
bool parse_range(const std::string& text, setup_range* out) {
    char* end = nullptr;
    unsigned long type = std::strtoul(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != ':' || type > 0xFFFF) return false;
    out->type = static_cast<u16>(type);
    const char* p = end + 1;
    while (*p != '\0') {
        unsigned long low = std::strtoul(p, &end, 10);
        if (end == p || *end != '-') return false;
        p = end + 1;
        unsigned long high = std::strtoul(p, &end, 10);
        if (end == p || (*end != ',' && *end != '\0') || low > 0xFFFFFFFFul || high > 0xFFFFFFFFul) return false;
        out->bins.push_back(setup_bin{static_cast<u32>(low), static_cast<u32>(high)});
        p = *end == ',' ? end + 1 : end;
    }
    return !out->bins.empty() && out->bins.size() <= 5;
}

}  // namespace

// ---- the conversation

presetup_request presetup_request_for(const options& o) {
    presetup_request req;
    req.versions[SETUP_CONSOLE_VERSION] = o.console_version;
    req.versions[SETUP_CONSOLE_KIND] = 1;
    req.partner_protocol = 2;
    // The protocol kind E2 is to prepare: 6 for UDP, 21 for RTP.
    if (o.protocol == 5 || o.protocol == 6) {
        const u8 kind = o.protocol == 5 ? 6 : 21;
        req.requirements.push_back(kind);
        req.e2_requirements.push_back(kind);
    }
    copy_text(req.partner, sizeof req.partner, o.e2.c_str());
    copy_text(req.server_program, sizeof req.server_program, "10115");
    req.has_e2_requirements = 1;
    return req;
}

bool do_presetup(const options& o, result& r, presetup_reply* out) {
    step& st = r.add("presetup");
    presetup_request req = presetup_request_for(o);
    std::vector<u8> buffer(k_record_max);
    u32 length = 0;
    status_holder s;
    if (console_records_write_presetup(req, buffer.data(), k_record_max, &length, s.s) != TVN_RC_OKAY) {
        r.fail(st, "cannot build the presetup", 2);
        return false;
    }
    std::string why;
    int fd = connect_to(o.e1, o.port, o.timeout_s, &why);
    if (fd < 0) {
        r.fail(st, why, 2);
        return false;
    }
    std::vector<u8> reply;
    bool got = send_all(fd, buffer.data(), length, o.timeout_s) &&
               recv_record(fd, &reply, o.timeout_s, &why);
    close(fd);
    if (!got) {
        r.fail(st, why.empty() ? "send failed" : why);
        return false;
    }
    if (reply[2] != CONSOLE_RECORDS_PRESETUP_REPLY) {
        describe_unexpected(r, st, reply);
        return false;
    }
    if (console_records_read_presetup_reply(reply.data(), static_cast<u32>(reply.size()), o.console_version,
                                            out, s.s) != TVN_RC_OKAY) {
        r.fail(st, "malformed presetup reply");
        return false;
    }
    const presetup_reply& p = *out;
    st.set("run_name", p.run_name);
    st.num("e1_version", p.versions[SETUP_E1_VERSION]);
    st.num("e2_version", p.versions[SETUP_E2_VERSION]);
    st.set("e2_port", p.e2_port);
    st.set("e1_address_at_e2", p.e1_address_at_e2);
    st.set("port_text_1", p.port_text_1);
    st.set("port_text_2", p.port_text_2);
    if (p.has_e2_config) describe_config(st, "e2", p.e2_config);
    if (p.has_e1_config) describe_config(st, "e1", p.e1_config);
    return true;
}

int open_report_listener(int port, int* bound_port, std::string* why) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u16>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        *why = "report listener on port " + std::to_string(port) + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    *bound_port = ntohs(a.sin_port);
    return fd;
}

bool send_stop(const options& o, int fd, const std::string& run_name, result& r, step& st) {
    std::vector<u8> buffer(512);
    u32 length = 0;
    status_holder s;
    if (console_records_write_stop(run_name.c_str(), 0, buffer.data(), static_cast<u32>(buffer.size()), &length,
                                   s.s) != TVN_RC_OKAY) {
        r.fail(st, "run name too long", 2);
        return false;
    }
    std::vector<u8> reply;
    std::string why;
    if (!send_all(fd, buffer.data(), length, o.timeout_s) || !recv_record(fd, &reply, o.timeout_s, &why)) {
        r.fail(st, why.empty() ? "send failed" : why);
        return false;
    }
    if (reply[2] != REPLY_OK) {
        describe_unexpected(r, st, reply);
        return false;
    }
    st.set("reply", "REPLY_OK");
    return true;
}

constexpr u8 k_queryrun_reply = 21;  // COMMAND_QUERYRUN_REPLY

// COMMAND_QUERYRUN naming the run, without the partner fields: E1 answers
// from the run it holds.
bool send_query(const options& o, int fd, const std::string& run_name, result& r, step& st) {
    const u32 name_bytes = static_cast<u32>(run_name.size()) + 1;
    std::vector<u8> record(5 + name_bytes, 0);
    marshal_put_u16(static_cast<u16>(record.size()), record.data());
    record[2] = COMMAND_QUERYRUN;
    marshal_put_u16(static_cast<u16>(name_bytes + 2), &record[3]);
    std::memcpy(&record[5], run_name.data(), run_name.size());
    std::vector<u8> reply;
    std::string why;
    if (!send_all(fd, record.data(), static_cast<u32>(record.size()), o.timeout_s) ||
        !recv_record(fd, &reply, o.timeout_s, &why)) {
        r.fail(st, why.empty() ? "send failed" : why);
        return false;
    }
    if (reply[2] != k_queryrun_reply || reply.size() < 8) {
        describe_unexpected(r, st, reply);
        return false;
    }
    st.num("found", reply[3]);
    st.num("value", marshal_get_u32(&reply[4]));
    return true;
}

// One command about a run on a control connection of its own.
template <class Send>
bool on_own_connection(const options& o, result& r, const char* name, const std::string& run_name, Send send_it) {
    step& st = r.add(name);
    st.set("run_name", run_name);
    std::string why;
    int fd = connect_to(o.e1, o.port, o.timeout_s, &why);
    if (fd < 0) {
        r.fail(st, why, 2);
        return false;
    }
    bool ok = send_it(fd, st);
    close(fd);
    return ok;
}

bool do_query(const options& o, result& r, const std::string& run_name) {
    return on_own_connection(o, r, "query", run_name, [&](int fd, step& st) {
        if (run_name.size() + 8 > 0xFFFF) {
            r.fail(st, "run name too long", 2);
            return false;
        }
        return send_query(o, fd, run_name, r, st);
    });
}

bool do_stop(const options& o, result& r, const std::string& run_name) {
    return on_own_connection(o, r, "stop", run_name,
                             [&](int fd, step& st) { return send_stop(o, fd, run_name, r, st); });
}

bool datagram_protocol(u8 protocol) {
    return protocol == 3 || protocol == 5 || protocol == 6 || protocol == 8 || protocol == 9 || protocol == 10;
}

// What the reports of a run carried, in the order they came.
struct report_intake {
    u32 timing_records = 0;
    u32 malformed = 0;
    std::string timings;  // JSON array items: [whole-test ms, sent, received, transactions, record ms]
    std::string datagram;  // datagram pairs: one object per timing record, in the same order
    std::string extended;  // datagram pairs: the extended groups of each record, in the same order
    std::string finals;   // JSON array items: one object per final report
    std::vector<std::string> sources;  // addresses that report connections came from
};

bool timing_record_offsets(const std::vector<u8>& rec, u8 protocol, u8 console_version, std::vector<size_t>* offsets) {
    const u32 fixed = 20 + (datagram_protocol(protocol) ? 24 : 0);
    offsets->clear();
    size_t at = 20;
    while (at < rec.size()) {
        if (rec.size() - at < fixed) return false;
        offsets->push_back(at);
        at += fixed;
        if (console_version >= PEER_VERSION_CONSOLE_WLAN_STATS) {
            if (rec.size() - at < 2) return false;
            const u32 block = marshal_get_u16(&rec[at]);
            if (block < 2 || rec.size() - at < block) return false;
            at += block;
        }
    }
    return true;
}

namespace {

// The six counters of a record's datagram part, named as the pair's kind
// fills them.
std::string datagram_part_json(const u8* part, bool stream) {
    static const char* const reliable_names[6] = {"built", "accepted", "own_retransmissions",
                                                  "partner_duplicates", "partner_retransmissions",
                                                  "own_duplicates"};
    static const char* const stream_names[6] = {"accepted", "lost", "out_of_order", "duplicates", "jitter", "delay"};
    const char* const* names = stream ? stream_names : reliable_names;
    std::string out = "{";
    for (u32 i = 0; i < 6; ++i)
        out += std::string(i ? "," : "") + "\"" + names[i] + "\":" + std::to_string(marshal_get_u32(part + 4 * i));
    return out + "}";
}

// Five (index, count) pairs of a bucket group, as the counts in index order.
bool buckets_json(const u8* p, u32 left, std::string* out) {
    if (left < 2 + 5 * 6 || marshal_get_u16(p) != 5) return false;
    *out = "[";
    for (u32 i = 0; i < 5; ++i) *out += std::string(i ? "," : "") + std::to_string(marshal_get_u32(p + 2 + 6 * i + 2));
    *out += "]";
    return true;
}

// The groups of an extended block (its u16 length counts itself); false for a
// group this console does not know or one cut short.
bool extended_json(const u8* block, u32 length, std::string* out) {
    std::string groups;
    u32 at = 2;
    while (at < length) {
        if (length - at < 2) return false;
        const u32 tag = marshal_get_u16(block + at);
        at += 2;
        const u8* p = block + at;
        const u32 left = length - at;
        std::string item, buckets;
        u32 used = 0;
        switch (tag) {
        case 1:
            if (!buckets_json(p, left, &buckets) || left < 40) return false;
            item = "\"jitter\":{\"buckets\":" + buckets + ",\"average\":" + std::to_string(marshal_get_u32(p + 32)) +
                   ",\"largest\":" + std::to_string(marshal_get_u32(p + 36)) + "}";
            used = 40;
            break;
        case 8:
            if (!buckets_json(p, left, &buckets) || left < 36) return false;
            item = "\"loss_runs\":{\"buckets\":" + buckets + ",\"largest\":" + std::to_string(marshal_get_u32(p + 32)) +
                   "}";
            used = 36;
            break;
        case 4: case 16: case 64: {
            if (left < 4) return false;
            const char* name = tag == 4 ? "above_threshold" : tag == 16 ? "rssi" : "delay_range";
            item = std::string("\"") + name + "\":" + std::to_string(marshal_get_u32(p));
            used = 4;
            break;
        }
        case 32: {
            if (left < 6) return false;
            char text[18];
            std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", p[0], p[1], p[2], p[3], p[4], p[5]);
            item = std::string("\"bssid\":\"") + text + "\"";
            used = 6;
            break;
        }
        default: return false;
        }
        groups += (groups.empty() ? "" : ",") + item;
        at += used;
    }
    *out = "{" + groups + "}";
    return true;
}

// The timing records of a report, added to the intake; a report whose
// records do not fill it exactly, or whose extended blocks hold a group this
// console does not know, counts as malformed and adds nothing. Datagram
// records add their datagram parts and extended groups too.
void take_timing_records(const std::vector<u8>& rec, u8 protocol, bool stream, u8 console_version,
                         report_intake* in) {
    std::vector<size_t> offsets;
    if (!timing_record_offsets(rec, protocol, console_version, &offsets)) {
        ++in->malformed;
        return;
    }
    const bool datagram = datagram_protocol(protocol);
    const u32 fixed = 20 + (datagram ? 24 : 0);
    std::string items, parts, blocks;
    for (size_t at : offsets) {
        std::string item = "[";
        for (u32 i = 0; i < 5; ++i) item += (i ? "," : "") + std::to_string(marshal_get_u32(&rec[at + 4 * i]));
        items += (items.empty() ? "" : ",") + item + "]";
        if (!datagram) continue;
        parts += (parts.empty() ? "" : ",") + datagram_part_json(&rec[at + 20], stream);
        std::string groups = "{}";
        if (console_version >= PEER_VERSION_CONSOLE_WLAN_STATS &&
            !extended_json(&rec[at + fixed], marshal_get_u16(&rec[at + fixed]), &groups)) {
            ++in->malformed;
            return;
        }
        blocks += (blocks.empty() ? "" : ",") + groups;
    }
    if (offsets.empty()) return;
    in->timings += (in->timings.empty() ? "" : ",") + items;
    if (datagram) {
        in->datagram += (in->datagram.empty() ? "" : ",") + parts;
        in->extended += (in->extended.empty() ? "" : ",") + blocks;
    }
    in->timing_records += static_cast<u32>(offsets.size());
}

// A final report: u32 whole-test ms at 20, then the trailer (u16 8, u8 1,
// u8 execute type, u32 CPU average; or u16 2; or nothing for old consoles).
void take_final(const std::vector<u8>& rec, report_intake* in) {
    if (rec.size() < 24) {
        ++in->malformed;
        return;
    }
    std::string item = "{\"elapsed_ms\":" + std::to_string(marshal_get_u32(&rec[20]));
    if (rec.size() >= 26 && marshal_get_u16(&rec[24]) == 8 && rec.size() >= 32 && rec[26] == 1) {
        item += ",\"cpu\":1,\"execute_type\":" + std::to_string(rec[27]) +
                ",\"cpu_average\":" + std::to_string(marshal_get_u32(&rec[28]));
    } else {
        item += ",\"cpu\":0";
    }
    in->finals += (in->finals.empty() ? "" : ",") + item + "}";
}

}  // namespace

bool read_error_report(const std::vector<u8>& rec, status_desc* reported) {
    // The trailer (its own u16 length), then the failure's status.
    if (rec.size() < 22) return false;
    u32 trailer = marshal_get_u16(&rec[20]);
    u32 used = 0;
    return trailer >= 2 && 20 + trailer < rec.size() &&
           status_wire_from_buffer(reported, &rec[20 + trailer], static_cast<u32>(rec.size() - 20 - trailer), &used) ==
               TVN_RC_OKAY;
}

bool is_e2_partner_closed(const status_desc* reported) {
    // When E1 ends its script first (its test duration, or a stop), E2's
    // script still waits for data and ends with "partner closed": that is how
    // a timed run ends at E2.
    return reported->location == STATUS_LOCATION_SERVER && reported->return_code == TVN_RC_COMM_FAILURE &&
           reported->primary.index == MSG_PEER_CLOSED;
}

namespace {

// Takes reports until `wanted` final or error reports came, or the time-out.
void take_reports(const options& o, int listener, bool stream, result& r, int wanted) {
    // Steps are added to r while reports arrive, so the report step is looked up
    // by its index when it is filled in, never held by reference.
    const size_t report_step = r.steps.size();
    r.add("reports");
    int records = 0, finals = 0, errors = 0, partner_closed = 0, connections = 0;
    report_intake intake;
    std::string elapsed = "[";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout_s);
    while (finals + errors < wanted) {
        if (!wait_until(listener, POLLIN, deadline)) break;
        sockaddr_in peer{};
        socklen_t peer_length = sizeof peer;
        int fd = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length);
        if (fd < 0) continue;
        ++connections;
        char address[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
        bool known = false;
        for (const std::string& a : intake.sources) known = known || a == address;
        if (!known) intake.sources.push_back(address);
        std::vector<u8> rec;
        std::string why;
        while (recv_record(fd, &rec, o.timeout_s, &why)) {
            ++records;
            const u8 code = rec[2];
            if (code == 10 || code == 16 || code == 69) take_timing_records(rec, o.protocol, stream, o.console_version, &intake);
            if (code == 11 || code == 17 || code == 82) {
                ++finals;
                take_final(rec, &intake);
                if (rec.size() >= 24) elapsed += std::string(finals > 1 ? "," : "") + std::to_string(marshal_get_u32(&rec[20]));
            } else if (code == 5 || code == 18 || code == 83) {
                ++errors;
                status_holder reported;
                if (read_error_report(rec, reported.s)) {
                    {
                        const bool e2_end = is_e2_partner_closed(reported.s);
                        step& e = r.add(e2_end ? "e2_partner_closed" : "error_report");
                        describe_status(e, reported.s);
                        if (e2_end) {
                            ++partner_closed;
                        } else {
                            r.ok = false;
                            if (r.exit_code == 0) r.exit_code = 1;
                        }
                    }
                }
            }
            if (report_code_is_answered(code)) {
                const u8 ok_reply[3] = {0, 3, REPLY_OK};
                if (!send_all(fd, ok_reply, 3, o.timeout_s)) break;
            }
        }
        close(fd);
    }
    step& st = r.steps[report_step];
    st.num("connections", connections);
    st.num("records", records);
    st.num("final_reports", finals);
    st.num("error_reports", errors - partner_closed);
    st.num("e2_partner_closed", partner_closed);
    st.raw("elapsed_ms", elapsed + "]");
    st.num("timing_records", intake.timing_records);
    st.num("malformed_reports", intake.malformed);
    st.raw("timings", "[" + intake.timings + "]");
    if (datagram_protocol(o.protocol)) {
        st.set("datagram_kind", stream ? "stream" : "reliable");
        st.raw("datagram", "[" + intake.datagram + "]");
        st.raw("extended", "[" + intake.extended + "]");
    }
    st.raw("finals", "[" + intake.finals + "]");
    std::string sources;
    for (const std::string& a : intake.sources) sources += (sources.empty() ? "\"" : ",\"") + a + "\"";
    st.raw("sources", "[" + sources + "]");
    if (finals + errors < wanted) r.fail(st, "fewer final reports than expected before the time-out");
}

}  // namespace

bool setup_record_for(const options& o, const presetup_reply& p, int report_port, u32 correlator,
                      setup_e1_record* rec, std::string* why) {
    *rec = setup_e1_record{};
    rec->command = 6;
    if (!assemble(o.e2_script_file, k_default_e2_script, &rec->e2_script, why) ||
        !assemble(o.e1_script_file, k_default_e1_script, &rec->e1_script, why))
        return false;
    rec->report_mode = o.report_mode;
    copy_text(rec->run_name, sizeof rec->run_name, p.run_name);
    copy_text(rec->console_report_port, sizeof rec->console_report_port, std::to_string(report_port).c_str());
    // The tag's last word names the pair in its reports (and is E2's correlator).
    marshal_put_u32(correlator, rec->report_tag + 12);
    rec->partner.protocol = o.protocol;
    copy_text(rec->partner.partner, sizeof rec->partner.partner, o.e2.c_str());
    copy_text(rec->partner.server_program, sizeof rec->partner.server_program, p.e2_port);
    rec->versions[SETUP_CONSOLE_VERSION] = o.console_version;
    rec->versions[SETUP_CONSOLE_KIND] = 1;
    for (u32 i = SETUP_E1_VERSION; i < SETUP_VERSION_COUNT; ++i) rec->versions[i] = p.versions[i];
    rec->correlator = correlator;
    rec->has_share_mode = 1;
    rec->share_mode_wire = 0;
    rec->control.protocol = 2;
    copy_text(rec->control.partner, sizeof rec->control.partner, o.e2.c_str());
    copy_text(rec->control.server_program, sizeof rec->control.server_program, "10115");
    rec->encrypt_e2 = o.encrypt_key >= 0 ? 1 : 0;
    rec->report_kind = 1;
    rec->firewall = o.firewall ? FIREWALL_USE : FIREWALL_DONT_USE;
    rec->ranges = o.ranges;
    if (o.clock_sync) rec->clksync_select = CLKSYNC_TYPE_ENDPOINT;
    return true;
}

bool do_setup(const options& o, result& r, step& st, const presetup_reply& p, int report_port, u32 correlator,
              int* out_fd) {
    *out_fd = -1;
    std::string why;
    setup_e1_record rec;
    if (!setup_record_for(o, p, report_port, correlator, &rec, &why)) {
        r.fail(st, why, 2);
        return false;
    }
    if (!o.ranges.empty()) st.raw("ranges", ranges_json(o.ranges));

    std::vector<u8> buffer(k_record_max);
    u32 length = 0;
    status_holder s;
    if (setup_records_write_setup_e1(rec, buffer.data(), k_record_max - 8, &length, s.s) != TVN_RC_OKAY) {
        r.fail(st, "setup record too large", 2);
        return false;
    }
    int fd = connect_to(o.e1, o.port, o.timeout_s, &why);
    if (fd < 0) {
        r.fail(st, why, 2);
        return false;
    }
    bool sent = true;
    if (o.encrypt_key >= 0) {
        std::vector<u8> key_record(512);
        u32 key_length = 0;
        sent = console_records_write_key_index(static_cast<u32>(o.encrypt_key), key_record.data(), 512, &key_length,
                                               s.s) == TVN_RC_OKAY &&
               send_all(fd, key_record.data(), key_length, o.timeout_s);
        if (sent && setup_records_encipher(buffer.data(), k_record_max, static_cast<u32>(o.encrypt_key), &length,
                                           s.s) != TVN_RC_OKAY) {
            describe_status(st, s.s);
            r.fail(st, "cannot encipher the setup", 2);
            close(fd);
            return false;
        }
    }
    std::vector<u8> reply;
    sent = sent && send_all(fd, buffer.data(), length, o.timeout_s);
    const auto listed = std::chrono::steady_clock::now();
    if (sent && !o.payloads.empty() && !send_payloads(o, fd, rec.e1_script, rec.e2_script, r)) {
        close(fd);
        return false;
    }
    bool got = sent && recv_record(fd, &reply, o.timeout_s, &why);
    // E2 answers once it has stored its files: the whole relay.
    if (got && !o.payloads.empty())
        st.num("payload_ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                    listed)
                                 .count());
    if (!got) {
        r.fail(st, why.empty() ? "send failed" : why);
        close(fd);
        return false;
    }
    if (reply[2] != REPLY_OK) {
        describe_unexpected(r, st, reply);
        close(fd);
        return false;
    }
    setup_e2_reply answer;
    if (setup_records_read_e2_reply(reply.data(), static_cast<u32>(reply.size()), p.versions[SETUP_E2_VERSION], 1,
                                    &answer, s.s) != TVN_RC_OKAY) {
        r.fail(st, "malformed setup reply");
        close(fd);
        return false;
    }
    st.num("correlator", answer.correlator);
    st.set("e2_run_name", answer.run_name);
    st.set("e2_test_port", answer.test_port);
    st.num("share_mode", answer.share_mode);
    st.num("estimate_state", answer.estimate_state);
    if (answer.estimate_state != 0) {
        st.num("estimate_uncertainty_us", answer.estimate[0]);
        st.num("estimate_error_us", answer.estimate[1]);
        st.num("round_trip_mean_us", answer.estimate[2]);
        st.num("round_trip_spread_us", answer.estimate[3]);
    }
    *out_fd = fd;
    return true;
}

bool e1_script_streams(const options& o) {
    std::vector<u8> e1_field;
    std::string unused;
    return datagram_protocol(o.protocol) && assemble(o.e1_script_file, k_default_e1_script, &e1_field, &unused) &&
           script_streams(e1_field);
}

namespace {

bool do_run(const options& o, result& r) {
    presetup_reply p;
    if (!do_presetup(o, r, &p)) return false;
    // The counters of a datagram record are named by the kind of E1's script.
    const bool stream = e1_script_streams(o);
    const std::string run_name = p.run_name;
    step& st = r.add("setup");
    std::string why;
    int bound_port = 0;
    int listener = -1;
    if (!o.stop_after_setup) {
        listener = open_report_listener(o.report_port, &bound_port, &why);
        if (listener < 0) {
            r.fail(st, why, 2);
            return false;
        }
    }
    int fd = -1;
    if (!do_setup(o, r, st, p, bound_port ? bound_port : o.report_port, 1, &fd)) {
        if (listener >= 0) close(listener);
        return false;
    }
    if (o.stop_after_setup) {
        step& stop = r.add("stop");
        stop.set("run_name", run_name);
        bool ok = send_stop(o, fd, run_name, r, stop);
        close(fd);
        return ok;
    }
    step& start = r.add("start");
    std::vector<u8> start_record(8), reply;
    u32 length = 0;
    status_holder s;
    (void)console_records_write_start(start_record.data(), 8, &length, s.s);
    bool got = send_all(fd, start_record.data(), length, o.timeout_s) && recv_record(fd, &reply, o.timeout_s, &why);
    close(fd);
    if (!got) {
        r.fail(start, why.empty() ? "send failed" : why);
        close(listener);
        return false;
    }
    if (reply[2] != REPLY_OK) {
        describe_unexpected(r, start, reply);
        close(listener);
        return false;
    }
    start.set("reply", "REPLY_OK");
    // The stop runs beside the report intake and keeps its own result, which
    // is folded in once both are done, so that one thread writes each result.
    std::thread stopper;
    result stop_result;
    if (o.stop_after_ms >= 0 || o.query_after_ms >= 0) {
        stopper = std::thread([&o, &stop_result, run = run_name] {
            const auto started = std::chrono::steady_clock::now();
            auto at = [&](int ms) { std::this_thread::sleep_until(started + std::chrono::milliseconds(ms)); };
            const bool query_first =
                o.query_after_ms >= 0 && (o.stop_after_ms < 0 || o.query_after_ms <= o.stop_after_ms);
            if (query_first) {
                at(o.query_after_ms);
                do_query(o, stop_result, run);
            }
            if (o.stop_after_ms >= 0) {
                at(o.stop_after_ms);
                do_stop(o, stop_result, run);
            }
            if (o.query_after_ms >= 0 && !query_first) {
                at(o.query_after_ms);
                do_query(o, stop_result, run);
            }
        });
    }
    take_reports(o, listener, stream, r, o.reports);
    if (stopper.joinable()) stopper.join();
    for (step& s2 : stop_result.steps) r.steps.push_back(s2);
    if (!stop_result.ok) {
        r.ok = false;
        if (r.exit_code == 0) r.exit_code = stop_result.exit_code;
    }
    close(listener);
    return r.ok;
}

void load_catalog() {
    // Messages are shown with their texts when a catalog is at hand; the
    // numbers and replacements are printed either way.
    process_info_set_product(PRODUCT_ENDPOINT);
    char error[256];
    (void)message_catalog_load(error, sizeof error);
}

bool parse(int argc, char** argv, options* o, std::string* why) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                *why = a + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        auto number = [&](int* out, int low, int high) {
            std::string v;
            if (!value(&v)) return false;
            char* end = nullptr;
            long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || n < low || n > high) {
                *why = a + " takes a number from " + std::to_string(low) + " to " + std::to_string(high);
                return false;
            }
            *out = static_cast<int>(n);
            return true;
        };
        int n = 0;
        bool ok = true;
        if (a == "--e1") ok = value(&o->e1);
        else if (a == "--e2") ok = value(&o->e2);
        else if (a == "--port") ok = number(&o->port, 1, 65535);
        else if (a == "--protocol") { ok = number(&n, 0, 10); o->protocol = static_cast<u8>(n); }
        else if (a == "--e1-script") ok = value(&o->e1_script_file);
        else if (a == "--e2-script") ok = value(&o->e2_script_file);
        else if (a == "--report-port") ok = number(&o->report_port, 0, 65535);
        else if (a == "--reports") ok = number(&o->reports, 0, 1000);
        else if (a == "--stop-after-setup") o->stop_after_setup = true;
        else if (a == "--stop-after") ok = number(&o->stop_after_ms, 0, 3600000);
        else if (a == "--query-after") ok = number(&o->query_after_ms, 0, 3600000);
        else if (a == "--encrypt") ok = number(&o->encrypt_key, 0, 9);
        else if (a == "--key-file") ok = value(&o->key_file);
        else if (a == "--console-version") { ok = number(&n, 0, 255); o->console_version = static_cast<u8>(n); }
        else if (a == "--timeout") ok = number(&o->timeout_s, 1, 3600);
        else if (a == "--run-name") ok = value(&o->run_name);
        else if (a == "--range") {
            std::string text;
            setup_range range;
            ok = value(&text);
            if (ok && !parse_range(text, &range)) {
                *why = "--range takes TYPE:LOW-HIGH[,LOW-HIGH...] with at most 5 bins";
                ok = false;
            }
            if (ok) o->ranges.push_back(range);
        }
        else if (a == "--json") o->json = true;
        else if (a == "--clock-sync") o->clock_sync = true;
        else if (a == "--report-mode") { ok = number(&n, 1, 2); o->report_mode = static_cast<u8>(n); }
        else if (a == "--pairs") ok = number(&o->pairs, 1, 5000);
        else if (a == "--multiplex") {
            ok = number(&o->pairs, 1, 1000);
            o->multiplex = true;
        }
        else if (a == "--firewall") o->firewall = true;
        else if (a == "--payload") {
            std::string spec;
            payload_file f;
            ok = value(&spec) && load_payload(spec, &f, why);
            if (ok) o->payloads.push_back(f);
            if (!ok) return false;
        }
        else if (!a.empty() && a[0] != '-' && o->command.empty()) o->command = a;
        else {
            *why = "unknown argument " + a;
            return false;
        }
        if (!ok) return false;
    }
    if (o->command != "presetup" && o->command != "run" && o->command != "stop" && o->command != "query") {
        *why = "name one command: presetup, run, stop or query";
        return false;
    }
    if (o->e1.empty()) {
        *why = "--e1 is required";
        return false;
    }
    if (o->command != "stop" && o->command != "query" && o->e2.empty()) {
        *why = "--e2 is required";
        return false;
    }
    if ((o->command == "stop" || o->command == "query") && o->run_name.empty()) {
        *why = o->command + " needs --run-name";
        return false;
    }
    if (o->firewall && o->pairs == 0) o->pairs = 1;
    if (o->pairs > 0 && (o->command != "run" || o->stop_after_setup || o->stop_after_ms >= 0 || o->query_after_ms >= 0)) {
        *why = "--pairs, --multiplex and --firewall go with run, without stop or query options";
        return false;
    }
    return true;
}

}  // namespace
}  // namespace testconsole

int main(int argc, char** argv) {
    using namespace testconsole;
    options o;
    std::string why;
    if (!parse(argc, argv, &o, &why)) {
        std::cerr << "testconsole: " << why << "\n"
                  << "usage: testconsole --e1 HOST --e2 HOST [options] presetup|run|stop|query\n";
        return 2;
    }
    load_catalog();
    if (o.encrypt_key >= 0 && !o.key_file.empty()) {
        status_holder s;
        if (cipher_keys_load(o.key_file.c_str(), s.s) != TVN_RC_OKAY) {
            std::cerr << "testconsole: the key file " << o.key_file << " is not usable\n";
            return 2;
        }
    }
    result r;
    if (o.command == "presetup") {
        presetup_reply p;
        do_presetup(o, r, &p);
    } else if (o.command == "stop") {
        do_stop(o, r, o.run_name);
    } else if (o.command == "query") {
        do_query(o, r, o.run_name);
    } else if (o.pairs > 0) {
        run_many_pairs(o, r);
    } else {
        do_run(o, r);
    }
    if (o.pairs > 0) {
        message_catalog_unload();
        if (r.ok) return 0;
        return r.exit_code ? r.exit_code : 1;
    }
    print(r, o.json);
    message_catalog_unload();
    if (r.ok) return 0;
    return r.exit_code ? r.exit_code : 1;
}
