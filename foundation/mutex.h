// Locks. A `mutex_desc` is the lock a module creates for its own tables and
// queues; it is recursive (the holder may take it again, each take needs its
// own release). The process mutex is one further recursive lock for the few
// small counters and texts that many modules share; it keeps the name
// "VORTELIA.GLOBAL_MUTEX.<process id>" so that traces can name it.
// Lock and unlock return nothing: a misuse becomes an assertion record and the
// program goes on.
#pragma once
#include <mutex>
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"

struct mutex_desc {
    u8 kind;            // 1 when created with a non-zero flag; stored only
    u8 owns_handle;     // always 0: no form of this lock shares a handle
    u8 already_locked;  // always 0: kept for the record's layout
    std::recursive_mutex section;
};

// NULL when memory is exhausted; callers report TVN_RC_NO_MEMORY themselves.
mutex_desc* mutex_create();
mutex_desc* mutex_create_ex(u32 flag);
// Security attributes are not supported: a true specify_security is an assertion.
mutex_desc* mutex_create_secure(u32 flag, tvn_bool specify_security);
void mutex_destroy(mutex_desc* mutex);
void mutex_lock(mutex_desc* mutex);
void mutex_unlock(mutex_desc* mutex);

// Holds a mutex_desc for one scope, so that every way out of it, an early
// return included, releases the lock. unlock() gives it up before the scope
// ends (before a wait or a callback that must not run under the lock);
// release() hands the held lock on to a caller that unlocks it later.
class mutex_guard {
public:
    explicit mutex_guard(mutex_desc* mutex) : mutex_(mutex) { mutex_lock(mutex_); }
    ~mutex_guard() { unlock(); }
    void unlock() {
        if (mutex_ == nullptr) return;
        mutex_unlock(mutex_);
        mutex_ = nullptr;
    }
    void release() { mutex_ = nullptr; }
    mutex_guard(const mutex_guard&) = delete;
    mutex_guard& operator=(const mutex_guard&) = delete;

private:
    mutex_desc* mutex_;
};

inline constexpr u32 MUTEX_GLOBAL_NAME_SIZE = 101;
// Creates the process mutex once, on the main thread before other threads start.
// TVN_RC_OKAY when the lock is ready (also on a repeated call), TVN_RC_ERROR when
// the system refused it; then every later lock and unlock is an assertion and
// runs unguarded.
[[nodiscard]] tvn_rc mutex_global_create();
void mutex_global_lock();
void mutex_global_unlock();
// "VORTELIA.GLOBAL_MUTEX.<decimal process id>", "" before creation.
const char* mutex_global_get_name();
void mutex_global_format_name(u32 process_id, char* buffer, u32 size);
