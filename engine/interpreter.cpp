// The interpreter's run loop and its opcodes: connection, flow, data, pause,
// streaming, event and timing instructions, and the closing steps of a run.
#include "engine/interpreter.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "comm/correlators.h"
#include "comm/shared_ports.h"
#include "comm/transfer.h"
#include "engine/cpu_sampling.h"
#include "engine/report_buffer.h"
#include "engine/report_sender.h"
#include "engine/script.h"
#include "engine/script_load.h"
#include "engine/wlan.h"
#include "foundation/counter.h"
#include "foundation/event.h"
#include "foundation/byte_cursor.h"
#include "foundation/list.h"
#include "foundation/marshal.h"
#include "foundation/memory.h"
#include "foundation/message_numbers.h"
#include "foundation/peer_versions.h"
#include "foundation/random.h"
#include "foundation/semaphore.h"
#include "foundation/soft_assert.h"
#include "foundation/timer.h"

static const char SRC_ID[] = "interpreter.cpp r1";

namespace {

constexpr u32 TRACE_CATEGORY_TEST = 2;
// A refused connect is tried again after this pause, never back to back.
constexpr u32 CONNECT_RETRY_PAUSE_MS = 100;
// Waits on a semaphore are made in slices so that a stop is seen.
constexpr u32 WAIT_SLICE_MS = 1000;
constexpr u32 REPORT_PACED_RECORDS = 300;
constexpr u32 EXTENDED_LENGTH_FIELD = 2;
// The closing report buffer of a failed or ended run.
constexpr u32 CLOSING_REPORT_RECORDS = 100;
// A run without timing that sampled CPU sends its average in a buffer this size.
constexpr u32 CPU_ONLY_REPORT_RECORDS = 2;

const interpreter_report_sink* g_sink = nullptr;
interpreter_report_sink g_sink_copy;
std::atomic<interpreter_pair_remover> g_remover{nullptr};
std::mutex g_timing_lock;
interpreter_end_timing g_timing;

// RTP senders of concurrent runs must carry different SSRCs; each run takes
// the next value of a process-wide counter that starts at a value of its own.
u32 next_rtp_ssrc() {
    static std::atomic<u32> next{static_cast<u32>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                                 (static_cast<u32>(::getpid()) << 16)};
    return next.fetch_add(1);
}

interpreter_end_timing end_timing() {
    std::lock_guard<std::mutex> hold(g_timing_lock);
    return g_timing;
}

bool is_e1_kind(u8 t) { return t == 1 || t == 3 || t == 5; }

bool is_accept(u8 opcode) {
    return opcode == OPCODE_ACCEPT || opcode == OPCODE_ACCEPT_PORT || opcode == OPCODE_ACCEPT_OPTIONS;
}

void sleep_ms(u32 ms) {
    struct timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000L)};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

struct run_state {
    interpreter_pair* pair;
    comm_desc* comm;
    status_desc* status;
    const interpreter_report_sink* sink;
    tvn_rc rc = TVN_RC_OKAY;
    code_desc* code;
    u8 opcode = 0;
    u8 execute_type;
    u8 protocol;
    bool datagram;
    report_desc* report = nullptr;
    u32 bytes_sent = 0;
    u32 bytes_received = 0;
    u32 transactions = 0;
    u32 excluded_wait_ms = 0;
    u32 noted_stream_offset = 0;
    u32 noted_stream_total = 0;
    u8 connected = 0;
    u8 bounce_e2 = 0;
    u8 finished = 0;
    u32 duration = 0;
    u8 duration_given = 0;
    u32 connect_timeout = 0;
    u8 first_accept = 1;
    u8 shared_port = 0;
    corr_desc* corr = nullptr;  // held by this run
    u8 stream_start_pending = 1;
    u8 first_stream_send = 1;
    u8 skip_next_start_timer = 0;
    u8 pacing_seen = 0;
    report_ext_record ext{};
    wlan_handle* wlan = nullptr;
    char adapter[WLAN_ADAPTER_NAME_SIZE] = {};
    // Where the next instruction is looked for among the script's steps, and
    // the step of each open loop's body, so that stepping on and looping back
    // find their instruction at once.
    u32 step = 0;
    u32 loop_body_step[SCRIPT_LOOP_LEVELS + 1] = {};
    // The starting script's pairs-list key, copied: on a shared port the run
    // may end holding another pair's script, and the starting one may be freed
    // by its new holder's setup before this run ends.
    char start_suffix[SCRIPT_NAME_SUFFIX_SIZE] = {};
};

bool has_timing(const run_state& r) { return r.code != nullptr && r.code->has_timing; }

template <class... A>
void trace(const run_state& r, const char* format, const A&... a) {
    if (r.pair->trace == nullptr) return;
    auto args = message_arg_make_list(a...);
    r.pair->trace(TRACE_CATEGORY_TEST, format, args.data(), static_cast<u32>(args.size()));
}

// The run's open buffer, which it no longer holds.
report_ptr take_open_buffer(run_state& r) {
    report_ptr open(r.report);
    r.report = nullptr;
    return open;
}

tvn_rc handoff(void* context, report_desc* report, status_desc* status) {
    run_state* r = static_cast<run_state*>(context);
    if (r->sink == nullptr || r->sink->queue_report == nullptr) {
        report_buffer_destroy(report);
        return TVN_RC_OKAY;
    }
    return r->sink->queue_report(r->sink->context, r->code ? r->code->endreport : nullptr, report, status);
}

tvn_rc no_memory(run_state& r, u32 line) {
    return status_set(r.status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, line, "");
}

report_desc* new_buffer(run_state& r, u32 records) {
    return records == 0 ? report_buffer_create(r.pair->report_mode, r.protocol, r.comm->statistics_flags)
                        : report_buffer_create_n(records, r.protocol, r.comm->statistics_flags);
}

// Replaces the open buffer; one that holds records is queued, never dropped.
tvn_rc renew_buffer(run_state& r, u32 records) {
    report_desc* fresh = new_buffer(r, records);
    if (fresh == nullptr) {
        tvn_rc rc = report_buffer_renew(&r.report, nullptr, handoff, &r, r.status);
        return rc != TVN_RC_OKAY ? rc : no_memory(r, __LINE__);
    }
    return report_buffer_renew(&r.report, fresh, handoff, &r, r.status);
}

bool paced_buffers(const run_state& r) { return r.pacing_seen || r.comm->dg_timestamps != 0; }

// The open buffer is made anew with the connection's new statistics flags.
tvn_rc renew_for_new_flags(run_state& r) {
    if (!has_timing(r) || (r.execute_type != 1 && r.execute_type != 2)) return TVN_RC_OKAY;
    return renew_buffer(r, r.pair->report_mode == REPORT_MODE_BATCH ? REPORT_PACED_RECORDS : 0);
}

void take_cpu_average(run_state& r, u8* flag, u32* average) {
    *flag = 0;
    *average = 0;
    if (r.code->cpu_sampling != nullptr) {
        *flag = 1;
        *average = cpu_sampling_id_stop_get_average(r.code->cpu_sampling);
        cpu_sampling_id_destroy(r.code->cpu_sampling);
        r.code->cpu_sampling = nullptr;
    }
}

tvn_rc send_final_record(run_state& r, status_desc* status) {
    u32 whole = timer_elapsed_ms(r.code->test_timer);
    u8 cpu_flag;
    u32 cpu_average;
    take_cpu_average(r, &cpu_flag, &cpu_average);
    report_ptr report = take_open_buffer(r);
    if (r.sink == nullptr || r.sink->queue_final_report == nullptr) return TVN_RC_OKAY;
    // The report sender owns the buffer from here, also when queueing fails.
    return r.sink->queue_final_report(r.sink->context, r.code->endreport, whole, cpu_flag, cpu_average,
                                      r.execute_type, report.release(), status);
}

tvn_rc final_report(run_state& r) {
    if (!has_timing(r)) return TVN_RC_OKAY;
    if (r.report != nullptr && !report_buffer_is_empty(r.report)) {
        tvn_rc rc = renew_buffer(r, 0);
        if (rc != TVN_RC_OKAY) return rc;
    }
    if (r.report == nullptr) {
        r.report = report_buffer_create(REPORT_MODE_SINGLE, r.protocol, r.comm->statistics_flags);
        if (r.report == nullptr) return no_memory(r, __LINE__);
    }
    return send_final_record(r, r.status);
}

bool stop_requested(const run_state& r) {
    return r.pair->stop_event != nullptr && event_is_set(r.pair->stop_event);
}

// The finish check of E1: a stop or the test duration ends the run.
bool e1_should_finish(run_state& r) {
    if (r.execute_type != 1) return false;
    if (stop_requested(r)) return true;
    return r.duration_given && timer_elapsed_ms(r.code->test_timer) >= r.duration;
}

void e1_finish(run_state& r) {
    r.finished = 1;
    if (has_timing(r)) {
        tvn_rc rc = final_report(r);
        if (r.rc == TVN_RC_OKAY) r.rc = rc;
    }
    u32 next = r.code->offset;
    bool at_end = next < r.code->script_length && r.code->script[next] == OPCODE_END;
    if (r.duration_given || !at_end) r.bounce_e2 = 1;  // E2 may still wait in its script
}

void finish_check_e1(run_state& r) {
    if (e1_should_finish(r)) e1_finish(r);
}

tvn_rc send_correlator_if_due(run_state& r) {
    if (r.datagram || !r.comm->correlator_prefix) return TVN_RC_OKAY;
    r.comm->correlator_prefix = 0;
    return comm_send_u32(r.comm, script_get_correlator(r.code), r.status);
}

void store_option_operands(run_state& r) {
    const u32 keys[2] = {COMM_OPTION_SNDBUF, COMM_OPTION_RCVBUF};
    for (u32 key : keys) {
        u32 value = script_find_option(r.code, key);
        if (value != 0) r.comm->options[key] = {1, value};
    }
}

void start_cpu_sampling(run_state& r) {
    if (r.code->cpu_sampling != nullptr && !cpu_sampling_id_is_active(r.code->cpu_sampling))
        cpu_sampling_id_start(r.code->cpu_sampling);
}

void set_local_port_from_script(run_state& r) {
    if (r.code->connect_port != 0 && !r.code->multicast_given) {
        char text[8];
        std::snprintf(text, sizeof text, "%hu", r.code->connect_port);
        comm_set_local_port(r.comm, text);
    }
}

void op_connect(run_state& r, const code_instr& in) {
    if (in.opcode == OPCODE_CONNECT_OPTIONS) store_option_operands(r);
    if (!r.datagram && r.code->listen_port != 0 && r.code->port_share_mode == 1) r.comm->correlator_prefix = 1;
    start_cpu_sampling(r);
    u32 t0 = timer_wall_seconds();
    const char* local = nullptr;
    char text[8];
    if (r.code->connect_port == 0 || r.code->multicast_given) {
        local = r.execute_type == 3 ? r.pair->settings.local_port_exec3 : r.pair->settings.local_port_exec1;
    } else {
        std::snprintf(text, sizeof text, "%hu", r.code->connect_port);
        local = text;
    }
    if (local != nullptr && local[0] != '\0') comm_set_local_port(r.comm, local);
    for (;;) {
        r.rc = r.comm->ops.op_connect(r.comm, r.status);
        if (r.rc == TVN_RC_OKAY || r.rc == TVN_RC_PENDING) break;
        if (timer_wall_seconds() - t0 >= r.connect_timeout || stop_requested(r)) break;
        sleep_ms(CONNECT_RETRY_PAUSE_MS);
    }
    if (r.rc == TVN_RC_OKAY) r.connected = 1;
    else if (r.rc != TVN_RC_PENDING && is_e1_kind(r.execute_type)) r.bounce_e2 = 1;
}

// After a shared-port accept: the pair the connection belongs to, by its E1's
// port and address, else by the 4 correlator bytes it starts with.
void take_pair_of_connection(run_state& r) {
    u32 number = static_cast<u32>(std::strtoul(comm_get_local_port(r.comm), nullptr, 10));
    corr_desc* found = correlators_find_and_lock(number, comm_get_partner(r.comm));
    if (found == nullptr) {
        u8 bytes[4];
        u32 got = 0;
        r.rc = r.comm->ops.op_receive(r.comm, 4, bytes, 1, &got, 1, r.status);
        if (r.rc != TVN_RC_OKAY) return;
        if (got != 4) {
            r.rc = status_set(r.status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, "");
            return;
        }
        r.comm->strip_prefix = 1;
        number = marshal_get_u32(bytes);
        found = number != 0 ? correlators_find_and_lock(number, nullptr) : nullptr;
    }
    if (found == nullptr) {
        r.rc = status_set(r.status, TVN_RC_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, "");
        r.comm->ops.op_close(r.comm);
        r.connected = 0;
        r.code = nullptr;  // the connection belongs to no pair here
        return;
    }
    r.corr = found;
    r.code = static_cast<code_desc*>(correlators_get_owner(found));
    r.comm->running_code = &r.code->test_data;
}

// The accept itself, up to the partner's connection (or the end of the accept
// budget); the first accept of a run waits under the run's accept budget.
void accept_connection(run_state& r, const code_instr* in, bool* port_locked) {
    comm_desc* comm = r.comm;
    const bool fresh = comm->accept_state == 0;
    if (fresh && in != nullptr && in->opcode == OPCODE_ACCEPT_OPTIONS) store_option_operands(r);
    const bool first = r.first_accept;
    if (fresh && first) comm->accept_timeout = r.code->accept_budget;
    comm_timeouts_guard budget(comm, fresh && first);
    r.first_accept = 0;
    bool lock_port = r.shared_port || r.code->port_share_mode == 2;
    if (lock_port && comm->port != nullptr) {
        // Give up this pair's correlator first, so that the run which accepts
        // this pair's connection can take it.
        if (r.corr != nullptr) {
            correlators_unlock(r.corr);
            r.corr = nullptr;
        }
        u32 t0 = timer_wall_seconds();
        shared_ports_lock(comm->port);
        *port_locked = true;
        if (first && comm->accept_timeout != INFINITE_TIMEOUT) {
            u32 waited = timer_wall_seconds() - t0;
            if (waited >= comm->accept_timeout) {
                r.rc = status_set(r.status, TVN_RC_TIMEOUT, MSG_ACCEPT_TIMEOUT, SRC_ID, __LINE__, "%m",
                                  comm_protocol_name_message(r.protocol));
                comm->accept_state = 3;
            } else {
                comm->accept_timeout -= waited;
            }
        }
    }
    if (comm->accept_state == 3) return;  // the budget went on the port's lock
    r.rc = comm_apply_options(comm, r.status);
    comm->accept_state = r.rc == TVN_RC_OKAY ? 1 : 3;
    while (r.rc == TVN_RC_OKAY && comm->accept_state == 1) {
        r.rc = comm->ops.op_accept(comm, r.status);
        if (r.rc == TVN_RC_OKAY) comm->accept_state = 2;
        else if (r.rc != TVN_RC_PENDING) comm->accept_state = 3;
        else break;
    }
}

void op_accept(run_state& r, const code_instr* in) {
    comm_desc* comm = r.comm;
    bool port_locked = false;
    accept_connection(r, in, &port_locked);
    if (r.rc == TVN_RC_OKAY) {
        r.connected = 1;
        if (r.shared_port) take_pair_of_connection(r);
    }
    if (r.rc != TVN_RC_PENDING) comm->accept_state = 0;
    if (port_locked) shared_ports_unlock(comm->port);
    if (r.code != nullptr) start_cpu_sampling(r);
}

void op_disconnect(run_state& r, const code_instr& in) {
    r.rc = send_correlator_if_due(r);
    if (r.rc != TVN_RC_OKAY) return;
    if (in.opcode == OPCODE_DISCONNECT_MODE) {
        r.comm->close_mode = static_cast<u8>(in.arg[0]);
        r.rc = r.comm->ops.op_disconnect(r.comm, r.status);
    } else {
        r.comm->close_mode = 1;
        r.rc = r.comm->ops.op_disconnect(r.comm, r.status);
        r.comm->close_mode = 0;
    }
    if (r.rc != TVN_RC_PENDING) r.connected = 0;
}

// One send's hold on its payload file, ended on every way out of the send.
class payload_hold {
public:
    explicit payload_hold(test_data_state* state) : state_(state) {}
    ~payload_hold() {
        if (open_) test_data_close_payload(state_);
    }
    payload_hold(const payload_hold&) = delete;
    payload_hold& operator=(const payload_hold&) = delete;
    tvn_rc open(const u8* id, u32 id_length, u32* size, status_desc* status) {
        tvn_rc rc = test_data_open_payload(state_, id, id_length, size, status);
        open_ = rc == TVN_RC_OKAY;
        return rc;
    }

private:
    test_data_state* state_;
    bool open_ = false;
};

void op_send(run_state& r, const code_instr& in) {
    u8 data_type = static_cast<u8>(in.data_type);
    if (in.distribution < DISTRIBUTION_CONSTANT || in.distribution > DISTRIBUTION_LARGEST_BUFFER)
        SOFT_ASSERT(!"ASSERT_FALSE");
    if (data_type == DATA_TYPE_EMBEDDED_PAYLOAD) {
        r.code->test_data.embedded_payload = in.blob;
        r.code->test_data.embedded_payload_length = in.blob_length;
    }
    // A payload file is held for the send alone and sent whole: the byte
    // count becomes its size.
    u32 byte_count = in.byte_count;
    payload_hold payload(&r.code->test_data);
    if (data_type == DATA_TYPE_PAYLOAD_FILE) {
        r.rc = payload.open(in.blob, in.blob_length, &byte_count, r.status);
        if (r.rc != TVN_RC_OKAY) return;
    }
    if (r.comm->streaming_mode != STREAM_NONE && r.first_stream_send) {
        r.comm->start_transaction_timer = 1;
        r.first_stream_send = 0;
    }
    // A stop ends a paced send early: the record counts what went.
    u32 sent = 0;
    r.rc = transfer_send_data(r.comm, &r.code->test_data, byte_count, data_type, in.distribution, in.dist_low,
                              in.dist_high, in.rate, r.status, &sent);
    if (r.rc == TVN_RC_OKAY) r.bytes_sent += sent;
}

// Pair control stops a datagram pair by raising its connection's stop byte:
// a receive that it cuts short ends as at the end of the partner's stream.
tvn_rc as_end_of_stream(const run_state& r, tvn_rc rc) {
    return rc == TVN_RC_STOP_REQUESTED && r.datagram && r.comm->stop_byte.load() != 0 ? TVN_RC_END_OF_DATA : rc;
}

void op_receive(run_state& r, const code_instr& in) {
    r.rc = send_correlator_if_due(r);
    if (r.rc != TVN_RC_OKAY) return;
    u32 count = in.byte_count;
    if (r.comm->fixed_size_set) r.comm->send_unit_size = count;
    u32 size = in.arg[1];
    u8 flag = 0;
    if (in.opcode == OPCODE_RECEIVE_FLAGGED) {
        flag = static_cast<u8>(in.arg[2]);
    } else if (in.opcode == OPCODE_RECEIVE_PAYLOAD) {
        r.code->test_data.digest_stage = 0;
        std::memcpy(r.code->test_data.expected_digest, in.blob, in.blob_length < 16 ? in.blob_length : 16);
        std::memset(r.code->test_data.computed_digest, 0, sizeof r.code->test_data.computed_digest);
        flag = DATA_TYPE_PAYLOAD_FILE;
    }
    {
        comm_timeouts_guard timeouts(r.comm, r.execute_type == 3 || r.execute_type == 4);
        r.rc = as_end_of_stream(
            r, transfer_receive_data(r.comm, &r.code->test_data, &count, flag, size, r.status));
    }
    if (r.rc == TVN_RC_END_OF_DATA) r.finished = 1;
    if (r.rc == TVN_RC_PENDING) return;
    if (r.comm->streaming_mode == STREAM_NONE) {
        r.bytes_received += count;
    } else {
        r.bytes_sent += r.comm->stream_offset - r.noted_stream_offset;
        r.bytes_received += r.comm->stream_received - r.noted_stream_total;
        if (r.bytes_sent < r.bytes_received) {
            trace(r, "last bytes: sent=%d, rcvd=%d\n", r.noted_stream_offset, r.noted_stream_total);
            trace(r, "comm bytes: sent=%d, rcvd=%d\n", r.comm->stream_offset, r.comm->stream_received);
            trace(r, "total bytes: sent=%d, rcvd=%d\n", r.bytes_sent, r.bytes_received);
        }
    }
}

void start_stream_if_due(run_state& r) {
    if (r.comm->streaming_mode == STREAM_NONE || r.execute_type != 1 || !r.stream_start_pending) return;
    r.comm->start_whole_test_timer = 1;
    r.rc = r.comm->ops.op_start_stream ? r.comm->ops.op_start_stream(r.comm, r.status) : TVN_RC_OKAY;
    if (r.rc == TVN_RC_OKAY) r.stream_start_pending = 0;
}

// A pause that a stop cuts short; the finish check at the next END_LOOP then
// ends the run.
void pause_ms(run_state& r, u32 ms) {
    if (r.pair->stop_event != nullptr) event_wait_timeout(r.pair->stop_event, ms);
    else sleep_ms(ms);
}

void op_sleep(run_state& r, const code_instr& in) {
    u32 ms = 0;
    if (in.opcode == OPCODE_SLEEP) {
        ms = in.arg[0];
    } else {
        i32 low = static_cast<i32>(in.dist_low > 0x7FFFFFFF ? 0x7FFFFFFF : in.dist_low);
        i32 high = static_cast<i32>(in.dist_high > 0x7FFFFFFF ? 0x7FFFFFFF : in.dist_high);
        i32 v = 0;
        switch (in.distribution) {
        case DISTRIBUTION_CONSTANT: v = low; break;
        case DISTRIBUTION_UNIFORM: v = random_uniform_int(r.code->test_data.random, low, high); break;
        case DISTRIBUTION_NORMAL: v = random_normal_int(r.code->test_data.random, nullptr, low, high); break;
        case DISTRIBUTION_POISSON: v = random_poisson_int(r.code->test_data.random, low, high); break;
        case DISTRIBUTION_EXPONENTIAL: v = random_exponential_int(r.code->test_data.random, low, high); break;
        default: SOFT_ASSERT(!"ASSERT_FALSE"); break;
        }
        ms = v > 0 ? static_cast<u32>(v) : 0;
    }
    start_stream_if_due(r);
    if (r.rc != TVN_RC_OKAY || ms == 0) return;
    set_local_port_from_script(r);
    if (r.datagram && r.comm->ops.op_sleep) r.rc = r.comm->ops.op_sleep(r.comm, ms, r.status);
    else pause_ms(r, ms);
}

// The connection's part of a streaming OPCODE_STREAM_SETUP: the group it
// sends to or joins ("0": none, a unicast stream) and the streaming mode.
void take_stream_form(comm_desc* comm, const code_instr& in) {
    comm->contact->multicast_port = static_cast<u16>(in.arg[5]);
    contact_copy_text(comm->contact->multicast_address, sizeof comm->contact->multicast_address, in.text);
    comm->streaming_mode = std::strcmp(in.text, "0") == 0 ? STREAM_UNICAST : STREAM_MULTICAST;
}

void op_stream_setup(run_state& r, const code_instr& in) {
    comm_desc* comm = r.comm;
    u32 fourth = 0, ttl = 0;
    if (in.arg[0] == 0) {
        if (has_timing(r)) {
            comm->transaction_timer = r.code->transaction_timer;
            comm->whole_test_timer = r.code->test_timer;
            timer_stop(r.code->test_timer);
            comm->start_transaction_timer = 1;
            comm->start_whole_test_timer = 1;
            r.skip_next_start_timer = 1;
        }
        fourth = in.arg[3];
        ttl = in.arg[4];
        trace(r, "TTL:%d\n", ttl);
        trace(r, "Multicast port is %d\n", in.arg[5]);
        trace(r, "Multicast address is %s\n", in.text);
        take_stream_form(comm, in);
        if (comm->streaming_mode == STREAM_UNICAST && r.execute_type == 1 && r.pair->counter != nullptr)
            while (counter_get_value(r.pair->counter) > 1 && counter_decrement(r.pair->counter)) {
            }
    }
    if (comm->streaming_mode == STREAM_NONE && !comm->skip_start_handshake) {
        u8 record[10] = {0, 3, 1};
        u32 got = 0;
        if (r.execute_type == 1) {
            set_local_port_from_script(r);
            tvn_rc rc = comm->ops.op_connect(comm, r.status);
            if (rc == TVN_RC_OKAY) rc = comm->ops.op_send(comm, 3, record, 0, r.status);
            if (rc == TVN_RC_OKAY) rc = comm->ops.op_receive_record(comm, record, sizeof record, &got, r.status);
            r.rc = rc;
            if (rc == TVN_RC_OKAY) r.rc = comm->ops.op_disconnect(comm, r.status);
            else comm->ops.op_close(comm);
        } else {
            r.rc = comm->ops.op_receive_record(comm, record, sizeof record, &got, r.status);
            if (r.rc == TVN_RC_OKAY) {
                if (got > sizeof record) got = sizeof record;
                marshal_put_u16(got, record);
                r.rc = comm->ops.op_send(comm, got, record, 0, r.status);
            }
        }
    }
    if (r.rc == TVN_RC_OKAY && r.datagram && comm->ops.op_set_timers)
        r.rc = comm->ops.op_set_timers(comm, in.arg[0], in.arg[1], in.arg[2], fourth, ttl);
}

void op_extended_options(run_state& r, const code_instr& in) {
    code_item_cursor cursor{};
    code_item item;
    // An item too short for its u32 reads as 0.
    auto u32_of = [](const code_item& it) { return byte_reader(it.value, it.length).get_u32(); };
    while (r.rc == TVN_RC_OKAY && script_next_item(&in, &cursor, &item)) {
        switch (item.index) {
        case 1:
            if (item.length >= 1) {
                r.comm->dg_timestamps = item.value[0];
                if (item.value[0] == 1) {
                    r.comm->statistics_flags |= EXTENDED_STATS_DELAY;
                    r.rc = renew_for_new_flags(r);
                }
            }
            break;
        case 2: r.comm->extra_wait = u32_of(item); break;
        case 3: {
            u32 v = u32_of(item);
            if (v == SCRIPT_EXTENDED_NO_FIXED_SIZE) break;
            if (v == 0) {
                SOFT_ASSERT(!"ASSERT_FALSE");
                r.comm->fixed_size_set = 0;
            } else {
                r.comm->fixed_size = v;
                r.comm->fixed_size_set = 1;
            }
            break;
        }
        default: break;  // items 0, 4 (taken by the pre-scan) and 5
        }
    }
}

semaphore_desc* open_named(run_state& r, const char* base, tvn_rc* rc) {
    char name[SCRIPT_SEMAPHORE_NAME_MAX + 1];
    int n = std::snprintf(name, sizeof name, "%s%s", base, r.code->name_suffix);
    semaphore_desc* sem = nullptr;
    if (n < 0 || static_cast<u32>(n) > SCRIPT_SEMAPHORE_NAME_MAX) {
        *rc = TVN_RC_ERROR;
        return nullptr;
    }
    *rc = semaphore_open(name, &sem);
    return *rc == TVN_RC_OKAY ? sem : nullptr;
}

bool transaction_timer_runs(const run_state& r) {
    return r.code->transaction_timer->state == TIMER_STATE_RUNNING;
}

void op_wait_event(run_state& r, const code_instr& in) {
    if (r.comm->streaming_mode != STREAM_NONE && in.include_flag == 1) start_stream_if_due(r);
    if (r.rc != TVN_RC_OKAY) return;
    bool excluded = in.include_flag == 0 && transaction_timer_runs(r);
    u32 wait_start = excluded ? timer_elapsed_ms(r.code->transaction_timer) : 0;
    tvn_rc rc;
    semaphore_desc* sem = open_named(r, in.text, &rc);
    if (sem == nullptr) {
        r.rc = rc == TVN_RC_NO_MEMORY ? no_memory(r, __LINE__)
                                      : status_set(r.status, TVN_RC_ERROR, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, "");
        return;
    }
    bool signalled = false;
    while (!signalled) {
        if (semaphore_wait(sem, WAIT_SLICE_MS) == SEMAPHORE_WAIT_TAKEN) {
            signalled = true;
        } else if (e1_should_finish(r) || stop_requested(r)) {
            // Either side of a stopped pair stops waiting: its partner may
            // never signal.
            r.finished = 1;
            break;
        }
    }
    if (signalled && excluded) r.excluded_wait_ms += timer_elapsed_ms(r.code->transaction_timer) - wait_start;
    semaphore_close(sem);
    if (r.finished && r.execute_type == 1) e1_finish(r);
}

void op_signal_event(run_state& r, const code_instr& in) {
    tvn_rc rc;
    semaphore_desc* sem = open_named(r, in.text, &rc);
    if (sem == nullptr) {
        if (rc == TVN_RC_NO_MEMORY) r.rc = no_memory(r, __LINE__);
        return;  // nobody waits on it
    }
    semaphore_post(sem);
    semaphore_close(sem);
}

void op_start_timer(run_state& r) {
    if (r.skip_next_start_timer) {
        r.skip_next_start_timer = 0;
        return;
    }
    // A console that takes reports too slowly makes the pair wait here,
    // before its interval, never inside one.
    if (r.sink != nullptr && r.sink->wait_for_room != nullptr)
        r.sink->wait_for_room(r.sink->context, r.code->endreport, r.pair->stop_event);
    r.bytes_sent = r.bytes_received = r.transactions = 0;
    r.noted_stream_offset = r.comm->stream_offset;
    r.noted_stream_total = r.comm->stream_received;
    timer_start(r.code->transaction_timer);
}

// Closes the open timing record into the buffer (steps shared with the end of
// a stream that ended). Returns the 802.11 sample's result.
tvn_rc add_record(run_state& r) {
    u32 whole = timer_elapsed_ms(r.code->test_timer);
    u32 transactions = r.transactions == 0 ? 1 : r.transactions;
    if (r.pair->counter != nullptr) counter_increment(r.pair->counter);
    u32 record_ms = timer_stopped_ms(r.code->transaction_timer);
    record_ms = record_ms > r.excluded_wait_ms ? record_ms - r.excluded_wait_ms : 0;
    report_buffer_add_timing_record(r.report, whole, r.bytes_sent, r.bytes_received, transactions, record_ms);
    r.excluded_wait_ms = 0;
    if (r.datagram && r.comm->ops.op_get_statistics) {
        u32 counters[11] = {};
        r.comm->ops.op_get_statistics(r.comm, counters);
        if (r.comm->streaming_mode == STREAM_NONE) {
            report_buffer_add_datagram_stats(r.report, counters);
        } else {
            const u32 stream[6] = {counters[6], counters[7], counters[8], counters[3], counters[9], counters[10]};
            report_buffer_add_stream_stats(r.report, stream);
        }
    }
    const u32 wanted = EXTENDED_STATS_JITTER | EXTENDED_STATS_LOSS_OLD | EXTENDED_STATS_THRESHOLD |
                       EXTENDED_STATS_LOSS | EXTENDED_STATS_DELAY;
    // Only streams keep extended statistics; asking a reliable connection for
    // them is an internal failure on every record.
    if (r.datagram && r.comm->streaming_mode != STREAM_NONE && (r.comm->statistics_flags & wanted) &&
        r.comm->ops.op_get_extended_statistics)
        r.comm->ops.op_get_extended_statistics(r.comm, &r.ext);
    tvn_rc sampled = TVN_RC_OKAY;
    if (r.pair->console_level >= PEER_VERSION_CONSOLE_WLAN_STATS)
        sampled = wlan_sample_record(r.wlan, r.adapter, r.comm->statistics_flags, &r.ext, r.status);
    if (r.pair->console_level < PEER_VERSION_CONSOLE_WLAN_STATS && r.comm->statistics_flags == 0) {
        // No block follows, so the buffer is full exactly after its records.
        if (r.report->buffer_size >= EXTENDED_LENGTH_FIELD) r.report->buffer_size -= EXTENDED_LENGTH_FIELD;
    } else {
        report_buffer_add_extended_stats(r.report, &r.ext);
    }
    return sampled;
}

void renew_after_record(run_state& r);

void op_end_timer(run_state& r) {
    if (r.report == nullptr) return;  // refused at load; never a record without a buffer
    timer_stop(r.code->transaction_timer);
    if (r.code->transaction_timer->fault || r.code->test_timer->fault) {
        r.rc = status_set(r.status, TVN_RC_COMM_FAILURE, MSG_CLOCK_FAILURE, SRC_ID, __LINE__, "");
        return;
    }
    if (r.execute_type != 1 && r.execute_type != 2) {
        SOFT_ASSERT(!"ASSERT_FALSE");
        return;
    }
    tvn_rc sampled = add_record(r);
    if (e1_should_finish(r)) {
        e1_finish(r);
    } else {
        renew_after_record(r);
    }
    if (sampled != TVN_RC_OKAY && r.rc == TVN_RC_OKAY)
        r.rc = status_set(r.status, TVN_RC_ERROR, MSG_INVALID_BUFFER, SRC_ID, __LINE__, "");
}

// The buffer policy after a record: a full buffer is queued, and so is a
// partial one that the console asked for with a query.
void renew_after_record(run_state& r) {
    const bool batch = r.pair->report_mode == REPORT_MODE_BATCH;
    if (report_buffer_is_full(r.report)) {
        r.rc = renew_buffer(r, (paced_buffers(r) && batch) ? REPORT_PACED_RECORDS : 0);
    } else if (r.pair->periodic == 2 && r.pair->query_event != nullptr && event_is_set(r.pair->query_event) &&
               batch && !report_buffer_is_empty(r.report)) {
        event_reset(r.pair->query_event);
        u32 n = r.pair->counter != nullptr ? counter_get_value(r.pair->counter) : 0;
        u32 records = paced_buffers(r) ? REPORT_PACED_RECORDS - n % REPORT_PACED_RECORDS
                                       : REPORT_BATCH_RECORDS - n % REPORT_BATCH_RECORDS;
        r.rc = renew_buffer(r, records);
    }
}

void op_pacing(run_state& r, const code_instr& in) {
    r.comm->send_percentage = static_cast<u16>(in.arg[0]);
    r.pacing_seen = 1;
    r.comm->jitter_threshold = in.arg[1];
    if (in.arg[1] != 0) {
        r.comm->statistics_flags |= EXTENDED_STATS_THRESHOLD;
        r.rc = renew_for_new_flags(r);
    }
}

void execute(run_state& r, const code_instr& in) {
    code_desc* code = r.code;
    switch (in.opcode) {
    case OPCODE_END:
        r.finished = 1;
        if (r.datagram && r.comm->ops.op_flush) {
            u32 role = is_e1_kind(r.execute_type) ? 0 : 1;
            r.rc = r.comm->ops.op_flush(nullptr, nullptr, r.comm, &role, r.status);
        }
        if (r.rc == TVN_RC_OKAY) r.rc = final_report(r);
        break;
    case OPCODE_CONNECT: case OPCODE_CONNECT_PORT: case OPCODE_CONNECT_OPTIONS: op_connect(r, in); break;
    case OPCODE_ACCEPT: case OPCODE_ACCEPT_PORT: case OPCODE_ACCEPT_OPTIONS: op_accept(r, &in); break;
    case OPCODE_DISCONNECT: case OPCODE_DISCONNECT_MODE: op_disconnect(r, in); break;
    case OPCODE_SEND: case OPCODE_SEND_EXTRA: case OPCODE_SEND_DISTRIBUTED: case OPCODE_SEND_DISTRIBUTED_V2:
    case OPCODE_SEND_DISTRIBUTED_V3: op_send(r, in); break;
    case OPCODE_RECEIVE: case OPCODE_RECEIVE_FLAGGED: case OPCODE_RECEIVE_PAYLOAD: op_receive(r, in); break;
    case OPCODE_RECEIVE_CONFIRM: {
        r.rc = send_correlator_if_due(r);
        if (r.rc != TVN_RC_OKAY) break;
        {
            comm_timeouts_guard timeouts(r.comm, r.execute_type == 3 || r.execute_type == 4);
            r.rc = as_end_of_stream(r, r.comm->ops.op_receive_confirm(r.comm, r.status));
        }
        if (r.rc != TVN_RC_PENDING) r.bytes_received += 1;
        break;
    }
    case OPCODE_SEND_CONFIRM:
        r.rc = send_correlator_if_due(r);
        if (r.rc != TVN_RC_OKAY) break;
        r.rc = r.comm->ops.op_send_confirm(r.comm, r.status);
        if (r.rc != TVN_RC_PENDING) r.bytes_sent += 1;
        break;
    case OPCODE_INVALID: SOFT_ASSERT(!"ASSERT_FALSE"); break;
    case OPCODE_LOOP:
        if (code->loop_depth >= SCRIPT_LOOP_LEVELS) {  // refused at load; never past the stack
            r.rc = status_set(r.status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, "");
            break;
        }
        code->loop_depth += 1;
        code->loop_stack[code->loop_depth] = {in.arg[0], in.next_offset};
        r.loop_body_step[code->loop_depth] = r.step;
        break;
    case OPCODE_END_LOOP:
        if (code->loop_depth == 0) {
            r.rc = status_set(r.status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, "");
            break;
        }
        if (--code->loop_stack[code->loop_depth].remaining == 0) {
            code->loop_depth -= 1;
        } else {
            code->offset = code->loop_stack[code->loop_depth].body_offset;
            r.step = r.loop_body_step[code->loop_depth];
        }
        finish_check_e1(r);
        break;
    case OPCODE_START_TIMER: op_start_timer(r); break;
    case OPCODE_END_TIMER: op_end_timer(r); break;
    case OPCODE_INCREMENT_TRANSACTION: r.transactions += 1; break;
    case OPCODE_SLEEP: case OPCODE_SLEEP_DISTRIBUTED: op_sleep(r, in); break;
    case OPCODE_RANDOM_SEED: random_seed(code->test_data.random, static_cast<i32>(in.arg[0])); break;
    case OPCODE_TEST_DURATION:
        r.duration = in.arg[0];
        r.duration_given = 1;
        break;
    case OPCODE_STREAM_SETUP: op_stream_setup(r, in); break;
    case OPCODE_CONNECT_TIMEOUT: r.connect_timeout = in.arg[0]; break;
    case OPCODE_RTP_PAYLOAD_TYPE: r.comm->rtp_payload_type = static_cast<u16>(in.arg[0]); break;
    case OPCODE_CPU_SAMPLING:
        if (code->cpu_sampling == nullptr) code->cpu_sampling = cpu_sampling_id_create(r.status);
        break;
    case OPCODE_SOCKET_OPTION:
        if (in.arg[0] >= COMM_OPTION_COUNT) {  // refused at load
            r.rc = status_set(r.status, TVN_RC_PROTOCOL_ERROR, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, "");
            break;
        }
        r.comm->options[in.arg[0]] = {1, in.arg[1]};
        if (r.connected) r.rc = comm_apply_options(r.comm, r.status);
        break;
    case OPCODE_PACING: op_pacing(r, in); break;
    case OPCODE_EXTENDED_OPTIONS: op_extended_options(r, in); break;
    case OPCODE_WAIT_EVENT: op_wait_event(r, in); break;
    case OPCODE_SIGNAL_EVENT: op_signal_event(r, in); break;
    default: break;  // OPCODE_NOP, OPCODE_STORE_VALUE and codes that are no opcodes
    }
}

// Which 802.11 values the adapter of the test connection can give; each one
// that answers is asked for in every timing record. No adapter, no driver or
// no value leaves them off.
tvn_rc probe_wlan(run_state& r) {
    tvn_rc found = wlan_find_adapter_name(comm_get_local_address(r.comm), r.protocol, r.adapter, sizeof r.adapter,
                                          r.status);
    if (found == TVN_RC_ERROR) return TVN_RC_OKAY;
    if (found != TVN_RC_OKAY) return status_set(r.status, TVN_RC_ERROR, MSG_INVALID_BUFFER, SRC_ID, __LINE__, "");
    if (wlan_open_ndisuio(&r.wlan) != TVN_RC_OKAY) return TVN_RC_OKAY;
    i32 rssi = 0;
    if (wlan_query_rssi(r.wlan, r.adapter, &rssi) == TVN_RC_OKAY) r.comm->statistics_flags |= EXTENDED_STATS_RSSI;
    u8 bssid[WLAN_BSSID_SIZE];
    tvn_rc queried = wlan_query_bssid(r.wlan, r.adapter, bssid, sizeof bssid, r.status);
    if (queried == TVN_RC_OKAY) r.comm->statistics_flags |= EXTENDED_STATS_BSSID;
    else if (queried != TVN_RC_ERROR)
        return status_set(r.status, TVN_RC_ERROR, MSG_INVALID_BUFFER, SRC_ID, __LINE__, "");
    return TVN_RC_OKAY;
}

void start_run(run_state& r) {
    comm_desc* comm = r.comm;
    if (comm->accept_state == 0) comm->running_code = &r.code->test_data;
    r.shared_port = r.code->listen_port != 0 && !r.datagram && r.code->port_share_mode != 2;
    const u32 correlator = script_get_correlator(r.code);
    if (r.execute_type == 2 && correlator != 0) {
        // The setup created the correlator held on this thread; the run takes
        // that hold over.
        r.corr = r.code->port_share_mode == 1 ? correlators_find(correlator)
                                              : correlators_find_named(correlator, comm_get_partner(comm));
    }
    comm->sleep_immediately = r.pair->settings.sleep_immediately;
    comm->stop_event = r.pair->stop_event;
    const bool rtp = r.protocol == PROTOCOL_RTP || r.protocol == PROTOCOL_RTP6;
    if (rtp && (r.execute_type == 1 || r.execute_type == 5)) {
        comm->rtp_ssrc = next_rtp_ssrc();
        trace(r, "RTP sender, SSRC=%d\n", comm->rtp_ssrc);
    }
    if (r.code->has_timing) {
        if (r.pair->console_level >= PEER_VERSION_CONSOLE_WLAN_STATS) {
            r.rc = probe_wlan(r);
            if (r.rc != TVN_RC_OKAY) return;
        }
        r.report = report_buffer_create(r.pair->report_mode, r.protocol, comm->statistics_flags);
        if (r.report == nullptr) {
            r.rc = no_memory(r, __LINE__);
            return;
        }
    }
    r.code->test_data.embedded_payload = nullptr;
    r.code->test_data.embedded_payload_length = 0;
    if (r.datagram && comm->ops.op_reset_statistics) comm->ops.op_reset_statistics(comm);
    comm->local_bind_flag = 1;
    if (rtp && comm->stream_timer != nullptr) timer_start(comm->stream_timer);
    timer_start(r.code->test_timer);
}

// A status for a closing step, so that its failure does not overwrite the
// failure that ended the run.
status_ptr own_status() { return status_make(STATUS_LOCATION_CLIENT); }

// A stream that ended (end of data) still has its last record open; it is
// closed when it counted bytes.
void close_record_at_end_of_data(run_state& r) {
    if (r.rc != TVN_RC_END_OF_DATA || r.report == nullptr || r.code == nullptr) return;
    timer_stop(r.code->transaction_timer);
    if (r.execute_type != 1 && r.execute_type != 2) {
        SOFT_ASSERT(!"ASSERT_FALSE");
        return;
    }
    if (r.bytes_sent == 0) return;
    tvn_rc sampled = add_record(r);
    if (sampled != TVN_RC_OKAY) r.rc = sampled;
}

// Closes the test connection: gracefully unless the script chose another
// disconnect mode (or there is no script); leave_close_mode keeps the mode
// the connection has. A datagram connection has no disconnect handshake: its
// graceful end is the flush at the end of the script, so with tell_partner
// (any other end) it sends its close datagrams, without which the partner
// would wait out its whole receive time-out.
void close_connection(run_state& r, status_desc* own, bool leave_close_mode, bool tell_partner) {
    const bool graceful = r.code != nullptr && r.code->disconnect_mode == 1 && own != nullptr &&
                          !(r.datagram && tell_partner);
    if (graceful) {
        if (!leave_close_mode) r.comm->close_mode = 2;
        r.comm->ops.op_disconnect(r.comm, own);
    } else {
        r.comm->ops.op_close(r.comm);
    }
}

void e1_random_delay(run_state& r) {
    u32 limit = end_timing().e1_delay_limit_ms;
    if (limit == 0) return;
    // Concurrent runs disconnect at different moments: each script object
    // seeds its own generator with its identity.
    auto identity = reinterpret_cast<std::uintptr_t>(r.code);
    random_seed(r.code->test_data.random, static_cast<i32>(static_cast<u32>(identity ^ (identity >> 32))));
    i32 high = limit > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<i32>(limit);
    i32 delay = random_uniform_int(r.code->test_data.random, 0, high);
    if (delay > 0) sleep_ms(static_cast<u32>(delay));
}

void close_connected(run_state& r) {
    status_ptr own = own_status();
    comm_desc* comm = r.comm;
    const bool script_end = r.opcode == OPCODE_END && r.rc == TVN_RC_OKAY;
    // The delay spreads the disconnects of concurrent runs; close datagrams
    // after a stop or a failure go at once, so that the partner ends with us.
    if (r.code != nullptr && comm->streaming_mode == STREAM_NONE && r.execute_type == 1 &&
        !(r.datagram && !script_end))
        e1_random_delay(r);
    if (comm->streaming_mode == STREAM_NONE || (r.rc != TVN_RC_OKAY && r.rc != TVN_RC_END_OF_DATA)) {
        close_connection(r, own.get(), false, !script_end);
    } else if (r.datagram && comm->ops.op_flush && own) {
        u32 role = r.execute_type == 1 ? 0 : 1;
        comm->ops.op_flush(nullptr, nullptr, comm, &role, own.get());
    }
}

// E1 ended before it connected: its E2 may still wait in its accept, so E1
// connects once and closes, which ends E2's accept at once instead of after
// its whole accept budget.
void bounce_e2(run_state& r) {
    status_ptr own = own_status();
    if (!own) return;
    comm_desc* comm = r.comm;
    const interpreter_end_timing timing = end_timing();
    comm->qos_mode = 0;
    const auto first = std::chrono::steady_clock::now();
    bool up = false;
    do {
        sleep_ms(timing.bounce_pause_ms);
        up = comm->ops.op_connect(comm, own.get()) == TVN_RC_OKAY;
    } while (!up && std::chrono::steady_clock::now() - first < std::chrono::milliseconds(timing.bounce_give_up_ms));
    if (!up) return;
    bool sent = false;
    if (r.code != nullptr && !r.datagram && r.code->listen_port != 0 && r.code->port_share_mode == 1) {
        // On a shared port E2 tells its pair by the correlator.
        comm->correlator_prefix = 0;
        (void)comm_send_u32(comm, script_get_correlator(r.code), own.get());
        sent = true;
    }
    close_connection(r, own.get(), sent, true);
}

// Hands a buffer that holds records to the queue without letting a queueing
// failure replace the run's status; an empty one is dropped.
void queue_quietly(run_state& r, report_ptr report) {
    if (report == nullptr || report_buffer_is_empty(report.get())) return;
    status_ptr own = own_status();
    if (!own) return;
    handoff(&r, report.release(), own.get());  // the queue takes it in every case
}


// The final report of a stream that ended, or the error report of a failed
// run, each carrying the CPU average.
void closing_report(run_state& r, const interpreter_end_timing& timing) {
    u8 cpu_flag;
    u32 cpu_average;
    take_cpu_average(r, &cpu_flag, &cpu_average);
    sleep_ms(timing.report_pause_ms);
    queue_quietly(r, take_open_buffer(r));
    report_ptr closing(report_buffer_create_n(CLOSING_REPORT_RECORDS, r.protocol, r.comm->statistics_flags));
    if (closing == nullptr) {
        r.rc = no_memory(r, __LINE__);
        return;
    }
    endreport_desc* dest = r.code->endreport;
    // The queue takes the buffer in every case.
    if (r.rc == TVN_RC_END_OF_DATA) {
        // An end of data is a good end of the test.
        u32 whole = timer_elapsed_ms(r.code->test_timer);
        if (r.sink == nullptr || r.sink->queue_final_report == nullptr) {
            r.rc = TVN_RC_OKAY;
            return;
        }
        r.rc = r.sink->queue_final_report(r.sink->context, dest, whole, cpu_flag, cpu_average, r.execute_type,
                                          closing.release(), r.status);
        return;
    }
    // No one to tell: the run keeps its failure.
    if (r.sink == nullptr || r.sink->queue_error_report == nullptr) return;
    r.rc = r.sink->queue_error_report(r.sink->context, dest, cpu_flag, cpu_average, r.execute_type,
                                      closing.release(), r.status);
}

// A script without timing that sampled CPU still reports its average.
void cpu_only_report(run_state& r) {
    status_ptr own = own_status();
    status_desc* status = r.rc == TVN_RC_OKAY ? r.status : own.get();
    r.report = report_buffer_create_n(CPU_ONLY_REPORT_RECORDS, PROTOCOL_TCP, r.comm->statistics_flags);
    tvn_rc rc = r.report == nullptr
                    ? (status != nullptr ? status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "")
                                         : TVN_RC_NO_MEMORY)
                    : send_final_record(r, status);
    if (r.rc == TVN_RC_OKAY) r.rc = rc;
}

void release_script_resources(code_desc* code) {
    test_data_close_payload(&code->test_data);
    script_close_semaphores(code);
}

// The closing sequence of every run; its order matters to the partner (which
// must never be left waiting) and to the console (which learns the end from
// the final or error report).
void end_run(run_state& r) {
    comm_desc* comm = r.comm;
    const interpreter_end_timing timing = end_timing();
    if (r.code != nullptr && r.opcode != OPCODE_END) script_load_release_semaphores(r.code, comm);
    if (r.code != nullptr) release_script_resources(r.code);
    close_record_at_end_of_data(r);
    if (r.code != nullptr && r.code->cpu_sampling != nullptr) cpu_sampling_id_stop(r.code->cpu_sampling);
    trace(r, "Out of test loop, rc=%d, opcode=%d, connected=%d, bounce_e2=%d, execute_type=%d local_addr=%s, "
          "local_port=%s, partner_addr=%s, partner_port=%s\n",
          static_cast<u32>(r.rc), static_cast<u32>(r.opcode), static_cast<u32>(r.connected),
          static_cast<u32>(r.bounce_e2), static_cast<u32>(r.execute_type), comm_get_local_address(comm),
          comm_get_local_port(comm), comm_get_partner(comm), comm_get_server_program(comm));
    if (comm->streaming_mode != STREAM_NONE) sleep_ms(timing.stream_pause_ms);
    if (r.connected) close_connected(r);
    else if (r.bounce_e2) bounce_e2(r);
    if (r.rc != TVN_RC_OKAY && r.rc != TVN_RC_PENDING && has_timing(r)) {
        closing_report(r, timing);
    } else if (r.code != nullptr && !r.code->has_timing && r.code->cpu_sampling != nullptr &&
               r.rc != TVN_RC_PENDING) {
        cpu_only_report(r);
    }
    // A buffer still open (a run that ended well without a final report, such
    // as a stopped E2) keeps its records.
    queue_quietly(r, take_open_buffer(r));
    if (r.code != nullptr && r.code->cpu_sampling != nullptr) {
        cpu_sampling_id_destroy(r.code->cpu_sampling);
        r.code->cpu_sampling = nullptr;
    }
    if ((r.protocol == PROTOCOL_RTP || r.protocol == PROTOCOL_RTP6) && comm->stream_timer != nullptr)
        timer_stop(comm->stream_timer);
    if (comm->connected && comm->ops.op_disconnect) comm->ops.op_disconnect(comm, r.status);
    if (r.wlan != nullptr) {
        wlan_close(r.wlan);
        r.wlan = nullptr;
    }
    if (r.code != nullptr && comm->running_code == &r.code->test_data) comm->running_code = nullptr;
    comm->stop_event = nullptr;  // the pair's, which may go before the connection
    if (r.corr != nullptr) correlators_unlock(r.corr);
    r.pair->corr = r.corr;
    r.pair->code = r.code;
    interpreter_pair_remover remover = g_remover.load();
    if (remover != nullptr) remover(r.pair->correlator, r.start_suffix, script_role_of_execute_type(r.execute_type));
}

}  // namespace

void interpreter_set_report_sink(const interpreter_report_sink* sink) {
    if (sink == nullptr) {
        g_sink = nullptr;
        return;
    }
    g_sink_copy = *sink;
    g_sink = &g_sink_copy;
}

tvn_rc interpreter_run(interpreter_pair* pair, comm_desc* comm) {
    run_state r;
    r.pair = pair;
    r.comm = comm;
    r.status = pair->status;
    r.sink = pair->reports != nullptr ? pair->reports : g_sink;
    r.code = pair->code;
    pair->code = nullptr;
    pair->corr = nullptr;
    if (r.code == nullptr) return status_set(r.status, TVN_RC_ERROR, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, "");
    r.execute_type = r.code->execute_type;
    std::memcpy(r.start_suffix, r.code->name_suffix, sizeof r.start_suffix);
    r.start_suffix[sizeof r.start_suffix - 1] = '\0';
    r.protocol = comm_get_protocol(comm);
    r.datagram = comm_is_datagram_protocol(r.protocol);
    start_run(r);
    code_instr scratch;
    while (r.rc == TVN_RC_OKAY && !r.finished && r.code != nullptr) {
        if (comm->accept_state != 0) {
            r.opcode = OPCODE_ACCEPT_PORT;
            op_accept(r, nullptr);
            continue;
        }
        u32 at = r.code->offset;
        const code_instr* in = script_instruction_at(r.code, at, &r.step, &scratch);
        if (in == nullptr) {
            // A loaded script never ends without OPCODE_END; an unloaded one stops here.
            r.rc = status_set(r.status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, "");
            break;
        }
        if (is_accept(in->opcode) && in != &scratch) {
            // A shared-port accept gives up the script it came from, whose new
            // holder may free it: the accept runs on a copy of its step.
            scratch = *in;
            in = &scratch;
        }
        r.opcode = in->opcode;
        r.code->offset = in->next_offset;
        execute(r, *in);
        if (r.rc == TVN_RC_PENDING && r.code != nullptr) r.code->offset = at;
    }
    end_run(r);
    return r.rc;
}

void interpreter_apply_stream_setup(const code_desc* code, comm_desc* comm) {
    if (code == nullptr) return;
    code_instr in;
    for (u32 at = 0; script_decode(code->script, code->script_length, at, &in) && in.opcode != OPCODE_END;
         at = in.next_offset) {
        if (in.opcode != OPCODE_STREAM_SETUP) continue;
        u32 fourth = 0, ttl = 0;
        if (in.arg[0] == 0) {
            take_stream_form(comm, in);
            fourth = in.arg[3];
            ttl = in.arg[4];
        }
        if (comm->ops.op_set_timers != nullptr)
            comm->ops.op_set_timers(comm, in.arg[0], in.arg[1], in.arg[2], fourth, ttl);
        return;
    }
}

void interpreter_set_pair_remover(interpreter_pair_remover remover) {
    g_remover.store(remover);
}

void interpreter_set_end_timing(const interpreter_end_timing* timing) {
    std::lock_guard<std::mutex> hold(g_timing_lock);
    g_timing = timing != nullptr ? *timing : interpreter_end_timing{};
}
