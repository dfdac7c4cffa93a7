// The two clock-synchronisation records, COMMAND_CLOCK_SYNC (an E2's request
// to its E1) and COMMAND_CLOCK_SYNC_REPLY (the E1's answer), each one whole
// UDP datagram in the control-record framing.
//
// Guarantees: a record is decoded once, here, into a plain struct; nothing
// outside [0, received) is read. A record whose length field is below 3 or
// differs from what arrived, whose string fields run past the record or do not
// end in their NUL, whose addresses exceed 64 characters, whose identity text
// lacks the 32 compared bytes, or whose times leave no room or cannot be
// reference times is TVN_RC_PROTOCOL_ERROR with message 124; a wrong signature
// is 14 with message 122, a wrong identity text 14 with message 123.
#pragma once
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

inline constexpr u8 COMMAND_CLOCK_SYNC = 58;
inline constexpr u8 COMMAND_CLOCK_SYNC_REPLY = 59;

// Address texts of the records: at most 64 characters and their NUL.
inline constexpr u32 CLOCK_RECORDS_ADDRESS_SIZE = 65;
// Room for the largest record this endpoint writes (a request with both
// addresses at their longest takes 194 bytes).
inline constexpr u32 CLOCK_RECORDS_MAX_SIZE = 256;

struct clock_sync_request {
    char receiver[CLOCK_RECORDS_ADDRESS_SIZE];  // the E1 as the E2 names it
    char sender[CLOCK_RECORDS_ADDRESS_SIZE];    // the E2 as it names itself (never trusted)
    u64 t1;                                     // the E2's reference time at sending
};

struct clock_sync_reply {
    u32 partner_table_id;                       // the E1's partner-table id
    char replier[CLOCK_RECORDS_ADDRESS_SIZE];   // the request's receiver address, echoed
    u64 t1;                                     // copied from the request
    u64 t2;                                     // the E1's reference time at receipt
    u64 t3;                                     // the E1's reference time at sending
};

// The command byte of a datagram, 0 when it is too short to have one.
u8 clock_records_command(const u8* data, u32 received);

[[nodiscard]] tvn_rc clock_records_read_request(const u8* data, u32 received, clock_sync_request* out,
                                                status_desc* status);
[[nodiscard]] tvn_rc clock_records_read_reply(const u8* data, u32 received, clock_sync_reply* out,
                                              status_desc* status);

// Write a record into buffer with its send time (the last eight bytes) left 0
// for the sender to stamp at the last moment; *time_offset says where. Texts
// longer than 64 characters are cut. The record's length, or 0 when it does
// not fit the buffer.
u32 clock_records_write_request(u8* buffer, u32 size, const char* receiver, const char* sender, u32* time_offset);
u32 clock_records_write_reply(u8* buffer, u32 size, u32 partner_table_id, const char* replier, u64 t1, u64 t2,
                              u32* time_offset);
