// Chained hash tables of u32 keys. Each entry holds one caller's value pointer;
// keys need not be unique (the newest entry of a key is found first, and the
// compare lookups tell equal keys apart by bytes inside the values). The table
// owns its entries, never the values, and has no lock: its owner's mutex guards
// every call, including a whole walk, whose callbacks must not re-enter the table.
#pragma once
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"

inline constexpr u32 HASH_TABLE_DEFAULT_SIZE = 111;

struct hash_entry {
    void* value;
    u32 key;
    hash_entry* next;
};

// Invariants: buckets has `size` heads (size != 0); count is the number of
// entries reachable from them; cursor is NULL or one of those entries.
struct hash_desc {
    u32 size;
    hash_entry** buckets;
    u32 count;
    hash_entry* cursor;
};

hash_desc* hash_table_create_default();
// NULL (nothing left allocated) when memory runs out or size is 0.
hash_desc* hash_table_create(u32 size);
// Frees the bucket array and the table; the caller has emptied it. NULL is ignored.
void hash_table_destroy_table(hash_desc* table);
// Frees every entry still held (not the values), then the table. NULL is ignored.
void hash_table_destroy(hash_desc* table);

// TVN_RC_NO_MEMORY (no message) when the entry cannot be made or table is NULL.
[[nodiscard]] tvn_rc hash_table_add(hash_desc* table, u32 key, void* value);
void* hash_table_find(hash_desc* table, u32 key);
// The first entry of the key whose value holds `length` bytes equal to `bytes`
// starting `offset` bytes after the value pointer; with bytes NULL, hash_table_find.
void* hash_table_find_compare(hash_desc* table, u32 key, const void* bytes, u32 offset, u32 length);
// Unlink and free the entry that the matching lookup finds; return its value.
void* hash_table_remove(hash_desc* table, u32 key);
void* hash_table_remove_compare(hash_desc* table, u32 key, const void* bytes, u32 offset, u32 length);
// The head entry of the lowest-numbered non-empty bucket, unlinked; NULL when empty.
void* hash_table_pop_any(hash_desc* table);

using hash_value_function = void (*)(void* value);
using hash_key_function = void (*)(u32 key);
// Bucket by bucket: key_function (when given) once with the key of the bucket's
// head, then function with each value of the bucket in chain order.
void hash_table_for_each(hash_desc* table, hash_value_function function, hash_key_function key_function);

// Non-zero low byte: remove the entry (its value is not freed).
using hash_predicate = int (*)(u32 key, void* value);
// Evaluates predicate exactly once for every entry and removes those it selects.
void hash_table_remove_if(hash_desc* table, hash_predicate predicate);
