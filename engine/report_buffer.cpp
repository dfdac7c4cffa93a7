// Report buffers: sizing, appends that never pass the capacity, and renewal.
#include "engine/report_buffer.h"

#include <cstring>

#include "engine/report_pool.h"
#include "foundation/byte_cursor.h"
#include "foundation/marshal.h"
#include "foundation/soft_assert.h"

// Builds the byte image of timing reports in a buffer that is sized once, then filled by appends.
// Creation computes the room from record count, protocol and statistics flags, and leaves the
// write position just past the header. Each append checks its whole width first, then writes at
// offset and moves it on. A caller adds the timing record first, then the datagram counters, then
// the extended block, because the report sender walks records in that order. A full buffer leaves
// through renewal, which hands the old one to the queue, where it is shrunk.
static const char SRC_ID[] = "report_buffer.cpp r1";

namespace {

// A queued buffer whose unused room is below this keeps its size.
constexpr u32 SHRINK_SLACK = 256;

bool is_datagram_protocol(u8 protocol) {
    return protocol == 3 || protocol == 5 || protocol == 6 || protocol == 8 || protocol == 9 || protocol == 10;
}

u32 bit(u32 flags, u32 flag) { return (flags & flag) ? 1 : 0; }

// Every write goes through here: it fits whole below the capacity (and the
// allocation) or nothing is written.
bool room_for(report_desc* report, u32 width, u32 line) {
    // The tighter of the two bounds counts, since a user may lower buffer_size. Testing offset <=
    // limit first keeps the unsigned subtraction from wrapping. With limit 100 and offset 90, a
    // width of 20 is refused because only 10 bytes remain.
    u32 limit = report->buffer_size < report->allocated ? report->buffer_size : report->allocated;
    if (report->offset <= limit && limit - report->offset >= width) return true;
    soft_assert("report_desc->offset < report_desc->buffer_size", SRC_ID, line);
    return false;
}

void advance(report_desc* report, u32 width) {
    report->offset += width;
    if (report->offset > report->length) report->length = report->offset;
}

// The extended block is built in a scratch area first, so it is appended whole
// or not at all; this is its size with every group present.
constexpr u32 EXTENDED_BLOCK_MAX = 2 + 42 + 38 + 6 + 6 + 8 + 6;

// Takes 32 bytes: a count of 5, then five pairs of a 2-byte index and a 4-byte value.
void put_buckets(byte_writer* block, const u32* words) {
    block->put_u16(5);
    for (u32 i = 0; i < 5; ++i) {
        block->put_u16(i);
        block->put_u32(words[i]);
    }
}

// Descriptors and buffers of both kinds come from the report pool, whose
// memory goes back to the system as the report queues drain.
report_desc* create_bytes(u32 size, u8 owner) {
    SOFT_ASSERT(size != 0);
    auto* report = static_cast<report_desc*>(report_pool_alloc(sizeof(report_desc)));
    if (!report) return nullptr;
    std::memset(report, 0, sizeof(*report));
    report->buffer = static_cast<u8*>(report_pool_alloc(size));
    if (!report->buffer) {
        report_pool_free(report);
        return nullptr;
    }
    // Only the header is cleared. Pool blocks are reused, so the bytes after it may hold old data
    // until an append covers them. The size must be at least the header, which both callers
    // ensure.
    std::memset(report->buffer, 0, REPORT_HEADER_SIZE);
    report->buffer_owner = owner;
    report->offset = REPORT_HEADER_SIZE;
    report->length = REPORT_HEADER_SIZE;
    report->buffer_size = size;
    report->allocated = size;
    report->extended_stats_present = EXTENDED_STATS_NONE;
    return report;
}

report_desc* create(u32 records, u8 protocol, u32 flags, u8 owner) {
    return create_bytes(report_buffer_size(records, protocol, flags), owner);
}

}  // namespace

// The six bytes fill word 19 and the first half of word 20. They are copied raw, so the host's
// byte order does not matter.
void report_buffer_ext_set_bssid(report_ext_record* record, const u8 bssid[6]) {
    std::memcpy(reinterpret_cast<u8*>(&record->word[19]), bssid, 6);
}

void report_buffer_ext_get_bssid(const report_ext_record* record, u8 bssid[6]) {
    std::memcpy(bssid, reinterpret_cast<const u8*>(&record->word[19]), 6);
}

u32 report_buffer_records_per_mode(u8 mode) {
    SOFT_ASSERT(mode != 0);
    if (mode == REPORT_MODE_SINGLE) return 1;
    if (mode == REPORT_MODE_BATCH) return REPORT_BATCH_RECORDS;
    return 0;
}

// An upper bound per record: 20 timing bytes, 2 for the block length, and each flagged group with
// its tag. Jitter, loss, threshold and delay count only for datagram protocols. Protocol 3 with
// only the jitter flag needs 22 + 24 + 42 = 88 bytes a record, so 500 records take 44020 with the
// header.
u32 report_buffer_size(u32 records, u8 protocol, u32 flags) {
    u64 datagram = 0;
    if (is_datagram_protocol(protocol))
        datagram = 24 + 42 * bit(flags, EXTENDED_STATS_JITTER) + 38 * bit(flags, EXTENDED_STATS_LOSS) +
                   42 * bit(flags, EXTENDED_STATS_LOSS_OLD) + 6 * bit(flags, EXTENDED_STATS_THRESHOLD) +
                   6 * bit(flags, EXTENDED_STATS_DELAY);
    u64 per_record = 20 + 2 + 6 * bit(flags, EXTENDED_STATS_RSSI) + 8 * bit(flags, EXTENDED_STATS_BSSID) + datagram;
    u64 size = REPORT_HEADER_SIZE + u64(records) * per_record;
    // A report travels as one record with a u16 length; callers ask for at most
    // 500 records, so this bound only stops a wrapped size.
    return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(size);
}

report_desc* report_buffer_create(u8 mode, u8 protocol, u32 statistics_flags) {
    // A mode that yields 0 records gives a buffer of the header alone, which is full from the
    // start.
    return create(report_buffer_records_per_mode(mode), protocol, statistics_flags, 0);
}

report_desc* report_buffer_create_n(u32 records, u8 protocol, u32 statistics_flags) {
    return create(records, protocol, statistics_flags, 1);
}

report_desc* report_buffer_create_bytes(u32 size) {
    if (size < REPORT_HEADER_SIZE) return nullptr;
    return create_bytes(size, 1);
}

void report_buffer_destroy(report_desc* report) {
    if (!report) return;
    // Both blocks go back to the pool whatever buffer_owner says. The buffer goes first because
    // its pointer lives in the descriptor.
    report_pool_free(report->buffer);
    report_pool_free(report);
}

tvn_bool report_buffer_shrink_to_fit(report_desc* report) {
    // The larger of the two is kept, so bytes written beyond a position that was set back still
    // survive.
    const u32 used = report->offset > report->length ? report->offset : report->length;
    if (used < REPORT_HEADER_SIZE || used > report->allocated) return bFALSE;
    if (report->allocated - used < SHRINK_SLACK) return bTRUE;
    auto* fitted = static_cast<u8*>(report_pool_alloc(used));
    if (!fitted) return bFALSE;
    std::memcpy(fitted, report->buffer, used);
    report_pool_free(report->buffer);
    report->buffer = fitted;
    // The sender charges a queued report by allocated, so this must match the new block for the
    // queue's byte count to be right.
    report->allocated = used;
    report->buffer_size = used;
    return bTRUE;
}

void report_buffer_add_timing_record(report_desc* report, u32 elapsed_ms, u32 bytes_sent, u32 bytes_received,
                                     u32 transactions, u32 record_ms) {
    const u32 values[5] = {elapsed_ms, bytes_sent, bytes_received, transactions, record_ms};
    // All 20 bytes are checked at once, so the loop cannot leave half a record.
    if (!room_for(report, sizeof(values), __LINE__)) return;
    for (u32 v : values) {
        marshal_put_u32(v, report->buffer + report->offset);
        advance(report, 4);
    }
}

void report_buffer_add_datagram_stats(report_desc* report, const u32 counters[6]) {
    if (!room_for(report, 24, __LINE__)) return;
    for (u32 i = 0; i < 6; ++i) {
        marshal_put_u32(counters[i], report->buffer + report->offset);
        advance(report, 4);
    }
    // This holds for the whole buffer: when the sender splits a large report, it adds 24 bytes to
    // the size of every record. Records with and without counters must therefore not share a
    // buffer.
    report->record_kind = 1;
}

void report_buffer_add_stream_stats(report_desc* report, const u32 counters[6]) { report_buffer_add_datagram_stats(report, counters); }

void report_buffer_add_extended_stats(report_desc* report, const report_ext_record* record) {
    u32 flags = record->word[0];
    u32 tags = 0;
    u8 bytes[EXTENDED_BLOCK_MAX];
    // Writing starts at 2 to leave space for the block's length, known only at the end.
    byte_writer block(bytes, sizeof bytes, 2);
    if (flags & EXTENDED_STATS_JITTER) {
        block.put_u16(EXTENDED_STATS_JITTER);
        put_buckets(&block, &record->word[4]);
        block.put_u32(record->word[1]);
        block.put_u32(record->word[2]);
        tags |= EXTENDED_STATS_JITTER;
    }
    // Either flag, or both together, yields a single group under the newer tag.
    if (flags & (EXTENDED_STATS_LOSS | EXTENDED_STATS_LOSS_OLD)) {
        block.put_u16(EXTENDED_STATS_LOSS);
        put_buckets(&block, &record->word[12]);
        block.put_u32(record->word[10]);
        tags |= EXTENDED_STATS_LOSS;
    }
    if (flags & EXTENDED_STATS_THRESHOLD) {
        block.put_u16(EXTENDED_STATS_THRESHOLD);
        block.put_u32(record->word[17]);
        tags |= EXTENDED_STATS_THRESHOLD;
    }
    if (flags & EXTENDED_STATS_RSSI) {
        block.put_u16(EXTENDED_STATS_RSSI);
        block.put_u32(record->word[18]);
        tags |= EXTENDED_STATS_RSSI;
    }
    if (flags & EXTENDED_STATS_BSSID) {
        block.put_u16(EXTENDED_STATS_BSSID);
        u8 bssid[6];
        report_buffer_ext_get_bssid(record, bssid);
        block.put_bytes(bssid, sizeof bssid);
        tags |= EXTENDED_STATS_BSSID;
    }
    if (flags & EXTENDED_STATS_DELAY) {
        block.put_u16(EXTENDED_STATS_DELAY);
        block.put_u32(record->word[21]);
        tags |= EXTENDED_STATS_DELAY;
    }
    const u32 used = block.offset();
    // The length counts its own two bytes, so a block without groups says 2. The sender steps from
    // record to record by it.
    marshal_put_u16(used, bytes);
    if (!room_for(report, used, __LINE__)) return;
    std::memcpy(report->buffer + report->offset, bytes, used);
    advance(report, used);
    // Merged only after the copy, so a refused block leaves no tags behind.
    report->extended_stats_present |= tags;
}

tvn_bool report_buffer_is_full(const report_desc* report) {
    // True only when no byte is left: with 10 bytes free the buffer is not full, yet a timing
    // record would be refused.
    return report->offset >= report->buffer_size ? bTRUE : bFALSE;
}

tvn_bool report_buffer_is_empty(const report_desc* report) {
    // Looks at length, not offset, so setting the write position back does not make a buffer with
    // records seem empty.
    return report->length == REPORT_HEADER_SIZE ? bTRUE : bFALSE;
}

tvn_rc report_buffer_renew(report_desc** slot, report_desc* fresh, report_handoff_func handoff, void* context,
                           status_desc* status) {
    // The slot gets the new buffer before anything can fail, so the caller never keeps a pointer
    // to one that was destroyed or handed off, even when the hand-off returns an error.
    report_desc* old = *slot;
    *slot = fresh;
    if (!old) return TVN_RC_OKAY;
    if (report_buffer_is_empty(old) || !handoff) {
        // Without a queue to take it a buffer with records cannot be kept either;
        // the assertion says that records were lost.
        SOFT_ASSERT_SAYING(report_buffer_is_empty(old), "report_is_empty(old)");
        report_buffer_destroy(old);
        return TVN_RC_OKAY;
    }
    return handoff(context, old, status);
}
