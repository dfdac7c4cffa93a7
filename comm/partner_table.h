// Partner table: the endpoints this process synchronises clocks with, by the
// partner's address text, each entry owning the partner's clksync_desc pair and
// the partner's published estimate.
//
// Guarantees:
// - One recursive lock guards the table, every entry and every record reached
//   through one; a lookup hands the lock back held inside a scoped hold, so every
//   path releases it. Only the published estimate is read without it.
// - The table id changes with every process start and every reference-clock
//   restart, also within the same second, so a partner always sees a restart.
// - Entries nobody uses are capped: past the cap the least recently answered
//   one without a queued send makes room. The sweep never frees an entry in use
//   or one that a queued send still names. Use counts never go below 0.
#pragma once
#include <atomic>
#include <mutex>

#include "comm/clock_sync.h"
#include "foundation/basic_types.h"
#include "foundation/status.h"

inline constexpr u32 PARTNER_TABLE_BUCKETS = 111;
inline constexpr u32 PARTNER_TABLE_NAME_SIZE = 80;  // the name and its NUL
inline constexpr u8 PARTNER_TABLE_FLAG_SWEEP_MARK = 0x01;
// Entries with no user (those an E1 keeps for the E2s that ask it) beyond which
// the least recently answered one is evicted: requests arrive from any source.
inline constexpr u32 PARTNER_TABLE_UNUSED_LIMIT = 1024;
// Request send times remembered per partner: a reply is taken only for one of them.
inline constexpr u32 PARTNER_TABLE_SENT_SLOTS = 16;
// Replies a source gets in one second: an E2 asks once a tick, four times at
// a start; anything beyond is a flood, which must not make this endpoint an
// amplifier towards whatever address the requests claim to come from.
inline constexpr u32 PARTNER_TABLE_REPLIES_PER_SECOND = 20;

struct partner_entry {
    u8 flags;
    u32 useCount;
    char name[PARTNER_TABLE_NAME_SIZE];
    clksync_desc* clksync;     // owned working record (its twin is the published one)
    u32 queued_sends;          // send items that name this entry; the sweep waits for them
    u64 last_answered;         // reference time of the latest request answered (eviction order)
    u64 reply_second;          // the second (reference time / 1e6) that replies_in_second counts
    u32 replies_in_second;
    u32 key;
    partner_entry* next;       // bucket chain
    // Send times of the latest requests, written by the sender as it stamps them
    // and taken once each by the reply handling (0 is an empty slot).
    std::atomic<u64> sent_t1[PARTNER_TABLE_SENT_SLOTS];
    std::atomic<u32> sent_next;
    clock_sync_published published;
};

struct partner_table {
    std::atomic<u32> id;       // sent to partners as this process's partner-table id
    std::recursive_mutex lock;
    partner_entry* buckets[PARTNER_TABLE_BUCKETS];
    u32 count;
    u32 unused_limit;
};

// A held lookup: the table lock and the entry found (or nullptr).
class partner_hold {
public:
    partner_hold() = default;
    partner_hold(const partner_hold&) = delete;
    partner_hold& operator=(const partner_hold&) = delete;
    partner_hold(partner_hold&& other) noexcept;
    partner_hold& operator=(partner_hold&& other) noexcept;
    ~partner_hold();
    partner_entry* entry() const { return entry_; }
    explicit operator bool() const { return entry_ != nullptr; }
    // Releases the lock early (clearing the sweep mark of an entry in use first).
    void release();

private:
    friend tvn_rc partner_table_find_or_add(partner_table*, const char*, tvn_bool, partner_hold*,
                                           status_desc*);
    partner_table* table_ = nullptr;
    partner_entry* entry_ = nullptr;
};

// The process's table: made once by the service start (TVN_RC_NO_MEMORY with
// message 101 when it cannot be), which also makes reference-clock restarts
// renew its id. Later calls keep the table.
[[nodiscard]] tvn_rc partner_table_init_global(status_desc* status);
partner_table* partner_table_get_global();

// A table with a fresh id; nullptr without memory.
partner_table* partner_table_create();
// Frees every entry and the table.
void partner_table_destroy(partner_table* table);
u32 partner_table_get_id(const partner_table* table);
// A new id, never 0 and never the one before.
void partner_table_renew_id(partner_table* table);

// Folds the name four bytes at a time, little-endian, h = (h * 2) ^ group.
u32 partner_table_hash_name(const char* name);

// Looks the name up; when absent and `create` is set, adds a zeroed entry. On
// TVN_RC_OKAY with an entry the hold keeps the table lock; on every other
// outcome the hold is empty and the lock free. A name that does not fit an
// entry (79 characters at most) or an empty one is TVN_RC_PROTOCOL_ERROR with
// message 124 and leaves the table untouched; out of memory TVN_RC_NO_MEMORY
// (message 101 when a status is given).
[[nodiscard]] tvn_rc partner_table_find_or_add(partner_table* table, const char* name, tvn_bool create,
                                 partner_hold* hold, status_desc* status);
// Destroys the entry's records (and their connections), then the entry. The
// entry must be unlinked already.
void partner_table_entry_free(partner_entry* entry);

// Use counts of an entry and its working record: raised together, lowered with
// a floor of 0 (a release without a start is an assertion record, not a wrap).
void partner_table_use(partner_entry* entry);
tvn_bool partner_table_unuse(partner_entry* entry);

// A send item naming the entry was queued / has been sent or dropped.
void partner_table_send_queued(partner_entry* entry);
void partner_table_send_done(partner_entry* entry);

// Whether one more reply to this entry's source fits the second of `now`
// (counted when it does).
tvn_bool partner_table_admit_reply(partner_entry* entry, u64 now);

// Frees every entry (a service that stops; nothing may hold one then).
void partner_table_clear(partner_table* table);

// The four-hourly sweep: marks entries nobody uses; frees those marked at the
// previous sweep that are still unused and have no queued send.
void partner_table_sweep(partner_table* table);
// Calls visit(entry, context) for every entry under the table lock; visit may
// not add or remove entries.
void partner_table_for_each(partner_table* table, void (*visit)(partner_entry*, void*), void* context);
u32 partner_table_count(partner_table* table);

// The estimate of a partner for the setup handlers: the published estimate
// evaluated now, with its state, uncertainty, error, round-trip mean and
// spread (each saturated to a reply's u32). 0 and state 0 without an estimate.
// Clears the sweep mark of an entry in use.
struct partner_table_estimate {
    u8 state;
    u32 uncertainty;
    u32 error;
    u32 rtd_mean;
    u32 rtd_ci;
    u32 partner_table_id;  // the partner's id the estimate follows
};
u64 partner_table_estimate_partner_time(partner_table* table, const char* name, partner_table_estimate* out);
