// Stand-in for the datagram protocols until they are built: their set-up
// refuses with a status, so a datagram connection can never be used half-made.
#include "comm/datagram.h"

static const char SRC_ID[] = "datagram.cpp r1";

static comm_desc* commdg_cancel(comm_desc* comm) {
    comm->cancel_requested = 1;
    return comm;
}

tvn_rc datagram_init(comm_desc* comm, status_desc* status) {
    return status_set(status, TVN_RC_NOT_SUPPORTED, MSG_PROTOCOL_NOT_SUPPORTED, SRC_ID, __LINE__, "%m",
                      comm_protocol_name_message(comm_get_protocol(comm)));
}

void datagram_fill_ops(comm_protocol_ops* ops) {
    ops->op_cancel = commdg_cancel;
    ops->op_init = datagram_init;
}
