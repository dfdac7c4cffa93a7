// A locked first-in, first-out queue of opaque item pointers, for handing work
// between threads (the report queue, the report-connection queue, each flow's
// request queue, a parent command's reply queue). The queue never frees or
// inspects its items. Any number of threads may put and take.
#pragma once
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"

struct pqueue_desc;

// Predicate of work_queue_search: non-zero removes the item.
using work_queue_predicate = int (*)(void* argument, void* item);

// NULL when memory is short.
pqueue_desc* work_queue_create();
// Items still queued are dropped unfreed, each with an assertion record.
void work_queue_destroy(pqueue_desc* queue);
// TVN_RC_OKAY, or TVN_RC_NO_MEMORY (no message set) with the queue unchanged.
[[nodiscard]] tvn_rc work_queue_put(pqueue_desc* queue, void* item);
// The oldest item; waits for one without limit.
void* work_queue_get(pqueue_desc* queue);
// The oldest item, waiting at most timeout_ms for one; NULL when none came in
// time. Takers that wait on a peer use this one, so a silent peer ends the wait.
void* work_queue_get_timed(pqueue_desc* queue, u32 timeout_ms);
u32 work_queue_count(pqueue_desc* queue);
// The oldest item without removing it, or NULL when the queue is empty.
void* work_queue_try_get(pqueue_desc* queue);
// Removes (without freeing) every item for which predicate(argument, item) is non-zero.
void work_queue_search(pqueue_desc* queue, void* argument, work_queue_predicate predicate);
