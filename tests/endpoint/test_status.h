// Test helper: a status object that frees itself and carries a location, so
// that setting it leaves no assertion record behind.
#pragma once
#include <memory>

#include "foundation/status.h"

struct status_deleter {
    void operator()(status_desc* s) const { status_destroy(s); }
};
using status_ptr = std::unique_ptr<status_desc, status_deleter>;

inline status_ptr make_status(u8 location = STATUS_LOCATION_CLIENT) {
    status_ptr s(status_create());
    status_set_location(s.get(), location);
    return s;
}
