// Stand-ins for the services not built yet; see standins.h.
#include "endpoint/standins.h"

static const char SRC_ID[] = "standins.cpp r1";

tvn_rc standins_clksync_start(status_desc*) { return TVN_RC_OKAY; }
