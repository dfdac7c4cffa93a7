// The clock-synchronisation service (see clock_service.h).
//
// Ownership: the service owns its socket connection, the two fifos with their
// items, and the three threads (which end only at clock_service_stop). Every
// partner record and its connections belong to the partner table. A queued
// send item names its entry and connection; the entry counts its queued sends,
// and neither the sweep nor the eviction frees an entry while any is queued,
// so the sender never sends on a freed connection.
#include "engine/clock_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "comm/clock_rounds.h"
#include "comm/clock_sync.h"
#include "comm/datagram.h"
#include "comm/datagram_clock.h"
#include "comm/datagram_state.h"
#include "comm/shared_ports.h"
#include "comm/socket.h"
#include "engine/clock_records.h"
#include "foundation/default_ports.h"
#include "foundation/event.h"
#include "foundation/fifo.h"
#include "foundation/log.h"
#include "foundation/marshal.h"
#include "foundation/memory.h"
#include "foundation/message_numbers.h"
#include "foundation/soft_assert.h"
#include "foundation/threads.h"
#include "platform/clock.h"

static const char SRC_ID[] = "clock_service.cpp r1";

namespace {

using steady = std::chrono::steady_clock;

constexpr u32 CONNECT_TIMEOUT_S = 300;
// Room a service connection needs: the largest record behind the largest header.
constexpr u32 SERVICE_DATAGRAM_LIMIT = CLOCK_RECORDS_MAX_SIZE + COMM_DG_TIMESTAMP_HEADER_SIZE;
constexpr u32 SENDER_WAIT_MS = 1000;

struct receive_item {
    u8 buffer[ECLKSYNC_ITEM_BUFFER_SIZE];
    u32 length;
    u64 receipt;
    char source[CLOCK_RECORDS_ADDRESS_SIZE];  // the datagram's own source address
};

struct send_item {
    u8 buffer[CLOCK_RECORDS_MAX_SIZE];
    u32 length;
    u32 time_offset;
    u8 command;
    comm_desc* comm;       // the entry's request or reply connection
    partner_entry* entry;  // counts this item among its queued sends
};

std::atomic<u32> g_refusal_period_ms{CLOCK_SERVICE_REFUSAL_PERIOD_MS};

// Logs the first failure of a series and, once a period, how many followed;
// a period without any ends the series. Peers cause these at will, so one
// line a minute is all they can cost the log.
class series_log {
public:
    explicit series_log(u32 count_message) : count_message_(count_message) {}

    void note(status_desc* status, const char* source) {
        std::lock_guard<std::mutex> guard(lock_);
        contact_copy_text(latest_, sizeof latest_, source != nullptr ? source : "");
        if (!open_) {
            open_ = true;
            count_ = 0;
            period_start_ = steady::now();
            (void)log_write_status(status, nullptr);
            ++lines_;
            return;
        }
        ++count_;
    }

    void tick() {
        std::lock_guard<std::mutex> guard(lock_);
        if (!open_ || steady::now() - period_start_ < std::chrono::milliseconds(g_refusal_period_ms.load()))
            return;
        if (count_ == 0) {
            open_ = false;
            return;
        }
        status_ptr status = status_make(STATUS_LOCATION_MASTER);
        if (status) {
            status_set(status.get(), TVN_RC_PROTOCOL_ERROR, count_message_, SRC_ID, __LINE__, "%lu %s",
                       static_cast<unsigned long>(count_), latest_);
            (void)log_write_status(status.get(), nullptr);
            ++lines_;
        }
        count_ = 0;
        period_start_ = steady::now();
    }

    u64 lines() {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }

    void reset() {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = false;
        count_ = 0;
        lines_ = 0;
    }

private:
    std::mutex lock_;
    u32 count_message_;
    bool open_ = false;
    u32 count_ = 0;
    u64 lines_ = 0;
    steady::time_point period_start_{};
    char latest_[CLOCK_RECORDS_ADDRESS_SIZE] = {};
};

struct service_state {
    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> bound{false};
    fifo_desc* receive_fifo = nullptr;
    fifo_desc* send_fifo = nullptr;
    std::atomic<u32> receive_queued{0};
    std::atomic<u32> send_queued{0};
    comm_desc* socket = nullptr;  // the receiver's
    gthread_desc receiver_record{};
    gthread_desc sender_record{};
    std::mutex threads_lock;
    std::condition_variable threads_changed;
    u32 threads_running = 0;
    std::atomic<u64> requests_answered{0}, replies_taken{0}, refused{0}, unsolicited{0}, over_rate{0},
        queue_full{0};
    series_log refusals{MSG_CLOCK_SYNC_REFUSED_COUNT};
    series_log send_failures{MSG_CLOCK_SYNC_SEND_FAILED_COUNT};
};

service_state g;
std::mutex g_start_lock;

// The contact of the setup whose start opens a request connection: the
// rounds' hook runs inside clock_rounds_start on the setup's own thread.
thread_local const contact_desc* t_start_contact = nullptr;

partner_table* table() { return partner_table_get_global(); }

// --- Threads ---------------------------------------------------------------

struct thread_count {
    thread_count() {
        std::lock_guard<std::mutex> guard(g.threads_lock);
        ++g.threads_running;
    }
};

void thread_ended() {
    std::lock_guard<std::mutex> guard(g.threads_lock);
    --g.threads_running;
    g.threads_changed.notify_all();
}

// Sleeps, unless the service stops first.
void pause_unless_stopping(u32 ms) {
    std::unique_lock<std::mutex> guard(g.threads_lock);
    g.threads_changed.wait_for(guard, std::chrono::milliseconds(ms), [] { return g.stopping.load(); });
}

// The life of one service thread: counted out when it ends, however it ends,
// with a status of its own; time-critical when it has a record (a refusal is
// logged and the thread runs at normal priority).
class service_thread {
public:
    explicit service_thread(gthread_desc* record) : status_(status_make(STATUS_LOCATION_MASTER)) {
        if (status_ && record != nullptr && threads_raise_priority(record, status_.get()) != TVN_RC_OKAY) {
            (void)log_write_status(status_.get(), nullptr);
            status_clear(status_.get());
        }
    }
    ~service_thread() { thread_ended(); }
    service_thread(const service_thread&) = delete;
    service_thread& operator=(const service_thread&) = delete;
    status_desc* status() const { return status_.get(); }

private:
    status_ptr status_;
};

// --- Items -----------------------------------------------------------------

void* receive_item_create(fifo_desc*) { return memory_alloc(sizeof(receive_item), SRC_ID, __LINE__); }
void* send_item_create(fifo_desc*) { return memory_alloc(sizeof(send_item), SRC_ID, __LINE__); }
void item_free(void* item, fifo_desc*) {
    SOFT_ASSERT_SAYING(item != nullptr, "item != NULL");
    memory_free(item);
}

// --- Connections -----------------------------------------------------------

// A service-mode UDP connection with room for clock records only.
comm_ptr make_service_comm(status_desc* status, tvn_rc* rc) {
    comm_ptr comm(comm_create());
    if (!comm) {
        *rc = status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
        return comm;
    }
    // Set first: the datagram set-up lets the service mode in whatever the
    // pairs are offered.
    comm->streaming_mode = STREAM_SERVICE;
    *rc = comm_set_protocol(comm.get(), PROTOCOL_UDP, status);
    if (*rc != TVN_RC_OKAY) return comm_ptr();
    comm->streaming_mode = STREAM_SERVICE;
    comm->connect_timeout = CONNECT_TIMEOUT_S;
    comm_set_server_program(comm.get(), default_ports_get_port_text(PROTOCOL_UDP));
    return comm;
}

// Whether a received text may be bound as this side's address: only a
// numeric unicast address (binding then proves it is one of this host's).
bool bindable_address(const char* text) {
    in_addr a{};
    if (text == nullptr || ::inet_pton(AF_INET, text, &a) != 1) return false;
    u32 host = ntohl(a.s_addr);
    return host != INADDR_ANY && host != INADDR_BROADCAST && (host >> 28) != 0xE;
}

// The E1 side's connection back to an E2: to the request's source address,
// from the request's receiver address when that is an address of this host.
tvn_rc open_reply_comm(clksync_desc* record, const char* source, const char* receiver, status_desc* status) {
    tvn_rc rc = TVN_RC_OKAY;
    comm_ptr comm = make_service_comm(status, &rc);
    if (!comm) return rc;
    comm_set_partner(comm.get(), source);
    comm_set_local_address(comm.get(), bindable_address(receiver) ? receiver : "");
    comm->max_datagram = SERVICE_DATAGRAM_LIMIT;
    rc = comm->ops.op_connect(comm.get(), status);
    if (rc == TVN_RC_COMM_FAILURE && comm_get_local_address(comm.get())[0] != '\0') {
        // Not an address of this host: the system picks the source address.
        comm->sock_ops.sock_close_datagram(comm.get());
        comm->dg_state->socket_opened = 0;
        comm_set_local_address(comm.get(), "");
        status_clear(status);
        rc = comm->ops.op_connect(comm.get(), status);
    }
    if (rc != TVN_RC_OKAY) return rc;
    comm->timeouts_active = 0;
    record->reply_comm = comm.release();
    if (record->other != nullptr) record->other->reply_comm = record->reply_comm;
    return TVN_RC_OKAY;
}

// The rounds' hook: the E2 side's connection to its E1 (the entry's name is
// the E1's numeric address), leaving from the setup contact's local address.
tvn_rc open_request_comm(partner_entry* entry, status_desc* status, void*) {
    clksync_desc* record = entry->clksync;
    if (record->request_comm != nullptr) return TVN_RC_OKAY;
    const contact_desc* contact = t_start_contact;
    const u8 protocol = contact != nullptr ? contact->protocol : PROTOCOL_TCP;
    if (protocol != PROTOCOL_TCP && protocol != PROTOCOL_UDP && protocol != PROTOCOL_RTP) {
        // IPv6 contacts reach no socket of this platform; other protocols are no IP at all.
        SOFT_ASSERT_SAYING(protocol == PROTOCOL_TCP6 || protocol == PROTOCOL_UDP6 || protocol == PROTOCOL_RTP6,
                           "ASSERT_FALSE");
        return status_set(status, TVN_RC_NOT_SUPPORTED, MSG_PROTOCOL_NOT_SUPPORTED, SRC_ID, __LINE__, "%m",
                          comm_protocol_name_message(protocol));
    }
    tvn_rc rc = TVN_RC_OKAY;
    comm_ptr comm = make_service_comm(status, &rc);
    if (!comm) return rc;
    if (contact != nullptr) {
        comm_set_local_address(comm.get(), contact->local_address);
        contact_copy_text(comm->contact->alt_local_address, sizeof comm->contact->alt_local_address,
                          contact->alt_local_address);
    }
    comm_set_partner(comm.get(), entry->name);
    comm_set_local_port(comm.get(), "");
    comm->max_datagram = SERVICE_DATAGRAM_LIMIT;
    rc = comm->ops.op_connect(comm.get(), status);
    if (rc != TVN_RC_OKAY) return rc;
    comm->timeouts_active = 0;
    record->request_comm = comm.release();
    if (record->other != nullptr) record->other->request_comm = record->request_comm;
    return TVN_RC_OKAY;
}

// --- Sending ---------------------------------------------------------------

// A record into a node of the send fifo, naming the entry (under the table lock).
tvn_rc queue_send(partner_entry* entry, comm_desc* comm, u8 command, const char* text, u32 id, u64 t1, u64 t2) {
    if (g.send_fifo == nullptr || comm == nullptr) return TVN_RC_ERROR;
    if (g.send_queued.load() >= CLOCK_SERVICE_QUEUE_LIMIT) {
        ++g.queue_full;
        return TVN_RC_ERROR;
    }
    fifo_node* node = fifo_get_node(g.send_fifo);
    if (node == nullptr) return TVN_RC_NO_MEMORY;
    auto* item = static_cast<send_item*>(node->item);
    item->command = command;
    item->length = command == COMMAND_CLOCK_SYNC
                       ? clock_records_write_request(item->buffer, sizeof item->buffer, text,
                                                     comm->contact->alt_local_address[0] != '\0'
                                                         ? comm->contact->alt_local_address
                                                         : comm_get_local_address(comm),
                                                     &item->time_offset)
                       : clock_records_write_reply(item->buffer, sizeof item->buffer, id, text, t1, t2,
                                                   &item->time_offset);
    if (item->length == 0) {
        fifo_free_node(g.send_fifo, node);
        return TVN_RC_ERROR;
    }
    item->comm = comm;
    item->entry = entry;
    partner_table_send_queued(entry);
    ++g.send_queued;
    fifo_put(g.send_fifo, node);
    return TVN_RC_OKAY;
}

// The rounds' hook: one request towards the entry's E1 (under the table lock).
tvn_rc send_request(partner_entry* entry, void*) {
    clksync_desc* record = entry->clksync;
    if (record == nullptr || record->request_comm == nullptr) return TVN_RC_ERROR;
    return queue_send(entry, record->request_comm, COMMAND_CLOCK_SYNC, comm_get_partner(record->request_comm), 0,
                      0, 0);
}

void pause_ms(u32 ms, void*) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void sender_thread(void* parameter) {
    service_thread self(static_cast<gthread_desc*>(parameter));
    status_desc* status = self.status();
    if (status == nullptr) return;
    while (!g.stopping.load()) {
        u32 wait = SENDER_WAIT_MS;
        fifo_node* node = fifo_get(g.send_fifo, &wait);
        if (node == nullptr) continue;
        --g.send_queued;
        auto* item = static_cast<send_item*>(node->item);
        const u64 now = clock_sync_now();
        marshal_put_u64(now, item->buffer + item->time_offset);
        // Noted before it leaves: the reply may be back before the send returns.
        if (item->command == COMMAND_CLOCK_SYNC) clock_rounds_note_sent(item->entry, now);
        tvn_rc rc = item->comm->ops.op_send(item->comm, item->length, item->buffer, 0, status);
        if (rc != TVN_RC_OKAY) {
            g.send_failures.note(status, comm_get_partner(item->comm));
            status_clear(status);
        }
        {
            std::lock_guard<std::recursive_mutex> guard(table()->lock);
            partner_table_send_done(item->entry);
        }
        fifo_free_node(g.send_fifo, node);
    }
}

// --- Receiving -------------------------------------------------------------

// Failures that one datagram caused (too long, malformed): the next datagram
// is read at once.
bool datagram_failure(tvn_rc rc) { return rc == TVN_RC_PROTOCOL_ERROR || rc == TVN_RC_INVALID_VALUE; }

void receiver_thread(void* parameter) {
    service_thread self(static_cast<gthread_desc*>(parameter));
    status_desc* status = self.status();
    if (status == nullptr) return;
    comm_desc* comm = g.socket;
    // Where a datagram goes when its queue is full: read, so that the socket
    // drains, and dropped.
    auto* scratch = static_cast<receive_item*>(memory_alloc(sizeof(receive_item), SRC_ID, __LINE__));
    while (!g.stopping.load()) {
        fifo_node* node = g.receive_queued.load() < CLOCK_SERVICE_QUEUE_LIMIT ? fifo_get_node(g.receive_fifo)
                                                                              : nullptr;
        receive_item* item = node != nullptr ? static_cast<receive_item*>(node->item) : scratch;
        if (item == nullptr) {
            pause_unless_stopping(CLOCK_SERVICE_RETRY_MS);
            continue;
        }
        u32 length = 0;
        const u64 wait_start = clock_sync_now();
        tvn_rc rc = comm->ops.op_receive_record(comm, item->buffer, sizeof item->buffer, &length, status);
        const u64 read = clock_sync_now();
        u64 count = 0;
        u64 wall = 0;
        const bool offset_read = clock_perf_counter(&count) && clock_wall_nanoseconds(&wall);
        if (rc == TVN_RC_OKAY) {
            item->length = length;
            item->receipt = offset_read ? clock_service_receipt_time(wait_start, read, comm->receive_stamp_ns, wall,
                                                                     count)
                                        : read;
            contact_copy_text(item->source, sizeof item->source, comm_get_partner(comm));
            if (node == nullptr) {
                ++g.queue_full;
                continue;
            }
            ++g.receive_queued;
            fifo_put(g.receive_fifo, node);
            continue;
        }
        if (node != nullptr) fifo_free_node(g.receive_fifo, node);
        if (rc == TVN_RC_TIMEOUT || rc == TVN_RC_STOP_REQUESTED) {
            status_clear(status);
            continue;
        }
        if (datagram_failure(rc)) {
            ++g.refused;
            g.refusals.note(status, comm_get_partner(comm));
            status_clear(status);
            continue;
        }
        (void)log_write_status(status, nullptr);
        status_clear(status);
        pause_unless_stopping(CLOCK_SERVICE_RETRY_MS);
    }
    memory_free(scratch);
}

// --- Dispatching -----------------------------------------------------------

void refuse(status_desc* status, const char* source) {
    ++g.refused;
    g.refusals.note(status, source);
    status_clear(status);
}

// A request at the E1 side: answered to its own source address.
void handle_request(const receive_item* item, status_desc* status) {
    clock_sync_request request;
    if (clock_records_read_request(item->buffer, item->length, &request, status) != TVN_RC_OKAY) {
        refuse(status, item->source);
        return;
    }
    partner_hold hold;
    if (partner_table_find_or_add(table(), item->source, bTRUE, &hold, status) != TVN_RC_OKAY || !hold) {
        (void)log_write_status(status, nullptr);
        status_clear(status);
        return;
    }
    partner_entry* entry = hold.entry();
    if (entry->clksync == nullptr) {
        entry->clksync = clock_sync_create();
        if (entry->clksync == nullptr) return;
    }
    if (!partner_table_admit_reply(entry, item->receipt)) {
        ++g.over_rate;
        return;
    }
    clksync_desc* record = entry->clksync;
    if (record->reply_comm == nullptr &&
        open_reply_comm(record, item->source, request.receiver, status) != TVN_RC_OKAY) {
        // A connection that cannot be opened drops the request; the peer asks again.
        status_clear(status);
        return;
    }
    entry->last_answered = item->receipt;
    if (queue_send(entry, record->reply_comm, COMMAND_CLOCK_SYNC_REPLY, request.receiver,
                   partner_table_get_id(table()), request.t1, item->receipt) == TVN_RC_OKAY)
        ++g.requests_answered;
}

// A reply at the E2 side: taken only from the address the requests went to.
void handle_reply(const receive_item* item, status_desc* status) {
    clock_sync_reply reply;
    if (clock_records_read_reply(item->buffer, item->length, &reply, status) != TVN_RC_OKAY) {
        refuse(status, item->source);
        return;
    }
    partner_hold hold;
    if (partner_table_find_or_add(table(), item->source, bFALSE, &hold, nullptr) != TVN_RC_OKAY || !hold ||
        hold.entry()->clksync == nullptr) {
        ++g.unsolicited;
        return;
    }
    clock_rounds_reply outcome = clock_rounds_handle_reply(hold.entry(), reply.partner_table_id, reply.t1, reply.t2,
                                                           reply.t3, item->receipt);
    if (outcome == clock_rounds_reply::unsolicited || outcome == clock_rounds_reply::no_round)
        ++g.unsolicited;
    else
        ++g.replies_taken;
}

void dispatch(const receive_item* item, status_desc* status) {
    switch (clock_records_command(item->buffer, item->length)) {
    case COMMAND_CLOCK_SYNC: handle_request(item, status); break;
    case COMMAND_CLOCK_SYNC_REPLY: handle_reply(item, status); break;
    default: break;  // not ours: consumed without a word
    }
}

void dispatcher_thread(void*) {
    service_thread self(nullptr);
    status_desc* status = self.status();
    if (status == nullptr) return;
    while (!g.stopping.load()) {
        // The round is one second of elapsed time, however busy: handling
        // counts against it too, so a steady flow cannot stop the ticks.
        const steady::time_point end = steady::now() + std::chrono::milliseconds(CLOCK_SERVICE_ROUND_MS);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now()).count();
            if (left <= 0 || g.stopping.load()) break;
            u32 budget = static_cast<u32>(left);
            fifo_node* node = fifo_get(g.receive_fifo, &budget);
            if (node == nullptr) continue;
            --g.receive_queued;
            dispatch(static_cast<receive_item*>(node->item), status);
            fifo_free_node(g.receive_fifo, node);
        }
        if (g.stopping.load()) break;
        clock_rounds_tick(table());
        g.refusals.tick();
        g.send_failures.tick();
    }
}

// --- Clock source of the datagram code ------------------------------------

u64 partner_time_of(const comm_desc* comm) {
    const auto* entry = static_cast<const partner_entry*>(comm->clock_partner);
    return entry != nullptr ? clock_sync_partner_time(&entry->published) : 0;
}

const datagram_clock_source k_clock_source{clock_sync_now, clock_sync_get_generation, partner_time_of,
                                           clock_sync_read_time};

// --- Start -----------------------------------------------------------------

// The receiver's socket: UDP 10115 on every local address, service mode, its
// wait set at once. A failure is the service's recorded state, not the process's.
void open_socket(status_desc* status) {
    tvn_rc rc = TVN_RC_OKAY;
    comm_ptr comm = make_service_comm(status, &rc);
    if (comm) {
        comm->port->bind_kind = PORT_BIND_CLOCK_SYNC;
        comm->dg_state->timers_applied = 1;
        rc = comm->ops.op_set_timers(comm.get(), COMMDG_DEFAULT_WINDOW_BYTES, COMMDG_DEFAULT_RTO,
                                     COMMDG_DEFAULT_RETRY, CLOCK_SERVICE_RECEIVE_WAIT_MS, 1);
        if (rc == TVN_RC_OKAY) rc = comm->ops.op_connect(comm.get(), status);
    }
    if (rc != TVN_RC_OKAY) {
        (void)log_write_status(status, nullptr);
        status_clear(status);
        return;
    }
    g.socket = comm.release();
    g.bound.store(true);
}

void free_service() {
    if (g.socket != nullptr) comm_destroy(g.socket);
    g.socket = nullptr;
    if (g.receive_fifo != nullptr) fifo_destroy(g.receive_fifo);
    if (g.send_fifo != nullptr) fifo_destroy(g.send_fifo);
    g.receive_fifo = nullptr;
    g.send_fifo = nullptr;
    g.receive_queued.store(0);
    g.send_queued.store(0);
    g.bound.store(false);
}

// Ends the threads and frees everything (the start lock is held).
void stop_locked() {
    {
        std::lock_guard<std::mutex> threads(g.threads_lock);
        g.stopping.store(true);
        g.threads_changed.notify_all();
    }
    if (g.socket != nullptr) datagram_request_stop(g.socket);
    {
        std::unique_lock<std::mutex> threads(g.threads_lock);
        g.threads_changed.wait_for(threads, std::chrono::seconds(10), [] { return g.threads_running == 0; });
    }
    datagram_clock_install(nullptr);
    if (partner_table* t = table()) partner_table_clear(t);
    free_service();
    clock_rounds_init(0, 0, nullptr);
    g.refusals.reset();
    g.send_failures.reset();
    for (auto* counter : {&g.requests_answered, &g.replies_taken, &g.refused, &g.unsolicited, &g.over_rate,
                          &g.queue_full})
        counter->store(0);
    g.running.store(false);
}

tvn_rc start_thread(gthread_desc* record, threads_function function, status_desc* status) {
    thread_count counted;
    tvn_rc rc = record != nullptr ? threads_create(record, function, 0, status) : threads_start(function, 0, nullptr, status);
    if (rc != TVN_RC_OKAY) thread_ended();
    return rc;
}

}  // namespace

tvn_rc clock_service_start(const clock_service_settings* settings, status_desc* status) {
    std::lock_guard<std::mutex> guard(g_start_lock);
    if (g.running.load()) return TVN_RC_OKAY;
    tvn_rc rc = partner_table_init_global(status);
    if (rc == TVN_RC_OKAY) rc = clock_sync_init(status);
    if (rc != TVN_RC_OKAY) return rc;
    {
        std::lock_guard<std::recursive_mutex> guard(table()->lock);
        table()->unused_limit = CLOCK_SERVICE_UNUSED_PARTNERS;
    }
    const clock_rounds_hooks hooks{send_request, open_request_comm, pause_ms, nullptr};
    clock_rounds_init(settings != nullptr ? settings->jitter_low : 0, settings != nullptr ? settings->jitter_high : 0,
                      &hooks);
    g.receive_fifo = fifo_create(receive_item_create, item_free);
    g.send_fifo = fifo_create(send_item_create, item_free);
    if (g.receive_fifo == nullptr || g.send_fifo == nullptr) {
        free_service();
        return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    }
    g.stopping.store(false);
    open_socket(status);
    clock_sync_trace("Clock origin: %llu, generation: %u\n", static_cast<unsigned long long>(clock_sync_origin_count()),
                     clock_sync_get_generation());
    g.receiver_record = gthread_desc{};
    g.sender_record = gthread_desc{};
    if ((g.bound.load() && (rc = start_thread(&g.receiver_record, receiver_thread, status)) != TVN_RC_OKAY) ||
        (rc = start_thread(nullptr, dispatcher_thread, status)) != TVN_RC_OKAY ||
        (rc = start_thread(&g.sender_record, sender_thread, status)) != TVN_RC_OKAY) {
        stop_locked();
        return rc;
    }
    datagram_clock_install(&k_clock_source);
    g.running.store(true);
    return TVN_RC_OKAY;
}

void clock_service_stop() {
    std::lock_guard<std::mutex> guard(g_start_lock);
    if (g.running.load()) stop_locked();
}

tvn_bool clock_service_bound() { return g.running.load() && g.bound.load() ? bTRUE : bFALSE; }

tvn_rc clock_service_sync_start(const char* e1_address, u32 partner_table_id, const contact_desc* contact,
                                u32 wait_ms, partner_entry** entry, status_desc* status) {
    *entry = nullptr;
    if (!clock_service_bound() || !clock_sync_is_active())
        return status_set(status, TVN_RC_NOT_SUPPORTED, MSG_CLOCK_FAILURE, SRC_ID, __LINE__, nullptr);
    // Replies are matched by their source address, so the E1 is named by its
    // numeric address; a host name is resolved here, on the setup's thread.
    sockaddr_in address{};
    tvn_rc rc = socket_resolve_address(&address, e1_address, nullptr, status);
    if (rc != TVN_RC_OKAY) return rc;
    char key[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address.sin_addr, key, sizeof key) == nullptr)
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
    partner_entry* found = nullptr;
    tvn_bool wait = bFALSE;
    t_start_contact = contact;
    rc = clock_rounds_start(table(), key, partner_table_id, &found, &wait, status);
    t_start_contact = nullptr;
    if (rc != TVN_RC_OKAY) return rc;
    *entry = found;
    if (wait && wait_ms != 0) {
        event_desc* ready = nullptr;
        {
            std::lock_guard<std::recursive_mutex> guard(table()->lock);
            if (found->clksync != nullptr) ready = found->clksync->ready_event;
        }
        // The entry is in use, so its record and event stay while we wait.
        if (ready != nullptr) (void)event_wait_timeout(ready, wait_ms);
    }
    return TVN_RC_OKAY;
}

tvn_rc clock_service_sync_release(partner_entry* entry) {
    if (entry == nullptr || table() == nullptr) return TVN_RC_ERROR;
    // The name never changes and the entry stays while this pair uses it.
    return clock_rounds_release(table(), entry->name);
}

u64 clock_service_estimate(const partner_entry* entry, partner_table_estimate* out) {
    *out = partner_table_estimate{};
    if (entry == nullptr || table() == nullptr) return 0;
    return partner_table_estimate_partner_time(table(), entry->name, out);
}

const datagram_clock_source* clock_service_clock_source() { return &k_clock_source; }

u32 clock_service_partner_table_id() {
    partner_table* t = table();
    return t != nullptr && g.running.load() ? partner_table_get_id(t) : 0;
}

void clock_service_set_refusal_period_ms(u32 ms) {
    g_refusal_period_ms.store(ms != 0 ? ms : CLOCK_SERVICE_REFUSAL_PERIOD_MS);
}

clock_service_counters clock_service_get_counters() {
    clock_service_counters c{};
    c.requests_answered = g.requests_answered.load();
    c.replies_taken = g.replies_taken.load();
    c.refused = g.refused.load();
    c.unsolicited = g.unsolicited.load();
    c.over_rate = g.over_rate.load();
    c.queue_full = g.queue_full.load();
    c.refusal_lines = g.refusals.lines();
    return c;
}

u64 clock_service_receipt_time(u64 wait_start, u64 read, u64 stamp_wall_ns, u64 wall_ns, u64 count) {
    if (stamp_wall_ns == 0 || stamp_wall_ns > wall_ns) return read;
    const u64 frequency = clock_perf_frequency();
    if (frequency == 0) return read;
    // How long before the read (in counter units) the kernel took the datagram.
    const long double before = static_cast<long double>(wall_ns - stamp_wall_ns) * frequency / 1e9L;
    if (before > static_cast<long double>(count)) return read;
    const u64 stamp_count = count - static_cast<u64>(before + 0.5L);
    const u64 mapped = clock_sync_time_of_count(stamp_count);
    return mapped != 0 && mapped >= wait_start && mapped <= read ? mapped : read;
}
