// Message formatting: a catalog number plus up to nine replacement texts.
//
// Callers pass a replacement format ("%s %lu", "%m %s": conversion tokens
// separated by single spaces) and ordinary C++ values; message_arg.h records each
// value's type, and only this module's own parser ever reads a format token, so
// neither caller text nor catalog text reaches printf as a format. Every
// function here writes only inside the buffer it is given, and none of them
// fails: problems become assertion records and the output is still a
// NUL-terminated text within its size.
#pragma once
#include <string>
#include "foundation/basic_types.h"
#include "foundation/message_arg.h"
#include "foundation/status.h"

// The kind of one replacement, decided by its token.
enum message_repl_type : u8 {
    MSG_REPL_NONE = 0,
    MSG_REPL_INT = 1,          // d i o u x X without a size prefix
    MSG_REPL_SHORT = 2,        // h prefix
    MSG_REPL_LONG = 3,         // l prefix (a ',' behind it as well)
    MSG_REPL_LONG_DOUBLE = 4,  // L prefix
    MSG_REPL_DOUBLE = 5,       // e f g E G
    MSG_REPL_CHAR = 6,         // c
    MSG_REPL_POINTER = 7,      // p
    MSG_REPL_TEXT = 8,         // s
    MSG_REPL_THOUSANDS = 9,    // ,  unsigned 32-bit with thousands separators
    MSG_REPL_WIDE_CHAR = 10,   // C  (not supported)
    MSG_REPL_MESSAGE = 11,     // m  the formatted catalog text of a message number
};

// A replacement format is shorter than this.
inline constexpr u32 MSG_FORMAT_COPY_SIZE = 100;
// The replacement buffer that message_format keeps on its stack.
inline constexpr u32 MSG_FORMAT_REPL_SIZE = 500;
// "TVN%04u" without the ": ".
inline constexpr u32 MSG_ID_LENGTH = 7;

// Reads one token ("%-12m", "%lu"); width is the space it claims (flags and the
// number after leading zeros, not the precision). A malformed token is an
// assertion record and gives kind MSG_REPL_NONE and bFALSE.
tvn_bool message_format_parse_spec(const char* token, u32* width, message_repl_type* kind);

// Fills a replacement set: replacements[] (room for MSG_MAX_REPLACEMENTS) point
// into buffer, one NUL-terminated text after another, and *count says how many.
// A set that runs out of room ends in "...". A format of more than nine tokens
// keeps the first nine (and records an assertion).
void message_format_parse_replacements(const char* format, const message_arg* args, u32 arg_count,
                                       char** replacements, u32* count, char* buffer, u32 buffer_size);

// The thousands form of value ("4,294,967,295"), printed with the digits and
// precision that follow the token's '%' (so "%12," right-aligns it in 12 columns).
// Returns the length written.
u32 message_format_number(u32 value, const char* token, char* output, u32 output_size);

// The catalog text of message_index with %1..%9 replaced; returns the length written.
u32 message_format_text(u32 message_index, char* output, u32 output_size,
                        char* const* replacements, u32 count);

// Formats a catalog message with replacements parsed from format (NULL: none).
u32 message_format_v(u32 message_index, char* output, u32 output_size, const char* format,
                     const message_arg* args, u32 arg_count);

template <class... A>
inline u32 message_format(u32 message_index, char* output, u32 output_size, const char* format,
                          const A&... a) {
    auto args = message_arg_make_list(a...);
    return message_format_v(message_index, output, output_size, format, args.data(),
                            static_cast<u32>(args.size()));
}

// printf rules with literal text ("caller line:%d\n"), checked against the
// recorded argument types; conversions are those of the replacement tokens plus
// "%%". Appends to out; a bad conversion is an assertion and prints nothing.
void message_format_printf_append(std::string& out, const char* format, const message_arg* args,
                                  u32 arg_count);
// The same into a buffer; returns the length written (at most output_size - 1).
u32 message_format_printf_v(char* output, u32 output_size, const char* format, const message_arg* args,
                            u32 arg_count);
