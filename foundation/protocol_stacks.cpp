// Protocol-stack table. Zero at process start; the socket layer's start-up
// fills it before any other thread uses the socket layer.
#include "foundation/protocol_stacks.h"
#include <cstdio>
#include <cstring>
#include "foundation/message_catalog.h"
#include "foundation/message_numbers.h"
#include "foundation/soft_assert.h"

// Keeps one fixed table, indexed by protocol number, of the socket library behind each protocol
// and its abilities. Identification turns a description and version words into a row's code,
// versions and name; the capability setters then fill single bytes, some of them in several rows
// that share a library. Readers get the values back as numbers or as text, with the message
// catalog naming the libraries that have a code of their own. Nothing here locks, so writing must
// be over before other threads read.
static const char SRC_ID[] = "protocol_stacks.cpp r1";

static comstack_entry g_table[PROTOCOL_STACKS_ROWS];

// The bounds check for protocol numbers passed in by callers: 11 and above give nullptr, which
// setters ignore and number getters turn into 0.
static comstack_entry* row(u8 protocol) { return protocol < PROTOCOL_STACKS_ROWS ? &g_table[protocol] : nullptr; }

const comstack_entry* protocol_stacks_get_entry(u8 protocol) { return row(protocol); }

void protocol_stacks_reset() { std::memset(g_table, 0, sizeof g_table); }

// Moves the major number to the high byte, so that stored versions compare in order as plain
// integers: 0x0201 (major 1, minor 2) becomes 0x0102.
static u16 swap_bytes(u16 word) { return static_cast<u16>((word << 8) | (word >> 8)); }

// "Version %d.%d" at the first "Version" of the description; 0 when absent or unparsable.
static u16 parse_version(const char* description) {
    const char* at = std::strstr(description, "Version");
    int major = 0, minor = 0;
    if (at == nullptr || std::sscanf(at, "Version %d.%d", &major, &minor) != 2) return 0;
    // Each part keeps only its low 8 bits; "Version 4.10" gives 0x040A, minor 10 and not 1.
    return static_cast<u16>(((major & 0xFF) << 8) | (minor & 0xFF));
}

static void identify_row(comstack_entry* e, const char* description, u16 high_version_word) {
    struct known {
        const char* text;
        u32 code;
        int version;  // 0: high word, 1: parsed, 2: none
    };
    static const known table[] = {
        {"Microsoft Windows Sockets", PROTOCOL_STACKS_MICROSOFT, 0},
        {"SuperTCP", PROTOCOL_STACKS_SUPERTCP, 1},
        {"Reflection", PROTOCOL_STACKS_REFLECTION, 1},
        {"NetManage", PROTOCOL_STACKS_NETMANAGE, 2},
        {"WinSock 2.0", PROTOCOL_STACKS_MICROSOFT, 0},
        {"Microsoft wsock32.dll, ver2.2", PROTOCOL_STACKS_MICROSOFT, 0},
    };
    // The first entry whose text occurs anywhere in the description wins, so the table's order
    // decides when a description contains two of them. A match leaves stack_name untouched, since
    // that field is read only for PROTOCOL_STACKS_OTHER.
    for (const known& k : table) {
        if (std::strstr(description, k.text) == nullptr) continue;
        e->stack_code = k.code;
        e->stack_version = k.version == 0 ? swap_bytes(high_version_word)
                           : k.version == 1 ? parse_version(description)
                                            : 0;
        return;
    }
    e->stack_code = PROTOCOL_STACKS_OTHER;
    e->stack_version = 0;
    // Cut to 40 characters, which leaves the last byte of the 41-byte field for the terminator.
    std::size_t length = strnlen(description, PROTOCOL_STACKS_NAME_SIZE);
    std::memcpy(e->stack_name, description, length);
    e->stack_name[length] = '\0';
}

void protocol_stacks_identify(u8 protocol, const char* description, u16 version_word, u16 high_version_word) {
    comstack_entry* e = row(protocol);
    if (e == nullptr) {
        SOFT_ASSERT(!"ASSERT_FALSE");
        return;
    }
    e->api_version = swap_bytes(version_word);
    // Other protocols leave here with only their API version stored; their stack code, version and
    // name stay as they were.
    if (protocol != 2 && protocol != 5 && protocol != 6) {
        SOFT_ASSERT(!"ASSERT_FALSE");
        return;
    }
    // The searches and the copy in identify_row need a real string, so null is replaced before the
    // call.
    if (description == nullptr) description = "";
    identify_row(e, description, high_version_word);
    // Only row 5 is filled along with row 2; row 6 takes a call of its own.
    if (protocol == 2) {
        // The stream and datagram rows of one address family share the library.
        g_table[5].api_version = e->api_version;
        identify_row(&g_table[5], description, high_version_word);
    }
}

// An outside number gives 0, the same as PROTOCOL_STACKS_UNKNOWN, so callers cannot tell it from a
// row not yet identified.
u32 protocol_stacks_get_type(u8 protocol) { return row(protocol) ? row(protocol)->stack_code : 0; }
u16 protocol_stacks_get_version(u8 protocol) { return row(protocol) ? row(protocol)->stack_version : 0; }
u16 protocol_stacks_get_api_version(u8 protocol) { return row(protocol) ? row(protocol)->api_version : 0; }

static void version_text(u16 version, char* buffer, u32 size) {
    if (size == 0) return;
    // The longest text, "255.255", needs 8 bytes with its terminator; a smaller buffer gets an
    // empty text rather than a cut and misleading version.
    if (size < 8) {
        buffer[0] = '\0';
        return;
    }
    std::snprintf(buffer, size, "%d.%d", version >> 8, version & 0xFF);
}

void protocol_stacks_get_version_text(u8 protocol, char* buffer, u32 size) {
    version_text(protocol_stacks_get_version(protocol), buffer, size);
}

void protocol_stacks_get_api_version_text(u8 protocol, char* buffer, u32 size) {
    version_text(protocol_stacks_get_api_version(protocol), buffer, size);
}

void protocol_stacks_get_stack_name(u8 protocol, char* buffer, u32 size) {
    if (size == 0) return;
    const comstack_entry* e = row(protocol);
    const char* text;
    // A library without a code of its own is shown by its saved description; otherwise the code
    // selects a catalog message, with code 0 standing in for a protocol outside the table.
    if (e != nullptr && e->stack_code == PROTOCOL_STACKS_OTHER)
        text = e->stack_name;
    else
        text = message_catalog_get_text(MSG_STACK_NAME_BASE + (e != nullptr ? e->stack_code : 0));
    // Longer names are cut to fit; the early return for size 0 keeps size - 1 from wrapping
    // around.
    std::size_t length = strnlen(text, size - 1);
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
}

// Capability setters: some bytes describe one library serving several rows.
static void set_byte(u8 comstack_entry::*field, u8 protocol, u8 value) {
    if (comstack_entry* e = row(protocol)) e->*field = value;
}

// Rows 5 and 6 do not reach each other: a value for 2 goes to 2, 5 and 6, but a value for 5 goes
// to 5 and 2 only. With ipv6_too, rows 7, 8 and 9 follow the same pattern. The last call wins, so
// a later value for 5 replaces what row 2 held.
static void set_spread(u8 comstack_entry::*field, u8 protocol, u8 value, bool ipv6_too) {
    set_byte(field, protocol, value);
    if (protocol == 2) set_byte(field, 5, value), set_byte(field, 6, value);
    if (protocol == 5 || protocol == 6) set_byte(field, 2, value);
    if (!ipv6_too) return;
    if (protocol == 7) set_byte(field, 8, value), set_byte(field, 9, value);
    if (protocol == 8 || protocol == 9) set_byte(field, 7, value);
}

static u8 get_byte(u8 comstack_entry::*field, u8 protocol) { return row(protocol) ? row(protocol)->*field : 0; }

void protocol_stacks_set_buffer_size_flag(u8 protocol, u8 value) { set_byte(&comstack_entry::buffer_sizes_settable, protocol, value); }
u8 protocol_stacks_get_buffer_size_flag(u8 protocol) { return get_byte(&comstack_entry::buffer_sizes_settable, protocol); }
// Without ipv6_too, a value for 7, 8 or 9 stays in its own row, so each of them needs its own
// call.
void protocol_stacks_set_flag_a(u8 protocol, u8 value) { set_spread(&comstack_entry::multicast_available, protocol, value, false); }
u8 protocol_stacks_get_flag_a(u8 protocol) { return get_byte(&comstack_entry::multicast_available, protocol); }
void protocol_stacks_set_receive_timeout_flag(u8 protocol, u8 value) {
    set_spread(&comstack_entry::receive_timeout_available, protocol, value, true);
}
u8 protocol_stacks_get_receive_timeout_flag(u8 protocol) { return get_byte(&comstack_entry::receive_timeout_available, protocol); }
void protocol_stacks_set_flag_d(u8 protocol, u8 value) { set_spread(&comstack_entry::flag_d, protocol, value, true); }
u8 protocol_stacks_get_flag_d(u8 protocol) { return get_byte(&comstack_entry::flag_d, protocol); }
void protocol_stacks_set_flag_e(u8 protocol, u8 value) { set_byte(&comstack_entry::flag_e, protocol, value); }
u8 protocol_stacks_get_flag_e(u8 protocol) { return get_byte(&comstack_entry::flag_e, protocol); }
// Rows 2 and 7 are written together, which is why the getter can read row 2 alone; a change to one
// write must keep both equal.
void protocol_stacks_set_nodelay_flag(u8 value) {
    set_byte(&comstack_entry::nodelay_available, 2, value);
    set_byte(&comstack_entry::nodelay_available, 7, value);
}
u8 protocol_stacks_get_nodelay_flag() { return g_table[2].nodelay_available; }
// The same pairing for rows 5 and 8, with row 5 as the one read back.
void protocol_stacks_set_qos_available_flag(u8 value) {
    set_byte(&comstack_entry::qos_available, 5, value);
    set_byte(&comstack_entry::qos_available, 8, value);
}
u8 protocol_stacks_get_qos_available_flag() { return g_table[5].qos_available; }
void protocol_stacks_set_flag_f(u8 value) {
    set_byte(&comstack_entry::flag_f, 2, value);
    set_byte(&comstack_entry::flag_f, 7, value);
}
u8 protocol_stacks_get_flag_f() { return g_table[2].flag_f; }
