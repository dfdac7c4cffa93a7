// Test-data send and receive: turns one send or receive instruction of a script
// into a series of protocol sends or receives on a connection. A send draws
// each buffer size from the script's distribution, paces the buffers to a bit
// rate, sends only a percentage of them in random bursts, and prefixes the
// one-shot correlator on shared ports or the stream offset on unacknowledged
// datagram streams; a receive checks what arrived against the data type or the
// payload digest.
//
// Every size that comes from a script is bounded here: a buffer never exceeds
// what one send or receive may carry (COMM_MAX_TRANSFER) nor the receive buffer
// it lands in, a drawn size of 0 still moves the send on, and a mean of 0 never
// divides.
#pragma once
#include "comm/comm.h"
#include "comm/test_data.h"

// Distributions of the buffer size of a send (and of a script's pauses).
inline constexpr u32 DISTRIBUTION_CONSTANT = 1;
inline constexpr u32 DISTRIBUTION_UNIFORM = 2;
inline constexpr u32 DISTRIBUTION_NORMAL = 3;
inline constexpr u32 DISTRIBUTION_POISSON = 4;
inline constexpr u32 DISTRIBUTION_EXPONENTIAL = 5;
inline constexpr u32 DISTRIBUTION_LARGEST_BUFFER = 6;

// distribution: 1 constant (size_a), 2 uniform, 3 normal, 4 Poisson,
// 5 exponential (between size_a and size_b), 6 the connection's largest
// buffer. rate: bits per second, 0 = unpaced. A constant size above
// COMM_MAX_TRANSFER is refused (TVN_RC_INVALID_VALUE, message 134).
// A paced send ends early, without a failure, once the connection's stop
// event is set; *bytes_sent (when given) says how many of byte_count went.
[[nodiscard]] tvn_rc transfer_send_data(comm_desc* comm, test_data_state* state, u32 byte_count, u8 data_type, u32 distribution,
                          u32 size_a, u32 size_b, u32 rate, status_desc* status, u32* bytes_sent = nullptr);
[[nodiscard]] tvn_rc transfer_send_loop(comm_desc* comm, test_data_state* state, u32 byte_count, u8 data_type, u32 distribution,
                          u32 size_a, u32 size_b, u32 rate, status_desc* status, u32* bytes_sent = nullptr);

// *byte_count in: bytes to receive; out: bytes received. data_type 0: no check
// (27: the payload digest). buffer_size 0: the connection's largest buffer.
[[nodiscard]] tvn_rc transfer_receive_data(comm_desc* comm, test_data_state* state, u32* byte_count, u8 data_type, u32 buffer_size,
                             status_desc* status);
// The check of one received piece; *received may be lowered to `remaining`.
[[nodiscard]] tvn_rc transfer_verify_received(comm_desc* comm, test_data_state* state, const u8* buffer, u32* received,
                                u32 remaining, u8 data_type, status_desc* status);

// Receive buffers of a script on a connection: the one shared 65535-byte buffer
// for a stream connection whose script checks nothing, else buffer_count
// buffers (one when 0) of largest_buffer bytes with room for a datagram header
// in front. Frees previous buffers first. NULL when memory runs short.
u8** transfer_alloc_conn_buffers(comm_desc* comm, test_data_state* state);
u8* transfer_get_receive_buffer(test_data_state* state);
// How many bytes one receive may put into the script's receive buffer.
u32 transfer_get_receive_capacity(const comm_desc* comm, const test_data_state* state);
