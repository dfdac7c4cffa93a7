// Manual-reset events over the platform's kernel objects (see event.h).
#include "foundation/event.h"

#include <cstring>
#include "foundation/mem.h"
#include "foundation/myassert.h"
#include "platform/kobject.h"

static const char SRC_ID[] = "event.cpp r1";

namespace {

bool name_fits(const char* name, u32 limit) {
    return name && std::strlen(name) <= limit && !system_event_is_reserved_name(name);
}

event_desc* wrap(kobj* handle) {
    if (!handle) return nullptr;
    auto* event = static_cast<event_desc*>(mem_alloc(sizeof(event_desc), SRC_ID, __LINE__));
    if (!event) {
        kobj_close(handle);
        return nullptr;
    }
    event->sem_handle = handle;
    event->dd_wakeable = 0;
    event->owns_handle = 1;
    return event;
}

kobj_wait wait_on(event_desc* event, u32 timeout_ms) {
    MYASSERT(event != nullptr && event->sem_handle != nullptr);
    if (!event || !event->sem_handle) return kobj_wait::failed;
    return event->sem_handle->wait(timeout_ms);
}

}  // namespace

event_desc* event_create() {
    kobj* handle = nullptr;
    kobj_event_create(nullptr, &handle);
    event_desc* event = wrap(handle);
    MYASSERT(handle != nullptr);
    return event;
}

event_desc* event_create_named(const char* name) {
    if (!name_fits(name, EVENT_NEW_NAME_MAX)) return nullptr;
    kobj* handle = nullptr;
    kobj_rc rc = kobj_event_create(name, &handle);
    MYASSERT(rc == kobj_rc::ok || rc == kobj_rc::exists || myassert_log("%s", name));
    return wrap(handle);
}

event_desc* event_open_named(const char* name) {
    if (!name_fits(name, EVENT_OPEN_NAME_MAX)) return nullptr;
    kobj* handle = nullptr;
    kobj_event_open(name, &handle);
    return wrap(handle);
}

event_desc* event_create_system(system_event which) {
    kobj* handle = nullptr;
    xevent_create(which, &handle);
    return wrap(handle);
}

event_desc* event_open_system(system_event which) {
    kobj* handle = nullptr;
    xevent_open(which, &handle);
    return wrap(handle);
}

void event_destroy(event_desc* event) {
    if (!event) return;
    if (event->owns_handle) kobj_close(event->sem_handle);
    mem_free(event);
}

void event_wait(event_desc* event) {
    kobj_wait rc = wait_on(event, EVENT_WAIT_INDEFINITE);
    MYASSERT(rc == kobj_wait::signaled || myassert_log("%d", static_cast<int>(rc)));
}

u32 event_wait_timeout(event_desc* event, u32 timeout_ms) {
    kobj_wait win_rc = wait_on(event, timeout_ms);
    // A wait that could not be made is reported as such, never as a set event:
    // callers would act on a stop or a reply that never came.
    MYASSERT(win_rc != kobj_wait::failed ||
             myassert_log("WaitForSingleObject rc: %d", static_cast<int>(win_rc)));
    switch (win_rc) {
    case kobj_wait::signaled:
        return EVENT_WAIT_SIGNALED;
    case kobj_wait::timeout:
        return EVENT_WAIT_TIMED_OUT;
    case kobj_wait::failed:
        break;
    }
    return EVENT_WAIT_FAILED;
}

tvn_bool event_is_set(event_desc* event) {
    return wait_on(event, 0) == kobj_wait::signaled ? bTRUE : bFALSE;
}

void event_set(event_desc* event) {
    MYASSERT(event != nullptr && event->sem_handle != nullptr);
    if (!event || !event->sem_handle) return;
    bool ok = event->sem_handle->set();
    MYASSERT(ok == true || myassert_log("%d", static_cast<int>(ok)));
}

void event_reset(event_desc* event) {
    MYASSERT(event != nullptr && event->sem_handle != nullptr);
    if (!event || !event->sem_handle) return;
    bool ok = event->sem_handle->reset();
    MYASSERT(ok == true);
}
