// Program identity and process globals (see process_info.h and identity.h).
#include "foundation/process_info.h"

#include "foundation/memory.h"
#include <atomic>
#include <cstring>
#include "foundation/identity.h"
#include "foundation/mutex.h"
#include "foundation/random.h"
#include "foundation/soft_assert.h"
#include "platform/program_dir.h"

// Keeps process-wide values in globals behind accessors and runs the start-up in order: memory,
// process mutex, random generator. A mutex failure skips the generator, and its code is what the
// caller gets. The product kind and the once word are atomic; the arguments and the hook are
// plain, so they must be set before other threads read them.
static const char SRC_ID[] = "process_info.cpp r1";

namespace {
std::atomic<u32> g_product{PRODUCT_UNINITIALIZED};
u32 g_argc = 0;
char** g_argv = nullptr;
u8 g_opsys_queried = 0;
std::atomic<u32> g_once{0};
void (*g_cache_term)() = nullptr;
}  // namespace

void process_info_get_version(u32* major, u32* minor, const char** build_text) {
    *major = PROCESS_INFO_VERSION_MAJOR;
    *minor = PROCESS_INFO_VERSION_MINOR;
    *build_text = PROCESS_INFO_VERSION_BUILD;
}

u8 process_info_get_build_type() { return BUILD_TYPE; }

void process_info_set_product(u32 kind) { g_product.store(kind); }

u32 process_info_get_product() {
    u32 kind = g_product.load();
    SOFT_ASSERT(kind != PRODUCT_UNINITIALIZED);
    return kind;
}

const char* process_info_get_identity_text() { return IDENTITY_TEXT; }

int process_info_compare_identity(const void* bytes) {
    return std::memcmp(bytes, IDENTITY_TEXT, IDENTITY_COMPARE_LENGTH);
}

const u8* process_info_get_signature(u32 index) {
    // Clamped rather than refused, so the caller gets a valid pointer for whatever index it
    // passes.
    if (index >= IDENTITY_SIGNATURE_COUNT) index = IDENTITY_SIGNATURE_COUNT - 1;
    return IDENTITY_SIGNATURES[index];
}

void process_info_set_args(u32 argc, char** argv) {
    g_argc = argc;
    g_argv = argv;
}
u32 process_info_get_argc() { return g_argc; }
char** process_info_get_argv() { return g_argv; }

const char* process_info_get_program_dir() { return program_dir_get(); }

u32 process_info_get_os_type() {
    g_opsys_queried = 1;
    return 0;
}
u32 process_info_get_os_word_2() { return 0; }
u8 process_info_get_os_byte_1() { return 0; }
u8 process_info_get_os_byte_2() { return 0; }
u8 process_info_get_os_byte_3() { return 0; }

tvn_rc process_info_init() {
    // The test here and the store below are separate steps, so the first call must finish before
    // another thread can make one. A call after a failed start also returns TVN_RC_OKAY; only the
    // first result tells how the start-up went.
    if (g_once.load()) return TVN_RC_OKAY;
    memory_init();
    tvn_rc rc = mutex_global_create();
    if (rc == TVN_RC_OKAY) rc = random_global_init();
    // Set whatever the result: the start-up ends on a failure, and a retry would
    // make a second process mutex.
    g_once.store(1);
    return rc;
}

void process_info_term() {
    // The hook is optional and stays registered, so a second call runs it again.
    if (g_cache_term) g_cache_term();
    g_once.store(0);
}

void process_info_set_cache_term(void (*hook)()) { g_cache_term = hook; }
