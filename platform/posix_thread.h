// POSIX threads for the one thread-start function of the foundation (threads).
// Threads run detached; nothing joins them.
#pragma once
#include "foundation/basic_types.h"

// Every thread gets at least this much stack: the default of the system's own
// thread start (32768 bytes) is too small for the glibc and socket calls made
// on these threads. A larger request is honoured.
inline constexpr u32 THREAD_STACK_FLOOR = 256 * 1024;

using thread_body = void (*)(void* argument);

// Starts a detached thread that first stores its own id through *id_slot (when
// not null), then runs body(argument). The call returns only after the id is
// stored, so the creator may read it at once and the body may read it from its
// first instruction. Returns 0, or the errno value of the refusal (also left in errno).
int posix_thread_start(thread_body body, void* argument, u32 stack_size, u32* id_slot);

// The calling thread's id (the kernel thread id).
u32 posix_thread_current_id();

// Moves the thread with that id to the real-time SCHED_FIFO class at its highest
// priority. Returns 0, or the errno value (EPERM without the privilege), also left in errno.
int posix_thread_set_time_critical(u32 thread_id);
