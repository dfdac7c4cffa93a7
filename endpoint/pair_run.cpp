// A command context's run through the interpreter.
#include "endpoint/pair_run.h"

#include "endpoint/audit.h"
#include "endpoint/clock_selection.h"
#include "endpoint/command_context.h"
#include "endpoint/settings.h"
#include "engine/interpreter.h"
#include "engine/report_buffer.h"
#include "engine/report_sender.h"
#include "engine/script.h"

tvn_rc pair_run_execute(endpoint_desc* desc, comm_desc* comm) {
    interpreter_pair pair{};
    pair.code = desc->code;
    pair.status = desc->status;
    pair.stop_event = desc->stop_event;
    pair.query_event = desc->query_event;
    pair.counter = desc->counter;
    pair.correlator = desc->correlator;
    const endreport_desc* dest = nullptr;
    if (desc->code != nullptr) {
        if (desc->code->endreport == nullptr) desc->code->endreport = desc->endreport;
        dest = desc->code->endreport;
    }
    // A destination whose report mode the setup left open gets one record per buffer.
    pair.report_mode = dest != nullptr && dest->report_mode == REPORT_MODE_BATCH ? REPORT_MODE_BATCH
                                                                                 : REPORT_MODE_SINGLE;
    pair.periodic = dest != nullptr ? dest->report_kind : 0;
    pair.console_level = dest != nullptr && dest->console_level != 0 ? dest->console_level : desc->console_version;
    pair.settings.local_port_exec1 = settings_get_local_port_exec1();
    pair.settings.local_port_exec3 = settings_get_local_port_exec3();
    pair.settings.sleep_immediately = settings_get_test_comm_flag();
    pair.trace = audit_trace_category_v;
    desc->code = nullptr;
    // The run's datagrams carry the pair's clock; nothing of it outlives the run.
    clock_selection_apply(desc, comm);
    tvn_rc rc = interpreter_run(&pair, comm);
    clock_selection_clear(comm);
    desc->code = pair.code;
    return rc;
}
