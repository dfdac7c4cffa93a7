// Traceroute refusal.
#include "endpoint/eptrace.h"

#include "comm/comm.h"
#include "endpoint/auditout.h"
#include "endpoint/epdesc.h"
#include "foundation/msgnums.h"
#include "foundation/myassert.h"

// Refuses an on-demand traceroute by setting an unmet-requirement status for Endpoint 1 and, when
// the console is still connected, sending that status and closing the connection.
static const char SRC_ID[] = "eptrace.cpp r1";

void handle_traceroute(endpoint_desc* desc) {
    auditout_trace_category(AUDITOUT_CATEGORY_ADMIN, "Handling on-demand traceroute\n");
    MYASSERT(desc != nullptr);
    if (desc == nullptr) return;
    status_set_location(desc->status, STATUS_LOCATION_CLIENT);
    status_set_location(desc->status2, STATUS_LOCATION_CLIENT);
    status_set(desc->status, TVN_RC_ERROR, MSG_REQUIREMENTS_UNMET, SRC_ID, __LINE__, "%s %s", "Endpoint 1",
               "Traceroute");
    comm_desc* comm = desc->console_comm;
    // Without a live connection the refusal stays in desc->status; the reply must precede the
    // close.
    if (comm != nullptr && comm_is_connected(comm)) {
        endpoint_send_status_reply(desc);
        comm->ops.op_close(comm);
    }
}
