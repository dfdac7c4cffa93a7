// Protocol-stack table: per protocol number, the socket library that serves
// it and what that library can do. Written once by the socket layer's start-up
// (single-threaded), read afterwards without a lock.
#pragma once
#include "foundation/basic_types.h"

inline constexpr u32 PROTOCOL_STACKS_ROWS = 11;  // protocol numbers 0 to 10
inline constexpr u32 PROTOCOL_STACKS_NAME_SIZE = 40;

inline constexpr u32 PROTOCOL_STACKS_UNKNOWN = 0;
inline constexpr u32 PROTOCOL_STACKS_OTHER = 1;
inline constexpr u32 PROTOCOL_STACKS_MICROSOFT = 4;
inline constexpr u32 PROTOCOL_STACKS_SUPERTCP = 5;
inline constexpr u32 PROTOCOL_STACKS_REFLECTION = 6;
inline constexpr u32 PROTOCOL_STACKS_NETMANAGE = 7;

struct comstack_entry {
    u32 stack_code;
    u16 stack_version;  // major << 8 | minor
    u16 api_version;    // major << 8 | minor
    u8 buffer_sizes_settable;      // capability byte 8
    u8 multicast_available;        // 9
    u8 receive_timeout_available;  // 10
    u8 flag_d;                     // 11: library version 2.0 or later
    u8 flag_e;                     // 12
    u8 nodelay_available;          // 13
    u8 qos_available;              // 14
    u8 flag_f;                     // 15
    char stack_name[PROTOCOL_STACKS_NAME_SIZE + 1];
};

// Version words: major in the low byte, minor in the high byte.
void protocol_stacks_identify(u8 protocol, const char* description, u16 version_word,
                       u16 high_version_word);
u32 protocol_stacks_get_type(u8 protocol);
u16 protocol_stacks_get_version(u8 protocol);
u16 protocol_stacks_get_api_version(u8 protocol);
void protocol_stacks_get_version_text(u8 protocol, char* buffer, u32 size);
void protocol_stacks_get_api_version_text(u8 protocol, char* buffer, u32 size);
void protocol_stacks_get_stack_name(u8 protocol, char* buffer, u32 size);

void protocol_stacks_set_buffer_size_flag(u8 protocol, u8 value);
u8 protocol_stacks_get_buffer_size_flag(u8 protocol);
void protocol_stacks_set_flag_a(u8 protocol, u8 value);
u8 protocol_stacks_get_flag_a(u8 protocol);
void protocol_stacks_set_receive_timeout_flag(u8 protocol, u8 value);
u8 protocol_stacks_get_receive_timeout_flag(u8 protocol);
void protocol_stacks_set_flag_d(u8 protocol, u8 value);
u8 protocol_stacks_get_flag_d(u8 protocol);
void protocol_stacks_set_flag_e(u8 protocol, u8 value);
u8 protocol_stacks_get_flag_e(u8 protocol);
void protocol_stacks_set_nodelay_flag(u8 value);
u8 protocol_stacks_get_nodelay_flag();
void protocol_stacks_set_qos_available_flag(u8 value);
u8 protocol_stacks_get_qos_available_flag();
void protocol_stacks_set_flag_f(u8 value);
u8 protocol_stacks_get_flag_f();

// The whole row, for the requirement evaluation and tests; nullptr outside 0..10.
const comstack_entry* protocol_stacks_get_entry(u8 protocol);
// Tests: back to the all-zero table of process start.
void protocol_stacks_reset();
