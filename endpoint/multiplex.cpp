// Multiplexed runs: the parent's record loop, the members' threads and the
// collection of their answers (see multiplex.h).
#include "endpoint/multiplex.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "comm/comm.h"
#include "comm/test_data.h"
#include "endpoint/audit.h"
#include "endpoint/flow_manager.h"
#include "endpoint/listener.h"
#include "endpoint/record_cursor.h"
#include "endpoint/settings.h"
#include "engine/report_sender.h"  // COMMAND_NO_MORE, which ends reports and runs alike
#include "foundation/cipher.h"
#include "foundation/event.h"
#include "foundation/log.h"
#include "foundation/marshal.h"
#include "foundation/memory.h"
#include "foundation/message_numbers.h"
#include "foundation/soft_assert.h"
#include "foundation/threads.h"
#include "foundation/work_queue.h"

static const char SRC_ID[] = "multiplex.cpp r1";

namespace {

constexpr u32 TRACE_SETUP = 10;
constexpr u32 MEMBERS_POLL_MS = 1000;

tvn_rc no_memory(status_desc* status, u32 line) {
    return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, line, nullptr);
}

// Where the run is read and answered.
struct run_shape {
    u32 mode;
    bool at_e1;          // the console's side: setups at E1, or presetups at E1
    bool on_flow;        // records come from E1's shared flow, each with its correlator record
    u32 cap;             // members the run may take
    u32 receive_timeout; // seconds, per record
};

run_shape shape_of(const endpoint_desc* parent) {
    run_shape s{};
    s.mode = parent->mplex_mode;
    s.at_e1 = s.mode == MULTIPLEX_MODE_SETUP_E1 ||
              (s.mode == MULTIPLEX_MODE_PRESETUP && parent->master_mode == MASTER_MODE_E1);
    s.on_flow = !s.at_e1 && parent->multiplexed && !parent->multicast;
    s.cap = s.mode == MULTIPLEX_MODE_SETUP_E1 ? parent->e2_count : MULTIPLEX_MEMBER_MAX;
    if (s.cap > MULTIPLEX_MEMBER_MAX) s.cap = MULTIPLEX_MEMBER_MAX;
    // The console sends its records one after another; E1's flow sends each
    // member's as the member gets to it, which may take as long as a member may wait.
    s.receive_timeout = s.at_e1 ? listener_get_command_timeout() : FLOW_MANAGER_WAIT_S;
    return s;
}

bool accepted_code(const run_shape& s, u8 code) {
    switch (s.mode) {
    case MULTIPLEX_MODE_PRESETUP:
        return s.at_e1 ? (code == COMMAND_PRESETUP_E1_MULTIPLEX_MORE || code == COMMAND_PRESETUP_E1_MULTIPLEX)
                       : code == COMMAND_PRESETUP_E2;
    case MULTIPLEX_MODE_SETUP_E1: return code == COMMAND_SETUP_E1_MULTIPLEX_MORE || code == COMMAND_SETUP_E1_MULTIPLEX;
    case MULTIPLEX_MODE_SETUP_E2: return code == COMMAND_SETUP_E2;
    default: return false;
    }
}

bool last_code(u8 code) { return code == COMMAND_PRESETUP_E1_MULTIPLEX || code == COMMAND_SETUP_E1_MULTIPLEX; }

struct member_start {
    const multiplex_member_ops* ops;
    void* context;
    endpoint_desc* member;
};

// A member that ends without its answer is answered for, and a flow user
// that never posted gives its place back, so the parent and the flows never
// wait for it.
void finish_member(endpoint_desc* member) {
    command_context_transfer_done(member->flowinfo);
    if (member->mplex_record != nullptr) {
        if (member->status->return_code == TVN_RC_OKAY)
            status_set(member->status, TVN_RC_ERROR, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
        command_context_answer_status(member);
    }
    if (member->flow_user && !member->flow_settled) {
        member->flow_settled = 1;
        flow_manager_release(member->run->run_id, -1, 0, member->status2);
    }
}

void member_thread(void* argument) {
    std::unique_ptr<member_start> start(static_cast<member_start*>(argument));
    endpoint_ptr member(start->member);
    start->ops->run(member.get(), start->context);
    finish_member(member.get());
    start->ops->destroy(start->context);
    // Counted last: the parent may go once every member has come this far.
    if (member->mplex_mode == MULTIPLEX_MODE_SETUP_E1) member->run->finished.fetch_add(1);
}

// A member holding the record; it shares the run and what the parent knows of the pair.
endpoint_ptr make_member(endpoint_desc* parent, const run_shape& s, u8** record, u32 length, const u8* blob,
                         u32 blob_length, status_desc* status) {
    endpoint_ptr member(command_context_create());
    if (member == nullptr) {
        no_memory(status, __LINE__);
        return nullptr;
    }
    endpoint_mplex_run* run = parent->run;
    member->mplex_member = 1;
    member->run = command_context_run_acquire(run);
    member->owner = 0;
    member->console_comm = run->console_comm;
    member->mplex_record = static_cast<endpoint_mplex_reply*>(memory_alloc(sizeof(endpoint_mplex_reply), SRC_ID, __LINE__));
    if (member->mplex_record == nullptr) {
        no_memory(status, __LINE__);
        return nullptr;
    }
    *member->mplex_record = endpoint_mplex_reply{};
    if (s.mode == MULTIPLEX_MODE_SETUP_E2) {
        // E2's setup reads and later replaces its connection: it gets a copy
        // of its own, and the flow stays the run's.
        comm_desc* own = comm_create();
        if (own == nullptr) {
            no_memory(status, __LINE__);
            return nullptr;
        }
        tvn_rc rc = comm_copy(own, run->console_comm, 1, status);
        if (rc != TVN_RC_OKAY) {
            audit_trace_category(TRACE_SETUP, "Error copying comm:rc=%d\n", static_cast<int>(rc));
            comm_destroy(own);
            return nullptr;
        }
        member->owner = 1;
        member->console_comm = own;
        member->flow_comm = run->console_comm;
    }
    const u8 location = s.at_e1 ? STATUS_LOCATION_CLIENT : STATUS_LOCATION_SERVER;
    status_set_location(member->status, location);
    status_set_location(member->status2, location);
    command_context_set_record(member.get(), record, parent->record_size);
    member->record_length = length;
    member->command = member->record[2];
    member->master_mode = parent->master_mode;
    member->mplex_mode = s.mode;
    member->e2_count = parent->e2_count;
    member->state = parent->state;
    member->multiplexed = parent->multiplexed;
    member->multicast = parent->multicast;
    member->console_version = parent->console_version;
    member->console_kind = parent->console_kind;
    member->e1_version = parent->e1_version;
    member->e1_kind = parent->e1_kind;
    member->e2_version = parent->e2_version;
    member->e2_kind = parent->e2_kind;
    member->partner_redirected = parent->partner_redirected;
    std::memcpy(member->partner_address, parent->partner_address, sizeof member->partner_address);
    std::memcpy(member->alt_address, parent->alt_address, sizeof member->alt_address);
    member->correlator_blob_length = blob_length;
    std::memcpy(member->correlator_blob, blob, blob_length);
    member->setup_kind = 0;
    member->flowinfo->transfer_done_event = run->transfer_done_event;
    return member;
}

// A member refused before its thread: its status reply is its answer, in its turn.
void answer_refused(endpoint_ptr member) { command_context_answer_status(member.get()); }

// Sends one answer; on a shared flow its correlator record goes first.
tvn_rc send_reply(endpoint_desc* parent, const run_shape& s, u8 final, const u8* blob, u32 blob_length) {
    if (s.on_flow) {
        u8 head[MULTIPLEX_CORRELATOR_LIMIT];
        u32 length = multiplex_write_correlator(blob, blob_length, head, sizeof head);
        comm_desc* comm = parent->console_comm;
        tvn_rc rc = length != 0 ? comm->ops.op_send(comm, length, head, 0, parent->status2)
                                : status_set(parent->status2, TVN_RC_ERROR, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
        if (rc != TVN_RC_OKAY) {
            comm->ops.op_close(comm);
            return rc;
        }
    }
    return command_context_send_record(parent, final, parent->status2);
}

tvn_rc receive(comm_desc* comm, u8* buffer, u32 size, u32 timeout_s, u32* length, status_desc* status) {
    comm->receive_timeout = timeout_s;
    comm->timeouts_active = 1;
    tvn_rc rc = comm->ops.op_receive_record(comm, buffer, size, length, status);
    comm->timeouts_active = 0;
    return rc;
}

// One record of the loop, with its correlator record on a flow; a member
// made of it when that worked. Returns the loop's verdict: OKAY to go on
// (member set, or the run's end with *no_more), anything else ends the loop.
struct loop_record {
    endpoint_ptr member;
    bool no_more = false;
    u8 code = 0;
};

tvn_rc read_record(endpoint_desc* parent, const run_shape& s, loop_record* out) {
    comm_desc* console = parent->console_comm;
    status_desc* status = parent->status;
    u8* buffer = static_cast<u8*>(test_data_alloc_buffer(parent->record_size));
    if (buffer == nullptr) return no_memory(status, __LINE__);
    std::unique_ptr<u8, void (*)(void*)> owned(buffer, test_data_free_buffer);
    // A presetup at E1 answers the console with its correlator after the
    // command byte: the record may fill the buffer no further than that allows.
    const u32 room = s.mode == MULTIPLEX_MODE_PRESETUP && s.at_e1 ? parent->record_size - MULTIPLEX_PRESETUP_ROOM
                                                                   : parent->record_size;
    u32 length = 0;
    tvn_rc rc = receive(console, buffer, room, s.receive_timeout, &length, status);
    if (rc == TVN_RC_OKAY && length < RECORD_MIN_LENGTH) rc = record_cursor_malformed(status, SRC_ID, __LINE__);
    if (rc == TVN_RC_OKAY && length > RECORD_MIN_LENGTH && s.mode != MULTIPLEX_MODE_PRESETUP &&
        settings_get_encryption())
        rc = cipher_decrypt_buffer(buffer + RECORD_HEADER_SIZE, length - RECORD_HEADER_SIZE, console->key_index, status);
    if (rc != TVN_RC_OKAY) {
        audit_trace_category(TRACE_SETUP, "Error rcv multiplex flows:rc=%d\n", static_cast<int>(rc));
        return rc;
    }
    out->code = buffer[2];
    if (out->code == COMMAND_NO_MORE) {
        out->no_more = true;
        return TVN_RC_OKAY;
    }
    u8 blob[ENDPOINT_BLOB_MAX] = {};
    u32 blob_length = 0;
    if (s.on_flow) {
        u8 correlator[MULTIPLEX_CORRELATOR_LIMIT];
        u32 got = 0;
        rc = receive(console, correlator, sizeof correlator, s.receive_timeout, &got, status);
        if (rc == TVN_RC_OKAY) rc = multiplex_read_correlator(correlator, got, blob, &blob_length, status);
        if (rc != TVN_RC_OKAY) {
            audit_trace_category(TRACE_SETUP, "Error rcv multiplex correlator:rc=%d\n", static_cast<int>(rc));
            return rc;
        }
    }
    u8* record = owned.release();
    out->member = make_member(parent, s, &record, length, blob, blob_length, status);
    if (record != nullptr) test_data_free_buffer(record);
    return out->member != nullptr ? TVN_RC_OKAY : status->return_code;
}

// What the loop learned for the collection and the flows.
struct loop_result {
    tvn_rc rc = TVN_RC_OKAY;
    u32 answers = 0;     // records read: each is answered once
    u32 started = 0;     // member threads running
    i32 flow_users = 0;  // members that post on a shared flow
};

// Prepares the member and starts its thread; a member that fails first is
// answered here. Returns false when the loop must end.
bool start_member(endpoint_desc* parent, const run_shape& s, const multiplex_member_ops* ops, loop_record* rec,
                  loop_result* result) {
    endpoint_ptr member = std::move(rec->member);
    ++result->answers;
    if (!accepted_code(s, rec->code)) {
        record_cursor_malformed(member->status, SRC_ID, __LINE__);
        answer_refused(std::move(member));
        return true;
    }
    void* context = nullptr;
    if (ops->prepare(parent, member.get(), &context) != TVN_RC_OKAY) {
        if (context != nullptr) ops->destroy(context);
        answer_refused(std::move(member));
        return true;
    }
    // The one decision whether this member posts on a shared flow: the parent
    // counts it by the same flag the member acts on.
    member->flow_user = s.at_e1 && member->multiplexed && !member->multicast && member->require_protocol != 1 ? 1 : 0;
    const bool payloads = member->flowinfo->fepl_announced != 0;
    const bool flow_user = member->flow_user != 0;
    auto* start = new (std::nothrow) member_start{ops, context, member.get()};
    tvn_rc rc = start != nullptr ? threads_start(member_thread, 0, start, member->status) : no_memory(member->status, __LINE__);
    if (rc != TVN_RC_OKAY) {
        delete start;
        ops->destroy(context);
        member->flow_user = 0;
        answer_refused(std::move(member));
        return true;
    }
    member.release();  // the thread's now, and may be gone already
    ++result->started;
    if (flow_user) ++result->flow_users;
    if (payloads) {
        // The member's payload conversation uses the console connection: the
        // next record is read only after it, and a transfer that does not end
        // ends the run rather than read the connection under it.
        event_desc* done = parent->run->transfer_done_event;
        if (event_wait_timeout(done, MULTIPLEX_TRANSFER_WAIT_MS) != EVENT_WAIT_SIGNALED) {
            result->rc = status_set(parent->status, TVN_RC_TIMEOUT, MSG_RECEIVE_TIMEOUT, SRC_ID, __LINE__, "%d",
                                    MULTIPLEX_TRANSFER_WAIT_MS);
            return false;
        }
        event_reset(done);
    }
    return true;
}

loop_result read_members(endpoint_desc* parent, const run_shape& s, const multiplex_member_ops* ops) {
    loop_result result;
    while (result.answers < s.cap) {
        loop_record rec;
        result.rc = read_record(parent, s, &rec);
        if (result.rc != TVN_RC_OKAY || rec.no_more) break;
        if (!start_member(parent, s, ops, &rec, &result)) break;
        if (last_code(rec.code)) break;
    }
    if (result.rc != TVN_RC_OKAY) {
        parent->console_comm->ops.op_close(parent->console_comm);
        log_write_status(parent->status, nullptr);
    }
    return result;
}

// Sends the answers in the order the members queued them; after the first
// failed send the rest are only taken off the queue.
tvn_rc collect(endpoint_desc* parent, const run_shape& s, u32 answers) {
    tvn_rc first_failure = TVN_RC_OKAY;
    bool sending = true;
    for (u32 i = 0; i < answers; ++i) {
        void* item = work_queue_get_timed(parent->run->response_queue, FLOW_MANAGER_WAIT_S * 1000);
        if (item == nullptr) {
            // Members still out answer into the run, which frees it all last.
            tvn_rc rc = status_set(parent->status2, TVN_RC_TIMEOUT, MSG_RECEIVE_TIMEOUT, SRC_ID, __LINE__, "%d",
                                   FLOW_MANAGER_WAIT_S * 1000);
            log_write_status(parent->status2, nullptr);
            if (comm_is_connected(parent->console_comm)) parent->console_comm->ops.op_close(parent->console_comm);
            return first_failure != TVN_RC_OKAY ? first_failure : rc;
        }
        auto* reply = static_cast<endpoint_mplex_reply*>(item);
        u8 blob[ENDPOINT_BLOB_MAX];
        u32 blob_length = reply->blob_length;
        std::memcpy(blob, reply->blob, blob_length);
        command_context_replace_record(parent, &reply->record, reply->record_size);
        command_context_reply_free(reply);
        const u8 final = s.mode != MULTIPLEX_MODE_SETUP_E1 && i + 1 == answers ? 1 : 0;
        if (sending) {
            tvn_rc rc = send_reply(parent, s, final, blob, blob_length);
            if (rc != TVN_RC_OKAY) {
                sending = false;
                if (first_failure == TVN_RC_OKAY) first_failure = rc;
            }
        }
    }
    return first_failure;
}

}  // namespace

tvn_rc multiplex_read_correlator(const u8* record, u32 available, u8* blob, u32* blob_length, status_desc* status) {
    *blob_length = 0;
    u32 length = record_cursor_record_length(record, available, MULTIPLEX_CORRELATOR_HEAD, status);
    if (length == 0) return TVN_RC_PROTOCOL_ERROR;
    if (record[2] != COMMAND_MULTIPLEX_CORRELATOR) return record_cursor_malformed(status, SRC_ID, __LINE__);
    u32 n = marshal_get_u16(record + 3);
    if (n > ENDPOINT_BLOB_MAX || MULTIPLEX_CORRELATOR_HEAD + n > length)
        return record_cursor_malformed(status, SRC_ID, __LINE__);
    std::memcpy(blob, record + MULTIPLEX_CORRELATOR_HEAD, n);
    *blob_length = n;
    return TVN_RC_OKAY;
}

u32 multiplex_write_correlator(const u8* blob, u32 blob_length, u8* buffer, u32 buffer_size) {
    const u32 length = MULTIPLEX_CORRELATOR_HEAD + blob_length;
    if (blob_length > ENDPOINT_BLOB_MAX || length > buffer_size) return 0;
    marshal_put_u16(length, buffer);
    buffer[2] = COMMAND_MULTIPLEX_CORRELATOR;
    marshal_put_u16(blob_length, buffer + 3);
    std::memcpy(buffer + MULTIPLEX_CORRELATOR_HEAD, blob, blob_length);
    return length;
}

tvn_rc multiplex_flow_request(endpoint_desc* member, const comm_desc* partner, u8* record, u32 buffer_size,
                              u32 record_length, u32* reply_length, status_desc* status) {
    SOFT_ASSERT(member->flow_user && member->run != nullptr && !member->flow_settled);
    if (!member->flow_user || member->run == nullptr || member->flow_settled)
        return status_set(status, TVN_RC_ERROR, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
    u8 posted = 0;
    tvn_rc rc = flow_manager_request(member->run->run_id, partner, record, buffer_size, record_length, reply_length,
                                     &posted, member->flowinfo, status);
    member->flow_settled = 1;
    if (!posted) {
        soft_assert("posted == bTRUE", SRC_ID, __LINE__);
        flow_manager_release(member->run->run_id, -1, 0, member->status2);
    }
    return rc;
}

void multiplex_release_members(endpoint_desc* parent, u8 go) {
    endpoint_mplex_run* run = parent->run;
    if (run == nullptr || event_is_set(run->start_event)) return;
    run->go = go;
    event_set(run->start_event);
}

bool multiplex_wait_start(endpoint_desc* member) {
    endpoint_mplex_run* run = member->run;
    if (run == nullptr) return false;
    if (event_wait_timeout(run->start_event, MULTIPLEX_START_WAIT_MS) != EVENT_WAIT_SIGNALED) return false;
    if (!run->go) return false;
    return member->stop_event == nullptr || !event_is_set(member->stop_event);
}

void multiplex_wait_members(endpoint_desc* parent) {
    endpoint_mplex_run* run = parent->run;
    if (run == nullptr) return;
    while (run->finished.load() < parent->threads_started)
        std::this_thread::sleep_for(std::chrono::milliseconds(MEMBERS_POLL_MS));
}

tvn_rc multiplex_handle_more(endpoint_desc* parent, const multiplex_member_ops* ops) {
    const run_shape s = shape_of(parent);
    SOFT_ASSERT(parent->run == nullptr);
    parent->run = command_context_run_create(parent->console_comm);
    if (parent->run == nullptr) {
        tvn_rc rc = no_memory(parent->status, __LINE__);
        parent->console_comm->ops.op_close(parent->console_comm);
        log_write_status(parent->status, nullptr);
        return rc;
    }
    parent->owner = 0;  // the connection is the run's now

    if (s.mode != MULTIPLEX_MODE_SETUP_E1) {
        audit_trace_category(TRACE_SETUP, s.mode == MULTIPLEX_MODE_PRESETUP
                                              ? "Processing presetup_more, send REPLY_OK\n"
                                              : "Processing setup_more, send REPLY_OK\n");
        marshal_put_u16(RECORD_HEADER_SIZE, parent->record);
        parent->record[2] = REPLY_OK;
        tvn_rc rc = command_context_send_record(parent, 0, parent->status2);
        if (rc != TVN_RC_OKAY) {
            audit_trace_category(TRACE_SETUP, "multiplex reply rc:%d\n", static_cast<int>(rc));
            return rc;
        }
    }

    loop_result loop = read_members(parent, s, ops);
    audit_trace_category(TRACE_SETUP, "Processing %d E2 responses\n", static_cast<int>(loop.answers));
    parent->threads_started = loop.started;
    // The flows of the run stop once its members posted this many; announced
    // on every path, so that they never wait for members that do not exist.
    if (s.at_e1) flow_manager_release(parent->run->run_id, loop.flow_users, 1, parent->status2);
    tvn_rc sent = collect(parent, s, loop.answers);
    parent->multiplexed = 1;
    return loop.rc != TVN_RC_OKAY ? loop.rc : sent;
}
