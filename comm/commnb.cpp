/*
 * Stateless stubs: no hook reads its connection, so even NULL is accepted.
 */
#include "comm/commnb.h"

void comm_nb_attach(comm_desc* comm) { (void)comm; }
void comm_nb_detach(comm_desc* comm) { (void)comm; }
tvn_bool comm_nb_is_active(const comm_desc* comm) {
    (void)comm;
    return bFALSE;
}
