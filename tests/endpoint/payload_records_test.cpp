// Payload records: what the readers of the list, its answer and the chunks
// accept and refuse, and that the writers' records read back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "endpoint/payload_records.h"
#include "foundation/message_numbers.h"
#include "payload_samples.h"

namespace {

using payload_samples::bytes;
using payload_samples::chunk_record;
using payload_samples::list_record;

// Frees the status on every way out of a test, including a failed ASSERT, which returns early.
struct status_holder {
    status_desc* s = status_create();
    status_holder() { status_set_location(s, STATUS_LOCATION_CLIENT); }
    ~status_holder() { status_destroy(s); }
};

// The id bytes count up from the seed and wrap at 256, so entries with different seeds have
// different ids.
payload_list_entry entry(u8 target, u32 size, u8 seed) {
    payload_list_entry e{};
    e.target = target;
    e.file.size = size;
    for (u32 i = 0; i < PAYLOAD_ID_SIZE; ++i) e.file.id[i] = static_cast<u8>(seed + i);
    return e;
}

// Targets cycle through 0, 1 and 2, the three valid values. The seed wraps, so entries 0 and 256
// share an id, but their sizes, 100 and 356, still tell them apart.
std::vector<payload_list_entry> entries(u32 count) {
    std::vector<payload_list_entry> out;
    for (u32 i = 0; i < count; ++i) out.push_back(entry(static_cast<u8>(i % 3), 100 + i, static_cast<u8>(i)));
    return out;
}

// A non-zero received count replaces the record's size, so a test can let more bytes arrive than
// the length field states.
tvn_rc read_list(const bytes& record, payload_list* out, status_desc* s, u32 received = 0) {
    return payload_records_read_list(record.data(), received != 0 ? received : static_cast<u32>(record.size()),
                                     COMMAND_FEPL_LIST, out, s);
}

}  // namespace

TEST(PayloadRecords, ListReadsBackWhatWasWritten) {
    // The empty list, a single entry and the largest list allowed.
    for (u32 count : {0u, 1u, PAYLOAD_LIST_MAX_ENTRIES}) {
        SCOPED_TRACE(count);
        auto written = std::make_unique<payload_list>();
        written->command = COMMAND_FEPL_LIST;
        written->count = count;
        std::vector<payload_list_entry> e = entries(count);
        std::copy(e.begin(), e.end(), written->entries);
        bytes buffer(PAYLOAD_RECORD_BUFFER_SIZE);
        u32 length = 0;
        status_holder s;
        ASSERT_EQ(payload_records_write_list(*written, buffer.data(), static_cast<u32>(buffer.size()), &length, s.s),
                  TVN_RC_OKAY);
        // The record is a two-byte length, the command code and then the entries, with no count
        // field. An entry is 21 bytes: target, four size bytes and a 16-byte id. One entry
        // therefore gives 24 bytes, and an empty list gives 3.
        EXPECT_EQ(length, 3 + PAYLOAD_LIST_ENTRY_SIZE * count);
        auto read = std::make_unique<payload_list>();
        // The reader gets the written length, not the buffer's size, since it refuses a record
        // whose length field is below what arrived. It works out the count from that length.
        ASSERT_EQ(payload_records_read_list(buffer.data(), length, COMMAND_FEPL_LIST, read.get(), s.s), TVN_RC_OKAY);
        ASSERT_EQ(read->count, count);
        for (u32 i = 0; i < count; ++i) {
            EXPECT_EQ(read->entries[i].target, e[i].target);
            EXPECT_EQ(read->entries[i].file.size, e[i].file.size);
            EXPECT_EQ(std::memcmp(read->entries[i].file.id, e[i].file.id, PAYLOAD_ID_SIZE), 0);
        }
    }
}

TEST(PayloadRecords, ListRefusesWhatIsNotAListOfAtMostAThousandFiles) {
    bytes one_entry_more = list_record(entries(PAYLOAD_LIST_MAX_ENTRIES + 1));
    bytes cut = list_record(entries(2));
    cut.pop_back();
    // The length field is rewritten to match the cut record, 44 instead of 45, so the two lengths
    // agree. What remains wrong is the 41 bytes after the head, which are not a whole number of
    // 21-byte entries.
    marshal_put_u16(static_cast<u16>(cut.size()), cut.data());
    bytes bad_target = list_record({entry(3, 10, 1)});
    bytes other_code = list_record(entries(1), COMMAND_FEPL_LIST_E2);
    bytes claims_more = list_record(entries(2));
    // The field now says 66, a valid length for three entries, while 45 bytes arrived. Only a
    // comparison with the received count can catch this.
    marshal_put_u16(static_cast<u16>(claims_more.size() + PAYLOAD_LIST_ENTRY_SIZE), claims_more.data());
    struct refused {
        const char* name;
        bytes record;
        u32 received;  // 0: the record's size
    };
    const refused cases[] = {
        {"1001 entries", one_entry_more, 0},
        {"an entry cut short", cut, 0},
        {"a target that is none of the three", bad_target, 0},
        {"another command", other_code, 0},
        {"a length above what arrived", claims_more, 0},
        {"a length below what arrived", list_record(entries(2)), static_cast<u32>(3 + 2 * PAYLOAD_LIST_ENTRY_SIZE + 5)},
        {"no command byte", bytes{0, 2}, 0},
    };
    for (const refused& c : cases) {
        SCOPED_TRACE(c.name);
        bytes record = c.record;
        // The record is padded to the received count, so a reader that goes that far stays within
        // the vector.
        if (c.received > record.size()) record.resize(c.received, 0);
        auto out = std::make_unique<payload_list>();
        status_holder s;
        EXPECT_EQ(read_list(record, out.get(), s.s, c.received), TVN_RC_PROTOCOL_ERROR);
        EXPECT_EQ(s.s->primary.index, MSG_MALFORMED_RECORD);
    }
}

TEST(PayloadRecords, AnswerPartsMustCountEveryEntryAndEndWithTheLast) {
    const u8 e2[3] = {1, 0, 1};
    const u8 e1[3] = {0, 1, 0};
    bytes buffer(64);
    u32 length = 0;
    status_holder s;
    ASSERT_EQ(payload_records_write_list_answer(e2, 3, buffer.data(), 64, &length, s.s), TVN_RC_OKAY);
    // Copied before the next call, which extends the answer in the same buffer. The one-part
    // answer is the base for the refused cases below.
    bytes e2_answer(buffer.begin(), buffer.begin() + length);
    // length goes in as the end of the E2 part and comes back as the new total: 8 bytes become 13.
    ASSERT_EQ(payload_records_append_e1_part(e1, 3, buffer.data(), 64, &length, s.s), TVN_RC_OKAY);
    bytes console_answer(buffer.begin(), buffer.begin() + length);
    // The three head bytes, then for each of the two parts a two-byte count and one byte per
    // entry: 3 + 2 * 5 = 13.
    EXPECT_EQ(console_answer.size(), 3u + 2 * (2 + 3));

    payload_list_answer a{};
    // The caller states how many entries its list had and how many parts it expects; the record is
    // checked against both.
    ASSERT_EQ(payload_records_read_list_answer(console_answer.data(), length, 3, 2, &a, s.s), TVN_RC_OKAY);
    EXPECT_EQ(std::memcmp(a.e2_bytes, e2, 3), 0);
    EXPECT_EQ(std::memcmp(a.e1_bytes, e1, 3), 0);

    bytes wrong_count = e2_answer;
    // Offset 4 is the low byte of the part's count, which now says 2 for a list of three.
    wrong_count[4] = 2;
    bytes trailing = e2_answer;
    trailing.push_back(0);
    // The length field covers the extra byte, so the record agrees with what arrived and the
    // surplus shows only after the last entry.
    marshal_put_u16(static_cast<u16>(trailing.size()), trailing.data());
    bytes other_code = e2_answer;
    other_code[2] = REPLY_OK;
    struct refused {
        const char* name;
        bytes record;
        u32 entries;
    };
    const refused cases[] = {
        {"a count that is not the list's", wrong_count, 3},
        {"bytes after the last entry", trailing, 3},
        {"fewer bytes than entries", e2_answer, 4},
        {"another command", other_code, 3},
    };
    for (const refused& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(payload_records_read_list_answer(c.record.data(), static_cast<u32>(c.record.size()), c.entries, 1,
                                                   &a, s.s),
                  TVN_RC_PROTOCOL_ERROR);
        EXPECT_EQ(s.s->primary.index, MSG_MALFORMED_RECORD);
    }
}

TEST(PayloadRecords, ChunkDataMayNotExceedWhatArrivedAfterItsHeader) {
    const u8 id[PAYLOAD_ID_SIZE] = {1, 2, 3};
    const bytes data = payload_samples::contents(4, 100);
    struct chunk_case {
        const char* name;
        bytes record;
        // Selects the set of codes that is accepted. The console sends the plain codes and E1
        // forwards with the _E2 ones; either set is refused from the other sender.
        u8 from_console;
        tvn_rc rc;
        // The last chunk of all also ends its file, so it sets both flags, while a file's last
        // chunk sets just the first.
        u8 last, end;
    };
    bytes header_only = chunk_record(COMMAND_FEPL_CHUNK, FEPL_TARGET_E1, id, nullptr, 0);
    bytes short_header = header_only;
    short_header.pop_back();
    // The length field is corrected to the shortened size, so the incomplete header is the one
    // thing wrong.
    marshal_put_u16(static_cast<u16>(short_header.size()), short_header.data());
    // The data length is checked against the bytes after the 24-byte header, so 101 is refused
    // when 100 follow. Near 2^32 the form of the check matters: 0xFFFFFFF0 + 24 wraps to 8 in 32
    // bits and would seem to fit a 124-byte record. Subtracting the header from the record's
    // length avoids the wrap.
    const chunk_case cases[] = {
        {"a middle chunk", chunk_record(COMMAND_FEPL_CHUNK, FEPL_TARGET_E1, id, data.data(), 100), 1, TVN_RC_OKAY, 0, 0},
        {"a file's last chunk", chunk_record(COMMAND_FEPL_CHUNK_LAST, FEPL_TARGET_BOTH, id, data.data(), 100), 1,
         TVN_RC_OKAY, 1, 0},
        {"the last chunk of all", chunk_record(COMMAND_FEPL_CHUNK_END, FEPL_TARGET_E2, id, data.data(), 100), 1,
         TVN_RC_OKAY, 1, 1},
        {"a forwarded last chunk", chunk_record(COMMAND_FEPL_CHUNK_LAST_E2, FEPL_TARGET_E2, id, data.data(), 100), 0,
         TVN_RC_OKAY, 1, 0},
        {"a header without data", header_only, 1, TVN_RC_OKAY, 0, 0},
        {"less data than the length says", chunk_record(COMMAND_FEPL_CHUNK, FEPL_TARGET_E1, id, data.data(), 100, 101),
         1, TVN_RC_PROTOCOL_ERROR, 0, 0},
        {"a length field near 2^32",
         chunk_record(COMMAND_FEPL_CHUNK, FEPL_TARGET_E1, id, data.data(), 100, 0xFFFFFFF0u), 1,
         TVN_RC_PROTOCOL_ERROR, 0, 0},
        {"a header cut short", short_header, 1, TVN_RC_PROTOCOL_ERROR, 0, 0},
        {"a target that is none of the three", chunk_record(COMMAND_FEPL_CHUNK, 7, id, data.data(), 100), 1,
         TVN_RC_PROTOCOL_ERROR, 0, 0},
        {"E1's chunk code from E1", chunk_record(COMMAND_FEPL_CHUNK, FEPL_TARGET_E2, id, data.data(), 100), 0,
         TVN_RC_PROTOCOL_ERROR, 0, 0},
        {"a forwarded code from the console", chunk_record(COMMAND_FEPL_CHUNK_E2, FEPL_TARGET_E2, id, data.data(), 100),
         1, TVN_RC_PROTOCOL_ERROR, 0, 0},
    };
    for (const chunk_case& c : cases) {
        SCOPED_TRACE(c.name);
        payload_chunk chunk{};
        status_holder s;
        ASSERT_EQ(payload_records_read_chunk(c.record.data(), static_cast<u32>(c.record.size()), c.from_console,
                                             &chunk, s.s),
                  c.rc);
        if (c.rc != TVN_RC_OKAY) {
            EXPECT_EQ(s.s->primary.index, MSG_MALFORMED_RECORD);
            // The chunk's fields are compared only for accepted records.
            continue;
        }
        EXPECT_EQ(chunk.last, c.last);
        EXPECT_EQ(chunk.end, c.end);
        // With exact records the data fills everything after the header: 100 + 24 = 124, or 0 + 24
        // for the header alone.
        EXPECT_EQ(chunk.data_length + PAYLOAD_CHUNK_HEADER_SIZE, c.record.size());
        EXPECT_EQ(std::memcmp(chunk.id, id, PAYLOAD_ID_SIZE), 0);
    }
}

TEST(PayloadRecords, ForwardedChunkKeepsWhetherItEndsAFile) {
    const u8 id[PAYLOAD_ID_SIZE] = {};
    for (u8 code : {COMMAND_FEPL_CHUNK, COMMAND_FEPL_CHUNK_LAST, COMMAND_FEPL_CHUNK_END}) {
        // With length 0 the null data pointer is not read; the code is what matters here.
        bytes record = chunk_record(code, FEPL_TARGET_E2, id, nullptr, 0);
        payload_chunk chunk{};
        status_holder s;
        ASSERT_EQ(payload_records_read_chunk(record.data(), static_cast<u32>(record.size()), 1, &chunk, s.s),
                  TVN_RC_OKAY);
        // Forwarding has two codes for three incoming ones. The end of the whole transfer becomes
        // an ordinary end of file, so E2 still learns that the file is complete but not that it
        // was the last one.
        EXPECT_EQ(payload_records_forwarded_code(chunk),
                  code == COMMAND_FEPL_CHUNK ? COMMAND_FEPL_CHUNK_E2 : COMMAND_FEPL_CHUNK_LAST_E2);
    }
}
