// The options routine.
#include "endpoint/startup_options.h"

// Passes a command-line request to an endpoint that is already running: the option letter picks a
// system event, which is opened, set and let go again. Whether the open worked goes back through a
// flag, since the exit codes do not depend on it.
static const char SRC_ID[] = "startup_options.cpp r1";

#include <cctype>

#include "foundation/event.h"
#include "foundation/message_format.h"
#include "foundation/message_numbers.h"
#include "foundation/process_info.h"
#include "foundation/text_out.h"

namespace {

constexpr u32 OPTIONS_TEXT_SIZE = 128;

int startup_options_stop(bool* reached) {
    event_desc* event = event_open_system(process_event_kind::endpoint_stop);
    *reached = event != nullptr;
    if (event != nullptr) event_set(event);
    char text[OPTIONS_TEXT_SIZE] = {};
    message_format(event != nullptr ? MSG_STOP_SENT : MSG_STOP_NOT_SENT, text, sizeof text, nullptr);
    if (event != nullptr) event_destroy(event);
    u32 type = process_info_get_os_type();
    // Types 1, 2 and 7 print nothing, yet still get the flag and the exit code.
    if (type != 1 && type != 2 && type != 7) text_out_fprintf(stdout, "%s\n", text);
    return 1;
}

int startup_options_debug(bool* reached) {
    event_desc* event = event_open_system(process_event_kind::debug_dump);
    // A failed open leaves the flag untouched, so the caller must have cleared it first.
    if (event != nullptr) {
        text_out_printf("Endpoint debug posted...\n");
        *reached = true;
        event_set(event);
        event_destroy(event);
    } else {
        text_out_printf("Endpoint debug post failed...\n");
    }
    return 0;
}

}  // namespace

int startup_options_handle(u32 argc, char** argv, bool* reached) {
    bool ignored = false;
    if (reached == nullptr) reached = &ignored;
    *reached = false;
    if (argc < 2 || argv == nullptr || argv[1] == nullptr) return STARTUP_OPTIONS_NO_ACTION;
    const char* option = argv[1];
    if (option[0] != '-' && option[0] != '/') return STARTUP_OPTIONS_NO_ACTION;
    // The cast keeps negative char values out of toupper, where they are undefined. A lone "-"
    // gives the terminator here and ends in the default.
    switch (std::toupper(static_cast<unsigned char>(option[1]))) {
    case 'K': return startup_options_stop(reached);
    case 'D': return startup_options_debug(reached);
    default: return STARTUP_OPTIONS_NO_ACTION;
    }
}
