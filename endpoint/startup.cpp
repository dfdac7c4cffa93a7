// The endpoint's main thread. Start-up runs strictly in order, and each service
// is fully initialised before the next one's thread starts; any failure ends
// the process at once with code 1, without tearing down what came before.
#include "endpoint/startup.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "comm/clock_sync.h"
#include "comm/correlators.h"
#include "comm/datagram.h"
#include "comm/payload_cache.h"
#include "comm/shared_ports.h"
#include "comm/socket.h"
#include "comm/test_data.h"
#include "endpoint/audit.h"
#include "endpoint/listener.h"
#include "endpoint/pair_commands.h"
#include "endpoint/pairs_list.h"
#include "endpoint/process_entry.h"
#include "endpoint/settings.h"
#include "endpoint/flow_manager.h"
#include "endpoint/startup_options.h"
#include "engine/clock_service.h"
#include "engine/cpu_sampling.h"
#include "engine/report_sender.h"
#include "engine/script.h"
#include "engine/stats_monitor.h"
#include "foundation/event.h"
#include "foundation/file_spec.h"
#include "foundation/identity.h"
#include "foundation/log.h"
#include "foundation/message_catalog.h"
#include "foundation/message_format.h"
#include "foundation/message_numbers.h"
#include "foundation/process_info.h"
#include "foundation/soft_assert.h"
#include "foundation/text_out.h"
#include "foundation/threads.h"

static const char SRC_ID[] = "startup.cpp r1";

namespace {

const char CLIENT_PROGRAM_NAME[] = "endpoint.exe";
const char CLIENT_LOG_FILE[] = "endpoint.log";
constexpr u32 CLIENT_ERROR_TEXT_SIZE = 200;
constexpr u32 CLIENT_BANNER_TEXT_SIZE = 100;
constexpr u32 CLIENT_ALREADY_RUNNING_SIZE = 500;
constexpr u32 CLIENT_WRAP_COLUMNS = 72;

// The listener's argument must outlive every thread that reads it.
const u8 g_listener_protocol = 2;

[[noreturn]] void startup_fail(const char* text) {
    text_out_printf("%s", text);
    process_entry_exit(1);
}

// The process ends here: the caller's status goes with it.
[[noreturn]] void startup_fail_with_status(status_desc* status) {
    log_write_status(status, nullptr);
    process_entry_exit(1);
}

void startup_init_common() {
    if (process_info_init() != TVN_RC_OKAY) startup_fail("ERROR: Could not initialize common code.\n");
    if (audit_init() != 0) startup_fail("ERROR: Could not initialize auditout.\n");
    process_info_set_product(PRODUCT_ENDPOINT);
    if (log_init() != TVN_RC_OKAY) startup_fail("ERROR: Could not initialize logging.\n");
    if (shared_ports_init() != TVN_RC_OKAY) startup_fail("ERROR: Could not initialize port.\n");
    if (correlators_init(script_correlator_owner_ops()) != TVN_RC_OKAY)
        startup_fail("ERROR: Could not initialize correlator.\n");
    if (flow_manager_init() != 0) startup_fail("ERROR: Could not initialize flowmgr.\n");
}

// The binary log goes to endpoint.log in the program directory.
void startup_set_log_file() {
    filespec_desc* spec = file_spec_create();
    SOFT_ASSERT(spec != nullptr);
    if (spec == nullptr) return;
    file_spec_set_path(spec, process_info_get_program_dir());
    file_spec_set_filename(spec, CLIENT_LOG_FILE);
    log_set_filespec(spec);  // the log takes ownership
}

void startup_load_catalog() {
    char error_text[CLIENT_ERROR_TEXT_SIZE] = {};
    if (message_catalog_load(error_text, sizeof error_text) != TVN_RC_OKAY) {
        text_out_stderr_printf("%s", error_text);
        process_entry_exit(1);
    }
    if (message_catalog_check_file(error_text, sizeof error_text) != 0) {
        text_out_stderr_printf("%s", error_text);
        process_entry_exit(1);
    }
}

void startup_write_banner() {
    char build_type[CLIENT_BANNER_TEXT_SIZE] = {};
    message_format(MSG_BUILD_TYPE_BASE + process_info_get_build_type(), build_type, sizeof build_type, nullptr);
    char text[TEXT_OUT_MSG_BUFFER_SIZE] = {};
    message_format(MSG_BANNER, text, sizeof text, "%s %d %01d %s", "ENDPOINT", PROCESS_INFO_VERSION_MAJOR,
               PROCESS_INFO_VERSION_MINOR, build_type);
    text_out_printf("\n%s", text);
    message_format(MSG_BANNER_BUILD, text, sizeof text, "%s", PROCESS_INFO_VERSION_BUILD);
    text_out_printf("%s", text);
    text_out_printf("\n");
}

// A missing or broken settings file is logged; the settings then hold the
// defaults that a failed parse leaves, and start-up goes on.
void startup_read_settings() {
    status_ptr status(status_create());
    filespec_desc* spec = nullptr;
    if (status == nullptr || settings_make_filespec(&spec, SETTINGS_FILE_NAME, status.get()) != TVN_RC_OKAY) {
        log_error(STATUS_LOCATION_CLIENT);
    } else {
        status_set_location(status.get(), STATUS_LOCATION_CLIENT);
        char text[TEXT_OUT_MSG_BUFFER_SIZE] = {};
        message_format(MSG_INI_READING, text, sizeof text, "%s", file_spec_get(spec));
        text_out_printf("%s", text);
        if (settings_read(spec, status.get()) != TVN_RC_OKAY) {
            log_write_status(status.get(), nullptr);
            message_format(MSG_INI_FAILED, text, sizeof text, nullptr);
            text_out_printf("%s", text);
        }
        settings_log_settings();
    }
    if (spec != nullptr) file_spec_destroy(spec);
}

void startup_check_version() {
    u32 major = 0, minor = 0;
    const char* build = "";
    process_info_get_version(&major, &minor, &build);
    if (major == PROCESS_INFO_VERSION_MAJOR && minor == PROCESS_INFO_VERSION_MINOR && build != nullptr &&
        std::char_traits<char>::compare(build, PROCESS_INFO_VERSION_BUILD, sizeof PROCESS_INFO_VERSION_BUILD) == 0)
        return;
    char text[TEXT_OUT_MSG_BUFFER_SIZE] = {};
    message_format(MSG_VERSION_MISMATCH, text, sizeof text, "%d %02d %s", major, minor, build ? build : "");
    text_out_stderr_printf("%s", text);
    process_entry_exit(1);
}

void startup_debug_thread(void* argument) {
    auto* event = static_cast<event_desc*>(argument);
    for (;;) {
        event_wait(event);
        audit_trace_category(AUDIT_CATEGORY_ADMIN, "Endpoint debug called, dumping calltree info...\n");
        event_reset(event);
    }
}

void startup_start_debug_thread(status_desc* status) {
    event_desc* event = event_create_system(process_event_kind::debug_dump);
    if (event == nullptr) {
        audit_trace_category(AUDIT_CATEGORY_ADMIN, "Endpoint debug thread failed to create event...\n");
        return;
    }
    // The event lives as long as the thread, which lives as long as the process.
    if (threads_start(startup_debug_thread, 0, event, status) != TVN_RC_OKAY) {
        audit_trace_category(AUDIT_CATEGORY_ADMIN, "Endpoint debug thread init failed...\n");
        status_clear(status);
    }
}

// A datagram from anyone but a pair's partner is dropped by the socket layer;
// the trace says who sent it and to which pair's connection.
void startup_trace_foreign_datagram(const comm_desc* comm, const sockaddr_in* source) {
    char address[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &source->sin_addr, address, sizeof address) == nullptr) address[0] = '\0';
    audit_trace_category(AUDIT_CATEGORY_TEST, "Datagram from %s:%d dropped: not the partner %s of port %d\n", address,
                         static_cast<u32>(ntohs(source->sin_port)), comm_get_partner(comm),
                         static_cast<u32>(comm->port_number));
}

void startup_start_services(status_desc* status) {
    // The pairs list reports only its code; the message is the start-up's.
    if ((pairs_list_init() != TVN_RC_OKAY &&
         status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr) != TVN_RC_OKAY) ||
        pair_commands_start(status) != TVN_RC_OKAY ||
        report_sender_init(status) != TVN_RC_OKAY || stats_monitor_init(status) != TVN_RC_OKAY ||
        cpu_sampling_init(status) != TVN_RC_OKAY || test_data_init(status) != TVN_RC_OKAY ||
        payload_cache_init(process_info_get_program_dir(), status) != TVN_RC_OKAY)
        startup_fail_with_status(status);
    payload_cache_set_limits(settings_get_fepl_disk_limit(), settings_get_fepl_memory_limit(),
                             settings_get_fepl_disk_threshold());
    // The setups drive datagram pairs from here on: UDP and RTP are no longer refused.
    socket_set_drop_tracer(startup_trace_foreign_datagram);
    datagram_set_offered(true);
    // The synchronisation's trace lines go to the audit file's clock category.
    clock_sync_set_trace_sink([](const char* line) { audit_trace_category(AUDIT_CATEGORY_CLOCK, "%s", line); });
    const clock_service_settings clock_settings{settings_get_clksync_jitter_low(), settings_get_clksync_jitter_high()};
    (void)settings_get_clksync_flag();  // read, as the service always has, and of no use to it
    if (clock_service_start(&clock_settings, status) != TVN_RC_OKAY) startup_fail_with_status(status);
    if (settings_is_protocol_enabled(g_listener_protocol) &&
        threads_start(listener_thread, 0, const_cast<u8*>(&g_listener_protocol), status) != TVN_RC_OKAY)
        startup_fail_with_status(status);
}

// Only what no running thread still uses is torn down: the listener, the
// command threads and the other service threads keep running until the
// process ends, so their modules stay.
void startup_tear_down(event_desc* stop_event) {
    char text[TEXT_OUT_MSG_BUFFER_SIZE] = {};
    message_format(MSG_ENDPOINT_STOPPING, text, sizeof text, nullptr);
    text_out_printf("%s\n", text);
    event_destroy(stop_event);
    pairs_list_clear();
    flow_manager_term();
    log_term();
    // No thread of this endpoint holds a sampling id yet: setups, whose
    // scripts sample CPU, are refused until their handlers arrive, and those
    // must end their pairs (through the pairs list above) before this point.
    cpu_sampling_term();
    stats_monitor_term();
    process_info_term();
}

}  // namespace

int startup_main(void*) {
    static char* client_argv[] = {const_cast<char*>(CLIENT_PROGRAM_NAME), nullptr};
    process_info_set_args(1, client_argv);

    startup_init_common();
    startup_set_log_file();
    startup_load_catalog();
    startup_write_banner();
    startup_read_settings();
    startup_check_version();

    u32 os_type = process_info_get_os_type();
    if (os_type != 3 && os_type != 4 && os_type != 5 && os_type != 6 && os_type != 8 && os_type != 9 &&
        os_type != 10) {
        int code = startup_options_handle(process_info_get_argc(), process_info_get_argv());
        if (code != STARTUP_OPTIONS_NO_ACTION) process_entry_exit(code);
    }

    status_ptr status = status_make(STATUS_LOCATION_CLIENT);
    if (status == nullptr) process_entry_exit(1);

    event_desc* stop_event = event_create_system(process_event_kind::endpoint_stop);
    if (stop_event == nullptr) {
        char text[CLIENT_ALREADY_RUNNING_SIZE] = {};
        message_format(MSG_ALREADY_RUNNING, text, sizeof text, nullptr);
        text_out_word_wrap(text, CLIENT_WRAP_COLUMNS);
        text_out_stderr_printf("\n%s", text);
        status.reset();
        process_entry_exit(1);
    }

    if (settings_get_trace() == 1) startup_start_debug_thread(status.get());
    startup_start_services(status.get());
    status.reset();

    event_wait(stop_event);
    startup_tear_down(stop_event);
    return 0;
}
