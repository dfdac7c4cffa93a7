// The script interpreter: runs one side of a pair, instruction by instruction,
// against the test connection that the setup prepared, and measures what it
// does into report buffers.
//
// A run is given its pair through codeend_pair, the part of the command
// context it needs (the setup fills it from its endpoint_desc). The caller
// owns the pair and the connection; the run takes the script out of
// pair->code and puts back the script it ends with.
//
// Script ownership on a shared listening port: an E2 pair's script belongs to
// its correlator (comm/corr.h). A run that accepts the connection of another
// pair goes on with that pair's script while holding its correlator, so no
// one can free that script meanwhile; at its end the run gives the hold up and
// reports in pair->corr which correlator it ended with. The run never frees a
// script; each is freed once, by corr_destroy of the pair that registered it
// (or, without a correlator, by the command context that owns it).
#pragma once
#include "comm/comm.h"
#include "foundation/status.h"
#include "foundation/tvnrc.h"
#include "foundation/tvntypes.h"

struct code_desc;
struct corr_desc;
struct counter_desc;
struct endreport_desc;
struct event_desc;
struct report_desc;

// Where the interpreter hands report buffers: the report queue. Both take
// the buffer in every case, also when they fail.
struct codeend_report_sink {
    void* context;
    tvn_rc (*queue_report)(void* context, endreport_desc* endreport, report_desc* report, status_desc* status);
    tvn_rc (*queue_final_report)(void* context, endreport_desc* endreport, u32 whole_test_ms, u8 cpu_flag,
                                 u32 cpu_average, u8 execute_type, report_desc* report, status_desc* status);
};
// The process-wide sink, registered by the report sender at start-up (NULL
// clears it). Without one, buffers are discarded: no report reaches a console.
void codeend_set_report_sink(const codeend_report_sink* sink);

struct codeend_pair {
    code_desc* code;            // in: the pair's script; out: the script the run ended with
    status_desc* status;        // the run's failures; the setup has set its location
    event_desc* stop_event;     // the pair's stop event, or NULL
    event_desc* query_event;    // the pair's "QUERY" event, or NULL
    counter_desc* counter;      // the pair's "COUNTER" counter, or NULL
    // From the pair's report destination.
    u8 report_mode;             // 1: one record per buffer, 2: batches
    u8 periodic;                // 2: the console may ask for partial reports
    u8 console_level;
    const codeend_report_sink* reports;  // NULL: the process-wide sink
    corr_desc* corr;            // out: the correlator the run ended with (no longer held)
};

// Runs the script to its end; returns the run's return code.
tvn_rc codeend_run(codeend_pair* pair, comm_desc* comm);
