// Locks and the process mutex (see mutex.h).
#include "foundation/mutex.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <new>
#include "foundation/memory.h"
#include "foundation/soft_assert.h"

// Provides heap-allocated locks and one recursive mutex for the whole process. The create calls
// funnel into mutex_create_secure, and mutex_destroy undoes its two steps, construction and
// allocation. The process mutex lives in static state, and its lock and unlock return without
// effect until mutex_global_create has succeeded.
static const char SRC_ID[] = "mutex.cpp r1";

mutex_desc* mutex_create() { return mutex_create_ex(0); }

mutex_desc* mutex_create_ex(u32 flag) { return mutex_create_secure(flag, bFALSE); }

mutex_desc* mutex_create_secure(u32 flag, tvn_bool specify_security) {
    SOFT_ASSERT(specify_security == bFALSE);
    void* memory = memory_alloc(sizeof(mutex_desc), SRC_ID, __LINE__);
    if (!memory) return nullptr;
    auto* mutex = new (memory) mutex_desc{};
    // Any nonzero flag collapses to 1, so 4 and 1 give the same kind.
    mutex->kind = flag != 0 ? 1 : 0;
    return mutex;
}

void mutex_destroy(mutex_desc* mutex) {
    SOFT_ASSERT(mutex != nullptr);
    if (!mutex) return;
    // Placement new built the object, so its destructor must run by hand before the memory goes
    // back.
    mutex->~mutex_desc();
    memory_free(mutex);
}

void mutex_lock(mutex_desc* mutex) {
    SOFT_ASSERT(mutex != nullptr);
    if (mutex) mutex->section.lock();
}

void mutex_unlock(mutex_desc* mutex) {
    SOFT_ASSERT(mutex != nullptr);
    if (mutex) mutex->section.unlock();
}

namespace {
pthread_mutex_t global_sem_handle;
std::atomic<bool> global_sem_handle_valid{false};
char global_name[MUTEX_GLOBAL_NAME_SIZE];
}  // namespace

// Process 42 gives "VORTELIA.GLOBAL_MUTEX.42"; a shorter buffer gets a truncated but terminated
// name.
void mutex_global_format_name(u32 process_id, char* buffer, u32 size) {
    if (!buffer || size == 0) return;
    std::snprintf(buffer, size, "VORTELIA.GLOBAL_MUTEX.%lu", static_cast<unsigned long>(process_id));
}

tvn_rc mutex_global_create() {
    // Initialising a live pthread mutex again is undefined, so a repeat call keeps the existing
    // one.
    if (global_sem_handle_valid.load()) return TVN_RC_OKAY;
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc == 0) {
        // The owning thread may lock again, but must unlock once per lock.
        rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        if (rc == 0) rc = pthread_mutex_init(&global_sem_handle, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    if (rc != 0) {
        SOFT_ASSERT_SAYING(rc == 0 || soft_assert_log("%d", rc), "rc == 0 || myassert_log(\"%d\", rc)");
        return TVN_RC_ERROR;
    }
    mutex_global_format_name(static_cast<u32>(getpid()), global_name, sizeof global_name);
    // Set last, so a thread that reads true also sees the initialised mutex and the finished name.
    global_sem_handle_valid.store(true);
    return TVN_RC_OKAY;
}

void mutex_global_lock() {
    SOFT_ASSERT(global_sem_handle_valid.load() == bTRUE);
    if (!global_sem_handle_valid.load()) return;
    int rc = pthread_mutex_lock(&global_sem_handle);
    SOFT_ASSERT_SAYING(rc == 0 || soft_assert_log("%d", rc), "rc == 0 || myassert_log(\"%d\", rc)");
}

void mutex_global_unlock() {
    SOFT_ASSERT(global_sem_handle_valid.load() == bTRUE);
    if (!global_sem_handle_valid.load()) return;
    int rc = pthread_mutex_unlock(&global_sem_handle);
    SOFT_ASSERT_SAYING(rc == 0 || soft_assert_log("%d", rc), "rc == 0 || myassert_log(\"%d\", rc)");
}

// Empty until creation succeeds; the pointer refers to static storage and must not be freed.
const char* mutex_global_get_name() { return global_name; }
