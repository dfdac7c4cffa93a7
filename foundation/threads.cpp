// The thread-start function and the priority change (see threads.h).
#include "foundation/threads.h"

#include "foundation/message_numbers.h"
#include "foundation/soft_assert.h"
#include "platform/posix_thread.h"

// Starts threads through the platform layer and raises one to time-critical priority, turning a
// nonzero error number from either into a filled status and TVN_RC_ERROR. threads_start wraps
// threads_create with a temporary record; threads_raise_priority needs a record whose thread_id an
// earlier start has stored.
static const char SRC_ID[] = "threads.cpp r1";

tvn_rc threads_start(threads_function thread_function, u32 stack_size, void* argument,
                     status_desc* status) {
    // This record dies when the call returns, which the flag makes possible: the thread receives
    // argument, not the record. The thread id is lost with it.
    gthread_desc record{0, THREADS_FLAG_PASS_ARGUMENT, argument};
    return threads_create(&record, thread_function, stack_size, status);
}

tvn_rc threads_create(gthread_desc* record, threads_function thread_function,
                             u32 stack_size, status_desc* status) {
    SOFT_ASSERT(record != nullptr && thread_function != nullptr);
    // Here status stays unfilled, so the caller has only the return code to go by.
    if (!record || !thread_function) return TVN_RC_ERROR;
    void* parameter = (record->flags & THREADS_FLAG_PASS_ARGUMENT) ? record->argument : record;
    int error = posix_thread_start(thread_function, parameter,
                             stack_size != 0 ? stack_size : THREADS_DEFAULT_STACK, &record->thread_id);
    if (error != 0)
        return status_set(status, TVN_RC_ERROR, MSG_SYSTEM_CALL_FAILED, SRC_ID, __LINE__, "%s %i",
                          "CreateThread", error);
    return TVN_RC_OKAY;
}

tvn_rc threads_raise_priority(gthread_desc* record, status_desc* status) {
    SOFT_ASSERT(record != nullptr);
    if (!record) return TVN_RC_ERROR;
    int error = posix_thread_set_time_critical(record->thread_id);
    if (error == 0) return TVN_RC_OKAY;
    status_set(status, TVN_RC_ERROR, MSG_PRIORITY_NOT_RAISED, SRC_ID, __LINE__, "");
    status_set_advanced(status, MSG_SYSTEM_ERROR, "%d", error);
    return TVN_RC_ERROR;
}
