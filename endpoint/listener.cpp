// The console listener and the command dispatcher.
#include "endpoint/listener.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "comm/comm.h"
#include "comm/test_data.h"
#include "endpoint/audit.h"
#include "endpoint/big_buffer.h"
#include "endpoint/command_context.h"
#include "endpoint/pair_commands.h"
#include "endpoint/presetup.h"
#include "endpoint/query.h"
#include "endpoint/record_cursor.h"
#include "endpoint/report_forward.h"
#include "endpoint/settings.h"
#include "endpoint/setup_e1.h"
#include "endpoint/setup_e2.h"
#include "endpoint/stop.h"
#include "endpoint/traceroute.h"
#include "engine/report_sender.h"
#include "foundation/cipher.h"
#include "foundation/default_ports.h"
#include "foundation/identity.h"
#include "foundation/log.h"
#include "foundation/message_format.h"
#include "foundation/message_numbers.h"
#include "foundation/mutex.h"
#include "foundation/process_info.h"
#include "foundation/soft_assert.h"
#include "foundation/text_out.h"
#include "foundation/threads.h"

static const char SRC_ID[] = "listener.cpp r1";

namespace {

std::atomic<u32> g_command_timeout_s{LISTENER_COMMAND_TIMEOUT_S};

// What the listener hands a new command thread: the connection and its slot
// of the waiting cap.
struct waiting_connection {
    comm_desc* comm = nullptr;
    peer_cap_slot slot;
};

constexpr u32 KEY_INDEX_MIN_RECORD = 13;
constexpr u32 PRESETUP_SNIFF_MIN_LENGTH = 14;  // longer than 13 bytes
constexpr u32 PRESETUP_SNIFF_SIGNATURE_OFFSET = 9;
constexpr u32 PRESETUP_SNIFF_CODE_OFFSET = 13;
constexpr u32 LISTENER_TEXT_SIZE = 300;

void listener_release(comm_desc* comm) {
    if (comm == nullptr) return;
    if (comm_is_connected(comm)) comm->ops.op_close(comm);
    comm_destroy(comm);
}

// A presetup from a console that marks it with protocol signature 2 carries
// its real command code in byte 13.
u8 listener_sniff_code(const u8* record, u32 length) {
    u8 code = record[2];
    if ((code == COMMAND_PRESETUP_E1 || code == COMMAND_PRESETUP_E2) && length >= PRESETUP_SNIFF_MIN_LENGTH &&
        std::memcmp(record + PRESETUP_SNIFF_SIGNATURE_OFFSET, process_info_get_signature(2), IDENTITY_SIGNATURE_SIZE) ==
            0)
        return record[PRESETUP_SNIFF_CODE_OFFSET];
    return code;
}

// One record's turn on the command thread. A handler that releases the
// connection, or hands it on, clears `comm`; one that passes the record buffer
// on clears `record`.
struct command_turn {
    comm_desc* comm;
    u8* record;
    u32 buffer_size;  // of this record's buffer, and of the next one's
    u32 length;       // bytes received
    u8 code;          // the code dispatched on
    status_desc* status;
};

// Returns true when the connection is to be kept for another record.
using command_handler = bool (*)(command_turn* turn);

// A fresh descriptor that owns the connection and the record, its status at
// the location of its role. Without memory the sender gets the error reply
// and the connection is released.
endpoint_ptr listener_take_desc(command_turn* turn, u8 location) {
    endpoint_ptr desc(command_context_create());
    if (desc == nullptr) {
        status_set(turn->status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
        listener_send_error_reply(turn->comm, turn->status);
        listener_release(turn->comm);
        turn->comm = nullptr;
        return nullptr;
    }
    command_context_set_console_comm(desc.get(), turn->comm);
    status_set_location(desc->status, location);
    command_context_set_record(desc.get(), &turn->record, turn->buffer_size);
    desc->record_length = turn->length;
    desc->command = turn->code;
    return desc;
}

// A handler that takes the descriptor takes the connection with it.
using owning_handler = void (*)(endpoint_ptr desc);

bool listener_hand_over(command_turn* turn, u8 location, owning_handler handler) {
    endpoint_ptr desc = listener_take_desc(turn, location);
    if (desc == nullptr) return false;
    turn->comm = nullptr;
    handler(std::move(desc));
    return false;
}

bool listener_route_refused(command_turn* turn) {
    status_set(turn->status, TVN_RC_ERROR, MSG_UNKNOWN_COMMAND, SRC_ID, __LINE__, nullptr);
    listener_send_error_reply(turn->comm, turn->status);
    listener_release(turn->comm);
    turn->comm = nullptr;
    return false;
}

bool listener_route_presetup(command_turn* turn) {
    const bool e1 = turn->code == COMMAND_PRESETUP_E1;
    endpoint_ptr desc = listener_take_desc(turn, e1 ? STATUS_LOCATION_CLIENT : STATUS_LOCATION_SERVER);
    if (desc == nullptr) return false;
    desc->master_mode = e1 ? MASTER_MODE_E1 : MASTER_MODE_E2;
    turn->comm = nullptr;
    presetup_handle(std::move(desc));
    return false;
}

bool listener_route_setup_e1(command_turn* turn) {
    return listener_hand_over(turn, STATUS_LOCATION_CLIENT, setup_e1_handle_command);
}

bool listener_route_setup_e2(command_turn* turn) {
    return listener_hand_over(turn, STATUS_LOCATION_SERVER, setup_e2_handle_command);
}

bool listener_route_stop(command_turn* turn) {
    return listener_hand_over(turn, STATUS_LOCATION_CLIENT, stop_handle_command);
}

// Every special stop leaves an assertion record, so that its use shows in
// assert.err; it is then handled as usual.
bool listener_route_special_e1(command_turn* turn) {
    soft_assert("ASSERT_FALSE", SRC_ID, __LINE__);
    return listener_hand_over(turn, STATUS_LOCATION_CLIENT, stop_handle_special_e1);
}

bool listener_route_special_e2(command_turn* turn) {
    soft_assert("ASSERT_FALSE", SRC_ID, __LINE__);
    return listener_hand_over(turn, STATUS_LOCATION_CLIENT, stop_handle_special_e2);
}

bool listener_route_query(command_turn* turn) {
    return listener_hand_over(turn, STATUS_LOCATION_CLIENT, query_handle_command);
}

// Report forwards and traceroutes end their connection here, whatever the
// handler left of it.
bool listener_disconnect_after(command_turn* turn, void (*handler)(endpoint_desc* desc)) {
    endpoint_ptr desc = listener_take_desc(turn, STATUS_LOCATION_CLIENT);
    if (desc == nullptr) return false;
    handler(desc.get());
    if (comm_is_connected(turn->comm)) turn->comm->ops.op_disconnect(turn->comm, desc->status2);
    turn->comm = nullptr;  // released with the descriptor
    return false;
}

bool listener_route_report_forward(command_turn* turn) {
    return listener_disconnect_after(turn, report_forward_handle);
}

bool listener_route_traceroute(command_turn* turn) { return listener_disconnect_after(turn, traceroute_handle); }

// A console behind a firewall offers a connection for its reports.
bool listener_route_report_connection(command_turn* turn) {
    (void)report_sender_queue_connection(turn->comm);  // the report sender owns it from here
    turn->comm = nullptr;
    return false;
}

bool listener_route_big_buffer(command_turn* turn) {
    endpoint_ptr desc = listener_take_desc(turn, STATUS_LOCATION_CLIENT);
    if (desc == nullptr) return false;
    u32 new_size = turn->buffer_size;
    if (big_buffer_handle(std::move(desc), &new_size) != TVN_RC_OKAY) {
        listener_release(turn->comm);
        turn->comm = nullptr;
        return false;
    }
    turn->buffer_size = new_size;
    return true;
}

bool listener_route_key_index(command_turn* turn) {
    endpoint_ptr desc = listener_take_desc(turn, STATUS_LOCATION_CLIENT);
    if (desc == nullptr) return false;
    u32 key_index = CIPHER_NO_KEY_INDEX;
    if (listener_handle_key_index(std::move(desc), &key_index) != TVN_RC_OKAY) {
        listener_release(turn->comm);
        turn->comm = nullptr;
        return false;
    }
    turn->comm->key_index = key_index;
    return true;
}

bool listener_route_pair_control(command_turn* turn);

// What each command code is to the dispatcher; every code not listed is
// refused (message 320). Consoles and partner endpoints rely on every row.
struct command_route {
    u8 code;
    u8 enciphered;  // the payload after the three-byte head is, when encryption is on
    u8 keeps;       // the connection may stay for another record
    u8 traced;      // the "Enter/Exit processing command" trace lines are written
    u8 settles;     // the record starts work: the connection no longer waits for a command
    command_handler handler;
};

// The multiplex members (33, 34) and the multiplexed E2 setup (57) are read
// enciphered like any setup, but only a multiplexed run, which this endpoint
// does not offer yet, reads them; a reply, report, clock-synchronisation or
// payload-file code is never a command. The command byte is a signed value to
// the handlers, so 128 to 255 are never commands either. A big buffer or key
// index record only prepares its connection for the next record, and a
// pair-control batch reads on to its last message, so none of them settles
// its connection: a peer that sends one and falls silent still counts as
// waiting.
constexpr command_route COMMAND_ROUTES[] = {
    {COMMAND_PRESETUP_E1, 0, 0, 1, 1, listener_route_presetup},
    {COMMAND_PRESETUP_E2, 0, 0, 1, 1, listener_route_presetup},
    {COMMAND_SETUP_E1, 1, 0, 1, 1, listener_route_setup_e1},
    {COMMAND_SETUP_E2, 1, 0, 1, 1, listener_route_setup_e2},
    {COMMAND_STOP, 0, 0, 1, 1, listener_route_stop},
    {COMMAND_STOP_MORE, 0, 0, 1, 1, listener_route_stop},
    {COMMAND_STOP_SPECIAL_E1, 0, 0, 1, 1, listener_route_special_e1},
    {COMMAND_STOP_SPECIAL_E1_MORE, 0, 0, 1, 1, listener_route_special_e1},
    {COMMAND_STOP_SPECIAL_E2, 0, 0, 1, 1, listener_route_special_e2},
    {COMMAND_QUERYRUN, 0, 0, 1, 1, listener_route_query},
    {COMMAND_QUERYRUN_MORE, 0, 0, 1, 1, listener_route_query},
    {COMMAND_SETUP_E1_MULTIPLEX_MORE, 1, 0, 1, 1, listener_route_refused},
    {COMMAND_SETUP_E1_MULTIPLEX, 1, 0, 1, 1, listener_route_refused},
    {COMMAND_REPORT_FORWARD, 0, 0, 0, 1, listener_route_report_forward},  // a run's reports: too many to trace
    {COMMAND_BIG_BUFFER, 0, 1, 1, 0, listener_route_big_buffer},
    {COMMAND_BIG_BUFFER_ACK_REQUESTED, 0, 1, 1, 0, listener_route_big_buffer},
    {COMMAND_TRACEROUTE, 0, 0, 1, 1, listener_route_traceroute},
    {COMMAND_TRACEROUTE_ON_DEMAND, 0, 0, 1, 1, listener_route_traceroute},
    {COMMAND_SETUP_E2_MULTIPLEX, 1, 0, 1, 1, listener_route_refused},
    {COMMAND_REPORT_CONNECTION, 0, 0, 1, 1, listener_route_report_connection},
    {COMMAND_KEY_INDEX, 0, 1, 1, 0, listener_route_key_index},
    {COMMAND_PAIR_CONTROL, 0, 0, 1, 0, listener_route_pair_control},
};

constexpr command_route REFUSED_ROUTE = {0, 0, 0, 1, 1, listener_route_refused};

constexpr const command_route& listener_route_of(u8 code) {
    for (const command_route& route : COMMAND_ROUTES)
        if (route.code == code) return route;
    return REFUSED_ROUTE;
}

constexpr bool listener_routes_are_distinct() {
    for (const command_route& a : COMMAND_ROUTES) {
        u32 count = 0;
        for (const command_route& b : COMMAND_ROUTES) count += a.code == b.code ? 1 : 0;
        if (count != 1) return false;
    }
    return true;
}
static_assert(listener_routes_are_distinct(), "one route per command code");

tvn_rc listener_key_index_process(endpoint_desc* desc, u32* key_index) {
    const u8* record = desc->record;
    u32 length = desc->record_length;
    if (length < KEY_INDEX_MIN_RECORD)
        return status_set(desc->status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
    SOFT_ASSERT(desc->command == COMMAND_KEY_INDEX);
    byte_reader reader(record, length, RECORD_HEADER_SIZE);
    tvn_rc rc = record_cursor_check_signature_and_identity(&reader, desc->status);
    if (rc != TVN_RC_OKAY) return rc;
    // An index outside the ten keys is kept as sent: the record it would
    // decipher is refused then, and an unenciphered connection never uses it.
    u32 index = reader.get_u32();
    if (reader.failed()) return record_cursor_malformed(desc->status, SRC_ID, __LINE__);
    *key_index = index;
    return TVN_RC_OKAY;
}

tvn_rc listener_key_index_run(endpoint_desc* desc, u32* key_index) {
    tvn_rc rc = listener_key_index_process(desc, key_index);
    if (rc != TVN_RC_OKAY) command_context_send_status_reply(desc);
    return rc;
}

// Reads the batch to the message flagged last-in-batch, then ends the
// connection: gracefully when every record was whole, closed otherwise. Each
// further record has the command's receive time-out, so a sender that stops
// mid-batch releases the thread.
void listener_handle_pair_control(comm_ptr owned, u8* record, u32 buffer_size, u32 length, status_desc* status) {
    comm_desc* comm = owned.get();
    u8 last = pair_commands_handle_message(record, length, comm_get_partner(comm), status);
    while (last == 0 && status->return_code == TVN_RC_OKAY) {
        comm->receive_timeout = listener_get_command_timeout();
        tvn_rc rc = TVN_RC_OKAY;
        {
            comm_timeouts_guard bounded(comm);
            rc = comm->ops.op_receive_record(comm, record, buffer_size, &length, status);
        }
        if (rc != TVN_RC_OKAY) break;
        last = pair_commands_handle_message(record, length, comm_get_partner(comm), status);
    }
    if (status->return_code == TVN_RC_OKAY)
        comm->ops.op_disconnect(comm, status);
    else
        comm->ops.op_close(comm);
}

bool listener_route_pair_control(command_turn* turn) {
    // The batch's handler takes the connection and ends it.
    listener_handle_pair_control(comm_ptr(turn->comm), turn->record, turn->buffer_size, turn->length, turn->status);
    turn->comm = nullptr;
    return false;
}

}  // namespace

void listener_set_command_timeout(u32 seconds) { g_command_timeout_s.store(seconds); }
u32 listener_get_command_timeout() { return g_command_timeout_s.load(); }

tvn_rc listener_handle_key_index(endpoint_ptr desc, u32* key_index) {
    status_set_location(desc->status, STATUS_LOCATION_CLIENT);
    status_set_location(desc->status2, STATUS_LOCATION_CLIENT);
    tvn_rc rc = listener_key_index_run(desc.get(), key_index);
    desc->console_comm = nullptr;  // the connection stays with the dispatcher
    return rc;
}

void listener_send_error_reply(comm_desc* comm, const status_desc* status) {
    u8* buffer = static_cast<u8*>(test_data_alloc_buffer(LISTENER_RECORD_BUFFER_SIZE));
    status_ptr own = status_make(STATUS_LOCATION_CLIENT);
    if (buffer == nullptr || own == nullptr) {
        log_error(STATUS_LOCATION_CLIENT);
        comm->ops.op_close(comm);
    } else {
        u32 length = command_context_write_error_reply(status, buffer, LISTENER_RECORD_BUFFER_SIZE);
        if (length != 0 && comm->ops.op_send(comm, length, buffer, 0, own.get()) == TVN_RC_OKAY)
            comm->ops.op_disconnect(comm, own.get());
        else
            comm->ops.op_close(comm);
    }
    if (buffer != nullptr) test_data_free_buffer(buffer);
}

void listener_process_command(comm_desc* comm) { listener_process_command_holding(comm, peer_cap_slot{}); }

void listener_process_command_holding(comm_desc* comm, peer_cap_slot waiting) {
    status_ptr owned_status = status_make(STATUS_LOCATION_CLIENT);
    status_desc* status = owned_status.get();
    if (status == nullptr) {
        listener_release(comm);
        return;
    }
    u32 buffer_size = LISTENER_RECORD_BUFFER_SIZE;
    u8* record = nullptr;
    bool keep = true;
    while (keep && status->return_code == TVN_RC_OKAY && comm != nullptr) {
        keep = false;
        record = static_cast<u8*>(test_data_alloc_buffer(buffer_size));
        if (record == nullptr) {
            status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
            listener_release(comm);
            comm = nullptr;
            break;
        }
        comm->receive_timeout = listener_get_command_timeout();
        u32 length = 0;
        tvn_rc rc = TVN_RC_OKAY;
        {
            comm_timeouts_guard bounded(comm);
            rc = comm->ops.op_receive_record(comm, record, buffer_size, &length, status);
        }
        if (rc == TVN_RC_OKAY && length < RECORD_MIN_LENGTH)
            rc = status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
        if (rc == TVN_RC_OKAY && length > buffer_size)  // a receiver must never report more than it had room for
            rc = status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
        if (rc == TVN_RC_OKAY && listener_route_of(record[2]).enciphered && settings_get_encryption())
            rc = cipher_decrypt_buffer(record + RECORD_HEADER_SIZE, length - RECORD_HEADER_SIZE, comm->key_index, status);
        // Without a usable key file the sender is told which file it is (the
        // status names it); every other failure here closes without a reply.
        if (rc == TVN_RC_FILE_ERROR) listener_send_error_reply(comm, status);
        if (rc != TVN_RC_OKAY) {
            listener_release(comm);
            comm = nullptr;
            break;
        }

        command_turn turn{comm, record, buffer_size, length, listener_sniff_code(record, length), status};
        const command_route& route = listener_route_of(turn.code);
        if (route.settles) waiting.release();
        if (route.traced) audit_trace_category(AUDIT_CATEGORY_ADMIN, "Enter processing command:%d\n", turn.code);
        keep = route.handler(&turn) && route.keeps;
        if (route.traced) audit_trace_category(AUDIT_CATEGORY_ADMIN, "Exit processing command:%d\n", turn.code);
        SOFT_ASSERT(keep == (turn.comm != nullptr));
        comm = turn.comm;
        buffer_size = turn.buffer_size;
        record = turn.record;
        if (record != nullptr) {
            test_data_free_buffer(record);
            record = nullptr;
        }
    }
    if (record != nullptr) test_data_free_buffer(record);
    if (status->return_code != TVN_RC_OKAY) log_write_status(status, nullptr);
}

peer_cap* listener_waiting_cap() {
    // Never destroyed: command threads still running at exit give their
    // slots back to it.
    static peer_cap* const cap = new peer_cap({LISTENER_WAITING_PER_PEER, LISTENER_WAITING_TOTAL}, MSG_AUDIT_WAITING_CAP);
    return cap;
}

void listener_command_thread(void* argument) {
    std::unique_ptr<waiting_connection> start(static_cast<waiting_connection*>(argument));
    listener_process_command_holding(start->comm, std::move(start->slot));
}

bool listener_handle_connection(comm_desc* comm, tvn_rc* last_rc) {
    status_ptr owned_status = status_make(STATUS_LOCATION_MASTER);
    status_desc* status = owned_status.get();
    if (status == nullptr) {
        listener_release(comm);
        log_error(STATUS_LOCATION_MASTER);
        return false;
    }
    tvn_rc rc = comm->ops.op_accept(comm, status);
    comm->timeouts_active = 0;
    bool keep_accepting = true;
    if (rc == TVN_RC_TIMEOUT) {
        // The listener sets no accept time-out.
        SOFT_ASSERT(rc != TVN_RC_TIMEOUT);
        listener_release(comm);
    } else if (rc != TVN_RC_OKAY) {
        listener_release(comm);
        if (rc != *last_rc) {
            *last_rc = rc;
            log_write_status(status, nullptr);
        }
        keep_accepting = false;
    } else {
        *last_rc = TVN_RC_OKAY;
        std::unique_ptr<waiting_connection> start(new (std::nothrow) waiting_connection{comm, {}});
        if (start == nullptr) {
            listener_release(comm);
            log_error(STATUS_LOCATION_MASTER);
        } else if (peer_caps_acquire(listener_waiting_cap(), comm_get_partner(comm), &start->slot) !=
            peer_caps_verdict::taken) {
            // Over its cap a peer's connection gets no thread: it is closed at
            // once, and the cap tells the audit file.
            listener_release(comm);
        } else if (threads_start(listener_command_thread, 0, start.get(), status) == TVN_RC_OKAY) {
            start.release();  // the command thread owns it now
        } else {
            // Without a thread of its own the peer still learns why.
            u8* buffer = static_cast<u8*>(test_data_alloc_buffer(LISTENER_RECORD_BUFFER_SIZE));
            status_ptr receive_status = status_make(STATUS_LOCATION_MASTER);
            if (buffer != nullptr && receive_status != nullptr) {
                comm->receive_timeout = listener_get_command_timeout();
                u32 length = 0;
                {
                    comm_timeouts_guard bounded(comm);
                    comm->ops.op_receive_record(comm, buffer, LISTENER_RECORD_BUFFER_SIZE, &length,
                                                receive_status.get());
                }
                if (comm_is_connected(comm)) listener_send_error_reply(comm, status);
            }
            listener_release(comm);
            log_write_status(status, nullptr);
            if (buffer != nullptr) test_data_free_buffer(buffer);
        }
    }
    return keep_accepting;
}

void listener_thread(void* protocol_word) {
    u8 protocol = *static_cast<const u8*>(protocol_word);
    status_ptr owned_status = status_make(STATUS_LOCATION_MASTER);
    status_desc* status = owned_status.get();
    if (status == nullptr) {
        log_error(STATUS_LOCATION_MASTER);
        return;
    }
    SOFT_ASSERT(protocol == PROTOCOL_TCP || protocol == PROTOCOL_IPX || protocol == PROTOCOL_SPX ||
                protocol == PROTOCOL_TCP6);
    bool failing = false;
    for (;;) {
        status_clear(status);
        tvn_rc rc = default_ports_resolve_port(protocol, status);
        if (rc != TVN_RC_OKAY) {
            if (!failing) {
                failing = true;
                mutex_global_lock();
                text_out_stderr_printf("Endpoint cannot listen for consoles on port %s (return code %d); retrying.\n",
                                       default_ports_get_port_text(protocol), static_cast<int>(rc));
                mutex_global_unlock();
                log_write_status(status, nullptr);
            }
            if (rc == TVN_RC_NOT_SUPPORTED) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(LISTENER_LISTEN_RETRY_MS));
            continue;
        }
        failing = false;
        char text[LISTENER_TEXT_SIZE] = {};
        message_format(MSG_LISTENER_STARTED, text, sizeof text, "%m", comm_protocol_name_message(protocol));
        audit_trace_category(AUDIT_CATEGORY_ADMIN, "%s", text);
        mutex_global_lock();
        text_out_printf("%s", text);
        mutex_global_unlock();

        bool keep_accepting = true;
        tvn_rc last_rc = TVN_RC_OKAY;
        while (keep_accepting) {
            comm_ptr comm(comm_create());
            if (comm == nullptr) {
                log_error(STATUS_LOCATION_MASTER);
                break;
            }
            if (comm_set_protocol(comm.get(), protocol, status) != TVN_RC_OKAY) break;
            comm_set_server_program(comm.get(), default_ports_get_default_port(protocol, comm.get()));
            // The connection's handling takes it (and releases it or hands it to a thread).
            keep_accepting = listener_handle_connection(comm.release(), &last_rc);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(LISTENER_ACCEPT_PAUSE_MS));
    }
}
