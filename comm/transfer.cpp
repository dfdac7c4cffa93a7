// Test-data send and receive over a connection's operation table.
#include "comm/transfer.h"

#include <cerrno>
#include <mutex>

#include "comm/test_data.h"
#include "foundation/marshal.h"
#include "foundation/memory.h"
#include "foundation/message_numbers.h"
#include "foundation/random.h"
#include "foundation/soft_assert.h"
#include "foundation/timer.h"

static const char SRC_ID[] = "transfer.cpp r1";

namespace {

// Room in front of each own receive buffer for the longest datagram header.
constexpr u32 DATAGRAM_HEADER_ROOM = 17;
constexpr u32 SHARED_STREAM_BUFFER_SIZE = 65535;
// Pauses below this are gathered until they add up, so that a fast sender does
// not pay a system call for every sub-millisecond gap.
constexpr u32 PENDING_PAUSE_LIMIT_MS = 4;

std::mutex g_shared_lock;
u8* g_shared_stream_buffer = nullptr;  // never freed; its contents are never read

// Says for one send whether its buffers outlive the connection's resends.
class stable_send_guard {
public:
    stable_send_guard(comm_desc* comm, bool stable) : comm_(comm) { comm_->send_buffers_stable = stable ? 1 : 0; }
    ~stable_send_guard() { comm_->send_buffers_stable = 0; }
    stable_send_guard(const stable_send_guard&) = delete;
    stable_send_guard& operator=(const stable_send_guard&) = delete;

private:
    comm_desc* comm_;
};

bool streaming_without_fixed_size(const comm_desc* comm) {
    return comm->streaming_mode != STREAM_NONE && !comm->fixed_size_set;
}

i32 as_i32(u32 v) { return v > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<i32>(v); }

// One buffer size by the distribution, bounded to what one send may carry. A
// drawn 0 becomes 1, else the loop would never move on.
u32 draw_size(test_data_state* state, u32 distribution, u32 size_a, u32 size_b) {
    i32 v;
    switch (distribution) {
    case DISTRIBUTION_CONSTANT:
    case DISTRIBUTION_LARGEST_BUFFER: v = as_i32(size_a); break;
    case DISTRIBUTION_UNIFORM: v = random_uniform_int(state->random, as_i32(size_a), as_i32(size_b)); break;
    case DISTRIBUTION_NORMAL: v = random_normal_int(state->random, nullptr, as_i32(size_a), as_i32(size_b)); break;
    case DISTRIBUTION_POISSON: v = random_poisson_int(state->random, as_i32(size_a), as_i32(size_b)); break;
    case DISTRIBUTION_EXPONENTIAL:
        v = random_exponential_int(state->random, as_i32(size_a), as_i32(size_b));
        break;
    default: SOFT_ASSERT(!"ASSERT_FALSE"); v = as_i32(size_a); break;
    }
    if (v < 1) return 1;
    // The most one send may carry, and the most a pattern gives in one piece.
    constexpr u32 limit = COMM_MAX_TRANSFER < TEST_DATA_PATTERN_SLACK ? COMM_MAX_TRANSFER : TEST_DATA_PATTERN_SLACK;
    return static_cast<u32>(v) > limit ? limit : static_cast<u32>(v);
}

u32 round_half_up(float v) {
    if (v <= 0.0f) return 0;
    u32 t = static_cast<u32>(v);
    return t + ((static_cast<u32>(v * 10.0f) % 10) >= 5 ? 1 : 0);
}

void sleep_ms(u32 ms) {
    if (ms == 0) return;
    struct timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000L)};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// The mean buffer size of a distribution; never 0, since sends divide by it.
u32 mean_size(u32 distribution, u32 size_a, u32 size_b) {
    u32 mean = (distribution == DISTRIBUTION_CONSTANT || distribution == DISTRIBUTION_LARGEST_BUFFER)
                   ? size_a
                   : size_a + (size_b > size_a ? (size_b - size_a) / 2 : 0);
    return mean == 0 ? 1 : mean;
}

// ---- One buffer: its size and its prefix ----

// What one buffer of a send puts on the wire: a 4-byte prefix (the stream
// offset, or the one-shot correlator) when one is due, then `len` data bytes.
// The parts point into the piece itself and into the pattern.
struct send_piece {
    u8 offset_bytes[4];
    comm_vector_part parts[2];
    u32 part_count;
    u32 len;
    bool prefixed;
    u32 left_after_prefix;  // the send's bytes still to go once the prefix counts
    // A payload's buffer sent straight from its file (parts unused), or -1.
    int file;
    u32 file_position;
};

// Fills `piece` for the next buffer of a send with `remaining` bytes to go and a
// drawn `size`. A prefix's 4 bytes count as part of the send: streaming without
// a fixed size puts the stream offset in front of every buffer, and the first
// buffer on a shared port the correlator (a send of fewer than 5 bytes is then
// the correlator alone).
// A disk payload's buffer without a prefix goes straight from its file when
// `from_file` (the connection can send from a file), never through a copy.
tvn_rc make_piece(comm_desc* comm, test_data_state* state, u8 data_type, u32 remaining, u32 size,
                  bool offset_prefix, bool from_file, send_piece* piece, status_desc* status) {
    piece->parts[0] = {};
    piece->parts[1] = {};
    piece->prefixed = false;
    piece->file = -1;
    u32 want = remaining;
    if (offset_prefix) {
        if (want > 4) want -= 4;
        if (size > 4) size -= 4;
        marshal_put_u32(comm->stream_offset, piece->offset_bytes);
        piece->parts[0] = {piece->offset_bytes, 4};
        piece->prefixed = true;
    } else if (comm->correlator_prefix) {
        want = remaining < 5 ? 0 : remaining - 4;
        if (size > 4) size -= 4;
        marshal_put_u32(state->correlator, comm->scratch_u32);
        piece->parts[0] = {comm->scratch_u32, 4};
        piece->prefixed = true;
    }
    piece->len = size < want ? size : want;
    piece->left_after_prefix = want;
    if (from_file && !piece->prefixed && piece->len > 0 && data_type == DATA_TYPE_PAYLOAD_FILE) {
        const u32 position = state->send_offsets[data_type];
        tvn_rc rc = test_data_get_send_file(state, position, piece->len, &piece->file, status);
        if (rc != TVN_RC_OKAY) return rc;
        if (piece->file >= 0) {
            piece->file_position = position;
            piece->parts[0] = {nullptr, piece->len};
            piece->part_count = 1;
            return TVN_RC_OKAY;
        }
    }
    const u8* data = nullptr;
    if (piece->len > 0) {
        data = test_data_get_send_pointer(state, data_type, piece->len, status);
        if (data == nullptr) return status->return_code != TVN_RC_OKAY ? status->return_code : TVN_RC_ERROR;
    }
    piece->parts[piece->prefixed ? 1 : 0] = {data, piece->len};
    piece->part_count = piece->prefixed && piece->len > 0 ? 2 : 1;
    return TVN_RC_OKAY;
}

// A buffer straight from the payload's file. A file that cannot be sent from
// sends the rest of the buffer as a copy, and the rest of the send copies too
// (`from_file` false); one that ends early or cannot be read is a file error.
tvn_rc send_from_file(comm_desc* comm, test_data_state* state, const send_piece& piece, bool* from_file,
                      status_desc* status) {
    u32 sent = 0;
    int error = 0;
    tvn_rc rc = comm->ops.op_send_file(comm, piece.file, piece.file_position, piece.len, &sent, &error, status);
    if (rc != TVN_RC_OKAY || sent == piece.len) return rc;
    if (error == 0 || error == EIO) return test_data_send_file_failed(state, error, status);
    *from_file = false;
    const comm_vector_part rest{test_data_get_payload_bytes(state, piece.file_position + sent, piece.len - sent, status),
                                piece.len - sent};
    if (rest.pointer == nullptr) return status->return_code != TVN_RC_OKAY ? status->return_code : TVN_RC_ERROR;
    return comm->ops.op_send_vector(comm, &rest, 1, status);
}

// Moves the send's positions past a buffer that went out: the data type's send
// offset, and the connection's stream offset, which counts a stream-offset
// prefix too (so the receiver finds the data at the offset the prefix names).
void advance_offsets(comm_desc* comm, test_data_state* state, u8 data_type, u32 len, u32 prefix_bytes) {
    if (prefix_bytes != 0) {
        u64 end = u64(comm->stream_offset) + len + prefix_bytes;
        if (end > 0xFFFFFFFFull) test_data_set_offset(state, data_type, static_cast<u32>(end));
        else test_data_advance_offset(state, data_type, len + prefix_bytes);
    } else {
        test_data_advance_offset(state, data_type, len);
    }
    comm->stream_offset += len + prefix_bytes;
}

// ---- The send percentage: bursts of buffers that go out or are skipped ----

// A paced send whose percentage is below 100 sends only that share of its
// buffers, alternating bursts that go out with bursts that are skipped, each of
// a drawn length; the first buffer of each sending burst carries the RTP
// marker. Without it (`on` false) every buffer goes out.
struct burst_schedule {
    bool on = false;
    bool send_phase = true;
    u32 send_count = 0;  // buffers still to send in later bursts
    u32 skip_count = 0;  // buffers still to skip in later bursts
    u32 burst = 0;       // buffers left in the current burst
};

burst_schedule bursts_for(comm_desc* comm, u32 byte_count, u32 mean, u32 percentage) {
    burst_schedule b;
    b.on = true;
    u32 buffers = byte_count / mean;
    float skip = float(buffers) * float(100 - percentage) / 100.0f;
    b.skip_count = static_cast<u32>(skip);
    if ((static_cast<u32>(skip * 10.0f) % 10) > 5) b.skip_count += 1;
    if (b.skip_count > buffers) b.skip_count = buffers;
    b.send_count = buffers - b.skip_count;
    if (b.send_count == 0) {
        b.send_count = 1;
        if (b.skip_count > 0) b.skip_count -= 1;
    }
    b.send_phase = false;
    comm->rtp_marker = 0;
    return b;
}

// Whether the next buffer goes out; at the start of a burst it draws the
// burst's length. `remaining` is what the send has left before this buffer.
bool next_buffer_goes_out(burst_schedule& b, comm_desc* comm, random_desc* random, u32 remaining,
                          u32 byte_count) {
    if (!b.on) return true;
    if (b.burst != 0) return b.send_phase;
    if (b.skip_count == 0) {
        b.send_phase = true;
        b.burst = b.send_count;
        b.send_count = 0;
        comm->rtp_marker = 1;
    } else if (b.send_count == 0) {
        b.send_phase = false;
        b.burst = b.skip_count;
        b.skip_count = 0;
    } else {
        b.send_phase = !b.send_phase;
    }
    if (b.burst == 0) {
        u32& count = b.send_phase ? b.send_count : b.skip_count;
        b.burst = count < 6 ? count : static_cast<u32>(random_uniform_int(random, 1, as_i32(count)));
        count -= b.burst;
        if (b.send_phase && remaining + 4 != byte_count) comm->rtp_marker = 1;
    }
    return b.send_phase;
}

// After a buffer that went out (`sent`) or was skipped.
void buffer_done(burst_schedule& b, comm_desc* comm, bool sent) {
    if (!b.on) return;
    if (sent) comm->rtp_marker = 0;
    if (b.burst > 0) --b.burst;
}

// ---- The rate pacer ----

// Paces a send to its bit rate: a target time for the whole send, and after
// each buffer the pause that spreads what is left of it over the buffers still
// to go, judged by the time the send calls have taken so far.
struct rate_pacer {
    u32 rate = 0;  // bits per second; 0 = unpaced
    u32 target_ms = 0;
    u32 mean = 1;
    u32 buffers_done = 0;
    u64 busy_us = 0;
    u64 bytes_counted = 0;
    u32 last_elapsed = 1;
    u32 pending = 0;
    float fraction = 0.0f;
};

rate_pacer pacer_for(u32 byte_count, u32 rate, u32 mean) {
    rate_pacer p;
    p.mean = mean;
    p.rate = rate;
    if (rate == 0) return p;
    u64 bits = u64(byte_count) * 8;
    p.target_ms = static_cast<u32>(float(byte_count) / float(rate) * 8.0f * 1000.0f);
    if (bits % rate > rate / 2) p.target_ms += 1;
    return p;
}

// The pause after a buffer of `len` bytes (which went out when `sent`, taking
// call_us in its send call) with `remaining` bytes of the send still to go.
u32 pacer_pause(rate_pacer& p, timer_desc* whole_send, u32 len, u32 remaining, u32 call_us, bool sent,
                bool skipping) {
    u32 left = static_cast<u32>((u64(p.mean) + remaining - len - 1) / p.mean);
    if (sent) p.busy_us += call_us;
    if (p.busy_us == 0) p.busy_us = 1;
    float avg = float(p.busy_us) / 1000.0f / float(p.buffers_done);
    if (avg == 0.0f) avg = 1.0f;
    // Sending no faster than the rate, and no more than the rate allows since
    // the last look at the clock: no pause this time.
    if (float(len) * 8.0f / avg * 1000.0f <= float(p.rate) && avg != 1.0f &&
        float(p.bytes_counted) * 8.0f / float(p.last_elapsed) * 1000.0f <= float(p.rate))
        return 0;
    u32 pause = 0;
    u32 elapsed = timer_elapsed_ms(whole_send);
    p.last_elapsed = elapsed == 0 ? 1 : elapsed;
    if (elapsed < p.target_ms) {
        u32 need = round_half_up(avg * float(left));
        if (u64(need) + elapsed < p.target_ms) {
            u32 spare = p.target_ms - elapsed - need;
            if (left == 0) {
                pause = p.target_ms - elapsed;
            } else {
                pause = spare / (left + 1);
                if (spare % left >= left / 2) pause += 1;
            }
        }
    }
    if (skipping) {
        p.fraction += avg;
        pause += static_cast<u32>(p.fraction);
        p.fraction = 0.0f;
    }
    return pause;
}

// A pause of the pacer, cut short by the run's stop: a long paced send
// would otherwise hold a stopped pair until its last byte went out.
void pause_or_stop(const comm_desc* comm, u32 ms) {
    if (comm->stop_event != nullptr) {
        if (ms != 0) event_wait_timeout(comm->stop_event, ms);
    } else {
        sleep_ms(ms);
    }
}

bool stop_seen(const comm_desc* comm) { return comm->stop_event != nullptr && event_is_set(comm->stop_event); }

// Sleeps a pause as computed, or gathers small ones until they add up.
void pacer_sleep(const comm_desc* comm, rate_pacer& p, u32 pause, bool immediately) {
    if (immediately) {
        pause_or_stop(comm, pause);
        return;
    }
    p.pending += pause;
    if (p.pending > PENDING_PAUSE_LIMIT_MS) {
        pause_or_stop(comm, p.pending);
        p.pending = 0;
    }
}

}  // namespace

tvn_rc transfer_send_data(comm_desc* comm, test_data_state* state, u32 byte_count, u8 data_type, u32 distribution,
                          u32 size_a, u32 size_b, u32 rate, status_desc* status, u32* bytes_sent) {
    comm->strip_prefix = 0;
    if (distribution == DISTRIBUTION_LARGEST_BUFFER) {
        size_a = comm_get_max_buffer_size(comm);
        size_b = size_a;
    }
    if ((distribution == DISTRIBUTION_CONSTANT || distribution == DISTRIBUTION_LARGEST_BUFFER) &&
        size_a > COMM_MAX_TRANSFER)
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, "");
    tvn_rc rc =
        transfer_send_loop(comm, state, byte_count, data_type, distribution, size_a, size_b, rate, status, bytes_sent);
    test_data_set_offset(state, DATA_TYPE_EMBEDDED_PAYLOAD, 0);
    // Each send of a payload file sends it whole from its start, wherever it
    // is kept.
    test_data_set_offset(state, DATA_TYPE_PAYLOAD_FILE, 0);
    return rc;
}

tvn_rc transfer_send_loop(comm_desc* comm, test_data_state* state, u32 byte_count, u8 data_type, u32 distribution,
                          u32 size_a, u32 size_b, u32 rate, status_desc* status, u32* bytes_sent) {
    const bool datagram = comm_is_datagram_protocol(comm_get_protocol(comm));
    const bool offset_prefix = streaming_without_fixed_size(comm);
    // Streaming without a fixed size counts the stream offset in front of
    // each buffer as sent test bytes.
    const u32 prefix_bytes = offset_prefix ? 4 : 0;
    const u32 mean = mean_size(distribution, size_a, size_b);
    const bool paced = rate != 0;
    rate_pacer pacer = pacer_for(byte_count, rate, mean);
    burst_schedule bursts;
    if (paced) {
        if (comm->send_percentage < 100) bursts = bursts_for(comm, byte_count, mean, comm->send_percentage);
        timer_start(state->whole_send_timer);
    } else if (comm->send_percentage < 100) {
        comm->rtp_marker = 1;  // unpaced: only the first buffer is marked
    }

    // A disk payload on a stream goes from the page cache to the socket
    // without passing through a buffer of ours.
    bool from_file = comm->ops.op_send_file != nullptr && data_type == DATA_TYPE_PAYLOAD_FILE &&
                     comm_is_stream_protocol(comm_get_protocol(comm));
    if (from_file) {
        // A memory payload's own bytes go out as they are; asked once per send.
        int file = -1;
        from_file = test_data_get_send_file(state, 0, 0, &file, status) == TVN_RC_OKAY && file >= 0;
    }
    u32 remaining = byte_count;
    tvn_rc rc = TVN_RC_OKAY;
    while (remaining > 0 && rc == TVN_RC_OKAY) {
        u32 size = draw_size(state, distribution, size_a, size_b);
        if (datagram && comm->ops.op_set_send_window) comm->ops.op_set_send_window(comm, size);
        send_piece piece;
        rc = make_piece(comm, state, data_type, remaining, size, offset_prefix, from_file, &piece, status);
        if (rc != TVN_RC_OKAY) return rc;
        const bool goes_out = next_buffer_goes_out(bursts, comm, state->random, remaining, byte_count);
        u32 call_us = 0;
        if (goes_out) {
            if (paced) timer_start(state->send_call_timer);
            // The patterns and a script's embedded payload stay unchanged while
            // the script runs, so a datagram kept for resending may point into
            // them; a payload file is released after its send, and a prefix
            // lies in scratch bytes that the next send rewrites.
            stable_send_guard stable(comm, data_type != DATA_TYPE_PAYLOAD_FILE && !piece.prefixed);
            rc = piece.file >= 0 ? send_from_file(comm, state, piece, &from_file, status)
                                 : comm->ops.op_send_vector(comm, piece.parts, piece.part_count, status);
            if (paced) {
                timer_stop(state->send_call_timer);
                call_us = timer_stopped_us(state->send_call_timer);
            }
            if (rc != TVN_RC_OKAY) break;
        }
        buffer_done(bursts, comm, goes_out);
        comm->correlator_prefix = 0;
        if (piece.prefixed) remaining = piece.left_after_prefix;  // the prefix's 4 bytes are done
        if (goes_out) advance_offsets(comm, state, data_type, piece.len, prefix_bytes);
        pacer.bytes_counted += piece.len + prefix_bytes;
        ++pacer.buffers_done;
        if (paced) {
            u32 pause = pacer_pause(pacer, state->whole_send_timer, piece.len, remaining, call_us, goes_out,
                                    bursts.on && !goes_out);
            pacer_sleep(comm, pacer, pause, comm->sleep_immediately != 0);
        }
        remaining -= piece.len;
        // Only a paced send waits on us; an unpaced one is as quick as the
        // connection takes it.
        if (paced && remaining > 0 && stop_seen(comm)) break;
    }
    if (paced) timer_stop(state->whole_send_timer);
    if (bytes_sent != nullptr) *bytes_sent = byte_count - remaining;
    return rc;
}

tvn_rc transfer_receive_data(comm_desc* comm, test_data_state* state, u32* byte_count, u8 data_type, u32 buffer_size,
                             status_desc* status) {
    u32 wanted = *byte_count;
    u32 remaining = wanted;
    if (comm->strip_prefix) {
        // The interpreter read the correlator's 4 bytes already; they count.
        remaining = wanted < 5 ? 0 : wanted - 4;
        comm->strip_prefix = 0;
    }
    u32 size = buffer_size != 0 ? buffer_size : comm_get_max_buffer_size(comm);
    if (comm_is_datagram_protocol(comm_get_protocol(comm)) && comm->ops.op_set_receive_window)
        comm->ops.op_set_receive_window(comm, size);
    u8* buffer = transfer_get_receive_buffer(state);
    u32 capacity = transfer_get_receive_capacity(comm, state);
    if (buffer == nullptr || capacity == 0) {
        *byte_count = 0;
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, "");
    }
    // A script's buffer size may exceed the buffer the data lands in; the
    // receive is then made in pieces the buffer can hold.
    if (size > capacity) size = capacity;
    if (size == 0) size = 1;
    tvn_rc rc = TVN_RC_OKAY;
    while (remaining > 0 && rc == TVN_RC_OKAY) {
        u32 chunk = size < remaining ? size : remaining;
        u32 received = 0;
        rc = comm->ops.op_receive(comm, chunk, buffer, 1, &received, 1, status);
        if (rc != TVN_RC_OKAY) break;
        if (received > chunk) received = chunk;
        rc = transfer_verify_received(comm, state, buffer, &received, remaining, data_type, status);
        // A stream connection that moved nothing has ended: never spin on it.
        // A datagram connection delivers nothing for a partner's sleep
        // announcement, and the data come after the sleep.
        if (received == 0 && rc == TVN_RC_OKAY && !comm_is_datagram_protocol(comm_get_protocol(comm))) break;
        remaining -= received < remaining ? received : remaining;
    }
    *byte_count = wanted - remaining;
    return rc;
}

tvn_rc transfer_verify_received(comm_desc* comm, test_data_state* state, const u8* buffer, u32* received, u32 remaining,
                                u8 data_type, status_desc* status) {
    u32 piece_offset = 0;
    const bool streaming = comm->streaming_mode != STREAM_NONE;
    if (streaming) {
        if (comm->fixed_size_set) {
            u32 prev = comm->stream_last_sequence, now = comm->stream_new_sequence;
            i64 delta;
            if (prev > 65472 && now < 64) delta = i64(now) + 65536 - prev;
            else if (prev < 64 && now > 65472) delta = i64(now) - (i64(prev) + 65536);
            else delta = i64(now) - i64(prev);
            u64 count = comm->stream_datagram_count + (delta > 0 ? u64(delta) : 0);
            if (delta > 0) {
                comm->stream_datagram_count = count;
                comm->stream_last_sequence = comm->stream_new_sequence;
            }
            u64 index = count == 0 ? 0 : count - 1;
            u32 unit = comm->send_unit_size, fixed = comm->fixed_size;
            if (fixed != 0 && unit > fixed) {
                u32 q = (unit + fixed - 1) / fixed;
                piece_offset = static_cast<u32>((index / q) * unit + (index % q) * fixed);
            } else {
                piece_offset = static_cast<u32>(index * unit);
            }
        } else if (*received >= 4) {
            piece_offset = marshal_get_u32(buffer);
        }
        u32 end = piece_offset + *received;
        if (!(comm->stream_offset > end && piece_offset >= comm->stream_offset - 2147483649u))
            comm->stream_offset = end;
    }
    if (*received > remaining) *received = remaining;
    if (data_type == 0) return TVN_RC_OKAY;
    if (data_type == DATA_TYPE_PAYLOAD_FILE) {
        if (*received == remaining) state->digest_stage = state->digest_stage == 0 ? 3 : 2;
        u8 protocol = comm_get_protocol(comm);
        bool possible = (comm_is_stream_protocol(protocol) && protocol != PROTOCOL_SPX && !streaming) ||
                        (streaming && comm->fixed_size_set);
        if (!possible) return status_set(status, TVN_RC_ERROR, MSG_DIGEST_CHECK_UNSUPPORTED, SRC_ID, __LINE__, "");
        tvn_rc rc = test_data_verify_digest(state, buffer, *received, status);
        if (state->digest_stage == 0) state->digest_stage = 1;
        return rc;
    }
    const u8* bytes = buffer;
    u32 length = *received;
    if (streaming) {
        test_data_advance_receive_offset(state, data_type, piece_offset, 1);
        if (!comm->fixed_size_set && length >= 5) {
            bytes += 4;
            length -= 4;
        }
    }
    tvn_rc rc = test_data_verify_data(state, data_type, bytes, length, status);
    if (rc == TVN_RC_OKAY && !streaming_without_fixed_size(comm))
        test_data_advance_receive_offset(state, data_type, *received, 0);
    return rc;
}

u8** transfer_alloc_conn_buffers(comm_desc* comm, test_data_state* state) {
    test_data_free_conn_buffers(state);
    u8 protocol = comm_get_protocol(comm);
    if (!comm_is_datagram_protocol(protocol) && !state->has_flagged_receive) {
        u8** array = static_cast<u8**>(memory_alloc(sizeof(u8*), SRC_ID, __LINE__));
        if (array == nullptr) return nullptr;
        {
            std::lock_guard<std::mutex> guard(g_shared_lock);
            if (g_shared_stream_buffer == nullptr)
                g_shared_stream_buffer = static_cast<u8*>(test_data_alloc_buffer(SHARED_STREAM_BUFFER_SIZE));
            array[0] = g_shared_stream_buffer;
        }
        if (array[0] == nullptr) {
            memory_free(array);
            return nullptr;
        }
        state->buffers = array;
        state->buffer_count = 1;
        state->buffers_owned = 0;
        return array;
    }
    u32 count = comm->buffer_count != 0 ? comm->buffer_count : 1;
    u32 size = comm->largest_buffer + DATAGRAM_HEADER_ROOM;
    u8** array = static_cast<u8**>(memory_alloc(count * sizeof(u8*), SRC_ID, __LINE__));
    if (array == nullptr) return nullptr;
    for (u32 i = 0; i < count; ++i) array[i] = nullptr;
    state->buffers = array;
    state->buffer_count = count;
    state->buffers_owned = 1;
    for (u32 i = 0; i < count; ++i) {
        u8* raw = static_cast<u8*>(test_data_alloc_buffer(size));
        if (raw == nullptr) {
            test_data_free_conn_buffers(state);
            return nullptr;
        }
        array[i] = raw;
    }
    return array;
}

u8* transfer_get_receive_buffer(test_data_state* state) {
    if (state == nullptr || state->buffers == nullptr || state->buffer_count == 0) return nullptr;
    return state->buffers_owned ? state->buffers[0] + DATAGRAM_HEADER_ROOM : state->buffers[0];
}

u32 transfer_get_receive_capacity(const comm_desc* comm, const test_data_state* state) {
    if (state == nullptr || state->buffers == nullptr) return 0;
    u32 capacity = state->buffers_owned ? comm->largest_buffer : SHARED_STREAM_BUFFER_SIZE;
    return capacity > COMM_MAX_TRANSFER ? COMM_MAX_TRANSFER : capacity;
}
