// The flow manager: shared control connections to partners (see flow_manager.h).
//
// The table lock guards the groups, their entries and counts. Posting a request
// and an entry leaving its group both happen under it, so a request is either
// on the queue of an entry whose worker will still read it, or refused: once
// an entry has left its group, nothing more can reach its queue, and the worker
// completes what is left there.
#include "endpoint/flow_manager.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "comm/comm.h"
#include "endpoint/audit.h"
#include "endpoint/partner.h"
#include "endpoint/record_cursor.h"
#include "endpoint/setup_records.h"
#include "engine/report_sender.h"  // COMMAND_NO_MORE, which ends reports and runs alike
#include "foundation/cipher.h"
#include "foundation/event.h"
#include "foundation/marshal.h"
#include "foundation/message_numbers.h"
#include "foundation/process_info.h"
#include "foundation/soft_assert.h"
#include "foundation/threads.h"
#include "foundation/work_queue.h"

static const char SRC_ID[] = "flow_manager.cpp r1";

namespace {

constexpr u32 TRACE_SETUP = 10;
constexpr u32 HEADER_BUFFER_SIZE = 5000;
constexpr u8 MULTIPLEX_REQUIREMENT = 24;  // E2's presetup reader: "a multiplexed run"

enum flow_worker_state : u32 {
    FLOW_OPENING = 0,
    FLOW_FORWARDING = 1,
    FLOW_STOPPING = 2,
    FLOW_COLLECTING = 3,
    FLOW_FAILED = 4,
    FLOW_DONE = 5,
};

std::atomic<u32> g_idle_ms{FLOW_MANAGER_IDLE_MS};
std::atomic<u32> g_wait_s{FLOW_MANAGER_WAIT_S};

// One member's record on its way to E2 and back. The requester and the worker
// each hold a reference; the last to let go frees it.
struct flow_request {
    std::atomic<u32> refs{2};
    event_desc* done = nullptr;
    status_desc* status = nullptr;   // the failure that completed it
    tvn_rc rc = TVN_RC_OKAY;
    std::vector<u8> record;          // what is sent, then the answer; sized as the requester's buffer
    u32 length = 0;                  // of what is sent, then of the answer
    u32 token = 0;
    endpoint_flowinfo* flowinfo = nullptr;  // the requester's; not touched after completion
};

void request_release(flow_request* r) {
    if (r == nullptr || r->refs.fetch_sub(1) != 1) return;
    if (r->done != nullptr) event_destroy(r->done);
    status_destroy(r->status);
    delete r;
}

// Everything that decides how E2 reads a flow: members that differ in any of
// these never share one.
struct flow_key {
    std::string address;
    std::string port;
    u8 protocol = 0;
    u32 key_index = CIPHER_NO_KEY_INDEX;
    u32 buffer_size = 0;  // announced by COMMAND_BIG_BUFFER, 0 without
    bool operator==(const flow_key&) const = default;
};

flow_key key_of(const comm_desc* partner) {
    flow_key k;
    k.address = comm_get_partner(partner);
    k.port = comm_get_server_program(partner);
    k.protocol = comm_get_protocol(partner);
    k.key_index = partner->key_index;
    k.buffer_size = partner->big_buffer ? partner->record_buffer_size : 0;
    return k;
}

struct flow_group;

struct flow_entry {
    flow_group* group = nullptr;
    flow_key key;
    pqueue_desc* queue = nullptr;
    comm_desc* comm = nullptr;  // the flow itself, the worker's
};

struct flow_group {
    u64 run_id = 0;
    u32 posted = 0;
    i64 expected = 0;
    bool released = false;  // the parent has announced its count
    bool stopped = false;   // the stop went to every entry
    std::vector<flow_entry*> entries;
};

// The value that tells a worker that its run posted everything.
u8 g_stop_mark;
void* const FLOW_STOP = &g_stop_mark;

std::mutex g_lock;
bool g_open = false;
std::vector<flow_group*> g_groups;

void entry_destroy(flow_entry* e) {
    if (e == nullptr) return;
    if (e->queue != nullptr) work_queue_destroy(e->queue);
    if (e->comm != nullptr) comm_destroy(e->comm);
    delete e;
}

// Under g_lock.
void remove_group(flow_group* g) {
    auto it = std::find(g_groups.begin(), g_groups.end(), g);
    SOFT_ASSERT_SAYING(it != g_groups.end(), "found == bTRUE");
    if (it != g_groups.end()) g_groups.erase(it);
    delete g;
}

// Under g_lock: the run's group, made when missing (NULL without memory).
flow_group* find_or_add_group(u64 run_id) {
    for (flow_group* g : g_groups)
        if (g->run_id == run_id) return g;
    auto* g = new (std::nothrow) flow_group;
    if (g == nullptr) return nullptr;
    g->run_id = run_id;
    g_groups.push_back(g);
    return g;
}

// Under g_lock: once the parent's count is known and the posts reach it,
// every flow of the run may end; a run left without flows goes at once.
void stop_if_complete(flow_group* g) {
    if (g->stopped || !g->released || static_cast<i64>(g->posted) != g->expected) return;
    g->stopped = true;
    for (flow_entry* e : g->entries) {
        // A stop that cannot be queued leaves the worker to its idle time-out.
        if (work_queue_put(e->queue, FLOW_STOP) != TVN_RC_OKAY) soft_assert("ASSERT_FALSE", SRC_ID, __LINE__);
    }
    if (g->entries.empty()) remove_group(g);
}

tvn_rc no_memory(status_desc* status, u32 line) {
    return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, line, nullptr);
}

// A failure passed from one thread's status to another's; when memory is too
// short for its texts, the return code still goes, under message 101.
void pass_failure(status_desc* dest, const status_desc* source, tvn_rc rc) {
    if (status_copy(dest, source) != TVN_RC_OKAY) status_set(dest, rc, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
}

// ---- the worker

class flow_worker {
public:
    explicit flow_worker(flow_entry* entry) : entry_(entry), comm_(entry->comm) {}
    ~flow_worker() { status_destroy(status_); }

    void run();

private:
    tvn_rc send_record(const u8* record, u32 length) { return comm_->ops.op_send(comm_, length, record, 0, status_); }
    tvn_rc send_signed(u8 command, u32 value);
    tvn_rc send_header(const flow_request* first);
    tvn_rc send_correlator(u32 token);
    void open(flow_request* first);
    void forward(flow_request* r);
    void stop();
    void collect();
    tvn_rc collect_one();
    void fail(tvn_rc rc);
    void complete(flow_request* r, tvn_rc rc);
    void complete_pending(tvn_rc rc);
    void finish();

    flow_entry* entry_;
    comm_desc* comm_;
    status_desc* status_ = nullptr;
    u32 state_ = FLOW_OPENING;
    tvn_rc flow_rc_ = TVN_RC_OKAY;
    std::vector<u8> refusal_;  // E2's answer to the header: the answer of every request
    std::vector<flow_request*> pending_;
    u32 next_token_ = 1;
    std::vector<u8> buffer_ = std::vector<u8>(FLOW_MANAGER_RECORD_LIMIT);
};

tvn_rc flow_worker::send_signed(u8 command, u32 value) {
    u32 length = 0;
    tvn_rc rc = record_cursor_write_signed_u32(buffer_.data(), static_cast<u32>(buffer_.size()), command, value,
                                               &length, status_);
    return rc == TVN_RC_OKAY ? send_record(buffer_.data(), length) : rc;
}

// The header asks E2 for a multiplexed run of the first request's kind.
tvn_rc flow_worker::send_header(const flow_request* first) {
    std::vector<u8> header(HEADER_BUFFER_SIZE);
    byte_writer w(header.data(), static_cast<u32>(header.size()), 2);
    const u8 kind = first->record[2];
    if (kind == COMMAND_PRESETUP_E2) {
        // Command, versions and signature as the first presetup has them; E2's
        // presetup reader finds a requirements block asking for a multiplexed run.
        constexpr u32 PRESETUP_HEAD_END = 13;
        if (first->length < PRESETUP_HEAD_END) return record_cursor_malformed(status_, SRC_ID, __LINE__);
        w.put_bytes(first->record.data() + 2, PRESETUP_HEAD_END - 2);
        w.put_string(process_info_get_identity_text());
        w.put_u16(3);
        w.put_u8(MULTIPLEX_REQUIREMENT);
    } else if (kind == COMMAND_SETUP_E2) {
        w.put_u8(COMMAND_SETUP_E2_MULTIPLEX);
        record_cursor_put_signature_and_identity(&w);
    } else {
        soft_assert("ASSERT_FALSE", SRC_ID, __LINE__);
        return status_set(status_, TVN_RC_ERROR, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
    }
    u32 length = 0;
    tvn_rc rc = record_cursor_finish(&w, &length, status_);
    // E2 deciphers this header as it does the setups behind it.
    if (rc == TVN_RC_OKAY && kind == COMMAND_SETUP_E2 && comm_->key_index != CIPHER_NO_KEY_INDEX)
        rc = setup_records_encipher(header.data(), static_cast<u32>(header.size()), comm_->key_index, &length, status_);
    return rc == TVN_RC_OKAY ? send_record(header.data(), length) : rc;
}

tvn_rc flow_worker::send_correlator(u32 token) {
    u8 record[5 + FLOW_MANAGER_TOKEN_SIZE];
    marshal_put_u16(sizeof record, record);
    record[2] = COMMAND_MULTIPLEX_CORRELATOR;
    marshal_put_u16(FLOW_MANAGER_TOKEN_SIZE, record + 3);
    marshal_put_u32(token, record + 5);
    return send_record(record, sizeof record);
}

void flow_worker::fail(tvn_rc rc) {
    state_ = FLOW_FAILED;
    flow_rc_ = rc;
    complete_pending(rc);
}

void flow_worker::complete(flow_request* r, tvn_rc rc) {
    if (!refusal_.empty() && refusal_.size() <= r->record.size()) {
        std::memcpy(r->record.data(), refusal_.data(), refusal_.size());
        r->length = static_cast<u32>(refusal_.size());
        r->rc = TVN_RC_OKAY;
    } else if (!refusal_.empty()) {
        // A refusal larger than the member's buffer is no answer it can pass on.
        r->rc = record_cursor_malformed(r->status, SRC_ID, __LINE__);
    } else {
        r->rc = rc;
        if (rc != TVN_RC_OKAY && status_ != nullptr) pass_failure(r->status, status_, rc);
    }
    event_set(r->done);
    request_release(r);
}

void flow_worker::complete_pending(tvn_rc rc) {
    for (flow_request* r : pending_) complete(r, rc);
    pending_.clear();
}

void flow_worker::open(flow_request* first) {
    status_set_location(status_, status_get_location(first->status));
    comm_set_local_port(comm_, "");
    partner_arm(comm_);
    tvn_rc rc = comm_->ops.op_connect(comm_, status_);
    if (rc == TVN_RC_OKAY && comm_->big_buffer) rc = send_signed(COMMAND_BIG_BUFFER, comm_->record_buffer_size);
    if (rc == TVN_RC_OKAY && comm_->key_index != CIPHER_NO_KEY_INDEX) rc = send_signed(COMMAND_KEY_INDEX, comm_->key_index);
    if (rc == TVN_RC_OKAY) rc = send_header(first);
    u32 length = 0;
    if (rc == TVN_RC_OKAY)
        rc = comm_->ops.op_receive_record(comm_, buffer_.data(), static_cast<u32>(buffer_.size()), &length, status_);
    comm_->timeouts_active = 0;
    if (rc != TVN_RC_OKAY) {
        fail(rc);
        complete(first, rc);
        return;
    }
    const u8 code = length >= RECORD_HEADER_SIZE ? buffer_[2] : 0;
    if (code == COMMAND_REQUIRE_FAILED_REPLY || code == COMMAND_ERROR_REPLY) {
        // E2 refused the flow: each member passes that refusal on.
        refusal_.assign(buffer_.begin(), buffer_.begin() + length);
        fail(TVN_RC_OKAY);
        complete(first, TVN_RC_OKAY);
        return;
    }
    if (code != REPLY_OK && code != COMMAND_SETUP_E2) {
        rc = record_cursor_malformed(status_, SRC_ID, __LINE__);
        fail(rc);
        complete(first, rc);
        return;
    }
    state_ = FLOW_FORWARDING;
    forward(first);
}

void flow_worker::forward(flow_request* r) {
    r->token = next_token_++;
    tvn_rc rc = send_record(r->record.data(), r->length);
    if (rc == TVN_RC_OKAY) rc = send_correlator(r->token);
    // Members that announce payload files are refused before they post, for
    // now: their transfer runs here, on this connection, and ends with
    // command_context_transfer_done on the request's flowinfo.
    if (rc != TVN_RC_OKAY) {
        fail(rc);
        complete(r, rc);
        return;
    }
    pending_.push_back(r);
}

void flow_worker::stop() {
    u8 record[3] = {0, 3, COMMAND_NO_MORE};
    tvn_rc rc = send_record(record, sizeof record);
    if (rc != TVN_RC_OKAY) {
        fail(rc);
        return;
    }
    state_ = FLOW_COLLECTING;
    collect();
}

// One answer: its correlator record, then the answer itself straight into the
// request that the token names.
tvn_rc flow_worker::collect_one() {
    u32 length = 0;
    tvn_rc rc = comm_->ops.op_receive_record(comm_, buffer_.data(), static_cast<u32>(buffer_.size()), &length, status_);
    if (rc != TVN_RC_OKAY) return rc;
    if (length != 5 + FLOW_MANAGER_TOKEN_SIZE || buffer_[2] != COMMAND_MULTIPLEX_CORRELATOR ||
        marshal_get_u16(buffer_.data() + 3) != FLOW_MANAGER_TOKEN_SIZE)
        return record_cursor_malformed(status_, SRC_ID, __LINE__);
    const u32 token = marshal_get_u32(buffer_.data() + 5);
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const flow_request* r) { return r->token == token; });
    if (it == pending_.end()) return record_cursor_malformed(status_, SRC_ID, __LINE__);
    flow_request* r = *it;
    rc = comm_->ops.op_receive_record(comm_, r->record.data(), static_cast<u32>(r->record.size()), &length, status_);
    if (rc != TVN_RC_OKAY) return rc;
    // A record too short for a command byte answers nothing.
    if (length < RECORD_HEADER_SIZE) return record_cursor_malformed(status_, SRC_ID, __LINE__);
    pending_.erase(it);
    r->length = length;
    complete(r, TVN_RC_OKAY);
    return TVN_RC_OKAY;
}

void flow_worker::collect() {
    comm_->receive_timeout = g_wait_s.load();
    comm_->timeouts_active = 1;
    while (!pending_.empty()) {
        tvn_rc rc = collect_one();
        if (rc != TVN_RC_OKAY) {
            fail(rc);
            break;
        }
    }
    comm_->timeouts_active = 0;
    if (state_ != FLOW_FAILED) state_ = FLOW_DONE;
}

void flow_worker::run() {
    status_ = status_create();
    if (status_ == nullptr) {
        // Without a status nothing can be reported: every request fails bare.
        state_ = FLOW_FAILED;
        flow_rc_ = TVN_RC_NO_MEMORY;
    }
    for (;;) {
        void* item = work_queue_get_timed(entry_->queue, g_idle_ms.load());
        if (item == nullptr) {
            // Nothing came for too long: the run will not finish this flow.
            audit_trace_category(TRACE_SETUP, "flow to %s idle, ended\n", entry_->key.address.c_str());
            if (status_ != nullptr)
                status_set(status_, TVN_RC_TIMEOUT, MSG_RECEIVE_TIMEOUT, SRC_ID, __LINE__, "%d", g_idle_ms.load());
            fail(TVN_RC_TIMEOUT);
            break;
        }
        if (item == FLOW_STOP) {
            // The run posted everything: after this, only the answers remain.
            if (state_ == FLOW_FORWARDING) stop();
            break;
        }
        auto* r = static_cast<flow_request*>(item);
        switch (state_) {
        case FLOW_OPENING: open(r); break;
        case FLOW_FORWARDING: forward(r); break;
        default: complete(r, flow_rc_); break;
        }
    }
    finish();
}

void flow_worker::finish() {
    if (comm_is_connected(comm_)) {
        if (state_ == FLOW_FAILED || status_ == nullptr)
            comm_->ops.op_close(comm_);
        else
            comm_->ops.op_disconnect(comm_, status_);
    }
    {
        std::lock_guard<std::mutex> guard(g_lock);
        flow_group* g = entry_->group;
        auto it = std::find(g->entries.begin(), g->entries.end(), entry_);
        SOFT_ASSERT_SAYING(it != g->entries.end(), "found == bTRUE");
        if (it != g->entries.end()) g->entries.erase(it);
        if (g->entries.empty() && g->stopped) remove_group(g);
    }
    // Nothing reaches the queue any more; what is still there is answered.
    if (flow_rc_ == TVN_RC_OKAY && refusal_.empty() && status_ != nullptr)
        flow_rc_ = status_set(status_, TVN_RC_ERROR, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
    while (void* item = work_queue_get_timed(entry_->queue, 0))
        if (item != FLOW_STOP) complete(static_cast<flow_request*>(item), flow_rc_ != TVN_RC_OKAY ? flow_rc_ : TVN_RC_ERROR);
    complete_pending(flow_rc_ != TVN_RC_OKAY ? flow_rc_ : TVN_RC_ERROR);
}

void flow_worker_thread(void* argument) {
    auto* entry = static_cast<flow_entry*>(argument);
    {
        flow_worker worker(entry);
        worker.run();
    }
    entry_destroy(entry);
}

// Under g_lock: the run's group and the partner's entry, made (with its
// worker) when missing.
tvn_rc find_or_add(u64 run_id, const comm_desc* partner, flow_entry** out, status_desc* status) {
    *out = nullptr;
    flow_group* g = find_or_add_group(run_id);
    if (g == nullptr) return no_memory(status, __LINE__);
    // A run that posted everything it announced takes no more.
    if (g->stopped) return status_set(status, TVN_RC_ERROR, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
    flow_key key = key_of(partner);
    for (flow_entry* e : g->entries)
        if (e->key == key) {
            *out = e;
            return TVN_RC_OKAY;
        }
    std::unique_ptr<flow_entry, void (*)(flow_entry*)> e(new (std::nothrow) flow_entry, entry_destroy);
    if (e == nullptr) return no_memory(status, __LINE__);
    e->group = g;
    e->key = std::move(key);
    e->queue = work_queue_create();
    e->comm = comm_create();
    if (e->queue == nullptr || e->comm == nullptr) return no_memory(status, __LINE__);
    tvn_rc rc = comm_copy(e->comm, partner, 1, status);
    if (rc != TVN_RC_OKAY) return rc;
    rc = threads_start(flow_worker_thread, 0, e.get(), status);
    if (rc != TVN_RC_OKAY) return rc;
    *out = e.release();
    g->entries.push_back(*out);
    return TVN_RC_OKAY;
}

flow_request* request_create(const u8* record, u32 record_length, u32 buffer_size, endpoint_flowinfo* flowinfo) {
    auto* r = new (std::nothrow) flow_request;
    if (r == nullptr) return nullptr;
    r->done = event_create();
    r->status = status_create();
    try {
        r->record.assign(buffer_size, 0);
    } catch (const std::bad_alloc&) {
        r->refs = 1;
        request_release(r);
        return nullptr;
    }
    if (r->done == nullptr || r->status == nullptr) {
        r->refs = 1;
        request_release(r);
        return nullptr;
    }
    std::memcpy(r->record.data(), record, record_length);
    r->length = record_length;
    r->flowinfo = flowinfo;
    return r;
}

}  // namespace

int flow_manager_init() {
    std::lock_guard<std::mutex> guard(g_lock);
    SOFT_ASSERT_SAYING(!g_open, "flowmgr_main_table == NULL");
    g_open = true;
    return 0;
}

void flow_manager_term() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_open = false;
}

void flow_manager_set_timeouts(u32 idle_ms, u32 wait_s) {
    g_idle_ms = idle_ms != 0 ? idle_ms : FLOW_MANAGER_IDLE_MS;
    g_wait_s = wait_s != 0 ? wait_s : FLOW_MANAGER_WAIT_S;
}

u32 flow_manager_group_count() {
    std::lock_guard<std::mutex> guard(g_lock);
    return static_cast<u32>(g_groups.size());
}

tvn_rc flow_manager_release(u64 run_id, i32 count, u8 from_parent, status_desc* status) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_open) return status_set(status, TVN_RC_SHUTTING_DOWN, MSG_SHUTTING_DOWN, SRC_ID, __LINE__, nullptr);
    flow_group* g = find_or_add_group(run_id);
    if (g == nullptr) return no_memory(status, __LINE__);
    if (g->stopped) return TVN_RC_OKAY;
    g->expected += count;
    if (from_parent) g->released = true;
    stop_if_complete(g);
    return TVN_RC_OKAY;
}

tvn_rc flow_manager_request(u64 run_id, const comm_desc* partner_comm, u8* record, u32 buffer_size,
                            u32 record_length, u32* reply_length, u8* posted, endpoint_flowinfo* flowinfo,
                            status_desc* status) {
    *reply_length = 0;
    *posted = 0;
    if (record_length < RECORD_HEADER_SIZE || record_length > buffer_size)
        return record_cursor_malformed(status, SRC_ID, __LINE__);
    flow_request* r = request_create(record, record_length, buffer_size, flowinfo);
    if (r == nullptr) return no_memory(status, __LINE__);
    status_set_location(r->status, status_get_location(status));
    {
        std::lock_guard<std::mutex> guard(g_lock);
        tvn_rc rc = g_open ? TVN_RC_OKAY
                           : status_set(status, TVN_RC_SHUTTING_DOWN, MSG_SHUTTING_DOWN, SRC_ID, __LINE__, nullptr);
        flow_entry* entry = nullptr;
        if (rc == TVN_RC_OKAY) rc = find_or_add(run_id, partner_comm, &entry, status);
        if (rc == TVN_RC_OKAY && work_queue_put(entry->queue, r) != TVN_RC_OKAY) rc = no_memory(status, __LINE__);
        if (rc != TVN_RC_OKAY) {
            r->refs = 1;
            request_release(r);
            return rc;
        }
        *posted = 1;
        ++entry->group->posted;
        stop_if_complete(entry->group);
    }
    const u32 wait_s = g_wait_s.load();
    tvn_rc rc;
    if (event_wait_timeout(r->done, wait_s * 1000) != EVENT_WAIT_SIGNALED) {
        rc = status_set(status, TVN_RC_TIMEOUT, MSG_RECEIVE_TIMEOUT, SRC_ID, __LINE__, "%d", wait_s * 1000);
    } else {
        rc = r->rc;
        if (rc != TVN_RC_OKAY) {
            pass_failure(status, r->status, rc);
        } else {
            u32 n = std::min(r->length, buffer_size);
            std::memcpy(record, r->record.data(), n);
            *reply_length = n;
        }
    }
    request_release(r);
    return rc;
}
