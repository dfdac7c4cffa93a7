// The common doubly linked list: a chain of nodes, each holding one caller's
// item pointer, with a single cursor (the current node) through which most
// operations work. The list owns its nodes, never the items. It has no lock:
// a list shared between threads is guarded by its owner's mutex for every
// operation, including a whole walk (the walk moves the shared cursor).
//
// Walking: when the count is not 0, list_goto_first, then read
// list_get_current_item and call list_goto_next until it returns 1.
// After list_delete_current the cursor already stands on the next node;
// a result of 1 means the deleted node was the last.
//
// Out of memory is the bare TVN_RC_NO_MEMORY (the caller sets the message);
// the list is then unchanged.
#pragma once
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"

struct list_node {
    list_node* prev;
    list_node* next;
    void* item;
};

// Invariants: first, last and count describe the chain exactly; first->prev
// and last->next are NULL; the cursor is NULL in an empty list and, after a
// cursor operation or an insert, a node of the list. Appending does not move
// the cursor, so a list filled only by appends has a NULL cursor until the
// caller goes to the first or the last node.
struct list_desc {
    list_node* first;
    list_node* last;
    list_node* current;
    u32 count;
};

// Predicate of list_delete_if: a non-zero low byte deletes the node.
using list_delete_func = int (*)(void* argument, void* item);
// Visitor of list_for_each: the result is taken as a signed 8-bit value.
using list_visit_func = int (*)(void* item, void* argument);
// qsort comparator: receives pointers to two item pointers.
using list_compare_func = int (*)(const void* a, const void* b);

list_desc* list_create();
void list_destroy(list_desc* list);
u32 list_get_count(const list_desc* list);

void list_goto_first(list_desc* list);
void list_goto_last(list_desc* list);
// 1 when the cursor is the last node (or NULL), the cursor staying; else 0 after moving.
int list_goto_next(list_desc* list);
// 1 when the cursor is the first node (or NULL), the cursor staying; else 0 after moving.
int list_goto_previous(list_desc* list);

void* list_get_current_item(const list_desc* list);
list_node* list_get_current_node(const list_desc* list);
void list_set_current_node(list_desc* list, list_node* node);

// A new node before / after the cursor (the only node of an empty list); it becomes the cursor.
[[nodiscard]] tvn_rc list_insert_before(list_desc* list, void* item);
[[nodiscard]] tvn_rc list_insert_after(list_desc* list, void* item);
// A new node after the last one; the cursor does not move.
[[nodiscard]] tvn_rc list_append(list_desc* list, void* item);

// Frees the cursor's node; the cursor moves to the node that followed it, or,
// when the deleted node was the last, to the one before it (NULL when the list
// became empty) and the result is 1.
int list_delete_current(list_desc* list);
// Deletes the given node; the cursor stays, unless it was that node (then as delete_current).
void list_delete_node(list_desc* list, list_node* node);
// Deletes the first node holding item (pointer equality) and returns 1; 0 when none does.
int list_remove_item(list_desc* list, void* item);
// Deletes every node for which function(argument, item) has a non-zero low byte; returns 0.
int list_delete_if(list_desc* list, void* argument, list_delete_func function);
// Visits from the first node; returns the highest result seen (from 0) and
// stops after a node whose result is above level. The cursor stays where the walk ended.
int list_for_each(list_desc* list, list_visit_func function, void* argument, int level);
// Sorts the items in place (the nodes keep their places; not stable); the cursor ends on the last node.
[[nodiscard]] tvn_rc list_sort(list_desc* list, list_compare_func compare_func);
// Moves source's nodes behind dest's; source becomes empty, dest's cursor does not move.
int list_concat(list_desc* dest, list_desc* source);
// Moves source's nodes in front of dest's; source becomes empty, dest's cursor does not move.
int list_concat_front(list_desc* dest, list_desc* source);
