// The command codes of the control protocol: the byte after a record's length.
// Consoles and partner endpoints send them, so the values never change.
#pragma once
#include "foundation/basic_types.h"

// Names the command bytes that tell the two ends of a control connection what a record is. A
// record starts with a u16 length, so the code sits at offset 2 and the payload begins at offset
// 3. The numbering has gaps, for example from 8 to 12 and from 41 to 45, so code that indexes or
// range-checks by command has to expect values with no name here.
inline constexpr u8 COMMAND_PRESETUP_E1 = 1;
inline constexpr u8 COMMAND_PRESETUP_E2 = 2;
inline constexpr u8 COMMAND_PRESETUP_REPLY = 3;
// Chosen over COMMAND_ERROR_REPLY when the failing status carries a requirement list. The two
// differ in layout as well as in code: the status form starts at offset 9 here and at offset 3
// there, so a reader must test the code before it parses.
inline constexpr u8 COMMAND_REQUIRE_FAILED_REPLY = 4;
inline constexpr u8 COMMAND_ERROR_REPLY = 5;
inline constexpr u8 COMMAND_SETUP_E1 = 6;
inline constexpr u8 COMMAND_SETUP_E2 = 7;
inline constexpr u8 REPLY_OK = 8;
inline constexpr u8 COMMAND_START = 12;
inline constexpr u8 COMMAND_STOP = 13;
inline constexpr u8 COMMAND_STOP_SPECIAL_E1 = 14;
inline constexpr u8 COMMAND_STOP_SPECIAL_E2 = 15;
inline constexpr u8 COMMAND_QUERYRUN = 20;
inline constexpr u8 COMMAND_PRESETUP_E1_MULTIPLEX_MORE = 31;
inline constexpr u8 COMMAND_PRESETUP_E1_MULTIPLEX = 32;
inline constexpr u8 COMMAND_SETUP_E1_MULTIPLEX_MORE = 33;
inline constexpr u8 COMMAND_SETUP_E1_MULTIPLEX = 34;
inline constexpr u8 COMMAND_STOP_MORE = 35;
inline constexpr u8 COMMAND_QUERYRUN_MORE = 36;
inline constexpr u8 COMMAND_STOP_SPECIAL_E1_MORE = 37;
inline constexpr u8 COMMAND_REPORT_FORWARD = 38;
inline constexpr u8 COMMAND_BIG_BUFFER = 39;
inline constexpr u8 COMMAND_BIG_BUFFER_ACK_REQUESTED = 40;
inline constexpr u8 COMMAND_BIG_BUFFER_ACK = 41;
inline constexpr u8 COMMAND_TRACEROUTE = 45;
inline constexpr u8 COMMAND_MULTIPLEX_CORRELATOR = 56;
inline constexpr u8 COMMAND_SETUP_E2_MULTIPLEX = 57;
inline constexpr u8 COMMAND_TRACEROUTE_ON_DEMAND = 68;
// The payload-file transfer that follows a setup announcing payload files.
inline constexpr u8 COMMAND_FEPL_CHUNK = 70;
inline constexpr u8 COMMAND_FEPL_CHUNK_E2 = 71;
inline constexpr u8 COMMAND_FEPL_CHUNK_LAST = 72;
inline constexpr u8 COMMAND_FEPL_CHUNK_LAST_E2 = 73;
inline constexpr u8 COMMAND_FEPL_CHUNK_END = 74;
inline constexpr u8 COMMAND_FEPL_END_E2 = 75;
inline constexpr u8 COMMAND_FEPL_LIST = 76;
inline constexpr u8 COMMAND_FEPL_LIST_E2 = 77;
inline constexpr u8 COMMAND_FEPL_LIST_REPLY = 78;
inline constexpr u8 COMMAND_FEPL_KEEPALIVE = 79;
inline constexpr u8 COMMAND_REPORT_CONNECTION = 80;
inline constexpr u8 COMMAND_KEY_INDEX = 81;
inline constexpr u8 COMMAND_PAIR_CONTROL = 84;

