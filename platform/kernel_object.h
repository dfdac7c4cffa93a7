// Kernel objects of one process: manual-reset events and counting semaphores,
// unnamed or named. Named objects live in one process-wide registry that maps a
// name to a reference-counted object: creating a name that exists fails, opening
// a name that does not exist fails, and the name is freed with its last handle.
// Events and semaphores share one name space, as the system's kernel objects do,
// so a name held by one kind can be neither created nor opened as the other.
//
// The two events that cross processes (platform/process_event.h) are objects of this
// family too, registered under keys that no text name can spell.
#pragma once
#include <string>
#include "foundation/basic_types.h"

inline constexpr u32 KERNEL_OBJECT_WAIT_FOREVER = 0xFFFFFFFF;

enum class kernel_object_kind : u8 { event, semaphore };

enum class kernel_object_rc : u8 {
    ok,
    exists,      // create-new: the name is taken
    not_found,   // open-existing: no object of that name (or of another kind)
    bad_name,    // no name, or one over the caller's limit
    denied,      // the holder of a cross-process name belongs to another user
    no_memory,
    failed,      // the system refused (errno tells why)
};

enum class kernel_object_wait : u8 { signaled, timeout, failed };

// One object. Its reference count and registry key are guarded by the registry
// lock; the object's own state by its own lock.
struct kernel_object {
    explicit kernel_object(kernel_object_kind k) : kind(k) {}
    virtual ~kernel_object() = default;
    kernel_object(const kernel_object&) = delete;
    kernel_object& operator=(const kernel_object&) = delete;

    // Event: waits until set (the event stays set). Semaphore: takes one count.
    virtual kernel_object_wait wait(u32 timeout_ms) = 0;
    // Event operations; false when the object cannot do them.
    virtual bool set() { return false; }
    virtual bool reset() { return false; }
    // Semaphore: adds count; refused (false, nothing added) when the result would
    // pass the maximum. *previous receives the count before the call either way.
    virtual bool release(u32 count, u32* previous) { return false; }
    // Semaphore: the current count, read under the object's lock.
    virtual u32 count() { return 0; }

    const kernel_object_kind kind;
    // Registry bookkeeping, under the registry lock only.
    std::string key;
    bool registered = false;
    u32 refs = 1;
};

// name == nullptr makes an unnamed object.
kernel_object_rc kernel_object_event_create(const char* name, kernel_object** out);
kernel_object_rc kernel_object_event_open(const char* name, kernel_object** out);
kernel_object_rc kernel_object_semaphore_create(const char* name, u32 initial, u32 maximum, kernel_object** out);
kernel_object_rc kernel_object_semaphore_open(const char* name, kernel_object** out);
// Releases one handle; the last one frees the name and the object.
void kernel_object_close(kernel_object* obj);

// For the cross-process events: a plain unnamed event object (the caller owns it)
// and the registry under raw keys. kernel_object_register takes over `obj` (refs 1) when
// the key is free; kernel_object_lookup returns a new handle or nullptr.
kernel_object* kernel_object_new_event();
kernel_object_rc kernel_object_register(const std::string& key, kernel_object* obj);
kernel_object* kernel_object_lookup(const std::string& key, kernel_object_kind kind);
