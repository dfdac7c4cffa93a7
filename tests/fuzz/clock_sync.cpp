// Fuzz harness: the clock-synchronisation datagrams, COMMAND_CLOCK_SYNC and
// COMMAND_CLOCK_SYNC_REPLY, through their readers, and a series of replies
// through the rounds and the estimation of an E2 entry whose round runs.
//
// Input: byte 0 picks the path (0 the request reader, 1 the reply reader, 2 a
// series of replies), the rest is one datagram (paths 0 and 1) or datagrams
// cut by their own length fields (path 2). Promises: a refusal carries its
// status; every address read ends inside its field; what was read writes and
// reads back the same; in a series, each reply is taken once at most, the use
// count of the entry stays, and whatever estimate the replies leave published
// evaluates, at any later time, to an uncertainty no smaller than its error.
#include <cstring>
#include <limits>

#include "comm/clock_rounds.h"
#include "comm/clock_sync.h"
#include "comm/partner_table.h"
#include "common/guarded.h"
#include "engine/clock_records.h"
#include "foundation/marshal.h"
#include "support/fuzz_support.h"

namespace {

enum path : u8 { REQUEST, REPLY, SERIES, PATHS };

struct status_holder {
    status_desc* s = status_create();
    status_holder() { status_set_location(s, STATUS_LOCATION_MASTER); }
    ~status_holder() { status_destroy(s); }
};

constexpr char kE1[] = "10.77.0.1";

bool same_request(const clock_sync_request& a, const clock_sync_request& b) {
    return std::strcmp(a.receiver, b.receiver) == 0 && std::strcmp(a.sender, b.sender) == 0 && a.t1 == b.t1;
}

bool same_reply(const clock_sync_reply& a, const clock_sync_reply& b) {
    return a.partner_table_id == b.partner_table_id && std::strcmp(a.replier, b.replier) == 0 && a.t1 == b.t1 &&
           a.t2 == b.t2 && a.t3 == b.t3;
}

void read_request(const u8* d, u32 n) {
    status_holder st;
    clock_sync_request r;
    tvn_rc rc = clock_records_read_request(d, n, &r, st.s);
    FUZZ_REQUIRE(fuzz::consistent(rc, st.s), "a refused request leaves its failure in the status");
    FUZZ_REQUIRE(fuzz::terminated(r.receiver) && fuzz::terminated(r.sender), "the addresses end inside their fields");
    if (rc != TVN_RC_OKAY) return;
    mutate::guarded<CLOCK_RECORDS_MAX_SIZE> again;
    u32 at = 0;
    u32 length = clock_records_write_request(again.data(), again.size(), r.receiver, r.sender, &at);
    FUZZ_REQUIRE(length != 0 && again.intact(), "a request read is written again inside its buffer");
    marshal_put_u64(r.t1, again.data() + at);
    clock_sync_request back;
    FUZZ_REQUIRE(clock_records_read_request(again.data(), length, &back, st.s) == TVN_RC_OKAY && same_request(r, back),
                 "a request read writes and reads back the same");
}

void read_reply(const u8* d, u32 n) {
    status_holder st;
    clock_sync_reply r;
    tvn_rc rc = clock_records_read_reply(d, n, &r, st.s);
    FUZZ_REQUIRE(fuzz::consistent(rc, st.s), "a refused reply leaves its failure in the status");
    FUZZ_REQUIRE(fuzz::terminated(r.replier), "the address ends inside its field");
    if (rc != TVN_RC_OKAY) return;
    mutate::guarded<CLOCK_RECORDS_MAX_SIZE> again;
    u32 at = 0;
    u32 length = clock_records_write_reply(again.data(), again.size(), r.partner_table_id, r.replier, r.t1, r.t2, &at);
    FUZZ_REQUIRE(length != 0 && again.intact(), "a reply read is written again inside its buffer");
    marshal_put_u64(r.t3, again.data() + at);
    clock_sync_reply back;
    FUZZ_REQUIRE(clock_records_read_reply(again.data(), length, &back, st.s) == TVN_RC_OKAY && same_reply(r, back),
                 "a reply read writes and reads back the same");
}

tvn_rc queue_nothing(partner_entry*, void*) { return TVN_RC_OKAY; }

void check_published(const partner_entry* entry, u64 t4) {
    const clock_sync_estimate e = clock_sync_read_published(&entry->published);
    const u32 generation = clock_sync_get_generation();
    const u64 nows[] = {t4, t4 + 1, t4 + 1000000000ull, std::numeric_limits<u64>::max() / 2, clock_sync_now()};
    for (u64 now : nows) {
        const clock_sync_reading r = clock_sync_evaluate(e, now, generation);
        FUZZ_REQUIRE(r.state != CLOCK_SYNC_STATE_ESTIMATE || (r.uncertainty >= r.error && r.partner_time != 0),
                     "a published estimate evaluates to an uncertainty no smaller than its error");
    }
}

// Replies into the running round of one entry: every reply answers a request
// this entry sent (its t1 is noted as sent first); t4 comes from the id
// field's low bits, so the sample's times are all the input's.
void series(const u8* d, u32 n) {
    partner_table* table = partner_table_create();
    if (table == nullptr) return;
    status_holder st;
    partner_entry* entry = nullptr;
    tvn_bool wait = bFALSE;
    if (clock_rounds_start(table, kE1, 7, &entry, &wait, st.s) != TVN_RC_OKAY || entry == nullptr) {
        partner_table_destroy(table);
        return;
    }
    u32 taken = 0;
    u32 offered = 0;
    for (const fuzz::bytes& record : fuzz::split_records(d, n)) {
        clock_sync_reply reply;
        if (clock_records_read_reply(record.data(), static_cast<u32>(record.size()), &reply, st.s) != TVN_RC_OKAY) {
            status_clear(st.s);
            continue;
        }
        const u64 t4 = reply.t1 + (reply.partner_table_id & 0xFFFFFF);
        std::lock_guard<std::recursive_mutex> guard(table->lock);
        if ((reply.partner_table_id >> 24) == 0xFF) {
            clock_rounds_check_resync(entry);  // a tick between the replies
        } else {
            clock_rounds_note_sent(entry, reply.t1);
            ++offered;
        }
        clock_rounds_reply outcome = clock_rounds_handle_reply(entry, reply.partner_table_id >> 24, reply.t1,
                                                               reply.t2, reply.t3, t4);
        if (outcome == clock_rounds_reply::used) ++taken;
        check_published(entry, t4);
    }
    FUZZ_REQUIRE(taken <= offered, "each reply is taken once at most, and only for a request sent");
    FUZZ_REQUIRE(entry->useCount == 1, "replies leave the pair's use count as it was");
    if (clock_rounds_release(table, kE1) != TVN_RC_OKAY) FUZZ_REQUIRE(false, "the start's use is released");
    partner_table_destroy(table);
}

fuzz::bytes request_seed(const char* receiver, const char* sender, u64 t1) {
    fuzz::bytes b(1 + CLOCK_RECORDS_MAX_SIZE, REQUEST);
    u32 at = 0;
    b.resize(1 + clock_records_write_request(b.data() + 1, CLOCK_RECORDS_MAX_SIZE, receiver, sender, &at));
    marshal_put_u64(t1, b.data() + 1 + at);
    return b;
}

fuzz::bytes reply_bytes(u32 id, u64 t1, u64 t2, u64 t3) {
    fuzz::bytes b(CLOCK_RECORDS_MAX_SIZE);
    u32 at = 0;
    b.resize(clock_records_write_reply(b.data(), CLOCK_RECORDS_MAX_SIZE, id, kE1, t1, t2, &at));
    marshal_put_u64(t3, b.data() + at);
    return b;
}

}  // namespace

void fuzz_init() {
    status_holder st;
    (void)clock_sync_init(st.s);
    const clock_rounds_hooks hooks{queue_nothing, nullptr, nullptr, nullptr};
    clock_rounds_init(0, 0, &hooks);
}

std::vector<fuzz::bytes> fuzz_seeds() {
    std::vector<fuzz::bytes> seeds;
    seeds.push_back(request_seed("10.77.0.1", "10.77.0.2", 123456));
    seeds.push_back(request_seed("", "", 1));
    fuzz::bytes reply{REPLY};
    const fuzz::bytes one = reply_bytes(0x5EED, 1000, 5000, 5100);
    reply.insert(reply.end(), one.begin(), one.end());
    seeds.push_back(reply);
    // Thirty exchanges with a partner 1 s ahead that runs 100 ppm fast, a
    // round trip of 300 µs, id 7 in the top byte and the round trip in the low
    // bits; a tick every tenth.
    fuzz::bytes run{SERIES};
    for (u64 i = 1; i <= 30; ++i) {
        const u64 t1 = i * 1000000;
        const u64 t2 = static_cast<u64>((t1 + 150) * 1.0001) + 1000000;
        const fuzz::bytes r = reply_bytes((i % 10 == 0 ? 0xFF000000u : 0x07000000u) | 300, t1, t2, t2 + 20);
        run.insert(run.end(), r.begin(), r.end());
    }
    seeds.push_back(run);
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 0xFFFF) return 0;
    const u8* d = data + 1;
    const u32 n = static_cast<u32>(size - 1);
    switch (data[0] % PATHS) {
    case REQUEST: read_request(d, n); break;
    case REPLY: read_reply(d, n); break;
    default: series(d, n); break;
    }
    return 0;
}
