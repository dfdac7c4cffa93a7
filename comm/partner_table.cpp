// Partner table (see partner_table.h).
//
// The id was once the start second; a restart within that second repeated it,
// and a partner then kept an estimate of a clock that no longer ran. It is now
// drawn at random (never 0, never the previous value): partners only compare it.
#include "comm/partner_table.h"

#include <sys/random.h>

#include <cstring>
#include <new>

#include "foundation/message_numbers.h"
#include "foundation/soft_assert.h"
#include "platform/clock.h"

// Keeps clock partners in a chained hash table under one recursive lock. A successful lookup
// returns with that lock still held inside a partner_hold, so the caller can work on the entry
// until the hold is released or destroyed. Entries leave by eviction on insert, by the sweep or by
// clearing the table, and are taken off their chain before they are freed. The table id is atomic
// and apart from the lock, so a clock restart can renew it without waiting for a holder.
static const char SRC_ID[] = "partner_table.cpp r1";

namespace {

std::atomic<partner_table*> g_table{nullptr};
// Serialises partner_table_init_global, so two starts at once cannot both create a table.
std::mutex g_init_lock;

u32 draw_id(u32 previous) {
    for (;;) {
        u32 value = 0;
        // GRND_NONBLOCK makes the call fail instead of waiting when the system has no entropy yet,
        // which leads to the counter below.
        if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
            // No entropy yet: the counter's nanoseconds differ between any two starts.
            u64 count = 0;
            clock_perf_counter(&count);
            // Folds the high half into the low one; multiplying by an odd number is one-to-one in
            // 32 bits, so different folded counts stay different.
            value = static_cast<u32>(count ^ (count >> 32)) * 2654435761u;
        }
        if (value != 0 && value != previous) return value;
        previous = value == 0 ? previous : value;
    }
}

void renew_global_id() {
    partner_table* table = g_table.load();
    if (table) partner_table_renew_id(table);
}

// The entry whose name matches, with its bytes and NUL; nullptr when absent.
partner_entry* find(partner_table* table, u32 key, const char* name, u32 length) {
    for (partner_entry* e = table->buckets[key % PARTNER_TABLE_BUCKETS]; e; e = e->next) {
        // length is at most 79, so length + 1 stays inside the 80-byte name. Comparing the NUL too
        // keeps "ab" from matching "abc".
        if (e->key == key && std::memcmp(e->name, name, length + 1) == 0) return e;
    }
    return nullptr;
}

// link addresses the pointer that leads to the entry, so a bucket head and an inner entry are
// removed the same way. The count falls only when the entry was found.
void unlink(partner_table* table, partner_entry* entry) {
    partner_entry** link = &table->buckets[entry->key % PARTNER_TABLE_BUCKETS];
    while (*link && *link != entry) link = &(*link)->next;
    if (*link) {
        *link = entry->next;
        --table->count;
    }
}

// Makes room for a new entry when the unused ones reached their limit: the
// least recently answered unused entry without a queued send goes.
void evict_if_full(partner_table* table) {
    u32 unused = 0;
    partner_entry* oldest = nullptr;
    for (partner_entry* head : table->buckets) {
        for (partner_entry* e = head; e; e = e->next) {
            if (e->useCount != 0) continue;
            ++unused;
            if (e->queued_sends == 0 && (!oldest || e->last_answered < oldest->last_answered)) oldest = e;
        }
    }
    // Unused entries with queued sends count towards the limit but cannot be chosen; if all are
    // like that, nothing goes and the table grows. Otherwise one leaves per insert: at 1024
    // unused, one goes and the new one restores 1024.
    if (unused < table->unused_limit || oldest == nullptr) return;
    unlink(table, oldest);
    partner_table_entry_free(oldest);
}

// An entry in use loses its mark, so after its last use it again needs one sweep to be marked and
// another to be freed.
void clear_mark_if_used(partner_entry* e) {
    if (e->useCount != 0) e->flags &= static_cast<u8>(~PARTNER_TABLE_FLAG_SWEEP_MARK);
}

}  // namespace

// The source is emptied so that only one hold unlocks the table.
partner_hold::partner_hold(partner_hold&& other) noexcept : table_(other.table_), entry_(other.entry_) {
    other.table_ = nullptr;
    other.entry_ = nullptr;
}

partner_hold& partner_hold::operator=(partner_hold&& other) noexcept {
    if (this != &other) {
        release();
        table_ = other.table_;
        entry_ = other.entry_;
        other.table_ = nullptr;
        other.entry_ = nullptr;
    }
    return *this;
}

partner_hold::~partner_hold() { release(); }

// Must run on the thread that made the lookup, because that thread owns the mutex. The mark is
// cleared before unlocking, since another thread may free the entry afterwards.
void partner_hold::release() {
    if (table_ == nullptr) return;
    if (entry_) clear_mark_if_used(entry_);
    table_->lock.unlock();
    table_ = nullptr;
    entry_ = nullptr;
}

tvn_rc partner_table_init_global(status_desc* status) {
    std::lock_guard<std::mutex> guard(g_init_lock);
    if (g_table.load() != nullptr) return TVN_RC_OKAY;
    partner_table* table = partner_table_create();
    if (table == nullptr) return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
    g_table.store(table);
    // Installed after the table is published, so the hook finds a table to renew.
    clock_sync_set_restart_hook(renew_global_id);
    return TVN_RC_OKAY;
}

partner_table* partner_table_get_global() { return g_table.load(); }

partner_table* partner_table_create() {
    auto* table = new (std::nothrow) partner_table{};
    SOFT_ASSERT_SAYING(table != nullptr, "partbl_desc != NULL");
    if (table == nullptr) return nullptr;
    table->id.store(draw_id(0));
    table->unused_limit = PARTNER_TABLE_UNUSED_LIMIT;
    return table;
}

void partner_table_clear(partner_table* table) {
    std::lock_guard<std::recursive_mutex> guard(table->lock);
    for (partner_entry*& head : table->buckets) {
        while (head) {
            partner_entry* e = head;
            // The head moves on first, because freeing the entry destroys its next pointer.
            head = e->next;
            partner_table_entry_free(e);
        }
    }
    table->count = 0;
}

void partner_table_destroy(partner_table* table) {
    SOFT_ASSERT_SAYING(table != nullptr, "partbl_desc != NULL");
    if (table == nullptr) return;
    // The clear drops the table lock on return, before delete destroys the mutex.
    partner_table_clear(table);
    delete table;
}

// Counts in fixed windows of one second of microsecond time: 5999999 is second 5, and 6000000 is
// second 6 and starts again from 0. The 20th reply in a second is admitted and the 21st refused;
// refusals are not counted.
tvn_bool partner_table_admit_reply(partner_entry* entry, u64 now) {
    const u64 second = now / 1000000ull;
    if (second != entry->reply_second) {
        entry->reply_second = second;
        entry->replies_in_second = 0;
    }
    if (entry->replies_in_second >= PARTNER_TABLE_REPLIES_PER_SECOND) return bFALSE;
    ++entry->replies_in_second;
    return bTRUE;
}

u32 partner_table_get_id(const partner_table* table) { return table->id.load(); }

void partner_table_renew_id(partner_table* table) { table->id.store(draw_id(table->id.load())); }

u32 partner_table_hash_name(const char* name) {
    u32 h = 0;
    std::size_t length = std::strlen(name);
    for (std::size_t i = 0; i < length; i += 4) {
        u32 group = 0;
        for (std::size_t j = 0; j < 4 && i + j < length; ++j) {
            // The cast to u8 stops bytes from 0x80 up being sign-extended over the rest of the
            // group. For "abcde" the groups are 0x64636261 and 0x65, so h ends as 0xC8C6C4C2 ^
            // 0x65 = 0xC8C6C4A7.
            group |= static_cast<u32>(static_cast<u8>(name[i + j])) << (8 * j);
        }
        h = (h * 2u) ^ group;
    }
    return h;
}

tvn_rc partner_table_find_or_add(partner_table* table, const char* name, tvn_bool create,
                                 partner_hold* hold, status_desc* status) {
    // Lets go of an earlier lookup first; overwriting the hold would lose its lock level and leave
    // the table locked.
    hold->release();
    // A null name gets the length of an oversized one, so both are refused by the same test.
    // strnlen reads at most 80 bytes, even without a NUL.
    std::size_t length = name ? strnlen(name, PARTNER_TABLE_NAME_SIZE) : PARTNER_TABLE_NAME_SIZE;
    if (length == 0 || length >= PARTNER_TABLE_NAME_SIZE) {
        // Names come from received datagrams: one that cannot be an entry's is
        // refused before the table is touched.
        if (status) status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, "");
        return TVN_RC_PROTOCOL_ERROR;
    }
    u32 key = partner_table_hash_name(name);
    std::unique_lock<std::recursive_mutex> guard(table->lock);
    partner_entry* e = find(table, key, name, static_cast<u32>(length));
    if (e == nullptr && create) {
        evict_if_full(table);
        e = new (std::nothrow) partner_entry{};
        if (e == nullptr) {
            guard.unlock();
            if (status) status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
            return TVN_RC_NO_MEMORY;
        }
        // The entry starts zeroed, so the NUL after the name is already there.
        std::memcpy(e->name, name, length);
        e->key = key;
        // Without a start time the new entry would look like the oldest and be the first choice at
        // the next eviction.
        e->last_answered = clock_sync_now();
        e->next = table->buckets[key % PARTNER_TABLE_BUCKETS];
        table->buckets[key % PARTNER_TABLE_BUCKETS] = e;
        ++table->count;
    }
    // Absence without create is also OKAY, so callers must test the hold as well as the return
    // code.
    if (e == nullptr) return TVN_RC_OKAY;
    guard.release();  // the hold keeps the table locked until it lets the entry go
    hold->table_ = table;
    hold->entry_ = e;
    return TVN_RC_OKAY;
}

void partner_table_entry_free(partner_entry* entry) {
    if (entry == nullptr) return;
    if (entry->clksync) {
        // Use counts belong to pairs that have ended by the time an entry goes.
        entry->clksync->useCount = 0;
        if (entry->clksync->other) entry->clksync->other->useCount = 0;
        clock_sync_destroy(entry->clksync);
    }
    delete entry;
}

void partner_table_use(partner_entry* entry) {
    ++entry->useCount;
    if (entry->clksync) ++entry->clksync->useCount;
    clear_mark_if_used(entry);
}

// The two counts are checked separately: one already at 0 is reported and gives false, while the
// other is still lowered.
tvn_bool partner_table_unuse(partner_entry* entry) {
    tvn_bool ok = bTRUE;
    clksync_desc* record = entry->clksync;
    if (record == nullptr || record->useCount == 0) {
        SOFT_ASSERT_SAYING((record != nullptr && record->useCount > 0) ||
                               soft_assert_log("e1: %s clksync_desc->useCount = %d\n", entry->name,
                                               record ? static_cast<int>(record->useCount) : -1),
                           "clksync_desc->useCount > 0");
        ok = bFALSE;
    } else {
        --record->useCount;
    }
    if (entry->useCount == 0) {
        SOFT_ASSERT_SAYING(entry->useCount > 0 || soft_assert_log("e1: %s partblEntry->useCount = %d\n",
                                                                  entry->name, 0),
                           "partblEntry->useCount > 0");
        ok = bFALSE;
    } else {
        --entry->useCount;
    }
    clear_mark_if_used(entry);
    return ok;
}

// While this count is above 0, neither eviction nor the sweep frees the entry, even with no user
// left.
void partner_table_send_queued(partner_entry* entry) { ++entry->queued_sends; }

void partner_table_send_done(partner_entry* entry) {
    if (entry->queued_sends > 0) --entry->queued_sends;
}

// An unused entry is marked on one pass and freed on the next. A marked one with queued sends
// keeps its mark and goes at the first later sweep that finds it still unused and its sends done.
void partner_table_sweep(partner_table* table) {
    std::lock_guard<std::recursive_mutex> guard(table->lock);
    for (partner_entry*& head : table->buckets) {
        partner_entry** link = &head;
        while (*link) {
            partner_entry* e = *link;
            if (e->useCount != 0) {
                e->flags &= static_cast<u8>(~PARTNER_TABLE_FLAG_SWEEP_MARK);
            } else if (!(e->flags & PARTNER_TABLE_FLAG_SWEEP_MARK)) {
                e->flags |= PARTNER_TABLE_FLAG_SWEEP_MARK;
            } else if (e->queued_sends == 0) {
                *link = e->next;
                --table->count;
                partner_table_entry_free(e);
                // link already points at the following entry, so advancing here would skip it.
                continue;
            }
            link = &e->next;
        }
    }
}

// The recursive lock lets visit call functions that lock the table again, such as
// partner_table_count. The chain is followed after visit returns, so the visited entry must still
// exist.
void partner_table_for_each(partner_table* table, void (*visit)(partner_entry*, void*), void* context) {
    std::lock_guard<std::recursive_mutex> guard(table->lock);
    for (partner_entry* head : table->buckets) {
        for (partner_entry* e = head; e; e = e->next) visit(e, context);
    }
}

u32 partner_table_count(partner_table* table) {
    std::lock_guard<std::recursive_mutex> guard(table->lock);
    return table->count;
}

u64 partner_table_estimate_partner_time(partner_table* table, const char* name, partner_table_estimate* out) {
    *out = partner_table_estimate{};
    if (table == nullptr || !clock_sync_is_active()) return 0;
    partner_hold hold;
    // Looks up without creating, so asking about an unknown partner adds no entry. The hold lasts
    // until return and keeps the entry from being freed meanwhile.
    if (partner_table_find_or_add(table, name, bFALSE, &hold, nullptr) != TVN_RC_OKAY || !hold) return 0;
    clock_sync_estimate e = clock_sync_read_published(&hold.entry()->published);
    u64 now = clock_sync_now();
    clock_sync_reading r = clock_sync_evaluate(e, now, clock_sync_get_generation());
    // out was zeroed at the start, so its state reads 0 on this and the earlier returns.
    if (r.state != CLOCK_SYNC_STATE_ESTIMATE) return 0;
    out->state = r.state;
    out->uncertainty = clock_sync_saturate_u32(r.uncertainty);
    out->error = clock_sync_saturate_u32(r.error);
    out->rtd_mean = clock_sync_saturate_u32(e.rtd_mean);
    out->rtd_ci = clock_sync_saturate_u32(e.rtd_ci);
    out->partner_table_id = e.partner_table_id;
    return r.partner_time;
}
