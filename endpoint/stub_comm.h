// Link stand-in for the parts of the connection layer that the endpoint's
// listener calls and whose headers are not in this tree yet (port resolution
// and the process-wide listening socket). The connection layer's own modules
// replace this header and endpoint/stub_comm.cpp.
#pragma once
#include "foundation/status.h"
#include "foundation/tvnrc.h"
#include "foundation/tvntypes.h"

struct comm_desc;

// Protocol 2: the port text, and the process-wide TCP listening socket lent to
// the connection, which then never closes it.
const char* pgmname_get_default_port(u8 protocol, comm_desc* comm);
// Opens the process-wide listening socket of protocol 2 on first use.
tvn_rc pgmname_resolve_port(u8 protocol, status_desc* status);
