// Named counters over the platform's semaphores (see counter.h).
#include "foundation/counter.h"

#include <string>
#include "foundation/memory.h"
#include "foundation/soft_assert.h"
#include "platform/kernel_object.h"

// Keeps a count in a platform semaphore that is found by name. Creating and opening share two
// helpers: full_name builds the prefixed name and wrap puts the handle into a counter_desc, which
// owns it until counter_close.
static const char SRC_ID[] = "counter.cpp r1";

namespace {

// The limit applies to the name with its prefix, so "A" counts as the 8 characters of "COUNTERA".
bool full_name(const char* name, std::string* out) {
    if (!name) return false;
    *out = std::string("COUNTER") + name;
    return out->size() <= COUNTER_NAME_MAX;
}

// Takes over the handle: if no counter can be allocated, it is closed here. A null handle gives
// nullptr, so the callers need no check of their own.
counter_desc* wrap(kernel_object* handle) {
    if (!handle) return nullptr;
    auto* counter = static_cast<counter_desc*>(memory_alloc(sizeof(counter_desc), SRC_ID, __LINE__));
    if (!counter) {
        kernel_object_close(handle);
        return nullptr;
    }
    counter->handle = handle;
    return counter;
}

}  // namespace

counter_desc* counter_create(const char* name) {
    std::string full;
    if (!full_name(name, &full)) return nullptr;
    kernel_object* handle = nullptr;
    // The count starts at 0 and may rise to COUNTER_MAXIMUM.
    kernel_object_semaphore_create(full.c_str(), 0, COUNTER_MAXIMUM, &handle);
    return wrap(handle);
}

counter_desc* counter_open(const char* name) {
    std::string full;
    if (!full_name(name, &full)) return nullptr;
    kernel_object* handle = nullptr;
    kernel_object_semaphore_open(full.c_str(), &handle);
    return wrap(handle);
}

void counter_close(counter_desc* counter) {
    if (!counter) return;
    // The handle is read from the counter, so it must be closed before the memory is freed.
    kernel_object_close(counter->handle);
    memory_free(counter);
}

void counter_increment(counter_desc* counter) {
    SOFT_ASSERT(counter != nullptr);
    if (!counter) return;
    u32 previous = 0;
    // A refused release is only asserted; the caller gets no result to test.
    bool return_value = counter->handle->release(1, &previous);
    SOFT_ASSERT(return_value == true);
}

tvn_bool counter_decrement(counter_desc* counter) {
    SOFT_ASSERT(counter != nullptr);
    if (!counter) return bFALSE;
    // A wait of 0 makes this a try: a count above 0 drops by one, while at 0 the soft assertion
    // fires and bFALSE is returned.
    kernel_object_wait win_rc = counter->handle->wait(0);
    SOFT_ASSERT_SAYING(win_rc == kernel_object_wait::signaled, "win_rc == kobj_wait::signaled");
    return win_rc == kernel_object_wait::signaled ? bTRUE : bFALSE;
}

u32 counter_get_value(counter_desc* counter) {
    SOFT_ASSERT(counter != nullptr);
    if (!counter) return 0;
    // Read under the semaphore's own lock. Adding one and taking it back would
    // let another thread's decrement take the borrowed count in between.
    return counter->handle->count();
}
