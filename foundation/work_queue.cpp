// Locked item queue (see work_queue.h).
//
// Invariant, under `lock`: whenever items are queued, `signalled` is set and so
// is the event. The event is reset only by a taker that finds the queue empty or
// empties it, so a taker that waits can never sleep while an item is queued, however
// many takers there are.
#include "foundation/work_queue.h"

#include <chrono>
#include <deque>
#include <new>
#include "foundation/event.h"
#include "foundation/memory.h"
#include "foundation/mutex.h"
#include "foundation/soft_assert.h"

static const char SRC_ID[] = "work_queue.cpp r1";

struct pqueue_desc {
    u8 signalled = 0;
    std::deque<void*> items;  // oldest at the front
    event_desc* event = nullptr;
    mutex_desc* lock = nullptr;
};

pqueue_desc* work_queue_create() {
    void* memory = memory_alloc(sizeof(pqueue_desc), SRC_ID, __LINE__);
    if (!memory) return nullptr;
    auto* queue = new (memory) pqueue_desc();
    queue->event = event_create();
    queue->lock = mutex_create();
    if (!queue->event || !queue->lock) {
        work_queue_destroy(queue);
        return nullptr;
    }
    return queue;
}

void work_queue_destroy(pqueue_desc* queue) {
    if (!queue) return;
    for (std::size_t i = 0; i < queue->items.size(); ++i) SOFT_ASSERT(!"ASSERT_FALSE");
    if (queue->event) event_destroy(queue->event);
    if (queue->lock) mutex_destroy(queue->lock);
    queue->~pqueue_desc();
    memory_free(queue);
}

tvn_rc work_queue_put(pqueue_desc* queue, void* item) {
    mutex_guard hold(queue->lock);
    try {
        queue->items.push_back(item);
    } catch (const std::bad_alloc&) {
        return TVN_RC_NO_MEMORY;
    }
    if (!queue->signalled) {
        event_set(queue->event);
        queue->signalled = 1;
    }
    return TVN_RC_OKAY;
}

namespace {

// Takes the oldest item when there is one; resets the event once the queue
// is empty, under the lock, so that a put after this finds it clear and sets it.
bool take_oldest(pqueue_desc* queue, void** item) {
    mutex_guard hold(queue->lock);
    bool have = !queue->items.empty();
    if (have) {
        *item = queue->items.front();
        queue->items.pop_front();
    }
    if (queue->items.empty() && queue->signalled) {
        event_reset(queue->event);
        queue->signalled = 0;
    }
    return have;
}

}  // namespace

void* work_queue_get(pqueue_desc* queue) {
    for (;;) {
        void* item = nullptr;
        if (take_oldest(queue, &item)) return item;
        event_wait(queue->event);
    }
}

void* work_queue_get_timed(pqueue_desc* queue, u32 timeout_ms) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        void* item = nullptr;
        if (take_oldest(queue, &item)) return item;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return nullptr;
        // A failed wait would spin; it is recorded by the event and ends the get.
        if (event_wait_timeout(queue->event, static_cast<u32>(left)) == EVENT_WAIT_FAILED) return nullptr;
    }
}

u32 work_queue_count(pqueue_desc* queue) {
    mutex_guard hold(queue->lock);
    return static_cast<u32>(queue->items.size());
}

void* work_queue_try_get(pqueue_desc* queue) {
    mutex_guard hold(queue->lock);
    return queue->items.empty() ? nullptr : queue->items.front();
}

void work_queue_search(pqueue_desc* queue, void* argument, work_queue_predicate predicate) {
    mutex_guard hold(queue->lock);
    std::erase_if(queue->items, [&](void* item) { return predicate(argument, item) != 0; });
    // A stale set event is cleared by the next taker that finds the queue empty.
}
