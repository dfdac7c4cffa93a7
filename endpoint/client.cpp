// The endpoint's main thread. Start-up runs strictly in order, and each service
// is fully initialised before the next one's thread starts; any failure ends
// the process at once with code 1, without tearing down what came before.
#include "endpoint/client.h"

#include "comm/commbuff.h"
#include "comm/corr.h"
#include "comm/port.h"
#include "endpoint/auditout.h"
#include "endpoint/clientopt.h"
#include "endpoint/endptini.h"
#include "endpoint/listener.h"
#include "endpoint/opsys.h"
#include "endpoint/paircmd.h"
#include "endpoint/pairslist.h"
#include "endpoint/standins.h"
#include "engine/cpusamp.h"
#include "engine/endrep.h"
#include "engine/statsmon.h"
#include "foundation/event.h"
#include "foundation/filespec.h"
#include "foundation/gcommon.h"
#include "foundation/gthread.h"
#include "foundation/gwrite.h"
#include "foundation/identity.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/msgfile.h"
#include "foundation/msgnums.h"
#include "foundation/myassert.h"

static const char SRC_ID[] = "client.cpp r1";

namespace {

const char CLIENT_PROGRAM_NAME[] = "endpoint.exe";
const char CLIENT_LOG_FILE[] = "endpoint.log";
constexpr u32 CLIENT_ERROR_TEXT_SIZE = 200;
constexpr u32 CLIENT_BANNER_TEXT_SIZE = 100;
constexpr u32 CLIENT_ALREADY_RUNNING_SIZE = 500;
constexpr u32 CLIENT_WRAP_COLUMNS = 72;

// The listener's argument must outlive every thread that reads it.
const u8 g_listener_protocol = 2;

[[noreturn]] void client_fail(const char* text) {
    gwrite_printf("%s", text);
    opsys_exit(1);
}

[[noreturn]] void client_fail_with_status(status_desc* status) {
    log_write_status(status, nullptr);
    status_destroy(status);
    opsys_exit(1);
}

void client_init_common() {
    if (gcommon_init() != TVN_RC_OKAY) client_fail("ERROR: Could not initialize common code.\n");
    if (auditout_init() != 0) client_fail("ERROR: Could not initialize auditout.\n");
    product_set(PRODUCT_ENDPOINT);
    if (log_init() != TVN_RC_OKAY) client_fail("ERROR: Could not initialize logging.\n");
    if (port_init() != TVN_RC_OKAY) client_fail("ERROR: Could not initialize port.\n");
    if (corr_init() != TVN_RC_OKAY) client_fail("ERROR: Could not initialize correlator.\n");
    if (standin_flowmgr_init() != 0) client_fail("ERROR: Could not initialize flowmgr.\n");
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

void client_write_banner() {
    char build_type[CLIENT_BANNER_TEXT_SIZE] = {};
    msg_format(MSG_BUILD_TYPE_BASE + buildexe_get_build_type(), build_type, sizeof build_type, nullptr);
    char text[GWRITE_MSG_BUFFER_SIZE] = {};
    msg_format(MSG_BANNER, text, sizeof text, "%s %d %01d %s", "ENDPOINT", GCOMMON_VERSION_MAJOR,
               GCOMMON_VERSION_MINOR, build_type);
    gwrite_printf("\n%s", text);
    msg_format(MSG_BANNER_BUILD, text, sizeof text, "%s", GCOMMON_VERSION_BUILD);
    gwrite_printf("%s", text);
    gwrite_printf("\n");
}

// A missing or broken settings file is logged; the settings then hold the
// defaults that a failed parse leaves, and start-up goes on.
void client_read_settings() {
    status_desc* status = status_create();
    filespec_desc* spec = nullptr;
    if (status == nullptr || endptini_make_filespec(&spec, ENDPTINI_FILE_NAME, status) != TVN_RC_OKAY) {
        log_error(STATUS_LOCATION_CLIENT);
    } else {
        status_set_location(status, STATUS_LOCATION_CLIENT);
        char text[GWRITE_MSG_BUFFER_SIZE] = {};
        msg_format(MSG_INI_READING, text, sizeof text, "%s", filespec_get(spec));
        gwrite_printf("%s", text);
        if (endptini_read(spec, status) != TVN_RC_OKAY) {
            log_write_status(status, nullptr);
            msg_format(MSG_INI_FAILED, text, sizeof text, nullptr);
            gwrite_printf("%s", text);
        }
        endptini_log_settings();
    }
    if (spec != nullptr) filespec_destroy(spec);
    status_destroy(status);
}

void client_check_version() {
    u32 major = 0, minor = 0;
    const char* build = "";
    gcommon_get_version(&major, &minor, &build);
    if (major == GCOMMON_VERSION_MAJOR && minor == GCOMMON_VERSION_MINOR && build != nullptr &&
        std::char_traits<char>::compare(build, GCOMMON_VERSION_BUILD, sizeof GCOMMON_VERSION_BUILD) == 0)
        return;
    char text[GWRITE_MSG_BUFFER_SIZE] = {};
    msg_format(MSG_VERSION_MISMATCH, text, sizeof text, "%d %02d %s", major, minor, build ? build : "");
    gwrite_stderr_printf("%s", text);
    opsys_exit(1);
}

void client_debug_thread(void* argument) {
    auto* event = static_cast<event_desc*>(argument);
    for (;;) {
        event_wait(event);
        auditout_trace_category(AUDITOUT_CATEGORY_ADMIN, "Endpoint debug called, dumping calltree info...\n");
        event_reset(event);
    }
}

void client_start_debug_thread(status_desc* status) {
    event_desc* event = event_create_system(system_event::debug_dump);
    if (event == nullptr) {
        auditout_trace_category(AUDITOUT_CATEGORY_ADMIN, "Endpoint debug thread failed to create event...\n");
        return;
    }
    // The event lives as long as the thread, which lives as long as the process.
    if (gthread_start(client_debug_thread, 0, event, status) != TVN_RC_OKAY) {
        auditout_trace_category(AUDITOUT_CATEGORY_ADMIN, "Endpoint debug thread init failed...\n");
        status_clear(status);
    }
}

void client_start_services(status_desc* status) {
    // The pairs list reports only its code; the message is the start-up's.
    if ((pairslist_init() != TVN_RC_OKAY &&
         status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr) != TVN_RC_OKAY) ||
        paircmd_start(status) != TVN_RC_OKAY ||
        endrep_init(status) != TVN_RC_OKAY || statsmon_init(status) != TVN_RC_OKAY ||
        cpusamp_init(status) != TVN_RC_OKAY || commbuff_init(status) != TVN_RC_OKAY)
        client_fail_with_status(status);
    standin_payload_cache_init(endptini_get_fepl_disk_limit(), endptini_get_fepl_memory_limit(),
                               endptini_get_fepl_disk_threshold());
    if (standin_clksync_start(status) != TVN_RC_OKAY) client_fail_with_status(status);
    if (endptini_is_protocol_enabled(g_listener_protocol) &&
        gthread_start(client_listener_thread, 0, const_cast<u8*>(&g_listener_protocol), status) != TVN_RC_OKAY)
        client_fail_with_status(status);
}

// Only what no running thread still uses is torn down: the listener, the
// command threads and the other service threads keep running until the
// process ends, so their modules stay.
void client_tear_down(event_desc* stop_event) {
    char text[GWRITE_MSG_BUFFER_SIZE] = {};
    msg_format(MSG_ENDPOINT_STOPPING, text, sizeof text, nullptr);
    gwrite_printf("%s\n", text);
    event_destroy(stop_event);
    pairslist_clear();
    standin_flowmgr_term();
    log_term();
    // No thread of this endpoint holds a sampling id yet: setups, whose
    // scripts sample CPU, are refused until their handlers arrive, and those
    // must end their pairs (through the pairs list above) before this point.
    cpusamp_term();
    statsmon_term();
    gcommon_term();
}

}  // namespace

int client_main(void*) {
    static char* client_argv[] = {const_cast<char*>(CLIENT_PROGRAM_NAME), nullptr};
    args_set(1, client_argv);

    client_init_common();
    client_set_log_file();
    client_load_catalog();
    client_write_banner();
    client_read_settings();
    client_check_version();

    u32 os_type = opsys_get_type();
    if (os_type != 3 && os_type != 4 && os_type != 5 && os_type != 6 && os_type != 8 && os_type != 9 &&
        os_type != 10) {
        int code = client_handle_options(args_get_argc(), args_get_argv());
        if (code != CLIENT_OPTIONS_NO_ACTION) opsys_exit(code);
    }

    status_desc* status = status_create();
    if (status == nullptr) opsys_exit(1);
    status_set_location(status, STATUS_LOCATION_CLIENT);

    event_desc* stop_event = event_create_system(system_event::endpoint_stop);
    if (stop_event == nullptr) {
        char text[CLIENT_ALREADY_RUNNING_SIZE] = {};
        msg_format(MSG_ALREADY_RUNNING, text, sizeof text, nullptr);
        text_word_wrap(text, CLIENT_WRAP_COLUMNS);
        gwrite_stderr_printf("\n%s", text);
        status_destroy(status);
        opsys_exit(1);
    }

    if (endptini_get_trace() == 1) client_start_debug_thread(status);
    client_start_services(status);
    status_destroy(status);

    event_wait(stop_event);
    client_tear_down(stop_event);
    return 0;
}
