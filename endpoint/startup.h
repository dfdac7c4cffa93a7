// The endpoint's main thread: brings every service up in a fixed order, waits
// for the stop request and tears a part of them down again.
#pragma once

// Returns 0 after the tear-down; a start-up failure ends the process with code 1.
int startup_main(void* argument);
