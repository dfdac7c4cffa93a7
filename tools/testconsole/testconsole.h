// What the test console's two parts share: the options, the bounded network
// helpers, the result that is printed, and the building of a pair's setup.
// testconsole.cpp runs one pair step by step; many_pairs.cpp runs many at once.
#pragma once
#include <chrono>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "endpoint/console_records.h"
#include "endpoint/setup_records.h"
#include "foundation/basic_types.h"
#include "foundation/status.h"

namespace testconsole {

constexpr u32 k_record_max = 65535;

// A payload file the setup sends: its id is the digest of its bytes.
struct payload_file {
    std::string path;
    int target = -1;  // FEPL_TARGET_E1, _E2 or _BOTH; -1: as the scripts that send it say
    u32 size = 0;
    u8 id[16] = {};
};

struct options {
    std::string command;
    std::string e1, e2;
    int port = 10115;
    u8 protocol = 2;
    std::string e1_script_file, e2_script_file;
    int report_port = 10120;
    int reports = 2;
    bool stop_after_setup = false;
    int stop_after_ms = -1;
    int query_after_ms = -1;
    int encrypt_key = -1;
    std::string key_file;
    u8 console_version = 71;
    int timeout_s = 60;
    bool json = false;
    std::string run_name;
    u8 report_mode = 1;
    int pairs = 0;  // 0: the one-pair run with its steps; N: N pairs at once
    bool firewall = false;
    std::vector<payload_file> payloads;
    // With pairs: set them up as one multiplexed run on one connection
    // instead of one presetup and setup per pair.
    bool multiplex = false;
    std::vector<setup_range> ranges;  // the setup's range list (--range)
    bool clock_sync = false;  // the setup selects the endpoints' clock synchronisation
};

// A flat list of steps; each is an object of string and number members.
struct json_value {
    std::string text;
    bool quoted;
};
struct step {
    std::string name;
    std::vector<std::pair<std::string, json_value>> fields;
    void set(const std::string& k, const std::string& v) { fields.push_back({k, {v, true}}); }
    void num(const std::string& k, long long v) { fields.push_back({k, {std::to_string(v), false}}); }
    void raw(const std::string& k, const std::string& v) { fields.push_back({k, {v, false}}); }
};

struct result {
    std::deque<step> steps;  // references to earlier steps stay valid as steps are added
    bool ok = true;
    int exit_code = 0;
    step& add(const std::string& name) {
        steps.push_back(step{name, {}});
        return steps.back();
    }
    void fail(step& s, const std::string& why, int code = 1) {
        s.set("error", why);
        ok = false;
        if (exit_code == 0) exit_code = code;
    }
};

struct status_holder {
    status_desc* s;
    status_holder() : s(status_create()) { status_set_location(s, STATUS_LOCATION_CONSOLE); }
    ~status_holder() { status_destroy(s); }
    status_holder(const status_holder&) = delete;
    status_holder& operator=(const status_holder&) = delete;
};

std::string json_escape(const std::string& s);
void copy_text(char* dest, size_t size, const std::string& text);

// Every wait is bounded by timeout_s.
int connect_to(const std::string& host, int port, int timeout_s, std::string* why);
bool wait_for(int fd, short events, int timeout_s);
// The same up to a deadline, to the millisecond; a signal does not end it early.
bool wait_until(int fd, short events, std::chrono::steady_clock::time_point deadline);
bool send_all(int fd, const u8* data, u32 length, int timeout_s);
// One record: its u16 length (counting itself, at least 3), then the rest.
bool recv_record(int fd, std::vector<u8>* record, int timeout_s, std::string* why);
// A listener on all addresses; port 0 takes a free one, given in *bound_port.
int open_report_listener(int port, int* bound_port, std::string* why);

// Status fields of a step, and a reply that is not the expected code.
void describe_status(step& st, const status_desc* s);
void describe_unexpected(result& r, step& st, const std::vector<u8>& record);

// The presetup record of one pair to o.e2.
presetup_request presetup_request_for(const options& o);
// The presetup of one pair: fills `reply`, with the run name E1 made.
bool do_presetup(const options& o, result& r, presetup_reply* reply);

// The setup record of one pair to o.e2 as E1 is sent it, after the presetup p.
bool setup_record_for(const options& o, const presetup_reply& p, int report_port, u32 correlator,
                      setup_e1_record* rec, std::string* why);

// The setup of one pair on a new connection to E1, answered by E1 with E2's
// REPLY_OK; *fd then stays open for START or STOP. `st` takes the answer's
// fields or the failure.
bool do_setup(const options& o, result& r, step& st, const presetup_reply& p, int report_port, u32 correlator,
              int* fd);

// The offsets of the timing records of a report (five u32 each, the 24-byte
// datagram part for datagram protocols and, from console level 56, an
// extended block that counts its own u16 length). false when the records do
// not fill the report exactly.
bool timing_record_offsets(const std::vector<u8>& rec, u8 protocol, u8 console_version, std::vector<size_t>* offsets);
// Whether the pair is a datagram stream (E1's script sets up a stream, without
// acknowledgements): its records then carry the stream counters.
bool e1_script_streams(const options& o);
// Reads the failure that an error report carries.
bool read_error_report(const std::vector<u8>& rec, status_desc* reported);
// The normal end of E2 in a timed run: its partner, E1, closed the test connection.
bool is_e2_partner_closed(const status_desc* reported);

// Codes of reports that the console answers.
bool report_code_is_answered(u8 code);

// "[e1:|e2:|both:]FILE": the file's size and id, and the target the prefix names.
bool load_payload(const std::string& spec, payload_file* out, std::string* why);
// After the setup record on fd: the list of o.payloads (a file without a
// target goes to the endpoints whose scripts send it), the endpoints' answer
// (a "payloads" step), and the chunks of what they asked for. false when the
// conversation cannot go on; a refused list is a failed step, and the setup's
// answer still follows it. Refused (false) when neither script sends a
// payload file: the endpoints expect no list then.
bool send_payloads(const options& o, int fd, const std::vector<u8>& e1_script, const std::vector<u8>& e2_script,
                   result& r);

// Runs o.pairs pairs at once and prints one line per pair and a total.
bool run_many_pairs(const options& o, result& r);

}  // namespace testconsole
