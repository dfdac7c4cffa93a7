// The pairs list and the run table; see pairs_list.h.
#include "endpoint/pairs_list.h"

#include <cstring>
#include <new>

#include "endpoint/command_context.h"
#include "engine/interpreter.h"
#include "engine/script.h"
#include "foundation/list.h"
#include "foundation/memory.h"
#include "foundation/message_numbers.h"
#include "foundation/mutex.h"
#include "foundation/soft_assert.h"

// Keeps two process-wide lists behind one lock: pairs found by correlator, name and role, and held
// runs that say which sender addresses may act on a pair. Each entry is filled in before the lock
// is taken, then appended under it. Lookups walk a list with its built-in cursor, so even a read
// needs the lock. Init must succeed first, since every other entry point except the unlock tests
// readiness and otherwise refuses or does nothing. The lists own their entries but not the
// descriptors in them, so pairs_list_forget has to run before a descriptor is freed.
static const char SRC_ID[] = "pairs_list.cpp r1";

namespace {

// The keys are copied when the pair is listed: the owning thread may go on
// writing its descriptor, while the walks read only the item under the lock.
struct pairs_list_item {
    // Handed back by a lookup, and compared by address when an owner's entries are removed.
    endpoint_desc* desc;  // not owned
    code_desc* code;      // not owned
    u32 role;
    u32 correlator;
    // Stays an empty string when the descriptor has no script, because the item is
    // value-initialized first.
    char name[SCRIPT_NAME_SUFFIX_SIZE];
};

// One permission entry. An owner may have several, and a sender is admitted by a single entry that
// fits as a whole, never by parts of two.
struct pairs_list_run {
    const endpoint_desc* owner;  // not owned
    char run_name[ENDPOINT_RUN_NAME_SIZE];
    char console_address[ENDPOINT_TEXT_FIELD_SIZE];
    char partner_address[ENDPOINT_TEXT_FIELD_SIZE];
};

// Guards both lists and their cursors. It is created before the lists are used and destroyed after
// them.
mutex_desc* g_lock = nullptr;
list_desc* g_pairs = nullptr;
list_desc* g_runs = nullptr;

// True only when all three objects exist, so a half-made set counts as not ready. The pointers are
// read without the lock, so init has to finish before other threads call in.
bool pairs_list_ready() { return g_lock != nullptr && g_pairs != nullptr && g_runs != nullptr; }

// Copies text when it fits with its NUL; a null text is empty.
bool pairs_list_copy(char* dest, u32 size, const char* text) {
    if (text == nullptr) text = "";
    std::size_t length = std::strlen(text);
    // The NUL needs a byte too: with size 8, a text of 7 characters fits and one of 8 is refused,
    // leaving dest as it was.
    if (length >= size) return false;
    std::memcpy(dest, text, length + 1);
    return true;
}

// Null and empty compare equal, so a caller may pass a null name to find a pair that was listed
// without a script.
bool pairs_list_text_equal(const char* a, const char* b) {
    return std::strcmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

// All three keys must agree, though role 0 on either side is a wildcard: an item with role 2 is
// found by role 2 or 0, but not by 1.
bool pairs_list_item_matches(const pairs_list_item* item, u32 correlator, const char* name, u32 role) {
    return item->correlator == correlator &&
           script_roles_match(static_cast<u8>(item->role), static_cast<u8>(role)) == bTRUE &&
           pairs_list_text_equal(item->name, name);
}

// Under the lock: the first matching item, the list's cursor on its node.
pairs_list_item* pairs_list_walk(u32 correlator, const char* name, u32 role) {
    // The loop below reads the current item before it moves, so an empty list has to be turned
    // away here.
    if (list_get_count(g_pairs) == 0) return nullptr;
    list_goto_first(g_pairs);
    do {
        auto* item = static_cast<pairs_list_item*>(list_get_current_item(g_pairs));
        if (pairs_list_item_matches(item, correlator, name, role)) return item;
    } while (list_goto_next(g_pairs) == 0);
    return nullptr;
}

// Callback for list_delete_if. A null owner selects every pair; otherwise only that descriptor's
// pairs go. It returns 1 for an item it has freed and 0 for one that stays.
int pairs_list_free_pair(void* owner, void* item) {
    auto* pair = static_cast<pairs_list_item*>(item);
    if (owner != nullptr && pair->desc != owner) return 0;
    memory_free(pair);
    return 1;
}

// Works like pairs_list_free_pair, for the run table.
int pairs_list_free_run(void* owner, void* item) {
    auto* run = static_cast<pairs_list_run*>(item);
    if (owner != nullptr && run->owner != owner) return 0;
    memory_free(run);
    return 1;
}

}  // namespace

tvn_rc pairs_list_init() {
    if (!pairs_list_ready()) {
        g_lock = mutex_create();
        g_pairs = list_create();
        g_runs = list_create();
    }
    if (pairs_list_ready()) {
        // A run takes its pair off this list when it ends.
        interpreter_set_pair_remover(pairs_list_remove);
        return TVN_RC_OKAY;
    }
    // Whatever was created is given back and the pointers are cleared, so readiness stays false
    // and a later init starts from nothing.
    list_destroy(g_runs);
    list_destroy(g_pairs);
    mutex_destroy(g_lock);
    g_runs = nullptr;
    g_pairs = nullptr;
    g_lock = nullptr;
    return TVN_RC_NO_MEMORY;
}

void pairs_list_term() {
    if (!pairs_list_ready()) return;
    // Withdrawn before the tables go, so that the interpreter no longer holds a removal function
    // that works on them.
    interpreter_set_pair_remover(nullptr);
    pairs_list_clear();
    {
        // The inner scope ends the guard before mutex_destroy; otherwise the guard would unlock a
        // mutex that no longer exists.
        mutex_guard guard(g_lock);
        list_delete_if(g_runs, nullptr, pairs_list_free_run);
        list_destroy(g_runs);
        list_destroy(g_pairs);
        g_runs = nullptr;
        g_pairs = nullptr;
    }
    mutex_destroy(g_lock);
    g_lock = nullptr;
}

// The item is built outside the lock, which then covers just the duplicate check and the append.
// Both must happen in one hold, or two threads could list the same keys.
tvn_rc pairs_list_add(endpoint_desc* desc, u32 role, status_desc* status) {
    SOFT_ASSERT(desc != nullptr);
    if (desc == nullptr || !pairs_list_ready())
        return status_set(status, TVN_RC_ERROR, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
    auto* item = static_cast<pairs_list_item*>(memory_alloc(sizeof(pairs_list_item), SRC_ID, __LINE__));
    if (item == nullptr) return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    new (item) pairs_list_item{};
    item->desc = desc;
    item->code = desc->code;
    item->role = role;
    item->correlator = desc->correlator;
    // name_suffix is at most SCRIPT_NAME_SUFFIX_MAX characters and always ends in a NUL.
    if (desc->code != nullptr) pairs_list_copy(item->name, sizeof item->name, desc->code->name_suffix);

    mutex_guard guard(g_lock);
    // A duplicate is a success: the new item is dropped and the earlier one keeps its descriptor.
    // The wildcard applies here too, so a pair listed with role 0 also blocks a later add with
    // role 1 or 2 under the same correlator and name.
    if (pairs_list_walk(item->correlator, item->name, role) != nullptr) {
        memory_free(item);
    } else if (list_append(g_pairs, item) != TVN_RC_OKAY) {
        memory_free(item);
        return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    }
    return TVN_RC_OKAY;
}

bool pairs_list_remove(u32 correlator, const char* name, u32 role) {
    if (!pairs_list_ready()) return false;
    mutex_guard guard(g_lock);
    pairs_list_item* item = pairs_list_walk(correlator, name, role);
    if (item != nullptr) {
        // Deletes the node on which the walk left the cursor, so nothing may move the cursor
        // between the two calls. The node and the item are released separately.
        list_delete_current(g_pairs);
        memory_free(item);
    }
    return item != nullptr;
}

endpoint_desc* pairs_list_find_endpoint(u32 correlator, const char* name, u32 role, bool keep_lock) {
    if (!pairs_list_ready()) return nullptr;
    mutex_guard guard(g_lock);
    pairs_list_item* item = pairs_list_walk(correlator, name, role);
    endpoint_desc* desc = item != nullptr ? item->desc : nullptr;
    // Releasing the guard leaves the mutex locked past the return. A null result always comes back
    // unlocked, so the caller must unlock only after a non-null one.
    if (desc != nullptr && keep_lock) guard.release();  // the caller unlocks with pairs_list_unlock
    return desc;
}

endpoint_desc* pairs_list_lookup_locked(u32 correlator, const char* name, u32 role) {
    return pairs_list_find_endpoint(correlator, name, role, true);
}

void pairs_list_unlock() {
    if (g_lock != nullptr) mutex_unlock(g_lock);
}

void pairs_list_clear() {
    if (!pairs_list_ready()) return;
    mutex_guard guard(g_lock);
    list_delete_if(g_pairs, nullptr, pairs_list_free_pair);
}

// Appends without looking for duplicates: holding the same run twice makes two entries, and
// pairs_list_forget removes both.
tvn_rc pairs_list_hold_run(const endpoint_desc* owner, const char* run_name, const char* console_address,
                          const char* partner_address, status_desc* status) {
    SOFT_ASSERT(owner != nullptr);
    if (owner == nullptr || !pairs_list_ready())
        return status_set(status, TVN_RC_ERROR, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
    auto* run = static_cast<pairs_list_run*>(memory_alloc(sizeof(pairs_list_run), SRC_ID, __LINE__));
    if (run == nullptr) return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    new (run) pairs_list_run{};
    run->owner = owner;
    // A null text is stored as empty. If any of the three is too long, the whole entry is dropped
    // before the table is touched.
    if (!pairs_list_copy(run->run_name, sizeof run->run_name, run_name) ||
        !pairs_list_copy(run->console_address, sizeof run->console_address, console_address) ||
        !pairs_list_copy(run->partner_address, sizeof run->partner_address, partner_address)) {
        memory_free(run);
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
    }
    // Declared outside the scope so that the failure path can free the entry and set the status
    // after the lock is released.
    tvn_rc append = TVN_RC_OKAY;
    {
        mutex_guard guard(g_lock);
        append = list_append(g_runs, run);
    }
    if (append != TVN_RC_OKAY) {
        memory_free(run);
        return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    }
    return TVN_RC_OKAY;
}

namespace {

// Under the lock: whether a held run passes the test.
template <class F>
bool pairs_list_any_run(F test) {
    if (list_get_count(g_runs) == 0) return false;
    list_goto_first(g_runs);
    do {
        if (test(static_cast<const pairs_list_run*>(list_get_current_item(g_runs)))) return true;
    } while (list_goto_next(g_runs) == 0);
    return false;
}

// A stored empty address would equal an empty sender, which is why both callers turn an empty
// sender away first.
bool pairs_list_run_admits(const pairs_list_run* run, const char* sender_address) {
    return std::strcmp(run->console_address, sender_address) == 0 ||
           std::strcmp(run->partner_address, sender_address) == 0;
}

}  // namespace

bool pairs_list_may_touch(const char* run_name, const char* sender_address) {
    if (!pairs_list_ready() || run_name == nullptr || sender_address == nullptr || sender_address[0] == '\0')
        return false;
    mutex_guard guard(g_lock);
    return pairs_list_any_run([&](const pairs_list_run* run) {
        // Name and address must fit the same entry. If R1 is held for addresses A and B, and R2
        // for C and D, then C may touch R2 but not R1.
        return std::strcmp(run->run_name, run_name) == 0 && pairs_list_run_admits(run, sender_address);
    });
}

bool pairs_list_may_touch_owner(const endpoint_desc* owner, const char* sender_address) {
    if (!pairs_list_ready() || owner == nullptr || sender_address == nullptr || sender_address[0] == '\0')
        return false;
    mutex_guard guard(g_lock);
    return pairs_list_any_run(
        [&](const pairs_list_run* run) { return run->owner == owner && pairs_list_run_admits(run, sender_address); });
}

void pairs_list_forget(const endpoint_desc* owner) {
    // The null check matters: a null key tells the callbacks below to free every entry of every
    // owner.
    if (!pairs_list_ready() || owner == nullptr) return;
    // The list passes its key as a plain void pointer. The callbacks only compare it, so the
    // descriptor is not written.
    void* key = const_cast<endpoint_desc*>(owner);
    // One hold covers both deletions, so no other thread sees the owner gone from one table and
    // still in the other.
    mutex_guard guard(g_lock);
    list_delete_if(g_pairs, key, pairs_list_free_pair);
    list_delete_if(g_runs, key, pairs_list_free_run);
}
