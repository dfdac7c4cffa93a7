// The clock-synchronisation service: one UDP socket on port 10115 in the
// datagram code's service mode, and three threads. The receiver (time-critical)
// takes each datagram with its receipt time, the kernel's receive stamp mapped
// onto the reference clock; the dispatcher answers requests and feeds replies
// to the estimation in rounds of one second, each round a tick of the rounds'
// schedule; the sender (time-critical) stamps each record's send time at the
// last moment and sends it. The setups of E2 start and release a pair's
// synchronisation towards its E1 here, and read its estimate.
//
// Guarantees:
// - Requests are keyed and answered by the datagram's own source address,
//   replies are taken only from the address the requests went to and only for
//   a t1 sent; a text inside a datagram never names a partner, and a
//   receiver address is bound only when it is a numeric address of this host.
//   Nothing is resolved on the service's threads.
// - Bounded: both queues are capped (a datagram or record beyond drops), a
//   source gets at most 20 replies a second, refused datagrams are logged once
//   per series and then counted once a minute, and a round lasts one second of
//   elapsed time however many datagrams arrive, so the ticks go on.
// - A service that could not bind its port is recorded (logged, and
//   clock_service_bound() is false); a synchronisation start then fails at
//   once instead of waiting for replies that cannot arrive.
#pragma once
#include "comm/comm.h"
#include "comm/contact.h"
#include "comm/datagram_clock.h"
#include "comm/partner_table.h"
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

inline constexpr u32 ECLKSYNC_ITEM_BUFFER_SIZE = 5000;
// Queued datagrams and records beyond which more are dropped: the dispatcher
// handles one in microseconds, so only a flood reaches it.
inline constexpr u32 CLOCK_SERVICE_QUEUE_LIMIT = 256;
// Partners nobody uses (the E2s an E1 answers) kept at once: each holds a
// socket and some 10 KiB, and requests come from any source, so fewer than the
// table's own cap; the least recently answered one makes room (and is made
// again at its next request).
inline constexpr u32 CLOCK_SERVICE_UNUSED_PARTNERS = 256;
inline constexpr u32 CLOCK_SERVICE_ROUND_MS = 1000;
inline constexpr u32 CLOCK_SERVICE_RETRY_MS = 10000;
// The receiver's wait per receive (the datagram wait limit of its socket).
inline constexpr u32 CLOCK_SERVICE_RECEIVE_WAIT_MS = 100000000;
// How long a setup waits for the first estimate.
inline constexpr u32 CLOCK_SERVICE_START_WAIT_MS = 30000;
// Refused datagrams are counted for this long before the count is logged.
inline constexpr u32 CLOCK_SERVICE_REFUSAL_PERIOD_MS = 60000;

struct clock_service_settings {
    u32 jitter_low;   // µs, 0 for the default
    u32 jitter_high;  // µs, 0 for the default
};

// Starts the service: the partner table, the reference clock, the rounds, the
// queues, the socket and the three threads, and installs the clock source of
// the datagram code. Only failures that leave no service (memory, threads)
// are returned; a port that cannot be bound is logged and recorded. A second
// call while the service runs changes nothing.
[[nodiscard]] tvn_rc clock_service_start(const clock_service_settings* settings, status_desc* status);
// Ends the threads and frees what the service made, the partner table's
// entries with it (tests; a process ends without it). Nothing may hold an
// entry then.
void clock_service_stop();
// The service runs and its socket is bound.
tvn_bool clock_service_bound();

// --- For the setups of E2 ------------------------------------------------

// Starts (or joins, or reuses) the synchronisation towards the E1 at
// e1_address (resolved here, on the caller's thread), with the partner-table
// id the E1 sent; contact is the control connection's, whose local address the
// requests leave from. Waits up to wait_ms for the first estimate when none
// is usable yet; the outcome of the wait does not change the result. On
// success *entry is the E1's entry, held for the pair until
// clock_service_sync_release. Without a bound service: TVN_RC_NOT_SUPPORTED
// (message 359) at once.
[[nodiscard]] tvn_rc clock_service_sync_start(const char* e1_address, u32 partner_table_id,
                                              const contact_desc* contact, u32 wait_ms, partner_entry** entry,
                                              status_desc* status);
// The end of a pair's use of its entry. TVN_RC_ERROR when it held none.
[[nodiscard]] tvn_rc clock_service_sync_release(partner_entry* entry);
// The entry's estimate now (0 and state 0 without one).
u64 clock_service_estimate(const partner_entry* entry, partner_table_estimate* out);
// The E1's own partner-table id (row 19 of its setup), 0 without a service.
u32 clock_service_partner_table_id();

// The clock source the service installs for the datagram code: the
// reference clock, its generation, and a connection's partner time read from
// the published estimate of the partner entry it carries.
const datagram_clock_source* clock_service_clock_source();

// --- Observation ----------------------------------------------------------

struct clock_service_counters {
    u64 requests_answered;   // replies queued
    u64 replies_taken;       // replies that reached the estimation
    u64 refused;             // datagrams refused at the door (malformed, signature, identity)
    u64 unsolicited;         // replies from an unknown source, for no t1 sent, or outside a round
    u64 over_rate;           // requests beyond a source's replies per second
    u64 queue_full;          // datagrams or records dropped because their queue was full
    u64 refusal_lines;       // log lines written about refused datagrams
};
clock_service_counters clock_service_get_counters();
// The period over which refused datagrams are counted (tests; 0 restores a minute).
void clock_service_set_refusal_period_ms(u32 ms);

// The receipt time of a datagram in reference time: the kernel's stamp
// (wall-clock ns) mapped through the wall-to-monotonic offset read at the
// receipt (wall_ns and count, read together right after `read`), when that
// lands between the wait's start and the read; otherwise the read itself (a
// wall-clock step, or no stamp).
u64 clock_service_receipt_time(u64 wait_start, u64 read, u64 stamp_wall_ns, u64 wall_ns, u64 count);
