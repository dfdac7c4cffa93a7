// Payload-file transfer of one setup (see payload_transfer.h).
#include "endpoint/payload_transfer.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <new>

#include "comm/comm.h"
#include "comm/payload_cache.h"
#include "endpoint/command_codes.h"
#include "endpoint/command_context.h"
#include "endpoint/console_records.h"
#include "endpoint/payload_records.h"
#include "endpoint/record_cursor.h"
#include "engine/script.h"
#include "foundation/log.h"
#include "foundation/marshal.h"
#include "foundation/message_numbers.h"

static const char SRC_ID[] = "payload_transfer.cpp r1";

namespace {

using clock = std::chrono::steady_clock;

constexpr u32 SLICE_S = 1;  // a wait on a record looks at the clock this often

std::atomic<u32> g_record_timeout_s{PAYLOAD_TRANSFER_RECORD_TIMEOUT_S};

tvn_rc no_memory(status_desc* status, u32 line) {
    return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, line, "");
}

// A connection's time-outs for the transfer, and back as they were after it.
class timeouts_scope {
public:
    timeouts_scope(comm_desc* comm, bool bound_sends) : comm_(comm), sends_(bound_sends) {
        if (comm_ == nullptr) return;
        receive_ = comm_->receive_timeout;
        active_ = comm_->timeouts_active;
        // A send that makes no progress for half the time gives up; a record
        // that went out in part fails on its next stall, within the whole.
        if (sends_) comm_set_send_timeout(comm_, (g_record_timeout_s.load() + 1) / 2);
    }
    ~timeouts_scope() {
        if (comm_ == nullptr) return;
        comm_->receive_timeout = receive_;
        comm_->timeouts_active = active_;
        if (sends_) comm_set_send_timeout(comm_, 0);
    }
    timeouts_scope(const timeouts_scope&) = delete;
    timeouts_scope& operator=(const timeouts_scope&) = delete;

private:
    comm_desc* comm_;
    bool sends_;
    u32 receive_ = 0;
    u8 active_ = 0;
};

// What runs while a receive waits: E1 keeps E2 alive.
struct idle_action {
    virtual void run() = 0;
};

// Receives one whole record into buffer within the record time-out, however
// slowly its bytes arrive; `idle` runs after every slice of the wait. A
// record too large for the buffer, or shorter than its command byte, is
// malformed, and the stream can no longer be read: the connection is closed.
tvn_rc receive_record(comm_desc* comm, u8* buffer, u32 size, u32* length, idle_action* idle, status_desc* status) {
    *length = 0;
    const auto deadline = clock::now() + std::chrono::seconds(g_record_timeout_s.load());
    comm->receive_timeout = SLICE_S;
    comm->timeouts_active = 1;
    u32 got = 0;
    u32 want = 2;
    while (got < want) {
        u32 n = 0;
        tvn_rc rc = comm->ops.op_receive(comm, want - got, buffer + got, 0, &n, 0, status);
        if (rc == TVN_RC_OKAY) {
            got += n < want - got ? n : want - got;
        } else if (rc != TVN_RC_TIMEOUT && status->primary.index != MSG_COMM_TIMEOUT) {
            // A slice that ran out is no failure (the stream reports the
            // first expiry of a new time-out as its own time-out failure).
            return rc;
        }
        if (idle != nullptr) idle->run();
        if (got == 2 && want == 2) {
            want = marshal_get_u16(buffer);
            if (want < RECORD_MIN_LENGTH || want > size) {
                comm->ops.op_close(comm);
                return record_cursor_malformed(status, SRC_ID, __LINE__);
            }
        }
        if (got < want && clock::now() >= deadline)
            return status_set(status, TVN_RC_TIMEOUT, MSG_COMM_TIMEOUT, SRC_ID, __LINE__, "%m",
                              comm_protocol_name_message(comm_get_protocol(comm)));
    }
    *length = got;
    return TVN_RC_OKAY;
}

tvn_rc send_record(comm_desc* comm, const u8* record, status_desc* status) {
    return comm->ops.op_send(comm, marshal_get_u16(record), record, 0, status);
}

// A connection that failed is closed; its failure goes to the log.
void give_up(comm_desc* comm, status_desc* status) {
    if (comm != nullptr && comm_is_connected(comm)) comm->ops.op_close(comm);
    (void)log_write_status(status, nullptr);
}

// Sends the error reply of `status` over buffer; a failed send closes the
// connection and is logged with `log_status`.
void send_error_reply(comm_desc* comm, const status_desc* status, u8* buffer, status_desc* log_status) {
    if (comm == nullptr || !comm_is_connected(comm)) return;
    if (command_context_write_error_reply(status, buffer, PAYLOAD_RECORD_BUFFER_SIZE) == 0 ||
        send_record(comm, buffer, log_status) != TVN_RC_OKAY)
        give_up(comm, log_status);
}

// The transfer's buffers: one record and one decoded list, made once.
struct transfer_buffers {
    u8 record[PAYLOAD_RECORD_BUFFER_SIZE];
    payload_list list;
    payload_cache_entry mine[PAYLOAD_LIST_MAX_ENTRIES];  // the entries that concern this endpoint
    u32 index_of_mine[PAYLOAD_LIST_MAX_ENTRIES];
    u8 mine_needs[PAYLOAD_LIST_MAX_ENTRIES];
    u8 needs[PAYLOAD_LIST_MAX_ENTRIES];  // per list entry: send this file here
    u8 answer[PAYLOAD_RECORD_BUFFER_SIZE];
};

std::unique_ptr<transfer_buffers> make_buffers() { return std::unique_ptr<transfer_buffers>(new (std::nothrow) transfer_buffers); }

// The failure form: the peer's list is read and answered with the setup's
// failure, so the peer's conversation goes on in step.
void answer_list_with_failure(comm_desc* comm, status_desc* status) {
    status_ptr scratch = status_make(status->location);
    std::unique_ptr<transfer_buffers> b = make_buffers();
    if (!scratch || !b) {
        if (comm != nullptr && comm_is_connected(comm)) comm->ops.op_close(comm);
        return;
    }
    timeouts_scope scope(comm, false);
    u32 length = 0;
    if (receive_record(comm, b->record, sizeof b->record, &length, nullptr, scratch.get()) != TVN_RC_OKAY) {
        give_up(comm, scratch.get());
        return;
    }
    send_error_reply(comm, status, b->record, scratch.get());
}

bool concerns(bool at_e1, u8 target) {
    return at_e1 ? payload_records_concerns_e1(target) : payload_records_concerns_e2(target);
}

// The list in the record (76 at E1, 77 at E2), registered for this endpoint:
// b->needs says per entry whether its bytes must be sent here. A record that
// is an error reply is the peer's failure, read into status.
tvn_rc take_list(bool at_e1, u32 length, transfer_buffers* b, endpoint_flowinfo* flow, status_desc* status) {
    const u8 command = at_e1 ? COMMAND_FEPL_LIST : COMMAND_FEPL_LIST_E2;
    if (length >= RECORD_MIN_LENGTH && b->record[2] == COMMAND_ERROR_REPLY) {
        status_ptr scratch = status_make(status->location);
        if (!scratch) return no_memory(status, __LINE__);
        if (console_records_read_failure_reply(b->record, length, status, scratch.get()) != TVN_RC_OKAY)
            return record_cursor_malformed(status, SRC_ID, __LINE__);
        return status->return_code != TVN_RC_OKAY ? status->return_code : TVN_RC_ERROR;
    }
    tvn_rc rc = payload_records_read_list(b->record, length, command, &b->list, status);
    if (rc != TVN_RC_OKAY) return rc;
    u32 mine = 0;
    for (u32 i = 0; i < b->list.count; ++i) {
        b->needs[i] = 0;
        if (!concerns(at_e1, b->list.entries[i].target)) continue;
        b->mine[mine] = b->list.entries[i].file;
        b->index_of_mine[mine] = i;
        ++mine;
    }
    if (mine == 0) return TVN_RC_OKAY;
    if (flow->registration == nullptr) flow->registration = payload_cache_registration_create();
    if (flow->registration == nullptr) return no_memory(status, __LINE__);
    rc = payload_cache_register(flow->registration, b->mine, mine, b->mine_needs, status);
    if (rc != TVN_RC_OKAY) return rc;
    flow->no_fepl_for_me = 0;
    for (u32 k = 0; k < mine; ++k) {
        b->needs[b->index_of_mine[k]] = b->mine_needs[k];
        if (b->mine_needs[k]) {
            if (at_e1) flow->e1_needs_data = 1;
            else flow->e2_needs_data = 1;
        }
    }
    return TVN_RC_OKAY;
}

// ---- E1

// One transfer at E1. `status` holds the transfer's first failure; what fails
// after it is noted in `scratch` only, so the console learns the first.
struct e1_transfer {
    comm_desc* partner;
    comm_desc* console;
    endpoint_flowinfo* flow;
    status_desc* status;
    transfer_buffers* b;
    status_ptr scratch;
    tvn_rc result = TVN_RC_OKAY;
    bool partner_ok = true;  // the connection to E2 still takes records
    bool handling = true;    // chunks are still stored and forwarded
    clock::time_point last_to_e2 = clock::now();

    status_desc* now() { return result == TVN_RC_OKAY ? status : scratch.get(); }
    void fail(tvn_rc rc) {
        if (result == TVN_RC_OKAY) result = rc;
    }
    // A failed send to E2 ends the forwarding; the console's chunks are still
    // read, and E1's own still stored.
    void to_e2(const u8* record) {
        if (!partner_ok) return;
        status_desc* s = now();
        tvn_rc rc = send_record(partner, record, s);
        last_to_e2 = clock::now();
        if (rc == TVN_RC_OKAY) return;
        partner_ok = false;
        fail(rc);
        give_up(partner, s);
    }
};

struct keep_e2_alive : idle_action {
    e1_transfer* t;
    explicit keep_e2_alive(e1_transfer* transfer) : t(transfer) {}
    void run() override {
        if (!t->partner_ok) return;
        if (clock::now() - t->last_to_e2 < std::chrono::milliseconds(PAYLOAD_TRANSFER_KEEPALIVE_MS)) return;
        u8 keepalive[RECORD_HEADER_SIZE];
        payload_records_write_bare(COMMAND_FEPL_KEEPALIVE, keepalive);
        t->to_e2(keepalive);
    }
};

// E2's answer to the list (or to E1's refusal of it) into b->answer, checked,
// with E1's part joined: what the console gets. A refusal of E2's reaches the
// console as E2 sent it.
// *pass_on becomes true when b->answer then holds the console's record.
tvn_rc e1_take_answer(e1_transfer* t, tvn_rc list_rc, u32 entries, u32* length, bool* pass_on) {
    transfer_buffers* b = t->b;
    status_desc* status = t->status;
    *pass_on = false;
    tvn_rc rc = send_record(t->partner, b->record, status);
    if (rc == TVN_RC_OKAY) rc = receive_record(t->partner, b->answer, sizeof b->answer, length, nullptr, status);
    t->last_to_e2 = clock::now();
    if (rc != TVN_RC_OKAY) return rc;
    const u8 code = b->answer[2];
    if (code == COMMAND_ERROR_REPLY) {
        *pass_on = true;
        if (list_rc != TVN_RC_OKAY) return list_rc;  // E2's answer to E1's own refusal
        status_ptr scratch = status_make(status->location);
        if (!scratch) return no_memory(status, __LINE__);
        if (console_records_read_failure_reply(b->answer, *length, status, scratch.get()) != TVN_RC_OKAY)
            return record_cursor_malformed(status, SRC_ID, __LINE__);
        return status->return_code != TVN_RC_OKAY ? status->return_code : TVN_RC_ERROR;
    }
    if (code != COMMAND_FEPL_LIST_REPLY) return record_cursor_malformed(status, SRC_ID, __LINE__);
    if (list_rc != TVN_RC_OKAY) return list_rc;  // E2 took what E1 refused: the console learns E1's refusal
    payload_list_answer answer;
    rc = payload_records_read_list_answer(b->answer, *length, entries, 1, &answer, status);
    if (rc != TVN_RC_OKAY) return rc;
    for (u32 i = 0; i < entries; ++i)
        if (answer.e2_bytes[i] == 1) t->flow->e2_needs_data = 1;
    rc = payload_records_append_e1_part(b->needs, entries, b->answer, sizeof b->answer, length, status);
    *pass_on = rc == TVN_RC_OKAY;
    return rc;
}

// The list phase at E1. Its own refusal still goes to E2 (which answers it,
// so that both stay in step) and comes back for the console.
tvn_rc e1_list(e1_transfer* t) {
    transfer_buffers* b = t->b;
    status_desc* status = t->status;
    u32 length = 0;
    tvn_rc rc = receive_record(t->console, b->record, sizeof b->record, &length, nullptr, status);
    if (rc != TVN_RC_OKAY) {
        give_up(t->console, status);
        give_up(t->partner, status);
        return rc;
    }
    const tvn_rc list_rc = take_list(true, length, b, t->flow, status);
    if (list_rc == TVN_RC_OKAY) {
        b->record[2] = COMMAND_FEPL_LIST_E2;
    } else if (command_context_write_error_reply(status, b->record, sizeof b->record) == 0) {
        give_up(t->partner, status);
        give_up(t->console, status);
        return list_rc;
    }
    const u32 entries = list_rc == TVN_RC_OKAY ? b->list.count : 0;
    bool pass_on = false;
    rc = e1_take_answer(t, list_rc, entries, &length, &pass_on);
    if (!pass_on) {
        give_up(t->partner, t->scratch.get());
        send_error_reply(t->console, status, b->answer, t->scratch.get());
        return rc;
    }
    tvn_rc sent = send_record(t->console, b->answer, rc == TVN_RC_OKAY ? status : t->scratch.get());
    if (sent != TVN_RC_OKAY) {
        give_up(t->partner, status);
        give_up(t->console, status);
        return rc == TVN_RC_OKAY ? sent : rc;
    }
    return rc;
}

// The chunk phase at E1: until the console's last chunk, or a receive that
// fails. After a failure of a chunk the rest is only read; after a forward
// failure E1 still stores its own.
void e1_chunks(e1_transfer* t) {
    transfer_buffers* b = t->b;
    endpoint_flowinfo* flow = t->flow;
    keep_e2_alive keepalive(t);
    bool done = !(flow->e1_needs_data || flow->e2_needs_data);
    while (!done) {
        u32 length = 0;
        tvn_rc rc = receive_record(t->console, b->record, sizeof b->record, &length, &keepalive, t->now());
        if (rc != TVN_RC_OKAY) {
            give_up(t->console, t->now());
            t->fail(rc);
            break;
        }
        payload_chunk chunk;
        rc = payload_records_read_chunk(b->record, length, 1, &chunk, t->now());
        if (rc != TVN_RC_OKAY) {
            // A record that is no chunk ends nothing: the end record does.
            t->fail(rc);
            t->handling = false;
            continue;
        }
        done = chunk.end != 0;
        if (t->handling && payload_records_concerns_e1(chunk.target)) {
            rc = payload_cache_store_chunk(flow->registration, chunk.id, chunk.data, chunk.data_length, chunk.last,
                                           t->now());
            if (rc != TVN_RC_OKAY) {
                t->fail(rc);
                t->handling = false;
            }
        }
        if (t->handling && payload_records_concerns_e2(chunk.target)) {
            b->record[2] = payload_records_forwarded_code(chunk);
            t->to_e2(b->record);
        } else {
            keepalive.run();
        }
    }
    if (t->result == TVN_RC_OKAY) {
        u8 end[RECORD_HEADER_SIZE];
        payload_records_write_bare(COMMAND_FEPL_END_E2, end);
        t->to_e2(end);
    } else {
        // E2 ends its transfer on E1's failure instead of waiting for the end.
        send_error_reply(t->partner_ok ? t->partner : nullptr, t->status, b->answer, t->scratch.get());
    }
}

// ---- E2

tvn_rc e2_chunks(comm_desc* from_e1, transfer_buffers* b, endpoint_flowinfo* flow, status_desc* status) {
    status_ptr scratch = status_make(status->location);
    if (!scratch) return no_memory(status, __LINE__);
    tvn_rc rc = TVN_RC_OKAY;
    for (;;) {
        u32 length = 0;
        status_desc* s = rc == TVN_RC_OKAY ? status : scratch.get();
        tvn_rc receive_rc = receive_record(from_e1, b->record, sizeof b->record, &length, nullptr, s);
        if (receive_rc != TVN_RC_OKAY) {
            give_up(from_e1, s);
            if (rc == TVN_RC_OKAY) rc = receive_rc;
            break;
        }
        const u8 code = b->record[2];
        if (code == COMMAND_FEPL_KEEPALIVE) continue;
        if (code == COMMAND_FEPL_END_E2) break;
        if (code == COMMAND_ERROR_REPLY) {
            // E1's failure ends the transfer; a failure of E2's own stays first.
            if (rc == TVN_RC_OKAY) {
                rc = console_records_read_failure_reply(b->record, length, status, scratch.get());
                rc = rc != TVN_RC_OKAY ? record_cursor_malformed(status, SRC_ID, __LINE__)
                                       : (status->return_code != TVN_RC_OKAY ? status->return_code : TVN_RC_ERROR);
            }
            break;
        }
        payload_chunk chunk;
        tvn_rc chunk_rc = payload_records_read_chunk(b->record, length, 0, &chunk, s);
        if (rc == TVN_RC_OKAY) rc = chunk_rc;
        if (rc == TVN_RC_OKAY && payload_records_concerns_e2(chunk.target))
            rc = payload_cache_store_chunk(flow->registration, chunk.id, chunk.data, chunk.data_length, chunk.last,
                                           status);
    }
    return rc;
}

}  // namespace

tvn_rc payload_transfer_e1(comm_desc* partner, comm_desc* console, endpoint_flowinfo* flow, tvn_rc earlier,
                           status_desc* status) {
    if (earlier != TVN_RC_OKAY) {
        answer_list_with_failure(console, status);
        return earlier;
    }
    std::unique_ptr<transfer_buffers> b = make_buffers();
    status_ptr scratch = status_make(status->location);
    if (!b || !scratch) return no_memory(status, __LINE__);
    timeouts_scope console_scope(console, false);
    timeouts_scope partner_scope(partner, true);
    e1_transfer t{partner, console, flow, status, b.get(), std::move(scratch)};
    t.result = e1_list(&t);
    if (t.result == TVN_RC_OKAY) e1_chunks(&t);
    if (flow->registration != nullptr) payload_cache_mark_incomplete(flow->registration);
    return t.result;
}

tvn_rc payload_transfer_e2(comm_desc* from_e1, endpoint_flowinfo* flow, u8* failed, tvn_rc earlier,
                           status_desc* status) {
    if (earlier != TVN_RC_OKAY) {
        answer_list_with_failure(from_e1, status);
        *failed = 1;
        return earlier;
    }
    std::unique_ptr<transfer_buffers> b = make_buffers();
    if (!b) {
        *failed = 1;
        return no_memory(status, __LINE__);
    }
    timeouts_scope scope(from_e1, false);
    u32 length = 0;
    tvn_rc rc = receive_record(from_e1, b->record, sizeof b->record, &length, nullptr, status);
    if (rc != TVN_RC_OKAY) {
        give_up(from_e1, status);
        *failed = 1;
        return rc;
    }
    rc = take_list(false, length, b.get(), flow, status);
    tvn_rc sent;
    if (rc == TVN_RC_OKAY) {
        u32 answer_length = 0;
        sent = payload_records_write_list_answer(b->needs, b->list.count, b->answer, sizeof b->answer,
                                                 &answer_length, status);
        if (sent == TVN_RC_OKAY) sent = send_record(from_e1, b->answer, status);
        if (sent != TVN_RC_OKAY) {
            give_up(from_e1, status);
            rc = sent;
        }
    } else {
        send_error_reply(from_e1, status, b->answer, status);
    }
    if (rc == TVN_RC_OKAY) rc = e2_chunks(from_e1, b.get(), flow, status);
    if (flow->registration != nullptr) payload_cache_mark_incomplete(flow->registration);
    if (rc != TVN_RC_OKAY) *failed = 1;
    return rc;
}

void payload_transfer_give_to_script(endpoint_flowinfo* flow, code_desc* code, tvn_rc setup_rc) {
    if (flow == nullptr || !flow->fepl_announced || code == nullptr) return;
    code->fepl_untouched = flow->no_fepl_for_me;
    if (setup_rc != TVN_RC_OKAY) code->fepl_expire = 0;
    script_take_payloads(code, flow->registration);
    flow->registration = nullptr;
}

void payload_transfer_set_record_timeout(u32 seconds) {
    g_record_timeout_s.store(seconds != 0 ? seconds : PAYLOAD_TRANSFER_RECORD_TIMEOUT_S);
}
