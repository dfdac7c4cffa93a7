// Fuzz harness: the commands that act on a running pair from outside: stop
// (and its repeated form), special stop at E1 and at E2, query (and its
// repeated form, passed on to E2 when the record names it), and pair-control
// batches. Each runs through its dispatcher entry on a connection whose
// further records come from the input; where E1 passes a command on to E2, E2
// is a peer of the harness that answers with records from the input.
//
// Two runs are held: one of the console the records come from, one of another
// console; two pairs are listed the same way. Input: byte 0 picks the command,
// byte 1 says how many of the records after the first arrive on the console's
// connection (the rest are E2's answers), then the records. Promises: every
// answer sent is one whole record of the command's answer codes (an error
// reply carrying a failure), none for pair control; nothing of the other
// console's run or pair is touched (its stop and query events stay clear, its
// test connection stays open), whatever the records name.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "endpoint/command_codes.h"
#include "endpoint/command_context.h"
#include "endpoint/endpoint_samples.h"
#include "endpoint/fake_wire.h"
#include "endpoint/listener.h"
#include "endpoint/pair_commands.h"
#include "endpoint/pairs_list.h"
#include "endpoint/partner.h"
#include "endpoint/query.h"
#include "endpoint/stop.h"
#include "comm/test_data.h"
#include "common/foundation_samples.h"
#include "engine/script.h"
#include "foundation/event.h"
#include "foundation/marshal.h"
#include "support/fuzz_support.h"

namespace {

enum command_kind : u8 { STOP, SPECIAL_E1, SPECIAL_E2, QUERY, PAIR_CONTROL, KINDS };

constexpr char CONSOLE[] = "127.0.0.1";       // where the records come from
constexpr char OTHER_CONSOLE[] = "10.7.7.7";  // a console the records may not act for
constexpr char OTHER_RUN[] = "VORTELIA.MAGIC_ID.6.00000002";
constexpr u32 LISTED_CORRELATOR = 0x10203040;  // the pair-control sample's
constexpr u16 E2_PORT = 10115;

// One held run with its stop and query events, and one listed pair whose test
// connection is one end of a socket pair.
struct held {
    endpoint_desc* owner = nullptr;
    event_desc* stop = nullptr;
    event_desc* query = nullptr;
    int test_end = -1;  // the far end of the pair's test connection

    void make(const char* run, const char* console, u32 correlator) {
        owner = command_context_create();
        status_desc* s = status_create();
        FUZZ_REQUIRE(pairs_list_hold_run(owner, run, console, "10.8.8.8", s) == TVN_RC_OKAY, "a run is held");
        stop = event_create_named(run);
        query = event_create_named((std::string("QUERY") + run).c_str());
        owner->code = script_create();
        owner->owns_code = 1;
        std::strcpy(owner->code->name_suffix, "a-run-name-of-the-full-thirty-six-ch");
        owner->correlator = correlator;
        FUZZ_REQUIRE(pairs_list_add(owner, 1, s) == TVN_RC_OKAY, "a pair is listed");
        status_destroy(s);
        connect_test();
    }
    void connect_test() {
        int ends[2];
        FUZZ_REQUIRE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "a socket pair is made");
        if (owner->console_comm == nullptr) owner->console_comm = comm_create();
        if (owner->console_comm->data_socket != COMM_NO_SOCKET) ::close(owner->console_comm->data_socket);
        if (test_end >= 0) ::close(test_end);
        owner->console_comm->data_socket = ends[0];
        test_end = ends[1];
    }
    bool test_connection_stopped() const {
        pollfd p{test_end, POLLIN, 0};
        u8 byte;
        return ::poll(&p, 1, 0) > 0 && ::recv(test_end, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }
};

held g_mine;
held g_other;
bool g_isolated = false;
fuzz::answering_peer* g_e2 = nullptr;

const u8* codes_of(u8 kind, u32* count) {
    static const u8 stop[] = {COMMAND_STOP, COMMAND_STOP_MORE};
    static const u8 special_e1[] = {COMMAND_STOP_SPECIAL_E1, COMMAND_STOP_SPECIAL_E1_MORE};
    static const u8 special_e2[] = {COMMAND_STOP_SPECIAL_E2};
    static const u8 query[] = {COMMAND_QUERYRUN, COMMAND_QUERYRUN_MORE};
    static const u8 pair[] = {COMMAND_PAIR_CONTROL};
    static const u8* table[] = {stop, special_e1, special_e2, query, pair};
    static const u32 sizes[] = {2, 2, 1, 2, 1};
    *count = sizes[kind];
    return table[kind];
}

// Every answer is one whole record with one of the command's answer codes;
// an error reply that the endpoint builds itself carries a failure. A special
// stop at E1 passes E2's error reply on as it came.
void check_answers(u8 kind, const std::vector<fuzz::bytes>& sent) {
    if (kind == PAIR_CONTROL) FUZZ_REQUIRE(sent.empty(), "pair control answers nothing");
    for (const fuzz::bytes& r : sent) {
        FUZZ_REQUIRE(r.size() >= 3 && marshal_get_u16(r.data()) == r.size(), "an answer is one whole record");
        const u8 code = r[2];
        const bool ok = code == REPLY_OK && kind != QUERY;
        const bool query_reply = kind == QUERY && code == COMMAND_QUERYRUN_REPLY && (r.size() == 8 || r.size() == 12);
        FUZZ_REQUIRE(ok || query_reply || code == COMMAND_ERROR_REPLY, "an answer has one of the command's codes");
        if (code == COMMAND_ERROR_REPLY && kind != SPECIAL_E1) {
            const reported why = decode_error(r);
            FUZZ_REQUIRE(why.return_code > 0 && why.message != 0, "an error reply carries a failure and its message");
        }
    }
}

void reset_mine() {
    event_reset(g_mine.stop);
    event_reset(g_mine.query);
    if (g_mine.test_connection_stopped()) g_mine.connect_test();
}

}  // namespace

void fuzz_init() {
    g_isolated = fuzz::isolate_network(E2_PORT);
    fuzz::init_endpoint_process();
    FUZZ_REQUIRE(pairs_list_init() == TVN_RC_OKAY, "the pairs list is made");
    // A silent E2 or console releases the handler in a second.
    listener_set_command_timeout(1);
    partner_set_timeout(1);
    g_mine.make(samples::HELD_RUN, CONSOLE, LISTED_CORRELATOR);
    g_other.make(OTHER_RUN, OTHER_CONSOLE, LISTED_CORRELATOR + 1);
    if (g_isolated) g_e2 = new fuzz::answering_peer(E2_PORT);
}

std::vector<fuzz::bytes> fuzz_seeds() {
    auto input = [](u8 kind, u8 console_records, std::vector<fuzz::bytes> records) {
        fuzz::bytes out{kind, console_records};
        for (const fuzz::bytes& r : records) out.insert(out.end(), r.begin(), r.end());
        return out;
    };
    record_builder stop_more(COMMAND_STOP_MORE);
    stop_more.str(OTHER_RUN);
    record_builder stop(COMMAND_STOP);
    stop.str(samples::HELD_RUN);
    fuzz::bytes special_more = samples::run_record(COMMAND_STOP_SPECIAL_E1, true);
    special_more[2] = COMMAND_STOP_SPECIAL_E1_MORE;
    record_builder special_e2(COMMAND_STOP_SPECIAL_E2);
    special_e2.head();
    const fuzz::bytes query = samples::run_record(COMMAND_QUERYRUN, true);
    fuzz::bytes query_more = query;
    query_more[2] = COMMAND_QUERYRUN_MORE;
    const fuzz::bytes query_reply = {0, 12, COMMAND_QUERYRUN_REPLY, 1, 0, 0, 0, 9, 0, 0, 0, 7};
    fuzz::bytes e2_error = {0, 0, COMMAND_ERROR_REPLY};
    samples::append(e2_error, samples::status_wire_form());
    marshal_put_u16(static_cast<u32>(e2_error.size()), e2_error.data());
    fuzz::bytes pair_first = samples::pair_command_bytes();
    pair_first[4] = 0;  // not the last of its batch
    return {
        input(STOP, 1, {stop_more.build(), stop.build()}),
        input(SPECIAL_E1, 1, {special_more, samples::run_record(COMMAND_STOP_SPECIAL_E1, true), {0, 3, REPLY_OK}, {0, 3, REPLY_OK}}),
        input(SPECIAL_E2, 0, {special_e2.build()}),
        input(QUERY, 1, {query_more, samples::run_record(COMMAND_QUERYRUN, false), query_reply}),
        input(QUERY, 0, {query, e2_error}),
        input(PAIR_CONTROL, 1, {pair_first, samples::pair_command_bytes()}),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 0xFFFF) return 0;
    fuzz::quiet_alarm quiet;
    const u8 kind = data[0] % KINDS;
    std::vector<fuzz::bytes> records = fuzz::split_records(data + 2, size - 2);
    if (records.empty() || records[0].size() < 3) return 0;  // the dispatcher hands over whole record heads
    u32 code_count = 0;
    const u8* codes = codes_of(kind, &code_count);
    // The dispatcher chose this entry by the code.
    if (std::memchr(codes, records[0][2], code_count) == nullptr) records[0][2] = codes[0];
    const size_t console_records = std::min<size_t>(data[1], records.size() - 1);

    fake_wire wire;
    for (size_t i = 1; i <= console_records; ++i) wire.replies.push_back(records[i]);
    if (g_e2 != nullptr) g_e2->answer_with(std::vector<fuzz::bytes>(records.begin() + 1 + console_records, records.end()));

    comm_desc* console = comm_create();
    fake_wire_attach(console, &wire);
    // Without a network of its own the harness never lets a command reach
    // E2: the records then come from a console that holds no run here.
    comm_set_partner(console, g_isolated ? CONSOLE : "10.9.9.9");
    const fuzz::bytes& first = records[0];
    if (kind == PAIR_CONTROL) {
        // As the dispatcher reads a batch: to the message flagged last.
        status_desc* s = status_create();
        fuzz::bytes record = first;
        u8 last = pair_commands_handle_message(record.data(), static_cast<u32>(record.size()), comm_get_partner(console), s);
        while (last == 0 && s->return_code == TVN_RC_OKAY && !wire.replies.empty()) {
            record = wire.replies.front();
            wire.replies.pop_front();
            last = pair_commands_handle_message(record.data(), static_cast<u32>(record.size()), comm_get_partner(console), s);
        }
        status_destroy(s);
        fake_wire_detach(console);
        comm_destroy(console);
    } else {
        endpoint_desc* desc = fuzz::command_for(console, first);
        if (kind == STOP) fuzz::hand_to(stop_handle_command, desc);
        else if (kind == SPECIAL_E1) fuzz::hand_to(stop_handle_special_e1, desc);
        else if (kind == SPECIAL_E2) fuzz::hand_to(stop_handle_special_e2, desc);
        else fuzz::hand_to(query_handle_command, desc);
        fake_wire_detach(console);  // the handler released the connection with desc
    }
    check_answers(kind, wire.sent);
    FUZZ_REQUIRE(event_is_set(g_other.stop) == bFALSE && event_is_set(g_other.query) == bFALSE,
                 "another console's run is never stopped or queried");
    FUZZ_REQUIRE(!g_other.test_connection_stopped(), "another console's pair keeps its test connection");
    reset_mine();
    if (g_e2 != nullptr) g_e2->answer_with({});
    return 0;
}
