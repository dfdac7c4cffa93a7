// The audit file (endpoint.aud by default) and test admission.
//
// The audit file is the endpoint's human-readable record: security-audit
// records of consoles that were admitted or refused and of tests that ended,
// and the trace lines that modules write while tracing is on. Every line is
// appended on its own (open, write, close) under the process mutex; control
// characters inside a line are written as \xNN, since addresses and names may
// come from the network and must not forge or break lines.
//
// Admission keeps how many tests each console, and all consoles together, run
// at once, against the limits of the settings. Each admission is an
// audit_token that remembers exactly what it counted and under which console
// name, so its release gives back that and nothing else, once.
#pragma once
#include "foundation/basic_types.h"
#include "foundation/message_arg.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

inline constexpr u32 AUDIT_TIME_TEXT_SIZE = 80;
inline constexpr u32 AUDIT_CONSOLE_NAME_MAX = 67;  // characters; longer names are cut
inline constexpr u32 AUDIT_TRACE_LINE_SIZE = 1000;
inline constexpr u32 AUDIT_RECORD_SIZE = 256;

// Trace categories: 0 "???", 1 "adm", 2 "tst", 3 "saf", 4 "que", 5 " dd",
// 6 "rpt", 7 "msy", 8 "app", 9 "dsc", 10 "tvn", 11 "upd", 12 "cln", 13 "clk".
inline constexpr u32 AUDIT_TRACE_CATEGORIES = 14;
inline constexpr u32 AUDIT_CATEGORY_ADMIN = 1;
inline constexpr u32 AUDIT_CATEGORY_TEST = 2;
inline constexpr u32 AUDIT_CATEGORY_CLOCK = 13;

// 0, or 1 when the admission lock cannot be made.
int audit_init();
// The time text of audit lines (local time), at most size - 1 characters.
char* audit_get_time_text(char* buffer, u32 size);

// One trace line: "<time> (<category>): " and the caller's printf text, which
// ends in its own line feed; at most AUDIT_TRACE_LINE_SIZE bytes. Nothing is
// formatted or written unless tracing is on.
void audit_trace_category_v(u32 category, const char* format, const message_arg* args, u32 count);
template <class... A>
inline void audit_trace_category(u32 category, const char* format, const A&... a) {
    auto args = message_arg_make_list(a...);
    audit_trace_category_v(category, format, args.data(), static_cast<u32>(args.size()));
}
template <class... A>
inline void audit_trace(const char* format, const A&... a) {
    audit_trace_category(0, format, a...);
}

// Security-audit record of a test's end; kept by level 4, by level 2 when
// return_code is TVN_RC_NOT_ALLOWED, by level 3 otherwise.
void audit_write_record(u32 event_message, tvn_rc return_code, const char* role_text,
                        u32 protocol_message, u32 connection_protocol_message,
                        const char* address, const char* connection_address);
// Security-audit record of an allow check; kept by level 4, by level 2 when
// refused, by level 3 when allowed.
void audit_write_allow_record(u32 event_message, u8 allowed, const char* role_text,
                              u32 protocol_message, u32 connection_protocol_message,
                              u32 result_message, const char* address,
                              const char* connection_address);
// Appends one text to the audit file (a new or empty file first gets message
// 2674 as its header line). A failure goes to the binary log; the caller is
// not told.
void audit_append_line(const char* text);
// Writes a failed status to the binary log.
void audit_print_text(status_desc* status);

// One admission. Move-only: a copy could be released twice. Destroying a token
// that still holds its admission releases it, so an early return of a handler
// cannot keep a console's slot for the life of the process.
class audit_token {
public:
    audit_token() = default;
    audit_token(const audit_token&) = delete;
    audit_token& operator=(const audit_token&) = delete;
    audit_token(audit_token&& other) noexcept;
    audit_token& operator=(audit_token&& other) noexcept;
    ~audit_token();

    // True while the token holds counts that its release gives back.
    bool held() const { return counted_console_ || counted_total_; }
    const char* console_name() const { return console_name_; }

private:
    friend struct auditout_access;
    void take(audit_token& other) noexcept;

    char console_name_[AUDIT_CONSOLE_NAME_MAX + 1] = {};
    u32 start_event_ = 0;
    u8 counted_console_ = 0;
    u8 counted_total_ = 0;
};

// Admits one test of console_name (the address that the allow check saw) into
// *token. Returns 0 when admitted, 1 when refused (message 362, 363 or 364 with
// the limit, or 2353 around it for a console below version 30), 13 when memory
// is short. A refused token may still hold counts (an E1 counts its refused
// test, as the setups release it either way); audit_end_test gives them back.
[[nodiscard]] tvn_rc audit_start_test(u32 event_message, const char* role_text, u32 console_version,
                        u32 protocol_message, u32 connection_protocol_message,
                        const char* console_name, const char* connection_address,
                        audit_token* token, status_desc* status);
// Releases what the token holds, under the console name it was admitted with;
// a token that holds nothing (never admitted, or released already) is left alone.
void audit_end_test(u32 event_message, audit_token* token);
