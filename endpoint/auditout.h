// The audit file's trace lines and the audit lock, as far as the main thread,
// the listener and the dispatcher use them. The audit module proper (security
// records and test admission) replaces this header and endpoint/stub_auditout.cpp.
#pragma once
#include "foundation/msgarg.h"
#include "foundation/tvntypes.h"

// Trace categories.
inline constexpr u32 AUDITOUT_TRACE_ADM = 1;
inline constexpr u32 AUDITOUT_TRACE_TST = 2;
inline constexpr u32 AUDITOUT_TRACE_TVN = 10;

// 0, or 1 when the audit lock cannot be made.
int auditout_init();
void auditout_trace_category_args(u32 category, const char* format, const msg_arg* args, u32 count);
// One trace line of the category, written only when tracing is on.
template <class... A>
inline void auditout_trace_category(u32 category, const char* format, const A&... a) {
    auto args = msg_make_args(a...);
    auditout_trace_category_args(category, format, args.data(), static_cast<u32>(args.size()));
}
