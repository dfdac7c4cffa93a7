// Stand-ins for the services not built yet; see standins.h.
#include "endpoint/standins.h"

static const char SRC_ID[] = "standins.cpp r1";

int standins_flowmgr_init() { return 0; }
void standins_flowmgr_term() {}
