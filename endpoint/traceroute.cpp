// Traceroute refusal.
#include "endpoint/traceroute.h"

#include "comm/comm.h"
#include "endpoint/audit.h"
#include "endpoint/command_context.h"
#include "foundation/message_numbers.h"
#include "foundation/soft_assert.h"

// Refuses a traceroute request by recording an error in desc's status, sending it as the reply
// while the console connection is up, and closing that connection.
static const char SRC_ID[] = "traceroute.cpp r1";

void traceroute_handle(endpoint_desc* desc) {
    audit_trace_category(AUDIT_CATEGORY_ADMIN, "Handling on-demand traceroute\n");
    SOFT_ASSERT(desc != nullptr);
    if (desc == nullptr) return;
    status_set_location(desc->status, STATUS_LOCATION_CLIENT);
    status_set_location(desc->status2, STATUS_LOCATION_CLIENT);
    // Set before the connection is checked, so the caller finds the error in desc even when no
    // reply can be sent.
    status_set(desc->status, TVN_RC_ERROR, MSG_REQUIREMENTS_UNMET, SRC_ID, __LINE__, "%s %s", "Endpoint 1",
               "Traceroute");
    comm_desc* comm = desc->console_comm;
    if (comm != nullptr && comm_is_connected(comm)) {
        command_context_send_status_reply(desc);
        comm->ops.op_close(comm);
    }
}
