// Fuzz harness: E1's handler of COMMAND_REPORT_FORWARD, from the first header
// record through every report and further header that arrive on the same
// connection, into the report sender's queue (held, so nothing is sent).
//
// E1 runs two pairs: one whose partner is the sender of the records, one whose
// partner is another endpoint. Input: the records as the connection delivers
// them, the first being the header the dispatcher read. Promises: every
// answer is the 3-byte REPLY_OK or error code; a forward for the other pair,
// from a sender that is not its partner, queues nothing and sets nothing,
// whatever the header names.
#include <algorithm>
#include <cstring>

#include "comm/contact.h"
#include "comm/test_data.h"
#include "common/foundation_samples.h"
#include "endpoint/command_context.h"
#include "endpoint/endpoint_samples.h"
#include "endpoint/fake_wire.h"
#include "endpoint/listener.h"
#include "endpoint/report_forward.h"
#include "engine/report_sender.h"
#include "foundation/event.h"
#include "foundation/marshal.h"
#include "support/fuzz_support.h"

namespace {

constexpr char PARTNER[] = "127.0.0.1";  // E2 of the sample's run, where the records come from
constexpr char MY_RUN[] = "rf.robust";   // the sample header's run
constexpr char OTHER_RUN[] = "rf.other";

struct registered {
    endreport_desc* console = nullptr;
    event_desc* stop = nullptr;  // the run's stop event, which an accepted error report may set

    void make(const char* run, const char* console_address, const char* port) {
        console = report_sender_destination_create();
        console->report_mode = REPORT_MODE_BATCH;
        console->console_contact->protocol = PROTOCOL_TCP;
        contact_copy_text(console->console_contact->partner, sizeof console->console_contact->partner, console_address);
        contact_copy_text(console->console_contact->server_program, sizeof console->console_contact->server_program, port);
        std::snprintf(console->name, sizeof console->name, "%s", run);
        console->name_length = static_cast<u32>(std::strlen(run)) + 1;
        console->console_level = 80;
        stop = event_create_named(run);
    }
};

registered g_mine;
registered g_other;

void start_sender() {
    status_desc* s = status_create();
    FUZZ_REQUIRE(report_sender_init(s) == TVN_RC_OKAY, "the report sender starts");
    status_destroy(s);
    report_sender_hold(bTRUE);
}

void register_pairs() {
    status_desc* s = status_create();
    FUZZ_REQUIRE(report_forward_register_pair(MY_RUN, PARTNER, g_mine.console, s) == TVN_RC_OKAY &&
                     report_forward_register_pair(OTHER_RUN, "10.8.8.8", g_other.console, s) == TVN_RC_OKAY,
                 "the pairs are registered");
    status_destroy(s);
}

}  // namespace

void fuzz_init() {
    fuzz::init_endpoint_process();
    listener_set_command_timeout(1);
    g_mine.make(MY_RUN, "10.1.0.5", "10120");
    g_other.make(OTHER_RUN, "10.7.7.7", "9999");
    start_sender();
}

std::vector<fuzz::bytes> fuzz_seeds() {
    const fuzz::bytes header = samples::forward_header_bytes();
    // A report of one timing record behind its 20-byte head, a final header
    // (kind 2, no more) and the final report.
    fuzz::bytes report(20 + 20, 0);
    marshal_put_u16(static_cast<u32>(report.size()), report.data());
    report[2] = 10;
    fuzz::bytes final_header = header;
    final_header[3] = REPORT_SENDER_KIND_FINAL;
    final_header[4] = 0;
    fuzz::bytes final_report(24, 0);
    marshal_put_u16(24, final_report.data());
    final_report[2] = 11;
    fuzz::bytes one = header;
    samples::append(one, report);
    samples::append(one, final_header);
    samples::append(one, final_report);
    // The same header naming the other pair (its name is one character shorter).
    fuzz::bytes other = header;
    auto name = std::search(other.begin(), other.end(), MY_RUN, MY_RUN + std::strlen(MY_RUN));
    std::copy(OTHER_RUN, OTHER_RUN + sizeof OTHER_RUN, name);
    samples::append(other, report);
    return {one, other};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFF) return 0;
    fuzz::quiet_alarm quiet;
    std::vector<fuzz::bytes> records = fuzz::split_records(data, size);
    if (records.empty() || records[0].size() < 3) return 0;  // the dispatcher hands over whole record heads
    records[0][2] = COMMAND_REPORT_FORWARD;                    // and chose this handler by the code
    register_pairs();

    fake_wire wire;
    for (size_t i = 1; i < records.size(); ++i) wire.replies.push_back(records[i]);
    comm_desc* comm = comm_create();
    fake_wire_attach(comm, &wire);
    comm_set_partner(comm, PARTNER);
    endpoint_desc* desc = fuzz::command_for(comm, records[0]);
    report_forward_handle(desc);
    command_context_destroy(desc);
    fake_wire_detach(comm);

    for (const fuzz::bytes& answer : wire.sent)
        FUZZ_REQUIRE(answer.size() == 3 && answer[0] == 0 && answer[1] == 3 &&
                         (answer[2] == REPORT_SENDER_CODE_REPLY_OK || answer[2] == REPORT_SENDER_CODE_ERROR_REPLY),
                     "a forwarded report is answered with a 3-byte REPLY_OK or error");
    // An accepted error report sets its pair's stop event when it is queued;
    // the oldest queued report is seen unless the sender took it before the
    // hold (it then waits holding it), so that check can miss but never lies.
    FUZZ_REQUIRE(event_is_set(g_other.stop) == bFALSE && report_sender_is_queued(g_other.console->console_contact) == bFALSE,
                 "a forward never reaches a pair whose partner did not send it");
    // Nothing queued outlives the input.
    report_sender_term();
    start_sender();
    event_reset(g_mine.stop);
    return 0;
}
