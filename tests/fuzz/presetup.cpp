// Fuzz harness: the presetup, through its dispatcher entry, at both ends of a
// pair. At E1 (a console the settings admit) the record is read, E2's part is
// passed on to E2, a peer of the harness that answers with a record of the
// input, and E1 answers the console around it; at E2 the record is read and
// answered with E2's port, which for an older E1 is a hand-off listener that
// the harness then connects to and leaves, as an E1 that gives up would.
//
// Input: the presetup record, then the records E2 answers with. Promises:
// the console gets exactly one answer, one whole record: a presetup reply, a
// requirement failure (whose list lies inside it) or an error reply, and an
// error reply the endpoint made itself carries a failure; E2's reply holds
// its port and E1's address as terminated texts inside the record; the
// threads of hand-offs whose E1 went away end.
#include <cstring>
#include <string>

#include "comm/test_data.h"
#include "endpoint/audit.h"
#include "endpoint/command_codes.h"
#include "endpoint/command_context.h"
#include "endpoint/console_records.h"
#include "endpoint/endpoint_samples.h"
#include "endpoint/fake_wire.h"
#include "endpoint/listener.h"
#include "endpoint/partner.h"
#include "endpoint/presetup.h"
#include "endpoint/settings.h"
#include "foundation/marshal.h"
#include "foundation/requirements.h"
#include "support/fuzz_support.h"

namespace {

constexpr char CONSOLE[] = "127.0.0.1";  // admitted by the harness's settings
constexpr u16 E2_PORT = 10199;           // every other loopback port is sent here
constexpr char DEFAULT_PORT[] = "10115";

bool g_isolated = false;
fuzz::answering_peer* g_e2 = nullptr;

void check_answer(const fuzz::bytes& r, bool e1) {
    FUZZ_REQUIRE(r.size() >= 3 && marshal_get_u16(r.data()) == r.size(), "the console's answer is one whole record");
    const u8 code = r[2];
    // At E1 a failure reply of E2 is passed on as it came.
    if (e1 && (code == COMMAND_REQUIRE_FAILED_REPLY || code == COMMAND_ERROR_REPLY)) return;
    if (code == COMMAND_REQUIRE_FAILED_REPLY) {
        FUZZ_REQUIRE(r.size() >= 12 && marshal_get_u16(&r[10]) + 10u == r.size(),
                     "a requirement failure's list fills the record");
        return;
    }
    if (code == COMMAND_ERROR_REPLY) {
        const reported why = decode_error(r);
        FUZZ_REQUIRE(why.return_code > 0 && why.message != 0, "an error reply carries a failure and its message");
        return;
    }
    FUZZ_REQUIRE(code == COMMAND_PRESETUP_REPLY, "the console's answer is a presetup reply, a requirement failure or an error");
    if (e1) return;  // E1's reply wraps E2's answer, whatever that held
    FUZZ_REQUIRE(fuzz::leave_handoff(r, DEFAULT_PORT), "E2's reply holds its port and E1's address");
}

}  // namespace

void fuzz_init() {
    g_isolated = fuzz::isolate_network(E2_PORT);
    fuzz::init_endpoint_process();
    audit_init();
    const std::string ini = std::string("ALLOW TCP ") + CONSOLE + "\n";
    FUZZ_REQUIRE(fuzz::read_settings(ini) == TVN_RC_OKAY, "the harness's settings read");
    listener_set_command_timeout(1);
    partner_set_timeout(1);
    if (g_isolated) g_e2 = new fuzz::answering_peer(E2_PORT);
}

std::vector<fuzz::bytes> fuzz_seeds() {
    // E2's answer as an E2 of this system writes it.
    auto e2_reply = [&] {
        fuzz::bytes r = samples::presetup_e2_bytes(69, {});
        endpoint_desc* desc = command_context_create();
        desc->console_version = r[3];
        desc->e1_version = r[5];
        r.resize(2000);
        u32 length = 0;
        if (presetup_build_e2_reply(desc, "40001", "127.0.0.1", r.data(), static_cast<u32>(r.size()), &length,
                                    desc->status) != TVN_RC_OKAY)
            length = 0;
        command_context_destroy(desc);
        r.resize(length);
        return r;
    };
    auto then = [](fuzz::bytes a, const fuzz::bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const fuzz::bytes require_failed = {0, 13, COMMAND_REQUIRE_FAILED_REPLY, 71, 1, 69, 2, 69, 2, 3, 0, 3, 22};
    const std::vector<u8> e2_codes = {26, 30, 31};
    return {
        then(samples::presetup_e1_bytes({6}), e2_reply()),
        then(samples::presetup_e1_bytes({6, 16}, &e2_codes), require_failed),
        samples::presetup_e1_bytes({22, 46}),
        samples::presetup_e2_bytes(69, {6}),
        samples::presetup_e2_bytes(21, {}),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFF) return 0;
    fuzz::quiet_alarm quiet;
    std::vector<fuzz::bytes> records = fuzz::split_records(data, size);
    if (records.empty() || records[0].size() < 3) return 0;  // the dispatcher hands over whole record heads
    fuzz::bytes& first = records[0];
    // The dispatcher chose this handler by the code.
    if (first[2] != COMMAND_PRESETUP_E1 && first[2] != COMMAND_PRESETUP_E2)
        first[2] = (first[2] & 1) != 0 ? COMMAND_PRESETUP_E1 : COMMAND_PRESETUP_E2;
    // The record decides which end it is at (bytes 5 and 6 both 0: E1).
    const bool e1 = first.size() >= 7 && first[5] == 0 && first[6] == 0;
    if (g_e2 != nullptr) g_e2->answer_with(std::vector<fuzz::bytes>(records.begin() + 1, records.end()));

    fake_wire wire;
    comm_desc* console = comm_create();
    fake_wire_attach(console, &wire);
    // Without a network of its own the harness never lets E1 reach E2: the
    // console is then one the settings do not admit.
    comm_set_partner(console, g_isolated ? CONSOLE : "10.9.9.9");
    endpoint_desc* desc = fuzz::command_for(console, first);
    const bool as_e1 = first[2] == COMMAND_PRESETUP_E1;
    desc->master_mode = as_e1 ? MASTER_MODE_E1 : MASTER_MODE_E2;
    status_set_location(desc->status, as_e1 ? STATUS_LOCATION_CLIENT : STATUS_LOCATION_SERVER);
    fuzz::hand_to(presetup_handle, desc);
    fake_wire_detach(console);

    FUZZ_REQUIRE(wire.sent.size() == 1, "every presetup gets one answer");
    for (const fuzz::bytes& r : wire.sent) check_answer(r, e1);
    if (g_e2 != nullptr) g_e2->answer_with({});
    // A hand-off whose E1 went away ends; no presetup keeps a thread for long.
    static u32 inputs = 0;
    if (++inputs % 512 == 0) FUZZ_REQUIRE(fuzz::thread_count() < 64, "presetups leave no threads behind");
    return 0;
}
