// Correlator registry: a locked multimap from number to record, with a count of
// holds per record so that destruction waits for every thread that found it.
#include "comm/correlators.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "foundation/random.h"
#include "foundation/soft_assert.h"
#include "foundation/timer.h"

static const char SRC_ID[] = "correlators.cpp r1";

// number, owner and name are filled in before the record can be found and do not change
// afterwards, so the getters read them without a lock.
struct corr_desc {
    u32 number;
    void* owner;
    char name[CORRELATOR_NAME_SIZE];
    // Recursive, so a thread that holds the record can take a further hold without blocking
    // itself; it must then unlock once per hold.
    std::recursive_mutex lock;
    u8 locked;
    u32 holds;  // holds taken or being taken; guarded by the registry lock
};

namespace {

struct registry {
    std::mutex lock;
    std::condition_variable released;
    std::unordered_multimap<u32, corr_desc*> table;
    u32 counter = 0;
    correlators_owner_ops ops{};
};

// Guards the g_registry pointer, not the registry's contents, which have their own lock.
std::mutex g_init_lock;
registry* g_registry = nullptr;

// With counter at 0xFFFFFFFF the increment gives 0, so 1 is handed out.
u32 next_number(registry* r) {
    // Under the registry lock; 0 means "no correlator", so the wrap skips it.
    if (++r->counter == 0) r->counter = 1;
    return r->counter;
}

// The caller must hold the registry lock. A NULL name takes the first record under the number,
// whatever its name.
corr_desc* find_locked(registry* r, u32 number, const char* name) {
    auto range = r->table.equal_range(number);
    for (auto it = range.first; it != range.second; ++it) {
        corr_desc* c = it->second;
        if (name == nullptr || std::strcmp(c->name, name) == 0) return c;
    }
    return nullptr;
}

// The pointer is used after g_init_lock is released, so correlators_term must wait until no other
// thread is inside a registry call.
registry* get_registry() {
    std::lock_guard<std::mutex> guard(g_init_lock);
    return g_registry;
}

void release_owner(const registry* r, void* owner) {
    if (r->ops.release != nullptr) r->ops.release(owner);
}

}  // namespace

tvn_rc correlators_init(const correlators_owner_ops& ops) {
    std::lock_guard<std::mutex> guard(g_init_lock);
    if (g_registry != nullptr) return TVN_RC_OKAY;
    registry* r = new (std::nothrow) registry;
    if (r == nullptr) return TVN_RC_NO_MEMORY;
    r->ops = ops;
    // Without a generator the counter stays 0 and the first number drawn is 1.
    if (random_desc* random = random_create()) {
        random_seed(random, static_cast<i32>(timer_wall_seconds()));
        r->counter = static_cast<u32>(random_next(random));
        random_destroy(random);
    }
    g_registry = r;
    return TVN_RC_OKAY;
}

void correlators_term() {
    registry* r;
    {
        std::lock_guard<std::mutex> guard(g_init_lock);
        r = g_registry;
        // Unpublished before the records are freed, so calls that start later find no registry and
        // give 0, NULL or nothing.
        g_registry = nullptr;
    }
    if (r == nullptr) return;
    for (auto& entry : r->table) {
        release_owner(r, entry.second->owner);
        delete entry.second;
    }
    delete r;
}

u32 correlators_create(void* owner, u8 locked) { return correlators_create_full(0, owner, nullptr, locked); }

u32 correlators_create_named(void* owner, u32 number, const char* name, u8 locked) {
    return correlators_create_full(number, owner, name, locked);
}

u32 correlators_create_full(u32 number, void* owner, const char* name, u8 locked) {
    registry* r = get_registry();
    if (r == nullptr) return 0;
    if (name != nullptr && std::strlen(name) >= CORRELATOR_NAME_SIZE) {
        SOFT_ASSERT_SAYING(soft_assert_log("correlator name too long: %s", name) || !"ASSERT_FALSE", "myassert_log(\"correlator name too long: %s\", name) || !\"ASSERT_FALSE\"");
        return 0;
    }
    corr_desc* c = new (std::nothrow) corr_desc;
    if (c == nullptr) return 0;
    c->owner = owner;
    c->name[0] = '\0';
    if (name != nullptr) std::strcpy(c->name, name);
    c->locked = locked;
    c->holds = 0;
    // Locked before the record enters the table, so no finder can get in ahead of the creator.
    // holds needs no registry lock yet because no other thread can see the record.
    if (locked) {
        c->lock.lock();
        c->holds = 1;
    }
    {
        std::lock_guard<std::mutex> guard(r->lock);
        // A number given by the caller is taken as it is, without a check for records already
        // under it.
        c->number = number != 0 ? number : next_number(r);
        try {
            r->table.emplace(c->number, c);
        } catch (const std::bad_alloc&) {
            // A mutex must not be destroyed while it is locked.
            if (locked) c->lock.unlock();
            delete c;
            return 0;
        }
    }
    // Called without the registry lock, so the callback may use the registry. With locked set,
    // finders wait on the creator's hold until the owner knows its number.
    if (r->ops.numbered != nullptr) r->ops.numbered(owner, c->number);
    return c->number;
}

corr_desc* correlators_find(u32 number) {
    registry* r = get_registry();
    if (r == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(r->lock);
    return find_locked(r, number, nullptr);
}

corr_desc* correlators_find_named(u32 number, const char* name) {
    registry* r = get_registry();
    if (r == nullptr || name == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(r->lock);
    return find_locked(r, number, name);
}

corr_desc* correlators_find_and_lock(u32 number, const char* name) {
    registry* r = get_registry();
    if (r == nullptr) return nullptr;
    corr_desc* c;
    {
        std::lock_guard<std::mutex> guard(r->lock);
        c = find_locked(r, number, name);
        if (c == nullptr) return nullptr;
        // Counted before waiting for the record's lock, so correlators_destroy also waits for
        // threads still queued: one holder and one waiter make 2. The wait itself happens outside
        // the registry lock, which the holder needs in order to unlock.
        ++c->holds;
    }
    c->lock.lock();
    return c;
}

void correlators_lock(corr_desc* corr) {
    registry* r = get_registry();
    if (corr == nullptr || r == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(r->lock);
        ++corr->holds;
    }
    corr->lock.lock();
}

void correlators_unlock(corr_desc* corr) {
    registry* r = get_registry();
    if (corr == nullptr || r == nullptr) return;
    // The record's lock goes first: once holds reaches 0 and the registry lock is free,
    // correlators_destroy may delete the record, so nothing may touch it after that.
    corr->lock.unlock();
    std::lock_guard<std::mutex> guard(r->lock);
    SOFT_ASSERT(corr->holds > 0);
    if (corr->holds > 0) --corr->holds;
    r->released.notify_all();
}

void correlators_destroy(corr_desc* corr) {
    registry* r = get_registry();
    if (corr == nullptr || r == nullptr) return;
    {
        std::unique_lock<std::mutex> guard(r->lock);
        auto range = r->table.equal_range(corr->number);
        for (auto it = range.first; it != range.second; ++it) {
            // Compares pointers, since other records may carry the same number and must stay.
            if (it->second == corr) {
                r->table.erase(it);
                break;
            }
        }
        // The wait gives up the registry lock while it sleeps, which lets the remaining holders
        // get through correlators_unlock and wake it.
        r->released.wait(guard, [corr] { return corr->holds == 0; });
    }
    release_owner(r, corr->owner);
    delete corr;
}

u32 correlators_get_number(const corr_desc* corr) { return corr ? corr->number : 0; }
void* correlators_get_owner(const corr_desc* corr) { return corr ? corr->owner : nullptr; }

void correlators_set_counter(u32 value) {
    registry* r = get_registry();
    if (r == nullptr) return;
    std::lock_guard<std::mutex> guard(r->lock);
    r->counter = value;
}
