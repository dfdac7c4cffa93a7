// ENDPOINT.INI: the endpoint's settings file, read once at start-up from the
// program directory, and the read-only access to what it set.
//
// Each line is a keyword and its values; ';' starts a comment; tokens are
// separated by spaces and tabs; a line holds at most 254 characters. Keywords
// and value words are catalog texts (looked up by message number, compared
// without regard to case), so the catalog decides the words. The first bad line
// ends the parse with a status that names the file and the line; the lines
// before it keep their effect, except that after any failure every protocol is
// enabled, no console is admitted by "all", and security auditing is off.
//
// The parse runs on the main thread before other threads exist; afterwards the
// settings are only read, from any thread.
#pragma once
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

struct filespec_desc;

inline constexpr u32 SETTINGS_LINE_SIZE = 256;        // line buffer; 254 characters of text
inline constexpr u32 SETTINGS_PATH_SIZE = 256;
inline constexpr u32 SETTINGS_LOCAL_PORT_SIZE = 20;
inline constexpr u32 SETTINGS_ADDRESS_MAX = 64;       // characters of an allow or server address
inline constexpr u32 SETTINGS_SPARE_TEXT_1_SIZE = 2048;
inline constexpr u32 SETTINGS_SPARE_TEXT_2_SIZE = 70;
inline constexpr u32 SETTINGS_END2END_FLAGS = 6;
inline constexpr u32 SETTINGS_NO_LIMIT = 0xFFFFFFFF;
inline constexpr char SETTINGS_FILE_NAME[] = "endpoint.ini";

inline constexpr u32 SECURITY_AUDITING_UNINITIALIZED = 0;
inline constexpr u32 SECURITY_AUDITING_OFF = 1;
inline constexpr u32 SECURITY_AUDITING_REJECTED = 2;
inline constexpr u32 SECURITY_AUDITING_ACCEPTED = 3;
inline constexpr u32 SECURITY_AUDITING_ALL = 4;

// The protocol numbers that the settings know.
inline constexpr u8 SETTINGS_PROTOCOL_TCP = 2;
inline constexpr u8 SETTINGS_PROTOCOL_SPX = 4;
inline constexpr u8 SETTINGS_PROTOCOL_TCP6 = 7;

struct allow_entry {
    u8 kind;  // protocol number; the file can only give 2 (TCP)
    char address[SETTINGS_ADDRESS_MAX + 1];
};

struct saldrin_server_entry_desc {
    u8 kind;
    char address[SETTINGS_ADDRESS_MAX + 1];
    u32 word[3];
};

// ---- reading

// Parses the file into the settings (all settings first return to their initial
// values). On a bad line the status holds the first error, and its text also
// goes to standard error so that an operator sees which line and why. The
// result is TVN_RC_OKAY or the error's return code; the defaults that follow a
// failure are applied either way.
[[nodiscard]] tvn_rc settings_read(const filespec_desc* spec, status_desc* status);
// Frees the file specifications and the entries of both lists.
void settings_free();
[[nodiscard]] tvn_rc settings_set_parsed_defaults(status_desc* status);
void settings_set_failure_defaults();
// A specification of file_name in the program directory into *slot (replacing
// what it held); TVN_RC_NO_MEMORY with message 101 (only when status is given).
[[nodiscard]] tvn_rc settings_make_filespec(filespec_desc** slot, const char* file_name, status_desc* status);
// Lists the settings through the console printer, which shows nothing on this
// platform. The text itself is settings_format'.
void settings_log_settings();
// The listing as lines of catalog messages, each ending in a line feed.
void settings_format(char* buffer, u32 size);

// ---- access

const char* settings_get_safestor_path();
const char* settings_get_second_path();
const char* settings_get_local_port_exec1();
const char* settings_get_local_port_exec3();
const filespec_desc* settings_get_audit_filespec();
const filespec_desc* settings_get_log_filespec();
const filespec_desc* settings_get_assert_filespec();
u8 settings_get_allow_all();
void settings_get_end2end(u8 flags[SETTINGS_END2END_FLAGS]);
u32 settings_get_choice();
u8 settings_get_stream_bind_mode();
u8 settings_get_clksync_flag();
u8 settings_get_test_comm_flag();
u8 settings_get_flag_2751();
u8 settings_get_flag_2752();
u32 settings_get_clksync_jitter_low();
u32 settings_get_clksync_jitter_high();
u8 settings_get_encryption();
u32 settings_get_clksync_read_retries();
u32 settings_get_clksync_read_limit();
u8 settings_get_trace_to_console();
u8 settings_get_trace();
u8 settings_get_script_option();
u32 settings_get_security_auditing();
u8 settings_get_log_option();
u32 settings_get_console_test_limit();
u32 settings_get_total_test_limit();
u32 settings_get_limit_3();
u32 settings_get_limit_4();
u32 settings_get_cpu_interval();
// The payload-file limits as the file gave them, for the payload cache.
u32 settings_get_fepl_disk_limit();
u32 settings_get_fepl_memory_limit();
u32 settings_get_fepl_disk_threshold();

// 1 when every protocol is enabled or that protocol's byte is set (2, 4, 7);
// any other protocol is an assertion and 0.
u8 settings_is_protocol_enabled(u8 protocol);
// 1 when the allow list holds an entry of that kind whose address equals the
// text without regard to case.
u8 settings_is_allowed(u8 kind, const char* address);
// 1 when "all" was not given and the allow list is empty: no console can get in.
u8 settings_allows_nothing();
// The allow check of a console. peer_address must be the address from which the
// console's own connection came, never a text that a record carries. Returns
// TVN_RC_OKAY when admitted; otherwise TVN_RC_NOT_ALLOWED with message 255 (the
// endpoint admits nothing) or 241, both "%m %s" (protocol name, address).
[[nodiscard]] tvn_rc settings_check_console(u8 protocol, const char* peer_address, status_desc* status);
