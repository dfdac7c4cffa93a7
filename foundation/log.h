// The binary status log (endpoint.log).
#pragma once
#include "foundation/status.h"

// Appends one record; with writer == nullptr the module's own writer status is used.
tvn_rc log_write_status(status_desc* status, status_desc* writer);
