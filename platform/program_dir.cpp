// Program directory (see program_dir.h).
#include "platform/program_dir.h"
#include <unistd.h>
#include <cstdlib>
#include <mutex>
#include <set>

static const char SRC_ID[] = "program_dir.cpp r1";

std::string program_dir_compute(const char* exe_path, const char* home) {
    if (home && *home) {
        std::string dir(home);
        while (!dir.empty() && dir.back() == '/') dir.pop_back();
        return dir;
    }
    std::string path(exe_path ? exe_path : "");
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return path;
    return path.substr(0, slash);
}

namespace {
std::string exe_directory() {
    std::string buffer(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    // Without a readable executable path the working folder is the best guess.
    if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return ".";
    buffer.resize(static_cast<size_t>(n));
    return program_dir_compute(buffer.c_str(), nullptr);
}
}  // namespace

const char* program_dir_get() {
    static const std::string exe_dir = exe_directory();
    const char* home = std::getenv("ENDPOINT_HOME");
    if (!home || !*home) return exe_dir.c_str();
    // Every folder handed out is kept, so a pointer that a caller holds never dangles
    // when a later call sees a different ENDPOINT_HOME.
    static std::mutex lock;
    static std::set<std::string> seen;
    std::lock_guard<std::mutex> guard(lock);
    return seen.insert(program_dir_compute(nullptr, home)).first->c_str();
}
