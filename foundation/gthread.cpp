// The thread-start function and the priority change (see gthread.h).
#include "foundation/gthread.h"

#include "foundation/msgnums.h"
#include "foundation/myassert.h"
#include "platform/thread.h"

// Starts threads through the platform layer and raises their priority, turning a non-zero platform
// error into a status. gthread_start wraps gthread_create_thread with a temporary record; callers
// that need the thread id later, as gthread_raise_priority does, keep a record of their own.
static const char SRC_ID[] = "gthread.cpp r1";

tvn_rc gthread_start(gthread_function thread_function, u32 stack_size, void* argument,
                     status_desc* status) {
    // The flag hands the thread argument itself; without it the thread would get the address of
    // this local record, which is gone once the function returns.
    gthread_desc record{0, GTHREAD_FLAG_PASS_ARGUMENT, argument};
    return gthread_create_thread(&record, thread_function, stack_size, status);
}

tvn_rc gthread_create_thread(gthread_desc* record, gthread_function thread_function,
                             u32 stack_size, status_desc* status) {
    MYASSERT(record != nullptr && thread_function != nullptr);
    if (!record || !thread_function) return TVN_RC_ERROR;
    // Without the flag the thread receives record, which must then outlive the thread's use of it.
    void* parameter = (record->flags & GTHREAD_FLAG_PASS_ARGUMENT) ? record->argument : record;
    int error = thread_start(thread_function, parameter,
                             stack_size != 0 ? stack_size : GTHREAD_DEFAULT_STACK, &record->thread_id);
    if (error != 0)
        return status_set(status, TVN_RC_ERROR, MSG_SYSTEM_CALL_FAILED, SRC_ID, __LINE__, "%s %i",
                          "CreateThread", error);
    return TVN_RC_OKAY;
}

tvn_rc gthread_raise_priority(gthread_desc* record, status_desc* status) {
    MYASSERT(record != nullptr);
    if (!record) return TVN_RC_ERROR;
    int error = thread_set_time_critical(record->thread_id);
    if (error == 0) return TVN_RC_OKAY;
    status_set(status, TVN_RC_ERROR, MSG_PRIORITY_NOT_RAISED, SRC_ID, __LINE__, "");
    status_set_advanced(status, MSG_SYSTEM_ERROR, "%d", error);
    return TVN_RC_ERROR;
}
