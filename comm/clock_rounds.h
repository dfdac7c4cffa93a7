// Clock-synchronisation rounds: when an E2 gathers samples from its E1, when a
// round ends or times out, how far apart rounds are, and the cores of the
// start, the release and the reply handling that feed them. Sockets stay
// outside: requests leave through a hook, replies come in decoded.
//
// Guarantees:
// - A reply is used only when its t1 is the send time of a request this entry
//   sent under the present clock generation, once; only while a round runs.
// - A change of the partner's table id or of the local clock generation
//   withdraws the published estimate and restarts the round at once; an
//   elapsed time that reads negative counts as expired.
// - A start for an entry that running pairs use never resets their estimate on
//   the start's word alone: the E1's own replies decide.
// - Use counts never go below 0.
//
// All of it runs under the partner-table lock (the hold of the lookup).
#pragma once
#include "comm/clock_sync.h"
#include "comm/partner_table.h"
#include "foundation/basic_types.h"
#include "foundation/status.h"

inline constexpr u64 ECLKSYNC_ROUND_TIMEOUT_US = 60000000;
inline constexpr u32 ECLKSYNC_JITTER_LOW_DEFAULT = 5000;
inline constexpr u32 ECLKSYNC_JITTER_HIGH_DEFAULT = 15000;
inline constexpr u32 ECLKSYNC_SWEEP_ROUNDS = 14400;
inline constexpr u32 CLOCK_ROUNDS_END_SAMPLES = 24;
inline constexpr u64 CLOCK_ROUNDS_END_RTD_CI = 500;
inline constexpr u32 CLOCK_ROUNDS_QUICK_PERIOD = 10;
inline constexpr u32 CLOCK_ROUNDS_SHORT_COLLECT_TICKS = 450;
inline constexpr u32 CLOCK_ROUNDS_SHORT_POLL_LIMIT = 200;
inline constexpr u32 CLOCK_ROUNDS_START_BURST = 4;
inline constexpr u32 CLOCK_ROUNDS_BURST_GAP_MS = 10;
// The first estimate's resync horizon: the next round, plus a little.
inline constexpr u64 CLOCK_ROUNDS_FIRST_HORIZON_US = 10060000;

// What the rounds need of the exchange. Every hook is called without the
// partner-table lock when it may block, and with it otherwise (as noted).
struct clock_rounds_hooks {
    // Builds and queues one request towards the entry's partner (under the
    // lock); TVN_RC_OKAY when queued. The sender notes its t1 with
    // clock_rounds_note_sent as it stamps it.
    tvn_rc (*send_request)(partner_entry* entry, void* context);
    // Opens the working record's request connection for a new synchronisation
    // (under the lock). nullptr: no connection is needed.
    tvn_rc (*open_request)(partner_entry* entry, status_desc* status, void* context);
    // The gap between the start's first requests (without the lock).
    void (*pause_ms)(u32 ms, void* context);
    void* context;
};

// Thresholds (0 takes the default; low >= high takes both defaults), tick count
// 1, hooks as given (copied; nullptr for none).
void clock_rounds_init(u32 jitter_low, u32 jitter_high, const clock_rounds_hooks* hooks);
u32 clock_rounds_get_tick_count();
u32 clock_rounds_get_jitter_low();
u32 clock_rounds_get_jitter_high();

// Gives the entry's record its twin and resets the pair. TVN_RC_NO_MEMORY when
// the twin cannot be made.
[[nodiscard]] tvn_rc clock_rounds_alloc_history(clksync_desc* record);
// Resets the entry's working record and its twin for a new synchronisation
// (flags, mode, generation, id, schedule, statistics) and withdraws the
// published estimate; round_start, use counts and connections stay.
void clock_rounds_reset_sync(partner_entry* entry);

// Whether the working record has what its round needs.
tvn_bool clock_rounds_round_ended(const clksync_desc* working);
// Plans the working record's next round.
void clock_rounds_schedule_resync(partner_entry* entry);
// Decision, schedule and swap at the end of a round.
void clock_rounds_choose_clock(partner_entry* entry);
// The per-tick action on one entry.
void clock_rounds_check_resync(partner_entry* entry);
// One dispatcher round has passed: the tick count goes up, every entry is
// checked, and every ECLKSYNC_SWEEP_ROUNDS rounds the table is swept.
void clock_rounds_tick(partner_table* table);

// The start of a pair's synchronisation towards its E1 (E2 side): reuse of a
// usable estimate, joining a running round, or a new synchronisation with its
// first burst of requests. *entry is the E1's entry (for the release and the
// datagram paths); *wait tells whether the caller should wait for the entry's
// ready event (no usable estimate yet).
[[nodiscard]] tvn_rc clock_rounds_start(partner_table* table, const char* e1_name, u32 partner_table_id, partner_entry** entry,
                          tvn_bool* wait, status_desc* status);
// The end of a pair's use. TVN_RC_ERROR (and nothing lowered) when there was no
// start to release.
[[nodiscard]] tvn_rc clock_rounds_release(partner_table* table, const char* e1_name);

// The sender stamped t1 into a request of this entry (lock-free, any thread).
void clock_rounds_note_sent(partner_entry* entry, u64 t1);

enum class clock_rounds_reply {
    used,         // the sample went to the estimation
    outlier,      // the sample was refused by the estimation
    unsolicited,  // no request of this entry with that t1 in this generation
    no_round      // no round runs
};
// A decoded reply for the entry its source address found (caller holds the
// lock); t4 is its receipt time.
clock_rounds_reply clock_rounds_handle_reply(partner_entry* entry, u32 partner_table_id, u64 t1, u64 t2, u64 t3,
                                             u64 t4);
