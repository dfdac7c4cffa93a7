// RTP fixed header (RFC 3550) of the RTP streams: writing it for every stream
// datagram and reading it, checked against the bytes that arrived.
//
// Control datagrams (start marker, end, close, clock restart) are RTP datagrams
// with the padding bit set whose flag byte travels at payload offset 4.
// Timestamps count milliseconds for a partner of version 26 or below and
// eighths of a millisecond for a partner of version 27 or above.
#pragma once
#include "comm/datagram_window.h"
#include "foundation/basic_types.h"

inline constexpr u32 RTP_HEADER_SIZE = 12;
inline constexpr u8 RTP_DEFAULT_PAYLOAD_TYPE = 13;
// A received datagram with the padding bit set and fewer bytes than this is a
// control datagram; its flag byte is payload byte 4.
inline constexpr u32 RTP_CONTROL_LIMIT = 30;
inline constexpr u8 RTP_PARTNER_VERSION_EIGHTHS = 27;
// Flags of the datagram header that make an RTP datagram a control datagram.
inline constexpr u8 RTP_CONTROL_FLAG_MASK = 0x5E;

struct rtp_header_params {
    u8 flags;         // datagram flags (0x80 data; control flags set the padding bit)
    u8 marker;        // the connection's RTP marker
    u8 payload_type;  // low 7 bits are sent
    u32 sequence;     // low 16 bits are sent
    u32 timestamp;
    u32 ssrc;
};

// What a received RTP datagram says, every offset within the bytes received.
struct rtp_header_view {
    u8 marker;
    u8 padding;
    u8 csrc_count;
    u8 payload_type;
    u16 sequence;
    u32 timestamp;
    u32 ssrc;
    u32 payload_offset;  // from the start of the datagram: 12 + 4 per CSRC
    u32 payload_length;
    u8 flags;            // 0x80 for data, else the control datagram's flag byte
};

// Writes the 12 header bytes into entry->header_bytes and fills the entry as
// the datagram header writer does (data, length, flags, sequence).
void rtp_header_build(commdgwn_entry* entry, const rtp_header_params& params, const u8* data,
                      u32 data_length);
// Reads a datagram of total bytes. false when it cannot be one of ours: fewer
// than 12 bytes, a CSRC list or control payload past
// the end, or flag bits that are never sent (0x01, 0x20).
bool rtp_header_parse(const u8* datagram, u32 total, rtp_header_view* out);
// Timestamp of a datagram sent elapsed_us after the stream's base, in the
// partner's units; a send time before the base is 0.
u32 rtp_header_timestamp(i64 elapsed_us, u8 partner_version);
// A received timestamp in milliseconds (eighths rounded to the nearest ms).
u32 rtp_header_timestamp_ms(u32 timestamp, u8 partner_version);
