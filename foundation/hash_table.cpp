// Chained hash tables of u32 keys (see hash.h). New entries go to the head of
// their bucket, so adding is constant-time and the newest of equal keys wins.
// The table allocates straight from the C heap, not the common allocator, and
// reports nothing itself: its owners turn a failed add into their own status.
#include "foundation/hash_table.h"

#include <cstdlib>
#include <cstring>

// Spreads entries over buckets by key modulo size and keeps each bucket as a singly linked chain.
// Lookups and removals by key share find_link, which returns the address of the pointer leading to
// the match, so unlink can splice out a head or an inner entry in the same way. Single removals go
// through unlink, which keeps count and cursor right; hash_table_destroy skips it because the
// whole table goes.
static const char SRC_ID[] = "hash_table.cpp r1";

namespace {

void* hash_alloc(std::size_t size) { return std::malloc(size); }
void hash_free(void* memory) {
    if (memory != nullptr) std::free(memory);
}

// With 111 buckets, keys 28 and 139 both land in bucket 28, so a chain can mix keys and every
// search has to compare the key as well.
hash_entry** bucket_of(hash_desc* table, u32 key) { return &table->buckets[key % table->size]; }

// NULL bytes match any entry, even one with a NULL value. Otherwise the value must be readable up
// to offset + length, since the table stores no value sizes.
bool value_matches(const hash_entry* entry, const void* bytes, u32 offset, u32 length) {
    if (bytes == nullptr) return true;
    if (entry->value == nullptr) return false;
    return std::memcmp(static_cast<const u8*>(entry->value) + offset, bytes, length) == 0;
}

// The link that points at the first entry of the key matching bytes, or NULL.
hash_entry** find_link(hash_desc* table, u32 key, const void* bytes, u32 offset, u32 length) {
    if (table == nullptr) return nullptr;
    for (hash_entry** link = bucket_of(table, key); *link != nullptr; link = &(*link)->next) {
        // The key is tested first, so the bytes of values stored under other keys are never read.
        if ((*link)->key == key && value_matches(*link, bytes, offset, length)) return link;
    }
    return nullptr;
}

void* unlink(hash_desc* table, hash_entry** link) {
    hash_entry* entry = *link;
    void* value = entry->value;
    *link = entry->next;
    // A cursor left on this entry would point at freed memory.
    if (table->cursor == entry) table->cursor = nullptr;
    hash_free(entry);
    table->count--;
    return value;
}

}  // namespace

hash_desc* hash_table_create_default() { return hash_table_create(HASH_TABLE_DEFAULT_SIZE); }

hash_desc* hash_table_create(u32 size) {
    // A table without buckets would divide by zero on its first key.
    if (size == 0) return nullptr;
    auto* table = static_cast<hash_desc*>(hash_alloc(sizeof(hash_desc)));
    if (table == nullptr) return nullptr;
    table->buckets = static_cast<hash_entry**>(hash_alloc(sizeof(hash_entry*) * size));
    if (table->buckets == nullptr) {
        hash_free(table);
        return nullptr;
    }
    // malloc does not clear memory, and each walk relies on NULL to end a chain.
    for (u32 i = 0; i < size; ++i) table->buckets[i] = nullptr;
    table->size = size;
    table->count = 0;
    table->cursor = nullptr;
    return table;
}

void hash_table_destroy_table(hash_desc* table) {
    if (table == nullptr) return;
    hash_free(table->buckets);
    hash_free(table);
}

void hash_table_destroy(hash_desc* table) {
    if (table == nullptr) return;
    for (u32 i = 0; i < table->size; ++i) {
        hash_entry* entry = table->buckets[i];
        while (entry != nullptr) {
            // The link is read before the entry that holds it is freed.
            hash_entry* next = entry->next;
            hash_free(entry);
            entry = next;
        }
        table->buckets[i] = nullptr;
    }
    hash_table_destroy_table(table);
}

// Equal keys are not looked for: a second add hides the older entry until the newer one is
// removed.
tvn_rc hash_table_add(hash_desc* table, u32 key, void* value) {
    if (table == nullptr) return TVN_RC_NO_MEMORY;
    // The entry is allocated before the bucket is touched, so a failed add leaves the table as it
    // was.
    auto* entry = static_cast<hash_entry*>(hash_alloc(sizeof(hash_entry)));
    if (entry == nullptr) return TVN_RC_NO_MEMORY;
    hash_entry** head = bucket_of(table, key);
    entry->value = value;
    entry->key = key;
    entry->next = *head;
    *head = entry;
    table->count++;
    return TVN_RC_OKAY;
}

void* hash_table_find(hash_desc* table, u32 key) { return hash_table_find_compare(table, key, nullptr, 0, 0); }

void* hash_table_find_compare(hash_desc* table, u32 key, const void* bytes, u32 offset, u32 length) {
    hash_entry** link = find_link(table, key, bytes, offset, length);
    return link != nullptr ? (*link)->value : nullptr;
}

void* hash_table_remove(hash_desc* table, u32 key) { return hash_table_remove_compare(table, key, nullptr, 0, 0); }

void* hash_table_remove_compare(hash_desc* table, u32 key, const void* bytes, u32 offset, u32 length) {
    hash_entry** link = find_link(table, key, bytes, offset, length);
    return link != nullptr ? unlink(table, link) : nullptr;
}

// Repeated calls drain the table, each scanning again from bucket 0; the NULL that ends such a
// loop is ambiguous if NULL values were stored.
void* hash_table_pop_any(hash_desc* table) {
    if (table == nullptr || table->count == 0) return nullptr;
    for (u32 i = 0; i < table->size; ++i) {
        if (table->buckets[i] != nullptr) return unlink(table, &table->buckets[i]);
    }
    return nullptr;
}

void hash_table_for_each(hash_desc* table, hash_value_function function, hash_key_function key_function) {
    if (table == nullptr || table->count == 0) return;
    for (u32 i = 0; i < table->size; ++i) {
        hash_entry* entry = table->buckets[i];
        if (entry == nullptr) continue;
        // Other keys in the chain are not reported: after adding 28 and then 139 to 111 buckets,
        // only 139 is passed.
        if (key_function != nullptr) key_function(entry->key);
        // The next link is read after the callback returns, so the callback must not remove the
        // entry.
        for (; entry != nullptr; entry = entry->next) {
            if (function != nullptr) function(entry->value);
        }
    }
}

void hash_table_remove_if(hash_desc* table, hash_predicate predicate) {
    if (table == nullptr || table->count == 0 || predicate == nullptr) return;
    for (u32 i = 0; i < table->size; ++i) {
        hash_entry** link = &table->buckets[i];
        while (*link != nullptr) {
            // Only the low byte counts: 0x101 removes the entry, 0x100 keeps it.
            if ((predicate((*link)->key, (*link)->value) & 0xFF) != 0) {
                // After the unlink, link already leads to the following entry; advancing here as
                // well would skip one.
                unlink(table, link);
            } else {
                link = &(*link)->next;
            }
        }
    }
}
