// The console listener and the command dispatcher.
#include "endpoint/listener.h"

#include <atomic>
#include <chrono>
#include <cstring>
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

constexpr u32 KEY_INDEX_MIN_RECORD = 13;
constexpr u32 PRESETUP_SNIFF_MIN_LENGTH = 14;  // longer than 13 bytes
constexpr u32 PRESETUP_SNIFF_SIGNATURE_OFFSET = 9;
constexpr u32 PRESETUP_SNIFF_CODE_OFFSET = 13;
constexpr u32 LISTENER_TEXT_SIZE = 300;

// What the dispatcher does with a command code.
enum class client_action {
    refuse,       // not a command of this endpoint: error reply, message 320
    big_buffer,   // keeps the connection with the new buffer size
    key_index,    // keeps the connection with the key index set
    traceroute,   // refused with message 125
    presetup_e1,
    presetup_e2,
    setup_e1,
    setup_e2,
    report_forward,     // an E2 forwards its reports through us
    report_connection,  // a console behind a firewall offers a connection for its reports
    pair_control, // a batch of pair-control messages, no endpoint_desc
    stop,         // stops named runs
    special_e1,   // special stop at E1, passed on to E2
    special_e2,   // special stop at E2
    query,        // queries of named runs
};

// Codes whose handlers belong to services not yet part of the endpoint
// (stop, query, report forwarding and connections, pair control, multiplexed
// setup) are refused as unknown until those services
// arrive; every reply and report code, the multiplex members, the
// clock-synchronisation datagrams and the payload-file codes are refused for
// good. The command byte is a signed value to its handlers, so 128 to 255 are
// never commands.
client_action listener_action_for(u8 code) {
    switch (code) {
    case COMMAND_BIG_BUFFER:
    case COMMAND_BIG_BUFFER_ACK_REQUESTED: return client_action::big_buffer;
    case COMMAND_KEY_INDEX: return client_action::key_index;
    case COMMAND_PRESETUP_E1: return client_action::presetup_e1;
    case COMMAND_PRESETUP_E2: return client_action::presetup_e2;
    case COMMAND_SETUP_E1: return client_action::setup_e1;
    case COMMAND_SETUP_E2: return client_action::setup_e2;
    case COMMAND_PAIR_CONTROL: return client_action::pair_control;
    case COMMAND_STOP:
    case COMMAND_STOP_MORE: return client_action::stop;
    case COMMAND_STOP_SPECIAL_E1:
    case COMMAND_STOP_SPECIAL_E1_MORE: return client_action::special_e1;
    case COMMAND_STOP_SPECIAL_E2: return client_action::special_e2;
    case COMMAND_QUERYRUN:
    case COMMAND_QUERYRUN_MORE: return client_action::query;
    case COMMAND_TRACEROUTE:
    case COMMAND_TRACEROUTE_ON_DEMAND: return client_action::traceroute;
    case COMMAND_REPORT_FORWARD: return client_action::report_forward;
    case COMMAND_REPORT_CONNECTION: return client_action::report_connection;
    default: return client_action::refuse;
    }
}

// Records whose payload travels enciphered when encryption is on.
bool listener_is_enciphered(u8 code) {
    return code == COMMAND_SETUP_E1 || code == COMMAND_SETUP_E1_MULTIPLEX ||
           code == COMMAND_SETUP_E1_MULTIPLEX_MORE || code == COMMAND_SETUP_E2 ||
           code == COMMAND_SETUP_E2_MULTIPLEX;
}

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

// A fresh descriptor that owns the connection and the record.
endpoint_desc* listener_make_desc(comm_desc* comm, u8** record, u32 size, u32 length, status_desc* status) {
    endpoint_desc* desc = command_context_create();
    if (desc == nullptr) {
        status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
        return nullptr;
    }
    command_context_set_console_comm(desc, comm);
    status_set_location(desc->status, STATUS_LOCATION_CLIENT);
    command_context_set_record(desc, record, size);
    desc->record_length = length;
    return desc;
}

tvn_rc listener_key_index_process(endpoint_desc* desc, u32* key_index) {
    const u8* record = desc->record;
    u32 length = desc->record_length;
    if (length < KEY_INDEX_MIN_RECORD)
        return status_set(desc->status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
    SOFT_ASSERT(record[2] == COMMAND_KEY_INDEX);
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
void listener_handle_pair_control(comm_desc* comm, u8* record, u32 buffer_size, u32 length, status_desc* status) {
    u8 last = pair_commands_handle_message(record, length, comm_get_partner(comm), status);
    while (last == 0 && status->return_code == TVN_RC_OKAY) {
        comm->receive_timeout = listener_get_command_timeout();
        comm->timeouts_active = 1;
        tvn_rc rc = comm->ops.op_receive_record(comm, record, buffer_size, &length, status);
        comm->timeouts_active = 0;
        if (rc != TVN_RC_OKAY) break;
        last = pair_commands_handle_message(record, length, comm_get_partner(comm), status);
    }
    if (status->return_code == TVN_RC_OKAY)
        comm->ops.op_disconnect(comm, status);
    else
        comm->ops.op_close(comm);
    comm_destroy(comm);
}

}  // namespace

void listener_set_command_timeout(u32 seconds) { g_command_timeout_s.store(seconds); }
u32 listener_get_command_timeout() { return g_command_timeout_s.load(); }

tvn_rc listener_handle_key_index(endpoint_desc* desc, u32* key_index) {
    status_set_location(desc->status, STATUS_LOCATION_CLIENT);
    status_set_location(desc->status2, STATUS_LOCATION_CLIENT);
    tvn_rc rc = listener_key_index_run(desc, key_index);
    desc->console_comm = nullptr;  // the connection stays with the dispatcher
    command_context_destroy(desc);
    return rc;
}

void listener_send_error_reply(comm_desc* comm, const status_desc* status) {
    u8* buffer = static_cast<u8*>(test_data_alloc_buffer(LISTENER_RECORD_BUFFER_SIZE));
    status_desc* own = status_create();
    if (buffer == nullptr || own == nullptr) {
        log_error(STATUS_LOCATION_CLIENT);
        comm->ops.op_close(comm);
    } else {
        status_set_location(own, STATUS_LOCATION_CLIENT);
        u32 length = command_context_write_error_reply(status, buffer, LISTENER_RECORD_BUFFER_SIZE);
        if (length != 0 && comm->ops.op_send(comm, length, buffer, 0, own) == TVN_RC_OKAY)
            comm->ops.op_disconnect(comm, own);
        else
            comm->ops.op_close(comm);
    }
    if (buffer != nullptr) test_data_free_buffer(buffer);
    status_destroy(own);
}

void listener_process_command(comm_desc* comm) {
    status_desc* status = status_create();
    if (status == nullptr) {
        listener_release(comm);
        return;
    }
    status_set_location(status, STATUS_LOCATION_CLIENT);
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
        comm->timeouts_active = 1;
        u32 length = 0;
        tvn_rc rc = comm->ops.op_receive_record(comm, record, buffer_size, &length, status);
        comm->timeouts_active = 0;
        if (rc == TVN_RC_OKAY && length < RECORD_MIN_LENGTH)
            rc = status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
        if (rc == TVN_RC_OKAY && length > buffer_size)  // a receiver must never report more than it had room for
            rc = status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
        if (rc == TVN_RC_OKAY && listener_is_enciphered(record[2]) && settings_get_encryption())
            rc = cipher_decrypt_buffer(record + RECORD_HEADER_SIZE, length - RECORD_HEADER_SIZE, comm->key_index, status);
        // Without a usable key file the sender is told which file it is (the
        // status names it); every other failure here closes without a reply.
        if (rc == TVN_RC_FILE_ERROR) listener_send_error_reply(comm, status);
        if (rc != TVN_RC_OKAY) {
            listener_release(comm);
            comm = nullptr;
            break;
        }

        u8 code = listener_sniff_code(record, length);
        if (code != COMMAND_REPORT_FORWARD) audit_trace_category(AUDIT_CATEGORY_ADMIN, "Enter processing command:%d\n", code);
        client_action action = listener_action_for(code);
        if (action == client_action::pair_control) {
            listener_handle_pair_control(comm, record, buffer_size, length, status);
            comm = nullptr;
        } else if (action == client_action::refuse) {
            status_set(status, TVN_RC_ERROR, MSG_UNKNOWN_COMMAND, SRC_ID, __LINE__, nullptr);
            listener_send_error_reply(comm, status);
            listener_release(comm);
            comm = nullptr;
        } else if (action == client_action::report_connection) {
            report_sender_queue_connection(comm);  // the report sender owns it from here
            comm = nullptr;
        } else {
            endpoint_desc* desc = listener_make_desc(comm, &record, buffer_size, length, status);
            if (desc == nullptr) {
                listener_send_error_reply(comm, status);
                listener_release(comm);
                comm = nullptr;
            } else if (action == client_action::big_buffer) {
                u32 new_size = buffer_size;
                if (big_buffer_handle(desc, &new_size) == TVN_RC_OKAY) {
                    buffer_size = new_size;
                    keep = true;
                } else {
                    listener_release(comm);
                    comm = nullptr;
                }
            } else if (action == client_action::query) {
                query_handle_command(desc);  // releases desc with the connection
                comm = nullptr;
            } else if (action == client_action::stop) {
                stop_handle_command(desc);  // releases desc with the connection
                comm = nullptr;
            } else if (action == client_action::special_e1 || action == client_action::special_e2) {
                // Every special stop leaves an assertion record, so that
                // its use shows in assert.err.
                soft_assert("ASSERT_FALSE", SRC_ID, __LINE__);
                if (action == client_action::special_e1)
                    stop_handle_special_e1(desc);
                else
                    stop_handle_special_e2(desc);
                comm = nullptr;
            } else if (action == client_action::key_index) {
                u32 key_index = CIPHER_NO_KEY_INDEX;
                if (listener_handle_key_index(desc, &key_index) == TVN_RC_OKAY) {
                    comm->key_index = key_index;
                    keep = true;
                } else {
                    listener_release(comm);
                    comm = nullptr;
                }
            } else if (action == client_action::presetup_e1 || action == client_action::presetup_e2) {
                bool e1 = action == client_action::presetup_e1;
                desc->master_mode = e1 ? MASTER_MODE_E1 : MASTER_MODE_E2;
                status_set_location(desc->status, e1 ? STATUS_LOCATION_CLIENT : STATUS_LOCATION_SERVER);
                presetup_handle(desc);  // owns desc and the connection
                comm = nullptr;
            } else if (action == client_action::setup_e1) {
                setup_e1_handle_command(desc);
                comm = nullptr;
            } else if (action == client_action::setup_e2) {
                status_set_location(desc->status, STATUS_LOCATION_SERVER);
                setup_e2_handle_command(desc);
                comm = nullptr;
            } else {
                if (action == client_action::report_forward) report_forward_handle(desc);
                else traceroute_handle(desc);
                if (comm_is_connected(comm)) comm->ops.op_disconnect(comm, desc->status2);
                command_context_destroy(desc);  // releases the connection with it
                comm = nullptr;
            }
        }
        if (code != COMMAND_REPORT_FORWARD) audit_trace_category(AUDIT_CATEGORY_ADMIN, "Exit processing command:%d\n", code);
        if (record != nullptr) {
            test_data_free_buffer(record);
            record = nullptr;
        }
    }
    if (record != nullptr) test_data_free_buffer(record);
    if (status->return_code != TVN_RC_OKAY) log_write_status(status, nullptr);
    status_destroy(status);
}

void listener_command_thread(void* comm) { listener_process_command(static_cast<comm_desc*>(comm)); }

bool listener_handle_connection(comm_desc* comm, tvn_rc* last_rc) {
    status_desc* status = status_create();
    if (status == nullptr) {
        listener_release(comm);
        log_error(STATUS_LOCATION_MASTER);
        return false;
    }
    status_set_location(status, STATUS_LOCATION_MASTER);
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
        if (threads_start(listener_command_thread, 0, comm, status) != TVN_RC_OKAY) {
            // Without a thread of its own the peer still learns why.
            u8* buffer = static_cast<u8*>(test_data_alloc_buffer(LISTENER_RECORD_BUFFER_SIZE));
            status_desc* receive_status = status_create();
            if (buffer != nullptr && receive_status != nullptr) {
                status_set_location(receive_status, STATUS_LOCATION_MASTER);
                comm->receive_timeout = listener_get_command_timeout();
                comm->timeouts_active = 1;
                u32 length = 0;
                comm->ops.op_receive_record(comm, buffer, LISTENER_RECORD_BUFFER_SIZE, &length, receive_status);
                comm->timeouts_active = 0;
                if (comm_is_connected(comm)) listener_send_error_reply(comm, status);
            }
            listener_release(comm);
            log_write_status(status, nullptr);
            if (buffer != nullptr) test_data_free_buffer(buffer);
            status_destroy(receive_status);
        }
    }
    status_destroy(status);
    return keep_accepting;
}

void listener_thread(void* protocol_word) {
    u8 protocol = *static_cast<const u8*>(protocol_word);
    status_desc* status = status_create();
    if (status == nullptr) {
        log_error(STATUS_LOCATION_MASTER);
        return;
    }
    status_set_location(status, STATUS_LOCATION_MASTER);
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
            comm_desc* comm = comm_create();
            if (comm == nullptr) {
                log_error(STATUS_LOCATION_MASTER);
                break;
            }
            if (comm_set_protocol(comm, protocol, status) != TVN_RC_OKAY) {
                comm_destroy(comm);
                break;
            }
            comm_set_server_program(comm, default_ports_get_default_port(protocol, comm));
            keep_accepting = listener_handle_connection(comm, &last_rc);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(LISTENER_ACCEPT_PAUSE_MS));
    }
    status_destroy(status);
}
