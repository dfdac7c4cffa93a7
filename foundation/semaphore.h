// Named counting semaphores for the script's wait and signal commands: both
// sides of a pair inside one process meet on a name. Creating a name that exists
// fails, opening a name that does not exist fails.
#pragma once
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"

struct kernel_object;

struct semaphore_desc {
    kernel_object* handle;
};

inline constexpr u32 SEMAPHORE_NAME_MAX = 255;
inline constexpr u32 SEMAPHORE_MAXIMUM = 0x7FFFFFFF;
inline constexpr u32 SEMAPHORE_WAIT_INDEFINITE = 0xFFFFFFFF;
// Results of semaphore_wait.
inline constexpr u32 SEMAPHORE_WAIT_NONE = 0;      // no semaphore, or the wait failed
inline constexpr u32 SEMAPHORE_WAIT_TAKEN = 1;
inline constexpr u32 SEMAPHORE_WAIT_TIMED_OUT = 2;

// TVN_RC_OKAY with a new semaphore (count 0); TVN_RC_ERROR (*out NULL) when the name
// exists, is missing or too long; TVN_RC_NO_MEMORY. No status is set: the caller reports.
[[nodiscard]] tvn_rc semaphore_create(const char* name, semaphore_desc** out);
// TVN_RC_OKAY only for an existing semaphore; else TVN_RC_ERROR or TVN_RC_NO_MEMORY.
[[nodiscard]] tvn_rc semaphore_open(const char* name, semaphore_desc** out);
void semaphore_close(semaphore_desc* semaphore);  // NULL is ignored
// A time-out of 0 polls; SEMAPHORE_WAIT_INDEFINITE waits without limit.
u32 semaphore_wait(semaphore_desc* semaphore, u32 timeout_ms);
void semaphore_post(semaphore_desc* semaphore);
// Releases every waiter, now and later: raises the count to the maximum.
void semaphore_post_all(semaphore_desc* semaphore);
