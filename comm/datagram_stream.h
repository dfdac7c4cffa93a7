// Datagram streams: unacknowledged UDP and RTP streams, unicast and multicast,
// and the bare service mode that the clock-synchronisation receiver runs on.
// The sender numbers and stamps its datagrams; the receiver counts what
// arrives in order, what was lost, duplicated or late, the RTP jitter (RFC
// 3550, in ms scaled by 16) and the one-way delay, and reports them as deltas.
//
// Guarantees: every length read from a datagram is checked against what
// arrived (short ones are dropped and counted); statistics sums are 64-bit; at
// most 5 ranges of a type are kept; a stream's waits are bounded by its
// receive time-out and end at once on a stop.
#pragma once
#include "comm/comm.h"
#include "comm/datagram_state.h"
#include "foundation/statistics.h"

// One range list of the setup: type 1 (jitter) or 2 (loss runs), its pairs.
struct comm_range {
    u32 type;
    u32 pair_count;
    const dbucket_range* pairs;
};
struct comm_range_list {
    u32 count;
    const comm_range* ranges;
};

inline constexpr u32 COMMDGU_STATISTICS_WORDS = 11;
inline constexpr u32 COMMDGU_EXTENDED_WORDS = 22;
inline constexpr u32 COMMDGU_CONTROL_REPEAT = 10;
inline constexpr u32 COMMDGU_CONTROL_GAP_MS = 200;
inline constexpr u8 COMMDGU_OLD_CLOSE_VERSION = 16;

// parts: one (the data) or two (the 4-byte offset prefix, then the data).
[[nodiscard]] tvn_rc datagram_stream_send(comm_desc* comm, const comm_vector_part* parts, u32 count, status_desc* status);
[[nodiscard]] tvn_rc datagram_stream_receive(comm_desc* comm, u8* buffer, u32 buffer_size, u32* received,
                               status_desc* status);
[[nodiscard]] tvn_rc datagram_stream_flush(comm_desc* comm, const u32* flag, status_desc* status);
tvn_rc datagram_stream_close(comm_desc* comm);
[[nodiscard]] tvn_rc datagram_stream_start(comm_desc* comm, status_desc* status);
void datagram_stream_get_statistics(comm_desc* comm, u32 out[COMMDGU_STATISTICS_WORDS]);
// out[0] is the caller's flags word, updated; words 18 to 20 are not touched.
void datagram_stream_get_extended_statistics(comm_desc* comm, u32 out[COMMDGU_EXTENDED_WORDS]);
tvn_rc datagram_stream_set_ranges(comm_desc* comm, const comm_range_list* list);
[[nodiscard]] tvn_rc datagram_stream_reopen(comm_desc* comm, status_desc* status);
[[nodiscard]] tvn_rc datagram_stream_reopen_multicast(comm_desc* comm, const char* local_address, const char* local_port,
                                        const char* partner, status_desc* status);
bool datagram_stream_protocols_compatible(const comm_desc* comm);
// Sequence tracking of a taken datagram; *in_order is false for a duplicate or late one.
void datagram_stream_track_sequence32(comm_desc* comm, u32 sequence, bool* in_order);
void datagram_stream_track_sequence16(comm_desc* comm, u16 sequence, bool* in_order);
// Tracking and the jitter and loss-run steps that follow it.
void datagram_stream_track_datagram(comm_desc* comm, const commdgwn_entry* entry, bool* in_order);
