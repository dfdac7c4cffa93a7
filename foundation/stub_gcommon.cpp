// Stand-in for the identity module so that modules written in parallel link.
#include <cstdlib>
#include <ctime>
#include "foundation/gcommon.h"
#include "foundation/timer.h"
static u32 g_kind;
const char* execname_get_directory() { const char* h = std::getenv("ENDPOINT_HOME"); return h ? h : "."; }
void product_set(u32 kind) { g_kind = kind; }
u32 product_get() { return g_kind; }
u32 time_now() { return static_cast<u32>(std::time(nullptr)); }
