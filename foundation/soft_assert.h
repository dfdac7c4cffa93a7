// Assertions that never stop the program: a failed one appends a record to
// assert.err and execution continues (peers can trigger them at will).
#pragma once
#include "foundation/basic_types.h"
#include "foundation/message_arg.h"

void soft_assert(const char* expression, const char* source_id, u32 line);
int soft_assert_log_args(const char* format, const message_arg* args, u32 count);
// Formats extra text (printf rules, type-checked) for the next record of this
// thread; returns 0 so it can be joined to an asserted expression with "||".
template <class... A>
inline int soft_assert_log(const char* format, const A&... a) {
    auto args = message_arg_make_list(a...);
    return soft_assert_log_args(format, args.data(), static_cast<u32>(args.size()));
}
void soft_assert_set_build_level(const char* text);
u32 soft_assert_get_thread_id();

// assert.err stops growing at this size: peers can cause records at will.
inline constexpr u64 SOFT_ASSERT_FILE_LIMIT = 4u * 1024u * 1024u;

// Every module defines `static const char SRC_ID[]` naming its source file and revision.
#define SOFT_ASSERT(expr) ((expr) ? (void)0 : soft_assert(#expr, SRC_ID, static_cast<u32>(__LINE__)))
// The same, printing `text` in place of the expression: for assertions whose
// expression names were renamed, so that assert.err records read as before.
#define SOFT_ASSERT_SAYING(expr, text) \
    ((expr) ? (void)0 : soft_assert(text, SRC_ID, static_cast<u32>(__LINE__)))
