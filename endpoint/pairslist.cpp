// The pairs list and the run table; see pairslist.h.
#include "endpoint/pairslist.h"

#include <cstring>
#include <new>

#include "endpoint/epdesc.h"
#include "engine/code.h"
#include "foundation/glist.h"
#include "foundation/mem.h"
#include "foundation/msgnums.h"
#include "foundation/mutex.h"
#include "foundation/myassert.h"

// Maintains a list of pairs and a table of held runs under one mutex that is locked and unlocked
// by hand. Pairs are added, found and removed by correlator, name and role; runs decide whether a
// sender's address may act on a run name or a descriptor. Once a function has taken the lock, each
// way out has to release it, except a successful lookup that hands the lock to its caller. Init
// comes first and term last, and a descriptor must be passed to pairslist_forget before it is
// freed, because entries keep bare pointers to it.
static const char SRC_ID[] = "pairslist.cpp r1";

namespace {

// The keys are copied when the pair is listed: the owning thread may go on
// writing its descriptor, while the walks read only the item under the lock.
struct pairslist_item {
    // The result of a lookup and the key for removal by owner; the walk itself never follows it.
    endpoint_desc* desc;  // not owned
    code_desc* code;      // not owned
    // Narrowed to u8 when compared, so role values have to fit in one byte.
    u32 role;
    u32 correlator;
    char name[CODE_NAME_SUFFIX_SIZE];
};

// Ties one run name to the two addresses that may act on it. The texts are copies, so the caller's
// buffers need not outlive the call that holds the run.
struct pairslist_run {
    const endpoint_desc* owner;  // not owned
    char run_name[ENDPOINT_RUN_NAME_SIZE];
    char console_address[ENDPOINT_TEXT_FIELD_SIZE];
    char partner_address[ENDPOINT_TEXT_FIELD_SIZE];
};

mutex_desc* g_lock = nullptr;
list_desc* g_pairs = nullptr;
list_desc* g_runs = nullptr;

// Term sets the pointers back to null, so later calls are turned away here, before they would lock
// a destroyed mutex.
bool pairslist_ready() { return g_lock != nullptr && g_pairs != nullptr && g_runs != nullptr; }

// Copies text when it fits with its NUL; a null text is empty.
bool pairslist_copy(char* dest, u32 size, const char* text) {
    if (text == nullptr) text = "";
    std::size_t length = std::strlen(text);
    // Refuses rather than truncates, since a shortened name or address could equal a different
    // one. A 16-byte field takes at most 15 characters.
    if (length >= size) return false;
    std::memcpy(dest, text, length + 1);
    return true;
}

// Treats a null text as empty on either side, so strcmp never receives a null pointer.
bool pairslist_text_equal(const char* a, const char* b) {
    return std::strcmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

// Compares the item's copied keys, not the descriptor's present values. A role of 0 in the item or
// in the request fits any role, while 1 and 2 do not fit each other.
bool pairslist_item_matches(const pairslist_item* item, u32 correlator, const char* name, u32 role) {
    return item->correlator == correlator &&
           code_roles_match(static_cast<u8>(item->role), static_cast<u8>(role)) == bTRUE &&
           pairslist_text_equal(item->name, name);
}

// Under the lock: the first matching item, the list's cursor on its node.
pairslist_item* pairslist_walk(u32 correlator, const char* name, u32 role) {
    if (tvn_list_get_count(g_pairs) == 0) return nullptr;
    // Each walk restarts at the front, so the oldest match wins when several items fit, as when
    // role 0 is asked for and both roles are listed.
    tvn_list_goto_first(g_pairs);
    do {
        auto* item = static_cast<pairslist_item*>(tvn_list_get_current_item(g_pairs));
        if (pairslist_item_matches(item, correlator, name, role)) return item;
    } while (tvn_list_goto_next(g_pairs) == 0);
    return nullptr;
}

// Frees the item when it belongs to owner, or unconditionally when owner is null. The result is 1
// for a freed item and 0 for a kept one.
int pairslist_free_pair(void* owner, void* item) {
    auto* pair = static_cast<pairslist_item*>(item);
    if (owner != nullptr && pair->desc != owner) return 0;
    mem_free(pair);
    return 1;
}

// The same rule for runs: null clears the table, as pairslist_term needs, while a descriptor
// selects just its own entries.
int pairslist_free_run(void* owner, void* item) {
    auto* run = static_cast<pairslist_run*>(item);
    if (owner != nullptr && run->owner != owner) return 0;
    mem_free(run);
    return 1;
}

}  // namespace

tvn_rc pairslist_init() {
    // A repeated call keeps the existing lists and their contents.
    if (pairslist_ready()) return TVN_RC_OKAY;
    g_lock = mutex_create();
    g_pairs = tvn_list_create();
    g_runs = tvn_list_create();
    if (pairslist_ready()) return TVN_RC_OKAY;
    // Reached when at least one of the three could not be made. All are undone together, so a
    // retry does not overwrite a pointer that is still in use.
    tvn_list_destroy(g_runs);
    tvn_list_destroy(g_pairs);
    mutex_destroy(g_lock);
    g_runs = nullptr;
    g_pairs = nullptr;
    g_lock = nullptr;
    return TVN_RC_NO_MEMORY;
}

void pairslist_term() {
    if (!pairslist_ready()) return;
    // Takes and releases the lock itself, so it runs before the lock is taken for the runs.
    pairslist_clear();
    mutex_lock(g_lock);
    tvn_list_delete_if(g_runs, nullptr, pairslist_free_run);
    tvn_list_destroy(g_runs);
    tvn_list_destroy(g_pairs);
    g_runs = nullptr;
    g_pairs = nullptr;
    // Unlocked before it is destroyed, while g_lock still points to it.
    mutex_unlock(g_lock);
    mutex_destroy(g_lock);
    g_lock = nullptr;
}

// Allocation and key copying come before the lock, so other threads wait only for the search and
// the append.
tvn_rc pairslist_add(endpoint_desc* desc, u32 role, status_desc* status) {
    MYASSERT(desc != nullptr);
    if (desc == nullptr || !pairslist_ready())
        return status_set(status, TVN_RC_ERROR, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
    auto* item = static_cast<pairslist_item*>(mem_alloc(sizeof(pairslist_item), SRC_ID, __LINE__));
    if (item == nullptr) return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    new (item) pairslist_item{};
    item->desc = desc;
    item->code = desc->code;
    item->role = role;
    item->correlator = desc->correlator;
    // name_suffix is at most CODE_NAME_SUFFIX_MAX characters and always ends in a NUL.
    if (desc->code != nullptr) pairslist_copy(item->name, sizeof item->name, desc->code->name_suffix);

    mutex_lock(g_lock);
    // Carries the result past the single unlock below; returning from inside the branches would
    // leave the mutex held.
    tvn_rc rc = TVN_RC_OKAY;
    // Keys that are already listed leave rc at okay, and the first item stays with the descriptor
    // it was given. The spare item was never linked, so it is simply freed.
    if (pairslist_walk(item->correlator, item->name, role) != nullptr) {
        mem_free(item);
    } else if (tvn_list_append(g_pairs, item) != TVN_RC_OKAY) {
        mem_free(item);
        rc = status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    }
    mutex_unlock(g_lock);
    return rc;
}

bool pairslist_remove(u32 correlator, const char* name, u32 role) {
    if (!pairslist_ready()) return false;
    mutex_lock(g_lock);
    pairslist_item* item = pairslist_walk(correlator, name, role);
    if (item != nullptr) {
        // Relies on the cursor still standing where pairslist_walk stopped, which holds because
        // the lock is kept across both calls.
        tvn_list_delete_current(g_pairs);
        mem_free(item);
    }
    mutex_unlock(g_lock);
    return item != nullptr;
}

endpoint_desc* pairslist_find_endpoint(u32 correlator, const char* name, u32 role, bool keep_lock) {
    if (!pairslist_ready()) return nullptr;
    mutex_lock(g_lock);
    pairslist_item* item = pairslist_walk(correlator, name, role);
    endpoint_desc* desc = item != nullptr ? item->desc : nullptr;
    // The lock survives only when a pair was found and keep_lock is set. With keep_lock and no
    // match it is released here, so a caller that gets null must not unlock again.
    if (desc == nullptr || !keep_lock) mutex_unlock(g_lock);
    return desc;
}

// A non-null result obliges the caller to call pairslist_unlock once it has finished with the
// descriptor.
endpoint_desc* pairslist_lookup_locked(u32 correlator, const char* name, u32 role) {
    return pairslist_find_endpoint(correlator, name, role, true);
}

void pairslist_unlock() {
    if (g_lock != nullptr) mutex_unlock(g_lock);
}

// Empties the pairs list but keeps the list object, so pairs can be added again afterwards.
void pairslist_clear() {
    if (!pairslist_ready()) return;
    mutex_lock(g_lock);
    tvn_list_delete_if(g_pairs, nullptr, pairslist_free_pair);
    mutex_unlock(g_lock);
}

// Checks and copies all three texts before the entry becomes visible, so a walk never meets a
// half-filled run. Entries are not compared with earlier ones, so one owner can hold several names
// or addresses.
tvn_rc pairslist_hold_run(const endpoint_desc* owner, const char* run_name, const char* console_address,
                          const char* partner_address, status_desc* status) {
    MYASSERT(owner != nullptr);
    if (owner == nullptr || !pairslist_ready())
        return status_set(status, TVN_RC_ERROR, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
    auto* run = static_cast<pairslist_run*>(mem_alloc(sizeof(pairslist_run), SRC_ID, __LINE__));
    if (run == nullptr) return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    new (run) pairslist_run{};
    run->owner = owner;
    // Evaluation stops at the first text that does not fit. The entry is not yet in the table, so
    // freeing it is the whole clean-up.
    if (!pairslist_copy(run->run_name, sizeof run->run_name, run_name) ||
        !pairslist_copy(run->console_address, sizeof run->console_address, console_address) ||
        !pairslist_copy(run->partner_address, sizeof run->partner_address, partner_address)) {
        mem_free(run);
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
    }
    mutex_lock(g_lock);
    tvn_rc append = tvn_list_append(g_runs, run);
    mutex_unlock(g_lock);
    // A failed append leaves the entry with this function, which has to free it.
    if (append != TVN_RC_OKAY) {
        mem_free(run);
        return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    }
    return TVN_RC_OKAY;
}

namespace {

// Under the lock: whether a held run passes the test.
template <class F>
bool pairslist_any_run(F test) {
    if (tvn_list_get_count(g_runs) == 0) return false;
    tvn_list_goto_first(g_runs);
    do {
        if (test(static_cast<const pairslist_run*>(tvn_list_get_current_item(g_runs)))) return true;
    } while (tvn_list_goto_next(g_runs) == 0);
    return false;
}

// Either address is enough, compared as exact text: two spellings of the same address do not
// match.
bool pairslist_run_admits(const pairslist_run* run, const char* sender_address) {
    return std::strcmp(run->console_address, sender_address) == 0 ||
           std::strcmp(run->partner_address, sender_address) == 0;
}

}  // namespace

bool pairslist_may_touch(const char* run_name, const char* sender_address) {
    // An empty sender is refused here because it would equal the empty address of a run held
    // without one.
    if (!pairslist_ready() || run_name == nullptr || sender_address == nullptr || sender_address[0] == '\0')
        return false;
    mutex_lock(g_lock);
    // The answer is stored first so that the unlock comes before the return. An unknown name and a
    // wrong address both end as false, with nothing to tell them apart.
    bool allowed = pairslist_any_run([&](const pairslist_run* run) {
        return std::strcmp(run->run_name, run_name) == 0 && pairslist_run_admits(run, sender_address);
    });
    mutex_unlock(g_lock);
    return allowed;
}

bool pairslist_may_touch_owner(const endpoint_desc* owner, const char* sender_address) {
    if (!pairslist_ready() || owner == nullptr || sender_address == nullptr || sender_address[0] == '\0')
        return false;
    mutex_lock(g_lock);
    // Compares the descriptor by address and does not read it. Any one of the owner's runs may
    // admit the sender, whatever its name.
    bool allowed = pairslist_any_run(
        [&](const pairslist_run* run) { return run->owner == owner && pairslist_run_admits(run, sender_address); });
    mutex_unlock(g_lock);
    return allowed;
}

void pairslist_forget(const endpoint_desc* owner) {
    // Without this test a null owner would reach the callbacks as the key that frees everything.
    if (!pairslist_ready() || owner == nullptr) return;
    void* key = const_cast<endpoint_desc*>(owner);
    // Waits for a thread that still holds the lock from a lookup, so once this returns no such
    // caller is using the descriptor.
    mutex_lock(g_lock);
    tvn_list_delete_if(g_pairs, key, pairslist_free_pair);
    tvn_list_delete_if(g_runs, key, pairslist_free_run);
    mutex_unlock(g_lock);
}
