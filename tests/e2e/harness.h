// End-to-end test harness: real endpoint processes, each in its own program
// directory and, when the test needs a network, its own network namespace.
// Every wait is bounded and every object made is removed by its destructor.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

bool is_root();
std::string stage_dir();  // the build's stage folder (endpoint, etvn.msg)
std::string tools_dir();  // the build's tools folder
// Runs a shell command, returns its exit code; output goes to the given text when not null.
int shell(const std::string& command, std::string* output = nullptr);
// The built catalog's text of a message without replacements.
std::string catalog_text(unsigned index);

// A fresh program directory under /tmp, removed with everything in it.
class program_dir {
public:
    program_dir();
    ~program_dir();
    program_dir(const program_dir&) = delete;
    program_dir& operator=(const program_dir&) = delete;
    const std::string& path() const { return path_; }
    void write(const std::string& name, const std::string& content, int mode = 0644) const;
    std::string read(const std::string& name) const;
    // Copies the built catalog (and nothing else) into the folder.
    void copy_catalog() const;

private:
    std::string path_;
};

// A network namespace with one veth link into a shared hub bridge; the address
// is 10.77.<net>.<host>/24. Needs root.
class netns {
public:
    netns(const std::string& hub, int host, int net = 1);
    ~netns();
    netns(const netns&) = delete;
    netns& operator=(const netns&) = delete;
    const std::string& name() const { return name_; }
    const std::string& address() const { return address_; }

private:
    std::string name_, address_, hub_, veth_;
};

// The hub namespace holding the bridge that joins every netns of one test.
class hub {
public:
    hub();
    ~hub();
    hub(const hub&) = delete;
    hub& operator=(const hub&) = delete;
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

// One child process with its standard output and error captured to files.
class process {
public:
    // argv[0] is the program path; env entries are "NAME=value" added to ours.
    process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
            const std::string& netns_name = "");
    ~process();  // kills the process when it still runs
    process(const process&) = delete;
    process& operator=(const process&) = delete;
    pid_t pid() const { return pid_; }
    // The exit code, or nullopt when it has not ended within the timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    void signal(int sig) const;
    std::string out() const;
    std::string err() const;
    // Waits until standard output contains the text.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int exit_code_ = -1;
    std::string out_path_, err_path_, capture_dir_;
};

// Starts the built endpoint with the given program directory.
std::vector<std::string> endpoint_argv();
std::string endpoint_home_env(const program_dir& dir);

}  // namespace e2e
