// Test helper: a status object that frees itself and carries a location, so
// that setting it leaves no assertion record behind.
#pragma once
#include <memory>

#include "foundation/status.h"

inline status_ptr make_status(u8 location = STATUS_LOCATION_CLIENT) {
    status_ptr s(status_create());
    status_set_location(s.get(), location);
    return s;
}
