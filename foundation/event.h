// Manual-reset events: a set event stays set until it is reset, and every
// waiter sees it. Named events are how pairs and threads find each other inside
// the process: creating a name that exists fails, opening a name that does not
// exist fails, and the name is freed with its last record.
//
// The two events that other processes reach, "ENDPOINT.PID" and
// "ORVO.ENDPOINT.DEBUG", are made only through event_create_system and
// event_open_system. event_create_named and event_open_named refuse their names,
// because those two take names that may come from the network (run names).
#pragma once
#include "foundation/basic_types.h"
#include "platform/process_event.h"

struct kernel_object;

struct event_desc {
    kernel_object* sem_handle;  // the event object
    u8 dd_wakeable;    // always 0 here
    u8 owns_handle;    // 1: destroying the record closes the handle
};

inline constexpr u32 EVENT_WAIT_INDEFINITE = 0xFFFFFFFF;
// Results of event_wait_timeout.
inline constexpr u32 EVENT_WAIT_FAILED = 0;
inline constexpr u32 EVENT_WAIT_SIGNALED = 1;
inline constexpr u32 EVENT_WAIT_TIMED_OUT = 2;

// Longest names, in characters.
inline constexpr u32 EVENT_NEW_NAME_MAX = 100;
inline constexpr u32 EVENT_OPEN_NAME_MAX = 250;

event_desc* event_create();
// NULL when the name exists, is missing, too long or reserved, or memory is short.
event_desc* event_create_named(const char* name);
// NULL unless an event of that name exists.
event_desc* event_open_named(const char* name);
event_desc* event_create_system(process_event_kind which);
// In another process than the holder the record can only be set.
event_desc* event_open_system(process_event_kind which);
void event_destroy(event_desc* event);

void event_wait(event_desc* event);
// EVENT_WAIT_SIGNALED when the event is (or becomes) set, EVENT_WAIT_TIMED_OUT when
// the time passed first, EVENT_WAIT_FAILED when the wait could not be made (an
// assertion is recorded). EVENT_WAIT_INDEFINITE waits without limit.
u32 event_wait_timeout(event_desc* event, u32 timeout_ms);
tvn_bool event_is_set(event_desc* event);
void event_set(event_desc* event);
void event_reset(event_desc* event);
