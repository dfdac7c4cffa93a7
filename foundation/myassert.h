// Assertions that never stop the program: a failed one appends a record to
// assert.err and execution continues (peers can trigger them at will).
#pragma once
#include "foundation/msgarg.h"
#include "foundation/tvntypes.h"

void myassert(const char* expression, const char* source_id, u32 line);
int myassert_log_args(const char* format, const msg_arg* args, u32 count);
// Formats extra text (printf rules, type-checked) for the next record of this
// thread; returns 0 so it can be joined to an asserted expression with "||".
template <class... A>
inline int myassert_log(const char* format, const A&... a) {
    auto args = msg_make_args(a...);
    return myassert_log_args(format, args.data(), static_cast<u32>(args.size()));
}
void myassert_set_build_level(const char* text);
u32 myassert_get_thread_id();

// assert.err stops growing at this size: peers can cause records at will.
inline constexpr u64 MYASSERT_FILE_LIMIT = 4u * 1024u * 1024u;

// Every module defines `static const char SRC_ID[]` naming its source file and revision.
#define MYASSERT(expr) ((expr) ? (void)0 : myassert(#expr, SRC_ID, static_cast<u32>(__LINE__)))
