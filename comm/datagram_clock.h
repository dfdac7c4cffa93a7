// The one place where the datagram code reads the clock: the synchronised
// now, the clock generation, a partner's present time and the external time.
// Until clock synchronisation installs its source, no clock is selected: every
// reading is 0 (time 0 means "no time") and the generation is 0.
#pragma once
#include "foundation/basic_types.h"

struct comm_desc;

struct datagram_clock_source {
    u64 (*now_us)();                              // synchronised now, µs
    u32 (*generation)();                          // changes when the clock restarts
    u64 (*partner_time_us)(const comm_desc* comm);  // the partner's present time, 0 none
    u64 (*external_time_us)();                    // an external clock, 0 none
};

// Installs a source (copied); nullptr returns to "no clock selected".
void datagram_clock_install(const datagram_clock_source* source);
u64 datagram_clock_now();
u32 datagram_clock_generation();
// 0 when the connection has no partner entry or nothing is installed.
u64 datagram_clock_partner_time(const comm_desc* comm);
u64 datagram_clock_external_time();
// Whether the connection's recorded generation is stale (a selection of the own
// or the partner's clock that was made before the clock restarted).
bool datagram_clock_restarted(const comm_desc* comm);
