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
#include "endpoint/fake_wire.h"
#include "endpoint/listener.h"
#include "endpoint/partner.h"
#include "endpoint/presetup.h"
#include "endpoint/settings.h"
#include "foundation/file_spec.h"
#include "foundation/marshal.h"
#include "foundation/requirements.h"
#include "support/fuzz_support.h"

namespace {

constexpr char CONSOLE[] = "127.0.0.1";  // admitted by the harness's settings
constexpr u16 E2_PORT = 10199;           // every other loopback port is sent here
constexpr char DEFAULT_PORT[] = "10115";

bool g_isolated = false;
fuzz::answering_peer* g_e2 = nullptr;

// Reads a string field at `at` of the record into text; false when it does
// not lie inside the record or lacks its NUL.
bool string_at(const fuzz::bytes& r, size_t at, std::string* text) {
    if (at + 2 > r.size()) return false;
    const size_t length = marshal_get_u16(&r[at]);
    if (length < 3 || at + length > r.size() || r[at + length - 1] != 0) return false;
    text->assign(reinterpret_cast<const char*>(&r[at + 2]));
    return true;
}

void check_answer(const fuzz::bytes& r, bool e1) {
    FUZZ_REQUIRE(r.size() >= 3 && marshal_get_u16(r.data()) == r.size(), "the console's answer is one whole record");
    const u8 code = r[2];
    if (code == COMMAND_REQUIRE_FAILED_REPLY) {
        FUZZ_REQUIRE(r.size() >= 12 && marshal_get_u16(&r[10]) + 10u == r.size(),
                     "a requirement failure's list fills the record");
        return;
    }
    if (code == COMMAND_ERROR_REPLY) {
        // At E1 a failure reply of E2 is passed on as it came.
        if (e1) return;
        const reported why = decode_error(r);
        FUZZ_REQUIRE(why.return_code > 0 && why.message != 0, "an error reply carries a failure and its message");
        return;
    }
    FUZZ_REQUIRE(code == COMMAND_PRESETUP_REPLY, "the console's answer is a presetup reply, a requirement failure or an error");
    if (e1) return;  // E1's reply wraps E2's answer, whatever that held
    std::string port, e1_address;
    FUZZ_REQUIRE(string_at(r, 9, &port) && string_at(r, 9 + port.size() + 3, &e1_address),
                 "E2's reply holds its port and E1's address");
    // An E1 older than version 22 sends its setup to the port E2 names: the
    // hand-off listener waits for it. This E1 goes away without a word.
    if (port != DEFAULT_PORT) {
        const unsigned long number = std::strtoul(port.c_str(), nullptr, 10);
        FUZZ_REQUIRE(number > 0 && number <= 0xFFFF, "a hand-off port is a port");
        fuzz::poke(static_cast<u16>(number));
    }
}

}  // namespace

void fuzz_init() {
    g_isolated = fuzz::isolate_network(E2_PORT);
    fuzz::init_endpoint_process();
    audit_init();
    const std::string ini = std::string("ALLOW TCP ") + CONSOLE + "\n";
    const std::string path = fuzz::write_home_file(SETTINGS_FILE_NAME, reinterpret_cast<const u8*>(ini.data()), ini.size());
    status_desc* s = status_create();
    filespec_desc* spec = file_spec_create();
    file_spec_set(spec, path.c_str());
    FUZZ_REQUIRE(settings_read(spec, s) == TVN_RC_OKAY, "the harness's settings read");
    file_spec_destroy(spec);
    status_destroy(s);
    listener_set_command_timeout(1);
    partner_set_timeout(1);
    if (g_isolated) g_e2 = new fuzz::answering_peer(E2_PORT);
}

std::vector<fuzz::bytes> fuzz_seeds() {
    auto presetup = [](std::vector<u8> codes, bool e2_block, std::vector<u8> e2_codes) {
        presetup_request r;
        const u8 versions[SETUP_VERSION_COUNT] = {71, 1, 0, 0, 0, 0};
        std::memcpy(r.versions, versions, sizeof versions);
        r.requirements = std::move(codes);
        std::strcpy(r.partner, "127.0.0.1");
        std::strcpy(r.server_program, DEFAULT_PORT);
        r.has_e2_requirements = e2_block ? 1 : 0;
        r.e2_requirements = std::move(e2_codes);
        fuzz::bytes out(5000);
        u32 length = 0;
        status_desc* s = status_create();
        if (console_records_write_presetup(r, out.data(), static_cast<u32>(out.size()), &length, s) != TVN_RC_OKAY) length = 0;
        status_destroy(s);
        out.resize(length);
        return out;
    };
    // E2's presetup: E1's forwarded record, with E1's version (69: this
    // system; 21: an older E1, which gets a hand-off port for a stream test).
    auto at_e2 = [&](u8 e1_version, std::vector<u8> codes) {
        fuzz::bytes r = presetup(std::move(codes), false, {});
        r[2] = COMMAND_PRESETUP_E2;
        r[5] = e1_version;
        r[6] = 2;
        return r;
    };
    // E2's answer as an E2 of this system writes it.
    auto e2_reply = [&] {
        fuzz::bytes r = at_e2(69, {});
        endpoint_desc* desc = command_context_create();
        desc->console_version = r[3];
        desc->e1_version = r[5];
        r.resize(2000);
        u32 length = 0;
        presetup_build_e2_reply(desc, "40001", "127.0.0.1", r.data(), static_cast<u32>(r.size()), &length, desc->status);
        command_context_destroy(desc);
        r.resize(length);
        return r;
    };
    auto then = [](fuzz::bytes a, const fuzz::bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const fuzz::bytes require_failed = {0, 13, COMMAND_REQUIRE_FAILED_REPLY, 71, 1, 69, 2, 69, 2, 3, 0, 3, 22};
    return {
        then(presetup({6}, false, {}), e2_reply()),
        then(presetup({6, 16}, true, {26, 30, 31}), require_failed),
        presetup({22, 46}, false, {}),
        at_e2(69, {6}),
        at_e2(21, {}),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFF) return 0;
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
    endpoint_desc* desc = command_context_create();
    FUZZ_REQUIRE(desc != nullptr, "a command context is made");
    desc->owner = 1;
    command_context_set_console_comm(desc, console);
    const bool as_e1 = first[2] == COMMAND_PRESETUP_E1;
    desc->master_mode = as_e1 ? MASTER_MODE_E1 : MASTER_MODE_E2;
    status_set_location(desc->status, as_e1 ? STATUS_LOCATION_CLIENT : STATUS_LOCATION_SERVER);
    u8* buffer = static_cast<u8*>(test_data_alloc_buffer(LISTENER_RECORD_BUFFER_SIZE));
    const u32 n = std::min<u32>(static_cast<u32>(first.size()), LISTENER_RECORD_BUFFER_SIZE);
    std::memcpy(buffer, first.data(), n);
    command_context_set_record(desc, &buffer, LISTENER_RECORD_BUFFER_SIZE);
    desc->record_length = n;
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
