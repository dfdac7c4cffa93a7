// Clock-synchronisation rounds (see clock_rounds.h).
#include "comm/clock_rounds.h"

#include <atomic>
#include <new>

#include "comm/clock_estimate.h"
#include "foundation/event.h"
#include "foundation/message_numbers.h"

// Runs the rounds of requests that keep partner clock estimates fresh. clock_rounds_start opens
// the first round, and clock_rounds_tick then visits the table's entries to repeat requests, time
// rounds out or open due ones. clock_rounds_note_sent stores the t1 of a request, and
// clock_rounds_handle_reply accepts a reply when it finds that t1, then feeds the sample to the
// estimation. A nonzero round_start marks a running round. When one closes with a sample,
// clock_rounds_choose_clock decides, schedules and swaps, after which entry->clksync points to the
// other record.
static const char SRC_ID[] = "clock_rounds.cpp r1";

namespace {

// Starts at 1 because a reset sets resync_tick and collect_tick to 0, which must not match the
// current tick.
std::atomic<u32> g_tick_count{1};
std::atomic<u32> g_sweep_rounds{0};
std::atomic<u32> g_jitter_low{ECLKSYNC_JITTER_LOW_DEFAULT};
std::atomic<u32> g_jitter_high{ECLKSYNC_JITTER_HIGH_DEFAULT};
// A plain struct without a lock of its own, so clock_rounds_init has to run before other threads
// use the rounds.
clock_rounds_hooks g_hooks{};

const char MODE_LETTERS[] = "BSL";
char mode_letter(u8 mode) { return mode <= 2 ? MODE_LETTERS[mode] : '?'; }

// The result is ignored: the round stays open, and the next tick asks again.
void send_request(partner_entry* entry) {
    if (g_hooks.send_request) g_hooks.send_request(entry, g_hooks.context);
}

void clear_sent(partner_entry* entry) {
    // 0 marks a free slot, so replies to requests sent earlier now count as unsolicited.
    for (auto& slot : entry->sent_t1) slot.store(0, std::memory_order_relaxed);
}

// Takes t1 from the entry's sent requests, once.
bool take_sent(partner_entry* entry, u64 t1) {
    // A t1 of 0 would match a free slot.
    if (t1 == 0) return false;
    for (auto& slot : entry->sent_t1) {
        u64 expected = t1;
        // Compare and clear are one atomic step, so a second copy of a reply finds nothing, even
        // if two threads bring them at once.
        if (slot.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return true;
    }
    return false;
}

void trace_round(const char* what, const partner_entry* entry, const clksync_desc* r) {
    if (!clock_sync_tracing()) return;
    clock_sync_trace(
        "%s e1: %s, mode: %c, flags: 0x%x, samples: %u, rtd: %u, rtd ci: %u, freq bias: %-.10g, freq bias ci: "
        "%-.10g\n",
        what, entry->name, mode_letter(r->mode), r->flags, r->sample_count, clock_sync_saturate_u32(r->rtd_mean),
        clock_sync_saturate_u32(r->rtd_ci), r->freq_bias, r->freq_bias_ci);
}

// A collecting round starts now with one request.
void begin_round(partner_entry* entry, u64 now, bool collecting) {
    clksync_desc* r = entry->clksync;
    r->round_start = now;
    // The flag is set but not cleared here; clock_rounds_schedule_resync clears it when the next
    // resync is set.
    if (collecting) r->flags |= ECLKSYNC_FLAG_COLLECTING;
    if (r->ready_event) event_reset(r->ready_event);
    send_request(entry);
}

// The local clock restarted under the record: its samples and its estimate are
// of a clock that no longer runs.
void restart_after_generation(partner_entry* entry, u64 now) {
    clksync_desc* r = entry->clksync;
    clock_sync_trace("Sync restart e1: %s\n", entry->name);
    clear_sent(entry);
    // Read before round_start is cleared, as it decides below whether a new round starts.
    bool running = r->round_start != 0;
    r->round_start = 0;
    // This also sets partner_table_id to 0, so the first reply with a nonzero id takes the
    // changed-id path of clock_rounds_handle_reply and fills it in.
    clock_rounds_reset_sync(entry);
    if (running || entry->useCount != 0) begin_round(entry, now, true);
}

}  // namespace

void clock_rounds_init(u32 jitter_low, u32 jitter_high, const clock_rounds_hooks* hooks) {
    u32 low = jitter_low != 0 ? jitter_low : ECLKSYNC_JITTER_LOW_DEFAULT;
    u32 high = jitter_high != 0 ? jitter_high : ECLKSYNC_JITTER_HIGH_DEFAULT;
    // Limits in the wrong order are both replaced: 500 and 300 give the two defaults, not a mix.
    if (low >= high) {
        low = ECLKSYNC_JITTER_LOW_DEFAULT;
        high = ECLKSYNC_JITTER_HIGH_DEFAULT;
    }
    g_jitter_low.store(low);
    g_jitter_high.store(high);
    g_tick_count.store(1);
    g_sweep_rounds.store(0);
    g_hooks = hooks ? *hooks : clock_rounds_hooks{};
}

u32 clock_rounds_get_tick_count() { return g_tick_count.load(); }
u32 clock_rounds_get_jitter_low() { return g_jitter_low.load(); }
u32 clock_rounds_get_jitter_high() { return g_jitter_high.load(); }

tvn_rc clock_rounds_alloc_history(clksync_desc* record) {
    if (record->other == nullptr) {
        auto* twin = new (std::nothrow) clksync_desc{};
        if (twin == nullptr) return TVN_RC_NO_MEMORY;
        // Made before the records are linked, so a failure leaves `other` null and a later call
        // can try again.
        twin->status = status_make(STATUS_LOCATION_MASTER).release();  // the twin's own, freed with it
        if (twin->status == nullptr) {
            delete twin;
            return TVN_RC_NO_MEMORY;
        }
        twin->other = record;
        record->other = twin;
    }
    // With a twin already there, the call allocates nothing and just clears both records' flags
    // and statistics.
    record->flags = 0;
    record->other->flags = 0;
    clock_estimate_reset_stats(record);
    clock_estimate_reset_stats(record->other);
    return TVN_RC_OKAY;
}

// round_start and the sent slots are left as they are; callers that end or restart a round handle
// those themselves.
void clock_rounds_reset_sync(partner_entry* entry) {
    clksync_desc* r = entry->clksync;
    r->flags &= static_cast<u8>(~(ECLKSYNC_FLAG_USABLE | ECLKSYNC_FLAG_NEW_SAMPLE | ECLKSYNC_FLAG_COLLECTING));
    r->mode = ECLKSYNC_MODE_BASIC;
    r->generation = clock_sync_get_generation();
    r->partner_table_id = 0;
    r->resync_period = 0;
    r->resync_tick = 0;
    r->collect_tick = 0;
    r->next_resync_time = 0;
    r->round_count = 0;
    if (r->ready_event) event_reset(r->ready_event);
    clock_estimate_reset_stats(r);
    // The twin is cleared as well, or clock_rounds_start could still find its old estimate usable
    // and hand it out.
    if (r->other) {
        r->other->flags &= static_cast<u8>(~(ECLKSYNC_FLAG_USABLE | ECLKSYNC_FLAG_NEW_SAMPLE | ECLKSYNC_FLAG_COLLECTING));
        r->other->mode = ECLKSYNC_MODE_BASIC;
        clock_estimate_reset_stats(r->other);
    }
    clock_sync_withdraw(&entry->published);
}

tvn_bool clock_rounds_round_ended(const clksync_desc* w) {
    // In these modes one accepted sample is enough to end the round.
    if (w->mode == ECLKSYNC_MODE_SHORT_POLLING || w->mode == ECLKSYNC_MODE_LOCKED) {
        return (w->flags & ECLKSYNC_FLAG_NEW_SAMPLE) != 0;
    }
    // A full history ends the round even if the intervals are still wide, as more samples would
    // just push out old ones.
    if (w->sample_count >= CLOCK_SYNC_HISTORY_SIZE) return bTRUE;
    // The sample count has to be tested too, because rtd_ci is 0 after a reset and stays 0 until
    // there are 15 samples.
    return w->sample_count >= CLOCK_ROUNDS_END_SAMPLES && w->rtd_ci <= CLOCK_ROUNDS_END_RTD_CI &&
           w->freq_bias_ci <= CLOCK_ESTIMATE_FREQ_CI_LOCK;
}

void clock_rounds_schedule_resync(partner_entry* entry) {
    clksync_desc* r = entry->clksync;
    const u32 tick = g_tick_count.load();
    // Short polling for a record without users is counted and given up at the limit; the reset
    // leaves resync_tick at 0, so no further round comes due.
    if (r->mode == ECLKSYNC_MODE_SHORT_POLLING && r->useCount == 0) {
        if (++r->round_count >= CLOCK_ROUNDS_SHORT_POLL_LIMIT) {
            clock_rounds_reset_sync(entry);
            clock_sync_trace("Short polling ended, sync disabled e1: %s\n", entry->name);
            return;
        }
    }
    u32 p = CLOCK_ROUNDS_QUICK_PERIOD;
    // -1 marks an outlier or a round without a sample: the next try comes after the quick period,
    // and resync_period keeps its value for later.
    if (r->jitter != -1) {
        if (r->sample_count == 0) {
            r->resync_period = CLOCK_ROUNDS_QUICK_PERIOD;
        } else {
            const clksync_desc* twin = r->other;
            bool long_range = r->mode != ECLKSYNC_MODE_SHORT_POLLING && twin != nullptr &&
                              twin->sample_count >= CLOCK_SYNC_USABLE_SAMPLES &&
                              twin->freq_bias_ci <= CLOCK_ESTIMATE_FREQ_CI_LOCK;
            // Long periods need a twin with a good frequency, since the prediction has to hold for
            // up to 14400 ticks instead of 600.
            const u32 lo = long_range ? 240 : 10;
            const u32 hi = long_range ? 14400 : 600;
            const float factor = long_range ? 2.0f : 1.5f;
            // Negating in unsigned arithmetic also works for the lowest i64, whose positive value
            // does not fit an i64.
            u64 magnitude = r->jitter < 0 ? 0 - static_cast<u64>(r->jitter) : static_cast<u64>(r->jitter);
            float period = static_cast<float>(r->resync_period);
            // Low jitter lengthens the period, high jitter shortens it, and between the limits it
            // stays. In the long range 240 doubles to 480 and 10000 stops at 14400; in the short
            // range 10 / 1.5 is cut to 6 and raised to 10.
            if (magnitude <= g_jitter_low.load()) {
                period *= factor;
            } else if (magnitude >= g_jitter_high.load()) {
                period /= factor;
            }
            u32 next = period >= static_cast<float>(hi) ? hi : static_cast<u32>(period);
            if (next < lo) next = lo;
            r->resync_period = next;
        }
        p = r->resync_period;
    }
    u64 now = clock_sync_now();
    // The low three bits of the time add 0 to 7 ticks, which spreads partners with equal periods:
    // tick 100, period 240 and bits 5 give 345.
    r->resync_tick = tick + p + static_cast<u32>(now & 7);
    // A tick counts as one second here, so 245 ticks ahead become 245000000 us.
    r->next_resync_time = now + static_cast<u64>(r->resync_tick - tick) * 1000000ull;
    if (r->flags & ECLKSYNC_FLAG_COLLECTING) {
        // Short polling adds to the history at a slower pace than it polls; in the other modes
        // each resync collects again.
        r->collect_tick = r->mode == ECLKSYNC_MODE_SHORT_POLLING ? tick + CLOCK_ROUNDS_SHORT_COLLECT_TICKS : r->resync_tick;
        r->flags &= static_cast<u8>(~ECLKSYNC_FLAG_COLLECTING);
    }
    clock_sync_trace("Sched resync e1: %s, period: %d, tick: %d\n", entry->name, static_cast<int>(r->resync_period),
                     static_cast<int>(r->resync_tick));
}

// The order matters: scheduling reads the mode and period just decided and compares with the old
// twin, and the swap then copies the new ticks to the next working record.
void clock_rounds_choose_clock(partner_entry* entry) {
    clock_estimate_decide(entry->clksync, entry->name, g_tick_count.load());
    clock_rounds_schedule_resync(entry);
    clock_estimate_swap(entry);
}

void clock_rounds_check_resync(partner_entry* entry) {
    clksync_desc* r = entry->clksync;
    if (r == nullptr || r->other == nullptr) return;
    u64 now = clock_sync_now();
    // Records that answer only (the E1 side) were never reset: generation 0.
    if (r->generation != 0 && r->generation != clock_sync_get_generation()) {
        restart_after_generation(entry, now);
        return;
    }
    const u32 tick = g_tick_count.load();
    if (r->round_start != 0) {
        if (clock_rounds_round_ended(r)) return;
        // Signed, so that a clock that stepped back gives a negative value and ends the round as a
        // time-out.
        i64 elapsed = static_cast<i64>(now - r->round_start);
        if (elapsed >= 0 && static_cast<u64>(elapsed) <= ECLKSYNC_ROUND_TIMEOUT_US) {
            send_request(entry);
            return;
        }
        trace_round("Sync timeout", entry, r);
        r->round_start = 0;
        // With no sample the estimate in use stays in place and a quick retry is set; with at
        // least one, the round is decided on what it has.
        if (!(r->flags & ECLKSYNC_FLAG_NEW_SAMPLE)) {
            r->jitter = -1;
            clock_rounds_schedule_resync(entry);
        } else {
            clock_rounds_choose_clock(entry);
        }
        return;
    }
    // A collecting tick of short polling that passed while a round ran is taken
    // at the next free tick; waiting for it to come round again would stop the
    // history for good.
    const bool collect_due = r->mode == ECLKSYNC_MODE_SHORT_POLLING
                                 ? r->collect_tick != 0 && static_cast<i32>(tick - r->collect_tick) >= 0
                                 : tick == r->collect_tick;
    // collect_tick is compared by signed difference, which holds when the counter wraps: tick 3
    // against 0xFFFFFFFE gives 5, so it is due.
    if (tick != r->resync_tick && !collect_due) return;
    clock_sync_trace("Resync start e1: %s\n", entry->name);
    // Basic mode gathers a fresh history in each round. The others keep theirs but must drop the
    // new-sample flag, or clock_rounds_round_ended would be true before a reply came.
    if (r->mode == ECLKSYNC_MODE_BASIC) {
        clock_estimate_reset_stats(r);
    } else {
        r->flags &= static_cast<u8>(~ECLKSYNC_FLAG_NEW_SAMPLE);
    }
    begin_round(entry, now, r->mode != ECLKSYNC_MODE_SHORT_POLLING || collect_due);
}

void clock_rounds_tick(partner_table* table) {
    // fetch_add returns the old value, so the + 1 counts the current tick.
    if (g_sweep_rounds.fetch_add(1) + 1 >= ECLKSYNC_SWEEP_ROUNDS) {
        g_sweep_rounds.store(0);
        partner_table_sweep(table);
    }
    std::lock_guard<std::recursive_mutex> guard(table->lock);
    // Raised before the walk, so the entries visited in it see the same new tick.
    g_tick_count.fetch_add(1);
    partner_table_for_each(table, [](partner_entry* e, void*) { clock_rounds_check_resync(e); }, nullptr);
}

tvn_rc clock_rounds_start(partner_table* table, const char* e1_name, u32 partner_table_id, partner_entry** out,
                          tvn_bool* wait, status_desc* status) {
    *out = nullptr;
    *wait = bFALSE;
    partner_hold hold;
    tvn_rc rc = partner_table_find_or_add(table, e1_name, bTRUE, &hold, status);
    if (rc != TVN_RC_OKAY) return rc;
    partner_entry* entry = hold.entry();
    *out = entry;
    if (entry->clksync == nullptr) {
        entry->clksync = clock_sync_create();
        if (entry->clksync == nullptr) {
            return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
        }
    }
    clksync_desc* w = entry->clksync;
    if (w->other == nullptr && clock_rounds_alloc_history(w) != TVN_RC_OKAY) {
        return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
    }
    // A new request for this partner gives short polling its full number of rounds again.
    if (w->mode == ECLKSYNC_MODE_SHORT_POLLING) w->round_count = 0;
    const u32 generation = clock_sync_get_generation();
    // Generation 0 marks a record that was not reset yet, so it does not count as a match.
    const bool same_generation = w->generation == generation && generation != 0;
    const bool same_partner = w->partner_table_id == partner_table_id;

    // Reuse of a usable estimate of the same two clocks.
    const clksync_desc* p = w->other;
    // The twin's own id and generation are checked too, as it may hold an estimate from before a
    // restart. The caller can use it without waiting.
    if (same_generation && same_partner && clock_sync_record_usable(p) && p->generation == generation &&
        p->partner_table_id == partner_table_id) {
        partner_table_use(entry);
        return TVN_RC_OKAY;
    }
    // Joining the round that runs for the same two clocks.
    if (w->round_start != 0 && same_generation && same_partner) {
        partner_table_use(entry);
        *wait = bTRUE;
        return TVN_RC_OKAY;
    }
    if (entry->useCount != 0 && same_generation && !same_partner) {
        // Running pairs use this estimate and the setup names another id: the
        // E1's replies carry its real id and reset the record if it changed.
        partner_table_use(entry);
        // No id is changed here and the running estimate stays; the caller waits just when nothing
        // usable is published yet.
        if (w->round_start == 0) begin_round(entry, clock_sync_now(), true);
        *wait = clock_sync_record_usable(p) ? bFALSE : bTRUE;
        return TVN_RC_OKAY;
    }
    if (w->ready_event == nullptr) {
        w->ready_event = event_create();
        if (w->ready_event == nullptr) return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
        // Both records share one event, so a waiter is woken whichever of them is the working one.
        w->other->ready_event = w->ready_event;
    }
    // Asked before the reset, so a refusal leaves the statistics and the use count as they were.
    if (g_hooks.open_request) {
        rc = g_hooks.open_request(entry, status, g_hooks.context);
        if (rc != TVN_RC_OKAY) return rc;
    }
    clock_rounds_reset_sync(entry);
    clear_sent(entry);
    partner_table_use(entry);
    // Set after the reset, which clears the id and the collecting flag.
    w->partner_table_id = partner_table_id;
    w->round_start = clock_sync_now();
    w->flags |= ECLKSYNC_FLAG_COLLECTING;
    *wait = bTRUE;
    // Given up before the burst, so that the pauses below do not hold up other users of the table.
    hold.release();

    clock_sync_trace("Sync start e1: %s\n", e1_name);
    // The entry is in use now, so no sweep frees it while the lock is free.
    for (u32 i = 0; i < CLOCK_ROUNDS_START_BURST; ++i) {
        if (i != 0 && g_hooks.pause_ms) g_hooks.pause_ms(CLOCK_ROUNDS_BURST_GAP_MS, g_hooks.context);
        std::lock_guard<std::recursive_mutex> guard(table->lock);
        // A failed send ends the burst but not the round: the start still succeeds, and the ticks
        // send the remaining requests.
        if (!g_hooks.send_request || g_hooks.send_request(entry, g_hooks.context) != TVN_RC_OKAY) break;
    }
    return TVN_RC_OKAY;
}

tvn_rc clock_rounds_release(partner_table* table, const char* e1_name) {
    partner_hold hold;
    // bFALSE looks the name up without adding it, so releasing an unknown partner is an error and
    // leaves no new entry.
    if (partner_table_find_or_add(table, e1_name, bFALSE, &hold, nullptr) != TVN_RC_OKAY || !hold) {
        return TVN_RC_ERROR;
    }
    return partner_table_unuse(hold.entry()) ? TVN_RC_OKAY : TVN_RC_ERROR;
}

void clock_rounds_note_sent(partner_entry* entry, u64 t1) {
    // The slots form a ring: once all are filled a new request replaces the oldest, whose reply is
    // then unsolicited.
    u32 slot = entry->sent_next.fetch_add(1, std::memory_order_relaxed) % PARTNER_TABLE_SENT_SLOTS;
    entry->sent_t1[slot].store(t1, std::memory_order_release);
}

clock_rounds_reply clock_rounds_handle_reply(partner_entry* entry, u32 partner_table_id, u64 t1, u64 t2, u64 t3,
                                             u64 t4) {
    clksync_desc* w = entry->clksync;
    if (w == nullptr || w->other == nullptr) return clock_rounds_reply::unsolicited;
    // The t1 is used up before the round is checked, so a reply that comes after the round cannot
    // be taken again in a later one.
    if (!take_sent(entry, t1)) return clock_rounds_reply::unsolicited;
    if (w->round_start == 0) return clock_rounds_reply::no_round;
    const u64 now = clock_sync_now();
    const u32 generation = clock_sync_get_generation();
    if (w->generation != generation) {
        // The request went out under a clock that has restarted since.
        restart_after_generation(entry, now);
        return clock_rounds_reply::outlier;
    }
    if (partner_table_id != w->partner_table_id) {
        // The E1 restarted (or its reference clock did): what was published
        // follows a clock that no longer runs. Start over on the new one, and
        // collect from this very sample on.
        u64 round_start = w->round_start;
        clock_rounds_reset_sync(entry);
        // Has to follow the reset, which sets the id to 0; otherwise the next reply would look
        // like another restart and throw this sample away.
        w->partner_table_id = partner_table_id;
        w->round_start = round_start;
        w->flags |= ECLKSYNC_FLAG_COLLECTING;
    }
    clock_estimate_outcome outcome = clock_estimate_add_sample(w, entry->name, t1, t2, t3, t4, now);
    if (outcome == clock_estimate_outcome::outlier_reschedule) clock_rounds_schedule_resync(entry);
    if (clock_rounds_round_ended(w)) {
        // Cleared before the swap, whose copy would otherwise carry an open round into the next
        // working record.
        w->round_start = 0;
        trace_round("Sync end", entry, w);
        clock_rounds_choose_clock(entry);
    }
    // First publication: the working record can serve before its round ends.
    clksync_desc* p = w->other;
    // After a swap `other` is the fresh copy of w and already usable, so this runs for a round
    // still in progress whose twin has nothing to offer.
    if (!clock_sync_record_usable(p) && clock_sync_record_usable(w)) {
        clock_estimate_copy_state(p, w);
        // A round this young has no trusted frequency, so the partner is taken to run at local
        // speed until the round is decided.
        p->ratio = 1.0;
        p->next_resync_time = now + CLOCK_ROUNDS_FIRST_HORIZON_US;
        clock_sync_publish(&entry->published, clock_sync_estimate_of(p));
        // Wakes those whom clock_rounds_start told to wait, after the snapshot is published.
        if (p->ready_event) event_set(p->ready_event);
    }
    return outcome == clock_estimate_outcome::used ? clock_rounds_reply::used : clock_rounds_reply::outlier;
}
