// Test helper: a status object that frees itself and carries a location, so
// that setting it leaves no assertion record behind.
#pragma once
#include <memory>

#include "foundation/status.h"

inline status_ptr make_status(u8 location = STATUS_LOCATION_CLIENT) { return status_make(location); }
