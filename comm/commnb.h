// Hooks of a non-blocking operation mode that this system does not offer: the
// operation mode is always COMM_OPERATION_MODE_BLOCKING, so the stream send
// and receive ask comm_nb_is_active and then call the socket directly.
#pragma once
#include "comm/comm.h"

void comm_nb_attach(comm_desc* comm);
void comm_nb_detach(comm_desc* comm);
tvn_bool comm_nb_is_active(const comm_desc* comm);
