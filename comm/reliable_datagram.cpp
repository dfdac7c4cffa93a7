// Reliable datagram protocol: header, sending, acknowledging, retransmitting,
// receiving and the sleep announcement. See reliable_datagram.h.
#include "comm/reliable_datagram.h"
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include "comm/datagram_clock.h"
#include "comm/socket.h"
#include "comm/test_data.h"
#include "foundation/marshal.h"
#include "foundation/memory.h"
#include "foundation/soft_assert.h"
#include "foundation/timer.h"

// Turns an unreliable datagram socket into an ordered exchange. Sent data stays in the send window
// until an acknowledgement or new partner data releases it, and arriving data stays in the receive
// window until it is delivered in sequence. Both receive loops take a datagram through
// reliable_datagram_receive_one, which parses it, then reliable_datagram_handle_datagram, which
// updates both windows; silence leads to a resend, a delayed acknowledgement or giving up. The
// commdg_state of the connection carries windows, timers, counters and sleep mode between calls,
// so a send and the receive that follows must work on the same state.
static const char SRC_ID[] = "reliable_datagram.cpp r1";

static commdg_state* state_of(comm_desc* comm) { return comm->dg_state; }

// Narrows a 64-bit millisecond value to u32 without wrapping: anything above COMM_MAX_WAIT_MS
// becomes that limit.
static u32 saturate(u64 value) { return value > COMM_MAX_WAIT_MS ? COMM_MAX_WAIT_MS : static_cast<u32>(value); }

u32 reliable_datagram_header_length(const comm_desc* comm) {
    u8 p = comm_get_protocol(comm);
    return comm->dg_timestamps && (p == PROTOCOL_UDP || p == PROTOCOL_UDP6) ? COMM_DG_TIMESTAMP_HEADER_SIZE
                                                                         : COMM_DG_HEADER_SIZE;
}

// Reads the effective timers, not the requested ones. An effective value of 0 yields the default,
// so callers never see a zero time-out here.
u32 reliable_datagram_rto(const commdg_state* state) {
    u32 rto = state->effective[COMMDG_TIMER_RTO];
    return rto != 0 ? rto : COMMDG_DEFAULT_RTO;
}

u32 reliable_datagram_retry(const commdg_state* state) {
    u32 retry = state->effective[COMMDG_TIMER_RETRY];
    return retry != 0 ? retry : COMMDG_DEFAULT_RETRY;
}

u32 reliable_datagram_give_up_ms(const commdg_state* state) {
    // Multiplied in 64 bits, since two u32 factors can exceed 32 bits. A time-out of 1000 ms with
    // 10 retries gives 10000. The cap is the largest signed 32-bit value because the result is
    // inserted into messages with %d.
    u64 product = u64{reliable_datagram_rto(state)} * reliable_datagram_retry(state);
    return product > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<u32>(product);
}

// Makes the requested timers effective once, on the first acknowledgement or first accepted data
// datagram. Later calls return at once, so a change to the requested values after that has no
// effect while timers_applied is set.
static void apply_timers(commdg_state* state) {
    if (state->timers_applied) return;
    state->timers_applied = 1;
    std::memcpy(state->effective, state->requested, sizeof state->effective);
}

// Lays out the header in the entry: sequence in bytes 0 to 3, flags in 4, the low 16 bits of the
// retransmission and duplicate counters in 5 and 7, and the send time from 9 on. Data pointer and
// length are set only for data datagrams and ownership is never set, so callers pass a zeroed
// entry and set the ownership themselves.
void reliable_datagram_build_header(comm_desc* comm, commdgwn_entry* entry, const u8* data,
                                    u32 data_length, u8 flags, u32 sequence, u64 send_time) {
    commdg_state* state = state_of(comm);
    entry->header_length = reliable_datagram_header_length(comm);
    std::memset(entry->header_bytes, 0, sizeof entry->header_bytes);
    u8* h = entry->header_bytes;
    marshal_put_u32(sequence, h);
    h[4] = flags;
    marshal_put_u16(state->own_retransmissions & 0xFFFF, h + 5);
    marshal_put_u16(state->own_duplicates & 0xFFFF, h + 7);
    // Without the data flag the eight time bytes stay zero from the memset, although the header
    // keeps its 17 bytes.
    if (entry->header_length == COMM_DG_TIMESTAMP_HEADER_SIZE && (flags & COMMDG_FLAG_DATA))
        marshal_put_u64(send_time, h + 9);
    entry->flags = flags;
    if (flags & COMMDG_FLAG_DATA) {
        entry->data = const_cast<u8*>(data);
        entry->data_length = data_length;
    }
    entry->sequence = entry->window_sequence = sequence;
    ++state->datagrams_built;
}

bool reliable_datagram_partner_time(const comm_desc* comm, u64* time_us) {
    if (comm->clock_selection == COMM_CLOCK_EXTERNAL) {
        *time_us = datagram_clock_external_time();
        // An external clock that returns 0 counts as failed, while a 0 from the partner clock is
        // passed on as "no time" and leads to a delay of 0.
        return *time_us != 0;
    }
    *time_us = datagram_clock_partner_time(comm);
    return true;
}

// Tells two kinds of bad datagram apart. A length that does not fit the flags returns TVN_RC_OKAY
// with *usable false, and the caller drops it; a reserved flag or a clock problem returns a
// failure that ends the operation. On success entry->data points into payload, so it holds only
// until that buffer is received into again.
tvn_rc reliable_datagram_parse_header(comm_desc* comm, const u8* header, const u8* payload,
                                      u32 total, commdgwn_entry* entry, bool* usable,
                                      status_desc* status) {
    commdg_state* state = state_of(comm);
    *usable = false;
    std::memset(entry, 0, sizeof *entry);
    // Below 9 bytes not even the flags and counters are complete, so nothing of the header may be
    // read yet.
    if (total < COMM_DG_HEADER_SIZE) return TVN_RC_OKAY;
    u8 flags = header[4];
    if (flags & COMMDG_FLAG_RESERVED)
        return status_set(status, TVN_RC_COMM_FAILURE, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
    u32 header_length = reliable_datagram_header_length(comm);
    u32 data_length = total > header_length ? total - header_length : 0;
    if (total < header_length) {
        // A header-only datagram carries no send time: its first 9 bytes are the
        // whole header, so a release reaches a partner that uses timestamps.
        // What follows them lies in the header's room, not in the payload: it
        // is no data of the datagram.
        if (flags & COMMDG_FLAG_DATA) return TVN_RC_OKAY;
        // With timestamps in use, a 9-byte acknowledgement arrives where 17 header bytes are
        // expected; data_length is already 0, and the length drops to 9 so that only bytes that
        // arrived are copied.
        header_length = COMM_DG_HEADER_SIZE;
        payload = nullptr;
    }
    if ((flags & COMMDG_FLAG_DATA) && data_length == 0) return TVN_RC_OKAY;
    // A sleep announcement carries its duration in the first 4 payload bytes. Refusing shorter
    // ones here lets the receive loops read those bytes without a check of their own.
    if ((flags & (COMMDG_FLAG_DATA | COMMDG_FLAG_SLEEP)) == (COMMDG_FLAG_DATA | COMMDG_FLAG_SLEEP) &&
        data_length < 4)
        return TVN_RC_OKAY;
    entry->header_length = header_length;
    std::memcpy(entry->header_bytes, header, header_length);
    entry->sequence = marshal_get_u32(header);
    entry->flags = flags;
    entry->data = const_cast<u8*>(payload);
    entry->data_length = data_length;
    entry->window_sequence = entry->sequence;
    // With both flags set, the sequence field names what is being acknowledged, so it cannot place
    // the payload. The data goes to the first position of the receive window instead.
    if ((flags & (COMMDG_FLAG_ACK | COMMDG_FLAG_DATA)) == (COMMDG_FLAG_ACK | COMMDG_FLAG_DATA))
        entry->window_sequence = state->receive_window.first;
    if (header_length == COMM_DG_TIMESTAMP_HEADER_SIZE && (flags & COMMDG_FLAG_DATA)) {
        u64 t = 0;
        if (!reliable_datagram_partner_time(comm, &t) || datagram_clock_restarted(comm))
            return status_set(status, TVN_RC_COMM_FAILURE, MSG_CLOCK_FAILURE, SRC_ID, __LINE__, nullptr);
        if (flags & COMMDG_FLAG_CHECK_STAMP) {
            // The stamp occupies payload bytes 5 to 12, so 13 bytes must be there before it is
            // read. A stamp of 0 is reported as a clock failure.
            if (data_length < 13) return TVN_RC_OKAY;
            if (marshal_get_u64(payload + 5) == 0)
                return status_set(status, TVN_RC_COMM_FAILURE, MSG_CLOCK_FAILURE, SRC_ID, __LINE__, nullptr);
        }
        u64 s = marshal_get_u64(header + 9);
        // Microseconds are rounded to the nearest millisecond: a difference of 2600 gives 3100 /
        // 1000 = 3, one of 2400 gives 2. A send time at or after the partner's present time counts
        // as 0, because the unsigned subtraction would wrap.
        state->delay = (t == 0 || s >= t) ? 0 : saturate((t - s + 500) / 1000);
        state->delay_largest = std::max(state->delay_largest, state->delay);
        state->delay_smallest = std::min(state->delay_smallest, state->delay);
    }
    *usable = true;
    return TVN_RC_OKAY;
}

// Waits against a fixed deadline and parses what arrives, looping only over unusable datagrams.
// Running out of time is no error: it returns TVN_RC_OKAY with *arrived false, and the caller
// decides whether to resend, acknowledge or give up.
tvn_rc reliable_datagram_receive_one(comm_desc* comm, u8* header, u8* payload, u32 capacity,
                                     u32 timeout_ms, commdgwn_entry* entry, bool* arrived,
                                     status_desc* status) {
    using steady = std::chrono::steady_clock;
    *arrived = false;
    const u32 header_length = reliable_datagram_header_length(comm);
    const steady::time_point deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    u32 wait = timeout_ms;
    for (;;) {
        i32 received = 0;
        comm_receive_info info{};
        tvn_rc rc = comm->sock_ops.sock_receive(comm, header, header_length, payload, capacity, wait,
                                                &received, &info, status);
        if (rc != TVN_RC_OKAY) return rc;
        if (!info.arrived) return TVN_RC_OKAY;
        bool usable = false;
        rc = reliable_datagram_parse_header(comm, header, payload, info.total, entry, &usable, status);
        if (rc != TVN_RC_OKAY) return rc;
        if (usable) {
            *arrived = true;
            return TVN_RC_OKAY;
        }
        ++comm->dropped_malformed;
        // A dropped datagram does not restart the wait: a stream of them must
        // not keep retransmissions from happening.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        // Less than a full millisecond left is truncated to 0 and ends the wait. The test also
        // keeps a negative remainder from becoming a huge u32 wait.
        if (left <= 0) return TVN_RC_OKAY;
        wait = static_cast<u32>(left);
    }
}

// Releases the entries of the receive window that were delivered; entries
// received but not yet delivered stay until they are.
static void release_delivered(commdg_state* state) {
    commdgwn_desc* w = &state->receive_window;
    // The delivered entries are the first `taken` ones: with first 5 and taken 2, sequence 6 is
    // the last to release. With none taken the formula would name the sequence before the window,
    // hence the test.
    if (w->taken > 0) datagram_window_acknowledge(w, w->first + w->taken - 1);
}

// Acknowledges up to the given sequence with a header-only datagram that is not kept for
// resending; a lost one is made good when the partner resends. Unless the send is pending, it also
// releases the delivered receive entries, so pointers to such entries must not be used afterwards.
tvn_rc reliable_datagram_send_ack(comm_desc* comm, status_desc* status, u32 sequence) {
    commdgwn_entry ack{};
    reliable_datagram_build_header(comm, &ack, nullptr, 0, COMMDG_FLAG_ACK, sequence, 0);
    tvn_rc rc = comm->sock_ops.sock_send_parts(comm, ack.header_bytes, ack.header_length, nullptr, 0, status);
    if (rc != TVN_RC_PENDING) release_delivered(state_of(comm));
    return rc;
}

// Follows a partner's 16-bit counter across its overflow and ignores values from late datagrams.
// Below 49152 only a step forward of at most 16384 is taken, so with last 100 a value of 50 is
// ignored. In the top quarter a small value means a wrap: with last 65530, a value of 3 is within
// 16384 - 5 = 16379, so wraps grows by one and last becomes 3.
void reliable_datagram_extend_counter(u16 value, u16* last, u16* wraps) {
    u32 l = *last, v = value;
    if (l < 49152) {
        if (l < v && v <= l + 16384) *last = value;
    } else if (v > l) {
        *last = value;
    } else if (v <= 16384 - (65535 - l)) {
        ++*wraps;
        *last = value;
    }
}

// Applies one parsed datagram in a fixed order: close, flush, acknowledgement, counters, then
// data. A close sets the failure but does not return yet, so the other flags of the same datagram
// still take effect. Data is either stored in the receive window or counted as a duplicate and
// acknowledged again.
tvn_rc reliable_datagram_handle_datagram(comm_desc* comm, commdgwn_entry* entry, bool in_place,
                                         bool* stored_in_place, status_desc* status) {
    commdg_state* state = state_of(comm);
    *stored_in_place = false;
    tvn_rc rc = TVN_RC_OKAY;
    const u8 flags = entry->flags;
    // Data datagrams are counted further down, after they are stored, so that duplicates do not
    // count as accepted.
    if (!(flags & COMMDG_FLAG_DATA)) ++state->datagrams_accepted;
    if (flags & COMMDG_FLAG_CLOSE) {
        state->partner_closed = 1;
        rc = status_set(status, TVN_RC_COMM_FAILURE, MSG_PARTNER_CLOSED, SRC_ID, __LINE__, "%m",
                        comm_protocol_name_message(comm_get_protocol(comm)));
    }
    if (flags & COMMDG_FLAG_FLUSH) {
        state->flush_received = 1;
        // The flush takes its place in the receive window without payload, as entry->data points
        // into a buffer that will be reused. The result of the insert is not needed: a resent
        // flush must be acknowledged again in either case.
        commdgwn_entry flush = *entry;
        flush.data = nullptr;
        flush.data_length = 0;
        flush.ownership = 0;
        datagram_window_insert(&state->receive_window, &flush);
        tvn_rc ack = reliable_datagram_send_ack(comm, status, state->receive_window.last);
        // A failure from the close flag takes precedence over the result of the acknowledgement.
        if (rc == TVN_RC_OKAY) rc = ack;
    }
    if (flags & COMMDG_FLAG_ACK) {
        apply_timers(state);
        // Only a result of 1 restarts the count of rounds; after any other result the rounds go on
        // adding up towards the retry limit.
        if (datagram_window_acknowledge(&state->send_window, entry->sequence) == 1)
            state->retransmission_rounds = 0;
        // Computed again because the acknowledgement sent for a flush above may have released
        // delivered entries since the header was parsed.
        if (flags & COMMDG_FLAG_DATA) entry->window_sequence = state->receive_window.first;
    }
    reliable_datagram_extend_counter(marshal_get_u16(entry->header_bytes + 5),
                                     &state->partner_retransmissions_last, &state->partner_retransmissions_wraps);
    reliable_datagram_extend_counter(marshal_get_u16(entry->header_bytes + 7),
                                     &state->partner_duplicates_last, &state->partner_duplicates_wraps);
    if (!(flags & COMMDG_FLAG_DATA)) return rc;

    commdgwn_desc* rw = &state->receive_window;
    bool stored = false;
    // The window copy starts without a data pointer, so it can never keep one into the receive
    // buffer; a payload is attached only after it has been copied.
    commdgwn_entry held = *entry;
    held.ownership = COMMDGWN_OWN_UNCOPIED;
    held.data = nullptr;
    // The containment test must come first: it makes the unsigned difference a valid index into
    // entries.
    if (datagram_window_contains(rw, entry->window_sequence) &&
        !rw->entries[entry->window_sequence - rw->first].occupied) {
        u32 index = entry->window_sequence - rw->first;
        // The payload can stay in the caller's buffer only if it is the next to deliver. With
        // first 10 and one entry taken, sequence 11 has index 1 and stays; sequence 12 would be
        // overwritten by the next receive and has to be copied.
        bool next_here = in_place && index == rw->taken;
        bool checks = comm->running_code != nullptr && comm->running_code->has_flagged_receive;
        // If none of these conditions holds, only the length is kept, and a later delivery reports
        // that length without writing to the buffer. Sleep announcements are copied because their
        // duration is still to be read.
        bool content_matters = !comm->local_bind_flag || checks ||
                               (flags & COMMDG_FLAG_SLEEP) || state->keep_payloads;
        if (!next_here && content_matters) {
            held.data = static_cast<u8*>(memory_alloc(entry->data_length, SRC_ID, __LINE__));
            if (held.data == nullptr)
                return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
            std::memcpy(held.data, entry->data, entry->data_length);
            held.ownership = COMMDGWN_OWN_COPY;
        }
        stored = datagram_window_insert(rw, &held);
        // A refused insert leaves the copy with this function, so it has to be released here.
        if (!stored) datagram_window_clear_entry(&held);
        *stored_in_place = stored && next_here;
    }
    // The place is taken or outside the window. The partner may be resending because our
    // acknowledgement was lost, so it is sent again; if that send is pending, the datagram still
    // counts as handled.
    if (!stored) {
        ++state->own_duplicates;
        tvn_rc ack = reliable_datagram_send_ack(comm, status, rw->last);
        return rc != TVN_RC_OKAY ? rc : (ack == TVN_RC_PENDING ? TVN_RC_OKAY : ack);
    }
    if (datagram_window_held(&state->send_window) > 0) {
        // New data from the partner answers everything we sent (request-response).
        datagram_window_acknowledge(&state->send_window, state->send_window.last);
        if (!(flags & COMMDG_FLAG_SLEEP)) state->retransmission_rounds = 0;
    }
    apply_timers(state);
    ++state->datagrams_accepted;
    return rc;
}

// Resends everything in the send window, oldest position first, as one round. With a retry limit
// of 3, three rounds are sent and the fourth call fails. An empty window also uses up a round,
// which bounds waits in which only the partner has something to send.
tvn_rc reliable_datagram_retransmit(comm_desc* comm, status_desc* status) {
    commdg_state* state = state_of(comm);
    if (state->retransmission_rounds >= reliable_datagram_retry(state)) {
        status_set(status, TVN_RC_COMM_FAILURE, MSG_RETRANSMIT_LIMIT, SRC_ID, __LINE__, "%d",
                   reliable_datagram_give_up_ms(state));
        return TVN_RC_ERROR;
    }
    tvn_rc rc = TVN_RC_OKAY;
    for (commdgwn_entry* e = datagram_window_first(&state->send_window); e != nullptr;
         e = datagram_window_next(&state->send_window)) {
        ++state->own_retransmissions;
        // The stored header keeps its sequence and flags, but its counters date from the previous
        // send and are refreshed before each resend.
        marshal_put_u16(state->own_retransmissions & 0xFFFF, e->header_bytes + 5);
        marshal_put_u16(state->own_duplicates & 0xFFFF, e->header_bytes + 7);
        if ((e->flags & COMMDG_FLAG_SLEEP) && e->data != nullptr && e->data_length >= 4) {
            // A resent announcement must name the time still left, not the original duration: 5000
            // ms announced and 1200 elapsed gives 3800. It stops at 0, and wait_time follows it so
            // that the wait for the acknowledgement ends with the sleep.
            u32 elapsed = state->sleep_timer != nullptr ? timer_elapsed_ms(state->sleep_timer) : 0;
            u32 remaining = state->sleep_duration > elapsed ? state->sleep_duration - elapsed : 0;
            state->wait_time = remaining;
            marshal_put_u32(remaining, e->data);
        }
        rc = comm->sock_ops.sock_send_parts(comm, e->header_bytes, e->header_length, e->data,
                                            e->data_length, status);
        if (rc != TVN_RC_OKAY) break;
    }
    // A pending send breaks off the round without counting it and is reported as success, so the
    // next time-out starts again with the first entry.
    if (rc != TVN_RC_PENDING) ++state->retransmission_rounds;
    return rc == TVN_RC_PENDING ? TVN_RC_OKAY : rc;
}

// Sends parts[0] as one datagram and keeps it for resending. It may block while the send window is
// full, and it returns after the send without waiting for the acknowledgement.
tvn_rc reliable_datagram_send_data(comm_desc* comm, const comm_vector_part* parts, u32 count,
                                   status_desc* status) {
    commdg_state* state = state_of(comm);
    state->last_op_was_receive = 0;
    if (count == 0 || parts[0].length == 0) {
        SOFT_ASSERT(count != 0 && parts[0].length != 0);
        return TVN_RC_OKAY;
    }
    // New data answers what the partner sent before, just as its data answers ours, so delivered
    // entries need no separate acknowledgement.
    if (datagram_window_held(&state->receive_window) > 0) release_delivered(state);
    const u32 length = parts[0].length;
    // Always reserves the 17-byte header, even when 9 bytes are used: a max_datagram of 1400
    // allows 1383 bytes. A maximum of 17 or less gives 0 rather than an unsigned wrap.
    const u32 limit = comm->max_datagram > COMM_DG_TIMESTAMP_HEADER_SIZE
                          ? comm->max_datagram - COMM_DG_TIMESTAMP_HEADER_SIZE
                          : 0;
    if (length > limit)
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_TRANSFER_TOO_LARGE, SRC_ID, __LINE__,
                          "%lu %m %lu", length, comm_protocol_name_message(comm_get_protocol(comm)), limit);
    const u8* data = static_cast<const u8*>(parts[0].pointer);
    commdgwn_desc* sw = &state->send_window;
    // Handles incoming datagrams, with resends on silence, until one of them frees a slot or the
    // wait fails.
    while (sw->free_slots == 0) {
        tvn_rc rc = reliable_datagram_process_incoming(comm, COMMDG_WAIT_SLOT, status);
        if (rc != TVN_RC_OKAY) return rc;
    }
    commdgwn_entry entry{};
    u8 flags = COMMDG_FLAG_DATA | (state->wait_mode == COMMDG_MODE_SLEEPING ? COMMDG_FLAG_SLEEP : 0);
    reliable_datagram_build_header(comm, &entry, data, length, flags, sw->last + 1, 0);
    // The window refers to the caller's memory, which therefore must stay unchanged until the
    // datagram is acknowledged; otherwise the copy below replaces it.
    entry.ownership = COMMDGWN_OWN_CALLER;
    if (!comm->send_buffers_stable) {
        // A resend must not read a buffer the caller has reused since.
        entry.data = static_cast<u8*>(memory_alloc(length, SRC_ID, __LINE__));
        if (entry.data == nullptr)
            return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
        std::memcpy(entry.data, data, length);
        entry.ownership = COMMDGWN_OWN_COPY;
    }
    // Stored before it is sent, so that a datagram lost on the way can be resent. If the insert is
    // refused, the copy is released here.
    if (!datagram_window_insert(sw, &entry)) {
        datagram_window_clear_entry(&entry);
        return status_set(status, TVN_RC_ERROR, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
    }
    return comm->sock_ops.sock_send_parts(comm, entry.header_bytes, entry.header_length, entry.data,
                                          length, status);
}

// Tells process_incoming when its wait is over. A sleeper stops waiting for the acknowledgement
// once no sleep time is left, and an unknown kind ends the wait at once instead of looping.
static bool wait_done(const commdg_state* state, u32 kind) {
    const commdgwn_desc* sw = &state->send_window;
    switch (kind) {
    case COMMDG_WAIT_SLOT: return sw->free_slots > 0;
    case COMMDG_WAIT_ALL_ACKED: return datagram_window_held(sw) == 0;
    case COMMDG_WAIT_SLEEP_ACKED: return state->wait_time == 0 || datagram_window_held(sw) == 0;
    case COMMDG_WAIT_FLUSH: return state->flush_received != 0;
    default: return true;
    }
}

// The duration comes from the partner's datagram, so it is capped before it is used as a wait.
static void enter_partner_sleep(commdg_state* state, u32 announced) {
    state->wait_mode = COMMDG_MODE_PARTNER_SLEEPING;
    state->wait_time = std::min(announced, COMMDG_MAX_PARTNER_SLEEP_MS);
    state->last_op_was_receive = 1;
}

static u8* engine_buffer(comm_desc* comm, u32* capacity) {
    // The connection's own buffer, from byte 17 on (room for any header).
    if (comm->datagram_buffer == nullptr || comm->datagram_buffer_size <= COMM_DG_TIMESTAMP_HEADER_SIZE) {
        *capacity = 0;
        return nullptr;
    }
    *capacity = comm->datagram_buffer_size - COMM_DG_TIMESTAMP_HEADER_SIZE;
    // The largest payload is the datagram less the short header: with max_datagram 1400 and a
    // buffer of 1500, the 1483 bytes after the header room are cut to 1391.
    u32 limit = comm->max_datagram > COMM_DG_TIMESTAMP_HEADER_SIZE ? comm->max_datagram - COMM_DG_HEADER_SIZE : 1;
    if (*capacity > limit) *capacity = limit;
    return comm->datagram_buffer + COMM_DG_TIMESTAMP_HEADER_SIZE;
}

// Receives into the connection's own buffer until wait_done holds. Silence ends a partner's sleep
// or triggers a resend round, so the retry limit bounds the wait; data that arrives meanwhile is
// held in the window for a later receive_data.
tvn_rc reliable_datagram_process_incoming(comm_desc* comm, u32 wait_kind, status_desc* status) {
    commdg_state* state = state_of(comm);
    tvn_rc rc = TVN_RC_OKAY;
    u32 capacity = 0;
    u8* buffer = engine_buffer(comm, &capacity);
    if (buffer == nullptr)
        return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    while (!wait_done(state, wait_kind)) {
        u32 rto = reliable_datagram_rto(state);
        // Normal waits last one time-out. Our own sleep shortens the wait to the time left, while
        // a sleeping partner gets its whole announced time before any resend.
        u32 timeout = state->wait_mode == COMMDG_MODE_NORMAL     ? rto
                      : state->wait_mode == COMMDG_MODE_SLEEPING ? std::min(rto, state->wait_time)
                                                                 : state->wait_time;
        u8 header[COMM_DG_TIMESTAMP_HEADER_SIZE];
        commdgwn_entry entry{};
        bool arrived = false;
        rc = reliable_datagram_receive_one(comm, header, buffer, capacity, timeout, &entry, &arrived, status);
        if (rc != TVN_RC_OKAY) break;
        if (!arrived) {
            if (state->wait_mode == COMMDG_MODE_PARTNER_SLEEPING) {
                state->wait_mode = COMMDG_MODE_NORMAL;  // the partner's sleep is over
                state->wait_time = 0;
                continue;
            }
            rc = reliable_datagram_retransmit(comm, status);
            if (rc != TVN_RC_OKAY) break;
            continue;
        }
        bool in_place = false;
        // Passed as not in place: the next receive reuses this buffer, so payloads that matter
        // must be copied.
        rc = reliable_datagram_handle_datagram(comm, &entry, false, &in_place, status);
        if (rc != TVN_RC_OKAY) break;
        if ((entry.flags & COMMDG_FLAG_SLEEP) && (entry.flags & COMMDG_FLAG_DATA)) {
            u32 announced = marshal_get_u32(entry.data);
            tvn_rc ack = reliable_datagram_send_ack(comm, status, state->receive_window.last);
            // While the acknowledgement is pending, the partner is not yet treated as sleeping.
            if (ack != TVN_RC_PENDING) enter_partner_sleep(state, announced);
        }
    }
    // A real failure ends any sleep state, so that later calls do not wait on it; a pending result
    // keeps it.
    if (rc != TVN_RC_OKAY && rc != TVN_RC_PENDING) {
        state->wait_mode = COMMDG_MODE_NORMAL;
        state->wait_time = 0;
    }
    return rc;
}

// Entries such as a flush occupy the window but carry no data for the caller.
static bool deliverable(commdgwn_desc* w) {
    commdgwn_entry* e = datagram_window_next_to_deliver(w);
    return e != nullptr && (e->flags & COMMDG_FLAG_DATA);
}

// Delivers the next datagram in sequence, receiving straight into the caller's buffer. Each pass
// picks one timer from the state of both windows and acts on it only if nothing usable arrives. A
// sleep announcement is consumed here and yields *received 0.
tvn_rc reliable_datagram_receive_data(comm_desc* comm, u8* buffer, u32 buffer_size, u32 bytes_wanted,
                                      u32* received, status_desc* status) {
    (void)bytes_wanted;
    commdg_state* state = state_of(comm);
    commdgwn_desc* rw = &state->receive_window;
    *received = 0;
    bool in_place = false;
    tvn_rc rc = TVN_RC_OKAY;
    // Silence while datagrams wait behind a gap: the delayed acknowledgements
    // go on, but a partner that is gone for good must not keep us here for
    // ever, so the silence is bounded as an empty window's wait is.
    u64 silent_ms = 0;
    while (!deliverable(rw)) {
        // A full window would reject the very datagram being waited for; the acknowledgement
        // releases delivered entries and makes room.
        if (rw->free_slots == 0) {
            rc = reliable_datagram_send_ack(comm, status, rw->last);
            if (rc != TVN_RC_OKAY && rc != TVN_RC_PENDING) return rc;
        }
        const u32 rto = reliable_datagram_rto(state);
        enum { RETRANSMIT, GIVE_UP, DELAYED_ACK, SLEEP } kind;
        u32 timeout;
        // The order decides which timer rules: a sleep pauses everything else, then unanswered
        // sends are resent, then an idle window waits until giving up. With a time-out of 1000 and
        // 10 retries that last wait is 10 * 1001 = 10010 ms, subject to the cap in saturate.
        if (state->wait_mode != COMMDG_MODE_NORMAL) {
            kind = SLEEP;
            timeout = state->wait_time;
        } else if (datagram_window_held(&state->send_window) > 0) {
            kind = RETRANSMIT;
            timeout = rto;
        } else if (datagram_window_held(rw) == 0 || rw->last == rw->base) {
            kind = GIVE_UP;
            timeout = saturate(u64{reliable_datagram_retry(state)} * (u64{rto} + 1));
        } else {
            kind = DELAYED_ACK;
            // Half a time-out, so that the acknowledgement is out before a partner with the same
            // time-out resends.
            timeout = rto / 2;
        }
        u8 header[COMM_DG_TIMESTAMP_HEADER_SIZE];
        commdgwn_entry entry{};
        bool arrived = false;
        rc = reliable_datagram_receive_one(comm, header, buffer, buffer_size, timeout, &entry, &arrived, status);
        if (rc != TVN_RC_OKAY) return rc;
        if (arrived) {
            silent_ms = 0;
            rc = reliable_datagram_handle_datagram(comm, &entry, true, &in_place, status);
            if (rc != TVN_RC_OKAY) return rc;
            continue;
        }
        if (kind == DELAYED_ACK) {
            silent_ms += timeout;
            // With a time-out of 1000 and 10 retries each silent wait adds 500 ms; after 20 waits
            // 10000 is still below 10010, and the 21st turns into giving up.
            if (silent_ms >= u64{reliable_datagram_retry(state)} * (u64{rto} + 1)) kind = GIVE_UP;
        }
        switch (kind) {
        case SLEEP:
            // The end of the sleep sends nothing by itself; the next pass chooses a timer for
            // normal operation.
            state->wait_mode = COMMDG_MODE_NORMAL;
            state->wait_time = 0;
            break;
        case DELAYED_ACK:
            rc = reliable_datagram_send_ack(comm, status, rw->last);
            if (rc != TVN_RC_OKAY && rc != TVN_RC_PENDING) return rc;
            break;
        case RETRANSMIT:
            rc = reliable_datagram_retransmit(comm, status);
            if (rc != TVN_RC_OKAY) return rc;
            break;
        case GIVE_UP:
            status_set(status, TVN_RC_COMM_FAILURE, MSG_RECEIVE_TIMEOUT, SRC_ID, __LINE__, "%d",
                       reliable_datagram_give_up_ms(state));
            return TVN_RC_ERROR;
        }
    }
    // Only the datagram just received into the caller's buffer lies there; an
    // earlier one held in the window is copied in, if its content was kept.
    commdgwn_entry* next = datagram_window_next_to_deliver(rw);
    // An entry held without its content also has no data pointer, so the entry alone does not tell
    // the cases apart; in_place is needed as well.
    const bool here = in_place && next->ownership == COMMDGWN_OWN_UNCOPIED && next->data == nullptr &&
                      next->taken_mark == 0;
    // Checked before the entry is taken, so a datagram that is too long stays undelivered in the
    // window.
    if (!here && next->data_length > buffer_size)
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_TRANSFER_TOO_LARGE, SRC_ID, __LINE__, "%lu %m %lu",
                          next->data_length, comm_protocol_name_message(comm_get_protocol(comm)), buffer_size);
    const commdgwn_entry* e = datagram_window_take_next(rw);
    u32 length = e->data_length;
    if (!here && e->data != nullptr) std::memcpy(buffer, e->data, length);
    if (e->flags & COMMDG_FLAG_SLEEP) {
        // The duration must be read before the acknowledgement, which may release the entry just
        // taken.
        u32 announced = marshal_get_u32(here ? buffer : e->data != nullptr ? e->data : buffer);
        rc = reliable_datagram_send_ack(comm, status, rw->last);
        enter_partner_sleep(state, announced);
        length = 0;
    } else {
        state->wait_mode = COMMDG_MODE_NORMAL;
        state->wait_time = 0;
    }
    if (rc == TVN_RC_PENDING) length = 0;
    *received = length;
    return rc;
}

// Sends the close three times because nobody acknowledges it and it is not kept in the send
// window. Nothing is sent once the partner has closed. The separate status leaves the caller's
// error untouched, and the result is that of the last send.
tvn_rc reliable_datagram_send_close(comm_desc* comm) {
    commdg_state* state = state_of(comm);
    if (state == nullptr || state->partner_closed) return TVN_RC_OKAY;
    // If nothing was ever built and no partner is connected, a missing partner or program name
    // means there is nobody to tell.
    if (!comm->apiinfo.connected_to_partner && state->datagrams_built == 0 &&
        (comm->contact->partner[0] == '\0' || comm->contact->server_program[0] == '\0'))
        return TVN_RC_OKAY;
    status_desc* own = status_create();
    if (own == nullptr) return TVN_RC_NO_MEMORY;
    status_set_location(own, STATUS_LOCATION_CLIENT);
    tvn_rc rc = TVN_RC_OKAY;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        commdgwn_entry close{};
        reliable_datagram_build_header(comm, &close, nullptr, 0, COMMDG_FLAG_CLOSE, state->send_window.last + 1, 0);
        comm_vector_part part{close.header_bytes, close.header_length};
        rc = comm->sock_ops.sock_send_vector(comm, &part, 1, own);
    }
    status_destroy(own);
    return rc;
}

// Stays after a normal end to answer a partner that is still resending its flush. Datagrams other
// than close and flush are ignored but use up a round, and silence ends the wait successfully.
tvn_rc reliable_datagram_linger(comm_desc* comm, status_desc* status) {
    commdg_state* state = state_of(comm);
    u32 capacity = 0;
    u8* buffer = engine_buffer(comm, &capacity);
    if (buffer == nullptr) return TVN_RC_OKAY;
    // Bounded: a partner that never stops resending cannot keep us here.
    for (u32 round = 0; round < reliable_datagram_retry(state); ++round) {
        u8 header[COMM_DG_TIMESTAMP_HEADER_SIZE];
        commdgwn_entry entry{};
        bool arrived = false;
        // The partner resends its flush one time-out after its last send. One
        // time-out of silence would race that resend (a thread late by a
        // quarter of it, or one lost resend, and we are gone while the partner
        // resends until its retry limit fails it): wait out one lost resend,
        // and a quarter more for the one-way delay and a late thread.
        const u64 rto = reliable_datagram_rto(state);
        // For a time-out of 1000 ms this is 2250 ms. It is computed in 64 bits and capped when
        // passed on as the wait.
        const u64 silence = 2 * rto + rto / 4;
        tvn_rc rc = reliable_datagram_receive_one(comm, header, buffer, capacity,
                                                  static_cast<u32>(std::min<u64>(silence, COMM_MAX_WAIT_MS)),
                                                  &entry, &arrived, status);
        if (rc != TVN_RC_OKAY || !arrived) return rc;
        if (entry.flags & COMMDG_FLAG_CLOSE) return TVN_RC_OKAY;
        if (entry.flags & COMMDG_FLAG_FLUSH) {
            // The partner did not hear our acknowledgement of its flush.
            rc = reliable_datagram_send_ack(comm, status, entry.sequence);
            if (rc != TVN_RC_OKAY && rc != TVN_RC_PENDING) return rc;
        }
    }
    return TVN_RC_OKAY;
}

tvn_rc reliable_datagram_sleep(comm_desc* comm, u32 ms, status_desc* status) {
    using steady = std::chrono::steady_clock;
    const steady::time_point end = steady::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Tested before the remaining time, so a stop is reported even for a sleep of 0 ms. Slices
        // of at most 50 ms bound how long a stop goes unnoticed, apart from scheduling delays.
        if (comm->stop_byte.load() != 0)
            return status_set(status, TVN_RC_STOP_REQUESTED, MSG_RUNTST_STOP_REQUESTED, SRC_ID, __LINE__, nullptr);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now()).count();
        if (left <= 0) return TVN_RC_OKAY;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 50)));
    }
}
