// Report buffers: the records that carry timing results to the console. A
// buffer is a 20-byte header (stamped by the report sender) and a run of timing
// records, each optionally followed by 24 bytes of datagram statistics and an
// extended-statistics block; all integers big-endian.
//
// A buffer is sized once for all its records (so appending never allocates),
// and no append ever writes past its capacity: an append that does not fit
// whole is an assertion record and writes nothing. Callers decide fullness
// with report_buffer_is_full before they append.
#pragma once
#include <memory>

#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

inline constexpr u32 REPORT_HEADER_SIZE = 20;
inline constexpr u8 REPORT_MODE_SINGLE = 1;
inline constexpr u8 REPORT_MODE_BATCH = 2;
inline constexpr u32 REPORT_BATCH_RECORDS = 500;
inline constexpr u32 EXTENDED_STATS_NONE = 0;

// Statistics flags (a connection's statistics_flags) and group tags.
inline constexpr u32 EXTENDED_STATS_JITTER = 1;
inline constexpr u32 EXTENDED_STATS_LOSS_OLD = 2;  // written as the loss group, tag 8
inline constexpr u32 EXTENDED_STATS_THRESHOLD = 4;
inline constexpr u32 EXTENDED_STATS_LOSS = 8;
inline constexpr u32 EXTENDED_STATS_RSSI = 16;
inline constexpr u32 EXTENDED_STATS_BSSID = 32;
inline constexpr u32 EXTENDED_STATS_DELAY = 64;

// The extended-statistics record that the datagram streams and the 802.11
// queries fill. Word 0: the flags of the groups present; 1, 2: average and
// largest jitter; 4 to 8: jitter buckets; 10: largest loss run; 12 to 16: loss
// buckets; 17: samples above the jitter threshold; 18: RSSI; from word 19: the
// 6 BSSID bytes (report_buffer_ext_get_bssid / report_buffer_ext_set_bssid); 21: delay range.
inline constexpr u32 REPORT_EXT_WORDS = 22;
struct report_ext_record {
    u32 word[REPORT_EXT_WORDS];
};
void report_buffer_ext_set_bssid(report_ext_record* record, const u8 bssid[6]);
void report_buffer_ext_get_bssid(const report_ext_record* record, u8 bssid[6]);

struct report_desc {
    u8 record_kind;     // 1 once a record carries the 24-byte datagram part
    u8 buffer_owner;    // 0: general allocator, 1: communication buffer
    u8* buffer;
    u32 offset;         // next write position
    u32 length;         // high-water mark of offset
    u32 buffer_size;    // capacity; may be lowered, never raised, by its user
    u32 extended_stats_present;  // OR of the group tags written
    u8 has_extended_length;
    u32 allocated;      // bytes actually allocated; every write stays below it
};

// Room for the records of a mode: 1 (single), 500 (batch), 0 otherwise; mode 0
// is an assertion.
u32 report_buffer_records_per_mode(u8 mode);
// The size of a buffer for `records` records of a protocol under the flags.
u32 report_buffer_size(u32 records, u8 protocol, u32 statistics_flags);

// NULL when memory runs short (nothing is left allocated).
report_desc* report_buffer_create(u8 mode, u8 protocol, u32 statistics_flags);
report_desc* report_buffer_create_n(u32 records, u8 protocol, u32 statistics_flags);
// A buffer of `size` bytes (at least the header) that holds no records yet.
report_desc* report_buffer_create_bytes(u32 size);
void report_buffer_destroy(report_desc* report);
// Moves the buffer's contents into one just large enough for them (when that
// saves more than a little), so that a queued report holds no idle room;
// nothing may be appended afterwards. bFALSE when memory is short (the buffer
// is then unchanged) or the buffer is inconsistent.
tvn_bool report_buffer_shrink_to_fit(report_desc* report);
// The one owner of a report buffer until it is handed on (release() at the
// call that takes it).
struct report_deleter {
    void operator()(report_desc* report) const { report_buffer_destroy(report); }
};
using report_ptr = std::unique_ptr<report_desc, report_deleter>;

void report_buffer_add_timing_record(report_desc* report, u32 elapsed_ms, u32 bytes_sent, u32 bytes_received,
                                     u32 transactions, u32 record_ms);
void report_buffer_add_datagram_stats(report_desc* report, const u32 counters[6]);
void report_buffer_add_stream_stats(report_desc* report, const u32 counters[6]);
void report_buffer_add_extended_stats(report_desc* report, const report_ext_record* record);
tvn_bool report_buffer_is_full(const report_desc* report);
tvn_bool report_buffer_is_empty(const report_desc* report);

// Where a buffer goes that must reach the console: the report queue. It takes
// the buffer in every case, also when it fails.
using report_handoff_func = tvn_rc (*)(void* context, report_desc* report, status_desc* status);

// Puts `fresh` in place of *slot. A buffer that is replaced while it still
// holds timing records is handed off, so that measured records are never
// dropped; an empty one is destroyed. Returns the hand-off's result.
[[nodiscard]] tvn_rc report_buffer_renew(report_desc** slot, report_desc* fresh, report_handoff_func handoff, void* context,
                           status_desc* status);
