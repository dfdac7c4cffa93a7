// Locked fifo of reusable nodes (see fifo.h).
//
// Invariants, under `lock`: head..tail is the queue (both NULL when empty);
// spare is a chain of free nodes; the event is set whenever the queue is not
// empty, since it is reset only by the taker that empties it.
#include "foundation/fifo.h"

#include "foundation/event.h"
#include "foundation/memory.h"
#include "foundation/mutex.h"
#include "foundation/soft_assert.h"
#include "foundation/timer.h"

static const char SRC_ID[] = "fifo.cpp r1";

struct fifo_desc {
    mutex_desc* lock;
    event_desc* event;
    timer_desc* timer;  // read only under `lock`: takers share it
    fifo_item_create item_create;
    fifo_item_free item_free;
    fifo_node* spare;
    fifo_node* head;
    fifo_node* tail;
};

namespace {

void free_chain(fifo_desc* fifo, fifo_node* node) {
    while (node) {
        fifo_node* next = node->next;
        if (node->item && fifo->item_free) fifo->item_free(node->item, fifo);
        memory_free(node);
        node = next;
    }
}

u32 elapsed_ms(fifo_desc* fifo) {
    mutex_guard hold(fifo->lock);
    return timer_elapsed_ms(fifo->timer);
}

// The first node, taken off the queue; NULL when it is empty.
fifo_node* take_first(fifo_desc* fifo) {
    mutex_guard hold(fifo->lock);
    fifo_node* node = fifo->head;
    if (node) {
        fifo->head = node->next;
        if (!fifo->head) {
            fifo->tail = nullptr;
            event_reset(fifo->event);
        }
        node->next = nullptr;
    }
    return node;
}

}  // namespace

fifo_desc* fifo_create(fifo_item_create item_create, fifo_item_free item_free) {
    auto* fifo = static_cast<fifo_desc*>(memory_alloc(sizeof(fifo_desc), SRC_ID, __LINE__));
    if (!fifo) return nullptr;
    *fifo = fifo_desc{};
    fifo->item_create = item_create;
    fifo->item_free = item_free;
    fifo->lock = mutex_create();
    fifo->event = event_create();
    fifo->timer = timer_create();
    if (!fifo->lock || !fifo->event || !fifo->timer) {
        if (fifo->lock) mutex_destroy(fifo->lock);
        if (fifo->event) event_destroy(fifo->event);
        if (fifo->timer) timer_destroy(fifo->timer);
        memory_free(fifo);
        return nullptr;
    }
    timer_start(fifo->timer);
    return fifo;
}

void fifo_destroy(fifo_desc* fifo) {
    if (!fifo) return;
    {
        mutex_guard hold(fifo->lock);
        free_chain(fifo, fifo->head);
        free_chain(fifo, fifo->spare);
        fifo->head = fifo->tail = fifo->spare = nullptr;
    }
    mutex_destroy(fifo->lock);
    event_destroy(fifo->event);
    timer_destroy(fifo->timer);
    memory_free(fifo);
}

fifo_node* fifo_get_node(fifo_desc* fifo) {
    fifo_node* node;
    {
        mutex_guard hold(fifo->lock);
        node = fifo->spare;
        if (node) fifo->spare = node->next;
    }
    if (!node) {
        node = static_cast<fifo_node*>(memory_alloc(sizeof(fifo_node), SRC_ID, __LINE__));
        if (!node) return nullptr;
        node->item = nullptr;
    }
    node->next = nullptr;
    if (!node->item) {
        // Outside the lock: the callback may be slow or take locks of its own.
        node->item = fifo->item_create ? fifo->item_create(fifo) : nullptr;
        if (!node->item) {
            fifo_free_node(fifo, node);
            return nullptr;
        }
    }
    return node;
}

void fifo_free_node(fifo_desc* fifo, fifo_node* node) {
    if (!node) return;
    mutex_guard hold(fifo->lock);
    node->next = fifo->spare;
    fifo->spare = node;
}

void fifo_put(fifo_desc* fifo, fifo_node* node) {
    SOFT_ASSERT(node != nullptr);
    if (!node) return;
    node->next = nullptr;
    mutex_guard hold(fifo->lock);
    if (fifo->tail)
        fifo->tail->next = node;
    else
        fifo->head = node;
    fifo->tail = node;
    event_set(fifo->event);
}

fifo_node* fifo_get(fifo_desc* fifo, u32* timeout_ms) {
    u32 last = elapsed_ms(fifo);
    for (;;) {
        if (fifo_node* node = take_first(fifo)) return node;
        if (*timeout_ms == 0) return nullptr;
        u32 result = event_wait_timeout(fifo->event, *timeout_ms);
        if (*timeout_ms != FIFO_WAIT_INDEFINITE) {
            u32 now = elapsed_ms(fifo);
            u32 spent = now - last;
            last = now;
            *timeout_ms = spent >= *timeout_ms ? 0 : *timeout_ms - spent;
        }
        // A wait that cannot be made would otherwise spin without limit.
        if (result == EVENT_WAIT_FAILED) return nullptr;
    }
}
