// Datagram connection operations: set-up and tear-down, opening and closing,
// send and receive entries, the record reader, confirmations, the end-of-script
// flush, the sleep, timer words, windows and statistics. See datagram.h.
#include "comm/datagram.h"
#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include "comm/datagram_state.h"
#include "comm/datagram_stream.h"
#include "comm/reliable_datagram.h"
#include "comm/rtp_header.h"
#include "comm/socket.h"
#include "foundation/marshal.h"
#include "foundation/memory.h"
#include "foundation/soft_assert.h"
#include "foundation/timer.h"

static const char SRC_ID[] = "datagram.cpp r2";

namespace {
// Off until datagram_set_offered turns it on; atomic, so one thread can set up a connection while
// another changes it.
std::atomic<bool> g_offered{false};

commdg_state* state_of(comm_desc* comm) { return comm->dg_state; }
bool streaming(const comm_desc* comm) { return comm->streaming_mode != STREAM_NONE; }
bool is_rtp(const comm_desc* comm) {
    u8 p = comm_get_protocol(comm);
    return p == PROTOCOL_RTP || p == PROTOCOL_RTP6;
}

// Collects the addresses this connection's partner may send from. Results are ignored: a text that
// is not dotted IPv4, such as a host name, adds nothing and does not stop the set-up.
void trust_partner_texts(comm_desc* comm, const comm_desc* control) {
    datagram_trust_address(comm, comm->contact->partner);
    if (comm->contact->alt_valid) datagram_trust_address(comm, comm->contact->alt_partner);
    if (control != nullptr) datagram_trust_address(comm, control->contact->partner);
}

void mark_connected(comm_desc* comm) {
    comm->connected = bTRUE;
    comm->connect_state = COMM_CONNECT_DONE;
}

// Needs the state made by datagram_init. Prepares the socket for the streaming mode and marks the
// connection connected only when the checked steps succeeded.
tvn_rc dg_connect(comm_desc* comm, status_desc* status) {
    commdg_state* state = state_of(comm);
    tvn_rc rc = TVN_RC_OKAY;
    trust_partner_texts(comm, nullptr);
    // dg_listen sets socket_opened too, so a socket it has bound is kept rather than opened a
    // second time.
    if (!state->socket_opened) {
        rc = comm->sock_ops.sock_open(comm, status);
        if (rc != TVN_RC_OKAY) return rc;
        state->socket_opened = 1;
    }
    (void)comm_apply_options(comm, status);  // its result is not used
    // Multicast starts again on a fresh socket: open, choose the interface, join the group, then
    // set the TTL and the option. A failed open, join or TTL step skips the rest; the results of
    // the interface and option steps are not used.
    if (comm->streaming_mode == STREAM_MULTICAST) {
        comm->sock_ops.sock_close_datagram(comm);
        rc = comm->sock_ops.sock_open(comm, status);
        if (rc == TVN_RC_OKAY) {
            comm->sock_ops.sock_set_multicast_interface(comm, status);
            rc = comm->sock_ops.sock_join_group(comm, 2, status);
        }
        if (rc == TVN_RC_OKAY)
            rc = comm->sock_ops.sock_set_ttl(comm, static_cast<int>(state->effective[COMMDG_TIMER_TTL]), status);
        if (rc == TVN_RC_OKAY) comm->sock_ops.sock_set_multicast_option(comm, 0, status);
    } else if (comm->qos_mode == 3 || comm->qos_mode == 4) {
        rc = comm->sock_ops.sock_set_tos(comm, comm->streaming_mode == STREAM_UNICAST ? 2 : 1, status);
    }
    if (rc == TVN_RC_OKAY) mark_connected(comm);
    return rc;
}

// Outside multicast this opens and binds nothing itself; the port is bound by an earlier step such
// as dg_listen. A failed bind or join leaves the connection unconnected.
tvn_rc dg_accept(comm_desc* comm, status_desc* status) {
    tvn_rc rc = TVN_RC_OKAY;
    trust_partner_texts(comm, nullptr);
    if (comm->streaming_mode == STREAM_MULTICAST) {
        rc = comm->sock_ops.sock_bind_multicast(comm, status);
        if (rc == TVN_RC_OKAY) rc = comm->sock_ops.sock_join_group(comm, 3, status);
    } else if (comm->qos_mode == 3 || comm->qos_mode == 4) {
        rc = comm->sock_ops.sock_set_tos(comm, comm->streaming_mode == STREAM_UNICAST ? 3 : 1, status);
    }
    (void)comm_apply_options(comm, status);  // its result is not used
    if (rc == TVN_RC_OKAY) mark_connected(comm);
    return rc;
}

// Only the flag changes. The socket and the state stay until dg_term, so dg_close can still use
// them afterwards.
tvn_rc dg_disconnect(comm_desc* comm, status_desc*) {
    comm->connected = bFALSE;
    return TVN_RC_OKAY;
}

void dg_close(comm_desc* comm) {
    // Without a state, as after a failed set-up, there is nothing to close and only the flags
    // change. RTP takes the stream close even when its streaming mode is STREAM_NONE.
    if (state_of(comm) != nullptr) {
        if (comm->streaming_mode == STREAM_NONE && !is_rtp(comm))
            reliable_datagram_send_close(comm);
        else
            datagram_stream_close(comm);
    }
    comm->connected = bFALSE;
    comm->connect_state = COMM_CONNECT_CLOSED;
}

// Raises the flag and nothing more; unlike datagram_request_stop it does not write to wake_fd, so
// it does not itself wake a waiting thread.
comm_desc* dg_cancel(comm_desc* comm) {
    comm->cancel_requested = 1;
    return comm;
}

tvn_rc send_one(comm_desc* comm, const u8* data, u32 length, status_desc* status) {
    comm_vector_part part{data, length};
    return streaming(comm) ? datagram_stream_send(comm, &part, 1, status)
                           : reliable_datagram_send_data(comm, &part, 1, status);
}

// Cuts the buffer into datagrams of datagram_size bytes: 3000 bytes at 1400 go out as 1400, 1400
// and 200. A datagram_size of 0 sends everything as one piece, and length 0 sends nothing. The
// first result other than TVN_RC_OKAY ends the loop, with the earlier pieces already handed over.
tvn_rc dg_send(comm_desc* comm, u32 length, const void* buffer, u32, status_desc* status) {
    const u8* p = static_cast<const u8*>(buffer);
    u32 unit = comm->datagram_size != 0 ? comm->datagram_size : length;
    tvn_rc rc = TVN_RC_OKAY;
    while (length > 0 && rc == TVN_RC_OKAY) {
        u32 piece = std::min(length, unit);
        rc = send_one(comm, p, piece, status);
        p += piece;
        length -= piece;
    }
    return rc;
}

// Passes all parts on in one call; datagram_size does not split them as it does in dg_send.
tvn_rc dg_send_vector(comm_desc* comm, const comm_vector_part* parts, u32 count, status_desc* status) {
    return streaming(comm) ? datagram_stream_send(comm, parts, count, status)
                           : reliable_datagram_send_data(comm, parts, count, status);
}

// The room one delivery may take in a caller's buffer of `asked` bytes.
u32 receive_room(const comm_desc* comm, u32 asked) {
    u32 room = comm->largest_buffer != 0 ? comm->largest_buffer : asked;
    // A max_datagram no larger than the header leaves 0 bytes instead of letting the unsigned
    // subtraction wrap to a huge room.
    u32 limit = comm->max_datagram > COMM_DG_HEADER_SIZE ? comm->max_datagram - COMM_DG_HEADER_SIZE : 0;
    return std::min(room, limit);
}

// wanted matters to the reliable protocol only; a stream delivery is bounded by room alone.
tvn_rc receive_one(comm_desc* comm, u8* buffer, u32 room, u32 wanted, u32* received, status_desc* status) {
    return streaming(comm) ? datagram_stream_receive(comm, buffer, room, received, status)
                           : reliable_datagram_receive_data(comm, buffer, room, wanted, received, status);
}

// Makes one receive call and does not loop to fill the buffer, so the caller must look at
// received. The two unnamed u8 arguments have no effect here.
tvn_rc dg_receive(comm_desc* comm, u32 bytes, void* buffer, u8, u32* received, u8, status_desc* status) {
    // dg_flush reads this to decide whether this side ended the script as receiver or as sender.
    state_of(comm)->last_op_was_receive = 1;
    *received = 0;
    // A largest_buffer of 0 means no limit, so the check applies only when one is set.
    if (comm->largest_buffer != 0 && bytes > comm->largest_buffer)
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_TRANSFER_TOO_LARGE, SRC_ID, __LINE__, "%lu %m %lu", bytes,
                          comm_protocol_name_message(comm_get_protocol(comm)), comm->largest_buffer);
    return receive_one(comm, static_cast<u8*>(buffer), receive_room(comm, bytes), bytes, received, status);
}

tvn_rc dg_set_receive_window(comm_desc* comm, u32 datagram_size);

// Takes the caller's line so that the status tells which of the record checks failed.
tvn_rc malformed(status_desc* status, u32 line) {
    return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, line, nullptr);
}

// Builds one record from as many deliveries as it needs. The first two bytes state the total
// length, themselves included: with a total of 300, pieces of 200 and 100 complete it. On failure
// the caller's buffer may already hold part of the record.
tvn_rc dg_receive_record(comm_desc* comm, void* buffer, u32 buffer_size, u32* returned_length,
                         status_desc* status) {
    *returned_length = 0;
    state_of(comm)->last_op_was_receive = 1;
    // Sizes the receive window for this buffer before the first piece is awaited; streaming
    // connections are left as they are.
    dg_set_receive_window(comm, buffer_size);
    // Pieces land in the connection's own datagram_buffer, behind room for the longest header. A
    // buffer no larger than that header has no payload space, and the subtraction below would give
    // 0 or wrap.
    if (comm->datagram_buffer == nullptr || comm->datagram_buffer_size <= COMM_DG_TIMESTAMP_HEADER_SIZE)
        return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    u8* piece = comm->datagram_buffer + COMM_DG_TIMESTAMP_HEADER_SIZE;
    u32 room = std::min(comm->datagram_buffer_size - COMM_DG_TIMESTAMP_HEADER_SIZE,
                        comm->max_datagram > COMM_DG_TIMESTAMP_HEADER_SIZE
                            ? comm->max_datagram - COMM_DG_TIMESTAMP_HEADER_SIZE : 0);
    u8* out = static_cast<u8*>(buffer);
    u32 filled = 0, total = 0;
    bool first = true;
    // Record bytes always matter: pieces that arrive early keep their payload.
    struct keep_guard {
        commdg_state* s;
        // Runs on every return path, so the setting cannot outlast this call and affect later
        // receives.
        ~keep_guard() { s->keep_payloads = 0; }
    } keep{state_of(comm)};
    keep.s->keep_payloads = 1;
    // total is unknown until the first piece, so first forces one delivery while filled and total
    // are both 0.
    while (first || filled < total) {
        u32 got = 0;
        tvn_rc rc = receive_one(comm, piece, room, room, &got, status);
        if (rc != TVN_RC_OKAY) return rc;
        if (got == 0) continue;  // a sleep announcement carries no record bytes
        if (first) {
            // The length field must have arrived whole in the first piece before it is read.
            if (got < 2) return malformed(status, __LINE__);
            total = marshal_get_u16(piece);
            // The upper bound keeps the copies inside the caller's buffer. A total below 2 could
            // not even count its own length field.
            if (total > buffer_size || total < 2) return malformed(status, __LINE__);
            // In service mode every datagram is a record of its own, from any
            // sender: one that claims more than it carries is refused rather
            // than completed with the next sender's bytes.
            if (comm->streaming_mode == STREAM_SERVICE && (total < 3 || total != got))
                return malformed(status, __LINE__);
            *returned_length = total;
            first = false;
        }
        // A payload past the stated total would write beyond the record.
        if (got > total - filled) return malformed(status, __LINE__);
        // Stays in bounds because filled + got is at most total, and total is at most buffer_size.
        // With total 10 and filled 6, a piece of 5 has been refused above.
        std::memcpy(out + filled, piece, got);
        filled += got;
    }
    return TVN_RC_OKAY;
}

// Stands in for slots that have nothing to do for datagrams but must still be callable.
tvn_rc dg_zero(comm_desc*, status_desc*) { return TVN_RC_OKAY; }

// On a reliable connection the confirmation is the partner's acknowledgement of what was sent, so
// no confirmation byte is read. Streaming connections succeed at once.
tvn_rc dg_receive_confirm(comm_desc* comm, status_desc* status) {
    if (streaming(comm)) return TVN_RC_OKAY;
    return reliable_datagram_process_incoming(comm, COMMDG_WAIT_ALL_ACKED, status);
}

// The counterpart of dg_receive_confirm: acknowledging the receive window's last sequence number
// serves as the confirmation.
tvn_rc dg_send_confirm(comm_desc* comm, status_desc* status) {
    if (streaming(comm)) return TVN_RC_OKAY;
    return reliable_datagram_send_ack(comm, status, state_of(comm)->receive_window.last);
}

// Also run by datagram_init on a new state. Without a state it succeeds and does nothing.
tvn_rc dg_reset_statistics(comm_desc* comm) {
    commdg_state* s = state_of(comm);
    if (s == nullptr) return TVN_RC_OKAY;
    s->datagrams_built = s->datagrams_accepted = s->own_retransmissions = s->own_duplicates = 0;
    s->partner_retransmissions_last = s->partner_retransmissions_wraps = 0;
    s->partner_duplicates_last = s->partner_duplicates_wraps = 0;
    s->lost = s->out_of_order = s->jitter = 0;
    s->previous_arrival = s->current_arrival = s->previous_timestamp = s->current_timestamp = 0;
    s->delay = s->transit_difference = 0;
    s->jitter_sample_sum = 0;
    s->jitter_sample_count = s->jitter_sample_largest = 0;
    s->above_threshold = 0;
    s->loss_run_largest = 0;
    // Starts at the largest value, so the first loss run measured becomes the smallest.
    s->loss_run_smallest = 0xFFFFFFFFu;
    // The saved values must go with the counters: a counter back at 0 minus a saved 40 would wrap
    // to a huge difference.
    std::memset(s->saved_reliable, 0, sizeof s->saved_reliable);
    std::memset(s->saved_stream, 0, sizeof s->saved_stream);
    return TVN_RC_OKAY;
}

// Gives the growth since the previous call, not totals, so reading has a side effect: 100 built
// with 60 saved reports 40 and saves 100. A reliable connection writes six words, which out must
// have room for.
void dg_get_statistics(comm_desc* comm, void* out) {
    if (streaming(comm)) {
        datagram_stream_get_statistics(comm, static_cast<u32*>(out));
        return;
    }
    commdg_state* s = state_of(comm);
    // The partner's counts are rebuilt from a 16-bit value and its number of wraps: 1 wrap and a
    // last value of 5 make 65541.
    const u32 now[6] = {s->datagrams_built, s->datagrams_accepted, s->own_retransmissions,
                        u32{s->partner_duplicates_wraps} * 65536u + s->partner_duplicates_last,
                        u32{s->partner_retransmissions_wraps} * 65536u + s->partner_retransmissions_last,
                        s->own_duplicates};
    u32* words = static_cast<u32*>(out);
    for (int i = 0; i < 6; ++i) {
        words[i] = now[i] - s->saved_reliable[i];
        s->saved_reliable[i] = now[i];
    }
}

void dg_get_extended_statistics(comm_desc* comm, void* out) {
    // The reliable protocol keeps no such figures; out is left untouched, so the caller must not
    // read it.
    if (!streaming(comm)) {
        SOFT_ASSERT(!"extended statistics of a reliable connection");
        return;
    }
    datagram_stream_get_extended_statistics(comm, static_cast<u32*>(out));
}

// requested keeps the caller's values unchanged. Window and TTL take effect at once; until
// timers_applied is set, the new rto and retry stay in requested and the old effective values
// remain in use.
tvn_rc dg_set_timers(comm_desc* comm, u32 window, u32 rto, u32 retry, u32 stream_wait, u32 ttl) {
    commdg_state* s = state_of(comm);
    const u32 values[5] = {window, rto, retry, stream_wait, ttl};
    std::memcpy(s->requested, values, sizeof values);
    s->effective[COMMDG_TIMER_WINDOW] = window;
    s->effective[COMMDG_TIMER_TTL] = ttl;
    // The stream wait is the larger of the new and current values plus extra_wait: 200 against 500
    // with 100 extra gives 600. The sum is 64 bits wide so that it cannot wrap before it is capped
    // at COMM_MAX_WAIT_MS. An extra_wait of 0xFFFFFFFF adds nothing.
    u64 wait = std::max(stream_wait, s->effective[COMMDG_TIMER_STREAM_WAIT]);
    if (comm->extra_wait != 0xFFFFFFFFu) wait += comm->extra_wait;
    s->effective[COMMDG_TIMER_STREAM_WAIT] = wait > COMM_MAX_WAIT_MS ? COMM_MAX_WAIT_MS : static_cast<u32>(wait);
    if (s->timers_applied) std::memcpy(s->effective, values, sizeof values);
    return TVN_RC_OKAY;
}

tvn_rc dg_set_ranges(comm_desc* comm, const void* ranges) {
    return datagram_stream_set_ranges(comm, static_cast<const comm_range_list*>(ranges));
}

// Settles outstanding acknowledgements at the end of a script. With flag absent or 0, a receiver
// is done once it has acknowledged, while a sender processes replies to its flush and then
// lingers. With flag set, a receiver first sends a flush datagram of its own, and both sides end
// in dg_receive_confirm.
tvn_rc dg_flush(void*, void*, comm_desc* comm, u32* flag, status_desc* status) {
    if (streaming(comm)) return datagram_stream_flush(comm, flag, status);
    commdg_state* s = state_of(comm);
    tvn_rc rc = TVN_RC_OKAY;
    // Datagrams still held in the receive window are acknowledged first. TVN_RC_PENDING does not
    // count as a failure here.
    if (s->last_op_was_receive && datagram_window_held(&s->receive_window) > 0) {
        rc = reliable_datagram_send_ack(comm, status, s->receive_window.last);
        if (rc != TVN_RC_OKAY && rc != TVN_RC_PENDING) return rc;
    }
    if (flag == nullptr || *flag == 0) {
        if (s->last_op_was_receive) return TVN_RC_OKAY;
        rc = reliable_datagram_process_incoming(comm, COMMDG_WAIT_FLUSH, status);
        // Our acknowledgement of the flush may be lost: answer the partner's
        // resends until it is quiet, so that it ends too instead of waiting.
        if (rc == TVN_RC_OKAY) rc = reliable_datagram_linger(comm, status);
        return rc;
    }
    if (s->last_op_was_receive) {
        commdgwn_desc* sw = &s->send_window;
        // The flush takes a place in the send window like data does, so incoming datagrams are
        // processed until a slot is free.
        while (sw->free_slots == 0) {
            rc = reliable_datagram_process_incoming(comm, COMMDG_WAIT_SLOT, status);
            if (rc != TVN_RC_OKAY) return rc;
        }
        commdgwn_entry flush{};
        // A header without payload, numbered after the last datagram sent: with last at 41 the
        // flush is 42.
        reliable_datagram_build_header(comm, &flush, nullptr, 0, COMMDG_FLAG_FLUSH, sw->last + 1, 0);
        // Entered in the window before it is sent, so that the wait for acknowledgements at the
        // end covers it too.
        datagram_window_insert(sw, &flush);
        rc = comm->sock_ops.sock_send_parts(comm, flush.header_bytes, flush.header_length, nullptr, 0, status);
        if (rc != TVN_RC_OKAY && rc != TVN_RC_PENDING) return rc;
    }
    return dg_receive_confirm(comm, status);
}

// Sizes the window from the effective window setting and the datagram size, so a new setting
// reaches it at the next call. Streaming connections succeed without a change.
tvn_rc dg_set_receive_window(comm_desc* comm, u32 datagram_size) {
    if (!streaming(comm)) {
        commdg_state* s = state_of(comm);
        datagram_window_resize_for_size(&s->receive_window, s->effective[COMMDG_TIMER_WINDOW], datagram_size);
    }
    return TVN_RC_OKAY;
}

tvn_rc dg_set_send_window(comm_desc* comm, u32 datagram_size) {
    if (!streaming(comm)) {
        commdg_state* s = state_of(comm);
        datagram_window_resize_for_size(&s->send_window, s->effective[COMMDG_TIMER_WINDOW], datagram_size);
    }
    return TVN_RC_OKAY;
}

// A stream simply sleeps. A reliable connection tells its partner how long it will be quiet, waits
// for the acknowledgement, and then sleeps for what is left of the time.
tvn_rc dg_sleep(comm_desc* comm, u32 milliseconds, status_desc* status) {
    if (streaming(comm)) return reliable_datagram_sleep(comm, milliseconds, status);
    commdg_state* s = state_of(comm);
    if (s->sleep_timer == nullptr) {
        s->sleep_timer = timer_create();
        if (s->sleep_timer == nullptr)
            return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    } else {
        timer_stop(s->sleep_timer);
    }
    // Started before the wait for a slot, so time spent on the announcement counts as part of the
    // sleep.
    timer_start(s->sleep_timer);
    tvn_rc rc = TVN_RC_OKAY;
    // The announcement travels as a datagram and needs a free slot in the send window.
    while (rc == TVN_RC_OKAY && s->send_window.free_slots == 0)
        rc = reliable_datagram_process_incoming(comm, COMMDG_WAIT_SLOT, status);
    s->wait_mode = COMMDG_MODE_SLEEPING;
    s->wait_time = s->sleep_duration = milliseconds;
    if (rc == TVN_RC_OKAY) {
        // The payload lives in the state, not on the stack, so its bytes stay valid after dg_send
        // returns and while the acknowledgement is awaited.
        marshal_put_u32(milliseconds, s->sleep_payload);
        rc = dg_send(comm, sizeof s->sleep_payload, s->sleep_payload, 0, status);
        if (rc == TVN_RC_OKAY) rc = reliable_datagram_process_incoming(comm, COMMDG_WAIT_SLEEP_ACKED, status);
    }
    if (rc == TVN_RC_OKAY) {
        u32 elapsed = timer_elapsed_ms(s->sleep_timer);
        // Of 1000 ms with 120 already spent, 880 remain. If the exchange took longer than the
        // sleep, the rest is 0 and no further sleep follows.
        u32 rest = s->sleep_duration > elapsed ? s->sleep_duration - elapsed : 0;
        if (rest != 0) rc = reliable_datagram_sleep(comm, rest, status);
    }
    // Reached after failures too, so a broken sleep does not leave the connection in sleeping
    // mode.
    timer_stop(s->sleep_timer);
    s->wait_mode = COMMDG_MODE_NORMAL;
    s->wait_time = s->sleep_duration = 0;
    // The announcement was a send, so a dg_flush that follows must treat this side as the sender.
    s->last_op_was_receive = 0;
    return rc;
}

// The control connection's partner is accepted as a source as well, besides the addresses in this
// connection's own contact.
tvn_rc dg_listen(comm_desc* comm, comm_desc* control, status_desc* status) {
    trust_partner_texts(comm, control);
    tvn_rc rc = comm->sock_ops.sock_bind_port(comm, control, status);
    if (rc == TVN_RC_OKAY) state_of(comm)->socket_opened = 1;
    return rc;
}

// The socket function is optional; without one there are no options to apply, which counts as
// success.
tvn_rc dg_apply_options(comm_desc* comm, status_desc* status) {
    return comm->sock_ops.sock_apply_options != nullptr ? comm->sock_ops.sock_apply_options(comm, status)
                                                        : TVN_RC_OKAY;
}

tvn_rc dg_start_stream(comm_desc* comm, status_desc* status) { return datagram_stream_start(comm, status); }

// Frees what the state owns before the state itself. The destructor is called by hand because the
// object was built with placement new in memory from memory_alloc. Clearing dg_state makes a
// second call do nothing.
void destroy_state(comm_desc* comm) {
    commdg_state* s = state_of(comm);
    if (s == nullptr) return;
    datagram_window_destroy(&s->send_window);
    datagram_window_destroy(&s->receive_window);
    if (s->sleep_timer != nullptr) timer_destroy(s->sleep_timer);
    s->~commdg_state();
    memory_free(s);
    comm->dg_state = nullptr;
}

void dg_term(comm_desc* comm) {
    destroy_state(comm);
    if (comm->sock_ops.sock_close_datagram != nullptr) comm->sock_ops.sock_close_datagram(comm);
    if (comm->wake_fd >= 0) ::close(comm->wake_fd);
    // -1 marks the descriptor as absent: datagram_request_stop then skips the write, and a later
    // datagram_init makes a new one.
    comm->wake_fd = -1;
}
}  // namespace

void datagram_set_offered(bool offered) { g_offered.store(offered); }

bool datagram_offered() { return g_offered.load(); }

bool datagram_trust_address(comm_desc* comm, const char* text) {
    in_addr address{};
    if (text == nullptr || ::inet_pton(AF_INET, text, &address) != 1) return false;
    for (u32 i = 0; i < comm->trusted_source_count; ++i)
        if (comm->trusted_sources[i] == address.s_addr) return true;
    if (comm->trusted_source_count >= COMM_TRUSTED_SOURCES) return false;
    comm->trusted_sources[comm->trusted_source_count++] = address.s_addr;
    return true;
}

void datagram_request_stop(comm_desc* comm) {
    // Stored before the wake-up is written, so a thread woken through wake_fd finds the stop
    // already set.
    comm->stop_byte.store(1);
    int fd = comm->wake_fd;
    if (fd >= 0) {
        // An eventfd takes writes of exactly 8 bytes, hence the u64.
        u64 one = 1;
        ssize_t written = ::write(fd, &one, sizeof one);
        (void)written;  // a full counter is still readable: the wake-up stands
    }
}

// Makes the state, its defaults, the socket functions, both windows and the wake-up descriptor. It
// may run again on the same connection: the old state is replaced, while an existing wake_fd and
// stream timer are reused.
tvn_rc datagram_init(comm_desc* comm, status_desc* status) {
    u8 protocol = comm_get_protocol(comm);
    // The offer gates the pairs' datagram protocols; the service mode (clock
    // synchronisation, set before the protocol) is the endpoint's own and
    // always there.
    const bool offered = g_offered.load() || (comm->streaming_mode == STREAM_SERVICE && protocol == PROTOCOL_UDP);
    if (!offered || (protocol != PROTOCOL_UDP && protocol != PROTOCOL_RTP &&
                     protocol != PROTOCOL_UDP6 && protocol != PROTOCOL_RTP6)) {
        // IPX, and whatever else reaches the datagram set, binds no socket function.
        return status_set(status, TVN_RC_NOT_SUPPORTED, MSG_PROTOCOL_NOT_SUPPORTED, SRC_ID, __LINE__, "%m",
                          comm_protocol_name_message(protocol));
    }
    // Releases the state of an earlier set-up; without this a repeated set-up would leak its
    // windows and timer.
    destroy_state(comm);
    void* memory = memory_alloc(sizeof(commdg_state), SRC_ID, __LINE__);
    if (memory == nullptr) return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    std::memset(memory, 0, sizeof(commdg_state));
    commdg_state* s = new (memory) commdg_state{};
    comm->dg_state = s;
    s->wait_mode = COMMDG_MODE_NORMAL;
    s->effective[COMMDG_TIMER_WINDOW] = COMMDG_DEFAULT_WINDOW_BYTES;
    s->effective[COMMDG_TIMER_RTO] = COMMDG_DEFAULT_RTO;
    s->effective[COMMDG_TIMER_RETRY] = COMMDG_DEFAULT_RETRY;
    s->effective[COMMDG_TIMER_STREAM_WAIT] = COMMDG_DEFAULT_STREAM_WAIT;
    // Copies the four defaults set above; the TTL is not among them and comes from dg_set_timers.
    std::memcpy(s->requested, s->effective, 4 * sizeof(u32));
    // Set here because dg_reset_statistics leaves it alone; the largest value lets the first
    // measured delay replace it.
    s->delay_smallest = 0xFFFFFFFFu;
    s->highest_sequence = COMMDG_FIRST_SEQUENCE;
    dg_reset_statistics(comm);
    comm->rtp_payload_type = RTP_DEFAULT_PAYLOAD_TYPE;
    comm->dg_timestamps = 0;
    comm->stop_byte.store(0);
    // Must come before sock_init, which is called through this table.
    socket_fill_datagram_ops(&comm->sock_ops);
    tvn_rc rc = comm->sock_ops.sock_init(comm, status);
    if (rc != TVN_RC_OKAY) {
        destroy_state(comm);  // comm_set_protocol clears the table, so op_term will not run
        return rc;
    }
    if (datagram_window_create(&s->send_window) != TVN_RC_OKAY ||
        datagram_window_create(&s->receive_window) != TVN_RC_OKAY) {
        destroy_state(comm);
        return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    }
    // Made last, once nothing can fail: a failed set-up runs no op_term to close it.
    if (comm->wake_fd < 0) {
        // Non-blocking, so that draining it can end. If it cannot be made, the set-up still
        // succeeds, and datagram_request_stop then only sets stop_byte.
        comm->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    } else {
        u64 drained;
        // Takes out wake-ups left from earlier use, which would otherwise end the first wait at
        // once. The loop stops when the empty counter makes the non-blocking read fail.
        while (::read(comm->wake_fd, &drained, sizeof drained) > 0) {
        }
    }
    // Created once and kept over repeated set-ups. A failure here is not reported, so stream_timer
    // may be NULL on an RTP connection.
    if (is_rtp(comm) && comm->stream_timer == nullptr) {
        comm->stream_timer = timer_create();
        if (comm->stream_timer != nullptr) timer_start(comm->stream_timer);
    }
    return TVN_RC_OKAY;
}

// Fills the table through which the connection layer reaches this code. op_init must run before
// the operations that use dg_state, and op_term releases that state.
void datagram_fill_ops(comm_protocol_ops* ops) {
    ops->op_connect = dg_connect;
    ops->op_accept = dg_accept;
    ops->op_disconnect = dg_disconnect;
    ops->op_close = dg_close;
    ops->op_cancel = dg_cancel;
    ops->op_send = dg_send;
    ops->op_send_vector = dg_send_vector;
    ops->op_receive = dg_receive;
    ops->op_receive_record = dg_receive_record;
    ops->op_reserved2 = dg_zero;
    ops->op_receive_confirm = dg_receive_confirm;
    ops->op_send_confirm = dg_send_confirm;
    ops->op_init = datagram_init;
    ops->op_term = dg_term;
    ops->op_listen = dg_listen;
    ops->op_reset_statistics = dg_reset_statistics;
    ops->op_get_statistics = dg_get_statistics;
    ops->op_get_extended_statistics = dg_get_extended_statistics;
    ops->op_set_timers = dg_set_timers;
    ops->op_set_ranges = dg_set_ranges;
    ops->op_flush = dg_flush;
    ops->op_set_receive_window = dg_set_receive_window;
    ops->op_set_send_window = dg_set_send_window;
    ops->op_sleep = dg_sleep;
    ops->op_free_e2_info = dg_zero;
    ops->op_apply_options = dg_apply_options;
    ops->op_start_stream = dg_start_stream;
}
