// The options routine.
#include "endpoint/clientopt.h"

// Reads the first argument as an option and signals an already running endpoint through a system
// event, which it opens but does not create. The returned code tells start-up whether to go on or
// to exit with it.
static const char SRC_ID[] = "clientopt.cpp r1";

#include <cctype>

#include "foundation/event.h"
#include "foundation/gcommon.h"
#include "foundation/gwrite.h"
#include "foundation/msg.h"
#include "foundation/msgnums.h"

namespace {

constexpr u32 OPTIONS_TEXT_SIZE = 128;

int client_option_stop() {
    event_desc* event = event_open_system(system_event::endpoint_stop);
    if (event != nullptr) event_set(event);
    char text[OPTIONS_TEXT_SIZE] = {};
    msg_format(event != nullptr ? MSG_STOP_SENT : MSG_STOP_NOT_SENT, text, sizeof text, nullptr);
    if (event != nullptr) event_destroy(event);
    u32 type = opsys_get_type();
    if (type != 1 && type != 2 && type != 7) gwrite_fprintf(stdout, "%s\n", text);
    return 1;
}

// The running endpoint creates this event only when its trace setting is 1; without that there is
// nothing to open and the post fails.
int client_option_debug() {
    event_desc* event = event_open_system(system_event::debug_dump);
    if (event != nullptr) {
        gwrite_printf("Endpoint debug posted...\n");
        event_set(event);
        event_destroy(event);
    } else {
        gwrite_printf("Endpoint debug post failed...\n");
    }
    return 0;
}

}  // namespace

int client_handle_options(u32 argc, char** argv) {
    if (argc < 2 || argv == nullptr || argv[1] == nullptr) return CLIENT_OPTIONS_NO_ACTION;
    const char* option = argv[1];
    if (option[0] != '-' && option[0] != '/') return CLIENT_OPTIONS_NO_ACTION;
    // Only this letter counts, in either case: -k, /K and -kill all ask for the stop.
    switch (std::toupper(static_cast<unsigned char>(option[1]))) {
    case 'K': return client_option_stop();
    case 'D': return client_option_debug();
    default: return CLIENT_OPTIONS_NO_ACTION;
    }
}
