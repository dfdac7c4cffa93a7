// The script interpreter: runs one side of a pair, instruction by instruction,
// against the test connection that the setup prepared, and measures what it
// does into report buffers.
//
// A run is given its pair through interpreter_pair, the part of the command
// context it needs, with the settings values and the trace function of the
// endpoint (the setup fills it from its endpoint_desc and the settings). The
// caller owns the pair and the connection; the run takes the script out of
// pair->code and puts back the script it ends with.
//
// Script ownership on a shared listening port: an E2 pair's script belongs to
// its correlator (comm/correlators.h). A run that accepts the connection of another
// pair goes on with that pair's script while holding its correlator, so no
// one can free that script meanwhile; at its end the run gives the hold up and
// reports in pair->corr which correlator it ended with. The run never frees a
// script; each is freed once, by correlators_destroy of the pair that registered it
// (or, without a correlator, by the command context that owns it).
#pragma once
#include "comm/comm.h"
#include "foundation/basic_types.h"
#include "foundation/message_arg.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

struct code_desc;
struct corr_desc;
struct counter_desc;
struct endreport_desc;
struct event_desc;
struct report_desc;

// Where the interpreter hands report buffers: the report queue. Each takes
// the buffer in every case, also when it fails. The error report carries
// `status`, the failure that ended the run, to the console.
struct interpreter_report_sink {
    void* context;
    tvn_rc (*queue_report)(void* context, endreport_desc* endreport, report_desc* report, status_desc* status);
    tvn_rc (*queue_final_report)(void* context, endreport_desc* endreport, u32 whole_test_ms, u8 cpu_flag,
                                 u32 cpu_average, u8 execute_type, report_desc* report, status_desc* status);
    tvn_rc (*queue_error_report)(void* context, endreport_desc* endreport, u8 cpu_flag, u32 cpu_average,
                                 u8 execute_type, report_desc* report, status_desc* status);
    // Returns once the queue has room for the pair's next reports (or the
    // stop event is set). Called before a timed interval starts, never
    // inside one, so that a wait never lengthens a timing. May be NULL.
    void (*wait_for_room)(void* context, endreport_desc* endreport, event_desc* stop_event);
};
// The process-wide sink, registered by the report sender at start-up (NULL
// clears it). Without one, buffers are discarded: no report reaches a console.
void interpreter_set_report_sink(const interpreter_report_sink* sink);

// The settings a run reads.
struct interpreter_settings {
    // The local port of connects whose script names none, for execute types 1
    // and 3; NULL or "": the system picks one.
    const char* local_port_exec1 = nullptr;
    const char* local_port_exec3 = nullptr;
    // 1: each pacing pause of a send is slept as computed; 0: small pauses
    // are gathered.
    u8 sleep_immediately = 0;
};

// Where the run's trace lines go (the audit file's trace of a category); NULL
// writes none.
using interpreter_trace_fn = void (*)(u32 category, const char* format, const message_arg* args, u32 count);

struct interpreter_pair {
    code_desc* code;            // in: the pair's script; out: the script the run ended with
    status_desc* status;        // the run's failures; the setup has set its location
    event_desc* stop_event;     // the pair's stop event, or NULL
    event_desc* query_event;    // the pair's "QUERY" event, or NULL
    counter_desc* counter;      // the pair's "COUNTER" counter, or NULL
    // From the pair's report destination.
    u8 report_mode;             // 1: one record per buffer, 2: batches
    u8 periodic;                // 2: the console may ask for partial reports
    u8 console_level;
    const interpreter_report_sink* reports;  // NULL: the process-wide sink
    corr_desc* corr;            // out: the correlator the run ended with (no longer held)
    u32 correlator;             // the command context's correlator: the pair's key in the pairs list
    interpreter_settings settings;
    interpreter_trace_fn trace;
};

// Runs the script to its end, then closes the run: the partner is released
// (a graceful disconnect, or a connect-and-close when E1 ended before it
// connected, so that E2 does not wait out its accept), the final or error
// report is queued, and the pair leaves the pairs list. Returns the run's
// return code; a failed run whose error report was queued returns the
// queueing's result, since the console learns the failure from the report.
[[nodiscard]] tvn_rc interpreter_run(interpreter_pair* pair, comm_desc* comm);

// How a finished pair is taken off the process's pairs list: by the command
// context's correlator, the starting script's name suffix and the role of its
// execute type. The pairs list registers its removal when it starts; NULL
// (the default) takes no pair off.
using interpreter_pair_remover = bool (*)(u32 correlator, const char* name_suffix, u32 role);
void interpreter_set_pair_remover(interpreter_pair_remover remover);

// The pauses at the end of a run. Tests shorten them; NULL restores these
// defaults.
struct interpreter_end_timing {
    u32 e1_delay_limit_ms = 5000;     // E1's random delay before its disconnect: 0 to this
    u32 stream_pause_ms = 1000;       // after a stream, before the connection is closed
    u32 report_pause_ms = 500;        // before the closing final or error report
    u32 bounce_pause_ms = 500;        // between the connects that release a waiting E2
    u32 bounce_give_up_ms = 20000;    // no more connects after this
};
void interpreter_set_end_timing(const interpreter_end_timing* timing);
