// The binary status log (endpoint.log in the program directory): every failure
// worth keeping is appended as a 4-byte record marker (protocol signature 0)
// followed by the status in its file form. No header, no CRC; records never
// interleave. The module also stands for the event-log registration, which on
// this platform has nothing to do and succeeds.
#pragma once
#include "foundation/status.h"

struct filespec_desc;

// Makes the module's file object, statuses and lock; TVN_RC_NO_MEMORY when one
// cannot be made (nothing is left allocated).
[[nodiscard]] tvn_rc log_init();
// After it, every write returns 0 and writes nothing.
void log_term();
// Takes ownership of spec (the previous one is freed).
void log_set_filespec(filespec_desc* spec);
// Appends one record. With writer == nullptr the module's own writer status
// takes any failure and the result is 0 (such a caller is not told);
// otherwise the writer holds the failure and its code is returned.
tvn_rc log_write_status(status_desc* status, status_desc* writer);
// Records an internal failure of the calling module (no memory, message 101).
void log_error(u8 location);
// The event-report hook: severities 1 to 3; nothing is reported on this platform.
void log_event(const char* text, u32 severity, u32 event_class);
void log_event_failure();
// The log option byte of the settings file.
void log_set_flag(u8 value);
