// Manual-reset events over the platform's kernel objects (see event.h).
#include "foundation/event.h"

#include <cstring>
#include "foundation/memory.h"
#include "foundation/soft_assert.h"
#include "platform/kernel_object.h"

// Wraps kernel event objects in small heap records and turns their wait results into the codes
// callers use. The create and open functions obtain a handle and pass it to wrap, which yields
// either a complete record or NULL. All waiting goes through wait_on, which treats a missing
// record or handle as a failed wait. event_destroy ends the life of both record and handle.
static const char SRC_ID[] = "event.cpp r1";

namespace {

// The null test must stay first, since strlen needs a string. With the limit 100 a name of 100
// bytes passes and one of 101 is refused.
bool name_fits(const char* name, u32 limit) {
    return name && std::strlen(name) <= limit && !process_event_is_reserved_name(name);
}

// Takes over the handle: on success the record owns it, and when memory is short it is closed
// here, so callers have nothing to clean up. A null handle, from a create or open that gave none,
// becomes a NULL record.
event_desc* wrap(kernel_object* handle) {
    if (!handle) return nullptr;
    auto* event = static_cast<event_desc*>(memory_alloc(sizeof(event_desc), SRC_ID, __LINE__));
    if (!event) {
        kernel_object_close(handle);
        return nullptr;
    }
    event->sem_handle = handle;
    event->dd_wakeable = 0;
    event->owns_handle = 1;
    return event;
}

kernel_object_wait wait_on(event_desc* event, u32 timeout_ms) {
    SOFT_ASSERT(event != nullptr && event->sem_handle != nullptr);
    if (!event || !event->sem_handle) return kernel_object_wait::failed;
    return event->sem_handle->wait(timeout_ms);
}

}  // namespace

event_desc* event_create() {
    kernel_object* handle = nullptr;
    kernel_object_event_create(nullptr, &handle);
    event_desc* event = wrap(handle);
    // Tests the handle and not the record, so it reports a kernel object that was not made, while
    // a failed allocation inside wrap does not trigger it.
    SOFT_ASSERT(handle != nullptr);
    return event;
}

event_desc* event_create_named(const char* name) {
    if (!name_fits(name, EVENT_NEW_NAME_MAX)) return nullptr;
    kernel_object* handle = nullptr;
    kernel_object_rc rc = kernel_object_event_create(name, &handle);
    // An existing name is an ordinary outcome and raises no assertion. The log call comes last in
    // the || chain, so the name is logged only for other results.
    SOFT_ASSERT_SAYING(rc == kernel_object_rc::ok || rc == kernel_object_rc::exists || soft_assert_log("%s", name), "rc == kobj_rc::ok || rc == kobj_rc::exists || myassert_log(\"%s\", name)");
    return wrap(handle);
}

event_desc* event_open_named(const char* name) {
    if (!name_fits(name, EVENT_OPEN_NAME_MAX)) return nullptr;
    kernel_object* handle = nullptr;
    kernel_object_event_open(name, &handle);
    return wrap(handle);
}

event_desc* event_create_system(process_event_kind which) {
    kernel_object* handle = nullptr;
    process_event_create(which, &handle);
    return wrap(handle);
}

event_desc* event_open_system(process_event_kind which) {
    kernel_object* handle = nullptr;
    process_event_open(which, &handle);
    return wrap(handle);
}

void event_destroy(event_desc* event) {
    if (!event) return;
    if (event->owns_handle) kernel_object_close(event->sem_handle);
    memory_free(event);
}

void event_wait(event_desc* event) {
    kernel_object_wait rc = wait_on(event, EVENT_WAIT_INDEFINITE);
    SOFT_ASSERT_SAYING(rc == kernel_object_wait::signaled || soft_assert_log("%d", static_cast<int>(rc)), "rc == kobj_wait::signaled || myassert_log(\"%d\", static_cast<int>(rc))");
}

u32 event_wait_timeout(event_desc* event, u32 timeout_ms) {
    kernel_object_wait win_rc = wait_on(event, timeout_ms);
    // A wait that could not be made is reported as such, never as a set event:
    // callers would act on a stop or a reply that never came.
    SOFT_ASSERT_SAYING(win_rc != kernel_object_wait::failed ||
                       soft_assert_log("WaitForSingleObject rc: %d", static_cast<int>(win_rc)), "win_rc != kobj_wait::failed || myassert_log(\"WaitForSingleObject rc: %d\", static_cast<int>(win_rc))");
    switch (win_rc) {
    case kernel_object_wait::signaled:
        return EVENT_WAIT_SIGNALED;
    case kernel_object_wait::timeout:
        return EVENT_WAIT_TIMED_OUT;
    case kernel_object_wait::failed:
        // Leaves the switch for the final return. EVENT_WAIT_TIMED_OUT is 2, not 0, so callers
        // must compare with the named results; a plain truth test would take a time-out for a set
        // event.
        break;
    }
    return EVENT_WAIT_FAILED;
}

tvn_bool event_is_set(event_desc* event) {
    // A timeout of 0 polls without blocking. A failed wait also answers bFALSE.
    return wait_on(event, 0) == kernel_object_wait::signaled ? bTRUE : bFALSE;
}

void event_set(event_desc* event) {
    SOFT_ASSERT(event != nullptr && event->sem_handle != nullptr);
    if (!event || !event->sem_handle) return;
    bool ok = event->sem_handle->set();
    SOFT_ASSERT_SAYING(ok == true || soft_assert_log("%d", static_cast<int>(ok)), "ok == true || myassert_log(\"%d\", static_cast<int>(ok))");
}

void event_reset(event_desc* event) {
    SOFT_ASSERT(event != nullptr && event->sem_handle != nullptr);
    if (!event || !event->sem_handle) return;
    bool ok = event->sem_handle->reset();
    SOFT_ASSERT(ok == true);
}
