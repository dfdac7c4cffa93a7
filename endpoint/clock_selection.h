// The clock selection of a setup: which synchronised clock a pair's datagram
// times come from, what E1 tells E2 about its clock, E2's start of the
// synchronisation towards E1 and the estimate in its answer, and the clock
// fields that a pair's test connection carries for its run.
//
// Guarantees:
// - Only what this platform has is selected: the endpoint-to-endpoint
//   synchronisation while the reference clock runs; GPS, NTP and hardware
//   time stamps are dropped.
// - E2 stamps and measures with E1's clock only when its answer told E1 to
//   stamp with it too (an estimate was there): both ends of a run use the
//   clock, or neither, so no one-way delay is taken against a send time of
//   another clock. E1 keeps the clock-sync time it sent as its base.
// - A pair's hold on its partner's synchronisation is released exactly once,
//   on every way out of a setup or run, and the test connection drops its
//   clock fields before it is.
#pragma once
#include "comm/comm.h"
#include "endpoint/command_context.h"
#include "endpoint/setup_records.h"
#include "foundation/basic_types.h"
#include "foundation/status.h"

// Row 18 of COMMAND_SETUP_E1 at E1: the selection it keeps, and with the
// endpoint clock the time and generation it stamps with.
void clock_selection_e1(endpoint_desc* desc, u8 selection);
// Rows 18 to 20 of COMMAND_SETUP_E2 as E1 writes them.
void clock_selection_e1_fields(const endpoint_desc* desc, setup_e2_fields* fields);
// E2's answer at E1: the type in use and the estimate as E2 sent them; the
// clock-sync time stays E1's own when the answer carries none.
void clock_selection_e1_take_reply(endpoint_desc* desc, const setup_e2_reply& reply);

// Rows 18 to 20 at E2, as read.
void clock_selection_e2_record(endpoint_desc* desc, const setup_e2_fields& fields);
// The clock step of E2's connection set-up: drops what this platform lacks
// and, with the endpoint clock selected on a datagram test protocol, starts
// the synchronisation towards E1 (e1_address) from the control connection's
// contact, waiting up to 30 s for the first estimate. A failed start only
// leaves the pair without synchronised clocks.
void clock_selection_e2_start(endpoint_desc* desc, comm_desc* control, const char* e1_address);
// The estimate part of E2's REPLY_OK (state 0 without an estimate).
void clock_selection_e2_estimate(endpoint_desc* desc, setup_e2_reply* reply);

// The test connection takes the pair's clock fields for the run / drops them.
void clock_selection_apply(const endpoint_desc* desc, comm_desc* test);
void clock_selection_clear(comm_desc* test);
// Releases the pair's hold on its partner's synchronisation, when it has one.
void clock_selection_release(endpoint_desc* desc);
