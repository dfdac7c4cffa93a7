// Child processes for the cross-process tests: the test program re-runs itself
// with "--child MODE ..." (see main.cpp) and the tests drive it through a pipe.
#pragma once
#include <sys/types.h>
#include <string>
#include <vector>

struct child_process {
    pid_t pid = -1;
    int out_fd = -1;  // the child's standard output

    // Starts this program with the arguments; `new_netns` puts the child into a
    // network namespace of its own first (needs root).
    bool start(const std::vector<std::string>& args, bool new_netns = false);
    // One line of the child's output, or "" after timeout_ms.
    std::string read_line(int timeout_ms);
    // The exit code, or -1 when the child did not end within timeout_ms (it is then killed).
    int wait_exit(int timeout_ms);
    void kill_now();
    ~child_process();
};

// Exit codes of the child modes.
inline constexpr int CHILD_OK = 0;
inline constexpr int CHILD_EXISTS = 3;
inline constexpr int CHILD_NOT_FOUND = 4;
inline constexpr int CHILD_DENIED = 5;
inline constexpr int CHILD_TIMED_OUT = 6;
inline constexpr int CHILD_OTHER = 7;

// A scope name that no other test process uses.
std::string unique_scope();
