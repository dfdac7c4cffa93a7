// Kernel objects of one process and their name registry (see kobject.h).
//
// Invariants: every registered object is in `names` under its key with
// refs >= 1; refs and registration change only under `registry_lock`, so a
// lookup never revives an object whose last handle is being closed.
#include "platform/kobject.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <unordered_map>

namespace {

// Provides waitable events and semaphores whose named instances are found through a table private
// to this source file, so its names are separate from those of other registries. A create function
// allocates, then publishes under the name if one is given; an open function finds the entry and
// counts one more handle; kobj_close undoes one handle and removes the entry with the last. Two
// levels of locking keep these apart: this mutex for table and handle counts, and a mutex in each
// object for its signal state.
std::mutex registry_lock;
std::unordered_map<std::string, kobj*>& names() {
    // Never destroyed: threads that outlive main may still close handles.
    static auto* table = new std::unordered_map<std::string, kobj*>();
    return *table;
}

// Waits on cv until ready() or the time-out; true when ready.
template <class Pred>
bool wait_until_ready(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                      u32 timeout_ms, Pred ready) {
    // Tested first because KOBJ_WAIT_FOREVER is a marker and not a duration in milliseconds.
    if (timeout_ms == KOBJ_WAIT_FOREVER) {
        cv.wait(lock, ready);
        return true;
    }
    // A poll (a script's stop check runs once per operation) needs no sleep.
    if (timeout_ms == 0) return ready();
    // The wait gives up the lock while asleep and holds it again on return, so the caller can act
    // on the state that ready() saw.
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
}

// State persists after a wait: one set() lets through current and later waiters alike until
// reset().
struct event_obj final : kobj {
    event_obj() : kobj(kobj_kind::event) {}
    kobj_wait wait(u32 timeout_ms) override {
        std::unique_lock<std::mutex> lock(m);
        return wait_until_ready(cv, lock, timeout_ms, [this] { return state; })
                   ? kobj_wait::signaled
                   : kobj_wait::timeout;
    }
    bool set() override {
        {
            // The change is made under the mutex so that it cannot slip between a waiter's test of
            // state and its going to sleep, which would lose the wake-up.
            std::lock_guard<std::mutex> lock(m);
            state = true;
        }
        cv.notify_all();  // manual reset: every waiter sees it
        return true;
    }
    bool reset() override {
        std::lock_guard<std::mutex> lock(m);
        state = false;
        return true;
    }
    std::mutex m;
    std::condition_variable cv;
    bool state = false;
};

// Holds a count between 0 and max. Waits take one from it and releases add to it, both under m.
struct semaphore_obj final : kobj {
    semaphore_obj(u32 initial, u32 maximum) : kobj(kobj_kind::semaphore), value(initial), max(maximum) {}
    kobj_wait wait(u32 timeout_ms) override {
        std::unique_lock<std::mutex> lock(m);
        if (!wait_until_ready(cv, lock, timeout_ms, [this] { return value > 0; }))
            return kobj_wait::timeout;
        // Test and decrement share one hold of the lock: with value 1 and two woken waiters, the
        // first takes it to 0 and the second goes on waiting.
        --value;
        return kobj_wait::signaled;
    }
    bool release(u32 n, u32* previous) override {
        {
            std::lock_guard<std::mutex> lock(m);
            // Stored before the limit test, so a refused release also reports the current count.
            if (previous) *previous = value;
            // Written as a subtraction to avoid overflow: with max 10 and value 8, n = 2 passes
            // and n = 3 is refused with nothing added.
            if (n > max - value) return false;
            value += n;
        }
        // A single count needs a single waiter; a larger release may serve several, and those left
        // without a count wait again.
        if (n == 1)
            cv.notify_one();
        else
            cv.notify_all();
        return true;
    }
    // A snapshot: other threads may change the count as soon as the lock is released.
    u32 count() override {
        std::lock_guard<std::mutex> lock(m);
        return value;
    }
    std::mutex m;
    std::condition_variable cv;
    u32 value;
    const u32 max;
};

// Shared tail of the create functions. fresh belongs to this function until it is handed out
// through *out; a null fresh means that the allocation failed.
kobj_rc create_named(const char* name, kobj* fresh, kobj** out) {
    *out = nullptr;
    if (!fresh) return kobj_rc::no_memory;
    if (name) {
        kobj_rc rc = kobj_register(name, fresh);
        if (rc != kobj_rc::ok) {
            delete fresh;
            return rc;
        }
    }
    *out = fresh;
    return kobj_rc::ok;
}

// Opening needs a name, unlike creation, where a null name gives an unnamed object.
kobj_rc open_named(const char* name, kobj_kind kind, kobj** out) {
    *out = nullptr;
    if (!name) return kobj_rc::bad_name;
    *out = kobj_lookup(name, kind);
    return *out ? kobj_rc::ok : kobj_rc::not_found;
}

}  // namespace

kobj* kobj_new_event() { return new (std::nothrow) event_obj(); }

// The table stores the bare pointer and adds no reference for itself, so a registered object lives
// only as long as its handles.
kobj_rc kobj_register(const std::string& key, kobj* obj) {
    try {
        std::lock_guard<std::mutex> lock(registry_lock);
        auto [it, inserted] = names().try_emplace(key, obj);
        // The name is taken, whichever kind holds it; obj stays with the caller.
        if (!inserted) return kobj_rc::exists;
        obj->key = key;
        obj->registered = true;
        return kobj_rc::ok;
    } catch (const std::bad_alloc&) {
        return kobj_rc::no_memory;
    }
}

kobj* kobj_lookup(const std::string& key, kobj_kind kind) {
    std::lock_guard<std::mutex> lock(registry_lock);
    auto it = names().find(key);
    // The kind must match because events and semaphores share the one table.
    if (it == names().end() || it->second->kind != kind) return nullptr;
    // Counted while the table is locked, so kobj_close on another thread either sees the extra
    // handle or has already removed the entry.
    ++it->second->refs;
    return it->second;
}

kobj_rc kobj_event_create(const char* name, kobj** out) {
    return create_named(name, kobj_new_event(), out);
}

kobj_rc kobj_event_open(const char* name, kobj** out) {
    return open_named(name, kobj_kind::event, out);
}

kobj_rc kobj_semaphore_create(const char* name, u32 initial, u32 maximum, kobj** out) {
    // Refusing this here establishes value <= max, on which the room calculation in release()
    // depends.
    if (initial > maximum) {
        *out = nullptr;
        return kobj_rc::failed;
    }
    return create_named(name, new (std::nothrow) semaphore_obj(initial, maximum), out);
}

kobj_rc kobj_semaphore_open(const char* name, kobj** out) {
    return open_named(name, kobj_kind::semaphore, out);
}

void kobj_close(kobj* obj) {
    if (!obj) return;
    {
        std::lock_guard<std::mutex> lock(registry_lock);
        // Other handles remain, so the object and its name stay.
        if (--obj->refs != 0) return;
        // Unnamed objects have no entry; the flag keeps them from erasing one under a key they do
        // not own.
        if (obj->registered) names().erase(obj->key);
    }
    // Runs after the lock is dropped, which keeps the destructor out of the registry's critical
    // section.
    delete obj;
}
