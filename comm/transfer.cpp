// Test-data send and receive over a connection's operation table.
#include "comm/transfer.h"

#include <mutex>

#include "comm/test_data.h"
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

void put_u32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}

u32 get_u32(const u8* p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3]; }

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

// State of the bit-rate pacing and the send percentage for one send.
struct pacing {
    u32 rate = 0;
    u32 target_ms = 0;
    u32 mean = 1;
    u32 buffers_done = 0;
    u64 busy_us = 0;
    u64 bytes_counted = 0;
    u32 last_elapsed = 1;
    u32 pending = 0;
    float fraction = 0.0f;
};

}  // namespace

tvn_rc transfer_send_data(comm_desc* comm, test_data_state* state, u32 byte_count, u8 data_type, u32 distribution,
                          u32 size_a, u32 size_b, u32 rate, status_desc* status) {
    comm->strip_prefix = 0;
    if (distribution == DISTRIBUTION_LARGEST_BUFFER) {
        size_a = comm_get_max_buffer_size(comm);
        size_b = size_a;
    }
    if ((distribution == DISTRIBUTION_CONSTANT || distribution == DISTRIBUTION_LARGEST_BUFFER) &&
        size_a > COMM_MAX_TRANSFER)
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, "");
    tvn_rc rc = transfer_send_loop(comm, state, byte_count, data_type, distribution, size_a, size_b, rate, status);
    test_data_set_offset(state, DATA_TYPE_EMBEDDED_PAYLOAD, 0);
    // Payload files are not kept by this endpoint yet, so their offset is
    // always that of a payload in memory.
    test_data_set_offset(state, DATA_TYPE_PAYLOAD_FILE, 0);
    return rc;
}

tvn_rc transfer_send_loop(comm_desc* comm, test_data_state* state, u32 byte_count, u8 data_type, u32 distribution,
                          u32 size_a, u32 size_b, u32 rate, status_desc* status) {
    const u8 protocol = comm_get_protocol(comm);
    const bool datagram = comm_is_datagram_protocol(protocol);
    const bool offset_prefix = streaming_without_fixed_size(comm);
    pacing pace;
    u32 mean = (distribution == DISTRIBUTION_CONSTANT || distribution == DISTRIBUTION_LARGEST_BUFFER)
                   ? size_a
                   : size_a + (size_b > size_a ? (size_b - size_a) / 2 : 0);
    pace.mean = mean == 0 ? 1 : mean;  // a mean of 0 would divide by zero below

    // Send percentage: which buffers go out, in bursts.
    u32 percentage = comm->send_percentage;
    bool bursts = rate != 0 && percentage < 100;
    u32 send_count = 0, skip_count = 0, burst = 0;
    bool send_phase = true;
    if (rate != 0) {
        pace.rate = rate;
        u64 bits = u64(byte_count) * 8;
        pace.target_ms = static_cast<u32>(float(byte_count) / float(rate) * 8.0f * 1000.0f);
        if (bits % rate > rate / 2) pace.target_ms += 1;
        if (bursts) {
            u32 buffers = byte_count / pace.mean;
            float skip = float(buffers) * float(100 - percentage) / 100.0f;
            skip_count = static_cast<u32>(skip);
            if ((static_cast<u32>(skip * 10.0f) % 10) > 5) skip_count += 1;
            if (skip_count > buffers) skip_count = buffers;
            send_count = buffers - skip_count;
            if (send_count == 0) {
                send_count = 1;
                if (skip_count > 0) skip_count -= 1;
            }
            send_phase = false;
            comm->rtp_marker = 0;
        }
        timer_start(state->whole_send_timer);
    } else if (percentage < 100) {
        comm->rtp_marker = 1;  // unpaced: only the first buffer is marked
    }

    u8 offset_bytes[4];
    u32 remaining = byte_count;
    tvn_rc rc = TVN_RC_OKAY;
    while (remaining > 0 && rc == TVN_RC_OKAY) {
        u32 s = draw_size(state, distribution, size_a, size_b);
        if (datagram && comm->ops.op_set_send_window) comm->ops.op_set_send_window(comm, s);
        u32 want = remaining;
        if (offset_prefix) {
            if (want > 4) want -= 4;
            if (s > 4) s -= 4;
        }
        comm_vector_part parts[2] = {};
        u32 len;
        u32 prefix_len = 0;
        if (offset_prefix) {
            len = s < want ? s : want;
            put_u32(offset_bytes, comm->stream_offset);
            parts[0] = {offset_bytes, 4};
            prefix_len = 4;
        } else if (comm->correlator_prefix) {
            // The 4 correlator bytes count as part of this send's byte count.
            want = remaining < 5 ? 0 : remaining - 4;
            if (s > 4) s -= 4;
            put_u32(comm->scratch_u32, state->correlator);
            len = s < want ? s : want;
            parts[0] = {comm->scratch_u32, 4};
            prefix_len = 4;
        } else {
            len = s < want ? s : want;
        }
        const u8* data = nullptr;
        if (len > 0) {
            data = test_data_get_send_pointer(state, data_type, len, status);
            if (data == nullptr) return status->return_code != TVN_RC_OKAY ? status->return_code : TVN_RC_ERROR;
        }
        if (prefix_len != 0) parts[1] = {data, len};
        else parts[0] = {data, len};

        // Bursts of the send percentage.
        if (bursts && burst == 0) {
            if (skip_count == 0) {
                send_phase = true;
                burst = send_count;
                send_count = 0;
                comm->rtp_marker = 1;
            } else if (send_count == 0) {
                send_phase = false;
                burst = skip_count;
                skip_count = 0;
            } else {
                send_phase = !send_phase;
            }
            if (burst == 0) {
                if (send_phase) {
                    burst = send_count < 6 ? send_count : static_cast<u32>(random_uniform_int(state->random, 1, as_i32(send_count)));
                    send_count -= burst;
                    comm->rtp_marker = (remaining + 4 == byte_count) ? comm->rtp_marker : 1;
                } else {
                    burst = skip_count < 6 ? skip_count : static_cast<u32>(random_uniform_int(state->random, 1, as_i32(skip_count)));
                    skip_count -= burst;
                }
            }
        }

        u32 call_us = 0;
        if (!bursts || send_phase) {
            u32 count = (prefix_len != 0 && len > 0) ? 2 : 1;
            if (rate != 0) timer_start(state->send_call_timer);
            rc = comm->ops.op_send_vector(comm, parts, count, status);
            if (rate != 0) {
                timer_stop(state->send_call_timer);
                call_us = timer_stopped_us(state->send_call_timer);
            }
            if (rc != TVN_RC_OKAY) break;
            if (bursts) {
                comm->rtp_marker = 0;
                if (burst > 0) --burst;
            }
        } else if (burst > 0) {
            --burst;
        }
        comm->correlator_prefix = 0;
        if (prefix_len != 0) remaining = want;  // the prefix's 4 bytes are done
        u32 extra = comm->fixed_size_set ? 0 : (offset_prefix ? 4 : 0);
        if (!bursts || send_phase) {
            if (offset_prefix) {
                u64 end = u64(comm->stream_offset) + len + 4;
                if (end > 0xFFFFFFFFull) test_data_set_offset(state, data_type, static_cast<u32>(end));
                else test_data_advance_offset(state, data_type, len + 4);
            } else {
                test_data_advance_offset(state, data_type, len);
            }
            comm->stream_offset += len + extra;
        }
        pace.bytes_counted += len + extra;
        ++pace.buffers_done;

        if (rate != 0) {
            u32 left = static_cast<u32>((u64(pace.mean) + remaining - len - 1) / pace.mean);
            u32 pause = 0;
            float avg;
            if (!bursts || send_phase) pace.busy_us += call_us;
            if (pace.busy_us == 0) pace.busy_us = 1;
            avg = float(pace.busy_us) / 1000.0f / float(pace.buffers_done);
            if (avg == 0.0f) avg = 1.0f;
            bool ahead = false;
            if (float(len) * 8.0f / avg * 1000.0f <= float(rate) && avg != 1.0f) {
                if (float(pace.bytes_counted) * 8.0f / float(pace.last_elapsed) * 1000.0f <= float(rate)) ahead = true;
            }
            if (!ahead) {
                u32 elapsed = timer_elapsed_ms(state->whole_send_timer);
                pace.last_elapsed = elapsed == 0 ? 1 : elapsed;
                if (elapsed < pace.target_ms) {
                    u32 need = round_half_up(avg * float(left));
                    if (u64(need) + elapsed < pace.target_ms) {
                        u32 spare = pace.target_ms - elapsed - need;
                        if (left == 0) {
                            pause = pace.target_ms - elapsed;
                        } else {
                            pause = spare / (left + 1);
                            if (spare % left >= left / 2) pause += 1;
                        }
                    }
                }
                if (bursts && !send_phase) {
                    pace.fraction += avg;
                    u32 whole = static_cast<u32>(pace.fraction);
                    pause += whole;
                    pace.fraction = 0.0f;
                }
            }
            if (comm->sleep_immediately) {
                sleep_ms(pause);
            } else {
                pace.pending += pause;
                if (pace.pending > PENDING_PAUSE_LIMIT_MS) {
                    sleep_ms(pace.pending);
                    pace.pending = 0;
                }
            }
        }
        remaining -= len;
    }
    if (rate != 0) timer_stop(state->whole_send_timer);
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
        if (received == 0 && rc == TVN_RC_OKAY) break;  // nothing moved: never spin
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
            piece_offset = get_u32(buffer);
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
