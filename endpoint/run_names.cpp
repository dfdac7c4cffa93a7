// Run names and the E2 hand-off.
#include "endpoint/run_names.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <new>

#include "comm/comm.h"
#include "comm/contact.h"
#include "endpoint/listener.h"
#include "foundation/default_ports.h"
#include "foundation/event.h"
#include "foundation/log.h"
#include "foundation/message_format.h"
#include "foundation/message_numbers.h"
#include "foundation/mutex.h"
#include "foundation/soft_assert.h"
#include "foundation/threads.h"

// Makes run names that are unique within the machine's running processes and runs the E2 hand-off,
// in which a thread waits on a port of its own for one connection from E1. The starter takes a
// slot, listens, creates a named event and starts the thread; the thread opens that event by name,
// sets it, accepts, and gives the connection to the dispatcher. Both sides build the event name
// from the listening connection, so the listen must come first. Connection and slot travel to the
// thread in one handoff object, and the connection returns to the caller when the thread cannot
// start.
static const char SRC_ID[] = "run_names.cpp r1";

namespace {

u32 g_run_name_counter = 0;  // under the global mutex
// Atomic because the setter and the hand-off threads that read it can run at the same time.
std::atomic<u32> g_e2_accept_timeout_s{RUN_NAMES_E2_ACCEPT_TIMEOUT_S};

// What the hand-off thread is given: the listening connection and the slot
// that the hand-off holds until E1's command arrives.
struct handoff {
    comm_desc* comm = nullptr;
    // Held by value, so dropping the handoff on an early return also gives the slot back.
    peer_cap_slot slot;
};

constexpr u32 E2_SIGNAL_NAME_SIZE = EVENT_NEW_NAME_MAX + 1;

// The starter and the hand-off thread must get the same text here. Port text 5001 and protocol
// number 1 give "VORTELIA.E2SIGNAL.5001.1".
void e2_signal_name(const comm_desc* comm, char* name, u32 size) {
    std::snprintf(name, size, "%s%s.%u", RUN_NAMES_E2_SIGNAL_PREFIX, comm_get_server_program(comm),
                  static_cast<unsigned>(comm_get_protocol(comm)));
}

}  // namespace

u32 run_names_get_process_id() { return static_cast<u32>(::getpid()); }

// Counter 5 in process 4660 gives "VORTELIA.MAGIC_ID.5.00001234". That is 28 characters, and the
// returned length is 29 because it counts the NUL.
tvn_rc run_names_make_unique_name(u8 protocol, char (&port_text_1)[ENDPOINT_TEXT_FIELD_SIZE],
                                  char (&port_text_2)[ENDPOINT_TEXT_FIELD_SIZE],
                                  char (&run_name)[ENDPOINT_RUN_NAME_SIZE], u32* run_name_length,
                                  status_desc*) {
    mutex_global_lock();
    // Only the increment needs the lock; the formatting below works on this thread's own copy.
    u32 counter = g_run_name_counter++;
    mutex_global_unlock();
    int written = std::snprintf(run_name, sizeof run_name, "%s.%u.%08X", RUN_NAMES_RUN_NAME_PREFIX,
                                static_cast<unsigned>(counter), static_cast<unsigned>(run_names_get_process_id()));
    // snprintf returns a negative value on an error and the untruncated length when the text was
    // cut, so both cases are brought back to what run_name really holds.
    u32 length = written < 0 ? 0 : static_cast<u32>(written);
    if (length >= sizeof run_name) length = sizeof run_name - 1;
    *run_name_length = length + 1;
    contact_copy_text(port_text_1, sizeof port_text_1, default_ports_get_port_text(protocol));
    contact_copy_text(port_text_2, sizeof port_text_2, default_ports_get_port_text(protocol));
    return TVN_RC_OKAY;
}

peer_cap* run_names_handoff_cap() {
    // Never destroyed: hand-off threads still waiting at exit give their
    // slots back to it.
    static peer_cap* const cap = new peer_cap({RUN_NAMES_HANDOFF_PER_SENDER, RUN_NAMES_HANDOFF_TOTAL}, MSG_AUDIT_HANDOFF_CAP);
    return cap;
}

void run_names_set_e2_accept_timeout(u32 seconds) { g_e2_accept_timeout_s.store(seconds); }
u32 run_names_get_e2_accept_timeout() { return g_e2_accept_timeout_s.load(); }

tvn_rc run_names_start_e2_thread(comm_desc** comm, comm_desc* console_comm,
                                 char (&port_text)[ENDPOINT_TEXT_FIELD_SIZE], status_desc* status) {
    std::unique_ptr<handoff> start(new (std::nothrow) handoff());
    if (start == nullptr) return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    const char* sender = console_comm != nullptr ? comm_get_partner(console_comm) : "";
    // The slot is taken before the listen, so a refused sender costs no socket and no thread.
    switch (peer_caps_acquire(run_names_handoff_cap(), sender, &start->slot)) {
    case peer_caps_verdict::taken: break;
    case peer_caps_verdict::peer_full:
        return status_set(status, TVN_RC_ERROR, MSG_HANDOFF_SENDER_LIMIT, SRC_ID, __LINE__, "%d %s",
                          static_cast<int>(RUN_NAMES_HANDOFF_PER_SENDER), sender);
    case peer_caps_verdict::total_full:
        return status_set(status, TVN_RC_ERROR, MSG_HANDOFF_TOTAL_LIMIT, SRC_ID, __LINE__, "%d",
                          static_cast<int>(RUN_NAMES_HANDOFF_TOTAL));
    }
    comm_desc* listening = *comm;
    tvn_rc rc = listening->ops.op_listen(listening, console_comm, status);
    if (rc != TVN_RC_OKAY) return rc;
    // The name can be built only now, since the listen settles the port that goes into it.
    char name[E2_SIGNAL_NAME_SIZE] = {};
    e2_signal_name(listening, name, sizeof name);
    contact_copy_text(port_text, sizeof port_text, comm_get_server_program(listening));
    // The event must exist before the thread starts, because the thread opens it by name and does
    // not create it.
    event_desc* signal = event_create_named(name);
    SOFT_ASSERT_SAYING(signal != nullptr || soft_assert_log("event name=%s", name), "signal != nullptr || myassert_log(\"event name=%s\", name)");
    *comm = nullptr;
    start->comm = listening;
    // The thread may already have freed the handoff when this returns TVN_RC_OKAY, so start may
    // only be released after that, not read.
    rc = threads_start(run_names_e2_start, 0, start.get(), status);
    if (rc != TVN_RC_OKAY) {
        // The thread never took the connection: it goes back to the caller.
        *comm = listening;
    } else {
        start.release();  // the hand-off thread owns it now
        // The presetup reply must not name the port before someone owns it.
        if (signal != nullptr) event_wait(signal);
    }
    if (signal != nullptr) event_destroy(signal);
    return rc;
}

namespace {

void e2_accept(comm_desc* comm, peer_cap_slot slot) {
    comm_ptr owned(comm);
    status_ptr status = status_make(STATUS_LOCATION_SERVER);
    if (status == nullptr) {
        log_error(STATUS_LOCATION_SERVER);
        return;
    }
    tvn_rc rc = TVN_RC_OKAY;
    {
        // Only the wait for E1 is bounded; the command that follows has its own time-outs.
        comm_timeouts_guard bounded(comm);
        rc = comm->ops.op_accept(comm, status.get());
    }
    if (rc != TVN_RC_OKAY) {
        // The connection was not passed on in this case, so owned still frees it on return.
        comm->ops.op_close(comm);
    } else {
        listener_process_command_holding(owned.release(), std::move(slot));  // it takes the connection
    }
}

}  // namespace

// Passes an empty slot, so a wait started this way counts against no cap.
void run_names_e2_accept(comm_desc* comm) { e2_accept(comm, peer_cap_slot{}); }

void run_names_e2_start(void* argument) {
    std::unique_ptr<handoff> start(static_cast<handoff*>(argument));
    comm_desc* comm = start->comm;
    char port_text[ENDPOINT_TEXT_FIELD_SIZE] = {};
    contact_copy_text(port_text, sizeof port_text, comm_get_server_program(comm));
    // Read before the accept, because the dispatcher takes the connection over and comm may be
    // gone by the time the function is called.
    auto release = comm->ops.op_free_e2_info;
    // Has to be set before e2_accept makes its time-out guard, which bounds the wait for E1.
    comm->accept_timeout = run_names_get_e2_accept_timeout();
    char name[E2_SIGNAL_NAME_SIZE] = {};
    e2_signal_name(comm, name, sizeof name);
    event_desc* signal = event_open_named(name);
    if (signal != nullptr) {
        // Set before the accept begins: the port is already listening, so E1 may connect as soon
        // as the starter's reply names it.
        event_set(signal);
        event_destroy(signal);
    } else {
        log_error(STATUS_LOCATION_SERVER);
    }
    status_ptr status = status_make(STATUS_LOCATION_CLIENT);
    e2_accept(comm, std::move(start->slot));
    SOFT_ASSERT(release != nullptr);
    // The connection has been given away by now, so the saved function is called without one.
    if (release != nullptr && status != nullptr) release(nullptr, status.get());
}
