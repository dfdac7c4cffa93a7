// Stand-ins for the services whose modules are not part of the endpoint yet.
// Each start-up step succeeds and does nothing, at its place in the start-up
// order; each tear-down step does nothing. The module that builds a service
// replaces its pair of functions here and its call in client.cpp, one service
// at a time; nothing else depends on a stand-in.
#pragma once
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

// Clock-synchronisation service (partner table, receiver, dispatcher, sender).
[[nodiscard]] tvn_rc standins_clksync_start(status_desc* status);
