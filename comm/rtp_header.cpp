// RTP fixed header: writer and checked reader. See rtp_header.h.
#include "comm/rtp_header.h"
#include <cstring>
#include "foundation/marshal.h"

// Turns a datagram's RTP fields into the 12 header bytes and back, and converts send times to and
// from the partner's timestamp units. The writer fills the entry's header bytes and bookkeeping.
// The reader clears its view and then fills it while checking, so a false result can leave some
// fields set.
static const char SRC_ID[] = "rtp_header.cpp r1";

void rtp_header_build(commdgwn_entry* entry, const rtp_header_params& params, const u8* data,
                      u32 data_length) {
    std::memset(entry->header_bytes, 0, sizeof entry->header_bytes);
    entry->header_length = RTP_HEADER_SIZE;
    u8* h = entry->header_bytes;
    h[0] = static_cast<u8>(0x80 | ((params.flags & RTP_CONTROL_FLAG_MASK) ? 0x20 : 0));
    h[1] = static_cast<u8>((params.marker ? 0x80 : 0) | (params.payload_type & 0x7F));
    marshal_put_u16(params.sequence & 0xFFFF, h + 2);
    marshal_put_u32(params.timestamp, h + 4);
    marshal_put_u32(params.ssrc, h + 8);
    entry->flags = params.flags;
    // The entry keeps the full 32-bit sequence while the wire carries the low 16 bits: 65537 is
    // sent as 1.
    entry->sequence = entry->window_sequence = params.sequence;
    if (params.flags & 0x80) {
        // Only the pointer is stored, so the caller's bytes have to stay valid as long as the
        // entry refers to them.
        entry->data = const_cast<u8*>(data);
        entry->data_length = data_length;
    }
}

bool rtp_header_parse(const u8* datagram, u32 total, rtp_header_view* out) {
    (void)SRC_ID;
    std::memset(out, 0, sizeof *out);
    if (total < RTP_HEADER_SIZE) return false;
    out->padding = (datagram[0] & 0x20) ? 1 : 0;
    out->csrc_count = datagram[0] & 0x0F;
    out->marker = (datagram[1] & 0x80) ? 1 : 0;
    out->payload_type = datagram[1] & 0x7F;
    out->sequence = marshal_get_u16(datagram + 2);
    out->timestamp = marshal_get_u32(datagram + 4);
    out->ssrc = marshal_get_u32(datagram + 8);
    u32 offset = RTP_HEADER_SIZE + 4u * out->csrc_count;
    if (offset > total) return false;  // a CSRC list longer than what arrived
    out->payload_offset = offset;
    out->payload_length = total - offset;
    out->flags = 0x80;
    if (out->padding && total < RTP_CONTROL_LIMIT) {
        if (out->payload_length < 5) return false;  // no room for the flag byte
        out->flags = datagram[offset + 4];
    }
    if (out->flags & (0x01 | 0x20)) return false;
    return true;
}

u32 rtp_header_timestamp(i64 elapsed_us, u8 partner_version) {
    if (elapsed_us <= 0) return 0;
    u64 us = static_cast<u64>(elapsed_us);
    // Adding 500 rounds to the nearest unit: 1500 us gives (12000 + 500) / 1000 = 12 eighths here,
    // and 2 ms below.
    if (partner_version >= RTP_PARTNER_VERSION_EIGHTHS) return static_cast<u32>((us * 8 + 500) / 1000);
    return static_cast<u32>((us + 500) / 1000);
}

u32 rtp_header_timestamp_ms(u32 timestamp, u8 partner_version) {
    // Widened to 64 bits so that adding 4 cannot wrap near 0xFFFFFFFF; 12 eighths give 16 / 8 = 2
    // ms.
    if (partner_version >= RTP_PARTNER_VERSION_EIGHTHS) return static_cast<u32>((u64{timestamp} + 4) / 8);
    return timestamp;
}
