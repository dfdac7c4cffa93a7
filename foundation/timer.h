// Time and timers.
#pragma once
#include "foundation/tvntypes.h"

// Wall-clock seconds since 1970-01-01 UTC.
u32 time_now();
