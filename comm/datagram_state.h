// State of the datagram protocols inside a comm_desc (comm->dg_state): the two
// windows of the reliable protocol, its sleep and timer state and counters,
// and the stream counters, jitter, delay and range tables. Owned by the
// datagram connection operations (created by op_init, freed by op_term); used
// by the reliable protocol and the streams on the connection's own thread.
#pragma once
#include "comm/datagram_window.h"
#include "foundation/basic_types.h"

struct timer_desc;

inline constexpr u8 COMMDG_FLAG_DATA = 0x80;
inline constexpr u8 COMMDG_FLAG_ACK = 0x01;
inline constexpr u8 COMMDG_FLAG_FLUSH = 0x02;
inline constexpr u8 COMMDG_FLAG_CLOSE = 0x04;
inline constexpr u8 COMMDG_FLAG_SLEEP = 0x08;
inline constexpr u8 COMMDGU_FLAG_START_TRANSACTION = 0x10;
inline constexpr u8 COMMDG_FLAG_RESERVED = 0x20;
inline constexpr u8 COMMDG_FLAG_CHECK_STAMP = 0x40;

inline constexpr u32 COMM_DG_HEADER_SIZE = 9;
inline constexpr u32 COMM_DG_TIMESTAMP_HEADER_SIZE = 17;

inline constexpr u8 COMMDG_MODE_NORMAL = 1;
inline constexpr u8 COMMDG_MODE_SLEEPING = 2;
inline constexpr u8 COMMDG_MODE_PARTNER_SLEEPING = 3;

inline constexpr u32 COMMDG_WAIT_SLOT = 1;
inline constexpr u32 COMMDG_WAIT_ALL_ACKED = 2;
inline constexpr u32 COMMDG_WAIT_FLUSH = 3;
inline constexpr u32 COMMDG_WAIT_SLEEP_ACKED = 4;

// Timer words: window bytes, retransmission time-out (ms), retry limit, stream
// receive time-out (ms), multicast TTL.
inline constexpr u32 COMMDG_TIMER_WINDOW = 0;
inline constexpr u32 COMMDG_TIMER_RTO = 1;
inline constexpr u32 COMMDG_TIMER_RETRY = 2;
inline constexpr u32 COMMDG_TIMER_STREAM_WAIT = 3;
inline constexpr u32 COMMDG_TIMER_TTL = 4;
inline constexpr u32 COMMDG_DEFAULT_WINDOW_BYTES = 5200;
inline constexpr u32 COMMDG_DEFAULT_RTO = 4000;
inline constexpr u32 COMMDG_DEFAULT_RETRY = 150;
inline constexpr u32 COMMDG_DEFAULT_STREAM_WAIT = 120000;
// The longest sleep a partner may announce: past it, a hostile or broken
// number would park the connection (20 minutes, the longest peer wait).
inline constexpr u32 COMMDG_MAX_PARTNER_SLEEP_MS = 1200000;

inline constexpr u32 COMMDG_RANGE_COUNT = 5;
inline constexpr u8 COMMDG_RANGE_JITTER = 0x01;
inline constexpr u8 COMMDG_RANGE_LOSS = 0x08;
inline constexpr u32 COMMDG_RING_SIZE = 5;

struct commdg_range_table {
    u32 count;
    u32 low[COMMDG_RANGE_COUNT];
    u32 high[COMMDG_RANGE_COUNT];
    u32 last_bucket;
    u32 counts[COMMDG_RANGE_COUNT];
};

struct commdg_state {
    commdgwn_desc receive_window;
    commdgwn_desc send_window;
    u8 last_op_was_receive;
    u8 flush_received;
    u8 partner_closed;
    u8 timers_applied;
    u8 wait_mode;
    u8 socket_opened;
    u8 keep_payloads;  // a record is being read: every held payload is kept, whatever the test-data rules
    u32 wait_time;
    u8 sleep_payload[4];
    u32 sleep_duration;
    timer_desc* sleep_timer;  // owned
    u32 effective[5];
    u32 requested[5];
    u32 retransmission_rounds;
    // Counters of the reliable statistics block.
    u32 datagrams_built;
    u32 datagrams_accepted;
    u32 own_retransmissions;
    u32 own_duplicates;
    u16 partner_retransmissions_last;
    u16 partner_retransmissions_wraps;
    u16 partner_duplicates_last;
    u16 partner_duplicates_wraps;
    u32 saved_reliable[6];  // values at the previous statistics call
    // One-way delay (ms) of the last datagram and its extremes.
    u32 delay;
    u32 delay_largest;
    u32 delay_smallest;
    u64 delay_sum;
    // Streams.
    u32 ring[COMMDG_RING_SIZE];
    u32 ring_index;
    u32 ring_count;
    u32 highest_sequence;
    u8 sequence_seen;
    u32 lost;
    u32 out_of_order;
    u32 jitter;  // scaled by 16
    u32 previous_timestamp, current_timestamp;  // ms
    u32 previous_arrival, current_arrival;      // ms + 1; 0 none
    u32 transit_difference;
    u8 has_previous;
    u8 rtp_marker_seen;
    u32 saved_stream[11];  // values at the previous statistics call
    u8 range_flags;
    commdg_range_table jitter_ranges;
    commdg_range_table loss_ranges;
    u64 jitter_sample_sum;
    u32 jitter_sample_count;
    u32 jitter_sample_largest;
    u32 loss_run_smallest;
    u32 loss_run_largest;
    u32 above_threshold;
    u16 last_rtp_sequence;
};
