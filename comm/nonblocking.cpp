/*
 * The hooks do nothing, and the active query always answers false.
 */
#include "comm/nonblocking.h"

void nonblocking_attach(comm_desc* comm) { (void)comm; }
void nonblocking_detach(comm_desc* comm) { (void)comm; }
tvn_bool nonblocking_is_active(const comm_desc* comm) {
    (void)comm;
    return bFALSE;
}
