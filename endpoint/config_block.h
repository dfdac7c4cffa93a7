// Configuration block: how an endpoint describes itself to the console in its
// presetup reply (capabilities, program version and build, operating system,
// memory, buffer limits, protocol stack, payload-file limits, encryption).
//
// The labels are catalog texts and the four fixed texts ("6.30", "078",
// "Retail", "WinCE") stay as they are, because consoles read them. On Linux the
// operating-system values come from uname and sysinfo.
//
// Block: u16 length (counting itself and all below), the capability list
// (console version 17 or more), four string fields, then label and value
// string-field pairs.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

inline constexpr u8 CONFIG_BLOCK_CAPABILITY_CPU = 1;
inline constexpr u8 CONFIG_BLOCK_CAPABILITY_ENCRYPTION = 10;
inline constexpr u32 CONFIG_BLOCK_STACK_ROWS = 10;
inline constexpr u32 CONFIG_BLOCK_STACK_NAME_SIZE = 501;
inline constexpr u32 CONFIG_BLOCK_TEXT_SIZE = 256;

struct config_block_stack_row {
    u32 stack_type = 0;
    char name[CONFIG_BLOCK_STACK_NAME_SIZE] = {};
    u16 version = 0;      // major << 8 | minor
    u16 api_version = 0;  // major << 8 | minor
};

// What the block reports, gathered once per block.
struct config_block_facts {
    u8 cpu_sampling = 0;
    u8 encryption = 0;
    u32 os_major = 0;
    u32 os_minor = 0;
    u32 os_build = 0;
    u32 platform_id = 0;  // 1: only the low 16 bits of the build are shown
    char service_pack[CONFIG_BLOCK_TEXT_SIZE] = {};
    u64 memory_bytes = 0;
    u32 opsys_type = 0;   // the operating-system type word
    config_block_stack_row stacks[CONFIG_BLOCK_STACK_ROWS];  // protocol-stack rows 1 to 10
    u64 payload_disk_threshold = 0;  // bytes
    u64 payload_memory_limit = 0;
    u64 payload_disk_available = 0;
};

// The facts of this endpoint: Linux for the operating system and memory, the
// settings and services for the rest (a service that is not part of the
// endpoint reports no capability and zero limits).
void config_block_get_facts(config_block_facts* facts);

// Writes the whole block at *offset and moves *offset past it; the length is
// written last into the block's first two bytes. Only the console version
// decides the form. TVN_RC_BUFFER_TOO_SMALL (message 134) and *offset
// unchanged when it does not fit buffer_size.
[[nodiscard]] tvn_rc config_block_put_config(u8 console_version, u8* record, u32 buffer_size, u32* offset,
                               status_desc* status);
[[nodiscard]] tvn_rc config_block_put_config_facts(const config_block_facts& facts, u8 console_version, u8* record,
                                     u32 buffer_size, u32* offset, status_desc* status);
// The capability list alone (a requirement list in wire form).
[[nodiscard]] tvn_rc config_block_put_capabilities(const config_block_facts& facts, u8* record, u32 buffer_size,
                                     u32* offset, status_desc* status);
// The four fixed strings.
[[nodiscard]] tvn_rc config_block_put_version(u8* record, u32 buffer_size, u32* offset, status_desc* status);

// A received block, for the console side.
struct config_block {
    u8 has_capabilities = 0;
    std::vector<u8> capabilities;
    std::string version, build, kind, system;
    std::vector<std::pair<std::string, std::string>> items;
};
// Reads a block at *offset (the console version says whether it has the
// capability list); TVN_RC_PROTOCOL_ERROR, message 124, when it runs past
// length or its own length is wrong.
[[nodiscard]] tvn_rc config_block_read(const u8* record, u32 length, u32* offset, u8 console_version,
                         config_block* out, status_desc* status);

// The first line of cpuinfo_path (normally "/proc/cpuinfo") containing `key`:
// the token after its ':' into value. bFALSE when there is none.
tvn_bool config_block_cpuinfo_value(const char* cpuinfo_path, const char* key, char* value, u32 size);
