// The report queue and its one sender thread (see report_sender.h).
#include "engine/report_sender.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "comm/socks.h"
#include "comm/test_data.h"
#include "engine/interpreter.h"
#include "foundation/counter.h"
#include "foundation/event.h"
#include "foundation/log.h"
#include "foundation/marshal.h"
#include "foundation/memory.h"
#include "foundation/message_numbers.h"
#include "foundation/soft_assert.h"
#include "foundation/status_wire.h"
#include "foundation/threads.h"
#include "foundation/work_queue.h"
#include "platform/clock.h"

static const char SRC_ID[] = "report_sender.cpp r1";

namespace {

constexpr u32 IO_TIMEOUT_SECONDS = 60;
constexpr u32 DEFAULT_GIVE_UP_MS = 130000;
constexpr u32 DEFAULT_PAUSE_MS = 500;
constexpr const char SOCKS_DEFAULT_PORT[] = "1080";

// The one sender and its queues. The report queue is a work_queue (producers only
// put; the sender alone takes). Console-opened connections sit in a deque
// under `lock`, because the sender waits for them with a bound and picks the
// ones of its item's console.
struct endrep_state {
    pqueue_desc* queue = nullptr;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<comm_desc*> connections;  // owned, oldest first
    u8 firewall_mode = REPORT_SENDER_FIREWALL_DONT_USE;
    bool stopping = false;
    bool hold = false;
    bool thread_done = false;
    u32 give_up_ms = DEFAULT_GIVE_UP_MS;
    u32 pause_ms = DEFAULT_PAUSE_MS;
    comm_desc* active = nullptr;  // the sender's connection, for cancelling at stop
};

std::mutex g_state_lock;  // guards g_state itself
endrep_state* g_state = nullptr;

// Put on the report queue to stop the sender.
u8 g_stop_marker;
void* const STOP_ITEM = &g_stop_marker;

u8 level_below(u8 level, u8 threshold) { return level < threshold ? 1 : 0; }

void copy_name(char* dest, u32* dest_length, const char* name, u32 name_length) {
    u32 n = std::min<u32>(name_length, REPORT_SENDER_NAME_SIZE);
    if (n > 0) std::memcpy(dest, name, n);
    std::memset(dest + n, 0, REPORT_SENDER_NAME_SIZE - n);
    dest[REPORT_SENDER_NAME_SIZE - 1] = '\0';
    *dest_length = static_cast<u32>(std::strlen(dest)) + 1;
}

void set_named_event(const char* name) {
    if (name[0] == '\0') return;
    event_desc* event = event_open_named(name);
    if (event == nullptr) return;
    event_set(event);
    event_destroy(event);
}

tvn_rc no_memory(status_desc* status, u32 line) {
    return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, line, nullptr);
}

endrep_state* state() {
    std::lock_guard<std::mutex> guard(g_state_lock);
    return g_state;
}

// A report descriptor of the general form (descriptor from the general
// allocator, buffer a communication buffer), as the report module makes them.
report_desc* part_create(u32 size) {
    auto* part = static_cast<report_desc*>(memory_alloc(sizeof(report_desc), SRC_ID, __LINE__));
    if (part == nullptr) return nullptr;
    std::memset(part, 0, sizeof *part);
    part->buffer = static_cast<u8*>(test_data_alloc_buffer(size));
    if (part->buffer == nullptr) {
        memory_free(part);
        return nullptr;
    }
    part->buffer_owner = 1;
    part->buffer_size = size;
    part->allocated = size;
    part->offset = size;
    part->length = size;
    return part;
}

// The size of the timing record at `at`, or 0 when the bytes do not hold one.
// Only buffers with extended groups can outgrow a report, and their records
// all carry the self-describing block.
u32 record_size_at(const report_desc* report, u32 at) {
    u32 fixed = 20 + (report->record_kind == 1 ? 24u : 0u);
    if (at + fixed + 2 > report->offset) return 0;
    u32 block = marshal_get_u16(report->buffer + at + fixed);
    if (block < 2 || at + fixed + block > report->offset) return 0;
    return fixed + block;
}

tvn_rc queue_item(endrep_state* s, endreport_desc* dest, report_desc* report, u32 kind, status_desc* status) {
    endrep_item_desc* item = report_sender_item_create(dest, report);
    if (item == nullptr) {
        report_buffer_destroy(report);
        return no_memory(status, __LINE__);
    }
    item->kind = kind;
    if (work_queue_put(s->queue, item) != TVN_RC_OKAY) {
        report_sender_item_free(item);
        return no_memory(status, __LINE__);
    }
    return TVN_RC_OKAY;
}

// Queues a report of timing records; one larger than a report can say goes
// out as several, each of whole records, so that no measured record is lost
// or cut.
tvn_rc queue_split(endrep_state* s, endreport_desc* dest, report_desc* report, u32 kind, status_desc* status) {
    if (report->offset <= REPORT_SENDER_MAX_REPORT) return queue_item(s, dest, report, kind, status);
    const u32 records_end = report->offset;
    u32 at = REPORT_HEADER_SIZE;
    std::deque<report_desc*> parts;
    bool bad = false;
    while (at < records_end) {
        u32 start = at;
        while (at < records_end) {
            u32 size = record_size_at(report, at);
            if (size == 0) {
                bad = true;
                break;
            }
            if (at + size - start + REPORT_HEADER_SIZE > REPORT_SENDER_MAX_REPORT) break;
            at += size;
        }
        if (bad || at == start) {
            bad = true;
            break;
        }
        report_desc* part = part_create(REPORT_HEADER_SIZE + (at - start));
        if (part == nullptr) {
            for (report_desc* p : parts) report_buffer_destroy(p);
            report_buffer_destroy(report);
            return no_memory(status, __LINE__);
        }
        std::memcpy(part->buffer, report->buffer, REPORT_HEADER_SIZE);
        std::memcpy(part->buffer + REPORT_HEADER_SIZE, report->buffer + start, at - start);
        part->record_kind = report->record_kind;
        part->extended_stats_present = report->extended_stats_present;
        parts.push_back(part);
    }
    report_buffer_destroy(report);
    if (bad) {
        for (report_desc* p : parts) report_buffer_destroy(p);
        SOFT_ASSERT_SAYING(soft_assert_log("report of %u bytes without whole records", records_end) || 0, "myassert_log(\"report of %u bytes without whole records\", records_end) || 0");
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
    }
    tvn_rc rc = TVN_RC_OKAY;
    for (report_desc* p : parts) {
        if (rc == TVN_RC_OKAY) rc = queue_item(s, dest, p, kind, status);
        else report_buffer_destroy(p);
    }
    return rc;
}

tvn_rc not_running(status_desc* status, report_desc* report, u32 line) {
    report_buffer_destroy(report);
    return status_set(status, TVN_RC_ERROR, MSG_INTERNAL_ERROR, SRC_ID, line, nullptr);
}

// ---------------------------------------------------------------------------
// The sender.

struct sender {
    endrep_state* s;
    status_desc* status = nullptr;
    comm_desc* conn = nullptr;  // owned
    u8* reply = nullptr;
    endrep_item_desc* current = nullptr;
    bool reconnect = true;
    bool retrying = false;
    bool refused = false;
    u32 first_failure_tick = 0;
    i64 allowance = REPORT_SENDER_CONNECTION_ALLOWANCE;
    // Where the connection held open goes, so that an item for anyone else
    // never travels on it.
    bool held_valid = false;
    contact_desc held_contact{};
    bool held_forwarded = false;
    u8 held_mode = 0;
};

bool stopping(endrep_state* s) {
    std::lock_guard<std::mutex> guard(s->lock);
    return s->stopping;
}

// Sleeps, waking early when the sender is stopped.
void pause_for(endrep_state* s, u32 ms) {
    std::unique_lock<std::mutex> guard(s->lock);
    s->wake.wait_for(guard, std::chrono::milliseconds(ms), [s] { return s->stopping; });
}

void set_active(endrep_state* s, comm_desc* comm) {
    std::lock_guard<std::mutex> guard(s->lock);
    s->active = comm;
}

void prepare_connection(comm_desc* conn) {
    conn->close_mode = 1;
    conn->receive_timeout = IO_TIMEOUT_SECONDS;
    conn->connect_timeout = IO_TIMEOUT_SECONDS;
    conn->timeouts_active = 1;
}

void release_connection(comm_desc* comm, bool graceful) {
    if (comm == nullptr) return;
    if (comm_is_connected(comm)) {
        if (graceful && comm->ops.op_disconnect != nullptr) {
            status_desc* scratch = status_create();
            if (scratch != nullptr) {
                status_set_location(scratch, STATUS_LOCATION_CLIENT);
                comm->ops.op_disconnect(comm, scratch);
                status_destroy(scratch);
            } else if (comm->ops.op_close != nullptr) {
                comm->ops.op_close(comm);
            }
        } else if (comm->ops.op_close != nullptr) {
            comm->ops.op_close(comm);
        }
    }
    comm_destroy(comm);
}

void drop_pair(endrep_state* s, endrep_item_desc* current, tvn_bool strict) {
    struct args {
        endrep_item_desc* current;
        tvn_bool strict;
    } a{current, strict};
    work_queue_search(s->queue, &a, [](void* argument, void* item) -> int {
        auto* p = static_cast<args*>(argument);
        if (item == STOP_ITEM) return 0;
        return report_sender_complete(p->current, static_cast<endrep_item_desc*>(item), p->strict) ? 1 : 0;
    });
    set_named_event(current->name);
}

// Takes the newest report connection of the item's console (or, when that
// console has none queued, of any console, since a console behind a firewall
// may reach us from another address than it names); older ones of the same
// choice are told COMMAND_NO_MORE. Waits up to the give-up time for one.
comm_desc* take_console_connection(endrep_state* s, const contact_desc* console, status_desc* status) {
    std::deque<comm_desc*> superseded;
    comm_desc* taken = nullptr;
    {
        std::unique_lock<std::mutex> guard(s->lock);
        auto matches = [console](comm_desc* c) { return std::strcmp(c->contact->partner, console->partner) == 0; };
        auto ready = [&] {
            return s->stopping || !s->connections.empty();
        };
        s->wake.wait_for(guard, std::chrono::milliseconds(s->give_up_ms), ready);
        if (!s->stopping && !s->connections.empty()) {
            bool any_match = std::any_of(s->connections.begin(), s->connections.end(), matches);
            for (auto it = s->connections.begin(); it != s->connections.end();) {
                if (!any_match || matches(*it)) {
                    superseded.push_back(*it);
                    it = s->connections.erase(it);
                } else {
                    ++it;
                }
            }
            taken = superseded.back();
            superseded.pop_back();
        }
    }
    for (comm_desc* old : superseded) {
        status_desc* scratch = status_create();
        if (scratch != nullptr) {
            status_set_location(scratch, STATUS_LOCATION_CLIENT);
            report_sender_send_reply(scratch, old, TVN_RC_SUPERSEDED);
            status_destroy(scratch);
        }
        release_connection(old, false);
    }
    if (taken == nullptr)
        status_set(status, TVN_RC_TIMEOUT, MSG_COMM_TIMEOUT, SRC_ID, __LINE__, "%m",
                   comm_protocol_name_message(console->protocol));
    return taken;
}

// Step of making the connection anew; returns the result, and sets the
// refused flag when the console turned the connection away.
tvn_rc reconnect(sender* w, endrep_item_desc* item, u8 mode, bool forwarded) {
    endrep_state* s = w->s;
    w->allowance = REPORT_SENDER_CONNECTION_ALLOWANCE;
    tvn_rc rc = TVN_RC_OKAY;
    bool use_socks = item->socks_flag == 1 && !forwarded;
    if (mode == REPORT_SENDER_FIREWALL_DONT_USE || forwarded) {
        if (comm_is_connected(w->conn) && w->conn->ops.op_disconnect != nullptr)
            w->conn->ops.op_disconnect(w->conn, w->status);
        status_clear(w->status);
        status_set_location(w->status, STATUS_LOCATION_CLIENT);
        rc = comm_set_contact(w->conn, &item->console_contact, w->status);
        if (rc == TVN_RC_OKAY) {
            prepare_connection(w->conn);
            if (use_socks) comm_set_server_program(w->conn, SOCKS_DEFAULT_PORT);
            comm_set_local_port(w->conn, "");
            rc = w->conn->ops.op_connect(w->conn, w->status);
            if (rc != TVN_RC_OKAY && w->status->primary.index == MSG_CONNECTION_REFUSED) {
                w->retrying = true;
                w->refused = true;
            }
        }
    } else {
        comm_desc* taken = take_console_connection(s, &item->console_contact, w->status);
        if (taken == nullptr) {
            // A console that opens no report connection within the give-up
            // time will not open one now: waiting again only holds up others.
            w->retrying = true;
            w->refused = true;
            rc = w->status->return_code;
        } else {
            set_active(s, nullptr);
            release_connection(w->conn, true);
            w->conn = taken;
            set_active(s, taken);
            prepare_connection(w->conn);
            rc = report_sender_send_reply(w->status, w->conn, TVN_RC_OKAY);
        }
    }
    w->reconnect = false;
    if (rc == TVN_RC_OKAY && use_socks) {
        u32 port = static_cast<u32>(std::strtoul(item->console_contact.server_program, nullptr, 10));
        rc = socks_connect(w->conn, static_cast<u16>(port), item->socks_text, w->status);
    }
    if (rc == TVN_RC_OKAY) {
        w->held_valid = true;
        w->held_contact = item->console_contact;
        w->held_forwarded = forwarded;
        w->held_mode = mode;
    }
    return rc;
}

bool same_destination(const sender* w, const endrep_item_desc* item, u8 mode, bool forwarded) {
    return w->held_valid && w->held_forwarded == forwarded && w->held_mode == mode &&
           contact_compare(&w->held_contact, &item->console_contact) == 0;
}

// One delivery attempt of the current item: connect when due, send, read the
// answer. Returns the result and the console's answer code (0 for none).
tvn_rc attempt(sender* w, endrep_item_desc* item, u8 mode, bool forwarded, bool* more, u8* answer_code) {
    *answer_code = 0;
    tvn_rc rc = TVN_RC_OKAY;
    if (w->reconnect) rc = reconnect(w, item, mode, forwarded);
    if (rc != TVN_RC_OKAY) return rc;
    report_desc* report = item->report;
    marshal_put_u16(report->offset, report->buffer);
    u8 code = report_sender_report_code(item, *more ? bTRUE : bFALSE);
    if (!forwarded) {
        status_set_location(w->status, STATUS_LOCATION_CLIENT);
        report->buffer[2] = code;
        rc = w->conn->ops.op_send(w->conn, report->offset, report->buffer, 0, w->status);
    } else {
        status_set_location(w->status, STATUS_LOCATION_SERVER);
        u32 header_length = 0;
        u8 answer = report_sender_code_expects_answer(code) ? 1 : 0;
        if (!report_sender_build_forward_record(item, w->reply, REPORT_SENDER_REPLY_BUFFER_SIZE, *more ? 1 : 0, answer,
                                                &header_length))
            return status_set(w->status, TVN_RC_INVALID_VALUE, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
        comm_vector_part parts[2] = {{w->reply, header_length}, {report->buffer, report->offset}};
        rc = w->conn->ops.op_send_vector(w->conn, parts, 2, w->status);
    }
    if (rc != TVN_RC_OKAY || !report_sender_code_expects_answer(code)) return rc;
    u32 got = 0;
    rc = w->conn->ops.op_receive_record(w->conn, w->reply, REPORT_SENDER_REPLY_BUFFER_SIZE, &got, w->status);
    if (rc != TVN_RC_OKAY) return rc;
    if (got > 2) {
        *answer_code = w->reply[2];
        if (w->reply[2] == REPORT_SENDER_CODE_ERROR_REPLY)
            return status_set(w->status, TVN_RC_ERROR, MSG_CONSOLE_REFUSED_REPORT, SRC_ID, __LINE__, nullptr);
    }
    return TVN_RC_OKAY;
}

void give_up(sender* w, tvn_rc rc) {
    status_log(w->status, __LINE__);
    status_set(w->status, rc, MSG_REPORT_UNDELIVERED, SRC_ID, __LINE__, "%d", static_cast<u32>(rc));
    status_log(w->status, __LINE__);
    drop_pair(w->s, w->current, bFALSE);
    report_sender_item_free(w->current);
    w->current = nullptr;
}

void run_sender(sender* w) {
    endrep_state* s = w->s;
    for (;;) {
        if (!w->retrying) {
            {
                std::unique_lock<std::mutex> guard(s->lock);
                s->wake.wait(guard, [s] { return !s->hold || s->stopping; });
            }
            void* next = work_queue_get(s->queue);
            if (next == STOP_ITEM) return;
            w->current = static_cast<endrep_item_desc*>(next);
            {
                // A hold set while the sender already waited for an item
                // still keeps it from sending until the batch is queued.
                std::unique_lock<std::mutex> guard(s->lock);
                s->wake.wait(guard, [s] { return !s->hold || s->stopping; });
            }
            if (stopping(s)) return;  // the item is released on the way out
        } else if (stopping(s)) {
            return;
        }
        endrep_item_desc* item = w->current;
        u32 left = work_queue_count(s->queue);
        --w->allowance;
        u8 mode;
        {
            std::lock_guard<std::mutex> guard(s->lock);
            mode = s->firewall_mode;
        }
        // Each item goes the way its own console asked for; the endpoint-wide
        // mode only stands in for a setup that named neither way.
        if (item->firewall == REPORT_SENDER_FIREWALL_DONT_USE || item->firewall == REPORT_SENDER_FIREWALL_USE)
            mode = item->firewall;
        bool forwarded = report_sender_item_is_forwarded(item);
        bool more;
        if (mode == REPORT_SENDER_FIREWALL_DONT_USE || forwarded) {
            more = left > 0 && w->allowance != 0;
        } else {
            SOFT_ASSERT_SAYING(mode == REPORT_SENDER_FIREWALL_USE, "mode == ENDREP_FIREWALL_USE");
            more = true;
        }
        if (more && left > 0) more = report_sender_is_queued(&item->console_contact) == bTRUE;
        if (!w->reconnect && !same_destination(w, item, mode, forwarded)) w->reconnect = true;

        status_clear(w->status);
        status_set_location(w->status, STATUS_LOCATION_CLIENT);
        u8 answer = 0;
        tvn_rc rc = attempt(w, item, mode, forwarded, &more, &answer);
        if (rc == TVN_RC_OKAY) {
            w->retrying = false;
            w->refused = false;
            if (answer == COMMAND_NO_MORE) {
                drop_pair(s, item, bTRUE);
                more = false;
            }
            report_sender_item_free(item);
            w->current = nullptr;
            if (!more) {
                w->reconnect = true;
                w->held_valid = false;
                if (comm_is_connected(w->conn)) {
                    w->conn->receive_timeout = IO_TIMEOUT_SECONDS;
                    w->conn->timeouts_active = 1;
                    w->conn->ops.op_disconnect(w->conn, w->status);
                }
            }
            continue;
        }
        if (comm_is_connected(w->conn) && w->conn->ops.op_close != nullptr) w->conn->ops.op_close(w->conn);
        w->reconnect = true;
        w->held_valid = false;
        if (!w->retrying) {
            w->retrying = true;
            w->first_failure_tick = clock_tick_count();
            continue;
        }
        u32 waited = clock_tick_count() - w->first_failure_tick;
        if (w->refused || waited > s->give_up_ms) {
            w->retrying = false;
            w->refused = false;
            give_up(w, rc);
            continue;
        }
        pause_for(s, s->pause_ms);
    }
}

void sender_thread_body(endrep_state* s) {
    sender w;
    w.s = s;
    w.status = status_create();
    w.conn = comm_create();
    w.reply = static_cast<u8*>(test_data_alloc_buffer(REPORT_SENDER_REPLY_BUFFER_SIZE));
    if (w.status == nullptr || w.conn == nullptr || w.reply == nullptr) {
        log_error(STATUS_LOCATION_CLIENT);
    } else {
        status_set_location(w.status, STATUS_LOCATION_CLIENT);
        prepare_connection(w.conn);
        set_active(s, w.conn);
        run_sender(&w);
    }
    set_active(s, nullptr);
    if (w.current != nullptr) report_sender_item_free(w.current);
    release_connection(w.conn, false);
    if (w.reply != nullptr) test_data_free_buffer(w.reply);
    if (w.status != nullptr) status_destroy(w.status);
    std::lock_guard<std::mutex> guard(s->lock);
    s->thread_done = true;
    s->wake.notify_all();
}

}  // namespace

void report_sender_thread(void* parameter) { sender_thread_body(static_cast<endrep_state*>(parameter)); }

namespace {
tvn_rc sink_queue_report(void*, endreport_desc* dest, report_desc* report, status_desc* status) {
    if (dest == nullptr) {
        report_buffer_destroy(report);
        return TVN_RC_OKAY;  // a run without a report destination reports to no one
    }
    return report_sender_queue_report(dest, report, status);
}
tvn_rc sink_queue_final(void*, endreport_desc* dest, u32 elapsed_ms, u8 cpu_flag, u32 cpu_average, u8 execute_type,
                        report_desc* report, status_desc* status) {
    if (dest == nullptr) {
        report_buffer_destroy(report);
        return TVN_RC_OKAY;
    }
    return report_sender_queue_final_report(dest, elapsed_ms, cpu_flag, cpu_average, execute_type, report, status);
}
tvn_rc sink_queue_error(void*, endreport_desc* dest, u8 cpu_flag, u32 cpu_average, u8 execute_type,
                        report_desc* report, status_desc* status) {
    if (dest == nullptr) {
        report_buffer_destroy(report);
        return TVN_RC_OKAY;
    }
    return report_sender_queue_error_report(dest, cpu_flag, cpu_average, execute_type, report, status);
}
const interpreter_report_sink g_sink = {nullptr, sink_queue_report, sink_queue_final, sink_queue_error};
}  // namespace

tvn_rc report_sender_init(status_desc* status) {
    std::lock_guard<std::mutex> guard(g_state_lock);
    if (g_state != nullptr) return TVN_RC_OKAY;
    auto* s = new (std::nothrow) endrep_state;
    if (s == nullptr) return status_set(status, TVN_RC_ERROR, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    s->queue = work_queue_create();
    if (s->queue == nullptr) {
        delete s;
        return status_set(status, TVN_RC_ERROR, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    }
    tvn_rc rc = threads_start(report_sender_thread, 0, s, status);
    if (rc != TVN_RC_OKAY) {
        work_queue_destroy(s->queue);
        delete s;
        return rc;
    }
    g_state = s;
    interpreter_set_report_sink(&g_sink);
    return TVN_RC_OKAY;
}

void report_sender_term() {
    endrep_state* s;
    {
        std::lock_guard<std::mutex> guard(g_state_lock);
        s = g_state;
        g_state = nullptr;
    }
    if (s == nullptr) return;
    interpreter_set_report_sink(nullptr);
    {
        std::lock_guard<std::mutex> guard(s->lock);
        s->stopping = true;
        // The connection waits in bounded slices and looks at this flag between them.
        if (s->active != nullptr) s->active->cancel_requested = 1;
        s->wake.notify_all();
    }
    (void)work_queue_put(s->queue, STOP_ITEM);
    {
        std::unique_lock<std::mutex> guard(s->lock);
        s->wake.wait(guard, [s] { return s->thread_done; });
    }
    while (void* item = work_queue_try_get(s->queue)) {
        work_queue_search(s->queue, item, [](void* argument, void* candidate) { return argument == candidate ? 1 : 0; });
        if (item != STOP_ITEM) report_sender_item_free(static_cast<endrep_item_desc*>(item));
    }
    for (comm_desc* c : s->connections) release_connection(c, false);
    work_queue_destroy(s->queue);
    delete s;
}

void report_sender_set_retry_timing(u32 give_up_ms, u32 pause_ms) {
    endrep_state* s = state();
    if (s == nullptr) return;
    std::lock_guard<std::mutex> guard(s->lock);
    s->give_up_ms = give_up_ms;
    s->pause_ms = pause_ms;
}

void report_sender_hold(tvn_bool hold) {
    endrep_state* s = state();
    if (s == nullptr) return;
    std::lock_guard<std::mutex> guard(s->lock);
    s->hold = hold == bTRUE;
    s->wake.notify_all();
}

void report_sender_set_firewall_mode(u8 mode) {
    endrep_state* s = state();
    if (s == nullptr) return;
    std::lock_guard<std::mutex> guard(s->lock);
    s->firewall_mode = mode;
}

// ---------------------------------------------------------------------------
// Destinations and items.

endreport_desc* report_sender_destination_create() {
    auto* dest = static_cast<endreport_desc*>(memory_alloc(sizeof(endreport_desc), SRC_ID, __LINE__));
    if (dest == nullptr) return nullptr;
    std::memset(dest, 0, sizeof *dest);
    dest->report_kind = 1;
    dest->firewall = REPORT_SENDER_FIREWALL_DONT_USE;
    dest->console_contact = contact_create();
    dest->forward_contact = contact_create();
    if (dest->console_contact == nullptr || dest->forward_contact == nullptr) {
        report_sender_destination_destroy(dest);
        return nullptr;
    }
    dest->forward_contact->protocol = 0;
    return dest;
}

void report_sender_destination_destroy(endreport_desc* dest) {
    if (dest == nullptr) return;
    contact_free(dest->console_contact);
    contact_free(dest->forward_contact);
    memory_free(dest);
}

endrep_item_desc* report_sender_item_create(endreport_desc* dest, report_desc* report) {
    auto* item = static_cast<endrep_item_desc*>(memory_alloc(sizeof(endrep_item_desc), SRC_ID, __LINE__));
    if (item == nullptr) return nullptr;
    std::memset(item, 0, sizeof *item);
    if (dest->console_contact != nullptr) item->console_contact = *dest->console_contact;
    if (dest->forward_contact != nullptr) item->forward_contact = *dest->forward_contact;
    item->report = report;
    copy_name(item->name, &item->name_length, dest->name, dest->name_length);
    item->socks_flag = dest->socks_flag;
    contact_copy_text(item->socks_text, REPORT_SENDER_SOCKS_TEXT_SIZE, dest->socks_text);
    item->old_records_code = level_below(dest->console_level, REPORT_SENDER_LEVEL_RECORDS_EX);
    item->old_final_code = level_below(dest->console_level, REPORT_SENDER_LEVEL_FINAL_EX);
    item->old_error_code = level_below(dest->console_level, REPORT_SENDER_LEVEL_ERROR_EX);
    item->old_partner = level_below(dest->partner_level, REPORT_SENDER_LEVEL_NEW_PARTNER);
    item->new_partner = item->old_partner ? 0 : 1;
    item->firewall = dest->firewall;
    item->console_level = dest->console_level;
    if (dest->report_mode != REPORT_MODE_FORWARDED && report->buffer_size >= REPORT_HEADER_SIZE) {
        report->buffer[3] = dest->sequence;
        dest->sequence = static_cast<u8>(dest->sequence + 1);
        std::memcpy(report->buffer + 4, dest->report_tag, REPORT_SENDER_TAG_SIZE);
    }
    return item;
}

void report_sender_item_free(endrep_item_desc* item) {
    if (item == nullptr) return;
    report_buffer_destroy(item->report);
    memory_free(item);
}

tvn_bool report_sender_item_is_forwarded(const endrep_item_desc* item) {
    return item->forward_contact.protocol != 0 ? bTRUE : bFALSE;
}

u8 report_sender_report_code(const endrep_item_desc* item, tvn_bool more) {
    bool older_partner = report_sender_item_is_forwarded(item) && item->old_partner;
    switch (item->kind) {
        case REPORT_SENDER_KIND_ERROR:
            if (!more) return REPORT_SENDER_CODE_ERROR_REPLY;
            return item->old_error_code || older_partner ? COMMAND_REPORT_ERROR_MORE : COMMAND_REPORT_ERROR_MORE_EX;
        case REPORT_SENDER_KIND_FINAL:
            if (!more) return COMMAND_NO_MORE;
            return item->old_final_code || older_partner ? COMMAND_REPORT_FINAL_MORE : COMMAND_REPORT_FINAL_MORE_EX;
        default:
            if (!more) return COMMAND_REPORT;
            return item->old_records_code || older_partner ? COMMAND_REPORT_MORE : COMMAND_REPORT_MORE_EX;
    }
}

tvn_bool report_sender_code_expects_answer(u8 code) {
    return code == COMMAND_REPORT_MORE_EX || code == COMMAND_REPORT_FINAL_MORE_EX ||
                   code == COMMAND_REPORT_ERROR_MORE_EX
               ? bFALSE
               : bTRUE;
}

// ---------------------------------------------------------------------------
// Record builders.

namespace {
struct writer {
    u8* buffer;
    u32 size;
    u32 used;
    bool ok = true;
    void u8v(u32 v) {
        if (!ok || used + 1 > size) {
            ok = false;
            return;
        }
        buffer[used++] = static_cast<u8>(v);
    }
    void u16v(u32 v) {
        if (!ok || used + 2 > size) {
            ok = false;
            return;
        }
        marshal_put_u16(v, buffer + used);
        used += 2;
    }
    void u32v(u32 v) {
        if (!ok || used + 4 > size) {
            ok = false;
            return;
        }
        marshal_put_u32(v, buffer + used);
        used += 4;
    }
    // A text of a fixed-size field, taken up to its NUL or the field's end.
    void text(const char* field, u32 field_size) {
        char copy[COMM_PARTNER_SIZE + 8];
        u32 n = static_cast<u32>(strnlen(field, std::min<u32>(field_size, sizeof copy - 1)));
        std::memcpy(copy, field, n);
        copy[n] = '\0';
        if (!ok) return;
        u32 l = marshal_put_string(copy, buffer + used, size - used);
        if (l == 0) ok = false;
        used += l;
    }
    void bytes(const void* p, u32 n) {
        if (!ok || used + n > size) {
            ok = false;
            return;
        }
        std::memcpy(buffer + used, p, n);
        used += n;
    }
};
}  // namespace

tvn_bool report_sender_build_forward_record(const endrep_item_desc* item, u8* buffer, u32 buffer_size, u8 more,
                                            u8 answer, u32* out_length) {
    *out_length = 0;
    writer w{buffer, buffer_size, 0};
    w.u16v(0);
    w.u8v(REPORT_SENDER_CODE_REPORT_FORWARD);
    w.u8v(item->kind);
    w.u8v(more);
    w.u8v(item->forward_contact.protocol);
    w.text(item->forward_contact.partner, sizeof item->forward_contact.partner);
    w.text(item->forward_contact.service_quality.text, sizeof item->forward_contact.service_quality.text);
    w.text(item->forward_contact.server_program, sizeof item->forward_contact.server_program);
    u32 name_length = std::min<u32>(item->name_length, REPORT_SENDER_NAME_SIZE);
    if (name_length == 0) name_length = 1;  // the NUL alone
    w.u16v(name_length + 2);
    w.bytes(item->name, name_length);
    if (w.ok) buffer[w.used - 1] = '\0';
    if (item->socks_flag == 1) {
        w.u8v(1);
        w.text(item->socks_text, REPORT_SENDER_SOCKS_TEXT_SIZE);
    }
    if (item->new_partner) {
        w.u8v(item->firewall);
        w.u8v(answer);
        w.u8v(item->console_level);
    }
    if (!w.ok) return bFALSE;
    marshal_put_u16(w.used, buffer);
    *out_length = w.used;
    return bTRUE;
}

tvn_bool report_sender_put_trailer(const endreport_desc* dest, u8* buffer, u32 buffer_size, u32* offset, u8 cpu_flag,
                                   u32 cpu_average, u8 execute_type) {
    writer w{buffer + *offset, buffer_size > *offset ? buffer_size - *offset : 0, 0};
    if (buffer_size < *offset) return bFALSE;
    if (cpu_flag == 1) {
        w.u16v(8);
        w.u8v(1);
        w.u8v(execute_type);
        w.u32v(cpu_average);
    } else if (dest->console_level > 16) {
        w.u16v(2);
    }
    if (!w.ok) return bFALSE;
    *offset += w.used;
    return bTRUE;
}

// ---------------------------------------------------------------------------
// Queueing.

namespace {
void set_report_end(report_desc* report, u32 end) {
    report->offset = end;
    if (report->length < end) report->length = end;
}

// A report body must fit the buffer and the u16 length of the report.
u32 usable_size(const report_desc* report) { return std::min<u32>(report->buffer_size, REPORT_SENDER_MAX_REPORT); }

tvn_rc body_too_large(report_desc* report, status_desc* status, u32 line) {
    report_buffer_destroy(report);
    return status_set(status, TVN_RC_BUFFER_TOO_SMALL, MSG_INTERNAL_ERROR, SRC_ID, line, nullptr);
}
}  // namespace

tvn_rc report_sender_queue_report(endreport_desc* dest, report_desc* report, status_desc* status) {
    endrep_state* s = state();
    if (s == nullptr) return not_running(status, report, __LINE__);
    return queue_split(s, dest, report, REPORT_SENDER_KIND_RECORDS, status);
}

tvn_rc report_sender_queue_final_report(endreport_desc* dest, u32 elapsed_ms, u8 cpu_flag, u32 cpu_average,
                                        u8 execute_type, report_desc* report, status_desc* status) {
    endrep_state* s = state();
    if (s == nullptr) return not_running(status, report, __LINE__);
    u32 size = usable_size(report);
    if (size < REPORT_HEADER_SIZE + 4) return body_too_large(report, status, __LINE__);
    u32 offset = REPORT_HEADER_SIZE;
    marshal_put_u32(elapsed_ms, report->buffer + offset);
    offset += 4;
    if (!report_sender_put_trailer(dest, report->buffer, size, &offset, cpu_flag, cpu_average, execute_type))
        return body_too_large(report, status, __LINE__);
    set_report_end(report, offset);
    return queue_item(s, dest, report, REPORT_SENDER_KIND_FINAL, status);
}

tvn_rc report_sender_queue_error_report(endreport_desc* dest, u8 cpu_flag, u32 cpu_average, u8 execute_type,
                                        report_desc* report, status_desc* status) {
    endrep_state* s = state();
    if (s == nullptr) return not_running(status, report, __LINE__);
    u32 size = usable_size(report);
    u32 offset = REPORT_HEADER_SIZE;
    if (size < offset || !report_sender_put_trailer(dest, report->buffer, size, &offset, cpu_flag, cpu_average, execute_type))
        return body_too_large(report, status, __LINE__);
    u32 written = 0;
    tvn_rc rc = status_wire_to_buffer(status, report->buffer + offset, size - offset, &written);
    if (rc != TVN_RC_OKAY) {
        // Without its replacement texts the console still learns what failed.
        status_desc* plain = status_create();
        if (plain == nullptr) {
            report_buffer_destroy(report);
            return no_memory(status, __LINE__);
        }
        status_set_location(plain, status->location);
        plain->return_code = status->return_code;
        plain->time_set = status->time_set;
        plain->primary.index = status->primary.index;
        plain->file_name = status->file_name;
        plain->file_line = status->file_line;
        rc = status_wire_to_buffer(plain, report->buffer + offset, size - offset, &written);
        status_destroy(plain);
        if (rc != TVN_RC_OKAY) return body_too_large(report, status, __LINE__);
    }
    set_report_end(report, offset + written);
    return queue_item(s, dest, report, REPORT_SENDER_KIND_ERROR, status);
}

tvn_rc report_sender_queue_forwarded(endreport_desc* dest, report_desc* report, status_desc* status, u32 kind) {
    endrep_state* s = state();
    if (s == nullptr) return not_running(status, report, __LINE__);
    if (kind == REPORT_SENDER_KIND_ERROR && dest->name[0] != '\0') {
        // The pair ends when its last side has reported its failure.
        u32 value = 0;
        counter_desc* counter = counter_open(dest->name);
        if (counter != nullptr) {
            if (counter_get_value(counter) > 0) counter_decrement(counter);
            value = counter_get_value(counter);
            counter_close(counter);
        }
        if (value == 0) set_named_event(dest->name);
    }
    if (report->offset > REPORT_SENDER_MAX_REPORT) return body_too_large(report, status, __LINE__);
    return queue_item(s, dest, report, kind, status);
}

tvn_rc report_sender_queue_connection(comm_desc* comm) {
    endrep_state* s = state();
    if (s == nullptr) {
        release_connection(comm, false);
        return TVN_RC_ERROR;
    }
    std::lock_guard<std::mutex> guard(s->lock);
    s->connections.push_back(comm);
    s->wake.notify_all();
    return TVN_RC_OKAY;
}

tvn_rc report_sender_send_reply(status_desc* status, comm_desc* comm, tvn_rc return_code) {
    u8 reply[3];
    marshal_put_u16(3, reply);
    reply[2] = return_code == TVN_RC_OKAY         ? REPORT_SENDER_CODE_REPLY_OK
               : return_code == TVN_RC_SUPERSEDED ? COMMAND_NO_MORE
                                                  : REPORT_SENDER_CODE_ERROR_REPLY;
    tvn_rc rc = comm->ops.op_send(comm, sizeof reply, reply, 0, status);
    return return_code == TVN_RC_OKAY ? rc : return_code;
}

tvn_bool report_sender_is_queued(const contact_desc* console_contact) {
    endrep_state* s = state();
    if (s == nullptr) return bFALSE;
    void* oldest = work_queue_try_get(s->queue);
    if (oldest == nullptr || oldest == STOP_ITEM) return bFALSE;
    const auto* item = static_cast<const endrep_item_desc*>(oldest);
    return contact_compare(&item->console_contact, console_contact) == 0 ? bTRUE : bFALSE;
}

tvn_bool report_sender_complete(const endrep_item_desc* current, endrep_item_desc* queued, tvn_bool strict) {
    const u8* a = current->report->buffer;
    const u8* b = queued->report->buffer;
    if (current->report->offset < REPORT_HEADER_SIZE || queued->report->offset < REPORT_HEADER_SIZE) return bFALSE;
    bool same = marshal_get_u32(a + 8) == marshal_get_u32(b + 8) && marshal_get_u32(a + 12) == marshal_get_u32(b + 12);
    if (strict) same = same && marshal_get_u32(a + 16) == marshal_get_u32(b + 16);
    // The run name tells pairs of one console apart even when their tags agree
    // in the words compared.
    same = same && std::strcmp(current->name, queued->name) == 0;
    same = same && contact_compare(&current->console_contact, &queued->console_contact) == 0;
    if (!same) return bFALSE;
    set_named_event(queued->name);
    report_sender_item_free(queued);
    return bTRUE;
}
