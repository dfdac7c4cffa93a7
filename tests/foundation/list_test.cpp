/*
 * Drives the doubly linked list and its cursor, mostly by spelling the list's contents as a string
 * and comparing it with the expected one. A table of operation sequences covers inserting, moving
 * and deleting, with the chain checked after each step. Separate tests cover deletion by
 * predicate, visiting, sorting, concatenation and destruction. Items point into a static text and
 * are never owned by a list, so destroying a list concerns its nodes only.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/list.h"

namespace {

// Items are the letters of one static text, so a list reads back as a string.
char g_items[] = "PQRSTUVW";
// The same letter gives the same address on each call, which lets removal and node lookup match
// items by pointer. A letter outside the text would give NULL.
void* item(char c) { return std::strchr(g_items, c); }
// The dash stands for a NULL item, so a missing cursor can be compared like a letter.
char name(void* p) { return p ? *static_cast<char*>(p) : '-'; }

std::string contents(const list_desc* list) {
    std::string s;
    for (const list_node* n = list->first; n; n = n->next) s += name(n->item);
    return s;
}

// The chain must agree with first, last and count in both directions.
void expect_consistent(const list_desc* list) {
    u32 forward = 0;
    const list_node* prev = nullptr;
    for (const list_node* n = list->first; n; n = n->next) {
        EXPECT_EQ(n->prev, prev);
        prev = n;
        ++forward;
    }
    // After the loop prev is the final node reached, or NULL for an empty chain, so this line also
    // requires last to be NULL when there are no nodes.
    EXPECT_EQ(prev, list->last);
    EXPECT_EQ(forward, list->count);
    if (list->count == 0) {
        EXPECT_EQ(list->first, nullptr);
        EXPECT_EQ(list->current, nullptr);
    }
}

enum class op { append, ins_before, ins_after, first, last, next, prev, del_current, remove, del_node };

struct step {
    op o;
    char arg;   // the item for inserts, removes and node deletes
    int result; // expected result for the operations that return one; -1 to ignore
};

struct cursor_case {
    const char* title;
    std::vector<step> steps;
    const char* expect_contents;
    char expect_cursor;  // '-' for a NULL cursor
};

// GoogleTest prints a parameter with this operator, so a failing case is reported by its title.
std::ostream& operator<<(std::ostream& os, const cursor_case& c) { return os << c.title; }

class ListCursor : public ::testing::TestWithParam<cursor_case> {};

TEST_P(ListCursor, SequenceEndsWithExpectedChainAndCursor) {
    const cursor_case& c = GetParam();
    list_desc* list = list_create();
    ASSERT_NE(list, nullptr);
    int i = 0;
    for (const step& s : c.steps) {
        // The index counts from 0, so "step 2" in a failure is the third entry of the sequence.
        SCOPED_TRACE("step " + std::to_string(i++));
        // Operations without a result leave r at -1, so a case that wrongly expects 0 or 1 from
        // one of them fails.
        int r = -1;
        switch (s.o) {
        case op::append: ASSERT_EQ(list_append(list, item(s.arg)), TVN_RC_OKAY); break;
        case op::ins_before: ASSERT_EQ(list_insert_before(list, item(s.arg)), TVN_RC_OKAY); break;
        case op::ins_after: ASSERT_EQ(list_insert_after(list, item(s.arg)), TVN_RC_OKAY); break;
        case op::first: list_goto_first(list); break;
        case op::last: list_goto_last(list); break;
        case op::next: r = list_goto_next(list); break;
        case op::prev: r = list_goto_previous(list); break;
        case op::del_current: r = list_delete_current(list); break;
        case op::remove: r = list_remove_item(list, item(s.arg)); break;
        // list_delete_node takes a node, not an item, so the node is searched for by hand. This
        // leaves the cursor where it was, which the cases about deleting other nodes depend on.
        case op::del_node: {
            list_node* n = list->first;
            while (n && n->item != item(s.arg)) n = n->next;
            ASSERT_NE(n, nullptr);
            list_delete_node(list, n);
            break;
        }
        }
        if (s.result >= 0) {
            EXPECT_EQ(r, s.result);
        }
        expect_consistent(list);
    }
    EXPECT_EQ(contents(list), c.expect_contents);
    EXPECT_EQ(list_get_count(list), std::strlen(c.expect_contents));
    EXPECT_EQ(name(list->current ? list->current->item : nullptr), c.expect_cursor);
    list_destroy(list);
}

// A move returns 0 when the cursor moved and 1 when it was already at the end or there was nothing
// to move to. Deleting the current node returns 1 if that node was the last, and removal by item
// returns 1 if the item was found. In the middle-last-only case the cursor stands on Q; deleting Q
// puts it on R with 0, deleting R puts it back on P with 1, and deleting P empties the list with
// 1.
const cursor_case kCursorCases[] = {
    {"new list: next reports the end, first leaves the cursor NULL",
     {{op::next, 0, 1}, {op::prev, 0, 1}, {op::first, 0, -1}}, "", '-'},
    {"insert P, Q after it, R before Q",
     {{op::ins_after, 'P', -1}, {op::ins_after, 'Q', -1}, {op::ins_before, 'R', -1}}, "PRQ", 'R'},
    {"insert before into an empty list gives the only node",
     {{op::ins_before, 'P', -1}, {op::ins_before, 'Q', -1}}, "QP", 'Q'},
    {"appends leave the cursor NULL",
     {{op::append, 'P', -1}, {op::append, 'Q', -1}}, "PQ", '-'},
    {"walk of appended nodes visits P then Q and stays on the last",
     {{op::append, 'P', -1}, {op::append, 'Q', -1}, {op::first, 0, -1},
      {op::next, 0, 0}, {op::next, 0, 1}, {op::next, 0, 1}}, "PQ", 'Q'},
    {"append after a cursor move does not move it",
     {{op::append, 'P', -1}, {op::first, 0, -1}, {op::append, 'Q', -1}}, "PQ", 'P'},
    {"previous stops at the first node",
     {{op::append, 'P', -1}, {op::append, 'Q', -1}, {op::last, 0, -1},
      {op::prev, 0, 0}, {op::prev, 0, 1}}, "PQ", 'P'},
    {"delete middle, then last, then only node",
     {{op::append, 'P', -1}, {op::append, 'Q', -1}, {op::append, 'R', -1},
      {op::first, 0, -1}, {op::next, 0, 0}, {op::del_current, 0, 0},
      {op::del_current, 0, 1}, {op::del_current, 0, 1}}, "", '-'},
    {"deleting the last node moves the cursor to the one before it",
     {{op::append, 'P', -1}, {op::append, 'Q', -1}, {op::append, 'R', -1},
      {op::last, 0, -1}, {op::del_current, 0, 1}}, "PQ", 'Q'},
    {"deleting another node keeps the cursor",
     {{op::append, 'P', -1}, {op::append, 'Q', -1}, {op::append, 'R', -1},
      {op::first, 0, -1}, {op::del_node, 'R', -1}, {op::del_node, 'Q', -1}}, "P", 'P'},
    {"deleting the cursor's node moves it like delete_current",
     {{op::append, 'P', -1}, {op::append, 'Q', -1}, {op::append, 'R', -1},
      {op::first, 0, -1}, {op::del_node, 'P', -1}}, "QR", 'Q'},
    {"remove finds the first holder and moves the cursor on",
     {{op::append, 'P', -1}, {op::append, 'Q', -1}, {op::append, 'R', -1},
      {op::remove, 'Q', 1}}, "PR", 'R'},
    {"remove of a missing item leaves the cursor on the last node",
     {{op::append, 'P', -1}, {op::append, 'Q', -1}, {op::remove, 'S', 0}}, "PQ", 'Q'},
    {"remove from an empty list", {{op::remove, 'P', 0}}, "", '-'},
};

INSTANTIATE_TEST_SUITE_P(Sequences, ListCursor, ::testing::ValuesIn(kCursorCases));

// A table of results lets a visitor or predicate be driven per item.
struct verdicts {
    // The result to give for items P, Q and R. The letters are added to seen in the order of the
    // calls, which shows both the order and where a walk stopped.
    int p, q, r;
    std::string seen;
};
int verdict_of(verdicts* v, void* it) {
    v->seen += name(it);
    switch (name(it)) {
    case 'P': return v->p;
    case 'Q': return v->q;
    default: return v->r;
    }
}
// The two callback types take their arguments in opposite order: the predicate gets its context
// first, the visitor gets the item first. Both lead to the same table lookup.
int delete_pred(void* arg, void* it) { return verdict_of(static_cast<verdicts*>(arg), it); }
int visit(void* it, void* arg) { return verdict_of(static_cast<verdicts*>(arg), it); }

// The caller destroys the list. Appending leaves the cursor NULL, so a test that needs a cursor
// sets it first. EXPECT is used because ASSERT cannot appear in a function that returns a value.
list_desc* make_pqr() {
    list_desc* list = list_create();
    for (char c : std::string("PQR")) EXPECT_EQ(list_append(list, item(c)), TVN_RC_OKAY);
    return list;
}

TEST(ListDeleteIf, VisitsEveryNodeAndDeletesOnLowByte) {
    list_desc* list = make_pqr();
    // 0x101 has low byte 1, so Q is deleted together with P.
    verdicts v{1, 0x100 | 1, 0x100, {}};  // R's result has a clear low byte: kept
    EXPECT_EQ(list_delete_if(list, &v, delete_pred), 0);
    EXPECT_EQ(v.seen, "PQR");
    EXPECT_EQ(contents(list), "R");
    expect_consistent(list);
    list_destroy(list);
}

// The cursor's node R is also the last one, so the cursor has to fall back to Q, as it does with
// list_delete_current.
TEST(ListDeleteIf, DeletingTheCursorNodeKeepsTheCursorValid) {
    list_desc* list = make_pqr();
    list_goto_last(list);
    verdicts v{0, 0, 1, {}};
    list_delete_if(list, &v, delete_pred);
    EXPECT_EQ(contents(list), "PQ");
    EXPECT_EQ(name(list_get_current_item(list)), 'Q');
    list_destroy(list);
}

// At level 3, P's result 1 lets the walk go on and Q's 5 ends it with the cursor on Q. At level 9
// nothing exceeds the level, so R is visited too, and the return value is still 5 although the
// last result was 2.
TEST(ListForEach, StopsAfterResultAboveLevelAndReturnsHighest) {
    struct {
        int level;
        const char* seen;
        char cursor;
    } cases[] = {{3, "PQ", 'Q'}, {9, "PQR", 'R'}};
    for (auto& c : cases) {
        list_desc* list = make_pqr();
        verdicts v{1, 5, 2, {}};
        EXPECT_EQ(list_for_each(list, visit, &v, c.level), 5);
        EXPECT_EQ(v.seen, c.seen);
        EXPECT_EQ(name(list_get_current_item(list)), c.cursor);
        list_destroy(list);
    }
}

TEST(ListForEach, ResultsAreSignedBytes) {
    list_desc* list = make_pqr();
    // 0x1FE is cut to 0xFE, which is -2. The highest of -1, -2 and 0 is R's 0, and that is what
    // the walk returns.
    verdicts v{0xFF, 0x1FE, 0, {}};  // -1 and -2 as signed bytes: never above level 0
    EXPECT_EQ(list_for_each(list, visit, &v, 0), 0);
    EXPECT_EQ(v.seen, "PQR");
    list_destroy(list);

    list_desc* empty = list_create();
    EXPECT_EQ(list_for_each(empty, visit, &v, 0), 0);
    list_destroy(empty);
}

int g_compare_calls;
// Like a qsort comparator, this receives the addresses of array elements. The elements are item
// pointers themselves, hence the extra dereference before the letter is read.
int compare_chars(const void* a, const void* b) {
    ++g_compare_calls;
    return name(*static_cast<void* const*>(a)) - name(*static_cast<void* const*>(b));
}

// Only the item pointers are rearranged, so a node address held by a caller stays in the list but
// may hold another item afterwards. Sorting also moves the cursor to the last node.
TEST(ListSort, SortsItemsInPlaceAndEndsOnLastNode) {
    list_desc* list = list_create();
    for (char c : std::string("RPTQS")) (void)list_append(list, item(c));
    list_node* first_node = list->first;
    EXPECT_EQ(list_sort(list, compare_chars), TVN_RC_OKAY);
    EXPECT_EQ(contents(list), "PQRST");
    EXPECT_EQ(list->first, first_node);  // nodes keep their places, items move
    EXPECT_EQ(name(list_get_current_item(list)), 'T');
    expect_consistent(list);
    list_destroy(list);
}

// With one node the sort returns early, and the cursor stays NULL where a real sort would put it
// on the last node.
TEST(ListSort, ShortListIsLeftWithoutComparing) {
    list_desc* list = list_create();
    EXPECT_EQ(list_append(list, item('P')), TVN_RC_OKAY);
    g_compare_calls = 0;
    EXPECT_EQ(list_sort(list, compare_chars), TVN_RC_OKAY);
    EXPECT_EQ(g_compare_calls, 0);
    EXPECT_EQ(list->current, nullptr);
    list_destroy(list);
}

struct concat_case {
    const char* dest;
    const char* source;
    bool front;
    const char* expect;
};

// Nodes change lists while the source object itself remains, empty and still to be destroyed by
// its owner. With front set, the source chain goes before the destination's in its own order: "PQ"
// and "RS" give "RSPQ".
TEST(ListConcat, MovesSourceChainAndEmptiesSource) {
    const concat_case cases[] = {
        {"PQ", "RS", false, "PQRS"}, {"PQ", "", false, "PQ"},   {"", "RS", false, "RS"},
        {"", "", false, ""},         {"PQ", "RS", true, "RSPQ"}, {"P", "R", true, "RP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dest) + (c.front ? " <- " : " + ") + c.source);
        list_desc* dest = list_create();
        list_desc* source = list_create();
        for (const char* p = c.dest; *p; ++p) (void)list_append(dest, item(*p));
        for (const char* p = c.source; *p; ++p) (void)list_append(source, item(*p));
        list_goto_first(dest);
        // For an empty destination this is NULL, and it must stay NULL even after the source's
        // nodes have arrived.
        list_node* cursor = dest->current;
        EXPECT_EQ(c.front ? list_concat_front(dest, source) : list_concat(dest, source), 0);
        EXPECT_EQ(contents(dest), c.expect);
        EXPECT_EQ(dest->current, cursor);
        expect_consistent(dest);
        EXPECT_EQ(source->count, 0u);
        EXPECT_EQ(source->first, nullptr);
        EXPECT_EQ(source->last, nullptr);
        EXPECT_EQ(source->current, nullptr);
        list_destroy(source);
        list_destroy(dest);
    }
}

TEST(ListDestroy, FreesAppendOnlyAndWalkedListsAlike) {
    // The sanitizer build reports a leaked node if destroy misses any.
    list_desc* appended = make_pqr();
    list_destroy(appended);
    list_desc* walked = make_pqr();
    // With the cursor on the last node, a destroy that started from the cursor would miss P and Q.
    list_goto_last(walked);
    list_destroy(walked);
}

}  // namespace
