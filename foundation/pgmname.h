// Default ports of the program by protocol number.
#pragma once
#include "foundation/tvntypes.h"

// "10115" for protocols 2 and 5 to 9, "10117" for 3 and 4, nullptr otherwise
// (protocol 0 is also an assertion failure).
const char* pgmname_get_port_text(u8 protocol);
// Called by the main thread during the shutdown; there is nothing to undo.
void pgmname_stub();
