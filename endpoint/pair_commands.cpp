// Pair commands: the queue, the sending thread and the receiving side; see pair_commands.h.
#include "endpoint/pair_commands.h"

#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "comm/comm.h"
#include "comm/contact.h"
#include "endpoint/command_context.h"
#include "endpoint/pairs_list.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/marshal.h"
#include "foundation/memory.h"
#include "foundation/message_numbers.h"
#include "foundation/mutex.h"
#include "foundation/soft_assert.h"
#include "foundation/status.h"
#include "foundation/threads.h"

// Packs commands for remote pairs into fixed-size messages, sends them from a background loop, and
// acts on such messages when they arrive. A command is copied into an allocated item and appended
// to g_queue under its lock. A pass of the loop pops the items one by one, collects them in a list
// per destination and opens one connection for each list. The receiving path leaves the queue
// alone: it decodes a record, finds the pair under the pairs-list lock and may shut down its
// socket. The queue must exist before a command can be queued.
static const char SRC_ID[] = "pair_commands.cpp r1";

namespace {

constexpr u8 PAIRCMD_CODE = 84;  // 'T'
// One byte each at 3, 4 and 5, the correlator at 6 to 9 and 36 name bytes at 10 to 45 add up, with
// the length and code in front, to the 46 bytes of a message.
constexpr u32 PAIRCMD_OFFSET_COMMAND = 3;
constexpr u32 PAIRCMD_OFFSET_LAST = 4;
constexpr u32 PAIRCMD_OFFSET_ROLE = 5;
constexpr u32 PAIRCMD_OFFSET_CORRELATOR = 6;
constexpr u32 PAIRCMD_OFFSET_NAME = 10;

// Holds its own copies of both texts, so the caller's strings need not outlive the queueing. It
// has one owner at a time: the queue, then the sending pass, then a group's list.
struct pair_commands_queued {
    u32 command;
    char destination[PAIR_COMMANDS_DESTINATION_MAX + 1];
    u32 role;
    u32 correlator;
    char name[PAIR_COMMANDS_NAME_SIZE + 1];
};

// The text array is larger than the one in a queued command (68 bytes against 65), so a
// destination is not cut a second time and the search for its group compares the whole text.
struct pair_commands_group {
    char destination[PAIR_COMMANDS_DESTINATION_MAX + 4];
    list_desc* commands;  // of pair_commands_queued, owned
};

// The process-wide queue: appended by any thread, emptied by the sending thread.
struct pair_commands_queue {
    list_desc* commands;  // of pair_commands_queued, owned
    mutex_desc* lock;
};

// Null until the list and the lock both exist, and null again after pair_commands_queue_term.
pair_commands_queue* g_queue = nullptr;

// Hands over the oldest command, which the caller must free or put in a list that will be freed.
// Null stands for no queue as well as an empty one, and ends the loop in
// pair_commands_send_queued.
pair_commands_queued* pair_commands_queue_pop() {
    if (g_queue == nullptr) return nullptr;
    // The count, the read and the removal share one hold of the lock, so an append cannot move the
    // list's position between them. It is released on return, before anything is sent.
    mutex_guard guard(g_queue->lock);
    if (list_get_count(g_queue->commands) == 0) return nullptr;
    list_goto_first(g_queue->commands);
    auto* item = static_cast<pair_commands_queued*>(list_get_current_item(g_queue->commands));
    list_delete_current(g_queue->commands);
    return item;
}

// Leaves the list itself, now empty, to the caller. It takes no lock, so no other thread may be
// using the list.
void pair_commands_free_commands(list_desc* list) {
    if (list == nullptr) return;
    while (list_get_count(list) != 0) {
        list_goto_first(list);
        memory_free(list_get_current_item(list));
        list_delete_current(list);
    }
}

// The commands are reached through the group, so they and their list go before the group does.
// Sent and unsent commands are freed alike: a group that failed is not tried again.
void pair_commands_free_groups(list_desc* groups) {
    while (list_get_count(groups) != 0) {
        list_goto_first(groups);
        auto* group = static_cast<pair_commands_group*>(list_get_current_item(groups));
        list_delete_current(groups);
        pair_commands_free_commands(group->commands);
        list_destroy(group->commands);
        memory_free(group);
    }
}

// The group of the command's destination, made when missing; nullptr without memory.
pair_commands_group* pair_commands_group_for(list_desc* groups, const char* destination) {
    // The loop reads an item before it looks for a next one, so an empty list must not enter it.
    if (list_get_count(groups) != 0) {
        list_goto_first(groups);
        do {
            auto* group = static_cast<pair_commands_group*>(list_get_current_item(groups));
            if (std::strcmp(group->destination, destination) == 0) return group;
        } while (list_goto_next(groups) == 0);
    }
    auto* group = static_cast<pair_commands_group*>(memory_alloc(sizeof(pair_commands_group), SRC_ID, __LINE__));
    if (group == nullptr) return nullptr;
    new (group) pair_commands_group{};
    contact_copy_text(group->destination, sizeof group->destination, destination);
    group->commands = list_create();
    // Until the append succeeds the group is in no list, and pair_commands_free_groups would not
    // find it, so it is freed here.
    if (group->commands == nullptr || list_append(groups, group) != TVN_RC_OKAY) {
        list_destroy(group->commands);
        memory_free(group);
        return nullptr;
    }
    return group;
}

// One connection to the group's host, one message per command, the last flagged.
tvn_rc pair_commands_send_group(pair_commands_group* group, status_desc* status) {
    comm_ptr owned(comm_create());
    comm_desc* comm = owned.get();
    if (comm == nullptr) return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    comm_set_partner(comm, group->destination);
    comm_set_server_program(comm, PAIR_COMMANDS_PORT_TEXT);
    comm_set_local_address(comm, "0.0.0.0");
    tvn_rc rc = comm_set_protocol(comm, PROTOCOL_TCP, status);
    // Becomes true only after op_connect succeeds, so the ending below acts only on an opened
    // connection.
    bool connected = false;
    if (rc == TVN_RC_OKAY) rc = comm->ops.op_connect(comm, status);
    if (rc == TVN_RC_OKAY) {
        connected = true;
        // Counts down to the last message: with three commands left is 3, 2, 1 and the flags are
        // 0, 0, 1. The group has at least one command, since a pass in which an append failed
        // sends nothing.
        u32 left = list_get_count(group->commands);
        list_goto_first(group->commands);
        while (rc == TVN_RC_OKAY && left != 0) {
            const auto* queued = static_cast<const pair_commands_queued*>(list_get_current_item(group->commands));
            pair_command_message message{};
            message.command = static_cast<u8>(queued->command);
            message.last_in_batch = left == 1 ? 1 : 0;
            message.role = static_cast<u8>(queued->role);
            message.correlator = queued->correlator;
            contact_copy_text(message.name, sizeof message.name, queued->name);
            u8 buffer[PAIR_COMMANDS_MESSAGE_SIZE];
            pair_commands_encode(message, buffer);
            rc = comm->ops.op_send(comm, PAIR_COMMANDS_MESSAGE_SIZE, buffer, 0, status);
            --left;
            list_goto_next(group->commands);
        }
    }
    if (connected) {
        // A batch that went out whole ends with a disconnect, whose failure becomes the result.
        // After a failed send the connection is closed and rc keeps the send's failure.
        if (rc == TVN_RC_OKAY)
            rc = comm->ops.op_disconnect(comm, status);
        else
            comm->ops.op_close(comm);
    }
    return rc;
}

}  // namespace

void pair_commands_encode(const pair_command_message& message, u8* buffer) {
    // Zeroing first supplies the padding: after a name of 5 characters, bytes 15 to 45 stay zero.
    std::memset(buffer, 0, PAIR_COMMANDS_MESSAGE_SIZE);
    marshal_put_u16(PAIR_COMMANDS_MESSAGE_SIZE, buffer);
    buffer[2] = PAIRCMD_CODE;
    buffer[PAIRCMD_OFFSET_COMMAND] = message.command;
    buffer[PAIRCMD_OFFSET_LAST] = message.last_in_batch;
    buffer[PAIRCMD_OFFSET_ROLE] = message.role;
    marshal_put_u32(message.correlator, buffer + PAIRCMD_OFFSET_CORRELATOR);
    // Stops at 36, so a name that fills the field is sent without a NUL and the copy ends with the
    // buffer.
    std::size_t length = strnlen(message.name, PAIR_COMMANDS_NAME_SIZE);
    std::memcpy(buffer + PAIRCMD_OFFSET_NAME, message.name, length);
}

tvn_rc pair_commands_decode(const u8* record, u32 record_length, pair_command_message* message, status_desc* status) {
    // The length is tested before record[2] is read, so a short record is refused unread. A longer
    // one passes, and its bytes from 46 on are ignored.
    if (record == nullptr || record_length < PAIR_COMMANDS_MESSAGE_SIZE || record[2] != PAIRCMD_CODE)
        return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
    *message = pair_command_message{};
    message->command = record[PAIRCMD_OFFSET_COMMAND];
    message->last_in_batch = record[PAIRCMD_OFFSET_LAST];
    message->role = record[PAIRCMD_OFFSET_ROLE];
    message->correlator = marshal_get_u32(record + PAIRCMD_OFFSET_CORRELATOR);
    // The name need not end in a NUL on the wire: all 36 bytes may be text.
    std::memcpy(message->name, record + PAIRCMD_OFFSET_NAME, PAIR_COMMANDS_NAME_SIZE);
    message->name[PAIR_COMMANDS_NAME_SIZE] = '\0';
    return TVN_RC_OKAY;
}

tvn_rc pair_commands_queue_init(status_desc* status) {
    // No lock covers this test, so the first call must have returned before other threads use the
    // queue.
    if (g_queue != nullptr) return TVN_RC_OKAY;
    auto* queue = static_cast<pair_commands_queue*>(memory_alloc(sizeof(pair_commands_queue), SRC_ID, __LINE__));
    if (queue != nullptr) {
        new (queue) pair_commands_queue{};
        queue->commands = list_create();
        queue->lock = mutex_create();
        if (queue->commands != nullptr && queue->lock != nullptr) {
            // Published only when complete: whoever finds g_queue set also finds its list and
            // lock.
            g_queue = queue;
            return TVN_RC_OKAY;
        }
        list_destroy(queue->commands);
        mutex_destroy(queue->lock);
        memory_free(queue);
    }
    return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
}

void pair_commands_queue_term() {
    if (g_queue == nullptr) return;
    pair_commands_free_commands(g_queue->commands);
    list_destroy(g_queue->commands);
    mutex_destroy(g_queue->lock);
    memory_free(g_queue);
    // Later queueing then fails instead of using freed memory, and pair_commands_queue_init can
    // build a new queue.
    g_queue = nullptr;
}

tvn_rc pair_commands_start(status_desc* status) {
    // Comes before the thread because a pass takes a missing queue for an empty one. If the thread
    // cannot be started the queue stays, and a later call uses it.
    tvn_rc rc = pair_commands_queue_init(status);
    if (rc != TVN_RC_OKAY) return rc;
    return threads_start(pair_commands_thread, 0, nullptr, status);
}

tvn_rc pair_commands_queue_command(u32 command, const char* destination, u32 role, u32 correlator, const char* name,
                             status_desc* status) {
    if (g_queue == nullptr) return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    auto* item = static_cast<pair_commands_queued*>(memory_alloc(sizeof(pair_commands_queued), SRC_ID, __LINE__));
    if (item == nullptr) return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    new (item) pair_commands_queued{};
    item->command = command;
    contact_copy_text(item->destination, sizeof item->destination, destination);
    item->role = role;
    item->correlator = correlator;
    contact_copy_text(item->name, sizeof item->name, name);
    tvn_rc rc = TVN_RC_OKAY;
    {
        // The item is filled beforehand, so the lock covers just the append. Once it is released
        // the sending thread may pop and free the item, so it is not touched after a successful
        // append.
        mutex_guard guard(g_queue->lock);
        rc = list_append(g_queue->commands, item);
    }
    if (rc != TVN_RC_OKAY) {
        memory_free(item);
        return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    }
    return TVN_RC_OKAY;
}

// Empties the queue before opening a connection, so that commands for one host can share one.
// Commands for A, B, A become two groups, A with the first and third and B with the second.
tvn_rc pair_commands_send_queued(status_desc* status) {
    list_desc* groups = list_create();
    if (groups == nullptr) return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    tvn_rc rc = TVN_RC_OKAY;
    while (pair_commands_queued* item = pair_commands_queue_pop()) {
        pair_commands_group* group = pair_commands_group_for(groups, item->destination);
        if (group == nullptr || list_append(group->commands, item) != TVN_RC_OKAY) {
            // This item is in no list and needs its own free; those grouped earlier are freed,
            // unsent, with their groups.
            memory_free(item);
            rc = status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
            break;
        }
    }
    if (rc == TVN_RC_OKAY && list_get_count(groups) != 0) {
        // With a status of their own, failed groups leave rc at TVN_RC_OKAY, so an unreachable
        // host does not end the sending thread.
        status_ptr group_status(status_create());
        if (group_status == nullptr) {
            rc = status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
        } else {
            list_goto_first(groups);
            do {
                status_clear(group_status.get());
                status_set_location(group_status.get(), STATUS_LOCATION_CLIENT);
                auto* group = static_cast<pair_commands_group*>(list_get_current_item(groups));
                if (pair_commands_send_group(group, group_status.get()) != TVN_RC_OKAY)
                    log_write_status(group_status.get(), nullptr);
            } while (list_goto_next(groups) == 0);
        }
    }
    pair_commands_free_groups(groups);
    list_destroy(groups);
    return rc;
}

void pair_commands_thread(void*) {
    status_ptr status = status_make(STATUS_LOCATION_CLIENT);
    if (status == nullptr) {
        log_error(STATUS_LOCATION_CLIENT);
        return;
    }
    // The pause follows each pass, so passes start 1000 ms plus the length of a pass apart.
    while (pair_commands_send_queued(status.get()) == TVN_RC_OKAY)
        std::this_thread::sleep_for(std::chrono::milliseconds(PAIR_COMMANDS_INTERVAL_MS));
    log_write_status(status.get(), nullptr);
}

u8 pair_commands_handle_message(const u8* record, u32 record_length, const char* sender_address, status_desc* status) {
    pair_command_message message{};
    if (pair_commands_decode(record, record_length, &message, status) != TVN_RC_OKAY) return 1;
    // Comes back with the pairs-list lock held when it finds a pair, hence the unlock inside the
    // branch. A return added in between would leave the lock held.
    endpoint_desc* desc = pairs_list_lookup_locked(message.correlator, message.name, message.role);
    if (desc != nullptr) {
        // The pairs-list lock, held from the lookup to here, keeps the pair
        // (and its connection) from being released meanwhile.
        if (message.command == PAIR_COMMAND_STOP_CONNECTION && pairs_list_may_touch_owner(desc, sender_address))
            pair_commands_stop_connection(desc);
        pairs_list_unlock();
    }
    return message.last_in_batch;
}

void pair_commands_stop_connection(endpoint_desc* desc) {
    if (desc == nullptr || desc->console_comm == nullptr) return;
    // Read once, so the value tested is the value shut down. The result of shutdown is not used: a
    // socket no longer connected has no blocked call to wake.
    comm_socket socket = desc->console_comm->data_socket;
    if (socket != COMM_NO_SOCKET) ::shutdown(socket, SHUT_RDWR);
}
