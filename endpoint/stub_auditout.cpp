// Link stand-in for the audit module: no audit file is written yet.
#include "endpoint/auditout.h"

int auditout_init() { return 0; }
void auditout_trace_category_args(u32, const char*, const msg_arg*, u32) {}
