// endpointctl: asks the endpoint running in this network namespace, under this
// user, to stop ("endpointctl stop") or to write its debug dump ("endpointctl
// debug"). The texts and exit codes are those of the endpoint's options
// routine: stop writes whether the request reached an endpoint and ends with
// code 1; debug ends with code 0. The catalog is read from the program
// directory (ENDPOINT_HOME, else this program's folder).
#include <cstring>

#include "endpoint/startup_options.h"
#include "foundation/message_catalog.h"
#include "foundation/process_info.h"
#include "foundation/text_out.h"

namespace {

constexpr u32 ERROR_TEXT_SIZE = 200;

}  // namespace

int main(int argc, char** argv) {
    if (process_info_init() != TVN_RC_OKAY) return 1;
    process_info_set_product(PRODUCT_ENDPOINT);
    char error_text[ERROR_TEXT_SIZE] = {};
    // Without a catalog the requests still work; only their texts are missing.
    (void)message_catalog_load(error_text, sizeof error_text);

    const char* option = argc == 2 ? argv[1] : "";
    char stop[] = "-K";
    char debug[] = "-D";
    char* routine_argv[] = {argv[0], nullptr, nullptr};
    if (std::strcmp(option, "stop") == 0)
        routine_argv[1] = stop;
    else if (std::strcmp(option, "debug") == 0)
        routine_argv[1] = debug;
    else if (option[0] == '-' || option[0] == '/')
        routine_argv[1] = argv[1];
    int code = routine_argv[1] != nullptr ? startup_options_handle(2, routine_argv) : STARTUP_OPTIONS_NO_ACTION;
    if (code == STARTUP_OPTIONS_NO_ACTION) {
        text_out_stderr_printf("usage: %s stop|debug\n", argv[0]);
        return 2;
    }
    std::fflush(stdout);
    return code;
}
