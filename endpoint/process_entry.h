// The process entry on Linux. In place of the one window of the original
// device, the window's lines are written once to standard output; SIGINT and
// SIGTERM act as File/Exit and end the process at once with code 0.
#pragma once

// Runs the endpoint: writes the window lines, starts the main thread and waits.
// Never returns.
[[noreturn]] void process_entry_run();
// Ends the process with the given code at once, without tearing anything down
// (other threads may still be running).
[[noreturn]] void process_entry_exit(int code);
