// Datagram sliding window: slots indexed by sequence - first, each with its own
// occupied flag, over an array that only grows. See datagram_window.h.
#include "comm/datagram_window.h"
#include <cstring>
#include "foundation/memory.h"

// Keeps datagram entries in an array whose slot 0 stands for the sequence just after base. An
// inserted entry stays in its slot, even once taken for delivery, until an acknowledgement
// reaching its sequence slides the array down and frees the data it owns. Inserting, taking and
// sliding all move last, which limits the acknowledgements accepted. There is no locking here, and
// returned entry pointers point into the array, so a slide, a resize that grows it or a destroy
// invalidates them.
static const char SRC_ID[] = "datagram_window.cpp r1";

static commdgwn_entry* allocate_entries(u32 count) {
    void* memory = memory_alloc(sizeof(commdgwn_entry) * count, SRC_ID, __LINE__);
    if (memory != nullptr) std::memset(memory, 0, sizeof(commdgwn_entry) * count);
    return static_cast<commdgwn_entry*>(memory);
}

tvn_rc datagram_window_create(commdgwn_desc* window) {
    std::memset(window, 0, sizeof *window);
    window->entries = allocate_entries(COMMDGWN_INITIAL_CAPACITY);
    if (window->entries == nullptr) return TVN_RC_NO_MEMORY;
    window->capacity = COMMDGWN_INITIAL_CAPACITY;
    window->size = COMMDGWN_INITIAL_SIZE;
    window->free_slots = COMMDGWN_INITIAL_SIZE;
    window->initial_sequence = COMMDG_FIRST_SEQUENCE;
    window->base = COMMDG_FIRST_SEQUENCE;
    // With last equal to base the window is empty and no acknowledgement passes. Sequences 101 to
    // 104 fit at first.
    window->first = COMMDG_FIRST_SEQUENCE + 1;
    window->last = COMMDG_FIRST_SEQUENCE;
    window->top = COMMDG_FIRST_SEQUENCE + COMMDGWN_INITIAL_SIZE;
    return TVN_RC_OKAY;
}

void datagram_window_clear_entry(commdgwn_entry* entry) {
    if (entry->ownership == COMMDGWN_OWN_COPY && entry->data != nullptr) memory_free(entry->data);
    std::memset(entry, 0, sizeof *entry);
}

void datagram_window_destroy(commdgwn_desc* window) {
    if (window->entries == nullptr) return;
    // Walks the whole capacity, not just size; the final zeroing makes a second call return at
    // once.
    for (u32 i = 0; i < window->capacity; ++i) datagram_window_clear_entry(&window->entries[i]);
    memory_free(window->entries);
    std::memset(window, 0, sizeof *window);
}

bool datagram_window_contains(const commdgwn_desc* window, u32 sequence) {
    // A sequence before first wraps to a huge value and fails the same test: with first 101 and
    // size 4, 104 gives 3 and fits, 105 gives 4 and 100 gives 4294967295, both refused.
    return window->entries != nullptr && sequence - window->first < window->size;
}

bool datagram_window_insert(commdgwn_desc* window, const commdgwn_entry* entry) {
    u32 s = entry->window_sequence;
    if (!datagram_window_contains(window, s)) return false;
    commdgwn_entry* slot = &window->entries[s - window->first];
    if (slot->occupied) return false;
    *slot = *entry;
    slot->occupied = 1;
    slot->taken_mark = 0;
    --window->free_slots;
    // Only the direct successor moves last. If 103 arrives before 102, last stays at 101 and then
    // becomes 102; 103 is counted when it is taken or the window slides.
    if (s == window->last + 1) window->last = s;
    return true;
}

static void count_free(commdgwn_desc* window) {
    u32 held = 0;
    for (u32 i = 0; i < window->size; ++i) held += window->entries[i].occupied;
    window->free_slots = window->size - held;
}

// Drops the entries up to n (which lies in the window) and moves the rest down.
static void slide(commdgwn_desc* window, u32 n) {
    u32 dropped = n - window->first + 1;
    for (u32 i = 0; i < dropped; ++i) datagram_window_clear_entry(&window->entries[i]);
    u32 kept = window->size - dropped;
    if (kept > 0)
        std::memmove(window->entries, window->entries + dropped, sizeof(commdgwn_entry) * kept);
    // The vacated tail still holds byte copies of moved entries, including their data pointers.
    // Zeroing without freeing leaves each buffer one owner.
    std::memset(window->entries + kept, 0, sizeof(commdgwn_entry) * dropped);
    window->taken = 0;
    window->iterator = 0;
    window->base = n;
    window->first = n + 1;
    window->last = n;
    window->top = n + window->size;
    // Recomputes last as the end of the unbroken run from slot 0, stopping at the first gap.
    for (u32 i = 0; i < kept && window->entries[i].occupied; ++i) {
        if (window->entries[i].window_sequence != window->last + 1) break;
        window->last = window->entries[i].window_sequence;
    }
    count_free(window);
}

u32 datagram_window_acknowledge(commdgwn_desc* window, u32 n) {
    if (window->entries == nullptr) return 2;
    u32 offset = n - window->base;
    // With base 100 and last 102, n = 102 gives 2 and is taken, while a repeated 100 gives 0 and
    // an old 99 wraps, so both are refused. The size test keeps slide within the slots.
    if (offset == 0 || offset > window->last - window->base || offset > window->size) return 2;
    slide(window, n);
    return 1;
}

commdgwn_entry* datagram_window_next_to_deliver(commdgwn_desc* window) {
    if (window->entries == nullptr || window->taken >= window->size) return nullptr;
    commdgwn_entry* entry = &window->entries[window->taken];
    // An empty slot holds back later entries until the gap is filled.
    return entry->occupied ? entry : nullptr;
}

const commdgwn_entry* datagram_window_take_next(commdgwn_desc* window) {
    commdgwn_entry* entry = datagram_window_next_to_deliver(window);
    if (entry == nullptr) return nullptr;
    entry->taken_mark = 1;
    ++window->taken;
    // This can move last backwards: with 101 to 103 held, taking 101 sets last to 101, so
    // acknowledging 102 is refused until it is taken too.
    window->last = entry->window_sequence;
    return entry;
}

static commdgwn_entry* occupied_from(commdgwn_desc* window, u32 index) {
    for (u32 i = index; i < window->size; ++i) {
        if (window->entries[i].occupied) {
            window->iterator = i;
            return &window->entries[i];
        }
    }
    // Parks the iterator at the end, so a further next call returns null.
    window->iterator = window->size;
    return nullptr;
}

commdgwn_entry* datagram_window_first(commdgwn_desc* window) {
    if (window->entries == nullptr) return nullptr;
    return occupied_from(window, 0);
}

commdgwn_entry* datagram_window_next(commdgwn_desc* window) {
    if (window->entries == nullptr || window->iterator >= window->size) return nullptr;
    return occupied_from(window, window->iterator + 1);
}

u32 datagram_window_held(const commdgwn_desc* window) { return window->size - window->free_slots; }

void datagram_window_resize(commdgwn_desc* window, u64 new_size) {
    // A sender asks again before every datagram; the size it asks is nearly
    // always the one in force, and nothing would change.
    if (window->entries == nullptr || new_size == window->size) return;
    // Never below the highest occupied slot: those entries would fall outside.
    u64 floor = 1;
    for (u32 i = window->size; i > 0; --i) {
        if (window->entries[i - 1].occupied) {
            floor = i;
            break;
        }
    }
    if (new_size < floor) new_size = floor;
    if (new_size > COMMDGWN_MAX_CAPACITY) new_size = COMMDGWN_MAX_CAPACITY;
    u32 size = static_cast<u32>(new_size);
    if (size > window->capacity) {
        commdgwn_entry* grown = allocate_entries(size);
        if (grown == nullptr) return;
        // The entries' data pointers move with the bytes, so only the old array is freed, not the
        // data.
        std::memcpy(grown, window->entries, sizeof(commdgwn_entry) * window->capacity);
        memory_free(window->entries);
        window->entries = grown;
        window->capacity = size;
    }
    if (size < window->size)  // what lies past the new size is empty (see floor)
        std::memset(window->entries + size, 0, sizeof(commdgwn_entry) * (window->size - size));
    window->size = size;
    window->top = window->base + size;
    if (window->iterator > size) window->iterator = size;
    if (window->taken > size) window->taken = size;
    count_free(window);
}

void datagram_window_resize_for_size(commdgwn_desc* window, u32 window_bytes, u32 datagram_size) {
    u64 unit = datagram_size == 0 ? 1 : datagram_size;
    // Rounds up in 64 bits so the sum cannot overflow: 10000 bytes at 1500 give 11499 / 1500 = 7
    // entries. Zero window bytes give 0, which the resize raises to at least 1.
    datagram_window_resize(window, (u64{window_bytes} + unit - 1) / unit);
}
