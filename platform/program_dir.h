// The program directory: where the catalog, the settings, the logs and the key
// file live. It is the folder of the running executable, or the folder that the
// environment variable ENDPOINT_HOME names (for installs whose binary folder is
// read-only, and for tests). The text never ends in '/', so callers join with '/'.
#pragma once
#include <string>

// The returned text stays valid for the life of the process. ENDPOINT_HOME is
// read on every call so that each test can point the program at its own folder.
const char* program_dir_get();

// The rule itself: home (when set and not empty) wins over the executable's
// folder. A path without '/' is returned whole.
std::string program_dir_compute(const char* exe_path, const char* home);
