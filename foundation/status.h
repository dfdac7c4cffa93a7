// Status objects: the error record that each thread of work owns and hands down
// every call chain. A failing function fills it with status_set and returns the
// same return code; callers pass it on, log it, or send it in a status reply.
#pragma once
#include <memory>

#include "foundation/basic_types.h"
#include "foundation/message_arg.h"
#include "foundation/return_codes.h"

inline constexpr u8 STATUS_LOCATION_CONSOLE = 1;
inline constexpr u8 STATUS_LOCATION_CLIENT = 2;
inline constexpr u8 STATUS_LOCATION_SERVER = 3;
inline constexpr u8 STATUS_LOCATION_MASTER = 4;

inline constexpr u32 MSG_UNINITIALIZED = 0;
inline constexpr u32 MSG_MAX_REPLACEMENTS = 9;
inline constexpr u32 STATUS_PRIMARY_REPL_SIZE = 1024;
inline constexpr u32 STATUS_ADVANCED_REPL_SIZE = 1024;
inline constexpr u32 STATUS_LOG_REPL_SIZE = 1024;
inline constexpr u32 STATUS_INFO_REPL_SIZE = 1024;

struct require_desc;
struct filespec_desc;

struct status_message {
    u32 index = MSG_UNINITIALIZED;
    char* replacements[MSG_MAX_REPLACEMENTS] = {};
    u32 repl_count = 0;
    char* repl_buffer = nullptr;  // owned; repl_buffer_size != 0 implies non-null
    u32 repl_buffer_size = 0;
};

struct calltree_desc {
    u8 placeholder;
};

struct status_desc {
    u8 location;
    tvn_rc return_code;
    u32 time_set;
    u32 time_received;
    status_message primary;
    status_message advanced;
    status_message log;
    status_message info;
    const char* file_name;   // static text of the module that set it; not owned
    char* file_name_flow;    // owned copy, set only by the wire and file readers
    u32 file_line;
    require_desc* require;   // owned; unmet requirement codes
    calltree_desc* calltree; // owned
};

status_desc* status_create();
void status_destroy(status_desc* status);

// The one owner of a status object that a function makes for itself: it is
// destroyed on every way out of the owner's scope.
struct status_deleter {
    void operator()(status_desc* status) const { status_destroy(status); }
};
using status_ptr = std::unique_ptr<status_desc, status_deleter>;
// A new status object with its location set; empty when memory is exhausted.
status_ptr status_make(u8 location);
void status_clear(status_desc* status);
void status_set_location(status_desc* status, u8 location);
u8 status_get_location(const status_desc* status);

// Non-template cores; `format` is a replacement format ("%s %lu", "%m %s", ...).
tvn_rc status_set_args(status_desc* status, tvn_rc return_code, u32 message_index,
                       const char* source_id, u32 line, const char* format,
                       const message_arg* args, u32 count);
void status_set_advanced_args(status_desc* status, u32 message_index, const char* format,
                              const message_arg* args, u32 count);
void status_set_log_args(status_desc* status, u32 message_index, const char* format,
                         const message_arg* args, u32 count);
void status_set_info_args(status_desc* status, u32 message_index, const char* format,
                          const message_arg* args, u32 count);

// Records a failure and returns return_code, so `return status_set(...)` reads naturally.
template <class... A>
inline tvn_rc status_set(status_desc* status, tvn_rc return_code, u32 message_index,
                         const char* source_id, u32 line, const char* format, const A&... a) {
    auto args = message_arg_make_list(a...);
    return status_set_args(status, return_code, message_index, source_id, line, format,
                           args.data(), static_cast<u32>(args.size()));
}
template <class... A>
inline void status_set_advanced(status_desc* status, u32 message_index, const char* format,
                                const A&... a) {
    auto args = message_arg_make_list(a...);
    status_set_advanced_args(status, message_index, format, args.data(),
                             static_cast<u32>(args.size()));
}
template <class... A>
inline void status_set_log(status_desc* status, u32 message_index, const char* format,
                           const A&... a) {
    auto args = message_arg_make_list(a...);
    status_set_log_args(status, message_index, format, args.data(),
                        static_cast<u32>(args.size()));
}
template <class... A>
inline void status_set_info(status_desc* status, u32 message_index, const char* format,
                            const A&... a) {
    auto args = message_arg_make_list(a...);
    status_set_info_args(status, message_index, format, args.data(),
                         static_cast<u32>(args.size()));
}

void status_get_info_text(const status_desc* status, char* buffer, u32 size);
// Takes ownership of *list and sets *list to nullptr; returns TVN_RC_ERROR.
tvn_rc status_set_require_failure(status_desc* status, require_desc** list);
[[nodiscard]] tvn_rc status_copy(status_desc* dest, const status_desc* source);
void status_log_if_set(status_desc* status, u32 caller_line);
void status_log(status_desc* status, u32 caller_line);

[[nodiscard]] tvn_rc status_errmap_set(status_desc* status, int os_error, const filespec_desc* spec,
                         const char* source_id, u32 line);
[[nodiscard]] tvn_rc status_errmap_lookup(int os_error, int temporary, u32* message_index);
void status_errmap_format_code(int os_error, char* buffer, u32 size);

calltree_desc* status_calltree_create();
void status_calltree_destroy(calltree_desc* tree);
void status_calltree_to_text(const calltree_desc* tree, char* buffer, u32 size);
void status_calltree_dump(const calltree_desc* tree);
