// Stand-ins for the services whose modules are not part of the endpoint yet.
// Each start-up step succeeds and does nothing, at its place in the start-up
// order; each tear-down step does nothing. The module that builds a service
// replaces its pair of functions here and its call in client.cpp, one service
// at a time; nothing else depends on a stand-in.
#pragma once
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

// Flow manager (shared control connections to partners). 0 on success.
int standins_flowmgr_init();
void standins_flowmgr_term();
