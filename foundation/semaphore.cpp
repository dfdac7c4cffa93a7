// Named counting semaphores (see semaphore.h).
#include "foundation/semaphore.h"

#include <cstring>
#include "foundation/memory.h"
#include "foundation/soft_assert.h"
#include "platform/kernel_object.h"

// Wraps named kernel semaphores in a small heap descriptor that holds only the handle. Creating
// and opening check the name, obtain a handle and pass it to wrap, which produces the descriptor.
// Waiting and posting go straight to the handle, and closing gives up the handle before the
// descriptor that holds it.
static const char SRC_ID[] = "semaphore.cpp r1";

namespace {

// Takes over the handle: on success the descriptor owns it, and without memory it is closed here,
// so callers have nothing to undo.
tvn_rc wrap(kernel_object* handle, semaphore_desc** out) {
    if (!handle) return TVN_RC_ERROR;
    auto* semaphore = static_cast<semaphore_desc*>(memory_alloc(sizeof(semaphore_desc), SRC_ID, __LINE__));
    if (!semaphore) {
        kernel_object_close(handle);
        return TVN_RC_NO_MEMORY;
    }
    semaphore->handle = handle;
    *out = semaphore;
    return TVN_RC_OKAY;
}

bool name_fits(const char* name) { return name && std::strlen(name) <= SEMAPHORE_NAME_MAX; }

}  // namespace

tvn_rc semaphore_create(const char* name, semaphore_desc** out) {
    *out = nullptr;
    if (!name_fits(name)) return TVN_RC_ERROR;
    kernel_object* handle = nullptr;
    kernel_object_rc rc = kernel_object_semaphore_create(name, 0, SEMAPHORE_MAXIMUM, &handle);
    // Only lack of memory is picked out here; other failures are left to the null check in wrap.
    if (rc == kernel_object_rc::no_memory) return TVN_RC_NO_MEMORY;
    return wrap(handle, out);
}

tvn_rc semaphore_open(const char* name, semaphore_desc** out) {
    *out = nullptr;
    if (!name_fits(name)) return TVN_RC_ERROR;
    kernel_object* handle = nullptr;
    kernel_object_semaphore_open(name, &handle);
    return wrap(handle, out);
}

void semaphore_close(semaphore_desc* semaphore) {
    if (!semaphore) return;
    kernel_object_close(semaphore->handle);
    memory_free(semaphore);
}

u32 semaphore_wait(semaphore_desc* semaphore, u32 timeout_ms) {
    if (!semaphore) return SEMAPHORE_WAIT_NONE;
    switch (semaphore->handle->wait(timeout_ms)) {
    case kernel_object_wait::signaled:
        return SEMAPHORE_WAIT_TAKEN;
    case kernel_object_wait::timeout:
        return SEMAPHORE_WAIT_TIMED_OUT;
    case kernel_object_wait::failed:
        break;
    }
    // Only the failed case gets here, as the others return.
    SOFT_ASSERT(!"ASSERT_FALSE");
    return SEMAPHORE_WAIT_NONE;
}

void semaphore_post(semaphore_desc* semaphore) {
    if (!semaphore) return;
    u32 previous = 0;
    bool return_value = semaphore->handle->release(1, &previous);
    SOFT_ASSERT(return_value == true);
}

void semaphore_post_all(semaphore_desc* semaphore) {
    if (!semaphore) return;
    u32 previous = 0;
    // Adding the full maximum fits only on a count of 0. From a count of 5 it is refused and the
    // second call adds 0x7FFFFFFA, which relies on previous holding the count after a refusal.
    if (semaphore->handle->release(SEMAPHORE_MAXIMUM, &previous)) return;
    // Refused because the count would pass the maximum: fill it up to the maximum.
    if (previous < SEMAPHORE_MAXIMUM) semaphore->handle->release(SEMAPHORE_MAXIMUM - previous, &previous);
}
