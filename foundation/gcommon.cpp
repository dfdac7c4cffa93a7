// Program identity and process globals (see gcommon.h and identity.h).
#include "foundation/gcommon.h"
#include <atomic>
#include <cstring>
#include "foundation/grandom.h"
#include "foundation/identity.h"
#include "foundation/mutex.h"
#include "foundation/myassert.h"
#include "platform/progdir.h"

// Holds values shared by the whole process and runs the common start-up once. The product kind and
// the arguments are stored by one call and read by others, so product_set and args_set belong
// before their getters. gcommon_init uses g_once as its guard, and gcommon_term clears it, so that
// a later gcommon_init runs its steps again.
static const char SRC_ID[] = "gcommon.cpp r1";

namespace {
std::atomic<u32> g_product{PRODUCT_UNINITIALIZED};
// Plain variables, unlike the atomic product kind, so they must be stored before threads that read
// them start.
u32 g_argc = 0;
char** g_argv = nullptr;
u8 g_opsys_queried = 0;
std::atomic<u32> g_once{0};
void (*g_cache_term)() = nullptr;
}  // namespace

void gcommon_get_version(u32* major, u32* minor, const char** build_text) {
    *major = GCOMMON_VERSION_MAJOR;
    *minor = GCOMMON_VERSION_MINOR;
    *build_text = GCOMMON_VERSION_BUILD;
}

u8 buildexe_get_build_type() { return BUILD_TYPE; }

void product_set(u32 kind) { g_product.store(kind); }

u32 product_get() {
    u32 kind = g_product.load();
    MYASSERT(kind != PRODUCT_UNINITIALIZED);
    return kind;
}

const char* identity_get_text() { return IDENTITY_TEXT; }

int identity_compare(const void* bytes) {
    return std::memcmp(bytes, IDENTITY_TEXT, IDENTITY_COMPARE_LENGTH);
}

const u8* identity_get_signature(u32 index) {
    if (index >= IDENTITY_SIGNATURE_COUNT) index = IDENTITY_SIGNATURE_COUNT - 1;
    return IDENTITY_SIGNATURES[index];
}

void args_set(u32 argc, char** argv) {
    g_argc = argc;
    g_argv = argv;
}
u32 args_get_argc() { return g_argc; }
char** args_get_argv() { return g_argv; }

const char* execname_get_directory() { return progdir_get(); }

u32 opsys_get_type() {
    g_opsys_queried = 1;
    return 0;
}
u32 opsys_get_word_2() { return 0; }
u8 opsys_get_byte_1() { return 0; }
u8 opsys_get_byte_2() { return 0; }
u8 opsys_get_byte_3() { return 0; }

tvn_rc gcommon_init() {
    // After a failed first call this also returns TVN_RC_OKAY, so only the first result tells
    // whether the start-up worked.
    if (g_once.load()) return TVN_RC_OKAY;
    tvn_rc rc = global_mutex_create();
    if (rc == TVN_RC_OKAY) rc = random_global_init();
    // Set whatever the result: the start-up ends on a failure, and a retry would
    // make a second process mutex.
    g_once.store(1);
    return rc;
}

void gcommon_term() {
    // The hook is optional and stays registered, so another gcommon_term calls it again.
    if (g_cache_term) g_cache_term();
    g_once.store(0);
}

void gcommon_set_cache_term(void (*hook)()) { g_cache_term = hook; }
