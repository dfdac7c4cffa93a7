// Text output (see text_out.h). Each call hands one whole text to the stream, so
// the standard library's per-call locking keeps concurrent lines apart.
#include "foundation/text_out.h"

#include <string>
#include "foundation/message_format.h"
#include "foundation/soft_assert.h"

// Formats argument lists into complete texts, writes them to C streams, and wraps text in place.
// The printf functions build a string that grows as needed and return the result of put; the
// message functions format into a fixed stack buffer and return nothing, so a failed write goes
// unreported there.
static const char SRC_ID[] = "text_out.cpp r1";

namespace {
// Returns the bytes written, or -1 on a short write, when part of the text may already be out. An
// empty text gives 0 without touching the stream.
int put(std::FILE* stream, const std::string& text) {
    if (text.empty()) return 0;
    size_t n = std::fwrite(text.data(), 1, text.size(), stream);
    return n == text.size() ? static_cast<int>(n) : -1;
}
}  // namespace

int text_out_stderr_printf_v(const char* format, const message_arg* args, u32 count) {
    SOFT_ASSERT(format != NULL);
    if (format == nullptr) return 0;
    std::string text;
    message_format_printf_append(text, format, args, count);
    return put(stderr, text);
}

int text_out_fprintf_v(std::FILE* stream, const char* format, const message_arg* args, u32 count) {
    if (stream == nullptr || format == nullptr) return 0;
    std::string text;
    message_format_printf_append(text, format, args, count);
    return put(stream, text);
}

void text_out_msg_core(std::FILE* stream, u32 message_index, const char* format,
                     const message_arg* args, u32 count) {
    char text[TEXT_OUT_MSG_BUFFER_SIZE];
    message_format_v(message_index, text, sizeof text, format, args, count);
    if (stream != nullptr) put(stream, text);
}

void text_out_msg_fprintf_v(std::FILE* stream, u32 message_index, const char* format,
                          const message_arg* args, u32 count) {
    SOFT_ASSERT(stream != NULL);
    SOFT_ASSERT(format != NULL);
    if (stream == nullptr) return;
    text_out_msg_core(stream, message_index, format, args, count);
}

void text_out_not_supported() { soft_assert("ASSERT_FALSE", SRC_ID, __LINE__); }

void text_out_word_wrap(char* text, u32 width) {
    if (text == nullptr) return;
    char* last_space = text;
    char* last_line_feed = text;
    bool space_seen = false;  // since the last line feed
    for (char* p = text; *p; ++p) {
        if (*p == ' ') {
            last_space = p;
            space_seen = true;
        } else if (*p == '\n') {
            last_line_feed = p;
            space_seen = false;
        }
        // With width 5, "ab cd ef" passes the limit at 'e', and the space before it becomes the
        // line feed. A word longer than width breaks at the first space after it.
        if (static_cast<u32>(p - last_line_feed) > width && space_seen) {
            *last_space = '\n';
            // No space lies between the new line feed and p, since last_space was the latest one,
            // so the flag stays clear until another is met.
            last_line_feed = last_space;
            space_seen = false;
        }
    }
}
