// A locked first-in, first-out queue of reusable nodes. Each node carries an
// item (typically a buffer) that the creator's callback makes once; taken nodes
// go back to a spare list with their item, so a steady flow allocates nothing.
// The clock-synchronisation receive and send paths use it.
#pragma once
#include "foundation/basic_types.h"

struct fifo_desc;

struct fifo_node {
    fifo_node* next;
    void* item;
};

using fifo_item_create = void* (*)(fifo_desc* fifo);
using fifo_item_free = void (*)(void* item, fifo_desc* fifo);

inline constexpr u32 FIFO_WAIT_INDEFINITE = 0xFFFFFFFF;

fifo_desc* fifo_create(fifo_item_create item_create, fifo_item_free item_free);
// Frees every queued and spare node, calling item_free for each item. No other
// thread may use the fifo by then.
void fifo_destroy(fifo_desc* fifo);
// A spare node with its item (made now if the node has none), or NULL when memory
// or item_create fails. The node belongs to the caller until fifo_put or fifo_free_node.
fifo_node* fifo_get_node(fifo_desc* fifo);
void fifo_free_node(fifo_desc* fifo, fifo_node* node);
void fifo_put(fifo_desc* fifo, fifo_node* node);
// The oldest queued node, or NULL when *timeout_ms ran out first. The time spent
// waiting is taken off *timeout_ms (never below 0; FIFO_WAIT_INDEFINITE stays), so
// a caller can spend one budget across several calls.
fifo_node* fifo_get(fifo_desc* fifo, u32* timeout_ms);
