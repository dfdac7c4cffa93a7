// Default ports by protocol and the process-wide listening sockets for TCP and
// UDP: opened once, on first use, and kept for the life of the process (the
// listener, the clock-synchronisation receiver and the shared ports use them).
#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include "foundation/process_info.h"
#include "foundation/soft_assert.h"

// Maps protocol numbers to port texts and holds one TCP and one UDP listening socket for the whole
// process. default_ports_register_comm must run first, because opening and lending go through its
// hooks. default_ports_resolve_port then fills a slot, and default_ports_get_default_port lends
// what the slot holds. Opening, registering and resetting take g_open_lock; the getters read the
// atomics without it.
static const char SRC_ID[] = "default_ports.cpp r1";

namespace {
std::mutex g_open_lock;
std::atomic<int> g_tcp_socket{-1};
std::atomic<int> g_udp_socket{-1};
std::atomic<const default_ports_hooks*> g_hooks{nullptr};
// g_hooks points here once set, so the caller's structure need not outlive the registration.
default_ports_hooks g_hook_copy;
}  // namespace

const char* default_ports_get_port_text(u8 protocol) {
    switch (protocol) {
    case 0: SOFT_ASSERT(!"ASSERT_FALSE"); return nullptr;
    case 2: case 5: case 6: case 7: case 8: case 9: return "10115";
    case 3: case 4: return "10117";
    default: return nullptr;
    }
}

void default_ports_register_comm(const default_ports_hooks* hooks) {
    std::lock_guard<std::mutex> guard(g_open_lock);
    g_hook_copy = *hooks;
    g_hooks.store(&g_hook_copy);
}

const char* default_ports_get_default_port(u8 protocol, comm_desc* comm) {
    std::atomic<int>* slot = protocol == 2 ? &g_tcp_socket : (protocol == 5 || protocol == 6) ? &g_udp_socket : nullptr;
    if (slot == nullptr) {
        SOFT_ASSERT(!"ASSERT_FALSE");
        return nullptr;
    }
    const default_ports_hooks* hooks = g_hooks.load();
    // The slot holds -1 until it is filled, so the socket has to be resolved before this call
    // lends it.
    if (hooks != nullptr && comm != nullptr) hooks->lend_socket(comm, slot->load());
    return default_ports_get_port_text(protocol);
}

tvn_rc default_ports_resolve_port(u8 protocol, status_desc* status) {
    std::atomic<int>* slot = protocol == 2 ? &g_tcp_socket : protocol == 5 ? &g_udp_socket : nullptr;
    if (slot == nullptr) {
        SOFT_ASSERT(!"ASSERT_FALSE");
        return TVN_RC_OKAY;
    }
    // Held across test and open, so two threads on first use open one socket. A failed open leaves
    // -1, and the next call tries again.
    std::lock_guard<std::mutex> guard(g_open_lock);
    if (slot->load() != -1) return TVN_RC_OKAY;
    const default_ports_hooks* hooks = g_hooks.load();
    SOFT_ASSERT(hooks != nullptr);
    if (hooks == nullptr) return TVN_RC_ERROR;
    u16 port = static_cast<u16>(std::atoi(default_ports_get_port_text(protocol)));
    int handle = -1;
    tvn_rc rc = hooks->open_listener(port, &handle, status, protocol);
    if (rc != TVN_RC_OKAY) return rc;
    slot->store(handle);
    // Runs with g_open_lock held, which is not recursive: neither hook may call back into
    // default_ports_resolve_port.
    hooks->probe();
    return TVN_RC_OKAY;
}

void default_ports_set_tcp_socket(int socket) { g_tcp_socket.store(socket); }
int default_ports_get_tcp_socket() { return g_tcp_socket.load(); }
int default_ports_get_udp_socket() { return g_udp_socket.load(); }

void default_ports_reset_sockets() {
    std::lock_guard<std::mutex> guard(g_open_lock);
    for (std::atomic<int>* slot : {&g_tcp_socket, &g_udp_socket}) {
        int s = slot->exchange(-1);
        if (s >= 0) ::close(s);
    }
}
void default_ports_stub() {}
