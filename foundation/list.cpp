// The common doubly linked list with one cursor. Every operation except the
// searches, the walks and the sort is constant-time, and the list allocates one
// node per item and nothing else. Operations that need a set cursor record an
// assertion and do nothing when it is NULL, so a caller's slip never
// dereferences a null node.
#include "foundation/list.h"

#include <cstdlib>

#include "foundation/memory.h"
#include "foundation/soft_assert.h"

// Keeps a chain of nodes with links both ways, plus its two ends, a count and a cursor. Inserts,
// deletes and the searching or visiting walks work through the cursor, while append, the
// concatenations and list_delete_if follow the links directly. Deletions end in node_unlink_free,
// which repairs the ends and the count but leaves the cursor, so callers must move the cursor off
// a node first. Concatenation hands whole chains over without allocating.
static const char SRC_ID[] = "list.cpp r1";

namespace {

// Both links start as NULL, so an insert at an end only has to set the side that has a neighbour.
list_node* node_new(void* item) {
    auto* node = static_cast<list_node*>(memory_alloc(sizeof(list_node), SRC_ID, __LINE__));
    if (node) {
        node->prev = nullptr;
        node->next = nullptr;
        node->item = item;
    }
    return node;
}

// Unlinks node from the chain and frees it; the cursor is the caller's business.
void node_unlink_free(list_desc* list, list_node* node) {
    // A missing neighbour means the node is at that end, so the list's own pointer moves instead.
    // For an only node both ends become NULL.
    if (node->prev) {
        node->prev->next = node->next;
    } else {
        list->first = node->next;
    }
    if (node->next) {
        node->next->prev = node->prev;
    } else {
        list->last = node->prev;
    }
    --list->count;
    memory_free(node);
}

// Frees nothing: the nodes must already belong to another list, or there must be none.
void make_empty(list_desc* list) {
    list->first = nullptr;
    list->last = nullptr;
    list->current = nullptr;
    list->count = 0;
}

// A new node beside the cursor; it becomes the cursor. An unset cursor in a
// list that has nodes (a caller's slip) puts the node at the matching end.
tvn_rc insert_at_cursor(list_desc* list, void* item, bool after) {
    list_node* node = node_new(item);
    if (!node) {
        return TVN_RC_NO_MEMORY;
    }
    list_node* at = list->current ? list->current : (after ? list->last : list->first);
    if (!at) {
        list->first = node;
        list->last = node;
    } else if (after) {
        // The new node takes its links from the old neighbours before those are redirected;
        // setting at->next first would lose the rest of the chain.
        node->prev = at;
        node->next = at->next;
        (at->next ? at->next->prev : list->last) = node;
        at->next = node;
    } else {
        node->next = at;
        node->prev = at->prev;
        (at->prev ? at->prev->next : list->first) = node;
        at->prev = node;
    }
    ++list->count;
    // Because the cursor follows the new node, repeated inserts after it keep their order (1, 2,
    // 3), while repeated inserts before it come out reversed (3, 2, 1).
    list->current = node;
    return TVN_RC_OKAY;
}

}  // namespace

list_desc* list_create() {
    auto* list = static_cast<list_desc*>(memory_alloc(sizeof(list_desc), SRC_ID, __LINE__));
    if (list) {
        make_empty(list);
    }
    return list;
}

void list_destroy(list_desc* list) {
    SOFT_ASSERT(list != nullptr);
    if (!list) {
        return;
    }
    if (list->count != 0) {
        SOFT_ASSERT(list->first != nullptr);
        SOFT_ASSERT(list->last != nullptr);
    }
    // A list filled only by appends has a NULL cursor; that is a valid state
    // here, so the walk starts from the first node rather than the cursor.
    list_node* node = list->first;
    while (node) {
        // Freeing the node ends access to its link, so the link is saved first.
        list_node* next = node->next;
        memory_free(node);
        node = next;
    }
    memory_free(list);
}

u32 list_get_count(const list_desc* list) {
    return list->count;
}

void list_goto_first(list_desc* list) {
    list->current = list->first;
}

void list_goto_last(list_desc* list) {
    list->current = list->last;
}

int list_goto_next(list_desc* list) {
    // This test comes before the assertion so that an empty list, where both pointers are NULL,
    // simply reports its end. Only a NULL cursor in a filled list is asserted.
    if (list->current == list->last) {
        return 1;
    }
    SOFT_ASSERT(list->current != nullptr);
    if (!list->current) {
        return 1;
    }
    list->current = list->current->next;
    return 0;
}

int list_goto_previous(list_desc* list) {
    // As in list_goto_next, an empty list returns here without an assertion.
    if (list->current == list->first) {
        return 1;
    }
    SOFT_ASSERT(list->current != nullptr);
    if (!list->current) {
        return 1;
    }
    list->current = list->current->prev;
    return 0;
}

void* list_get_current_item(const list_desc* list) {
    SOFT_ASSERT(list->current != nullptr);
    return list->current ? list->current->item : nullptr;
}

list_node* list_get_current_node(const list_desc* list) {
    return list->current;
}

// The node must be NULL or belong to this list: later deletes through the cursor adjust this
// list's ends and count.
void list_set_current_node(list_desc* list, list_node* node) {
    list->current = node;
}

tvn_rc list_insert_before(list_desc* list, void* item) {
    return insert_at_cursor(list, item, false);
}

tvn_rc list_insert_after(list_desc* list, void* item) {
    return insert_at_cursor(list, item, true);
}

tvn_rc list_append(list_desc* list, void* item) {
    list_node* node = node_new(item);
    if (!node) {
        return TVN_RC_NO_MEMORY;
    }
    // In an empty list last is NULL, which is also the right prev for a first node.
    node->prev = list->last;
    if (list->last) {
        list->last->next = node;
    } else {
        list->first = node;
    }
    list->last = node;
    ++list->count;
    return TVN_RC_OKAY;
}

int list_delete_current(list_desc* list) {
    list_node* node = list->current;
    SOFT_ASSERT(node != nullptr);
    if (!node) {
        return 1;
    }
    int was_last = 0;
    // The cursor leaves the node before it is freed. With A, B, C, deleting B puts it on C and
    // returns 0; deleting C puts it on B and returns 1.
    if (node->next) {
        list->current = node->next;
    } else {
        list->current = node->prev;
        was_last = 1;
    }
    node_unlink_free(list, node);
    return was_last;
}

void list_delete_node(list_desc* list, list_node* node) {
    SOFT_ASSERT(node != nullptr);
    if (!node) {
        return;
    }
    // The cursor's own node takes the other path, since unlinking it directly would leave the
    // cursor on freed memory.
    if (node == list->current) {
        list_delete_current(list);
        return;
    }
    node_unlink_free(list, node);
}

int list_remove_item(list_desc* list, void* item) {
    if (list->count == 0) {
        return 0;
    }
    // The search moves the shared cursor: without a match it ends on the last node, and after a
    // deletion it stands where list_delete_current leaves it.
    list_goto_first(list);
    for (;;) {
        if (list->current->item == item) {
            list_delete_current(list);
            return 1;
        }
        if (list_goto_next(list) == 1) {
            return 0;
        }
    }
}

int list_delete_if(list_desc* list, void* argument, list_delete_func function) {
    list_node* node = list->first;
    while (node) {
        // Saved because the node may be freed below; the predicate itself must therefore not
        // delete the following node.
        list_node* next = node->next;
        if ((function(argument, node->item) & 0xFF) != 0) {
            list_delete_node(list, node);
        }
        node = next;
    }
    return 0;
}

int list_for_each(list_desc* list, list_visit_func function, void* argument, int level) {
    if (list->count == 0) {
        return 0;
    }
    int highest = 0;
    list_goto_first(list);
    for (;;) {
        // The narrowing changes large results: 200 becomes -56 and cannot raise the maximum, and
        // 0x105 counts as 5.
        int r = static_cast<i8>(function(list->current->item, argument));
        if (r > highest) {
            highest = r;
        }
        // With level 3 and results 1, 4, 2, the walk stops at the second node and returns 4; the
        // third is not visited.
        if (r > level) {
            break;
        }
        // The walk resumes from the shared cursor, so a visitor that moves it or deletes the
        // current node changes which nodes are visited.
        if (list_goto_next(list) == 1) {
            break;
        }
    }
    return highest;
}

tvn_rc list_sort(list_desc* list, list_compare_func compare_func) {
    SOFT_ASSERT(list != nullptr);
    SOFT_ASSERT(compare_func != nullptr);
    // With fewer than two items there is nothing to order, and the cursor stays where it was.
    if (!list || !compare_func || list->count < 2) {
        return TVN_RC_OKAY;
    }
    u32 array_len = list->count;
    // Allocated before any item moves, so running out of memory leaves the order intact.
    auto** array = static_cast<void**>(memory_alloc(sizeof(void*) * array_len, SRC_ID, __LINE__));
    if (!array) {
        return TVN_RC_NO_MEMORY;
    }
    u32 i = 0;
    for (list_node* node = list->first; node && i < array_len; node = node->next) {
        array[i++] = node->item;
    }
    SOFT_ASSERT(i == array_len);
    std::qsort(array, i, sizeof(void*), compare_func);
    u32 j = 0;
    for (list_node* node = list->first; node && j < i; node = node->next) {
        // Items move between nodes, so a node pointer kept from before the sort may now lead to a
        // different item.
        node->item = array[j++];
    }
    memory_free(array);
    list->current = list->last;
    return TVN_RC_OKAY;
}

int list_concat(list_desc* dest, list_desc* source) {
    if (source->count == 0) {
        make_empty(source);
        return 0;
    }
    // An empty dest has no last node to link to, so it takes over both ends.
    if (dest->count == 0) {
        dest->first = source->first;
        dest->last = source->last;
    } else {
        dest->last->next = source->first;
        source->first->prev = dest->last;
        dest->last = source->last;
    }
    dest->count += source->count;
    // Each node must have one owner; if source kept its pointers, destroying both lists would free
    // the nodes twice. For the same reason dest and source must be different lists.
    make_empty(source);
    return 0;
}

int list_concat_front(list_desc* dest, list_desc* source) {
    SOFT_ASSERT(source->count != 0);
    SOFT_ASSERT(dest->count != 0);
    if (source->count == 0) {
        make_empty(source);
        return 0;
    }
    // With nothing in dest, front and back are the same place, so list_concat does the work.
    if (dest->count == 0) {
        return list_concat(dest, source);
    }
    // Source keeps its own order: X, Y placed before A, B gives X, Y, A, B. The join is made while
    // dest->first still names the old head.
    source->last->next = dest->first;
    dest->first->prev = source->last;
    dest->first = source->first;
    dest->count += source->count;
    make_empty(source);
    return 0;
}
