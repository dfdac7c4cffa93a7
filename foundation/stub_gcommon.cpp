// Stand-in for the identity module so that modules written in parallel link.
#include <cstdlib>
#include <ctime>
#include "foundation/gcommon.h"
#include "foundation/timer.h"
// Answers process-wide queries from the environment, the system clock, fixed tables and one
// settable kind, which reads 0 until product_set has run.
static u32 g_kind;
const char* execname_get_directory() { const char* h = std::getenv("ENDPOINT_HOME"); return h ? h : "."; }
void product_set(u32 kind) { g_kind = kind; }
u32 product_get() { return g_kind; }
u32 time_now() { return static_cast<u32>(std::time(nullptr)); }

#include <cstring>
static const char g_identity[] = "Stand-in identity text of the product 0001";
static const u8 g_signatures[4][4] = {{'S', 'I', 'G', '0'}, {'S', 'I', 'G', '1'},
                                      {'S', 'I', 'G', '2'}, {'S', 'I', 'G', '3'}};
const char* identity_get_text() { return g_identity; }
// Compares 32 bytes even when a NUL comes sooner, so text needs 32 readable bytes; 0 means a
// match, 1 a difference.
int identity_compare(const char* text) { return std::memcmp(text, g_identity, 32) != 0; }
const u8* identity_get_signature(u32 index) { return g_signatures[index > 3 ? 3 : index]; }
