// Fuzz harness: the records of a multiplexed run. A multiplexed presetup run
// at E2, opened by a presetup asking for one, reads its records from the input
// as E1's shared flow would carry them (each record followed by its
// correlator record, COMMAND_NO_MORE at the end); a member record of a
// presetup run at E1 (31, 32) goes through the presetup reader; a correlator
// record goes through its reader at the door.
//
// Input: byte 0 picks the case, the rest is the records. Promises: the run
// opens with a bare REPLY_OK; every answer after it is one whole record (a
// presetup reply, a requirement failure or an error reply carrying a
// failure), sent behind one whole correlator record whose blob is at most 8
// bytes and is one the input gave; no more answers than records came, and no
// member thread outlives the run for long (a member answering an older E1
// leaves a hand-off listener, which the harness ends as that E1 would). A member read keeps to its record
// and ends its texts inside their fields; a correlator accepted lies inside
// its record. Every refusal carries its status.
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "comm/comm.h"
#include "endpoint/audit.h"
#include "endpoint/command_codes.h"
#include "endpoint/command_context.h"
#include "endpoint/endpoint_samples.h"
#include "endpoint/fake_wire.h"
#include "endpoint/multiplex.h"
#include "endpoint/presetup.h"
#include "foundation/marshal.h"
#include "support/fuzz_support.h"

namespace {

enum fuzz_case : u8 { RUN_AT_E2, MEMBER_AT_E1, CORRELATOR, CASES };

fuzz::bytes correlator_record(u32 token) {
    fuzz::bytes r = {0, 9, COMMAND_MULTIPLEX_CORRELATOR, 0, 4};
    for (int shift = 24; shift >= 0; shift -= 8) r.push_back(static_cast<u8>(token >> shift));
    return r;
}

bool whole(const fuzz::bytes& r) { return r.size() >= 3 && marshal_get_u16(r.data()) == r.size(); }

void check_answer(const fuzz::bytes& a) {
    FUZZ_REQUIRE(whole(a), "each answer is one whole record");
    const u8 code = a[2];
    if (code == COMMAND_ERROR_REPLY) {
        const reported why = decode_error(a);
        FUZZ_REQUIRE(why.return_code > 0 && why.message != 0, "an error reply carries a failure");
        return;
    }
    FUZZ_REQUIRE(code == COMMAND_PRESETUP_REPLY || code == COMMAND_REQUIRE_FAILED_REPLY,
                 "an answer is a presetup reply, a requirement failure or an error reply");
}

void run_at_e2(const std::vector<fuzz::bytes>& records) {
    // The blobs the input gives, in whatever records it gives them.
    std::set<fuzz::bytes> blobs;
    for (const fuzz::bytes& r : records)
        if (r.size() >= 5 && r[2] == COMMAND_MULTIPLEX_CORRELATOR)
            blobs.insert(fuzz::bytes(r.begin() + 5, r.begin() + std::min<size_t>(r.size(), 5 + marshal_get_u16(&r[3]))));
    const u32 threads_before = fuzz::thread_count();
    fake_wire wire;
    wire.replies.assign(records.begin(), records.end());
    comm_desc* e1 = comm_create();
    fake_wire_attach(e1, &wire);
    comm_set_partner(e1, "127.0.0.1");
    endpoint_desc* desc = fuzz::command_for(e1, samples::presetup_e2_bytes(69, {24}));
    desc->master_mode = MASTER_MODE_E2;
    status_set_location(desc->status, STATUS_LOCATION_SERVER);
    fuzz::hand_to(presetup_handle, desc);
    fake_wire_detach(e1);

    FUZZ_REQUIRE(!wire.sent.empty() && wire.sent[0] == (fuzz::bytes{0, 3, REPLY_OK}),
                 "the run opens with a bare REPLY_OK");
    FUZZ_REQUIRE(wire.sent.size() % 2 == 1, "every answer goes behind its correlator record");
    const size_t answers = (wire.sent.size() - 1) / 2;
    FUZZ_REQUIRE(answers <= records.size() && answers <= MULTIPLEX_MEMBER_MAX, "no more answers than records came");
    for (size_t i = 1; i < wire.sent.size(); i += 2) {
        const fuzz::bytes& c = wire.sent[i];
        u8 blob[ENDPOINT_BLOB_MAX];
        u32 length = 0;
        status_desc* s = status_create();
        const tvn_rc rc = multiplex_read_correlator(c.data(), static_cast<u32>(c.size()), blob, &length, s);
        status_destroy(s);
        FUZZ_REQUIRE(rc == TVN_RC_OKAY && c.size() == 5 + length, "a correlator record goes first, whole");
        FUZZ_REQUIRE(blobs.count(fuzz::bytes(blob, blob + length)) == 1, "its blob is one the input gave");
        check_answer(wire.sent[i + 1]);
        // An answer for an older E1 names a hand-off listener: that E1 goes away.
        if (wire.sent[i + 1][2] == COMMAND_PRESETUP_REPLY) fuzz::leave_handoff(wire.sent[i + 1], "10115");
    }
    // Members at E2 end once they answered.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (fuzz::thread_count() > threads_before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    FUZZ_REQUIRE(fuzz::thread_count() <= threads_before, "no member thread outlives its run");
}

void member_at_e1(fuzz::bytes record) {
    if (record.size() < 3) return;
    record[2] = (record[2] & 1) != 0 ? COMMAND_PRESETUP_E1_MULTIPLEX_MORE : COMMAND_PRESETUP_E1_MULTIPLEX;
    endpoint_desc* desc = command_context_create();
    comm_desc* console = comm_create();
    comm_set_partner(console, "127.0.0.1");
    command_context_set_console_comm(desc, console);
    desc->master_mode = MASTER_MODE_E1;
    desc->mplex_member = 1;
    status_set_location(desc->status, STATUS_LOCATION_CLIENT);
    u32 offset = 2, parse_end = 0;
    const tvn_rc rc = presetup_parse(desc, record.data(), static_cast<u32>(record.size()), &offset, &parse_end,
                                     desc->status);
    if (rc == TVN_RC_OKAY) {
        FUZZ_REQUIRE(parse_end <= record.size() && offset <= record.size(), "a member's read keeps to its record");
        FUZZ_REQUIRE(desc->multiplexed == 1, "a member of a multiplexed presetup is multiplexed");
        const contact_desc* c = desc->partner_comm->contact;
        FUZZ_REQUIRE(fuzz::terminated(c->partner) && fuzz::terminated(c->server_program) &&
                         fuzz::terminated(c->local_address),
                     "the texts of E1's connection to E2 end inside their fields");
    } else {
        FUZZ_REQUIRE(fuzz::consistent(rc, desc->status), "a refusal carries its status");
    }
    command_context_destroy(desc);
}

void correlator(const fuzz::bytes& record) {
    u8 blob[ENDPOINT_BLOB_MAX];
    u32 length = 99;
    status_desc* s = status_create();
    const tvn_rc rc = multiplex_read_correlator(record.data(), static_cast<u32>(record.size()), blob, &length, s);
    if (rc == TVN_RC_OKAY) {
        FUZZ_REQUIRE(length <= ENDPOINT_BLOB_MAX && 5 + length <= marshal_get_u16(record.data()) &&
                         marshal_get_u16(record.data()) <= record.size(),
                     "an accepted blob lies inside its record");
    } else {
        FUZZ_REQUIRE(fuzz::consistent(rc, s) && length == 0, "a refused correlator record leaves no blob");
    }
    status_destroy(s);
}

}  // namespace

void fuzz_init() {
    fuzz::init_endpoint_process();
    audit_init();
    FUZZ_REQUIRE(fuzz::read_settings("ALLOW TCP 127.0.0.1\n") == TVN_RC_OKAY, "the harness's settings read");
}

std::vector<fuzz::bytes> fuzz_seeds() {
    auto with_case = [](u8 which, std::vector<fuzz::bytes> records) {
        fuzz::bytes out = {which};
        for (const fuzz::bytes& r : records) out.insert(out.end(), r.begin(), r.end());
        return out;
    };
    fuzz::bytes member = samples::presetup_e1_bytes({});
    member[2] = COMMAND_PRESETUP_E1_MULTIPLEX;
    for (u8 b : {0, 0, 0, 7}) member.push_back(b);
    member[0] = static_cast<u8>(member.size() >> 8);
    member[1] = static_cast<u8>(member.size());
    return {
        with_case(RUN_AT_E2, {samples::presetup_e2_bytes(69, {}), correlator_record(1),
                              samples::presetup_e2_bytes(69, {24}), correlator_record(2), {0, 3, 11}}),
        with_case(RUN_AT_E2, {samples::presetup_e2_bytes(69, {1}), correlator_record(3), {0, 3, 11}}),
        with_case(MEMBER_AT_E1, {member}),
        with_case(CORRELATOR, {correlator_record(0x01020304)}),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 0xFFFF) return 0;
    fuzz::quiet_alarm quiet;
    const u8 which = data[0] % CASES;
    const fuzz::bytes rest(data + 1, data + size);
    switch (which) {
    case RUN_AT_E2: run_at_e2(fuzz::split_records(rest.data(), rest.size())); break;
    case MEMBER_AT_E1: member_at_e1(rest); break;
    default: correlator(rest); break;
    }
    return 0;
}
