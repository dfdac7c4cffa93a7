// Reliable datagram protocol over UDP: every data datagram carries a sequence
// number, the receiver acknowledges in order, the sender keeps what is not yet
// acknowledged in its send window and resends it all when no acknowledgement
// comes in time, and gives up after the retry limit. A sleeping side announces
// its sleep so that its partner pauses the retransmission clock.
//
// Runs on the caller's thread; nothing runs in the background. Guarantees:
// every length read from a datagram is checked against the bytes that arrived
// (short datagrams are dropped and counted in comm->dropped_malformed); a
// datagram held for later delivery owns a copy of its payload, never a pointer
// into a buffer that the next receive reuses; the send window keeps its own
// copy of what it may resend unless comm->send_buffers_stable says the buffers
// live for the run; waits are bounded and end at once on a stop.
#pragma once
#include "comm/comm.h"
#include "comm/datagram_state.h"

// 17 with the timestamps flag on UDP, else 9.
u32 reliable_datagram_header_length(const comm_desc* comm);
// Effective retransmission time-out and retry limit (0 means the default).
u32 reliable_datagram_rto(const commdg_state* state);
u32 reliable_datagram_retry(const commdg_state* state);
// rto x retry limit in ms for messages 216 and 217, saturated.
u32 reliable_datagram_give_up_ms(const commdg_state* state);

void reliable_datagram_build_header(comm_desc* comm, commdgwn_entry* entry, const u8* data,
                                    u32 data_length, u8 flags, u32 sequence, u64 send_time);
// Reads a received datagram: header holds its first header bytes, payload the
// rest, total their sum. *usable is false for a datagram too short for what it
// claims (dropped by the caller). Failures: reserved flag (4, message 124),
// clock problems of the delay step (4, message 359).
[[nodiscard]] tvn_rc reliable_datagram_parse_header(comm_desc* comm, const u8* header, const u8* payload,
                                      u32 total, commdgwn_entry* entry, bool* usable,
                                      status_desc* status);
// Receives one usable datagram within timeout_ms (dropping short ones) into
// header/payload; *arrived is false when the time passed.
[[nodiscard]] tvn_rc reliable_datagram_receive_one(comm_desc* comm, u8* header, u8* payload, u32 capacity,
                                     u32 timeout_ms, commdgwn_entry* entry, bool* arrived,
                                     status_desc* status);

[[nodiscard]] tvn_rc reliable_datagram_send_data(comm_desc* comm, const comm_vector_part* parts, u32 count,
                                   status_desc* status);
[[nodiscard]] tvn_rc reliable_datagram_process_incoming(comm_desc* comm, u32 wait_kind, status_desc* status);
[[nodiscard]] tvn_rc reliable_datagram_retransmit(comm_desc* comm, status_desc* status);
[[nodiscard]] tvn_rc reliable_datagram_send_ack(comm_desc* comm, status_desc* status, u32 sequence);
// in_place: the payload lies in the caller's buffer of the receive in progress.
[[nodiscard]] tvn_rc reliable_datagram_handle_datagram(comm_desc* comm, commdgwn_entry* entry, bool in_place,
                                         bool* stored_in_place, status_desc* status);
void reliable_datagram_extend_counter(u16 value, u16* last, u16* wraps);
// Delivers one data datagram's payload into buffer (buffer_size bytes).
[[nodiscard]] tvn_rc reliable_datagram_receive_data(comm_desc* comm, u8* buffer, u32 buffer_size, u32 bytes_wanted,
                                      u32* received, status_desc* status);
// Three close datagrams, 200 ms apart, with a status of its own.
tvn_rc reliable_datagram_send_close(comm_desc* comm);
// After the partner's flush at a normal end: answers its retransmissions with
// acknowledgements until one retransmission time-out passes in silence.
[[nodiscard]] tvn_rc reliable_datagram_linger(comm_desc* comm, status_desc* status);
// Sleeps ms in slices that see the connection's stop (TVN_RC_STOP_REQUESTED).
[[nodiscard]] tvn_rc reliable_datagram_sleep(comm_desc* comm, u32 ms, status_desc* status);
// The partner's present time in µs for the delay step (0 none); false on a clock failure.
bool reliable_datagram_partner_time(const comm_desc* comm, u64* time_us);
