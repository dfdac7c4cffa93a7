// Text output for people: the console printer (which writes nothing on this
// platform, where the endpoint has no text console), formatted output to
// standard error and to a given stream, catalog messages to a stream, and a
// word wrapper. Formats follow printf rules, checked against the recorded
// argument types (msg.h); catalog texts are never used as formats.
#pragma once
#include <cstdio>
#include "foundation/basic_types.h"
#include "foundation/message_arg.h"

// The size of the text that one catalog message is formatted into.
inline constexpr u32 TEXT_OUT_MSG_BUFFER_SIZE = 2400;

int text_out_stderr_printf_v(const char* format, const message_arg* args, u32 count);
int text_out_fprintf_v(std::FILE* stream, const char* format, const message_arg* args, u32 count);
void text_out_msg_core(std::FILE* stream, u32 message_index, const char* format,
                     const message_arg* args, u32 count);
void text_out_msg_fprintf_v(std::FILE* stream, u32 message_index, const char* format,
                          const message_arg* args, u32 count);
// An output that this platform does not have.
void text_out_not_supported();
// Turns spaces into line feeds so that no line runs more than width characters
// past the previous line feed; a line without a space stays as it is.
void text_out_word_wrap(char* text, u32 width);

// The console printer: writes nothing on this platform.
template <class... A>
inline void text_out_printf(const char* format, const A&...) {}

template <class... A>
inline int text_out_stderr_printf(const char* format, const A&... a) {
    auto args = message_arg_make_list(a...);
    return text_out_stderr_printf_v(format, args.data(), static_cast<u32>(args.size()));
}
// Nothing when stream is NULL.
template <class... A>
inline int text_out_fprintf(std::FILE* stream, const char* format, const A&... a) {
    auto args = message_arg_make_list(a...);
    return text_out_fprintf_v(stream, format, args.data(), static_cast<u32>(args.size()));
}
template <class... A>
inline void text_out_msg_fprintf(std::FILE* stream, u32 message_index, const char* format,
                               const A&... a) {
    auto args = message_arg_make_list(a...);
    text_out_msg_fprintf_v(stream, message_index, format, args.data(),
                         static_cast<u32>(args.size()));
}
template <class... A>
inline void text_out_msg_stdout(u32 message_index, const char* format, const A&... a) {
    text_out_msg_fprintf(stdout, message_index, format, a...);
}
template <class... A>
inline void text_out_msg_stderr(u32 message_index, const char* format, const A&... a) {
    text_out_msg_fprintf(stderr, message_index, format, a...);
}
