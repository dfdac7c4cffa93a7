// Fuzz harness: the readers of a setup's payload records, the list of files
// (as the console sends it to E1 and E1 to E2), the answer that names what
// each endpoint needs (E2's part alone and the console's two parts), and the
// chunks (from the console and forwarded by E1).
//
// Input: byte 0 picks the reader, byte 1 the entries an answer must count (a
// u8 here, for reach), the rest is the record. Promises: a refusal is 14/124
// in the status; a list read has at most 1000 entries of known targets and
// exactly fills its record, and written again gives the same bytes; an answer
// read counts the entries asked for and its bytes lie inside the record; a
// chunk read holds its header and its data lies inside what arrived.
#include <cstring>
#include <memory>

#include "common/guarded.h"
#include "endpoint/command_codes.h"
#include "endpoint/payload_records.h"
#include "endpoint/payload_samples.h"
#include "foundation/message_numbers.h"
#include "support/fuzz_support.h"

namespace {

enum reader : u8 { LIST_AT_E1, LIST_AT_E2, E2_ANSWER, CONSOLE_ANSWER, CHUNK_FROM_CONSOLE, CHUNK_FROM_E1, READERS };

void check_refusal(tvn_rc rc, const status_desc* s) {
    FUZZ_REQUIRE(rc == TVN_RC_PROTOCOL_ERROR && s->return_code == rc && s->primary.index == MSG_MALFORMED_RECORD,
                 "a refused payload record leaves 14/124 in the status");
}

bool inside(const u8* p, u32 n, const u8* record, u32 size) {
    return p >= record && p <= record + size && n <= static_cast<u32>(record + size - p);
}

void read_list(const u8* rec, u32 n, u8 command) {
    status_ptr s = status_make(STATUS_LOCATION_CLIENT);
    auto list = std::make_unique<payload_list>();
    tvn_rc rc = payload_records_read_list(rec, n, command, list.get(), s.get());
    if (rc != TVN_RC_OKAY) return check_refusal(rc, s.get());
    FUZZ_REQUIRE(list->count <= PAYLOAD_LIST_MAX_ENTRIES, "a list names at most 1000 files");
    FUZZ_REQUIRE(3 + u64{list->count} * PAYLOAD_LIST_ENTRY_SIZE == n, "a list's entries fill its record exactly");
    for (u32 i = 0; i < list->count; ++i)
        FUZZ_REQUIRE(list->entries[i].target <= FEPL_TARGET_BOTH, "every entry's target is one of the three");
    mutate::guarded<PAYLOAD_RECORD_BUFFER_SIZE> again;
    u32 length = 0;
    FUZZ_REQUIRE(payload_records_write_list(*list, again.data(), again.size(), &length, s.get()) == TVN_RC_OKAY &&
                     again.intact(),
                 "a list read is written again inside its buffer");
    FUZZ_REQUIRE(length == n && std::memcmp(again.data(), rec, n) == 0, "a list written again reads back the same");
}

void read_answer(const u8* rec, u32 n, u32 entries, u32 parts) {
    status_ptr s = status_make(STATUS_LOCATION_CLIENT);
    payload_list_answer a{};
    tvn_rc rc = payload_records_read_list_answer(rec, n, entries, parts, &a, s.get());
    if (rc != TVN_RC_OKAY) return check_refusal(rc, s.get());
    FUZZ_REQUIRE(a.count == entries && inside(a.e2_bytes, entries, rec, n), "E2's bytes lie inside the answer");
    FUZZ_REQUIRE(parts == 1 ? a.e1_bytes == nullptr : inside(a.e1_bytes, entries, rec, n),
                 "E1's bytes lie inside the answer, when it has them");
}

void read_chunk(const u8* rec, u32 n, u8 from_console) {
    status_ptr s = status_make(STATUS_LOCATION_CLIENT);
    payload_chunk c{};
    tvn_rc rc = payload_records_read_chunk(rec, n, from_console, &c, s.get());
    if (rc != TVN_RC_OKAY) return check_refusal(rc, s.get());
    FUZZ_REQUIRE(n >= PAYLOAD_CHUNK_HEADER_SIZE && c.data == rec + PAYLOAD_CHUNK_HEADER_SIZE &&
                     inside(c.data, c.data_length, rec, n),
                 "a chunk's data lies inside what arrived after its header");
    FUZZ_REQUIRE(c.target <= FEPL_TARGET_BOTH && inside(c.id, PAYLOAD_ID_SIZE, rec, n),
                 "a chunk's target is known and its id inside the record");
    FUZZ_REQUIRE(!c.end || from_console, "only the console ends the chunks with a chunk");
}

}  // namespace

void fuzz_init() { fuzz::init_endpoint_process(); }

std::vector<fuzz::bytes> fuzz_seeds() {
    using payload_samples::file;
    const file a(FEPL_TARGET_E1, payload_samples::contents(1, 100));
    const file b(FEPL_TARGET_BOTH, payload_samples::contents(2, 70000));
    auto with = [](u8 which, u8 param, const fuzz::bytes& record) {
        fuzz::bytes out{which, param};
        out.insert(out.end(), record.begin(), record.end());
        return out;
    };
    const u8 needs[2] = {1, 0};
    fuzz::bytes answer(16);
    u32 length = 0;
    status_ptr s = status_make(STATUS_LOCATION_CLIENT);
    (void)payload_records_write_list_answer(needs, 2, answer.data(), 16, &length, s.get());
    fuzz::bytes e2_answer(answer.begin(), answer.begin() + length);
    (void)payload_records_append_e1_part(needs, 2, answer.data(), 16, &length, s.get());
    fuzz::bytes console_answer(answer.begin(), answer.begin() + length);
    return {
        with(LIST_AT_E1, 0, payload_samples::list_of({a, b})),
        with(LIST_AT_E2, 0, payload_samples::list_record({payload_samples::entry_of(a)}, COMMAND_FEPL_LIST_E2)),
        with(E2_ANSWER, 2, e2_answer),
        with(CONSOLE_ANSWER, 2, console_answer),
        with(CHUNK_FROM_CONSOLE, 0, payload_samples::chunks_for({a}, {true})[0]),
        with(CHUNK_FROM_E1, 0,
             payload_samples::chunk_record(COMMAND_FEPL_CHUNK_LAST_E2, FEPL_TARGET_E2, b.id, b.data.data(), 1000)),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 70000) return 0;
    // The record sits alone in a buffer of its size, so a read past it shows.
    const u32 n = static_cast<u32>(size - 2);
    std::unique_ptr<u8[]> rec(new u8[n == 0 ? 1 : n]);
    std::memcpy(rec.get(), data + 2, n);
    switch (data[0] % READERS) {
    case LIST_AT_E1: read_list(rec.get(), n, COMMAND_FEPL_LIST); break;
    case LIST_AT_E2: read_list(rec.get(), n, COMMAND_FEPL_LIST_E2); break;
    case E2_ANSWER: read_answer(rec.get(), n, data[1], 1); break;
    case CONSOLE_ANSWER: read_answer(rec.get(), n, data[1], 2); break;
    case CHUNK_FROM_CONSOLE: read_chunk(rec.get(), n, 1); break;
    case CHUNK_FROM_E1: read_chunk(rec.get(), n, 0); break;
    }
    return 0;
}
