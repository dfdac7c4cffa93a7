// ENDPOINT.INI parser and settings access (see settings.h).
//
// The keywords are one table, in the order a token is compared with them (the
// first equal catalog text wins); each row names its handler. Handlers take
// their values from the line with the shared tokenizer and return a code with
// the status filled; the parse stops at the first failure.
#include "endpoint/settings.h"
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>
#include <string>
#include <vector>
#include "engine/cpu_sampling.h"
#include "foundation/file.h"
#include "foundation/file_spec.h"
#include "foundation/log.h"
#include "foundation/message_catalog.h"
#include "foundation/message_format.h"
#include "foundation/message_numbers.h"
#include "foundation/mutex.h"
#include "foundation/process_info.h"
#include "foundation/soft_assert.h"

// Reads the endpoint's settings file into one global settings_desc and answers questions about it.
// settings_read empties the global, opens the file and has parse_lines cut each line into tokens;
// the first token selects a row of the keyword table, whose handler takes its values from the rest
// of the line and writes them straight into the global. The first failure ends the parse, and one
// of two default functions then fills in what the endpoint needs to run. Several getters return
// pointers into the global, so such a pointer must not be kept across another settings_read.
static const char SRC_ID[] = "settings.cpp r1";

namespace {

// The name that the CPU-interval and free-text keywords give in message 231 in
// place of the file's specification.
constexpr char ENDPTINI_LITERAL_NAME[] = "ENDPOINT.INI";
constexpr u32 LINE_TEXT_MAX = SETTINGS_LINE_SIZE - 2;  // 254 characters of text
constexpr u32 DEFAULT_CPU_INTERVAL = 500;
constexpr u32 DEFAULT_PAYLOAD_LIMIT = 104857600;
constexpr u32 LISTING_LINE_SIZE = 600;
constexpr u32 FAILURE_TEXT_SIZE = 2400;

// The member initialisers are the defaults for keywords that the file leaves out. The three file
// specifications are plain pointers that this struct owns without a destructor, so settings_free
// must run before a fresh settings_desc is assigned over it.
struct settings_desc {
    filespec_desc* audit_spec = nullptr;
    filespec_desc* log_spec = nullptr;
    filespec_desc* assert_spec = nullptr;
    char safestor_path[SETTINGS_PATH_SIZE] = {};
    char second_path[SETTINGS_PATH_SIZE] = {};
    char local_port_exec1[SETTINGS_LOCAL_PORT_SIZE] = {};
    char local_port_exec3[SETTINGS_LOCAL_PORT_SIZE] = {};
    std::vector<allow_entry> allow;
    // allow_all and the entries in allow exclude each other within one file: the parser refuses
    // the all-word after an entry and an entry after the all-word.
    u8 allow_all = 0;
    u8 allow_given = 0;
    std::vector<saldrin_server_entry_desc> servers;
    u8 protocol_tcp = 0;
    u8 protocol_spx = 0;
    u8 protocol_tcp6 = 0;
    u8 protocol_all = 0;
    u8 protocol_given = 0;
    // Stays uninitialized until the parse or one of the default functions sets a level;
    // settings_get_security_auditing asserts on that.
    u32 security_auditing = SECURITY_AUDITING_UNINITIALIZED;
    u8 trace_to_console = 0;
    u8 trace = 0;
    u8 script_option = 0;
    u32 cpu_interval = DEFAULT_CPU_INTERVAL;
    char spare_text_1[SETTINGS_SPARE_TEXT_1_SIZE] = {};
    char spare_text_2[SETTINGS_SPARE_TEXT_2_SIZE] = {};
    u8 end2end[SETTINGS_END2END_FLAGS] = {};
    // Indexed in the order of the words in settings_parse_limits; the getters rely on the same
    // order.
    u32 limit[4] = {SETTINGS_NO_LIMIT, SETTINGS_NO_LIMIT, SETTINGS_NO_LIMIT, SETTINGS_NO_LIMIT};
    u8 log_option = 0;
    u32 choice = 2;
    u8 stream_bind_mode = 0;
    u8 clksync_flag = 0;
    u8 test_comm_flag = 0;
    u8 spare_flag_1 = 1;
    u8 spare_flag_2 = 1;
    u32 fepl_disk_limit = 0;
    u32 fepl_memory_limit = DEFAULT_PAYLOAD_LIMIT;
    u32 fepl_disk_threshold = DEFAULT_PAYLOAD_LIMIT;
    u32 jitter_low = 0;
    u32 jitter_high = 0;
    u8 encryption = 0;
    u32 read_retries = 50;
    u32 read_limit = 1000;
    // Given flags of the once-only settings that are not texts.
    u8 given_security = 0;
    u8 given_trace_to_console = 0;
    u8 given_trace = 0;
    u8 given_cpu_interval = 0;
    u8 given_script_option = 0;
    u8 given_log_option = 0;
};

settings_desc g_settings;

// ---- one line and its tokens

struct ini_line {
    const char* file;     // the settings file's specification text
    u32 number;           // from 1
    // Null until the keyword has been matched; the failure helpers that print it are for handlers,
    // which run after that.
    const char* keyword;  // the catalog text of the line's keyword
    char* cursor;         // the tokenizer's position
    status_desc* status;
};

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The next token of the line, nullptr when none is left. '\r' separates, so a
// file with CR LF line ends reads as one with LF.
char* next_token(ini_line& line) {
    char* p = line.cursor;
    while (*p != '\0' && is_separator(*p)) ++p;
    if (*p == '\0') {
        // The cursor stays on the NUL, so further calls keep returning nullptr.
        line.cursor = p;
        return nullptr;
    }
    char* start = p;
    while (*p != '\0' && !is_separator(*p)) ++p;
    // Steps over the separator only when there is one; at the end of the line the cursor must not
    // move past the NUL.
    if (*p != '\0') *p++ = '\0';
    line.cursor = p;
    return start;
}

// Case does not matter, and a null token equals no word, so a handler may pass the result of
// next_token without testing it first.
bool equals_word(const char* token, u32 message) {
    return token != nullptr && strcasecmp(token, message_catalog_get_text(message)) == 0;
}

const char* word(u32 message) { return message_catalog_get_text(message); }

tvn_rc fail_bad_value(ini_line& line) {
    return status_set(line.status, TVN_RC_ERROR, MSG_INI_BAD_VALUE, SRC_ID, __LINE__, "%s %lu %s",
                      line.file, line.number, line.keyword);
}

tvn_rc fail_repeated(ini_line& line, const char* file) {
    return status_set(line.status, TVN_RC_ERROR, MSG_INI_KEYWORD_REPEATED, SRC_ID, __LINE__,
                      "%s %lu %s", file, line.number, line.keyword);
}

tvn_rc fail_bad_word(ini_line& line, const char* token) {
    return status_set(line.status, TVN_RC_ERROR, MSG_INI_BAD_WORD, SRC_ID, __LINE__, "%s %lu %s %s",
                      line.file, line.number, token, line.keyword);
}

tvn_rc fail_not_offered(ini_line& line, u32 protocol_name) {
    // %m is given a message number, not a text, so the protocol name comes from the message
    // catalog.
    return status_set(line.status, TVN_RC_ERROR, MSG_INI_PROTOCOL_NOT_OFFERED, SRC_ID, __LINE__,
                      "%s %lu %m", line.file, line.number, protocol_name);
}

tvn_rc fail_no_memory(status_desc* status) {
    return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
}

// The protocol name message of the words the endpoint knows but does not offer.
u32 refused_protocol_name(const char* token) {
    if (equals_word(token, MSG_WORD_PROTOCOL_1)) return MSG_PROTOCOL_NAME_BASE + 1;
    if (equals_word(token, MSG_WORD_SPX)) return MSG_PROTOCOL_NAME_BASE + SETTINGS_PROTOCOL_SPX;
    if (equals_word(token, MSG_WORD_TCP6)) return MSG_PROTOCOL_NAME_BASE + SETTINGS_PROTOCOL_TCP6;
    return 0;
}

// atoi's reading without its undefined behaviour on overflow: the value is
// clamped to int before it becomes a u32 as atoi's result would.
u32 atoi_value(const char* text) {
    errno = 0;
    long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    return static_cast<u32>(static_cast<i32>(value));
}

// "0", "000", "0x0", "0X00": a zero that the writer meant.
bool is_written_zero(const char* text) {
    if (text[0] != '0') return false;
    const char* p = text + 1;
    if (*p == 'x' || *p == 'X') {
        ++p;
        // A bare "0x" has no digit after the prefix and does not count as a zero.
        if (*p != '0') return false;
    }
    while (*p == '0') ++p;
    return *p == '\0';
}

// A number in strtoul's base-0 notation; 0 only when written as a zero; nothing
// above a u32.
bool parse_checked_number(const char* text, u32* value) {
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 0);
    // strtoul would wrap "-1" to a huge value instead of failing, so a leading minus is refused by
    // hand. Tokens carry no leading blanks, so the first character is enough. The upper bound
    // matters where unsigned long is wider than 32 bits.
    if (errno == ERANGE || v > 0xFFFFFFFFul || text[0] == '-') return false;
    // strtoul also returns 0 for a text that is no number, so a zero result counts only when the
    // text spells a zero.
    if (v == 0 && !is_written_zero(text)) return false;
    *value = static_cast<u32>(v);
    return true;
}

// ---- handlers

struct keyword_def;
using keyword_handler = tvn_rc (*)(ini_line& line, const keyword_def& def);

// One row of the keyword table. The message number serves twice: its catalog text is what the
// file's token is compared with and what the failure messages print. Rows that share a handler
// differ in slot.
struct keyword_def {
    u32 message;
    keyword_handler handler;
    int slot;  // which setting of the handler's kind
};

// The numbers must agree with the slot column of KEYWORDS; the default case serves slot 2.
filespec_desc** filespec_slot(int slot) {
    switch (slot) {
    case 0: return &g_settings.audit_spec;
    case 1: return &g_settings.log_spec;
    default: return &g_settings.assert_spec;
    }
}

// A specification object that exists but holds no text does not count as given, so it does not
// make a keyword a repeat.
bool filespec_given(const filespec_desc* spec) {
    return spec != nullptr && spec->filespec != nullptr && spec->filespec[0] != '\0';
}

tvn_rc settings_parse_filespec(ini_line& line, const keyword_def& def) {
    char* value = next_token(line);
    if (value == nullptr) return fail_bad_value(line);
    filespec_desc** slot = filespec_slot(def.slot);
    if (filespec_given(*slot)) return fail_repeated(line, line.file);
    // The object goes into g_settings at once, so settings_free releases it even when the steps
    // below fail.
    if (*slot == nullptr) *slot = file_spec_create();
    if (*slot == nullptr) return fail_no_memory(line.status);
    tvn_rc rc = file_spec_set_checked(*slot, value, line.status);
    // Keeps the return code of the check but replaces its message with the one for file
    // specifications.
    if (rc != TVN_RC_OKAY)
        return status_set(line.status, rc, MSG_FILESPEC_TOO_LONG, SRC_ID, __LINE__, "");
    // A bare file name is placed in the program's directory; a value with a separator in it keeps
    // the path it was written with.
    if (std::strchr(value, FILE_SPEC_SEPARATOR) == nullptr)
        file_spec_set_path(*slot, process_info_get_program_dir());
    return TVN_RC_OKAY;
}

// A target that is not empty is itself the mark that the keyword was already given, so these texts
// need no separate flag.
tvn_rc set_text(ini_line& line, char* target, u32 size) {
    char* value = next_token(line);
    if (value == nullptr) return fail_bad_value(line);
    if (target[0] != '\0') return fail_repeated(line, line.file);
    // A value of exactly size characters is refused too, since its NUL would not fit.
    if (std::strlen(value) >= size)
        return status_set(line.status, TVN_RC_ERROR, MSG_FILESPEC_TOO_LONG, SRC_ID, __LINE__, "");
    std::memcpy(target, value, std::strlen(value) + 1);
    return TVN_RC_OKAY;
}

tvn_rc settings_parse_path(ini_line& line, const keyword_def& def) {
    char* target = def.slot == 0 ? g_settings.safestor_path : g_settings.second_path;
    // Message 2724 would go to the console printer here, which shows nothing on
    // this platform.
    return set_text(line, target, SETTINGS_PATH_SIZE);
}

tvn_rc settings_parse_local_port(ini_line& line, const keyword_def& def) {
    char* target = def.slot == 0 ? g_settings.local_port_exec1 : g_settings.local_port_exec3;
    tvn_rc rc = set_text(line, target, SETTINGS_LOCAL_PORT_SIZE);
    if (rc != TVN_RC_OKAY) return rc;
    // The setting stays a text; the number is worked out only to check the range. "70000" is above
    // 65535, and "-1" arrives as 4294967295, so both clear the text.
    u32 port = atoi_value(target);
    // The line is not an error: an emptied target reads as not given, and a later line with the
    // same keyword may set it again.
    if (port > 65535) target[0] = '\0';  // also a negative number
    return TVN_RC_OKAY;
}

// target must have room for SETTINGS_ADDRESS_MAX characters and a NUL. The address is only
// measured and copied here, not checked for its form.
tvn_rc read_address(ini_line& line, char* target) {
    char* address = next_token(line);
    if (address == nullptr)
        return status_set(line.status, TVN_RC_ERROR, MSG_INI_MISSING_ADDRESS, SRC_ID, __LINE__,
                          "%s %lu %s", line.file, line.number, line.keyword);
    if (std::strlen(address) > SETTINGS_ADDRESS_MAX)
        return status_set(line.status, TVN_RC_ERROR, MSG_INI_ADDRESS_TOO_LONG, SRC_ID, __LINE__,
                          "%s %lu %s %s", line.file, line.number, line.keyword, address);
    std::memcpy(target, address, std::strlen(address) + 1);
    return TVN_RC_OKAY;
}

// Reads the entry's address from the line and appends the entry to list.
template <class Entry>
tvn_rc add_entry(std::vector<Entry>& list, u8 kind, ini_line& line) {
    Entry entry{};
    entry.kind = kind;
    tvn_rc rc = read_address(line, entry.address);
    if (rc != TVN_RC_OKAY) return rc;
    // Turns an allocation failure into a return code, as the rest of the parser expects; the list
    // then keeps the entries it had.
    try {
        list.push_back(entry);
    } catch (const std::bad_alloc&) {
        return fail_no_memory(line.status);
    }
    return TVN_RC_OKAY;
}

tvn_rc settings_add_allow_entry(u8 kind, ini_line& line) { return add_entry(g_settings.allow, kind, line); }

// keyword and all_word are message numbers, so the message can show the pair of words that
// conflict, next to the keyword found on the line.
tvn_rc fail_after_all(ini_line& line, u32 message, u32 keyword, u32 all_word) {
    return status_set(line.status, TVN_RC_ERROR, message, SRC_ID, __LINE__, "%s %lu %s %s %s",
                      line.file, line.number, line.keyword, word(keyword), word(all_word));
}

// The all-word of a keyword that also takes single entries: it may not follow
// an entry, and (checked before the value is read) nothing may follow it.
// True when value is that word; *rc is then the line's result.
bool take_all_word(ini_line& line, const char* value, u32 keyword, u32 all_word, u8 given, u8* all, tvn_rc* rc) {
    // False leaves *rc and *all untouched, and the caller goes on to try its other words.
    if (!equals_word(value, all_word)) return false;
    if (given) {
        *rc = fail_after_all(line, MSG_INI_ALL_AFTER_ENTRIES, keyword, all_word);
    } else {
        *all = 1;
        *rc = TVN_RC_OKAY;
    }
    return true;
}

// The check for an earlier all-word comes before the value is read, so even a second all-word is
// refused. After that the value is tried as the all-word, as a protocol that is known but not
// offered, and last as TCP, so each kind of wrong value gets its own message.
tvn_rc settings_parse_allow(ini_line& line, const keyword_def&) {
    if (g_settings.allow_all)
        return fail_after_all(line, MSG_INI_AFTER_ALL, MSG_KW_ALLOW, MSG_WORD_ALL_CONSOLES);
    char* value = next_token(line);
    if (value == nullptr) return fail_bad_value(line);
    tvn_rc rc = TVN_RC_OKAY;
    if (take_all_word(line, value, MSG_KW_ALLOW, MSG_WORD_ALL_CONSOLES, g_settings.allow_given, &g_settings.allow_all,
                      &rc))
        return rc;
    if (u32 name = refused_protocol_name(value)) return fail_not_offered(line, name);
    if (!equals_word(value, MSG_WORD_TCP)) return fail_bad_word(line, value);
    // Set before the address is read. A missing address ends the parse, and the failure defaults
    // clear this flag again.
    g_settings.allow_given = 1;
    return settings_add_allow_entry(SETTINGS_PROTOCOL_TCP, line);
}

tvn_rc settings_parse_server_entry(ini_line& line, const keyword_def&) {
    // Both keywords are one setting; messages name the first.
    line.keyword = word(MSG_KW_SERVER);
    char* value = next_token(line);
    if (value == nullptr) return fail_bad_value(line);
    if (equals_word(value, MSG_WORD_PROTOCOL_1) || equals_word(value, MSG_WORD_SPX))
        return fail_not_offered(line, refused_protocol_name(value));
    if (!equals_word(value, MSG_WORD_TCP)) return fail_bad_word(line, value);
    // Unlike the allow list, this list has no all-word and no given flag, so entries simply add
    // up.
    return add_entry(g_settings.servers, SETTINGS_PROTOCOL_TCP, line);
}

// Naming TCP twice is accepted, because it only sets the same flags again. protocol_given records
// that some protocol was named, which blocks a later all-word and keeps
// settings_set_parsed_defaults from turning on all protocols.
tvn_rc settings_parse_protocols(ini_line& line, const keyword_def&) {
    if (g_settings.protocol_all)
        return fail_after_all(line, MSG_INI_AFTER_ALL, MSG_KW_PROTOCOL, MSG_WORD_ALL_PROTOCOLS);
    char* value = next_token(line);
    if (value == nullptr) return fail_bad_value(line);
    tvn_rc rc = TVN_RC_OKAY;
    if (take_all_word(line, value, MSG_KW_PROTOCOL, MSG_WORD_ALL_PROTOCOLS, g_settings.protocol_given,
                      &g_settings.protocol_all, &rc))
        return rc;
    if (equals_word(value, MSG_WORD_TCP)) {
        g_settings.protocol_tcp = 1;
        g_settings.protocol_given = 1;
        return TVN_RC_OKAY;
    }
    if (u32 name = refused_protocol_name(value)) return fail_not_offered(line, name);
    return fail_bad_word(line, value);
}

tvn_rc settings_parse_security_auditing(ini_line& line, const keyword_def&) {
    char* value = next_token(line);
    if (value == nullptr) return fail_bad_value(line);
    if (g_settings.given_security) return fail_repeated(line, line.file);
    // The order is part of the logic: the index found is added to SECURITY_AUDITING_OFF, so the
    // third word gives SECURITY_AUDITING_OFF + 2. A new level must take the same place here and
    // among the constants.
    static const u32 levels[] = {MSG_WORD_AUDIT_OFF, MSG_WORD_AUDIT_REJECTED, MSG_WORD_AUDIT_ACCEPTED,
                                 MSG_WORD_AUDIT_ALL};
    for (u32 i = 0; i < 4; ++i) {
        if (equals_word(value, levels[i])) {
            g_settings.security_auditing = SECURITY_AUDITING_OFF + i;
            g_settings.given_security = 1;
            return TVN_RC_OKAY;
        }
    }
    return status_set(line.status, TVN_RC_ERROR, MSG_INI_BAD_AUDIT_LEVEL, SRC_ID, __LINE__,
                      "%s %lu %s %s", line.file, line.number, value, line.keyword);
}

// The yes/no settings: the byte and, for the once-only ones, its given flag.
struct flag_setting {
    u8* value;
    u8* given;  // nullptr: the keyword may repeat
};

// Returns pointers into g_settings for the slot column of KEYWORDS; the default case serves slot
// 8. A null given pointer means that a later line overrides an earlier one.
flag_setting flag_slot(int slot) {
    settings_desc& s = g_settings;
    switch (slot) {
    case 0: return {&s.trace_to_console, &s.given_trace_to_console};
    case 1: return {&s.trace, &s.given_trace};
    case 2: return {&s.script_option, &s.given_script_option};
    case 3: return {&s.stream_bind_mode, nullptr};
    case 4: return {&s.clksync_flag, nullptr};
    case 5: return {&s.test_comm_flag, nullptr};
    case 6: return {&s.spare_flag_1, nullptr};
    case 7: return {&s.spare_flag_2, nullptr};
    default: return {&s.encryption, nullptr};
    }
}

// A missing value is reported before a repeat, and a repeat before a bad word. The given flag is
// set only once the word has been accepted.
tvn_rc settings_parse_yes_no(ini_line& line, const keyword_def& def) {
    flag_setting setting = flag_slot(def.slot);
    char* value = next_token(line);
    if (value == nullptr) return fail_bad_value(line);
    if (setting.given && *setting.given) return fail_repeated(line, line.file);
    if (equals_word(value, MSG_WORD_YES)) {
        *setting.value = 1;
    } else if (equals_word(value, MSG_WORD_NO)) {
        *setting.value = 0;
    } else {
        return fail_bad_value(line);
    }
    if (setting.given) *setting.given = 1;
    return TVN_RC_OKAY;
}

tvn_rc settings_parse_checked_number(ini_line& line, const keyword_def&) {
    char* value = next_token(line);
    if (value == nullptr) return fail_bad_value(line);
    if (g_settings.given_cpu_interval) return fail_repeated(line, ENDPTINI_LITERAL_NAME);
    errno = 0;
    // Base 10 only, unlike parse_checked_number: "0x10" reads as 0 and is refused by the test
    // below.
    unsigned long ms = std::strtoul(value, nullptr, 10);
    // A value that does not fit is refused like 0: truncated it could become 0,
    // and a period of 0 makes the sampler spin.
    if (ms == 0 || ms > 0xFFFFFFFFul || errno == ERANGE || value[0] == '-')
        return status_set(line.status, TVN_RC_ERROR, MSG_INI_BAD_CPU_INTERVAL, SRC_ID, __LINE__,
                          "%s %lu %s", value, line.number, line.keyword);
    g_settings.cpu_interval = static_cast<u32>(ms);
    g_settings.given_cpu_interval = 1;
    return TVN_RC_OKAY;
}

tvn_rc settings_parse_spare_texts(ini_line& line, const keyword_def&) {
    char* first = next_token(line);
    if (first == nullptr) return fail_bad_value(line);
    if (g_settings.spare_text_1[0] != '\0') return fail_repeated(line, ENDPTINI_LITERAL_NAME);
    // A text too long for its array is cut, not refused as in set_text.
    std::snprintf(g_settings.spare_text_1, sizeof g_settings.spare_text_1, "%s", first);
    // The second text is optional. A third token is left on the line, where parse_lines refuses
    // it.
    if (char* second = next_token(line))
        std::snprintf(g_settings.spare_text_2, sizeof g_settings.spare_text_2, "%s", second);
    return TVN_RC_OKAY;
}

// Group A owns flags 0 to 3 and group B flags 4 and 5. The word for flag D belongs to both groups:
// it sets f[3] in group A and f[4] in group B, so the group has to be settled first.
tvn_rc settings_parse_end2end(ini_line& line, const keyword_def&) {
    char* group = next_token(line);
    // group may be null here; it then matches neither group and ends in the bad-value failure.
    bool group_a = equals_word(group, MSG_WORD_GROUP_A);
    if (!group_a && !equals_word(group, MSG_WORD_GROUP_B)) return fail_bad_value(line);
    char* flag = next_token(line);
    if (flag == nullptr) return fail_bad_value(line);
    u8* f = g_settings.end2end;
    // Flags are only ever set, so several lines add up.
    if (group_a) {
        if (equals_word(flag, MSG_WORD_ALL_FLAGS)) f[0] = f[1] = f[2] = f[3] = 1;
        else if (equals_word(flag, MSG_WORD_FLAG_A)) f[0] = 1;
        else if (equals_word(flag, MSG_WORD_FLAG_B)) f[1] = 1;
        else if (equals_word(flag, MSG_WORD_FLAG_C)) f[2] = 1;
        else if (equals_word(flag, MSG_WORD_FLAG_D)) f[3] = 1;
        else return fail_bad_value(line);
    } else {
        if (equals_word(flag, MSG_WORD_ALL_FLAGS)) f[4] = f[5] = 1;
        else if (equals_word(flag, MSG_WORD_FLAG_D)) f[4] = 1;
        else if (equals_word(flag, MSG_WORD_FLAG_E)) f[5] = 1;
        else return fail_bad_value(line);
    }
    return TVN_RC_OKAY;
}

tvn_rc settings_parse_limits(ini_line& line, const keyword_def&) {
    char* name = next_token(line);
    if (name == nullptr) return fail_bad_value(line);
    static const u32 words[] = {MSG_WORD_LIMIT_CONSOLE, MSG_WORD_LIMIT_TOTAL, MSG_WORD_LIMIT_3,
                                MSG_WORD_LIMIT_4};
    int which = -1;
    // The condition on which ends the search at the first match, so the earlier word wins if two
    // catalog texts are equal.
    for (int i = 0; i < 4 && which < 0; ++i)
        if (equals_word(name, words[i])) which = i;
    if (which < 0)
        return status_set(line.status, TVN_RC_ERROR, MSG_INI_BAD_WORD, SRC_ID, __LINE__,
                          "%s %lu %s %s", line.file, line.number, name, line.keyword);
    char* number = next_token(line);
    u32 value = 0;
    // A text that is no number is refused here instead of being read as 0, so a typing error
    // cannot become a limit of 0; a written "0" is accepted.
    if (number == nullptr || !parse_checked_number(number, &value)) return fail_bad_value(line);
    // There is no given flag, so the last line for a limit counts.
    g_settings.limit[which] = value;
    return TVN_RC_OKAY;
}

tvn_rc settings_parse_log_flag(ini_line& line, const keyword_def&) {
    char* value = next_token(line);
    if (value == nullptr) return fail_bad_value(line);
    if (g_settings.given_log_option) return fail_repeated(line, line.file);
    if (equals_word(value, MSG_WORD_LOG_NORMAL)) {
        g_settings.log_option = 0;
    } else if (equals_word(value, MSG_WORD_LOG_EXTENDED)) {
        g_settings.log_option = 1;
    } else {
        return fail_bad_value(line);
    }
    g_settings.given_log_option = 1;
    // Takes effect at once, while the rest of the file is still being read, and is not undone when
    // a later line fails.
    log_set_flag(g_settings.log_option);
    return TVN_RC_OKAY;
}

tvn_rc settings_parse_spare_choice(ini_line& line, const keyword_def&) {
    // No null test is needed: a missing value matches neither word and falls through to the
    // failure.
    char* value = next_token(line);
    if (equals_word(value, MSG_WORD_CHOICE_2)) {
        g_settings.choice = 2;
    } else if (equals_word(value, MSG_WORD_CHOICE_4)) {
        g_settings.choice = 4;
    } else {
        return fail_bad_value(line);
    }
    return TVN_RC_OKAY;
}

// Slots for settings_parse_atoi_number, matching the slot column of KEYWORDS; the default case
// serves slot 4.
u32* number_slot(int slot) {
    settings_desc& s = g_settings;
    switch (slot) {
    case 0: return &s.fepl_disk_limit;
    case 1: return &s.fepl_memory_limit;
    case 2: return &s.fepl_disk_threshold;
    case 3: return &s.read_retries;
    default: return &s.read_limit;
    }
}

// Lenient on purpose of its reader: a text without digits stores 0 and a negative number stores
// its unsigned form, both with TVN_RC_OKAY. Only a missing value fails, and a repeated keyword
// replaces the earlier number.
tvn_rc settings_parse_atoi_number(ini_line& line, const keyword_def& def) {
    char* value = next_token(line);
    if (value == nullptr) return fail_bad_value(line);
    *number_slot(def.slot) = atoi_value(value);
    return TVN_RC_OKAY;
}

// Each bound is stored on its own; low and high are not compared with each other here, as either
// may come first in the file.
tvn_rc settings_parse_clksync_jitter(ini_line& line, const keyword_def& def) {
    char* value = next_token(line);
    u32 number = 0;
    if (value == nullptr || !parse_checked_number(value, &number)) return fail_bad_value(line);
    (def.slot == 0 ? g_settings.jitter_low : g_settings.jitter_high) = number;
    return TVN_RC_OKAY;
}

// Comparison order: when two catalog texts are equal, the earlier row wins.
const keyword_def KEYWORDS[] = {
    {MSG_KW_AUDIT_FILE, settings_parse_filespec, 0},
    {MSG_KW_LOG_FILE, settings_parse_filespec, 1},
    {MSG_KW_ASSERT_FILE, settings_parse_filespec, 2},
    {MSG_KW_SAFESTORE_PATH, settings_parse_path, 0},
    {MSG_KW_SECOND_PATH, settings_parse_path, 1},
    {MSG_KW_LOCAL_PORT_EXEC1, settings_parse_local_port, 0},
    {MSG_KW_LOCAL_PORT_EXEC3, settings_parse_local_port, 1},
    {MSG_KW_ALLOW, settings_parse_allow, 0},
    {MSG_KW_SERVER, settings_parse_server_entry, 0},
    {MSG_KW_SERVER_2, settings_parse_server_entry, 0},
    {MSG_KW_PROTOCOL, settings_parse_protocols, 0},
    {MSG_KW_SECURITY_AUDITING, settings_parse_security_auditing, 0},
    {MSG_KW_TRACE_TO_CONSOLE, settings_parse_yes_no, 0},
    {MSG_KW_TRACE, settings_parse_yes_no, 1},
    {MSG_KW_CPU_INTERVAL, settings_parse_checked_number, 0},
    {MSG_KW_SCRIPT_OPTION, settings_parse_yes_no, 2},
    {MSG_KW_FREE_TEXT, settings_parse_spare_texts, 0},
    {MSG_KW_END2END, settings_parse_end2end, 0},
    {MSG_KW_LIMIT, settings_parse_limits, 0},
    {MSG_KW_LOG_OPTION, settings_parse_log_flag, 0},
    {MSG_KW_CHOICE, settings_parse_spare_choice, 0},
    {MSG_KW_STREAM_BIND_MODE, settings_parse_yes_no, 3},
    {MSG_KW_CLKSYNC_FLAG, settings_parse_yes_no, 4},
    {MSG_KW_TEST_COMM_FLAG, settings_parse_yes_no, 5},
    {MSG_KW_SPARE_FLAG_1, settings_parse_yes_no, 6},
    {MSG_KW_SPARE_FLAG_2, settings_parse_yes_no, 7},
    {MSG_KW_PAYLOAD_DISK_LIMIT, settings_parse_atoi_number, 0},
    {MSG_KW_PAYLOAD_MEMORY_LIMIT, settings_parse_atoi_number, 1},
    {MSG_KW_PAYLOAD_DISK_THRESHOLD, settings_parse_atoi_number, 2},
    {MSG_KW_CLKSYNC_JITTER_LOW, settings_parse_clksync_jitter, 0},
    {MSG_KW_CLKSYNC_JITTER_HIGH, settings_parse_clksync_jitter, 1},
    {MSG_KW_ENCRYPTION, settings_parse_yes_no, 8},
    {MSG_KW_CLKSYNC_READ_RETRIES, settings_parse_atoi_number, 3},
    {MSG_KW_CLKSYNC_READ_LIMIT, settings_parse_atoi_number, 4},
};

// Reads one line into buffer (SETTINGS_LINE_SIZE bytes) as a NUL-terminated
// text with its comment cut off. A line of more than 254 characters (a CR
// before the line feed not counted) is TVN_RC_ERROR with message 233, which
// names the number of lines read before it.
tvn_rc settings_read_line(char* buffer, tvn_bool* end_of_file, const char* file_text,
                          u32 line_number, file_desc* file, status_desc* status) {
    u32 count = 0;
    bool line_feed = false;
    *end_of_file = bFALSE;
    // The bound leaves room to see the line end: 254 characters and a CR make count 255, and one
    // more pass reads the line feed. The CR is then dropped and 254 passes the check below, while
    // 255 characters of text fail it.
    while (count < SETTINGS_LINE_SIZE) {
        char c = 0;
        u32 got = 0;
        tvn_bool eof = bFALSE;
        tvn_rc rc = file_read_some(file, 1, &c, &got, &eof, status);
        if (rc != TVN_RC_OKAY) return rc;
        // Reading no byte marks the end of the file. Text collected before it is still returned,
        // so a last line without a line feed is parsed like the others.
        if (got == 0) {
            *end_of_file = bTRUE;
            break;
        }
        if (c == '\n') {
            line_feed = true;
            break;
        }
        // A semicolon becomes a NUL, which ends the text for the tokenizer, but reading goes on to
        // the line feed. The next call therefore starts on a new line, and the characters of a
        // comment count towards the line limit.
        buffer[count++] = (c == ';') ? '\0' : c;
    }
    if (line_feed && count > 0 && buffer[count - 1] == '\r') --count;
    // Must come before the NUL is written: count can be SETTINGS_LINE_SIZE here, which is one past
    // the end of buffer.
    if (count > LINE_TEXT_MAX)
        return status_set(status, TVN_RC_ERROR, MSG_INI_LINE_TOO_LONG, SRC_ID, __LINE__, "%s %ld",
                          file_text, static_cast<long>(line_number) - 1);
    buffer[count] = '\0';
    return TVN_RC_OKAY;
}

tvn_rc parse_lines(file_desc* file, const char* file_text, status_desc* status) {
    char buffer[SETTINGS_LINE_SIZE];
    tvn_bool end_of_file = bFALSE;
    // The end-of-file flag is tested only after the line that came with it has been handled, so
    // the last line is not lost.
    for (u32 number = 1; !end_of_file; ++number) {
        tvn_rc rc = settings_read_line(buffer, &end_of_file, file_text, number, file, status);
        if (rc != TVN_RC_OKAY) return rc;
        ini_line line{file_text, number, nullptr, buffer, status};
        char* token = next_token(line);
        // A blank line or one that holds only a comment still counts in the line numbering.
        if (token == nullptr) continue;
        const keyword_def* def = nullptr;
        for (const keyword_def& k : KEYWORDS) {
            if (equals_word(token, k.message)) {
                def = &k;
                break;
            }
        }
        if (def == nullptr)
            return status_set(status, TVN_RC_ERROR, MSG_INI_UNKNOWN_KEYWORD, SRC_ID, __LINE__,
                              "%s %lu %s", file_text, number, token);
        // From here on messages show the catalog's spelling of the keyword, not the one in the
        // file.
        line.keyword = word(def->message);
        rc = def->handler(line, *def);
        if (rc != TVN_RC_OKAY) return rc;
        // Handlers take only the tokens they need, so whatever is left over is an error. By then
        // the handler has already stored its value, and only the return code marks the failure.
        if (char* extra = next_token(line))
            return status_set(status, TVN_RC_ERROR, MSG_INI_EXTRA_TOKEN, SRC_ID, __LINE__,
                              "%s %lu %s %s", file_text, number, line.keyword, extra);
    }
    return TVN_RC_OKAY;
}

// Fills only what is still missing, so it suits both a complete and a broken parse. Without a
// status, a failed allocation simply leaves that specification null, and users of the getters must
// expect that.
void default_filespecs() {
    if (g_settings.audit_spec == nullptr) (void)settings_make_filespec(&g_settings.audit_spec, "endpoint.aud", nullptr);
    if (g_settings.log_spec == nullptr) (void)settings_make_filespec(&g_settings.log_spec, "endpoint.log", nullptr);
    if (g_settings.assert_spec == nullptr) (void)settings_make_filespec(&g_settings.assert_spec, "assert.err", nullptr);
    const char* directory = process_info_get_program_dir();
    if (g_settings.safestor_path[0] == '\0')
        std::snprintf(g_settings.safestor_path, sizeof g_settings.safestor_path, "%s", directory);
    if (g_settings.second_path[0] == '\0')
        std::snprintf(g_settings.second_path, sizeof g_settings.second_path, "%s", directory);
}

void print_failure(const status_desc* status) {
    char text[FAILURE_TEXT_SIZE];
    message_format_text(status->primary.index, text, sizeof text, status->primary.replacements,
                        status->primary.repl_count);
    std::fputs(text, stderr);
    // The advanced part is printed only when it has been filled; both parts share one buffer, so
    // the first is written out before the second is formatted.
    if (status->advanced.index != MSG_UNINITIALIZED) {
        message_format_text(status->advanced.index, text, sizeof text, status->advanced.replacements,
                            status->advanced.repl_count);
        std::fputs(text, stderr);
    }
}

template <class... A>
void append_line(std::string& out, u32 message, const char* format, const A&... a) {
    char text[LISTING_LINE_SIZE];
    message_format(message, text, sizeof text, format, a...);
    out += text;
}

}  // namespace

// ---- reading

void settings_free() {
    // Releases the specifications and both lists but leaves the plain values as they are;
    // settings_read resets those by assigning a new object.
    if (g_settings.audit_spec) file_spec_destroy(g_settings.audit_spec);
    if (g_settings.log_spec) file_spec_destroy(g_settings.log_spec);
    if (g_settings.assert_spec) file_spec_destroy(g_settings.assert_spec);
    g_settings.audit_spec = g_settings.log_spec = g_settings.assert_spec = nullptr;
    // Swapping with an empty temporary gives the memory back, which clear() need not do.
    std::vector<allow_entry>().swap(g_settings.allow);
    std::vector<saldrin_server_entry_desc>().swap(g_settings.servers);
}

// *slot must be null or a specification that may be destroyed. The old one is freed only after the
// new one exists, so a failed allocation leaves *slot as it was. status may be null.
tvn_rc settings_make_filespec(filespec_desc** slot, const char* file_name, status_desc* status) {
    filespec_desc* spec = file_spec_create();
    if (spec == nullptr) return status ? fail_no_memory(status) : TVN_RC_NO_MEMORY;
    std::string text = std::string(process_info_get_program_dir()) + FILE_SPEC_SEPARATOR + file_name;
    file_spec_set(spec, text.c_str());
    if (*slot) file_spec_destroy(*slot);
    *slot = spec;
    return TVN_RC_OKAY;
}

tvn_rc settings_set_parsed_defaults(status_desc* status) {
    if (g_settings.security_auditing == SECURITY_AUDITING_UNINITIALIZED)
        g_settings.security_auditing = SECURITY_AUDITING_OFF;
    // A file that names no protocol enables them all; a single TCP line sets protocol_given and
    // leaves only TCP enabled.
    if (!g_settings.protocol_all && !g_settings.protocol_given) g_settings.protocol_all = 1;
    default_filespecs();
    return TVN_RC_OKAY;
}

// Runs after a parse that stopped part way, so g_settings still holds what the lines before the
// failure stored. Only the fields set here and the missing paths and file specifications change.
void settings_set_failure_defaults() {
    g_settings.protocol_all = 1;
    g_settings.allow_all = 0;
    g_settings.allow_given = 0;
    g_settings.security_auditing = SECURITY_AUDITING_OFF;
    default_filespecs();
}

// Returns the code of the first failure, but the defaults are in place by then, so the getters can
// be used either way. spec must not be one of the specifications held in g_settings, since
// settings_free destroys those before spec is used.
tvn_rc settings_read(const filespec_desc* spec, status_desc* status) {
    settings_free();
    g_settings = settings_desc{};
    const char* file_text = spec ? file_spec_get(spec) : "";

    tvn_rc rc = TVN_RC_OKAY;
    bool opened = false;
    file_desc* file = file_create();
    if (file == nullptr) {
        rc = fail_no_memory(status);
    } else {
        rc = file_open(file, spec, FILE_OPEN_READ, FILE_TYPE_TEXT, 0, status);
        // Remembered apart from rc, because a file that opened must be closed even when a line in
        // it fails.
        opened = rc == TVN_RC_OKAY;
        if (opened) rc = parse_lines(file, file_text, status);
    }
    if (rc == TVN_RC_OKAY) {
        rc = settings_set_parsed_defaults(status);
    } else {
        settings_set_failure_defaults();
        print_failure(status);
    }
    // Comes after the defaults on both paths, since they fill in second_path when the file gave
    // none.
    soft_assert_set_build_level(g_settings.second_path);
    if (opened) {
        // The close gets a status of its own, so that it cannot overwrite the parse failure in the
        // caller's status.
        status_ptr ignored(status_create());
        (void)file_close(file, ignored.get());
    }
    if (file) file_destroy(file);
    // Also runs after a failure, with the interval read so far or the default of 500.
    cpu_sampling_set_interval(g_settings.cpu_interval);
    return rc;
}

void settings_format(char* buffer, u32 size) {
    if (buffer == nullptr || size == 0) return;
    // The listing grows in a string and is copied once at the end, so a small buffer gets the
    // beginning of the listing with a NUL and no line needs its own size check.
    std::string out;
    const settings_desc& s = g_settings;
    append_line(out, MSG_SETTINGS_TITLE, nullptr);
    if (s.protocol_all) {
        append_line(out, MSG_SETTINGS_ALL_PROTOCOLS, nullptr);
    } else {
        const u8 protocols[] = {SETTINGS_PROTOCOL_TCP, SETTINGS_PROTOCOL_SPX, SETTINGS_PROTOCOL_TCP6};
        for (u8 p : protocols)
            if (settings_is_protocol_enabled(p))
                append_line(out, MSG_SETTINGS_PROTOCOL, "%m", MSG_PROTOCOL_NAME_BASE + p);
    }
    if (s.allow_all) {
        append_line(out, MSG_SETTINGS_ALLOW_ALL, nullptr);
    } else if (s.allow.empty()) {
        append_line(out, MSG_SETTINGS_ALLOW_NONE, nullptr);
    } else {
        for (const allow_entry& e : s.allow)
            append_line(out, MSG_SETTINGS_ALLOW_ENTRY, "%m %s", MSG_PROTOCOL_NAME_BASE + e.kind, e.address);
    }
    for (const saldrin_server_entry_desc& e : s.servers)
        append_line(out, MSG_SETTINGS_SERVER_ENTRY, "%m %s", MSG_PROTOCOL_NAME_BASE + e.kind, e.address);
    // A level beyond SECURITY_AUDITING_ALL would select an unrelated message, so it is shown as
    // the first level text.
    u32 level = s.security_auditing <= SECURITY_AUDITING_ALL ? s.security_auditing : 0;
    append_line(out, MSG_SETTINGS_AUDIT_LEVEL, "%m", MSG_AUDIT_LEVEL_BASE + level);
    append_line(out, MSG_SETTINGS_AUDIT_FILE, "%s", s.audit_spec ? file_spec_get(s.audit_spec) : "");
    if (s.stream_bind_mode) append_line(out, MSG_SETTINGS_STREAM_BIND, nullptr);
    out += '\n';
    std::snprintf(buffer, size, "%s", out.c_str());
}

void settings_log_settings() {
    // The console printer shows nothing on this platform; the listing is kept
    // for the platforms and tools that do show it.
    char text[4096];
    settings_format(text, sizeof text);
}

// ---- access

const char* settings_get_safestor_path() { return g_settings.safestor_path; }
const char* settings_get_second_path() { return g_settings.second_path; }
const char* settings_get_local_port_exec1() { return g_settings.local_port_exec1; }
const char* settings_get_local_port_exec3() { return g_settings.local_port_exec3; }
// Still owned by g_settings: callers must not destroy it, and it can be null when the default
// could not be made.
const filespec_desc* settings_get_audit_filespec() { return g_settings.audit_spec; }
const filespec_desc* settings_get_log_filespec() { return g_settings.log_spec; }
const filespec_desc* settings_get_assert_filespec() { return g_settings.assert_spec; }
u8 settings_get_allow_all() { return g_settings.allow_all; }
// Copies the flags out, so the caller's array must hold SETTINGS_END2END_FLAGS bytes. Entries 0 to
// 3 are group A, 4 and 5 group B.
void settings_get_end2end(u8 flags[SETTINGS_END2END_FLAGS]) {
    std::memcpy(flags, g_settings.end2end, SETTINGS_END2END_FLAGS);
}
u32 settings_get_choice() { return g_settings.choice; }
u8 settings_get_stream_bind_mode() { return g_settings.stream_bind_mode; }
u8 settings_get_clksync_flag() { return g_settings.clksync_flag; }
u8 settings_get_test_comm_flag() { return g_settings.test_comm_flag; }
u8 settings_get_flag_2751() { return g_settings.spare_flag_1; }
u8 settings_get_flag_2752() { return g_settings.spare_flag_2; }
u32 settings_get_clksync_jitter_low() { return g_settings.jitter_low; }
u32 settings_get_clksync_jitter_high() { return g_settings.jitter_high; }
u8 settings_get_encryption() { return g_settings.encryption; }
u32 settings_get_clksync_read_retries() { return g_settings.read_retries; }
u32 settings_get_clksync_read_limit() { return g_settings.read_limit; }
u8 settings_get_trace_to_console() { return g_settings.trace_to_console; }
u8 settings_get_trace() { return g_settings.trace; }
u8 settings_get_script_option() { return g_settings.script_option; }
u32 settings_get_security_auditing() {
    // Fires when the level is asked for before settings_read has set one; both of its outcomes do.
    SOFT_ASSERT(g_settings.security_auditing != SECURITY_AUDITING_UNINITIALIZED);
    return g_settings.security_auditing;
}
u8 settings_get_log_option() { return g_settings.log_option; }
// Index 0 is the console limit and index 1 the total, as in the word table of
// settings_parse_limits.
u32 settings_get_console_test_limit() { return g_settings.limit[0]; }
u32 settings_get_total_test_limit() { return g_settings.limit[1]; }
u32 settings_get_limit_3() { return g_settings.limit[2]; }
u32 settings_get_limit_4() { return g_settings.limit[3]; }
u32 settings_get_cpu_interval() { return g_settings.cpu_interval; }
u32 settings_get_fepl_disk_limit() { return g_settings.fepl_disk_limit; }
u32 settings_get_fepl_memory_limit() { return g_settings.fepl_memory_limit; }
u32 settings_get_fepl_disk_threshold() { return g_settings.fepl_disk_threshold; }

u8 settings_is_protocol_enabled(u8 protocol) {
    // Answers before the switch, so with all protocols enabled even an unknown protocol number
    // gives 1 and does not reach the assertion.
    if (g_settings.protocol_all) return 1;
    switch (protocol) {
    case SETTINGS_PROTOCOL_TCP: return g_settings.protocol_tcp;
    case SETTINGS_PROTOCOL_SPX: return g_settings.protocol_spx;
    case SETTINGS_PROTOCOL_TCP6: return g_settings.protocol_tcp6;
    default:
        SOFT_ASSERT(!"ASSERT_FALSE");
        return 0;
    }
}

// Looks only at the entries; the all-word is the business of settings_check_console. A null
// address matches nothing.
u8 settings_is_allowed(u8 kind, const char* address) {
    if (address == nullptr) return 0;
    u8 allowed = 0;
    mutex_global_lock();
    for (const allow_entry& entry : g_settings.allow) {
        // Addresses are compared as texts without regard to case, so two spellings of the same
        // address do not match. The kind must match as well.
        if (entry.kind == kind && strcasecmp(entry.address, address) == 0) {
            allowed = 1;
            break;
        }
    }
    mutex_global_unlock();
    return allowed;
}

// The conditional covers the whole expression: 1 needs both no all-word and an empty list.
u8 settings_allows_nothing() {
    return !g_settings.allow_all && g_settings.allow.empty() ? 1 : 0;
}

// The all-word is tested first, so a peer without a known address passes only through it.
// Otherwise the entries decide, and the refusal message tells an empty allow list apart from a
// console that is merely not on it.
tvn_rc settings_check_console(u8 protocol, const char* peer_address, status_desc* status) {
    if (settings_get_allow_all()) return TVN_RC_OKAY;
    if (settings_is_allowed(protocol, peer_address)) return TVN_RC_OKAY;
    u32 message = settings_allows_nothing() ? MSG_NO_CONSOLE_ALLOWED : MSG_CONSOLE_NOT_ALLOWED;
    return status_set(status, TVN_RC_NOT_ALLOWED, message, SRC_ID, __LINE__, "%m %s",
                      MSG_PROTOCOL_NAME_BASE + protocol, peer_address ? peer_address : "");
}
