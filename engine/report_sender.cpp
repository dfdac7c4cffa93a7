// The report channel's lanes and console queues (see report_sender.h).
#include "engine/report_sender.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "comm/socks.h"
#include "engine/interpreter.h"
#include "engine/report_pool.h"
#include "foundation/counter.h"
#include "foundation/event.h"
#include "foundation/log.h"
#include "foundation/marshal.h"
#include "foundation/memory.h"
#include "foundation/message_numbers.h"
#include "foundation/soft_assert.h"
#include "foundation/status_wire.h"
#include "foundation/threads.h"
#include "platform/clock.h"

static const char SRC_ID[] = "report_sender.cpp r2";

namespace {

constexpr u32 IO_TIMEOUT_SECONDS = 60;
constexpr u32 DEFAULT_GIVE_UP_MS = 130000;
constexpr u32 DEFAULT_PAUSE_MS = 500;
constexpr const char SOCKS_DEFAULT_PORT[] = "1080";
// A lane with nothing to send ends after this long without work.
constexpr u32 LANE_IDLE_MS = 10000;
// A connection that a console behind a firewall opened stays with its lane
// this long after the console's last report, for the console's next pair.
constexpr u32 LANE_LINGER_MS = 10000;
// The channel gives its memory back once it has been quiet this long.
constexpr u32 QUIET_MS = 2000;
// No console's share of the queue budget is smaller than this.
constexpr u64 SHARE_FLOOR = 256 * 1024;
// Waits for room look at the pair's stop event this often.
constexpr u32 ROOM_SLICE_MS = 200;

struct lane;

// The reports queued for one console contact, oldest first. Its bytes count
// the queued items and the one its lane is delivering.
struct console_queue {
    std::string key;
    std::deque<endrep_item_desc*> items;
    u64 bytes = 0;
    lane* sender = nullptr;  // nullptr while it waits for a lane
};

// A connection that a console opened for its reports, and since when it waits.
struct console_connection {
    comm_desc* comm;
    u32 since;
};

struct endrep_state {
    std::mutex lock;
    std::condition_variable wake;  // lanes: items, consoles, connections, hold, stop
    std::condition_variable room;  // producers: queue room, stop
    std::condition_variable ended; // term: every lane ended
    std::map<std::string, console_queue*> consoles;  // those with bytes or a lane
    std::deque<console_queue*> waiting;              // with items and no lane, oldest first
    std::vector<lane*> lanes;                        // running
    u32 idle_lanes = 0;
    u32 starting_lanes = 0;  // started, not yet looking for work
    u32 busy_consoles = 0;   // consoles whose bytes are not 0
    std::atomic<u64> queued_bytes{0};
    std::deque<console_connection> connections;  // owned, oldest first
    u8 firewall_mode = REPORT_SENDER_FIREWALL_DONT_USE;
    bool stopping = false;
    bool hold = false;
    bool trim_due = false;
    u32 last_activity = 0;
    u32 give_up_ms = DEFAULT_GIVE_UP_MS;
    u32 pause_ms = DEFAULT_PAUSE_MS;
    u32 max_lanes = REPORT_SENDER_MAX_LANES;
    u64 budget = REPORT_SENDER_QUEUE_BUDGET;
};

// One lane: a thread that delivers the reports of one console at a time,
// in their order, over its own connection.
struct lane {
    endrep_state* s;
    console_queue* queue = nullptr;  // the console it serves; guarded by s->lock
    comm_desc* conn = nullptr;       // owned; swapped under s->lock (stop cancels it)
    status_desc* status = nullptr;
    u8* reply = nullptr;
    endrep_item_desc* current = nullptr;
    u32 left = 0;            // items of its console queued behind the current one
    bool next_same = false;  // the next of them goes to the same console contact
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
    u32 bound_at = 0;  // when it last had work, for the linger and idle times
};

std::mutex g_state_lock;  // guards g_state itself
endrep_state* g_state = nullptr;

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

u32 elapsed_since(u32 tick) { return clock_tick_count() - tick; }

// A contact as the queues know it: the fields by which contacts differ.
std::string contact_key(const contact_desc& c) {
    std::string key;
    auto add = [&key](const char* field, size_t size) {
        key.append(field, strnlen(field, size));
        key.push_back('\n');
    };
    key.push_back(static_cast<char>(c.protocol));
    add(c.partner, sizeof c.partner);
    add(c.server_program, sizeof c.server_program);
    add(c.local_address, sizeof c.local_address);
    add(c.service_quality.text, sizeof c.service_quality.text);
    add(c.multicast_address, sizeof c.multicast_address);
    key += std::to_string(c.multicast_port);
    return key;
}

// The queue of a report: its console contact and, for a report that an E2
// forwards, the real console behind it. So the forwarded reports of a console
// that takes them slowly wait on their own connection to E1, and E1 making
// them wait holds up no other console's.
std::string queue_key(const contact_desc& console, const contact_desc* forward) {
    std::string key = contact_key(console);
    if (forward != nullptr && forward->protocol != 0) key += "|" + contact_key(*forward);
    return key;
}

u64 item_bytes(const endrep_item_desc* item) {
    return sizeof(endrep_item_desc) + sizeof(report_desc) + (item->report != nullptr ? item->report->allocated : 0);
}

// A console's share of the queue budget: the budget split between the
// consoles that have reports queued, so that a slow console cannot take the
// room of the others.
u64 share_of(const endrep_state* s) {
    return std::max<u64>(SHARE_FLOOR, s->budget / std::max<u64>(1, s->busy_consoles));
}

// The queued bytes of a console grow or shrink. Called under s->lock.
void add_bytes(endrep_state* s, console_queue* q, u64 bytes) {
    if (q->bytes == 0 && bytes > 0) ++s->busy_consoles;
    q->bytes += bytes;
    s->queued_bytes += bytes;
}

void take_bytes(endrep_state* s, console_queue* q, u64 bytes) {
    bytes = std::min(q->bytes, bytes);
    const u64 share = share_of(s);
    const bool was_over = q->bytes > share;
    q->bytes -= bytes;
    s->queued_bytes -= bytes;
    const bool drained = q->bytes == 0 && bytes > 0;
    if (drained) --s->busy_consoles;
    // Waiters wake when their console comes back within its share (or every
    // share grows), not at every report that leaves: hundreds of pairs may
    // wait on one console.
    if ((was_over && q->bytes <= share) || drained) s->room.notify_all();
}

// Frees an item that left its queue (delivered, dropped or given up) and
// gives its room back. Called under s->lock.
void release_item(endrep_state* s, console_queue* q, endrep_item_desc* item) {
    take_bytes(s, q, item_bytes(item));
    report_sender_item_free(item);
    s->trim_due = true;
    s->last_activity = clock_tick_count();
}

// A report descriptor of the general form, as the report module makes them.
report_desc* part_create(u32 size) {
    report_desc* part = report_buffer_create_bytes(size);
    if (part == nullptr) return nullptr;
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

// Gives the console a lane: an idle one picks it up from the waiting list, or
// a new one starts while the pool has room; otherwise it waits in that list
// for the first lane that frees. Called under s->lock.
void find_lane(endrep_state* s, console_queue* q) {
    if (std::find(s->waiting.begin(), s->waiting.end(), q) == s->waiting.end()) s->waiting.push_back(q);
    s->wake.notify_all();
    if (s->waiting.size() <= s->idle_lanes + s->starting_lanes || s->lanes.size() >= s->max_lanes) return;
    auto* l = new (std::nothrow) lane;
    if (l == nullptr) return;  // a running lane takes it when it frees
    l->s = s;
    status_desc* scratch = status_create();
    s->lanes.push_back(l);
    ++s->starting_lanes;
    if (scratch == nullptr || threads_start(report_sender_thread, 0, l, scratch) != TVN_RC_OKAY) {
        s->lanes.pop_back();
        --s->starting_lanes;
        delete l;
        if (scratch != nullptr) log_write_status(scratch, nullptr);
    }
    if (scratch != nullptr) status_destroy(scratch);
    // Without any lane the reports would wait for ever: the caller fails them.
}

tvn_rc queue_item(endrep_state* s, endreport_desc* dest, report_desc* report, u32 kind, status_desc* status) {
    // A queued report holds only its bytes: the rest of its buffer goes back.
    report_buffer_shrink_to_fit(report);
    endrep_item_desc* item = report_sender_item_create(dest, report);
    if (item == nullptr) {
        report_buffer_destroy(report);
        return no_memory(status, __LINE__);
    }
    item->kind = kind;
    std::lock_guard<std::mutex> guard(s->lock);
    if (s->stopping) {
        report_sender_item_free(item);
        return status_set(status, TVN_RC_SHUTTING_DOWN, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
    }
    std::string key = queue_key(item->console_contact, &item->forward_contact);
    console_queue*& q = s->consoles[key];
    if (q == nullptr) {
        q = new (std::nothrow) console_queue;
        if (q == nullptr) {
            s->consoles.erase(key);
            report_sender_item_free(item);
            return no_memory(status, __LINE__);
        }
        q->key = std::move(key);
    }
    q->items.push_back(item);
    add_bytes(s, q, item_bytes(item));
    if (q->sender == nullptr) find_lane(s, q);
    if (s->lanes.empty()) {
        // No lane could start: nothing would ever deliver this report.
        q->items.pop_back();
        release_item(s, q, item);
        return status_set(status, TVN_RC_ERROR, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
    }
    s->wake.notify_all();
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
// The lanes.

bool stopping(endrep_state* s) {
    std::lock_guard<std::mutex> guard(s->lock);
    return s->stopping;
}

// Sleeps, waking early when the sender is stopped.
void pause_for(endrep_state* s, u32 ms) {
    std::unique_lock<std::mutex> guard(s->lock);
    s->wake.wait_for(guard, std::chrono::milliseconds(ms), [s] { return s->stopping; });
}

void prepare_connection(comm_desc* conn) {
    // Reports are whole records written at once; waiting to fill a segment
    // only delays each one by the console's delayed acknowledgement.
    conn->options[COMM_OPTION_NODELAY] = {1, 1};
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

// Drops the queued reports of the current item's pair and sets its stop
// event. They all sit in the lane's own console queue.
void drop_pair(lane* l, endrep_item_desc* current, tvn_bool strict) {
    endrep_state* s = l->s;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        console_queue* q = l->queue;
        for (auto it = q->items.begin(); it != q->items.end();) {
            endrep_item_desc* queued = *it;
            const u64 bytes = item_bytes(queued);
            if (report_sender_complete(current, queued, strict)) {  // frees it
                it = q->items.erase(it);
                take_bytes(s, q, bytes);
            } else {
                ++it;
            }
        }
    }
    set_named_event(current->name);
}

void finish_current(lane* l) {
    std::lock_guard<std::mutex> guard(l->s->lock);
    release_item(l->s, l->queue, l->current);
    l->current = nullptr;
}

void answer_no_more(comm_desc* old) {
    status_desc* scratch = status_create();
    if (scratch != nullptr) {
        status_set_location(scratch, STATUS_LOCATION_CLIENT);
        report_sender_send_reply(scratch, old, TVN_RC_SUPERSEDED);
        status_destroy(scratch);
    }
    release_connection(old, false);
}

// Takes the newest connection that the item's console opened, known by the
// address it came from, so that no console's connection ever carries
// another's reports; older ones of that console are told COMMAND_NO_MORE.
// Waits up to the give-up time for one.
comm_desc* take_console_connection(endrep_state* s, const contact_desc* console, status_desc* status) {
    std::vector<comm_desc*> superseded;
    comm_desc* taken = nullptr;
    {
        std::unique_lock<std::mutex> guard(s->lock);
        auto matches = [console](const console_connection& c) {
            return std::strcmp(c.comm->contact->partner, console->partner) == 0;
        };
        auto ready = [&] {
            return s->stopping || std::any_of(s->connections.begin(), s->connections.end(), matches);
        };
        s->wake.wait_for(guard, std::chrono::milliseconds(s->give_up_ms), ready);
        if (!s->stopping) {
            for (auto it = s->connections.begin(); it != s->connections.end();) {
                if (matches(*it)) {
                    superseded.push_back(it->comm);
                    it = s->connections.erase(it);
                } else {
                    ++it;
                }
            }
            if (!superseded.empty()) {
                taken = superseded.back();
                superseded.pop_back();
            }
        }
    }
    for (comm_desc* old : superseded) answer_no_more(old);
    if (taken == nullptr)
        status_set(status, TVN_RC_TIMEOUT, MSG_COMM_TIMEOUT, SRC_ID, __LINE__, "%m",
                   comm_protocol_name_message(console->protocol));
    return taken;
}

void swap_connection(lane* l, comm_desc* next) {
    comm_desc* old;
    {
        std::lock_guard<std::mutex> guard(l->s->lock);
        old = l->conn;
        l->conn = next;
    }
    release_connection(old, true);
}

// Step of making the connection anew; returns the result, and sets the
// refused flag when the console turned the connection away.
tvn_rc reconnect(lane* l, endrep_item_desc* item, u8 mode, bool forwarded) {
    endrep_state* s = l->s;
    l->allowance = REPORT_SENDER_CONNECTION_ALLOWANCE;
    tvn_rc rc = TVN_RC_OKAY;
    bool use_socks = item->socks_flag == 1 && !forwarded;
    if (mode == REPORT_SENDER_FIREWALL_DONT_USE || forwarded) {
        if (comm_is_connected(l->conn) && l->conn->ops.op_disconnect != nullptr)
            l->conn->ops.op_disconnect(l->conn, l->status);
        status_clear(l->status);
        status_set_location(l->status, STATUS_LOCATION_CLIENT);
        rc = comm_set_contact(l->conn, &item->console_contact, l->status);
        if (rc == TVN_RC_OKAY) {
            prepare_connection(l->conn);
            if (use_socks) comm_set_server_program(l->conn, SOCKS_DEFAULT_PORT);
            comm_set_local_port(l->conn, "");
            rc = l->conn->ops.op_connect(l->conn, l->status);
            if (rc != TVN_RC_OKAY && l->status->primary.index == MSG_CONNECTION_REFUSED) {
                l->retrying = true;
                l->refused = true;
            }
        }
    } else {
        comm_desc* taken = take_console_connection(s, &item->console_contact, l->status);
        if (taken == nullptr) {
            // A console that opens no report connection within the give-up
            // time will not open one now: waiting again only holds up its pairs.
            l->retrying = true;
            l->refused = true;
            rc = l->status->return_code;
        } else {
            prepare_connection(taken);
            // Without it the reports only go out a little later.
            (void)comm_apply_options(taken, l->status);
            status_clear(l->status);
            status_set_location(l->status, STATUS_LOCATION_CLIENT);
            swap_connection(l, taken);
            rc = report_sender_send_reply(l->status, l->conn, TVN_RC_OKAY);
        }
    }
    l->reconnect = false;
    if (rc == TVN_RC_OKAY && use_socks) {
        u32 port = static_cast<u32>(std::strtoul(item->console_contact.server_program, nullptr, 10));
        rc = socks_connect(l->conn, static_cast<u16>(port), item->socks_text, l->status);
    }
    if (rc == TVN_RC_OKAY) {
        l->held_valid = true;
        l->held_contact = item->console_contact;
        l->held_forwarded = forwarded;
        l->held_mode = mode;
    }
    return rc;
}

bool same_destination(const lane* l, const endrep_item_desc* item, u8 mode, bool forwarded) {
    return l->held_valid && l->held_forwarded == forwarded && l->held_mode == mode &&
           contact_compare(&l->held_contact, &item->console_contact) == 0;
}

// One delivery attempt of the current item: connect when due, send, read the
// answer. Returns the result and the console's answer code (0 for none).
tvn_rc attempt(lane* l, endrep_item_desc* item, u8 mode, bool forwarded, bool* more, u8* answer_code) {
    *answer_code = 0;
    tvn_rc rc = TVN_RC_OKAY;
    if (l->reconnect) rc = reconnect(l, item, mode, forwarded);
    if (rc != TVN_RC_OKAY) return rc;
    report_desc* report = item->report;
    marshal_put_u16(report->offset, report->buffer);
    u8 code = report_sender_report_code(item, *more ? bTRUE : bFALSE);
    if (!forwarded) {
        status_set_location(l->status, STATUS_LOCATION_CLIENT);
        report->buffer[2] = code;
        rc = l->conn->ops.op_send(l->conn, report->offset, report->buffer, 0, l->status);
    } else {
        status_set_location(l->status, STATUS_LOCATION_SERVER);
        u32 header_length = 0;
        u8 answer = report_sender_code_expects_answer(code) ? 1 : 0;
        if (!report_sender_build_forward_record(item, l->reply, REPORT_SENDER_REPLY_BUFFER_SIZE, *more ? 1 : 0, answer,
                                                &header_length))
            return status_set(l->status, TVN_RC_INVALID_VALUE, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
        comm_vector_part parts[2] = {{l->reply, header_length}, {report->buffer, report->offset}};
        rc = l->conn->ops.op_send_vector(l->conn, parts, 2, l->status);
    }
    if (rc != TVN_RC_OKAY || !report_sender_code_expects_answer(code)) return rc;
    u32 got = 0;
    rc = l->conn->ops.op_receive_record(l->conn, l->reply, REPORT_SENDER_REPLY_BUFFER_SIZE, &got, l->status);
    if (rc != TVN_RC_OKAY) return rc;
    if (got > 2) {
        *answer_code = l->reply[2];
        if (l->reply[2] == REPORT_SENDER_CODE_ERROR_REPLY)
            return status_set(l->status, TVN_RC_ERROR, MSG_CONSOLE_REFUSED_REPORT, SRC_ID, __LINE__, nullptr);
    }
    return TVN_RC_OKAY;
}

void give_up(lane* l, tvn_rc rc) {
    status_log(l->status, __LINE__);
    status_set(l->status, rc, MSG_REPORT_UNDELIVERED, SRC_ID, __LINE__, "%d", static_cast<u32>(rc));
    status_log(l->status, __LINE__);
    drop_pair(l, l->current, bFALSE);
    finish_current(l);
}

void close_held(lane* l) {
    l->reconnect = true;
    l->held_valid = false;
    if (comm_is_connected(l->conn)) {
        l->conn->receive_timeout = IO_TIMEOUT_SECONDS;
        l->conn->timeouts_active = 1;
        l->conn->ops.op_disconnect(l->conn, l->status);
    }
}

// One pass over the current item, as the single sender of old made it; more
// reports follow on the connection only while its own console has more queued.
void deliver(lane* l) {
    endrep_state* s = l->s;
    endrep_item_desc* item = l->current;
    --l->allowance;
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
        more = l->left > 0 && l->allowance != 0;
    } else {
        SOFT_ASSERT_SAYING(mode == REPORT_SENDER_FIREWALL_USE, "mode == ENDREP_FIREWALL_USE");
        more = true;
    }
    if (more && l->left > 0) more = l->next_same;
    if (!l->reconnect && !same_destination(l, item, mode, forwarded)) l->reconnect = true;

    status_clear(l->status);
    status_set_location(l->status, STATUS_LOCATION_CLIENT);
    u8 answer = 0;
    tvn_rc rc = attempt(l, item, mode, forwarded, &more, &answer);
    if (rc == TVN_RC_OKAY) {
        l->retrying = false;
        l->refused = false;
        if (answer == COMMAND_NO_MORE) {
            drop_pair(l, item, bTRUE);
            more = false;
        }
        finish_current(l);
        if (!more) close_held(l);
        return;
    }
    if (comm_is_connected(l->conn) && l->conn->ops.op_close != nullptr) l->conn->ops.op_close(l->conn);
    l->reconnect = true;
    l->held_valid = false;
    if (!l->retrying) {
        l->retrying = true;
        l->first_failure_tick = clock_tick_count();
        return;
    }
    u32 waited = elapsed_since(l->first_failure_tick);
    if (l->refused || waited > s->give_up_ms) {
        l->retrying = false;
        l->refused = false;
        give_up(l, rc);
        return;
    }
    pause_for(s, s->pause_ms);
}

// Leaves the lane's console; the console's record goes once nothing of it is
// left. Called under s->lock.
void unbind(lane* l) {
    endrep_state* s = l->s;
    console_queue* q = l->queue;
    l->queue = nullptr;
    q->sender = nullptr;
    if (!q->items.empty()) {
        s->waiting.push_back(q);
        s->wake.notify_all();
    } else if (q->bytes == 0) {
        s->consoles.erase(q->key);
        delete q;
    }
}

// Once every lane is idle and the channel has been quiet for a while, the
// report memory and what the finished pairs left in the general allocator go
// back to the system. Called under s->lock.
void trim_when_quiet(endrep_state* s) {
    if (!s->trim_due || s->idle_lanes < s->lanes.size() || s->queued_bytes != 0) return;
    if (elapsed_since(s->last_activity) < QUIET_MS) return;
    s->trim_due = false;
    report_pool_trim();
    memory_release_unused();
}

// Waits for the lane's next item and takes it; false when the lane is to end
// (the sender stops, or it stayed idle too long).
bool next_item(lane* l) {
    endrep_state* s = l->s;
    std::unique_lock<std::mutex> guard(s->lock);
    for (;;) {
        if (s->stopping) return false;
        console_queue* q = l->queue;
        if (q != nullptr && !q->items.empty()) {
            if (s->hold) {
                s->wake.wait(guard);
                continue;
            }
            l->current = q->items.front();
            q->items.pop_front();
            l->left = static_cast<u32>(q->items.size());
            l->next_same = !q->items.empty() &&
                           contact_compare(&q->items.front()->console_contact, &l->current->console_contact) == 0;
            l->bound_at = clock_tick_count();
            return true;
        }
        if (q != nullptr) {
            // Its console has nothing more for now. A connection that the
            // console opened stays for its next reports a while, unless other
            // consoles wait for a lane.
            const bool holds = l->held_valid && comm_is_connected(l->conn) && l->held_mode == REPORT_SENDER_FIREWALL_USE;
            const u32 lingered = elapsed_since(l->bound_at);
            if (holds && s->waiting.empty() && lingered < LANE_LINGER_MS) {
                s->wake.wait_for(guard, std::chrono::milliseconds(LANE_LINGER_MS - lingered));
                continue;
            }
            unbind(l);
            if (l->held_valid || comm_is_connected(l->conn)) {
                guard.unlock();
                close_held(l);
                guard.lock();
            }
            l->reconnect = true;
            l->held_valid = false;
            l->bound_at = clock_tick_count();
            continue;
        }
        if (!s->waiting.empty()) {
            l->queue = s->waiting.front();
            s->waiting.pop_front();
            l->queue->sender = l;
            l->bound_at = clock_tick_count();
            continue;
        }
        const u32 idle = elapsed_since(l->bound_at);
        if (idle >= LANE_IDLE_MS) return false;
        ++s->idle_lanes;
        trim_when_quiet(s);
        const u32 wait = std::min(LANE_IDLE_MS - idle, s->trim_due ? QUIET_MS : LANE_IDLE_MS);
        s->wake.wait_for(guard, std::chrono::milliseconds(wait));
        --s->idle_lanes;
    }
}

void lane_body(lane* l) {
    endrep_state* s = l->s;
    l->status = status_create();
    comm_desc* conn = comm_create();
    l->reply = static_cast<u8*>(report_pool_alloc(REPORT_SENDER_REPLY_BUFFER_SIZE));
    {
        std::lock_guard<std::mutex> guard(s->lock);
        l->conn = conn;
        --s->starting_lanes;
    }
    if (l->status == nullptr || l->conn == nullptr || l->reply == nullptr) {
        log_error(STATUS_LOCATION_CLIENT);
    } else {
        status_set_location(l->status, STATUS_LOCATION_CLIENT);
        prepare_connection(l->conn);
        l->bound_at = clock_tick_count();
        for (;;) {
            if (!l->retrying) {
                if (!next_item(l)) break;
            } else if (stopping(s)) {
                break;
            }
            deliver(l);
        }
    }
    std::lock_guard<std::mutex> guard(s->lock);
    if (l->current != nullptr) release_item(s, l->queue, l->current);
    l->current = nullptr;
    if (l->queue != nullptr) unbind(l);
    comm_desc* last = l->conn;
    l->conn = nullptr;
    // The connection goes without its disconnect handshake: the lane holds
    // the lock so that the sender's state outlives nothing it still uses.
    release_connection(last, false);
    if (l->reply != nullptr) report_pool_free(l->reply);
    if (l->status != nullptr) status_destroy(l->status);
    s->lanes.erase(std::find(s->lanes.begin(), s->lanes.end(), l));
    delete l;
    s->ended.notify_all();
    s->wake.notify_all();
}

}  // namespace

void report_sender_thread(void* parameter) { lane_body(static_cast<lane*>(parameter)); }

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
void sink_wait_for_room(void*, endreport_desc* dest, event_desc* stop_event) {
    if (dest != nullptr) report_sender_wait_for_room(dest, stop_event);
}
const interpreter_report_sink g_sink = {nullptr, sink_queue_report, sink_queue_final, sink_queue_error,
                                        sink_wait_for_room};
}  // namespace

tvn_rc report_sender_init(status_desc* status) {
    std::lock_guard<std::mutex> guard(g_state_lock);
    if (g_state != nullptr) return TVN_RC_OKAY;
    auto* s = new (std::nothrow) endrep_state;
    if (s == nullptr) return status_set(status, TVN_RC_ERROR, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    s->last_activity = clock_tick_count();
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
        std::unique_lock<std::mutex> guard(s->lock);
        s->stopping = true;
        // Connections wait in bounded slices and look at this flag between them.
        for (lane* l : s->lanes)
            if (l->conn != nullptr) l->conn->cancel_requested = 1;
        s->wake.notify_all();
        s->room.notify_all();
        s->ended.wait(guard, [s] { return s->lanes.empty(); });
    }
    for (auto& entry : s->consoles) {
        for (endrep_item_desc* item : entry.second->items) report_sender_item_free(item);
        delete entry.second;
    }
    for (console_connection& c : s->connections) release_connection(c.comm, false);
    delete s;
    report_pool_trim();
}

void report_sender_set_retry_timing(u32 give_up_ms, u32 pause_ms) {
    endrep_state* s = state();
    if (s == nullptr) return;
    std::lock_guard<std::mutex> guard(s->lock);
    s->give_up_ms = give_up_ms;
    s->pause_ms = pause_ms;
}

void report_sender_set_limits(u32 max_lanes, u64 queue_budget) {
    endrep_state* s = state();
    if (s == nullptr) return;
    std::lock_guard<std::mutex> guard(s->lock);
    s->max_lanes = std::max<u32>(1, max_lanes);
    s->budget = queue_budget;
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

report_sender_figures report_sender_get_figures() {
    report_sender_figures f{};
    endrep_state* s = state();
    if (s == nullptr) return f;
    std::lock_guard<std::mutex> guard(s->lock);
    f.lanes = static_cast<u32>(s->lanes.size());
    f.consoles = static_cast<u32>(s->consoles.size());
    f.queued_bytes = s->queued_bytes;
    f.connections = static_cast<u32>(s->connections.size());
    return f;
}

void report_sender_wait_for_room(const endreport_desc* dest, event_desc* stop_event) {
    endrep_state* s = state();
    if (s == nullptr || dest->console_contact == nullptr) return;
    // No console can be over its share while the whole queue is below the least share.
    if (s->queued_bytes.load() <= SHARE_FLOOR) return;
    const std::string key = queue_key(*dest->console_contact, dest->forward_contact);
    std::unique_lock<std::mutex> guard(s->lock);
    for (;;) {
        if (s->stopping) return;
        auto it = s->consoles.find(key);
        if (it == s->consoles.end() || it->second->bytes <= share_of(s)) return;
        if (stop_event != nullptr && event_is_set(stop_event)) return;
        s->room.wait_for(guard, std::chrono::milliseconds(ROOM_SLICE_MS));
    }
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
    auto* item = static_cast<endrep_item_desc*>(report_pool_alloc(sizeof(endrep_item_desc)));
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
    report_pool_free(item);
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
    // The partner's reports wait here when the console takes them too
    // slowly: the forwarding conversation, not a timed interval, pauses.
    report_sender_wait_for_room(dest, nullptr);
    return queue_item(s, dest, report, kind, status);
}

tvn_rc report_sender_queue_connection(comm_desc* comm) {
    endrep_state* s = state();
    if (s == nullptr) {
        release_connection(comm, false);
        return TVN_RC_ERROR;
    }
    // A connection that no lane took within the give-up time is for no
    // console that has reports here: it goes, so that opened connections
    // cannot pile up.
    std::vector<comm_desc*> stale;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        while (!s->connections.empty() && elapsed_since(s->connections.front().since) > s->give_up_ms) {
            stale.push_back(s->connections.front().comm);
            s->connections.pop_front();
        }
        if (!s->stopping) {
            s->connections.push_back({comm, clock_tick_count()});
            comm = nullptr;
            s->wake.notify_all();
        }
    }
    for (comm_desc* old : stale) answer_no_more(old);
    if (comm != nullptr) {
        release_connection(comm, false);
        return TVN_RC_SHUTTING_DOWN;
    }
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
    std::lock_guard<std::mutex> guard(s->lock);
    auto it = s->consoles.find(queue_key(*console_contact, nullptr));
    if (it == s->consoles.end() || it->second->items.empty()) return bFALSE;
    return contact_compare(&it->second->items.front()->console_contact, console_contact) == 0 ? bTRUE : bFALSE;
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
