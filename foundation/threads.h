// The one thread-start function: every thread of the endpoint but the main
// thread starts here, so the stack size and the failure status are the same
// for all. Threads run detached and end by returning from their function.
#pragma once
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

inline constexpr u32 THREADS_DEFAULT_STACK = 32768;
// flags bit 0 set: the thread function receives `argument`; clear: the record itself.
inline constexpr u32 THREADS_FLAG_PASS_ARGUMENT = 1;

struct gthread_desc {
    u32 thread_id;  // stored by the new thread before its function runs
    u32 flags;
    void* argument;
};

using threads_function = void (*)(void* parameter);

// Starts thread_function(argument). stack_size 0 means THREADS_DEFAULT_STACK; the
// platform raises any size to its floor (platform/posix_thread.h).
[[nodiscard]] tvn_rc threads_start(threads_function thread_function, u32 stack_size, void* argument,
                     status_desc* status);
// Starts a thread described by the caller's record. With bit 0 of flags clear the
// thread receives the record, which must then live as long as the thread. When the
// call returns, record->thread_id names the new thread, and the thread could read
// it from its first instruction. On failure: TVN_RC_ERROR with message 329.
[[nodiscard]] tvn_rc threads_create(gthread_desc* record, threads_function thread_function,
                      u32 stack_size, status_desc* status);
// Moves the thread of record->thread_id to time-critical priority. On failure:
// TVN_RC_ERROR with message 353 and advanced message 192 (the error); the caller
// logs it and runs on at normal priority.
[[nodiscard]] tvn_rc threads_raise_priority(gthread_desc* record, status_desc* status);
