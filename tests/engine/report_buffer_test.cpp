// Report buffers: sizing, the record layout, a full buffer that is never
// written past, and renewal that hands records on instead of dropping them.
#include <gtest/gtest.h>

#include <vector>

#include "engine/report_buffer.h"
#include "foundation/assert_capture.h"

namespace {

// Drives report buffers through creation, record writing, filling, renewal and shrinking, and
// checks the raw bytes and the descriptor's counters after each stage. The expected sizes come
// from a table of record and flag combinations, while the layout tests decode fields independently
// of the writer with two big-endian readers. Writes append at the descriptor's offset, so a timing
// record goes in before its datagram counters and extended block. Renewal passes a filled buffer
// to a callback that only collects pointers, which leaves the test to destroy them.
u32 get_u16(const u8* p) { return (u32(p[0]) << 8) | p[1]; }
// Each byte is widened to u32 before its shift; a u8 would promote to int, and a top byte of 0x80
// or more shifted by 24 would not fit a signed int.
u32 get_u32(const u8* p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3]; }

struct sizing {
    bool by_count;  // report_buffer_create_n instead of report_buffer_create
    // Holds a REPORT_MODE_ value when by_count is false and is then narrowed to u8; otherwise it
    // is the number of records.
    u32 mode_or_count;
    u8 protocol;
    u32 flags;
    u32 size;
};

// Every size starts from the 20-byte header. A record takes 20 timing bytes plus 2 for the block
// length, and protocols 5, 6 and 9 add 24 for datagram counters: 22 + 24 = 46, and with the
// 42-byte jitter group 88.
const sizing kSizes[] = {
    {false, REPORT_MODE_BATCH, 5, 0, 20 + 500 * 46},
    {false, REPORT_MODE_SINGLE, 2, 0, 42},
    {true, 300, 5, EXTENDED_STATS_JITTER, 20 + 300 * 88},
    {true, 2, 2, EXTENDED_STATS_RSSI | EXTENDED_STATS_BSSID, 20 + 2 * (22 + 6 + 8)},
    // Datagram groups count only for the datagram protocols.
    {true, 1, 2, EXTENDED_STATS_JITTER | EXTENDED_STATS_LOSS | EXTENDED_STATS_DELAY, 42},
    {true, 1, 6, 127, 20 + 22 + 6 + 8 + 24 + 42 + 38 + 42 + 6 + 6},
    {true, 100, 9, EXTENDED_STATS_LOSS_OLD, 20 + 100 * (22 + 24 + 42)},
    {true, 0, 5, 0, 20},
};

TEST(ReportBuffer, SizesFollowTheRecordsAndFlags) {
    for (const auto& c : kSizes) {
        report_ptr r(c.by_count ? report_buffer_create_n(c.mode_or_count, c.protocol, c.flags)
                                : report_buffer_create(static_cast<u8>(c.mode_or_count), c.protocol, c.flags));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->buffer_size, c.size) << c.mode_or_count << " " << int(c.protocol) << " " << c.flags;
        EXPECT_EQ(r->buffer_owner, c.by_count ? 1 : 0);
        EXPECT_TRUE(report_buffer_is_empty(r.get()));
        // Only the row with zero records, 20 bytes in all, is both empty and full, since its
        // header already uses the whole buffer.
        EXPECT_EQ(bool(report_buffer_is_full(r.get())), c.size == REPORT_HEADER_SIZE);
    }
}

TEST(ReportBuffer, WritesTheRecordLayoutBigEndian) {
    report_ptr r(report_buffer_create_n(1, 5, EXTENDED_STATS_RSSI | EXTENDED_STATS_BSSID));
    report_buffer_add_timing_record(r.get(), 1000, 2000, 3000, 4, 0x01020304);
    const u32 datagram[6] = {1, 2, 3, 4, 5, 6};
    report_buffer_add_datagram_stats(r.get(), datagram);
    report_ext_record ext{};
    // word[0] selects the groups to write and the other words hold their values; word[18] supplies
    // the RSSI value read back below.
    ext.word[0] = EXTENDED_STATS_RSSI | EXTENDED_STATS_BSSID;
    ext.word[18] = static_cast<u32>(-56);
    const u8 bssid[6] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    report_buffer_ext_set_bssid(&ext, bssid);
    report_buffer_add_extended_stats(r.get(), &ext);

    const u8* b = r->buffer + REPORT_HEADER_SIZE;
    EXPECT_EQ(get_u32(b), 1000u);
    EXPECT_EQ(get_u32(b + 16), 0x01020304u);
    EXPECT_EQ(get_u32(b + 20), 1u);
    EXPECT_EQ(get_u32(b + 40), 6u);
    EXPECT_EQ(r->record_kind, 1);
    const u8* block = b + 44;
    EXPECT_EQ(get_u16(block), 16u) << "block length counts itself: 2 + 6 + 8";
    // This 16 is the group's identifier, not the length again; the BSSID group further on carries
    // 32.
    EXPECT_EQ(get_u16(block + 2), 16u);
    EXPECT_EQ(get_u32(block + 4), static_cast<u32>(-56));
    EXPECT_EQ(get_u16(block + 8), 32u);
    EXPECT_EQ(std::vector<u8>(block + 10, block + 16), std::vector<u8>(bssid, bssid + 6));
    EXPECT_EQ(r->offset, REPORT_HEADER_SIZE + 44 + 16);
    EXPECT_EQ(r->length, r->offset);
    EXPECT_EQ(r->extended_stats_present, EXTENDED_STATS_RSSI | EXTENDED_STATS_BSSID);
    EXPECT_TRUE(report_buffer_is_full(r.get())) << "one record of the planned size fills its buffer exactly";
}

TEST(ReportBuffer, BothLossFlagsWriteOneLossGroup) {
    report_ptr r(report_buffer_create_n(1, 5, EXTENDED_STATS_LOSS | EXTENDED_STATS_LOSS_OLD | EXTENDED_STATS_JITTER));
    report_ext_record ext{};
    ext.word[0] = EXTENDED_STATS_LOSS | EXTENDED_STATS_LOSS_OLD | EXTENDED_STATS_JITTER;
    for (u32 i = 0; i < 5; ++i) {
        ext.word[4 + i] = 10 + i;
        ext.word[12 + i] = 20 + i;
    }
    ext.word[1] = 7;
    ext.word[2] = 9;
    ext.word[10] = 33;
    // No timing record was added, so the extended block starts directly after the header.
    u32 before = r->offset;
    report_buffer_add_extended_stats(r.get(), &ext);
    const u8* block = r->buffer + before;
    ASSERT_EQ(get_u16(block), 2u + 42 + 38);
    EXPECT_EQ(get_u16(block + 2), 1u);
    EXPECT_EQ(get_u16(block + 4), 5u);
    EXPECT_EQ(get_u16(block + 6), 0u);
    EXPECT_EQ(get_u32(block + 8), 10u);
    // The group starts at block + 2 with a 2-byte identifier and a 2-byte count, then five entries
    // of a u16 and a u32. That is 4 + 5 * 6 = 34 bytes, after which word[1] and word[2] bring it
    // to 42.
    EXPECT_EQ(get_u32(block + 2 + 34), 7u);
    EXPECT_EQ(get_u32(block + 2 + 38), 9u);
    const u8* loss = block + 2 + 42;
    EXPECT_EQ(get_u16(loss), 8u);
    // Skips the identifier, the count, four 6-byte entries and the fifth entry's u16, landing on
    // word[16], which the loop set to 20 + 4.
    EXPECT_EQ(get_u32(loss + 2 + 2 + 4 * 6 + 2), 24u);
    EXPECT_EQ(get_u32(loss + 34), 33u);
    EXPECT_EQ(r->extended_stats_present, EXTENDED_STATS_JITTER | EXTENDED_STATS_LOSS);
}

TEST(ReportBuffer, AFullBufferIsNeverWrittenPast) {
    assert_capture asserts;
    // Records without an extended block, each giving back the two bytes its
    // block length would have taken: the second record fills the buffer.
    report_ptr r(report_buffer_create_n(2, 2, 0));
    report_buffer_add_timing_record(r.get(), 1, 1, 1, 1, 1);
    r->buffer_size -= 2;
    // Sizes run 64, then 62 with the offset at 40; after the second record both size and offset
    // are 60.
    EXPECT_FALSE(report_buffer_is_full(r.get()));
    report_buffer_add_timing_record(r.get(), 2, 2, 2, 2, 2);
    r->buffer_size -= 2;
    EXPECT_TRUE(report_buffer_is_full(r.get()));
    const u32 full = r->offset;

    report_buffer_add_timing_record(r.get(), 3, 3, 3, 3, 3);
    const u32 counters[6] = {};
    report_buffer_add_datagram_stats(r.get(), counters);
    report_ext_record ext{};
    ext.word[0] = EXTENDED_STATS_RSSI;
    report_buffer_add_extended_stats(r.get(), &ext);
    EXPECT_EQ(r->offset, full);
    EXPECT_EQ(r->length, full);
    // One assertion for each of the three refused writes: timing, datagram and extended.
    EXPECT_EQ(asserts.count("Failed assertion: report_desc->offset < report_desc->buffer_size"), 3);

    // Room for part of a field is no room: nothing of it is written.
    report_ptr tight(report_buffer_create_n(1, 2, 0));
    // One byte short of a 20-byte timing record. The first four fields would fit, yet the record
    // is refused whole; a partial write would turn the 0x5A marker into 0xFF.
    tight->buffer_size = REPORT_HEADER_SIZE + 19;
    tight->buffer[REPORT_HEADER_SIZE] = 0x5A;
    report_buffer_add_timing_record(tight.get(), 0xFFFFFFFF, 0, 0, 0, 0);
    EXPECT_EQ(tight->offset, REPORT_HEADER_SIZE);
    EXPECT_EQ(tight->buffer[REPORT_HEADER_SIZE], 0x5A);
}

// Stores the pointer without copying the report, so whoever owns the vector must destroy the
// buffers.
tvn_rc queue_report(void* context, report_desc* report, status_desc*) {
    static_cast<std::vector<report_desc*>*>(context)->push_back(report);
    return TVN_RC_OKAY;
}

TEST(ReportBuffer, RenewingHandsOnRecordsAndDropsOnlyEmptyBuffers) {
    std::vector<report_desc*> queued;
    // A raw pointer, because renewal replaces it through its address.
    report_desc* open = report_buffer_create(REPORT_MODE_BATCH, 5, 0);
    report_buffer_add_timing_record(open, 1, 2, 3, 4, 5);
    report_desc* holding = open;
    ASSERT_EQ(report_buffer_renew(&open, report_buffer_create_n(300, 5, 4), queue_report, &queued, nullptr), TVN_RC_OKAY);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0], holding);
    EXPECT_NE(open, holding);

    ASSERT_EQ(report_buffer_renew(&open, report_buffer_create(REPORT_MODE_SINGLE, 5, 0), queue_report, &queued, nullptr),
              TVN_RC_OKAY);
    EXPECT_EQ(queued.size(), 1u) << "an empty buffer has nothing to deliver";

    // The filled buffer now belongs to the queue and the last replacement to open, so each is
    // destroyed once.
    for (report_desc* r : queued) report_buffer_destroy(r);
    report_buffer_destroy(open);
}

}  // namespace

namespace {

// A report received into a buffer sized for the largest forwarded report
// keeps only its own bytes once queued; a buffer that is nearly full stays.
TEST(ReportBuffer, ShrinkingKeepsTheContentsAndOnlyTheirRoom) {
    report_ptr forwarded(report_buffer_create(REPORT_MODE_BATCH, 5, 125));
    ASSERT_GT(forwarded->allocated, 70000u);
    report_buffer_add_timing_record(forwarded.get(), 1, 2, 3, 4, 5);
    // Copied first, as shrinking may move the contents to another block.
    const std::vector<u8> before(forwarded->buffer, forwarded->buffer + forwarded->offset);
    ASSERT_TRUE(report_buffer_shrink_to_fit(forwarded.get()));
    // 20 header bytes plus one 20-byte timing record; no extended block was written, so its 2
    // length bytes are not counted. With size equal to offset the buffer counts as full and takes
    // no further records.
    EXPECT_EQ(forwarded->allocated, 40u);
    EXPECT_EQ(forwarded->buffer_size, 40u);
    EXPECT_EQ(std::vector<u8>(forwarded->buffer, forwarded->buffer + forwarded->offset), before);
    EXPECT_TRUE(report_buffer_is_full(forwarded.get()));

    report_ptr single(report_buffer_create(REPORT_MODE_SINGLE, 2, 0));
    u8* kept = single->buffer;
    // Success does not imply a smaller buffer: here the call returns true while the pointer and
    // the 42 bytes stay as they were.
    ASSERT_TRUE(report_buffer_shrink_to_fit(single.get()));
    EXPECT_EQ(single->buffer, kept);
    EXPECT_EQ(single->allocated, 42u);
}

}  // namespace
