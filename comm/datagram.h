// Datagram protocols (reliable datagrams over UDP, UDP and RTP streams): the
// operations that comm_bind_protocol_ops puts into the table of protocols 3, 5
// and 6.
#pragma once
#include "comm/comm.h"

// Fills the datagram set into a table.
void datagram_fill_ops(comm_protocol_ops* ops);
[[nodiscard]] tvn_rc datagram_init(comm_desc* comm, status_desc* status);
