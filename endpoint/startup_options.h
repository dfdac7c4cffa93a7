// The endpoint's options routine: asks a running endpoint to stop ("K") or to
// write its debug dump ("D"). The endpoint passes it only its own program name,
// so it acts in the control tool alone, which shares the endpoint's network
// namespace and user.
#pragma once
#include "foundation/basic_types.h"

inline constexpr int STARTUP_OPTIONS_NO_ACTION = -1;

// Acts only with two or more arguments whose first begins with '-' or '/';
// the letter after it is compared without regard to case. Returns the exit
// code the process ends with, or STARTUP_OPTIONS_NO_ACTION.
//   K: sets "ENDPOINT.PID"; message 2714 (done) or 2715 (no endpoint runs) to
//      standard output; exit code 1.
//   D: sets "ORVO.ENDPOINT.DEBUG" through the console printer; exit code 0.
// When `reached` is given, it tells whether a running endpoint took the
// request (the exit code does not: it is the same either way).
int startup_options_handle(u32 argc, char** argv, bool* reached = nullptr);
