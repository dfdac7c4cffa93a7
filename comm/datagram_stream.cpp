// Datagram streams: send, receive, tracking, statistics, start, end and close.
// See datagram_stream.h.
#include "comm/datagram_stream.h"
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include "comm/datagram_clock.h"
#include "comm/reliable_datagram.h"
#include "comm/rtp_header.h"
#include "foundation/marshal.h"
#include "foundation/soft_assert.h"
#include "foundation/timer.h"

// Sends and receives one-way stream datagrams over UDP and RTP, tracks which were lost, repeated
// or late, and turns the counters into interval statistics. A send numbers the datagram from
// send_window.last, builds the protocol's header and passes header and payload to the socket
// operations in one call. A receive loops until data in sequence, an end signal, an error or the
// deadline; parsing must precede tracking, because the tracker uses the timings the parser left in
// the state. Start, flush and close signals travel as control datagrams without the data flag.
// Counters in comm->dg_state are changed without a lock, so these calls belong on the connection's
// own thread.
static const char SRC_ID[] = "datagram_stream.cpp r1";

namespace {
commdg_state* state_of(comm_desc* comm) { return comm->dg_state; }

bool is_rtp(const comm_desc* comm) {
    u8 p = comm_get_protocol(comm);
    return p == PROTOCOL_RTP || p == PROTOCOL_RTP6;
}

bool is_udp(const comm_desc* comm) {
    u8 p = comm_get_protocol(comm);
    return p == PROTOCOL_UDP || p == PROTOCOL_UDP6;
}

u32 header_length(const comm_desc* comm) {
    return is_rtp(comm) ? RTP_HEADER_SIZE : reliable_datagram_header_length(comm);
}

// A zero timer word falls back to the default of 120000 ms, so a receive never starts with a zero
// wait.
u32 stream_wait(const commdg_state* state) {
    u32 wait = state->effective[COMMDG_TIMER_STREAM_WAIT];
    return wait != 0 ? wait : COMMDG_DEFAULT_STREAM_WAIT;
}

// The send time of a stream datagram (µs, 0 none); false on a clock failure.
bool send_time(const comm_desc* comm, u64* time) {
    *time = 0;
    // Without a timestamp field to fill, the time stays 0 and no clock is read.
    if (!is_rtp(comm) && !(comm->dg_timestamps && is_udp(comm))) return true;
    // A partner clock entry takes precedence over clock_selection. A zero from it, or from the own
    // clock, passes as "no time"; only the external clock turns zero into a failure.
    if (comm->clock_partner != nullptr) {
        *time = datagram_clock_partner_time(comm);
    } else if (comm->clock_selection == COMM_CLOCK_OWN) {
        *time = datagram_clock_now();
    } else if (comm->clock_selection == COMM_CLOCK_EXTERNAL) {
        *time = datagram_clock_external_time();
        return *time != 0;
    }
    return true;
}

u32 rtp_timestamp(const comm_desc* comm, u64 time) {
    u8 version = comm->contact->partner_version;
    // With no clock selected the timestamp counts from the stream timer. Otherwise it is relative
    // to clock_base_time, which parse_rtp adds back on arrival. The subtraction is signed, so a
    // time before the base gives a negative value and not a huge one.
    if (comm->clock_selection == COMM_CLOCK_NONE) {
        u64 elapsed = comm->stream_timer != nullptr ? timer_elapsed_us64(comm->stream_timer) : 0;
        return rtp_header_timestamp(static_cast<i64>(elapsed), version);
    }
    return rtp_header_timestamp(static_cast<i64>(time) - static_cast<i64>(comm->clock_base_time), version);
}

// Header of one stream datagram into entry.
void build(comm_desc* comm, commdgwn_entry* entry, const u8* data, u32 length, u8 flags, u32 sequence, u64 time) {
    if (is_rtp(comm)) {
        rtp_header_params p{flags, comm->rtp_marker, static_cast<u8>(comm->rtp_payload_type), sequence,
                            rtp_timestamp(comm, time), comm->rtp_ssrc};
        rtp_header_build(entry, p, data, length);
        ++state_of(comm)->datagrams_built;
    } else {
        reliable_datagram_build_header(comm, entry, data, length, flags, sequence, time);
    }
}

tvn_rc clock_failure(status_desc* status, u32 line) {
    return status_set(status, TVN_RC_COMM_FAILURE, MSG_CLOCK_FAILURE, SRC_ID, line, nullptr);
}

// A control datagram: header without the data flag, then the stream bytes sent
// and the flag byte.
tvn_rc send_control(comm_desc* comm, u8 flags, u32 sequence, u64 time, status_desc* status) {
    commdgwn_entry entry{};
    // Built with no data, because the five payload bytes travel as their own vector part.
    build(comm, &entry, nullptr, 0, flags, sequence, time);
    u8 payload[5];
    marshal_put_u32(comm->stream_offset, payload);
    payload[4] = flags;
    comm_vector_part parts[2] = {{entry.header_bytes, entry.header_length}, {payload, sizeof payload}};
    return comm->sock_ops.sock_send_vector(comm, parts, 2, status);
}

// Repeats the signal because a datagram can be lost and no acknowledgement is awaited here. The
// copies share one number, since send_window.last is not advanced: with last at 41, each carries
// 42. The first failed pause or send ends the series with its code.
tvn_rc send_control_repeated(comm_desc* comm, u8 flags, status_desc* status) {
    tvn_rc rc = TVN_RC_OKAY;
    for (u32 i = 0; i < COMMDGU_CONTROL_REPEAT; ++i) {
        if (i > 0) {
            rc = reliable_datagram_sleep(comm, COMMDGU_CONTROL_GAP_MS, status);
            if (rc != TVN_RC_OKAY) break;
        }
        rc = send_control(comm, flags, state_of(comm)->send_window.last + 1, datagram_clock_now(), status);
        if (rc != TVN_RC_OKAY) break;
    }
    return rc;
}

void start_timer(timer_desc* timer) {
    if (timer != nullptr) timer_start(timer);
}

// Clearing each flag makes the start happen once; later datagrams would otherwise restart a
// running timer. The flag is cleared even when the timer is null.
void start_pending_timers(comm_desc* comm) {
    if (comm->start_whole_test_timer) {
        start_timer(comm->whole_test_timer);
        comm->start_whole_test_timer = 0;
    }
    if (comm->start_transaction_timer) {
        start_timer(comm->transaction_timer);
        comm->start_transaction_timer = 0;
    }
}

bool in_ring(const commdg_state* state, u32 sequence) {
    // Bounded by ring_count, so a slot not yet filled cannot pass for a sequence already seen.
    for (u32 i = 0; i < state->ring_count && i < COMMDG_RING_SIZE; ++i)
        if (state->ring[i] == sequence) return true;
    return false;
}

void into_ring(commdg_state* state, u32 sequence) {
    state->ring[state->ring_index] = sequence;
    // Once five numbers are held, the next one replaces the oldest.
    state->ring_index = (state->ring_index + 1) % COMMDG_RING_SIZE;
    if (state->ring_count < COMMDG_RING_SIZE) ++state->ring_count;
}

// The tracking of both widths: distance is s - L in the width's arithmetic.
void track(comm_desc* comm, u32 sequence, u32 distance, u32 half, bool* in_order) {
    commdg_state* state = state_of(comm);
    *in_order = false;
    // The receive loop counts a data datagram as accepted before it is tracked, so a duplicate
    // takes that count back. The test for zero keeps the counter from wrapping.
    auto duplicate = [&] {
        ++state->own_duplicates;
        if (state->datagrams_accepted > 0) --state->datagrams_accepted;
    };
    // Example with the highest at 10: 11 is next in order; 14 then has distance 3, adds 2 to lost
    // and becomes the highest. A late 12 has distance -2, which as an unsigned value lies above
    // half: lost drops to 1 and out_of_order rises.
    if (distance == 1) {
        state->highest_sequence = sequence;
        into_ring(state, sequence);
        *in_order = true;
    } else if (distance == 0 || in_ring(state, sequence)) {
        // The ring is searched before the distance is compared with half. A repeat of an older
        // number also has a distance above half and would otherwise be booked as late, lowering
        // lost wrongly.
        duplicate();
    } else if (distance <= half) {
        state->lost += distance - 1;
        state->highest_sequence = sequence;
        into_ring(state, sequence);
        *in_order = true;
    } else {
        // The number was counted as lost when the sequence jumped over it, so its late arrival
        // takes one loss back.
        if (state->lost != 0) --state->lost;
        ++state->out_of_order;
    }
}

void record_bucket(commdg_range_table* table, u32 value) {
    if (table->count == 0) return;
    dbucket_range ranges[COMMDG_RANGE_COUNT];
    for (u32 i = 0; i < table->count; ++i) ranges[i] = {table->low[i], table->high[i]};
    // An index at or past the table's count means that no range took the value; it is then not
    // counted and last_bucket stays as it was.
    u32 bucket = statistics_find_bucket(table->count, ranges, value, table->last_bucket);
    if (bucket < table->count) {
        table->last_bucket = bucket;
        ++table->counts[bucket];
    }
}

// Reads an RTP datagram received as header + payload (payload moved down past a
// CSRC list). false: too short for what it claims.
bool parse_rtp(comm_desc* comm, const u8* header, u8* payload, u32 total, commdgwn_entry* entry,
               tvn_rc* rc, status_desc* status) {
    commdg_state* state = state_of(comm);
    *rc = TVN_RC_OKAY;
    std::memset(entry, 0, sizeof *entry);
    if (total < RTP_HEADER_SIZE) return false;
    // The parser needs contiguous bytes, but header and payload arrive in separate buffers. The
    // copy has room for the fixed header, 15 CSRC entries of four bytes (the most a four-bit count
    // can announce) and 16 bytes more.
    u8 joined[RTP_HEADER_SIZE + 4 * 15 + 16];
    u32 payload_bytes = total - RTP_HEADER_SIZE;
    u32 copied = std::min<u32>(payload_bytes, sizeof joined - RTP_HEADER_SIZE);
    std::memcpy(joined, header, RTP_HEADER_SIZE);
    std::memcpy(joined + RTP_HEADER_SIZE, payload, copied);
    rtp_header_view v{};
    if (!rtp_header_parse(joined, RTP_HEADER_SIZE + copied, &v)) return false;
    // parse saw a cut copy: lengths come from the real total.
    v.payload_length = total - v.payload_offset;
    // Moves the payload to the start of the caller's buffer. With two CSRC entries it begins 8
    // bytes late and moves down by 8; source and target can overlap, hence memmove.
    u32 shift = v.payload_offset - RTP_HEADER_SIZE;
    if (shift > 0) std::memmove(payload, payload + shift, v.payload_length);
    u64 t = 0;
    // A clock failure returns true with rc set: the datagram is not malformed, and the receive
    // loop looks at rc before it looks at the result.
    if (!reliable_datagram_partner_time(comm, &t) || datagram_clock_restarted(comm)) {
        *rc = clock_failure(status, __LINE__);
        return true;
    }
    if ((v.flags & COMMDG_FLAG_CHECK_STAMP)) {
        // The restart stamp is eight bytes at offset 5, so 13 bytes must be present. A zero stamp,
        // as datagram_stream_send writes after its clock restarted, is reported as a clock
        // failure.
        if (v.payload_length < 13) return false;
        if (marshal_get_u64(payload + 5) == 0) {
            *rc = clock_failure(status, __LINE__);
            return true;
        }
    }
    // From a send_percentage of 100 up, the received marker is ignored and rtp_marker keeps its
    // value; a set marker restarts the jitter comparison below and in the tracker.
    if (comm->send_percentage < 100) comm->rtp_marker = v.marker;
    comm->stream_new_sequence = v.sequence;
    if (comm->fixed_size_set) state->last_rtp_sequence = v.sequence;
    entry->header_length = RTP_HEADER_SIZE;
    std::memcpy(entry->header_bytes, header, RTP_HEADER_SIZE);
    entry->sequence = entry->window_sequence = v.sequence;
    entry->flags = v.flags;
    entry->data = payload;
    entry->data_length = v.payload_length;
    // End signals carry no timing, so they leave the timestamps and delays of the last data
    // untouched.
    if (!(v.flags & (COMMDG_FLAG_FLUSH | COMMDG_FLAG_CLOSE))) {
        u32 arrival = comm->stream_timer != nullptr ? timer_elapsed_ms(comm->stream_timer) : 0;
        u32 ts = rtp_header_timestamp_ms(v.timestamp, comm->contact->partner_version);
        state->current_timestamp = ts;
        // Stored one higher, so that an arrival at 0 ms differs from 0, which stands for no
        // arrival.
        state->current_arrival = arrival + 1;
        if (state->previous_arrival == 0 || comm->rtp_marker) {
            state->transit_difference = 0;
        } else {
            // Difference between the arrival gap and the sending gap. Arrivals 101 and 125 with
            // timestamps 80 and 100 give 24 - 20 = 4 ms. Signed 64-bit arithmetic allows either
            // gap to be the larger; the magnitude is then capped at 32 bits.
            i64 d = (i64{state->current_arrival} - i64{state->previous_arrival}) -
                    (i64{state->current_timestamp} - i64{state->previous_timestamp});
            u64 magnitude = static_cast<u64>(d < 0 ? -d : d);
            state->transit_difference = magnitude > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(magnitude);
        }
        u64 sent = u64{ts} * 1000 + comm->clock_base_time;
        // Rounded to the nearest millisecond: 2600 µs on the way gives (2600 + 500) / 1000 = 3.
        // With no partner time, or a send time not before it, the delay is 0, so clock skew cannot
        // wrap the subtraction.
        state->delay = (t == 0 || sent >= t) ? 0 : static_cast<u32>(std::min<u64>((t - sent + 500) / 1000, 0xFFFFFFFFu));
        state->delay_sum += state->delay;
        if (comm->dg_timestamps && (v.flags & COMMDG_FLAG_DATA)) {
            state->delay_largest = std::max(state->delay_largest, state->delay);
            state->delay_smallest = std::min(state->delay_smallest, state->delay);
        }
    }
    return true;
}
}  // namespace

void datagram_stream_track_sequence32(comm_desc* comm, u32 sequence, bool* in_order) {
    // Unsigned subtraction carries the order across the wrap: after 0xFFFFFFFF, sequence 0 has
    // distance 1 and is in order.
    track(comm, sequence, sequence - state_of(comm)->highest_sequence, 0x7FFFFFFFu, in_order);
}

void datagram_stream_track_sequence16(comm_desc* comm, u16 sequence, bool* in_order) {
    // The operands are promoted to int, so the result must be cut back to 16 bits. Sequence 2
    // after 65534 gives -65532, which becomes 4: in order, with three lost.
    u16 distance = static_cast<u16>(sequence - static_cast<u16>(state_of(comm)->highest_sequence));
    track(comm, sequence, distance, 0x7FFFu, in_order);
}

void datagram_stream_track_datagram(comm_desc* comm, const commdgwn_entry* entry, bool* in_order) {
    commdg_state* state = state_of(comm);
    // Kept so that the loss run ended by this datagram can be told from earlier losses.
    u32 lost_before = state->lost;
    if (is_rtp(comm))
        datagram_stream_track_sequence16(comm, static_cast<u16>(entry->sequence), in_order);
    else
        datagram_stream_track_sequence32(comm, entry->sequence, in_order);
    // Late, repeated and control datagrams must not become the base of the next timing comparison.
    if (!*in_order || !(entry->flags & COMMDG_FLAG_DATA)) return;
    // Overwriting the base is harmless here, because parse_rtp has already computed
    // transit_difference against the old one.
    state->previous_timestamp = state->current_timestamp;
    state->previous_arrival = state->current_arrival;
    // A marked datagram gives no jitter sample; it only becomes the base for the next one.
    if (comm->rtp_marker) state->has_previous = 0;
    if (is_rtp(comm) && state->has_previous) {
        u32 d = state->transit_difference;
        if (state->range_flags & COMMDG_RANGE_JITTER) {
            record_bucket(&state->jitter_ranges, d);
            state->jitter_sample_sum += d;
            ++state->jitter_sample_count;
            state->jitter_sample_largest = std::max(state->jitter_sample_largest, d);
        }
        if (comm->jitter_threshold != 0 && d > comm->jitter_threshold) ++state->above_threshold;
        // Running average kept scaled by 16, moving a sixteenth towards each sample. At 160 (10
        // ms) a sample of 26 gives 160 + 26 - 10 = 176, or 11 ms. A smaller sample wraps the
        // unsigned difference, and the addition wraps it back.
        state->jitter += d - ((state->jitter + 8) >> 4);
    }
    if (state->range_flags & COMMDG_RANGE_LOSS) {
        u32 run = state->lost > lost_before ? state->lost - lost_before : 0;
        // A run of zero enters no bucket but does count for the extremes, so one datagram without
        // a gap brings the smallest run to 0.
        if (run != 0) record_bucket(&state->loss_ranges, run);
        state->loss_run_smallest = std::min(state->loss_run_smallest, run);
        state->loss_run_largest = std::max(state->loss_run_largest, run);
    }
    state->has_previous = 1;
}

tvn_rc datagram_stream_start(comm_desc* comm, status_desc* status) {
    tvn_rc rc = TVN_RC_OKAY;
    if (comm->send_start_marker) {
        u8 saved_qos = comm->qos_mode;
        // With qos_mode at 0 the reopen skips the type-of-service setting. The saved mode is put
        // back before the second reopen, which can then apply it to the data socket.
        comm->qos_mode = 0;
        bool compatible = datagram_stream_protocols_compatible(comm);
        char local[COMM_PARTNER_SIZE + 1], port[COMM_SERVER_PROGRAM_SIZE + 1], partner[COMM_PARTNER_SIZE + 1];
        // Copied before the first reopen sets the alternate addresses, so that the second one can
        // set these again.
        contact_copy_text(local, sizeof local, comm->contact->local_address);
        contact_copy_text(port, sizeof port, comm->contact->local_port);
        contact_copy_text(partner, sizeof partner, comm->contact->partner);
        rc = compatible ? datagram_stream_reopen(comm, status)
                        : datagram_stream_reopen_multicast(comm, nullptr, nullptr, nullptr, status);
        if (rc == TVN_RC_OKAY) {
            // On streams the sleep flag tells the receiver to start its whole-test timer. A
            // pending transaction timer sends both flags, a pending whole-test timer alone only
            // the sleep flag, and neither the transaction flag alone.
            u8 flags = comm->start_transaction_timer ? (COMMDG_FLAG_SLEEP | COMMDGU_FLAG_START_TRANSACTION)
                       : comm->start_whole_test_timer ? COMMDG_FLAG_SLEEP
                                                      : COMMDGU_FLAG_START_TRANSACTION;
            u64 time = 0;
            if (comm->clock_selection == COMM_CLOCK_EXTERNAL) {
                time = datagram_clock_external_time();
                if (time == 0) rc = clock_failure(status, __LINE__);
            } else if (comm->clock_selection != COMM_CLOCK_ZERO) {
                time = datagram_clock_now();
            }
            // The marker does not advance send_window.last, and the receive loop drops it before
            // tracking, so its number costs the data nothing.
            if (rc == TVN_RC_OKAY) rc = send_control(comm, flags, COMMDG_FIRST_SEQUENCE, time, status);
            std::this_thread::yield();
        }
        comm->qos_mode = saved_qos;
        // Done even when the marker failed, because the socket must return to the data addresses.
        // The first error is the one reported.
        tvn_rc back = compatible ? datagram_stream_reopen_multicast(comm, local, port, partner, status)
                                 : datagram_stream_reopen_multicast(comm, nullptr, nullptr, nullptr, status);
        if (rc == TVN_RC_OKAY) rc = back;
    }
    // Cleared on failure too, so the next send does not come back here for the same start.
    comm->start_whole_test_timer = 0;
    comm->start_transaction_timer = 0;
    return rc;
}

tvn_rc datagram_stream_send(comm_desc* comm, const comm_vector_part* parts, u32 count, status_desc* status) {
    commdg_state* state = state_of(comm);
    if (comm->start_transaction_timer) {
        tvn_rc rc = datagram_stream_start(comm, status);
        if (rc != TVN_RC_OKAY) return rc;
    }
    // datagram_stream_flush reads this to decide whether this side sends the end signal.
    state->last_op_was_receive = 0;
    if (count == 0) return TVN_RC_OKAY;
    // Two parts are a prefix and the data; a single part is the data alone.
    const comm_vector_part* prefix = count >= 2 ? &parts[0] : nullptr;
    const comm_vector_part& data = count >= 2 ? parts[1] : parts[0];
    if (data.length == 0) {
        SOFT_ASSERT(data.length != 0);
        return TVN_RC_OKAY;
    }
    // Reserves the larger, 17-byte header whichever header is used: a max_datagram of 1472 allows
    // 1455 data bytes. At 17 or less the limit is 0 and every non-empty send is refused.
    u32 limit = comm->max_datagram > COMM_DG_TIMESTAMP_HEADER_SIZE ? comm->max_datagram - COMM_DG_TIMESTAMP_HEADER_SIZE : 0;
    if (data.length > limit)
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_TRANSFER_TOO_LARGE, SRC_ID, __LINE__, "%lu %m %lu",
                          data.length, comm_protocol_name_message(comm_get_protocol(comm)), limit);
    // Service mode sends the bare data: no header, no prefix and no sequence number.
    if (comm->streaming_mode == STREAM_SERVICE) {
        comm_vector_part bare{data.pointer, data.length};
        return comm->sock_ops.sock_send_vector(comm, &bare, 1, status);
    }
    u8 flags = COMMDG_FLAG_DATA | (datagram_clock_restarted(comm) ? COMMDG_FLAG_CHECK_STAMP : 0);
    u64 time = 0;
    if (!send_time(comm, &time)) return clock_failure(status, __LINE__);
    commdgwn_entry entry{};
    u32 sequence = state->send_window.last + 1;
    build(comm, &entry, static_cast<const u8*>(data.pointer), data.length, flags, sequence, time);
    u8 restart_block[9] = {flags, 0, 0, 0, 0, 0, 0, 0, 0};
    comm_vector_part pieces[3];
    u32 n = 0;
    pieces[n++] = {entry.header_bytes, entry.header_length};
    if (prefix != nullptr && !comm->fixed_size_set) pieces[n++] = *prefix;
    // After a clock restart the nine-byte block goes out in place of the data; its zero stamp
    // tells the partner that the times no longer hold.
    if (flags & COMMDG_FLAG_CHECK_STAMP)
        pieces[n++] = {restart_block, sizeof restart_block};
    else
        pieces[n++] = data;
    tvn_rc rc = comm->sock_ops.sock_send_vector(comm, pieces, n, status);
    // Advanced even when the send failed, so a number is not reused: if 8 fails, the next datagram
    // is 9 and the receiver counts 8 as lost.
    state->send_window.last = sequence;  // the stream's counter
    return rc;
}

tvn_rc datagram_stream_receive(comm_desc* comm, u8* buffer, u32 buffer_size, u32* received,
                               status_desc* status) {
    using steady = std::chrono::steady_clock;
    commdg_state* state = state_of(comm);
    *received = 0;
    const u32 timeout = stream_wait(state);
    comm->no_connect = 1;
    const u32 hl = comm->streaming_mode == STREAM_SERVICE ? 0 : header_length(comm);
    // Bounded by the caller's buffer and by what one datagram can hold after its header; 0 when
    // the header leaves no room.
    u32 capacity = comm->max_datagram > hl ? std::min(buffer_size, comm->max_datagram - hl) : 0;
    // One deadline covers the whole call, so a flow of dropped datagrams cannot prolong the wait.
    // Once it has passed, the socket is skipped and info.arrived stays false, which leads to the
    // time-out below.
    const steady::time_point deadline = steady::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        u8 header[COMM_DG_TIMESTAMP_HEADER_SIZE];
        i32 got = 0;
        comm_receive_info info{};
        tvn_rc rc = left <= 0 ? TVN_RC_OKAY
                              : comm->sock_ops.sock_receive(comm, header, hl, buffer, capacity, static_cast<u32>(left),
                                                            &got, &info, status);
        if (rc != TVN_RC_OKAY) {
            // After a flush has been received, a socket failure counts as the end of the data. A
            // pending result is still passed on.
            if (rc != TVN_RC_PENDING && state->flush_received) return TVN_RC_END_OF_DATA;
            return rc;
        }
        if (!info.arrived) {
            if (comm->streaming_mode == STREAM_SERVICE)
                return status_set(status, TVN_RC_TIMEOUT, MSG_RECEIVE_TIMEOUT, SRC_ID, __LINE__, "%d", timeout);
            status_set(status, TVN_RC_COMM_FAILURE, MSG_RECEIVE_TIMEOUT, SRC_ID, __LINE__, "%d", timeout);
            return TVN_RC_ERROR;
        }
        // Until a datagram is accepted, the requested timer values replace the effective ones
        // unless timers_applied is set. The time-out of this call was read earlier and does not
        // change.
        if (state->datagrams_accepted == 0 && !state->timers_applied)
            std::memcpy(state->effective, state->requested, sizeof state->effective);
        // There is no header to parse or track here: the whole datagram belongs to the caller,
        // together with its kernel receive time.
        if (comm->streaming_mode == STREAM_SERVICE) {
            *received = info.total;
            comm->receive_stamp_ns = info.kernel_time_ns;
            return TVN_RC_OKAY;
        }
        commdgwn_entry entry{};
        bool usable = false;
        if (is_rtp(comm)) {
            usable = parse_rtp(comm, header, buffer, info.total, &entry, &rc, status);
        } else {
            rc = reliable_datagram_parse_header(comm, header, buffer, info.total, &entry, &usable, status);
        }
        if (rc != TVN_RC_OKAY) return rc;
        // An unusable datagram is counted and the wait goes on for the time left.
        if (!usable) {
            ++comm->dropped_malformed;
            continue;
        }
        const u8 flags = entry.flags;
        // A start marker has a start flag but neither data nor an end flag. It only starts timers
        // still pending, so a repeated marker has no effect.
        if (!(flags & COMMDG_FLAG_DATA) && (flags & (COMMDG_FLAG_SLEEP | COMMDGU_FLAG_START_TRANSACTION)) &&
            !(flags & (COMMDG_FLAG_FLUSH | COMMDG_FLAG_CLOSE))) {
            if ((flags & COMMDG_FLAG_SLEEP) && comm->start_whole_test_timer) {
                start_timer(comm->whole_test_timer);
                comm->start_whole_test_timer = 0;
            }
            if ((flags & COMMDGU_FLAG_START_TRANSACTION) && comm->start_transaction_timer) {
                start_pending_timers(comm);
            }
            continue;  // a start marker is not delivered
        }
        comm->no_connect = 0;
        // If the start marker was lost, the first other usable datagram starts the timers.
        start_pending_timers(comm);
        bool in_order = false;
        // A close from a partner below COMMDGU_OLD_CLOSE_VERSION is taken as a normal end of data,
        // like a flush.
        if ((flags & COMMDG_FLAG_FLUSH) ||
            ((flags & COMMDG_FLAG_CLOSE) && comm->contact->partner_version < COMMDGU_OLD_CLOSE_VERSION)) {
            // Tracked once: data lost just before the end count, and the end
            // datagram itself is neither a duplicate nor an accepted datagram.
            datagram_stream_track_datagram(comm, &entry, &in_order);
            return TVN_RC_END_OF_DATA;
        }
        if (flags & COMMDG_FLAG_CLOSE) {
            // Makes datagram_stream_close return without sending signals to a partner that has
            // already gone.
            state->partner_closed = 1;
            datagram_stream_track_datagram(comm, &entry, &in_order);
            return status_set(status, TVN_RC_COMM_FAILURE, MSG_PARTNER_CLOSED, SRC_ID, __LINE__, "%m",
                              comm_protocol_name_message(comm_get_protocol(comm)));
        }
        if (!(flags & COMMDG_FLAG_DATA)) {
            ++comm->dropped_malformed;  // an acknowledgement or another kind streams never send
            continue;
        }
        // Must come before tracking, which takes the count back for a duplicate.
        ++state->datagrams_accepted;
        datagram_stream_track_datagram(comm, &entry, &in_order);
        // Duplicates and late datagrams are counted but not delivered; the next receive reuses the
        // buffer.
        if (!in_order) continue;
        *received = entry.data_length;
        comm->stream_received += entry.data_length;
        return TVN_RC_OKAY;
    }
}

tvn_rc datagram_stream_flush(comm_desc* comm, const u32* flag, status_desc* status) {
    commdg_state* state = state_of(comm);
    tvn_rc rc = TVN_RC_OKAY;
    // Only the side that last sent announces the end. The signal goes to the alternate partner
    // when the protocols are compatible, otherwise through a socket reopened with the present
    // addresses.
    if (!state->last_op_was_receive) {
        comm->qos_mode = 0;
        rc = datagram_stream_protocols_compatible(comm)
                 ? datagram_stream_reopen(comm, status)
                 : datagram_stream_reopen_multicast(comm, nullptr, nullptr, nullptr, status);
        if (rc == TVN_RC_OKAY) rc = send_control_repeated(comm, COMMDG_FLAG_FLUSH, status);
    }
    if (comm->streaming_mode == STREAM_MULTICAST && flag != nullptr && *flag != 0 &&
        comm->sock_ops.sock_leave_group != nullptr) {
        tvn_rc left = comm->sock_ops.sock_leave_group(comm, status);
        // Leaving the group is tried even after a failed signal, and the earlier error is kept.
        if (rc == TVN_RC_OKAY) rc = left;
    }
    return rc;
}

tvn_rc datagram_stream_close(comm_desc* comm) {
    commdg_state* state = state_of(comm);
    if (state == nullptr || state->partner_closed) return TVN_RC_OKAY;
    // If nothing was sent and the contact lacks a partner or server program, there is nobody to
    // notify.
    bool never_sent = state->send_window.last == state->send_window.initial_sequence;
    if (never_sent && (comm->contact->partner[0] == '\0' || comm->contact->server_program[0] == '\0'))
        return TVN_RC_OKAY;
    // A private status takes the messages of the close; the caller receives only the return code.
    status_desc* own = status_create();
    if (own == nullptr) return TVN_RC_NO_MEMORY;
    status_set_location(own, STATUS_LOCATION_CLIENT);
    tvn_rc rc = send_control_repeated(comm, COMMDG_FLAG_CLOSE, own);
    status_destroy(own);
    return rc;
}

// Reports the change since the previous call; a saved value has the index of its output word.
// Words 1 and 2 are not written, nor is word 10 when nothing was accepted, so the caller sets them
// beforehand.
void datagram_stream_get_statistics(comm_desc* comm, u32 out[COMMDGU_STATISTICS_WORDS]) {
    commdg_state* state = state_of(comm);
    u32* saved = state->saved_stream;
    u32 accepted = state->datagrams_accepted - saved[6];
    // Late arrivals can take lost below its saved value, for example from 5 to 4; that reports 0
    // and not a wrapped number.
    u32 lost = state->lost >= saved[7] ? state->lost - saved[7] : 0;
    u64 sent = u64{accepted} + lost;
    out[0] = sent > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(sent);
    out[3] = state->own_duplicates - saved[3];
    out[4] = 0;
    out[5] = 0;
    out[6] = accepted;
    out[7] = lost;
    out[8] = state->out_of_order - saved[8];
    out[9] = state->jitter >> 4;
    state->jitter = 0;
    // Mean delay rounded through tenths: a sum of 25 over 10 datagrams gives 250 / 10 = 25, then
    // (25 + 5) / 10 = 3.
    if (accepted != 0) out[10] = static_cast<u32>((state->delay_sum * 10 / accepted + 5) / 10);
    saved[3] = state->own_duplicates;
    saved[6] = state->datagrams_accepted;
    saved[7] = state->lost;
    saved[8] = state->out_of_order;
    state->delay_sum = 0;
    // The first datagram of the next interval then only sets the base and gives no jitter sample
    // across the boundary.
    state->has_previous = 0;
}

void datagram_stream_get_extended_statistics(comm_desc* comm, u32 out[COMMDGU_EXTENDED_WORDS]) {
    commdg_state* state = state_of(comm);
    // Word 0 is input as well as output: the caller's bits are kept and extended, and only the
    // jitter bit is cleared when no jitter ranges are set.
    u32 flags = out[0];
    if (state->range_flags & COMMDG_RANGE_JITTER) {
        flags |= 0x01;
        const commdg_range_table& t = state->jitter_ranges;
        out[1] = state->jitter_sample_count != 0
                     ? static_cast<u32>((state->jitter_sample_sum * 10 / state->jitter_sample_count + 5) / 10)
                     : 0;
        out[2] = state->jitter_sample_largest;
        out[3] = t.count;
        // Five buckets fill words 4 to 8, just before the loss block at 9; the loss buckets fill
        // 12 to 16 in the same way, ahead of word 17. A count above five would overwrite the
        // neighbouring block.
        for (u32 i = 0; i < t.count; ++i) out[4 + i] = t.counts[i];
    } else {
        flags &= ~0x01u;
    }
    if (state->range_flags & COMMDG_RANGE_LOSS) {
        flags |= 0x08;
        const commdg_range_table& t = state->loss_ranges;
        out[9] = state->loss_run_smallest;
        out[10] = state->loss_run_largest;
        out[11] = t.count;
        for (u32 i = 0; i < t.count; ++i) out[12 + i] = t.counts[i];
    }
    if (comm->jitter_threshold != 0) {
        flags |= 0x04;
        out[17] = state->above_threshold;
    }
    if (comm->dg_timestamps) {
        flags |= 0x40;
        // Spread between the largest and smallest delay. The smallest starts at 0xFFFFFFFF, which
        // here means that no delay was recorded and gives 0.
        out[21] = state->delay_smallest != 0xFFFFFFFFu && state->delay_largest >= state->delay_smallest
                      ? state->delay_largest - state->delay_smallest
                      : 0;
    }
    out[0] = flags;
    state->jitter_sample_sum = 0;
    state->jitter_sample_count = 0;
    state->jitter_sample_largest = 0;
    std::memset(state->jitter_ranges.counts, 0, sizeof state->jitter_ranges.counts);
    std::memset(state->loss_ranges.counts, 0, sizeof state->loss_ranges.counts);
    // The largest 32-bit value lets the first sample of the next interval become the minimum.
    state->loss_run_smallest = 0xFFFFFFFFu;
    state->loss_run_largest = 0;
    state->above_threshold = 0;
    state->delay_largest = 0;
    state->delay_smallest = 0xFFFFFFFFu;
}

// Takes over bucket limits for jitter (type 1) and loss (type 2) and skips other types. A later
// list of the same type replaces the earlier limits; a null list changes nothing.
tvn_rc datagram_stream_set_ranges(comm_desc* comm, const comm_range_list* list) {
    commdg_state* state = state_of(comm);
    if (list == nullptr) return TVN_RC_OKAY;
    for (u32 i = 0; i < list->count; ++i) {
        const comm_range& r = list->ranges[i];
        commdg_range_table* table = nullptr;
        if (r.type == 1) {
            table = &state->jitter_ranges;
            state->range_flags |= COMMDG_RANGE_JITTER;
        } else if (r.type == 2) {
            table = &state->loss_ranges;
            state->range_flags |= COMMDG_RANGE_LOSS;
        } else {
            continue;
        }
        comm->statistics_flags |= r.type == 1 ? COMMDG_RANGE_JITTER : COMMDG_RANGE_LOSS;
        // Room for 5: the statistics report at most 5 buckets of a type.
        table->count = std::min(r.pair_count, COMMDG_RANGE_COUNT);
        for (u32 k = 0; k < table->count; ++k) {
            table->low[k] = r.pairs[k].low;
            table->high[k] = r.pairs[k].high;
        }
        table->last_bucket = 0;
    }
    return TVN_RC_OKAY;
}

bool datagram_stream_protocols_compatible(const comm_desc* comm) {
    if (!comm->contact->alt_valid || comm->streaming_mode == STREAM_MULTICAST) return false;
    // Compares families, not exact protocols: 5 and 6 match, 5 and 8 do not. A number in no family
    // gives 0 and matches nothing. Multicast was already ruled out above.
    auto family = [](u8 p) { return (p == 2 || p == 5 || p == 6) ? 1 : (p >= 7 && p <= 9) ? 2 : (p == 3 || p == 4) ? 3 : 0; };
    u8 mine = comm_get_protocol(comm);
    return family(mine) != 0 && family(mine) == family(comm->contact->alt_protocol);
}

tvn_rc datagram_stream_reopen(comm_desc* comm, status_desc* status) {
    // The old socket is closed before the addresses change. socket_opened stays 0 if the open
    // fails, so the state never claims a socket that is not there.
    comm->sock_ops.sock_close_datagram(comm);
    state_of(comm)->socket_opened = 0;
    comm_set_local_address(comm, comm->contact->alt_local_address);
    comm_set_local_port(comm, "");
    comm_set_partner(comm, comm->contact->alt_partner);
    tvn_rc rc = comm->sock_ops.sock_open(comm, status);
    if (rc == TVN_RC_OKAY) state_of(comm)->socket_opened = 1;
    return rc;
}

tvn_rc datagram_stream_reopen_multicast(comm_desc* comm, const char* local_address, const char* local_port,
                                        const char* partner, status_desc* status) {
    // A null address, port or partner keeps the present value, so three nulls renew the socket on
    // the same addresses.
    comm->sock_ops.sock_close_datagram(comm);
    state_of(comm)->socket_opened = 0;
    if (local_address != nullptr) comm_set_local_address(comm, local_address);
    if (local_port != nullptr) comm_set_local_port(comm, local_port);
    if (partner != nullptr) comm_set_partner(comm, partner);
    tvn_rc rc = comm->sock_ops.sock_open(comm, status);
    if (rc != TVN_RC_OKAY) return rc;
    state_of(comm)->socket_opened = 1;
    (void)comm_apply_options(comm, status);  // its result is not used
    if (comm->streaming_mode == STREAM_MULTICAST) {
        comm->sock_ops.sock_set_multicast_interface(comm, status);
        // Only joining the group and setting the TTL decide the result in this branch; the TTL is
        // not set when the join failed.
        rc = comm->sock_ops.sock_join_group(comm, 2, status);
        if (rc == TVN_RC_OKAY) rc = comm->sock_ops.sock_set_ttl(comm, static_cast<int>(state_of(comm)->effective[COMMDG_TIMER_TTL]), status);
        comm->sock_ops.sock_set_multicast_option(comm, 0, status);
    } else if (comm->qos_mode == 3 || comm->qos_mode == 4) {
        // Reached only outside multicast with qos_mode 3 or 4, which is why callers sending
        // control datagrams set the mode to 0 first.
        rc = comm->sock_ops.sock_set_tos(comm, 2, status);
    }
    return rc;
}
