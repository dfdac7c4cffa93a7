// POSIX thread start with a stack floor and a start-up handshake (see thread.h).
#include "platform/posix_thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>

namespace {

// Lives on the creator's stack until the new thread has copied what it needs
// and stored its id; the creator waits for that before it returns.
struct start_block {
    thread_body body;
    void* argument;
    u32* id_slot;
    std::mutex lock;
    std::condition_variable started;
    bool ready = false;
};

void* thread_entry(void* p) {
    auto* start = static_cast<start_block*>(p);
    thread_body body = start->body;
    void* argument = start->argument;
    if (start->id_slot) *start->id_slot = posix_thread_current_id();
    {
        // Signalled under the lock: the creator cannot wake, return and take
        // the block away before the signal is done.
        std::lock_guard<std::mutex> hold(start->lock);
        start->ready = true;
        start->started.notify_one();
    }
    // `start` is gone from here on.
    body(argument);
    return nullptr;
}

std::size_t stack_for(u32 requested) {
    long page = sysconf(_SC_PAGESIZE);
    std::size_t size = std::max<std::size_t>(requested, THREAD_STACK_FLOOR);
    std::size_t min = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    size = std::max(size, min);
    if (page > 0) size = (size + page - 1) / page * page;
    return size;
}

}  // namespace

int posix_thread_start(thread_body body, void* argument, u32 stack_size, u32* id_slot) {
    start_block start{body, argument, id_slot};
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setstacksize(&attr, stack_for(stack_size));
        if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        if (rc == 0) rc = pthread_create(&thread, &attr, thread_entry, &start);
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        errno = rc;
        return rc;
    }
    std::unique_lock<std::mutex> hold(start.lock);
    start.started.wait(hold, [&start] { return start.ready; });
    return 0;
}

u32 posix_thread_current_id() { return static_cast<u32>(syscall(SYS_gettid)); }

int posix_thread_set_time_critical(u32 thread_id) {
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    if (sched_setscheduler(static_cast<pid_t>(thread_id), SCHED_FIFO, &param) != 0) return errno;
    return 0;
}

