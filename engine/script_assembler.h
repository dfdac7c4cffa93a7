// Script assembler and disassembler: a text form of the script encoding for
// tests, the test console and people who read scripts.
//
// Text form: one instruction per line; '#' starts a comment. A line is the
// opcode's name without the OPCODE_ prefix (any case; "SEND", "LOOP") or its
// code as a number, then its operands in the order of the encoding,
// separated by blanks:
//   numbers   decimal or 0x-hexadecimal (u32; u16 where the encoding has one)
//   strings   "text" with the escapes \" \\ \xNN (no NUL)
//   bytes     x:0011AAFF (counted bytes: a u32 length, then the bytes)
// Operands that depend on others follow the encoding: the values of a
// distribution (1: one value, 2 to 5: low and high, 6: none), the counted bytes
// of a send with data type 26 or 27, the last four operands of STREAM_SETUP
// when its first is 0. EXTENDED_OPTIONS takes its items, each as u8:N, u32:N,
// s:"text" (a string field) or x:HEX (raw value bytes); the count is theirs.
// A code that is no opcode takes no operands. The pseudo-instruction
//   BYTES x:HEX
// writes raw bytes (for scripts that are malformed on purpose).
//
// Examples:
//   CONNECT_PORT 4000
//   LOOP 10
//     SEND_DISTRIBUTED 100000 2 512 4096 26 x:48656c6c6f 0
//   END_LOOP
//   WAIT_EVENT "ready" 1
//   END
//
// The disassembler prints this form; assembling its output gives the same
// bytes again.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "foundation/basic_types.h"
#include "foundation/return_codes.h"

struct script_assembler_error {
    u32 line = 0;  // 1-based; 0 when the failure is not tied to a line
    std::string message;
};

// The name without the OPCODE_ prefix, or nullptr for a code that is no opcode.
const char* script_assembler_opcode_name(u8 opcode);

// Script bytes (without the record's length field). TVN_RC_INVALID_VALUE with
// `error` filled when the text is not well formed.
[[nodiscard]] tvn_rc script_assembler_assemble(std::string_view text, std::vector<u8>* script, script_assembler_error* error);
// The text of a script. Bytes that do not decode (a cut-off instruction) and
// bytes after OPCODE_END are printed as BYTES; a cut-off instruction makes the
// result TVN_RC_PROTOCOL_ERROR, the text still complete.
[[nodiscard]] tvn_rc script_assembler_disassemble(const u8* script, u32 length, std::string* text);
// The script field of a setup record: a u16 big-endian length that counts
// itself, then the script. TVN_RC_BUFFER_TOO_SMALL when the script is longer
// than such a field can carry.
[[nodiscard]] tvn_rc script_assembler_record(const std::vector<u8>& script, std::vector<u8>* record);
