// The two events that other processes reach: the single-instance and stop event
// "ENDPOINT.PID" and the debug-dump event "ORVO.ENDPOINT.DEBUG".
//
// Each is an abstract-namespace Unix-domain stream socket. Creating binds it, which
// fails while any process of this network namespace holds the name, and the kernel
// frees the name when the holder closes it or dies; so a crashed endpoint never
// blocks the next start, and each network namespace has its own pair of events.
// Opening connects to the holder; setting sends one byte, which sets the holder's
// event. Both sides check the other's user id (SO_PEERCRED), so another user can
// neither stop the endpoint nor pose as it.
//
// These events are chosen by value, never by a text name, so a name that arrives
// from the network cannot reach them.
#pragma once
#include "platform/kernel_object.h"

enum class process_event_kind : u8 {
    endpoint_stop,  // "ENDPOINT.PID"
    debug_dump,     // "ORVO.ENDPOINT.DEBUG"
};

const char* process_event_name(process_event_kind which);
// True for the names of the two events above (which the in-process registry refuses).
bool process_event_is_reserved_name(const char* name);

// kernel_object_rc::exists when another process, or this one, holds the event.
kernel_object_rc process_event_create(process_event_kind which, kernel_object** out);
// In the holding process this returns the holder's own event. In another process
// the handle can only be set: its waits fail, since the state lives in the holder.
kernel_object_rc process_event_open(process_event_kind which, kernel_object** out);

// Test seam: every later create and open uses names inside `scope`, so tests that
// run side by side on one machine do not meet. nullptr or "" restores the default.
void process_event_set_scope(const char* scope);
