// Stand-in for the lock module so that modules written in parallel link.
#include "foundation/mutex.h"

static std::recursive_mutex g_global;
mutex_desc* mutex_create() { return new mutex_desc{}; }
void mutex_destroy(mutex_desc* m) { delete m; }
void mutex_lock(mutex_desc* m) { m->section.lock(); }
void mutex_unlock(mutex_desc* m) { m->section.unlock(); }
tvn_rc global_mutex_create() { return TVN_RC_OKAY; }
void global_mutex_lock() { g_global.lock(); }
void global_mutex_unlock() { g_global.unlock(); }
