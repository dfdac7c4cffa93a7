// The binary status log. Any thread may append; the log lock serialises whole
// records, and the file is opened and closed for each one so that a record is
// on disk when its writer returns. Shut-down is a flag checked before the lock
// is taken, and log_term waits for writers already inside, so no writer ever
// takes a lock that is being destroyed.
#include "foundation/log.h"

#include <atomic>
#include <thread>

#include "foundation/file.h"
#include "foundation/file_spec.h"
#include "foundation/message_catalog.h"
#include "foundation/message_numbers.h"
#include "foundation/mutex.h"
#include "foundation/process_info.h"
#include "foundation/soft_assert.h"
#include "foundation/status_wire.h"

static const char SRC_ID[] = "log.cpp r1";

namespace {

// Event types of the platform's event log, by severity 1 to 3.
constexpr u32 LOG_EVENT_INFORMATION = 4;
constexpr u32 LOG_EVENT_WARNING = 2;
constexpr u32 LOG_EVENT_ERROR = 1;

struct log_state {
    filespec_desc* spec = nullptr;
    file_desc* file = nullptr;
    status_desc* report = nullptr;       // filled by log_error
    status_desc* writer = nullptr;       // failures of writes whose caller gave no status
    status_desc* close_status = nullptr; // a close after an earlier failure, so the first one stays
    mutex_desc* lock = nullptr;
    std::atomic<bool> initialised{false};
    std::atomic<bool> shut_down{true};
    std::atomic<u32> writers_inside{0};
    std::atomic<u8> flag{0};
};

log_state g_log;

void free_objects() {
    if (g_log.file) file_destroy(g_log.file);
    if (g_log.report) status_destroy(g_log.report);
    if (g_log.writer) status_destroy(g_log.writer);
    if (g_log.close_status) status_destroy(g_log.close_status);
    if (g_log.lock) mutex_destroy(g_log.lock);
    if (g_log.spec) file_spec_destroy(g_log.spec);
    g_log.file = nullptr;
    g_log.report = nullptr;
    g_log.writer = nullptr;
    g_log.close_status = nullptr;
    g_log.lock = nullptr;
    g_log.spec = nullptr;
}

// Counts a writer in for as long as it may touch the module's objects.
class writer_pass {
public:
    writer_pass() { g_log.writers_inside.fetch_add(1); }
    ~writer_pass() { g_log.writers_inside.fetch_sub(1); }
    writer_pass(const writer_pass&) = delete;
    writer_pass& operator=(const writer_pass&) = delete;
};

tvn_rc append_record(const status_desc* status, status_desc* writer) {
    if (!g_log.spec) {
        // No file named yet: the main thread names it right after start-up.
        return TVN_RC_OKAY;
    }
    tvn_rc rc = file_open(g_log.file, g_log.spec, FILE_OPEN_APPEND, FILE_TYPE_BINARY, 3, writer);
    if (rc != TVN_RC_OKAY) {
        return rc;
    }
    rc = file_write(g_log.file, process_info_get_signature(0), 4, writer);
    if (rc == TVN_RC_OKAY) {
        rc = status_wire_write_to_file(status, g_log.file, writer);
    }
    if (rc == TVN_RC_OKAY) {
        rc = file_close(g_log.file, writer);
    } else {
        status_clear(g_log.close_status);
        (void)file_close(g_log.file, g_log.close_status);
    }
    return rc;
}

}  // namespace

tvn_rc log_init() {
    if (g_log.initialised.load()) {
        return TVN_RC_OKAY;
    }
    g_log.file = file_create();
    g_log.report = status_create();
    g_log.writer = status_create();
    g_log.close_status = status_create();
    g_log.lock = mutex_create();
    if (!g_log.file || !g_log.report || !g_log.writer || !g_log.close_status || !g_log.lock) {
        free_objects();
        return TVN_RC_NO_MEMORY;
    }
    status_set_location(g_log.report, STATUS_LOCATION_MASTER);
    status_set_location(g_log.writer, STATUS_LOCATION_MASTER);
    status_set_location(g_log.close_status, STATUS_LOCATION_MASTER);
    g_log.shut_down.store(false);
    g_log.initialised.store(true);
    // The event-log source registration has no counterpart on this platform.
    return TVN_RC_OKAY;
}

void log_term() {
    if (!g_log.initialised.load() || g_log.shut_down.load()) {
        return;
    }
    {
        mutex_guard guard(g_log.lock);
        g_log.shut_down.store(true);
    }
    while (g_log.writers_inside.load() != 0) {
        std::this_thread::yield();
    }
    free_objects();
    g_log.initialised.store(false);
}

void log_set_filespec(filespec_desc* spec) {
    if (g_log.lock) {
        mutex_guard guard(g_log.lock);
        if (g_log.spec) file_spec_destroy(g_log.spec);
        g_log.spec = spec;
        return;
    }
    // Before log_init there is no lock and no other writer.
    if (g_log.spec) file_spec_destroy(g_log.spec);
    g_log.spec = spec;
}

tvn_rc log_write_status(status_desc* status, status_desc* writer) {
    writer_pass pass;
    if (g_log.shut_down.load() || !g_log.initialised.load()) {
        return TVN_RC_OKAY;
    }
    mutex_guard guard(g_log.lock);
    bool own_writer = writer == nullptr;
    if (own_writer) {
        writer = g_log.writer;
        status_clear(writer);
        status_set_location(writer, STATUS_LOCATION_MASTER);
    }
    tvn_rc rc = append_record(status, writer);
    log_event_failure();
    return own_writer ? TVN_RC_OKAY : rc;
}

void log_error(u8 location) {
    writer_pass pass;
    if (g_log.shut_down.load() || !g_log.initialised.load()) {
        return;
    }
    // The report status is shared by every caller, so it is filled and written
    // under the (recursive) log lock.
    mutex_guard guard(g_log.lock);
    status_clear(g_log.report);
    status_set_location(g_log.report, location);
    status_set(g_log.report, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    log_write_status(g_log.report, nullptr);
    log_event_failure();
}

void log_event(const char* text, u32 severity, u32 event_class) {
    if (g_log.flag.load() == 0) {
        return;
    }
    u32 type = 0;
    switch (severity) {
    case 1: type = LOG_EVENT_INFORMATION; break;
    case 2: type = LOG_EVENT_WARNING; break;
    case 3: type = LOG_EVENT_ERROR; break;
    default: SOFT_ASSERT(severity >= 1 && severity <= 3); return;
    }
    // There is no event log here: the event is chosen and then dropped.
    (void)type;
    (void)text;
    (void)event_class;
}

void log_event_failure() {
    log_event(message_catalog_get_text(MSG_EVENT_INTERNAL_FAILURE), 3, 0);
}

void log_set_flag(u8 value) {
    g_log.flag.store(value);
}
