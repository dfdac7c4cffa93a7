// Report forwarding at E1: an E2 sends each of its reports to its E1 behind a
// COMMAND_REPORT_FORWARD header record, and E1 passes it on to the console
// through its own report sender.
//
// Trust: E1 keeps, for each pair it runs as E1, the run name, the partner's
// address and the console's report destination. A forward is accepted only
// when its run name names such a pair and it arrives from that pair's
// partner; the report then goes to that pair's console, whatever console the
// header names. A forward that fails this check is answered like a run not
// held here, queues nothing and sets no event.
#pragma once
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

struct endpoint_desc;
struct endreport_desc;

// The answer to a forwarded report on the E2's connection.
inline constexpr u32 REPORT_FORWARD_RECEIVE_TIMEOUT_S = 120;

// Registers a pair that this endpoint runs as E1: forwards naming run_name are
// accepted from partner_address and delivered to console's destination (copied).
// TVN_RC_NO_MEMORY with message 101 when the entry cannot be made; a run name
// already registered is replaced.
[[nodiscard]] tvn_rc report_forward_register_pair(const char* run_name, const char* partner_address, const endreport_desc* console,
                                    status_desc* status);
// Forgets the pair (nothing when it is not registered).
void report_forward_unregister_pair(const char* run_name);
// True while forwards naming run_name are accepted. E2's final or error
// report ends that: the pair is forgotten once it has been passed on.
bool report_forward_is_registered(const char* run_name);
// Forgets every pair.
void report_forward_clear();

// The handler of COMMAND_REPORT_FORWARD: desc holds the connection and the
// first header record.
void report_forward_handle(endpoint_desc* desc);
