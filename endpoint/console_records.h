// Console records: the presetup, key-index, start and stop records that a
// console sends to E1, and the replies it gets back (presetup reply,
// requirement failure, status reply). The endpoint's handlers and the test
// console share these layouts, so each lives here once. Readers check every
// length against what arrived (TVN_RC_PROTOCOL_ERROR, message 124); writers
// write nothing past the buffer (TVN_RC_BUFFER_TOO_SMALL).
#pragma once
#include <vector>

#include "endpoint/config_block.h"
#include "endpoint/setup_records.h"
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

inline constexpr u8 CONSOLE_RECORDS_PRESETUP_E1 = 1;
inline constexpr u8 CONSOLE_RECORDS_PRESETUP_REPLY = 3;
inline constexpr u8 CONSOLE_RECORDS_REQUIRE_FAILED_REPLY = 4;
inline constexpr u8 CONSOLE_RECORDS_ERROR_REPLY = 5;
inline constexpr u8 CONSOLE_RECORDS_STOP = 13;
inline constexpr u8 CONSOLE_RECORDS_KEY_INDEX = 81;
// A presetup record shorter than this is refused.
inline constexpr u32 CONSOLE_RECORDS_PRESETUP_MIN_LENGTH = 15;

// COMMAND_PRESETUP_E1 as the console sends it.
struct presetup_request {
    u8 versions[SETUP_VERSION_COUNT] = {};  // E1 version and kind 0 from a console
    std::vector<u8> requirements;              // E1's requirement codes
    u8 partner_protocol = 2;                   // of the control connection to E2
    char service_quality[SETUP_TEXT_SIZE] = {};
    char partner[SETUP_TEXT_SIZE] = {};     // E2's address
    char server_program[SETUP_TEXT_SIZE] = {};
    char local_address[SETUP_TEXT_SIZE] = {};
    u8 has_e2_requirements = 0;
    std::vector<u8> e2_requirements;
};
[[nodiscard]] tvn_rc console_records_write_presetup(const presetup_request& request, u8* buffer, u32 buffer_size,
                              u32* length, status_desc* status);

// COMMAND_PRESETUP_REPLY as E1 sends it to the console (a single pair).
struct presetup_reply {
    u8 versions[SETUP_VERSION_COUNT] = {};  // E2's bytes 3 to 8: console, E1 as E2 saw them, E2
    char e2_port[SETUP_TEXT_SIZE] = {};     // E2's port text for the test
    char e1_address_at_e2[SETUP_TEXT_SIZE] = {};
    u8 has_e2_config = 0;
    config_block e2_config;
    char port_text_1[SETUP_TEXT_SIZE] = {};
    char port_text_2[SETUP_TEXT_SIZE] = {};
    char run_name[SETUP_RUN_NAME_SIZE] = {};
    u8 has_e1_config = 0;
    config_block e1_config;
};
// Reads E1's presetup reply; console_version is the version the console sent.
[[nodiscard]] tvn_rc console_records_read_presetup_reply(const u8* record, u32 available, u8 console_version,
                                   presetup_reply* out, status_desc* status);

// COMMAND_KEY_INDEX (81): names the cipher key of the records that follow.
[[nodiscard]] tvn_rc console_records_write_key_index(u32 key_index, u8* buffer, u32 buffer_size, u32* length,
                               status_desc* status);
// COMMAND_START (12): three bytes.
[[nodiscard]] tvn_rc console_records_write_start(u8* buffer, u32 buffer_size, u32* length, status_desc* status);
// COMMAND_STOP (13) or COMMAND_STOP_MORE (35) naming a run.
[[nodiscard]] tvn_rc console_records_write_stop(const char* run_name, u8 more, u8* buffer, u32 buffer_size, u32* length,
                          status_desc* status);

// A failure reply: COMMAND_ERROR_REPLY (the status wire form from offset 3) or
// COMMAND_REQUIRE_FAILED_REPLY (location at 9, the unmet list from 10), read into
// `reported`. TVN_RC_PROTOCOL_ERROR (message 124 in `status`) when malformed.
[[nodiscard]] tvn_rc console_records_read_failure_reply(const u8* record, u32 available, status_desc* reported,
                                  status_desc* status);
