// Hooks of a non-blocking operation mode that this system does not offer: the
// operation mode is always COMM_OPERATION_MODE_BLOCKING, so the stream send
// and receive ask nonblocking_is_active and then call the socket directly.
#pragma once
#include "comm/comm.h"

void nonblocking_attach(comm_desc* comm);
void nonblocking_detach(comm_desc* comm);
tvn_bool nonblocking_is_active(const comm_desc* comm);
