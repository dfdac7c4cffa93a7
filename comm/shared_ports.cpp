// Shared listening ports. The list is a process-wide singly linked list,
// newest first; every change to it and to a listed record's use count happens
// under the list lock.
#include "comm/shared_ports.h"
#include <new>
#include "comm/tcp_stream.h"
#include "foundation/memory.h"

// Keeps a counted record per listening protocol and port, so that later stream connections reuse
// the socket an earlier one opened. Acquiring finds or adds the record, listens or borrows, and
// counts the use; releasing takes the use back and frees the record with the last one. A record
// with port 0 is freed at once, without a look at the list. The per-port lock is separate from the
// list lock and is taken through shared_ports_lock and shared_ports_unlock.
static const char SRC_ID[] = "shared_ports.cpp r1";

namespace {
struct port_node {
    port_node* next;
    port_desc* port;
};
// Recursive: acquiring releases the record a connection held before, under the same lock.
std::recursive_mutex g_list_lock;
port_node* g_list = nullptr;
}  // namespace

tvn_rc shared_ports_init() {
    // The shared-port list starts with the communications layer, which is
    // also when the foundation learns how to open the process-wide listeners.
    tcp_stream_register_process_listener();
    return TVN_RC_OKAY;
}

port_desc* shared_ports_create(u8 protocol, u16 port) {
    void* memory = memory_alloc(sizeof(port_desc), SRC_ID, __LINE__);
    if (memory == nullptr) return nullptr;
    port_desc* p = new (memory) port_desc{};
    p->protocol = protocol;
    p->port = port;
    p->socket = COMM_NO_SOCKET;
    if (port != 0) {
        // A record with port 0 keeps a null lock, which turns shared_ports_lock and
        // shared_ports_unlock into no-ops for it.
        p->lock = new (std::nothrow) std::mutex;
        if (p->lock == nullptr) {
            memory_free(p);
            return nullptr;
        }
    }
    return p;
}

static void free_record(port_desc* p) {
    delete p->lock;
    p->~port_desc();
    memory_free(p);
}

tvn_rc shared_ports_acquire_listen(u8 protocol, u16 port, comm_desc* comm, comm_desc* control, status_desc* status,
                                   port_desc** inout) {
    std::lock_guard<std::recursive_mutex> guard(g_list_lock);
    if (*inout != nullptr) {
        u32 remaining;
        // The old record goes first, so a comm that asks again for the port it already holds is
        // not counted twice.
        shared_ports_release(*inout, &remaining);
        *inout = nullptr;
    }
    port_node* node = g_list;
    while (node != nullptr && !(node->port->protocol == protocol && node->port->port == port)) node = node->next;
    if (node == nullptr) {
        port_desc* record = shared_ports_create(protocol, port);
        void* memory = record != nullptr ? memory_alloc(sizeof(port_node), SRC_ID, __LINE__) : nullptr;
        if (memory == nullptr) {
            // The record is not in the list yet, so it can be freed without unlinking.
            if (record != nullptr) free_record(record);
            return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
        }
        node = new (memory) port_node{g_list, record};
        g_list = node;
    }
    port_desc* record = node->port;
    *inout = record;
    tvn_rc rc = TVN_RC_OKAY;
    // Datagram protocols run op_listen for each user. A stream user does so too while listening is
    // 0, so a failed first listen is tried again by the next user.
    if (!comm_is_datagram_protocol(protocol) && record->listening) {
        comm_set_listen_socket(comm, record->socket);
    } else {
        rc = comm->ops.op_listen(comm, control, status);
        if (rc == TVN_RC_OKAY) {
            record->listening = 1;
            record->socket = comm_get_listen_socket(comm);
        }
    }
    ++record->use_count;
    return rc;
}

void shared_ports_release(port_desc* port, u32* remaining) {
    *remaining = 0xFFFFFFFFu;
    if (port == nullptr) return;
    if (port->port == 0) {
        free_record(port);
        *remaining = 0;
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(g_list_lock);
    port_node** link = &g_list;
    while (*link != nullptr && (*link)->port != port) link = &(*link)->next;
    // An unlisted record is not freed, and *remaining keeps 0xFFFFFFFF.
    if (*link == nullptr) return;
    if (port->use_count > 0) --port->use_count;
    *remaining = port->use_count;
    if (port->use_count == 0) {
        // link points at g_list or at the previous node's next, so removing the head needs no
        // special case.
        port_node* node = *link;
        *link = node->next;
        free_record(port);
        memory_free(node);
    }
}

void shared_ports_lock(port_desc* port) {
    if (port != nullptr && port->lock != nullptr) port->lock->lock();
}

void shared_ports_unlock(port_desc* port) {
    if (port != nullptr && port->lock != nullptr) port->lock->unlock();
}

u16 shared_ports_get_number(const port_desc* port) { return port != nullptr ? port->port : 0; }
