// Pair commands: the queue, the sending thread and the receiving side; see paircmd.h.
#include "endpoint/paircmd.h"

#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "comm/comm.h"
#include "endpoint/epdesc.h"
#include "endpoint/pairslist.h"
#include "foundation/convert.h"
#include "foundation/glist.h"
#include "foundation/gthread.h"
#include "foundation/log.h"
#include "foundation/mem.h"
#include "foundation/msgnums.h"
#include "foundation/mutex.h"
#include "foundation/myassert.h"

// Carries short commands from one endpoint to the pairs of another, with both ends of the exchange
// in one place. Going out, commands wait in a locked process-wide queue until a periodic pass
// drains it, groups them by destination and sends each group over its own TCP connection. Coming
// in, a record is checked and decoded, and the pair it names is looked up and, if the sender may
// touch it, has its test connection shut down. Encoding and decoding share one set of offsets. The
// queue is made before the sending thread starts and may be freed only when no thread uses it.
static const char SRC_ID[] = "paircmd.cpp r1";

namespace {

constexpr u8 PAIRCMD_CODE = 84;  // 'T'
// Offsets from the start of the record. Bytes 0 and 1 hold the length and byte 2 the code, and the
// name runs from 10 to 45, so changing one offset changes the format for both directions.
constexpr u32 PAIRCMD_OFFSET_COMMAND = 3;
constexpr u32 PAIRCMD_OFFSET_LAST = 4;
constexpr u32 PAIRCMD_OFFSET_ROLE = 5;
constexpr u32 PAIRCMD_OFFSET_CORRELATOR = 6;
constexpr u32 PAIRCMD_OFFSET_NAME = 10;

// Allocated by paircmd_queue_command and freed by whichever list holds it last, or directly when
// an append fails.
struct paircmd_queued {
    u32 command;
    char destination[PAIRCMD_DESTINATION_MAX + 1];
    u32 role;
    u32 correlator;
    char name[PAIRCMD_NAME_SIZE + 1];
};

// Lives for one sending pass only. Its destination array has room for the longest queued
// destination, so equal texts stay equal after the copy.
struct paircmd_group {
    char destination[PAIRCMD_DESTINATION_MAX + 4];
    list_desc* commands;  // of paircmd_queued, owned
};

// The process-wide queue: appended by any thread, emptied by the sending thread.
struct paircmd_queue {
    list_desc* commands;  // of paircmd_queued, owned
    mutex_desc* lock;
};

// Its lock lives inside the queue, so this pointer is itself read without a lock; making and
// freeing the queue must not overlap with its use.
paircmd_queue* g_queue = nullptr;

// Copies as much of text as fits and ends it with a NUL; null counts as empty text. The size must
// be at least 1, because size - 1 is unsigned and would wrap at 0.
void paircmd_copy_cut(char* dest, u32 size, const char* text) {
    if (text == nullptr) text = "";
    std::size_t length = std::strlen(text);
    // With size 37 and a name of 40 characters, 36 are copied and the NUL goes to index 36.
    if (length > size - 1) length = size - 1;
    std::memcpy(dest, text, length);
    dest[length] = '\0';
}

paircmd_queued* paircmd_queue_pop() {
    if (g_queue == nullptr) return nullptr;
    // Held across the test and the removal, so the entry deleted is the one just read. Each path
    // below reaches the single unlock; a return added in between would leave the queue locked.
    mutex_lock(g_queue->lock);
    paircmd_queued* item = nullptr;
    if (tvn_list_get_count(g_queue->commands) != 0) {
        tvn_list_goto_first(g_queue->commands);
        item = static_cast<paircmd_queued*>(tvn_list_get_current_item(g_queue->commands));
        // Drops the list entry only; the item itself passes to the caller.
        tvn_list_delete_current(g_queue->commands);
    }
    mutex_unlock(g_queue->lock);
    return item;
}

void paircmd_free_commands(list_desc* list) {
    if (list == nullptr) return;
    while (tvn_list_get_count(list) != 0) {
        tvn_list_goto_first(list);
        // The entry still points to the freed item until the next line removes it, so nothing may
        // read the item in between.
        mem_free(tvn_list_get_current_item(list));
        tvn_list_delete_current(list);
    }
}

// Each group is taken off the list before it is freed, so the list does not keep a pointer to
// freed memory. The outer list is left, empty, for the caller to destroy.
void paircmd_free_groups(list_desc* groups) {
    while (tvn_list_get_count(groups) != 0) {
        tvn_list_goto_first(groups);
        auto* group = static_cast<paircmd_group*>(tvn_list_get_current_item(groups));
        tvn_list_delete_current(groups);
        paircmd_free_commands(group->commands);
        tvn_list_destroy(group->commands);
        mem_free(group);
    }
}

// The group of the command's destination, made when missing; nullptr without memory.
paircmd_group* paircmd_group_for(list_desc* groups, const char* destination) {
    if (tvn_list_get_count(groups) != 0) {
        tvn_list_goto_first(groups);
        do {
            auto* group = static_cast<paircmd_group*>(tvn_list_get_current_item(groups));
            // Compares the text exactly, so two spellings of the same host make two groups and two
            // connections.
            if (std::strcmp(group->destination, destination) == 0) return group;
        } while (tvn_list_goto_next(groups) == 0);
    }
    auto* group = static_cast<paircmd_group*>(mem_alloc(sizeof(paircmd_group), SRC_ID, __LINE__));
    if (group == nullptr) return nullptr;
    // Clears the raw allocation, so the destination starts empty and commands starts null.
    new (group) paircmd_group{};
    paircmd_copy_cut(group->destination, sizeof group->destination, destination);
    group->commands = tvn_list_create();
    if (group->commands == nullptr || tvn_list_append(groups, group) != TVN_RC_OKAY) {
        tvn_list_destroy(group->commands);
        mem_free(group);
        return nullptr;
    }
    return group;
}

// One connection to the group's host, one message per command, the last flagged.
tvn_rc paircmd_send_group(paircmd_group* group, status_desc* status) {
    // Released by the one comm_destroy at the end. Once it is created, failures are carried in rc
    // instead of returning early, which would skip that call.
    comm_desc* comm = comm_create();
    if (comm == nullptr) return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    comm_set_partner(comm, group->destination);
    comm_set_server_program(comm, PAIRCMD_PORT_TEXT);
    comm_set_local_address(comm, "0.0.0.0");
    tvn_rc rc = comm_set_protocol(comm, PROTOCOL_TCP, status);
    bool connected = false;
    if (rc == TVN_RC_OKAY) rc = comm->ops.op_connect(comm, status);
    if (rc == TVN_RC_OKAY) {
        connected = true;
        u32 left = tvn_list_get_count(group->commands);
        tvn_list_goto_first(group->commands);
        // Bounded by the count, not by the list's end, so moving on after the last command does no
        // harm. A failed send stops it, and the commands behind it are not sent.
        while (rc == TVN_RC_OKAY && left != 0) {
            const auto* queued = static_cast<const paircmd_queued*>(tvn_list_get_current_item(group->commands));
            paircmd_message message{};
            message.command = static_cast<u8>(queued->command);
            // The receiver reads on until it sees this flag, so only the final message may carry
            // it: for two commands, left is 2 and then 1, giving 0 and then 1.
            message.last_in_batch = left == 1 ? 1 : 0;
            message.role = static_cast<u8>(queued->role);
            message.correlator = queued->correlator;
            paircmd_copy_cut(message.name, sizeof message.name, queued->name);
            u8 buffer[PAIRCMD_MESSAGE_SIZE];
            paircmd_encode(message, buffer);
            rc = comm->ops.op_send(comm, PAIRCMD_MESSAGE_SIZE, buffer, 0, status);
            --left;
            tvn_list_goto_next(group->commands);
        }
    }
    if (connected) {
        // Decides how the connection ends by whether all messages went out; the close leaves rc
        // alone, so the caller sees the send's failure.
        if (rc == TVN_RC_OKAY)
            rc = comm->ops.op_disconnect(comm, status);
        else
            comm->ops.op_close(comm);
    }
    comm_destroy(comm);
    return rc;
}

}  // namespace

void paircmd_encode(const paircmd_message& message, u8* buffer) {
    std::memset(buffer, 0, PAIRCMD_MESSAGE_SIZE);
    convert_put_u16(PAIRCMD_MESSAGE_SIZE, buffer);
    buffer[2] = PAIRCMD_CODE;
    buffer[PAIRCMD_OFFSET_COMMAND] = message.command;
    buffer[PAIRCMD_OFFSET_LAST] = message.last_in_batch;
    buffer[PAIRCMD_OFFSET_ROLE] = message.role;
    convert_put_u32(message.correlator, buffer + PAIRCMD_OFFSET_CORRELATOR);
    // Bounds the copy to the field. The zeros written above fill what a shorter name leaves, so no
    // stale stack bytes are sent.
    std::size_t length = strnlen(message.name, PAIRCMD_NAME_SIZE);
    std::memcpy(buffer + PAIRCMD_OFFSET_NAME, message.name, length);
}

tvn_rc paircmd_decode(const u8* record, u32 record_length, paircmd_message* message, status_desc* status) {
    // The tests run left to right, so record[2] is read only from a record of at least 46 bytes.
    // The message is written only after they pass.
    if (record == nullptr || record_length < PAIRCMD_MESSAGE_SIZE || record[2] != PAIRCMD_CODE)
        return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
    *message = paircmd_message{};
    message->command = record[PAIRCMD_OFFSET_COMMAND];
    message->last_in_batch = record[PAIRCMD_OFFSET_LAST];
    message->role = record[PAIRCMD_OFFSET_ROLE];
    message->correlator = convert_get_u32(record + PAIRCMD_OFFSET_CORRELATOR);
    // The name need not end in a NUL on the wire: all 36 bytes may be text.
    std::memcpy(message->name, record + PAIRCMD_OFFSET_NAME, PAIRCMD_NAME_SIZE);
    // Index 36 is the extra byte of the 37-byte array, so even a name that fills its field ends
    // properly.
    message->name[PAIRCMD_NAME_SIZE] = '\0';
    return TVN_RC_OKAY;
}

tvn_rc paircmd_queue_init(status_desc* status) {
    if (g_queue != nullptr) return TVN_RC_OKAY;
    auto* queue = static_cast<paircmd_queue*>(mem_alloc(sizeof(paircmd_queue), SRC_ID, __LINE__));
    if (queue != nullptr) {
        new (queue) paircmd_queue{};
        queue->commands = tvn_list_create();
        queue->lock = mutex_create();
        if (queue->commands != nullptr && queue->lock != nullptr) {
            // Set last, so a failed creation leaves g_queue null and a later call can try again.
            g_queue = queue;
            return TVN_RC_OKAY;
        }
        tvn_list_destroy(queue->commands);
        mutex_destroy(queue->lock);
        mem_free(queue);
    }
    return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
}

void paircmd_queue_term() {
    if (g_queue == nullptr) return;
    // The items go first because only the list leads to them; the block that holds the list and
    // lock pointers goes last.
    paircmd_free_commands(g_queue->commands);
    tvn_list_destroy(g_queue->commands);
    mutex_destroy(g_queue->lock);
    mem_free(g_queue);
    g_queue = nullptr;
}

tvn_rc paircmd_start(status_desc* status) {
    // Finding a queue already made counts as success, so a call after a failed thread start goes
    // straight on to starting the thread.
    tvn_rc rc = paircmd_queue_init(status);
    if (rc != TVN_RC_OKAY) return rc;
    return gthread_start(paircmd_thread, 0, nullptr, status);
}

tvn_rc paircmd_queue_command(u32 command, const char* destination, u32 role, u32 correlator, const char* name,
                             status_desc* status) {
    if (g_queue == nullptr) return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    auto* item = static_cast<paircmd_queued*>(mem_alloc(sizeof(paircmd_queued), SRC_ID, __LINE__));
    if (item == nullptr) return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    new (item) paircmd_queued{};
    item->command = command;
    paircmd_copy_cut(item->destination, sizeof item->destination, destination);
    item->role = role;
    item->correlator = correlator;
    paircmd_copy_cut(item->name, sizeof item->name, name);
    // All the allocating and copying for the item is done by now, which keeps the sending thread's
    // wait short. After the unlock a queued item belongs to the queue and may already be freed.
    mutex_lock(g_queue->lock);
    tvn_rc rc = tvn_list_append(g_queue->commands, item);
    mutex_unlock(g_queue->lock);
    if (rc != TVN_RC_OKAY) {
        mem_free(item);
        return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    }
    return TVN_RC_OKAY;
}

tvn_rc paircmd_send_queued(status_desc* status) {
    list_desc* groups = tvn_list_create();
    if (groups == nullptr) return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    tvn_rc rc = TVN_RC_OKAY;
    // Takes the lock anew for each item, so commands queued while the loop runs can still join
    // this pass. No connection is open yet.
    while (paircmd_queued* item = paircmd_queue_pop()) {
        paircmd_group* group = paircmd_group_for(groups, item->destination);
        if (group == nullptr || tvn_list_append(group->commands, item) != TVN_RC_OKAY) {
            mem_free(item);
            // Only a failure to store a command is reported to the caller and stops the pass;
            // failed connections and sends are just logged below.
            rc = status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
            break;
        }
    }
    if (rc == TVN_RC_OKAY && tvn_list_get_count(groups) != 0) {
        status_desc* group_status = status_create();
        if (group_status == nullptr) {
            rc = status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
        } else {
            tvn_list_goto_first(groups);
            do {
                // Clears what the previous group left, so a failure is logged only for the group
                // it belongs to.
                status_clear(group_status);
                status_set_location(group_status, STATUS_LOCATION_CLIENT);
                auto* group = static_cast<paircmd_group*>(tvn_list_get_current_item(groups));
                if (paircmd_send_group(group, group_status) != TVN_RC_OKAY) log_write_status(group_status, nullptr);
            } while (tvn_list_goto_next(groups) == 0);
            status_destroy(group_status);
        }
    }
    // Reached on success and failure alike once the list exists, so commands popped in this pass
    // are freed here whether they were sent or not.
    paircmd_free_groups(groups);
    tvn_list_destroy(groups);
    return rc;
}

void paircmd_thread(void*) {
    status_desc* status = status_create();
    if (status == nullptr) {
        log_error(STATUS_LOCATION_CLIENT);
        return;
    }
    status_set_location(status, STATUS_LOCATION_CLIENT);
    // The first pass runs at once, without waiting for the interval. A command queued during the
    // pause waits at most about 1000 ms for the next pass to begin.
    while (paircmd_send_queued(status) == TVN_RC_OKAY)
        std::this_thread::sleep_for(std::chrono::milliseconds(PAIRCMD_INTERVAL_MS));
    // A failed pass is the only way out of the loop, so status holds the reason when it is logged,
    // and the thread then ends.
    log_write_status(status, nullptr);
    status_destroy(status);
}

u8 paircmd_handle_message(const u8* record, u32 record_length, const char* sender_address, status_desc* status) {
    paircmd_message message{};
    if (paircmd_decode(record, record_length, &message, status) != TVN_RC_OKAY) return 1;
    // Correlator, name and role together pick the pair. The lock is held on return only if a pair
    // was found, so the null case has nothing to unlock.
    endpoint_desc* desc = pairslist_lookup_locked(message.correlator, message.name, message.role);
    if (desc != nullptr) {
        // The pairs-list lock, held from the lookup to here, keeps the pair
        // (and its connection) from being released meanwhile.
        if (message.command == PAIRCMD_COMMAND_STOP_CONNECTION && pairslist_may_touch_owner(desc, sender_address))
            paircmd_stop_connection(desc);
        pairslist_unlock();
    }
    // The same answer whether the pair was stopped, left alone or not found, so the result tells
    // the dispatcher only whether to read on.
    return message.last_in_batch;
}

void paircmd_stop_connection(endpoint_desc* desc) {
    // A pair without a console_comm has no test connection to stop, and the command then has no
    // effect.
    if (desc == nullptr || desc->console_comm == nullptr) return;
    comm_socket socket = desc->console_comm->data_socket;
    if (socket != COMM_NO_SOCKET) ::shutdown(socket, SHUT_RDWR);
}
