// Datagram sliding window: the send window and the receive window of the
// reliable datagram protocol. It stores datagram entries by sequence number,
// slides on an acknowledgement, grows and shrinks, and knows nothing of sockets.
//
// Guarantees: all sequence arithmetic is unsigned 32-bit and wraps; a sequence
// s lies in the window when (s - first) mod 2^32 < size, and an acknowledgement
// n is taken only when 0 < n - base <= last - base, so no number from the
// network can index past the slots. A slot says by its own flag whether it is
// occupied (flush entries and empty datagrams carry no data). The window frees
// the data of every entry it owns (ownership 1) when the entry is cleared.
//
// Invariants: 1 <= size <= capacity; first = base + 1; top = base + size;
// free_slots = size - (occupied slots among the first size).
#pragma once
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"

inline constexpr u32 COMMDG_FIRST_SEQUENCE = 100;
inline constexpr u32 COMMDGWN_INITIAL_CAPACITY = 30;
inline constexpr u32 COMMDGWN_INITIAL_SIZE = 4;
// A window of more entries than this is never allocated, whatever the script's
// window bytes and datagram size ask (an entry costs about 64 bytes).
inline constexpr u32 COMMDGWN_MAX_CAPACITY = 32768;
inline constexpr u32 COMMDGWN_HEADER_ROOM = 17;

// Ownership of an entry's data.
inline constexpr u8 COMMDGWN_OWN_COPY = 1;      // a private copy, freed with the entry
inline constexpr u8 COMMDGWN_OWN_UNCOPIED = 2;  // not kept: only the length counts (data is null)
inline constexpr u8 COMMDGWN_OWN_CALLER = 3;    // the caller's, living at least as long as the entry

struct commdgwn_entry {
    u32 header_length;
    u8* data;  // payload, or null (header-only, or not kept)
    u32 data_length;
    u32 sequence;
    u32 window_sequence;
    u8 header_bytes[COMMDGWN_HEADER_ROOM];
    u8 flags;
    u8 taken_mark;
    u8 ownership;
    u8 occupied;  // set in a slot of the window that holds an entry
};

struct commdgwn_desc {
    u32 capacity;
    u32 size;
    u32 free_slots;
    commdgwn_entry* entries;  // capacity entries, owned
    u32 iterator;
    u32 taken;
    u32 initial_sequence;
    u32 base;
    u32 first;
    u32 last;
    u32 top;
};

// Allocates 30 zeroed entries; size 4, base 100. TVN_RC_NO_MEMORY without a status.
[[nodiscard]] tvn_rc datagram_window_create(commdgwn_desc* window);
// Releases every entry and the array; a destroyed (or never created) window is left empty.
void datagram_window_destroy(commdgwn_desc* window);
// The window holds s when (s - first) mod 2^32 < size.
bool datagram_window_contains(const commdgwn_desc* window, u32 sequence);
// Stores the entry under its window_sequence when that lies in the window and
// its slot is free; then the window owns what the entry owns. Returns whether it
// stored: on false the caller still owns the entry's data.
bool datagram_window_insert(commdgwn_desc* window, const commdgwn_entry* entry);
// Acknowledgement of everything up to n: 1 when taken (released and slid), 2 when
// n is not in 0 < n - base <= last - base (nothing changes).
u32 datagram_window_acknowledge(commdgwn_desc* window, u32 n);
// Frees what an entry owns and zeroes it.
void datagram_window_clear_entry(commdgwn_entry* entry);
// The entry stored at index taken, if it is occupied; marks it taken, advances
// taken and sets last to its sequence. nullptr when that slot holds nothing.
const commdgwn_entry* datagram_window_take_next(commdgwn_desc* window);
// The occupied entry at index taken (the next to deliver), or nullptr.
commdgwn_entry* datagram_window_next_to_deliver(commdgwn_desc* window);
// Walks the occupied slots in order (the outstanding datagrams of a send window).
commdgwn_entry* datagram_window_first(commdgwn_desc* window);
commdgwn_entry* datagram_window_next(commdgwn_desc* window);
// Entries held (occupied slots).
u32 datagram_window_held(const commdgwn_desc* window);
// New size in entries, kept within 1 and COMMDGWN_MAX_CAPACITY and never below the
// highest occupied slot; grows the array when needed, copying every slot. When
// the array cannot be allocated nothing changes.
void datagram_window_resize(commdgwn_desc* window, u64 new_size);
// resize to ceil(window_bytes / datagram_size) (datagram_size 0 counts as 1).
void datagram_window_resize_for_size(commdgwn_desc* window, u32 window_bytes, u32 datagram_size);
