// Text output for people: the console printer (which writes nothing on this
// platform, where the endpoint has no text console), formatted output to
// standard error and to a given stream, catalog messages to a stream, and a
// word wrapper. Formats follow printf rules, checked against the recorded
// argument types (msg.h); catalog texts are never used as formats.
#pragma once
#include <cstdio>
#include "foundation/msgarg.h"
#include "foundation/tvntypes.h"

// The size of the text that one catalog message is formatted into.
inline constexpr u32 GWRITE_MSG_BUFFER_SIZE = 2400;

int gwrite_stderr_printf_v(const char* format, const msg_arg* args, u32 count);
int gwrite_fprintf_v(std::FILE* stream, const char* format, const msg_arg* args, u32 count);
void gwrite_msg_core(std::FILE* stream, u32 message_index, const char* format,
                     const msg_arg* args, u32 count);
void gwrite_msg_fprintf_v(std::FILE* stream, u32 message_index, const char* format,
                          const msg_arg* args, u32 count);
// An output that this platform does not have.
void gwrite_not_supported();
// Turns spaces into line feeds so that no line runs more than width characters
// past the previous line feed; a line without a space stays as it is.
void text_word_wrap(char* text, u32 width);

// The console printer: writes nothing on this platform.
template <class... A>
inline void gwrite_printf(const char* format, const A&...) {}

template <class... A>
inline int gwrite_stderr_printf(const char* format, const A&... a) {
    auto args = msg_make_args(a...);
    return gwrite_stderr_printf_v(format, args.data(), static_cast<u32>(args.size()));
}
// Nothing when stream is NULL.
template <class... A>
inline int gwrite_fprintf(std::FILE* stream, const char* format, const A&... a) {
    auto args = msg_make_args(a...);
    return gwrite_fprintf_v(stream, format, args.data(), static_cast<u32>(args.size()));
}
template <class... A>
inline void gwrite_msg_fprintf(std::FILE* stream, u32 message_index, const char* format,
                               const A&... a) {
    auto args = msg_make_args(a...);
    gwrite_msg_fprintf_v(stream, message_index, format, args.data(),
                         static_cast<u32>(args.size()));
}
template <class... A>
inline void gwrite_msg_stdout(u32 message_index, const char* format, const A&... a) {
    gwrite_msg_fprintf(stdout, message_index, format, a...);
}
template <class... A>
inline void gwrite_msg_stderr(u32 message_index, const char* format, const A&... a) {
    gwrite_msg_fprintf(stderr, message_index, format, a...);
}
