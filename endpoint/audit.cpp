// Audit file and test admission (see audit.h).
#include "endpoint/audit.h"
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <vector>
#include "endpoint/settings.h"
#include "foundation/file.h"
#include "foundation/file_spec.h"
#include "foundation/log.h"
#include "foundation/message_format.h"
#include "foundation/message_numbers.h"
#include "foundation/mutex.h"
#include "foundation/peer_versions.h"
#include "foundation/process_info.h"
#include "foundation/soft_assert.h"

// Keeps a text audit file and admits tests against a per-console limit and an overall limit.
// audit_start_test adds to the counts and marks in the caller's token what it added;
// audit_end_test, called directly or by the token's destructor or move assignment, takes back just
// what is marked. The counts are guarded by auditout_mutex_desc, while the audit file and its
// writer status are guarded by the global lock. Admission code traces while it holds its own
// mutex, so the order is admission mutex first, global lock second; taking them the other way
// round could deadlock. Records and trace lines all reach the file through audit_append_line.
static const char SRC_ID[] = "audit.cpp r1";

struct auditout_access {
    // Drops only the two count marks, so a second end of the same token cannot count down twice.
    // The console name and start event stay readable.
    static audit_token& clear(audit_token& t) {
        t.counted_console_ = 0;
        t.counted_total_ = 0;
        return t;
    }
    static char* name(audit_token& t) { return t.console_name_; }
    static u32& start_event(audit_token& t) { return t.start_event_; }
    static u8& counted_console(audit_token& t) { return t.counted_console_; }
    static u8& counted_total(audit_token& t) { return t.counted_total_; }
};

namespace {

constexpr u32 HEADER_SIZE = 500;
constexpr u32 REFUSAL_TEXT_SIZE = 500;
constexpr char ROLE_E1[] = "1";
constexpr char ROLE_E2[] = "2";

const char* const CATEGORY_NAMES[AUDIT_TRACE_CATEGORIES] = {
    "???", "adm", "tst", "saf", "que", " dd", "rpt", "msy", "app", "dsc", "tvn", "upd", "cln", "clk"};

// One console with running tests. Outside the admission mutex an item always has a nonzero
// test_count, because start and end both remove it once it reaches 0.
struct console_item {
    char name[AUDIT_CONSOLE_NAME_MAX + 1];
    u32 test_count;
};

mutex_desc* auditout_mutex_desc = nullptr;
std::once_flag g_init_once;
// Guarded by auditout_mutex_desc. It can exceed the total limit, since some refused tests are
// counted too.
u32 total_tests = 0;
std::vector<console_item>* console_list = nullptr;
status_desc* g_writer = nullptr;  // the audit writer's status, made on first use

// A null role matches neither endpoint, so such a caller never gets the extra counts given to
// refused tests.
bool is_role(const char* role, const char* which) {
    return role != nullptr && std::strcmp(role, which) == 0;
}

// Control characters (a final line feed aside) become \xNN.
std::string escape_controls(const char* text) {
    std::string out;
    std::size_t length = std::strlen(text);
    bool final_line_feed = length > 0 && text[length - 1] == '\n';
    if (final_line_feed) --length;
    out.reserve(length + 1);
    for (std::size_t i = 0; i < length; ++i) {
        // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed,
        // pass the < 0x20 test and be escaped; as it is they go through unchanged.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            // Room for the backslash, the x, two hex digits and the terminator.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (final_line_feed) out += '\n';
    return out;
}

// The caller holds the admission mutex. The pointer is good only until the next push_back or erase
// on the list, either of which may move the items.
console_item* find_console(const char* name) {
    if (console_list == nullptr) return nullptr;
    for (console_item& item : *console_list)
        if (std::strcmp(item.name, name) == 0) return &item;
    return nullptr;
}

void remove_console(const console_item* item) {
    SOFT_ASSERT(console_list != NULL);
    if (console_list == nullptr) return;
    // The index comes from pointer subtraction, so item must point into console_list itself, not
    // at a copy. After the erase the caller's pointer must not be used again.
    console_list->erase(console_list->begin() + (item - console_list->data()));
}

// Decides from the auditing setting whether a record is written; any setting other than the three
// listed writes nothing.
bool keep_record(bool refusal) {
    switch (settings_get_security_auditing()) {
    case SECURITY_AUDITING_ALL: return true;
    case SECURITY_AUDITING_REJECTED: return refusal;
    case SECURITY_AUDITING_ACCEPTED: return !refusal;
    default: return false;
    }
}

void keep_line(const char* line) {
    // Trace to console would show the line through the console printer, which
    // shows nothing on this platform.
    mutex_global_lock();
    // audit_append_line takes the global lock again, so that lock has to allow re-entry by the
    // thread that holds it.
    audit_append_line(line);
    mutex_global_unlock();
    log_event(line, 1, 0);
}

// One record line: time, event, role, protocol, address, result (or "n/a"),
// the control connection's protocol and address.
void write_audit_record(u32 event_message, const char* role_text, u32 protocol_message,
                        const char* address, u32 result_message, u32 connection_protocol_message,
                        const char* connection_address) {
    char time_text[AUDIT_TIME_TEXT_SIZE];
    char line[AUDIT_RECORD_SIZE];
    // Each %m takes a message number and each %s a text, so the arguments must stay in the order
    // of the format string. Null texts are replaced first.
    message_format(MSG_AUDIT_RECORD, line, sizeof line, "%s %m %s %m %s %m %m %s",
                   audit_get_time_text(time_text, sizeof time_text), event_message,
                   role_text ? role_text : "", protocol_message, address ? address : "",
                   result_message, connection_protocol_message,
                   connection_address ? connection_address : "");
    keep_line(line);
}

// Returns TVN_RC_ERROR either way. Newer consoles get the refusal's own message number and the
// limit as its argument; older ones get the finished sentence, formatted here and carried inside a
// general message.
tvn_rc refuse(status_desc* status, u32 console_version, u32 message, u32 limit) {
    int shown = static_cast<int>(limit);
    if (console_version >= PEER_VERSION_CONSOLE_PLAIN_REFUSAL)
        return status_set(status, TVN_RC_ERROR, message, SRC_ID, __LINE__, "%d", shown);
    char text[REFUSAL_TEXT_SIZE];
    message_format(message, text, sizeof text, "%d", shown);
    return status_set(status, TVN_RC_ERROR, MSG_INFO_SENSE_DATA, SRC_ID, __LINE__, "%s", text);
}

}  // namespace

int audit_init() {
    // The creation is tried once per process. If mutex_create fails, later calls do not retry and
    // keep returning 1.
    std::call_once(g_init_once, [] { auditout_mutex_desc = mutex_create(); });
    return auditout_mutex_desc != nullptr ? 0 : 1;
}

// Returns the caller's buffer so that the call can stand directly in an argument list. The full
// time needs 20 bytes with its terminator; strftime gives 0 for a smaller buffer, and the fallback
// text is then cut to fit.
char* audit_get_time_text(char* buffer, u32 size) {
    if (buffer == nullptr || size == 0) return buffer;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr || std::strftime(buffer, size, "%Y-%m-%d %H:%M:%S", &local) == 0)
        std::snprintf(buffer, size, "%s", "time unknown");
    return buffer;
}

void audit_trace_category_v(u32 category, const char* format, const message_arg* args, u32 count) {
    if (settings_get_trace() != 1) return;
    SOFT_ASSERT_SAYING(category < AUDIT_TRACE_CATEGORIES, "category < AUDITOUT_TRACE_CATEGORIES");
    if (category >= AUDIT_TRACE_CATEGORIES) category = 0;
    char time_text[AUDIT_TIME_TEXT_SIZE];
    char line[AUDIT_TRACE_LINE_SIZE];
    int prefix = std::snprintf(line, sizeof line, "%s (%s): ",
                               audit_get_time_text(time_text, sizeof time_text),
                               CATEGORY_NAMES[category]);
    // snprintf returns the length it wanted to write, so a value of sizeof line or more means the
    // prefix was cut. Stopping here also keeps the subtraction below from wrapping.
    if (prefix < 0 || static_cast<u32>(prefix) >= sizeof line) return;
    message_format_printf_v(line + prefix, sizeof line - static_cast<u32>(prefix), format, args, count);
    mutex_global_lock();
    audit_append_line(line);
    mutex_global_unlock();
}

void audit_write_record(u32 event_message, tvn_rc return_code, const char* role_text,
                        u32 protocol_message, u32 connection_protocol_message,
                        const char* address, const char* connection_address) {
    // Only TVN_RC_NOT_ALLOWED counts as a refusal; a test that failed with another code is
    // filtered as an accepted one.
    if (!keep_record(return_code == TVN_RC_NOT_ALLOWED)) return;
    write_audit_record(event_message, role_text, protocol_message, address, MSG_AUDIT_NO_PROTOCOL,
                       connection_protocol_message, connection_address);
}

void audit_write_allow_record(u32 event_message, u8 allowed, const char* role_text,
                              u32 protocol_message, u32 connection_protocol_message,
                              u32 result_message, const char* address,
                              const char* connection_address) {
    if (!keep_record(allowed == 0)) return;
    write_audit_record(event_message, role_text, protocol_message, address, result_message,
                       connection_protocol_message, connection_address);
}

// Opens, appends and closes the file for each line, all under the global lock. Failures are not
// returned to the caller but go to the log, and with no writer status the line is dropped
// silently.
void audit_append_line(const char* text) {
    if (text == nullptr) return;
    mutex_global_lock();
    if (g_writer == nullptr) {
        g_writer = status_create();
        if (g_writer != nullptr) status_set_location(g_writer, STATUS_LOCATION_MASTER);
    }
    if (g_writer == nullptr) {
        mutex_global_unlock();
        return;
    }
    // Before the settings are read the audit file has its default name.
    filespec_desc* fallback = nullptr;
    const filespec_desc* spec = settings_get_audit_filespec();
    if (spec == nullptr) {
        (void)settings_make_filespec(&fallback, "endpoint.aud", nullptr);
        spec = fallback;
    }
    tvn_rc rc = TVN_RC_OKAY;
    file_desc* file = file_create();
    if (file == nullptr || spec == nullptr) {
        rc = status_set(g_writer, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
    } else {
        // Read before the open; a size of 0 means the header has to go in ahead of the first line.
        u32 size = file_spec_get_size(spec);
        rc = file_open(file, spec, FILE_OPEN_APPEND, FILE_TYPE_TEXT, 0, g_writer);
        if (rc == TVN_RC_OKAY) {
            if (size < 1) {
                char header[HEADER_SIZE];
                u32 length = message_format(MSG_AUDIT_HEADER, header, sizeof header, nullptr);
                rc = file_write(file, header, length, g_writer);
            }
            std::string line = escape_controls(text);
            if (rc == TVN_RC_OKAY)
                rc = file_write(file, line.data(), static_cast<u32>(line.size()), g_writer);
            // Once opened, the file is closed even after a failed write, and the close result
            // counts only if nothing failed earlier, so the first error code is kept.
            tvn_rc closed = file_close(file, g_writer);
            if (rc == TVN_RC_OKAY) rc = closed;
        }
    }
    if (file) file_destroy(file);
    // spec may point at fallback, so it is released only after the last use of the file. A spec
    // that came from the settings is not freed here.
    if (fallback) file_spec_destroy(fallback);
    // Done before unlocking because g_writer is shared: another thread's append could overwrite
    // the error.
    if (rc != TVN_RC_OKAY) audit_print_text(g_writer);
    mutex_global_unlock();
}

void audit_print_text(status_desc* status) {
    if (status == nullptr) return;
    // Works on a copy so that changing the location leaves the caller's status as it was.
    status_ptr temporary(status_create());
    if (temporary == nullptr) return;
    (void)status_copy(temporary.get(), status);
    status_set_location(temporary.get(), STATUS_LOCATION_MASTER);
    log_write_status(temporary.get(), nullptr);
}

// ---- tokens

audit_token::audit_token(audit_token&& other) noexcept { take(other); }

audit_token& audit_token::operator=(audit_token&& other) noexcept {
    // Without this check, moving a token onto itself would end its own test and lose the
    // admission.
    if (this != &other) {
        // The old admission is given back before take overwrites the marks; otherwise its counts
        // would never come down.
        if (held()) audit_end_test(start_event_ == MSG_AUDIT_EVENT_SETUP_2 ? MSG_AUDIT_EVENT_END_2 : MSG_AUDIT_EVENT_END, this);
        take(other);
    }
    return *this;
}

audit_token::~audit_token() {
    if (held()) audit_end_test(start_event_ == MSG_AUDIT_EVENT_SETUP_2 ? MSG_AUDIT_EVENT_END_2 : MSG_AUDIT_EVENT_END, this);
}

// Overwrites this token without ending anything, so it must hold nothing by now. Clearing the
// source leaves a single owner, and the counts are taken back once.
void audit_token::take(audit_token& other) noexcept {
    std::memcpy(console_name_, other.console_name_, sizeof console_name_);
    start_event_ = other.start_event_;
    counted_console_ = other.counted_console_;
    counted_total_ = other.counted_total_;
    auditout_access::clear(other);
}

// ---- admission

tvn_rc audit_start_test(u32 event_message, const char* role_text, u32 console_version,
                        u32 protocol_message, u32 connection_protocol_message,
                        const char* console_name, const char* connection_address,
                        audit_token* token, status_desc* status) {
    SOFT_ASSERT(event_message == MSG_AUDIT_EVENT_SETUP || event_message == MSG_AUDIT_EVENT_SETUP_2);
    SOFT_ASSERT(token != NULL);
    if (token == nullptr) return status_set(status, TVN_RC_ERROR, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, "");
    if (token->held()) {
        SOFT_ASSERT(!"token already holds an admission");
        audit_end_test(MSG_AUDIT_EVENT_END, token);
    }
    // The name is cut to AUDIT_CONSOLE_NAME_MAX characters, so consoles whose names agree that far
    // share one count. The end looks the console up by this same stored copy.
    std::snprintf(auditout_access::name(*token), AUDIT_CONSOLE_NAME_MAX + 1, "%s",
                  console_name ? console_name : "");
    auditout_access::start_event(*token) = event_message;
    const char* name = token->console_name();
    const u32 console_limit = settings_get_console_test_limit();
    const u32 total_limit = settings_get_total_test_limit();
    bool refused = false;
    u32 refusal_message = 0;
    u32 refusal_limit = 0;

    if (event_message == MSG_AUDIT_EVENT_SETUP_2) {
        u8 flags[SETTINGS_END2END_FLAGS];
        settings_get_end2end(flags);
        if (flags[3]) {
            audit_trace_category(AUDIT_CATEGORY_TEST, "Audit_start end2end disabled %s\n", name);
            refused = true;
            refusal_message = MSG_END2END_DISABLED;
            refusal_limit = console_limit;
        }
    }

    SOFT_ASSERT(auditout_mutex_desc != NULL);
    if (audit_init() != 0) return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
    mutex_guard guard(auditout_mutex_desc);
    // With SETTINGS_NO_LIMIT as the console limit, both this check and the total check below are
    // skipped, and an admitted test is not counted at all.
    if (!refused && console_limit != SETTINGS_NO_LIMIT) {
        console_item* item = find_console(name);
        try {
            if (console_list == nullptr) console_list = new std::vector<console_item>();
            if (item == nullptr) {
                console_item fresh{};
                std::memcpy(fresh.name, name, sizeof fresh.name);
                console_list->push_back(fresh);
                item = &console_list->back();
            }
        } catch (const std::bad_alloc&) {
            // No count has been taken at this point, so the token has nothing to give back.
            guard.unlock();
            return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
        }
        if (item->test_count < console_limit) {
            ++item->test_count;
            auditout_access::counted_console(*token) = 1;
            audit_trace_category(AUDIT_CATEGORY_TEST, "Audit_start per console passed %s %d\n",
                                 name, item->test_count);
        } else {
            audit_trace_category(AUDIT_CATEGORY_TEST, "Audit_start per console failed %s %d\n",
                                 name, item->test_count);
            // A refused endpoint 1 is still counted. With a limit of 3 and 3 tests running, the
            // count goes to 4 and the token is marked, so its end brings it back to 3.
            if (is_role(role_text, ROLE_E1)) {
                ++item->test_count;
                auditout_access::counted_console(*token) = 1;
                audit_trace_category(AUDIT_CATEGORY_TEST,
                                     "Audit_start per console addl increment %s %d\n", name,
                                     item->test_count);
            }
            refused = true;
            refusal_message = MSG_CONSOLE_TEST_LIMIT;
            refusal_limit = console_limit;
        }
        // A console that holds nothing keeps no item (a limit of 0 would
        // otherwise leave one behind for every refused address).
        if (item->test_count == 0) remove_console(item);
    }
    // If this check refuses, a console count taken above stays marked in the token and is given
    // back when the token ends.
    if (!refused && console_limit != SETTINGS_NO_LIMIT) {
        if (total_tests < total_limit) {
            ++total_tests;
            auditout_access::counted_total(*token) = 1;
            audit_trace_category(AUDIT_CATEGORY_TEST, "Audit_start %s totaltests=%d\n", name,
                                 total_tests);
        } else {
            audit_trace_category(AUDIT_CATEGORY_TEST, "Audit_start %s totaltests failed (%d)\n",
                                 name, total_tests);
            refused = true;
            refusal_message = MSG_TOTAL_TEST_LIMIT;
            refusal_limit = total_limit;
        }
    }
    // Reached with the total not yet counted for this token, because any refusal above skips or
    // fails the total step; so it is counted at most once. With a limit of 10 and 10 tests
    // running, a refused endpoint 1 setup makes it 11 until its token ends.
    if (refused) {
        if (is_role(role_text, ROLE_E1) && event_message == MSG_AUDIT_EVENT_SETUP) {
            ++total_tests;
            auditout_access::counted_total(*token) = 1;
            audit_trace_category(AUDIT_CATEGORY_TEST, "Audit_start total++ A %s, current total = %d\n",
                                 name, total_tests);
        } else if (is_role(role_text, ROLE_E2) && event_message == MSG_AUDIT_EVENT_SETUP_2) {
            audit_trace_category(AUDIT_CATEGORY_TEST, "Audit_start total++ B %s, current total = %d\n",
                                 name, total_tests);
            ++total_tests;
            auditout_access::counted_total(*token) = 1;
        }
    }
    guard.unlock();
    if (!refused) return TVN_RC_OKAY;
    return refuse(status, console_version, refusal_message, refusal_limit);
}

// event_message is only checked by the assertion; what is taken back depends on the token's marks
// alone. A null token or one that holds nothing is ignored.
void audit_end_test(u32 event_message, audit_token* token) {
    SOFT_ASSERT(event_message == MSG_AUDIT_EVENT_END || event_message == MSG_AUDIT_EVENT_END_2);
    if (token == nullptr || !token->held()) return;
    if (audit_init() != 0) return;
    mutex_guard guard(auditout_mutex_desc);
    if (auditout_access::counted_total(*token)) {
        SOFT_ASSERT(total_tests != 0);
        // The test keeps the unsigned count from wrapping from 0 to its largest value, which would
        // refuse every later limited test.
        if (total_tests != 0) --total_tests;
    }
    if (auditout_access::counted_console(*token)) {
        const char* name = token->console_name();
        console_item* item = find_console(name);
        if (item == nullptr) {
            audit_trace_category(AUDIT_CATEGORY_TEST, "Audit_end entry not found! %s\n", name);
        } else {
            SOFT_ASSERT(item->test_count != 0);
            if (item->test_count != 0) --item->test_count;
            audit_trace_category(AUDIT_CATEGORY_TEST, "Audit_end %s %d\n", name, item->test_count);
            // Removal comes last because the trace above still reads the item.
            if (item->test_count == 0) remove_console(item);
        }
    }
    // Still under the mutex, and done even when the console entry was not found, so that ending
    // the token again changes no count.
    auditout_access::clear(*token);
}
