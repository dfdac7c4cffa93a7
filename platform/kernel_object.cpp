// Kernel objects of one process and their name registry (see kernel_object.h).
//
// Invariants: every registered object is in `names` under its key with
// refs >= 1; refs and registration change only under `registry_lock`, so a
// lookup never revives an object whose last handle is being closed.
#include "platform/kernel_object.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <unordered_map>

namespace {

// Implements events and semaphores on a mutex and condition variable each, and shares named ones
// through a process-wide table. Creation builds the object first and then registers it if it has a
// name; opening looks the name up and adds a reference; closing drops one and deletes the object
// at zero. This lock guards the table and the reference counts, while waiting and signalling take
// only the object's own lock, so a blocked waiter does not hold up the registry.
std::mutex registry_lock;
std::unordered_map<std::string, kernel_object*>& names() {
    // Never destroyed: threads that outlive main may still close handles.
    static auto* table = new std::unordered_map<std::string, kernel_object*>();
    return *table;
}

// Waits on cv until ready() or the time-out; true when ready.
template <class Pred>
bool wait_until_ready(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                      u32 timeout_ms, Pred ready) {
    // The forever value is handled apart, as otherwise it would be taken for a finite wait of
    // about 49.7 days.
    if (timeout_ms == KERNEL_OBJECT_WAIT_FOREVER) {
        cv.wait(lock, ready);
        return true;
    }
    // A poll (a script's stop check runs once per operation) needs no sleep.
    if (timeout_ms == 0) return ready();
    // The predicate form rechecks ready() after spurious wake-ups and once more at the time-out,
    // so a state change at the last moment still counts.
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
}

// A manual-reset event: a wait reads state without changing it, so later waits succeed too until
// reset() is called.
struct event_obj final : kernel_object {
    event_obj() : kernel_object(kernel_object_kind::event) {}
    kernel_object_wait wait(u32 timeout_ms) override {
        std::unique_lock<std::mutex> lock(m);
        return wait_until_ready(cv, lock, timeout_ms, [this] { return state; })
                   ? kernel_object_wait::signaled
                   : kernel_object_wait::timeout;
    }
    bool set() override {
        {
            std::lock_guard<std::mutex> lock(m);
            state = true;
        }
        // Sent after the lock is released, so woken waiters need not queue behind this thread for
        // it. The caller must keep its handle until the call returns.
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

// A counting semaphore that keeps value <= max; creation checks the initial count and release()
// checks the additions.
struct semaphore_obj final : kernel_object {
    semaphore_obj(u32 initial, u32 maximum) : kernel_object(kernel_object_kind::semaphore), value(initial), max(maximum) {}
    kernel_object_wait wait(u32 timeout_ms) override {
        std::unique_lock<std::mutex> lock(m);
        if (!wait_until_ready(cv, lock, timeout_ms, [this] { return value > 0; }))
            return kernel_object_wait::timeout;
        // Still under the lock that was held for the value > 0 test, so two waiters cannot take
        // the same count and value cannot drop below zero.
        --value;
        return kernel_object_wait::signaled;
    }
    bool release(u32 n, u32* previous) override {
        {
            std::lock_guard<std::mutex> lock(m);
            if (previous) *previous = value;
            // Compares with the room left because value + n could wrap. With max 5 and value 3,
            // releasing 3 is refused since 3 > 2, and *previous has already received 3.
            if (n > max - value) return false;
            value += n;
        }
        // One new count can satisfy only one waiter; for several, the waiters all wake and those
        // that find value at 0 sleep again.
        if (n == 1)
            cv.notify_one();
        else
            cv.notify_all();
        return true;
    }
    u32 count() override {
        std::lock_guard<std::mutex> lock(m);
        return value;
    }
    std::mutex m;
    std::condition_variable cv;
    u32 value;
    const u32 max;
};

// Takes ownership of fresh, which may be null after a failed allocation. *out is cleared first, so
// the error returns leave it null.
kernel_object_rc create_named(const char* name, kernel_object* fresh, kernel_object** out) {
    *out = nullptr;
    if (!fresh) return kernel_object_rc::no_memory;
    if (name) {
        kernel_object_rc rc = kernel_object_register(name, fresh);
        if (rc != kernel_object_rc::ok) {
            delete fresh;
            return rc;
        }
    }
    *out = fresh;
    return kernel_object_rc::ok;
}

kernel_object_rc open_named(const char* name, kernel_object_kind kind, kernel_object** out) {
    *out = nullptr;
    if (!name) return kernel_object_rc::bad_name;
    *out = kernel_object_lookup(name, kind);
    return *out ? kernel_object_rc::ok : kernel_object_rc::not_found;
}

}  // namespace

kernel_object* kernel_object_new_event() { return new (std::nothrow) event_obj(); }

// Does not delete obj when the key is taken; the caller still owns it then.
kernel_object_rc kernel_object_register(const std::string& key, kernel_object* obj) {
    try {
        std::lock_guard<std::mutex> lock(registry_lock);
        auto [it, inserted] = names().try_emplace(key, obj);
        // try_emplace leaves an existing entry untouched, so the check and the insertion are one
        // step under the lock.
        if (!inserted) return kernel_object_rc::exists;
        obj->key = key;
        obj->registered = true;
        return kernel_object_rc::ok;
    } catch (const std::bad_alloc&) {
        return kernel_object_rc::no_memory;
    }
}

// An object of the other kind also gives nullptr, which the open functions report as not_found.
kernel_object* kernel_object_lookup(const std::string& key, kernel_object_kind kind) {
    std::lock_guard<std::mutex> lock(registry_lock);
    auto it = names().find(key);
    if (it == names().end() || it->second->kind != kind) return nullptr;
    // Raised before the lock is released, so a concurrent close cannot bring the count to zero
    // between finding the object and returning it. The new handle needs its own
    // kernel_object_close.
    ++it->second->refs;
    return it->second;
}

kernel_object_rc kernel_object_event_create(const char* name, kernel_object** out) {
    return create_named(name, kernel_object_new_event(), out);
}

kernel_object_rc kernel_object_event_open(const char* name, kernel_object** out) {
    return open_named(name, kernel_object_kind::event, out);
}

kernel_object_rc kernel_object_semaphore_create(const char* name, u32 initial, u32 maximum, kernel_object** out) {
    // Checked before construction, since release() relies on max - value not wrapping.
    if (initial > maximum) {
        *out = nullptr;
        return kernel_object_rc::failed;
    }
    return create_named(name, new (std::nothrow) semaphore_obj(initial, maximum), out);
}

kernel_object_rc kernel_object_semaphore_open(const char* name, kernel_object** out) {
    return open_named(name, kernel_object_kind::semaphore, out);
}

void kernel_object_close(kernel_object* obj) {
    if (!obj) return;
    {
        std::lock_guard<std::mutex> lock(registry_lock);
        if (--obj->refs != 0) return;
        // Erased under the same lock as the final decrement, so no lookup can find an object that
        // is about to be deleted.
        if (obj->registered) names().erase(obj->key);
    }
    // The object is out of reach of the registry by now, so deletion needs no lock. No thread may
    // still be waiting on it.
    delete obj;
}
