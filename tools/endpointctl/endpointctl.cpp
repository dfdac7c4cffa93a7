// endpointctl: asks the endpoint running in this network namespace, under this
// user, to stop ("endpointctl stop") or to write its debug dump ("endpointctl
// debug"), through the endpoint's options routine. It says whether the
// request reached an endpoint, in words and in its exit code: 0 when it
// reached a running endpoint, 1 when none runs here, 2 for a usage error. The catalog is read from the program directory (ENDPOINT_HOME, else
// this program's folder, where the build stages it beside the endpoint).
#include <cctype>
#include <cstring>

#include "endpoint/startup_options.h"
#include "foundation/event.h"
#include "foundation/message_catalog.h"
#include "foundation/process_info.h"
#include "foundation/text_out.h"

namespace {

constexpr u32 ERROR_TEXT_SIZE = 200;
constexpr int EXIT_REACHED = 0;
constexpr int EXIT_NONE_RUNS = 1;
constexpr int EXIT_USAGE = 2;

struct request {
    const char* word;
    char letter;  // the options routine's
    const char* taken;
    const char* none;
    // What to say when no endpoint took the request although one runs (only
    // an endpoint with tracing on waits for a debug dump request); nullptr:
    // the request reaches every running endpoint.
    const char* ignored;
    bool routine_says_it;  // the routine writes a catalog text that says which
};

const request REQUESTS[] = {
    {"stop", 'K', "The running endpoint was asked to stop.", "No running endpoint was found to stop.", nullptr,
     true},
    {"debug", 'D', "The running endpoint was asked for its debug dump.",
     "No running endpoint was found to ask for a debug dump.",
     "The running endpoint writes no debug dump: its tracing is off (TRACE YES in endpoint.ini).", false},
};

// Whether an endpoint runs here under this user: its stop event can be
// opened. Opening it sets nothing.
bool endpoint_runs() {
    event_desc* event = event_open_system(process_event_kind::endpoint_stop);
    if (event == nullptr) return false;
    event_destroy(event);
    return true;
}

const request* find_request(const char* option) {
    bool letter_form = (option[0] == '-' || option[0] == '/') && option[1] != '\0';
    for (const request& r : REQUESTS) {
        if (std::strcmp(option, r.word) == 0) return &r;
        if (letter_form && std::toupper(static_cast<unsigned char>(option[1])) == r.letter) return &r;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const request* asked = argc == 2 ? find_request(argv[1]) : nullptr;
    if (asked == nullptr) {
        text_out_stderr_printf("usage: %s stop|debug\n", argv[0]);
        return EXIT_USAGE;
    }
    if (process_info_init() != TVN_RC_OKAY) return EXIT_USAGE;
    process_info_set_product(PRODUCT_ENDPOINT);
    char error_text[ERROR_TEXT_SIZE] = {};
    // Without a catalog the requests still work; only the routine's texts are
    // missing, so the outcome is then said in plain words.
    bool have_catalog = message_catalog_load(error_text, sizeof error_text) == TVN_RC_OKAY;
    if (!have_catalog) {
        error_text[std::strcspn(error_text, "\n")] = '\0';
        text_out_stderr_printf("%s: %s\n", argv[0], error_text);
    }

    char option[] = {'-', asked->letter, '\0'};
    char* routine_argv[] = {argv[0], option, nullptr};
    bool reached = false;
    startup_options_handle(2, routine_argv, &reached);
    bool runs = reached || (asked->ignored != nullptr && endpoint_runs());
    const char* said = reached ? asked->taken : runs ? asked->ignored : asked->none;
    if (!asked->routine_says_it || !have_catalog) text_out_fprintf(stdout, "%s\n", said);
    std::fflush(stdout);
    return runs ? EXIT_REACHED : EXIT_NONE_RUNS;
}
