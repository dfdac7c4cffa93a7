// The endpoint's main thread.
#include "endpoint/client.h"

#include <condition_variable>
#include <mutex>

#include "endpoint/opsys.h"
#include "foundation/filespec.h"
#include "foundation/gcommon.h"
#include "foundation/gwrite.h"
#include "foundation/log.h"
#include "foundation/msgfile.h"
#include "foundation/myassert.h"

static const char SRC_ID[] = "client.cpp r1";

namespace {

const char CLIENT_PROGRAM_NAME[] = "endpoint.exe";
const char CLIENT_LOG_FILE[] = "endpoint.log";
constexpr u32 CLIENT_ERROR_TEXT_SIZE = 200;

[[noreturn]] void client_fail(const char* text) {
    gwrite_printf("%s", text);
    opsys_exit(1);
}

// The binary log goes to endpoint.log in the program directory.
void client_set_log_file() {
    filespec_desc* spec = filespec_create();
    MYASSERT(spec != nullptr);
    if (spec == nullptr) return;
    filespec_set_path(spec, execname_get_directory());
    filespec_set_filename(spec, CLIENT_LOG_FILE);
    log_set_filespec(spec);  // the log takes ownership
}

void client_load_catalog() {
    char error_text[CLIENT_ERROR_TEXT_SIZE] = {};
    if (msgfile_load(error_text, sizeof error_text) != TVN_RC_OKAY) {
        gwrite_stderr_printf("%s", error_text);
        opsys_exit(1);
    }
    if (msgcheck_check_message_file(error_text, sizeof error_text) != 0) {
        gwrite_stderr_printf("%s", error_text);
        opsys_exit(1);
    }
}

}  // namespace

int client_main(void*) {
    static char* client_argv[] = {const_cast<char*>(CLIENT_PROGRAM_NAME), nullptr};
    args_set(1, client_argv);

    if (gcommon_init() != TVN_RC_OKAY) client_fail("ERROR: Could not initialize common code.\n");
    product_set(PRODUCT_ENDPOINT);
    if (log_init() != TVN_RC_OKAY) client_fail("ERROR: Could not initialize logging.\n");
    client_set_log_file();
    client_load_catalog();

    // The services that follow are not built yet; the endpoint stays up until stopped.
    std::mutex lock;
    std::condition_variable never;
    std::unique_lock<std::mutex> hold(lock);
    never.wait(hold, [] { return false; });
    return 0;
}
