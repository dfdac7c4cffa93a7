// Stand-ins for the settings, trace and CPU-sampling services that the
// interpreter calls, until the endpoint service provides them: no local ports
// are configured, pauses are gathered, trace lines go nowhere and CPU
// sampling is not offered (a NULL id is not an error).
#include "foundation/msgarg.h"
#include "foundation/status.h"
#include "foundation/tvntypes.h"

struct cpusamp_id_desc;

const char* endptini_get_local_port_exec1() { return ""; }
const char* endptini_get_local_port_exec3() { return ""; }
u8 endptini_get_test_comm_flag() { return 0; }
void auditout_trace_category_v(u32, const char*, const msg_arg*, u32) {}
cpusamp_id_desc* cpusamp_id_create(status_desc*) { return nullptr; }
void cpusamp_id_start(cpusamp_id_desc*) {}
void cpusamp_id_stop(cpusamp_id_desc*) {}
u8 cpusamp_id_is_active(cpusamp_id_desc*) { return 0; }
u32 cpusamp_id_stop_get_average(cpusamp_id_desc*) { return 0; }
void cpusamp_id_destroy(cpusamp_id_desc*) {}
