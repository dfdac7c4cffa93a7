// Stand-in for the status log so that modules written in parallel link.
#include "foundation/log.h"
tvn_rc log_write_status(status_desc*, status_desc*) { return TVN_RC_OKAY; }
