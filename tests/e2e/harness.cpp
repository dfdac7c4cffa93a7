/*
 * Gives tests temporary folders, network namespaces and child processes, and takes them down again
 * in destructors. Setup steps go through must, which throws when a command fails, while the
 * destructors call shell and ignore its result. A hub has to be built before a netns that links
 * into its bridge, and a process can then be started inside that netns by name. The child's output
 * goes to files in its capture folder, which out, err and wait_for_output read afresh on every
 * call.
 */
#include "e2e/harness.h"

#include "foundation/message_catalog.h"
#include "foundation/message_format.h"
#include "foundation/process_info.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {
namespace {

std::atomic<int> g_serial{0};

// A test process that was killed leaves its namespaces behind, and a later
// process may get its pid: the random part keeps a new name clear of them.
std::string unique_suffix() {
    // Drawn once per process; the serial then tells names of one process apart, as in
    // 4242_0000beef_3.
    static const unsigned run = std::random_device{}();
    char random_part[9];
    std::snprintf(random_part, sizeof random_part, "%08x", run);
    return std::to_string(getpid()) + "_" + random_part + "_" + std::to_string(g_serial++);
}

std::string make_temp_dir(const char* prefix) {
    std::string templ = std::string("/tmp/") + prefix + "XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    return buf.data();
}

std::string read_file(const std::string& path) {
    // A file that cannot be opened reads as empty, so output may be asked for before the child has
    // created it.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void must(const std::string& command) {
    if (shell(command) != 0) throw std::runtime_error("command failed: " + command);
}

}  // namespace

bool is_root() { return geteuid() == 0; }

std::string stage_dir() {
    const char* v = std::getenv("ETVN_STAGE");
    return v ? v : ETVN_STAGE_DIR;
}

std::string tools_dir() {
    const char* v = std::getenv("ETVN_TOOLS");
    return v ? v : ETVN_TOOLS_DIR;
}

int shell(const std::string& command, std::string* output) {
    std::string full = command + " 2>&1";
    FILE* p = popen(full.c_str(), "r");
    if (!p) return -1;
    // The pipe is read to its end before pclose; otherwise a command with much output would block
    // on a full pipe while we wait for it.
    char buf[4096];
    std::string text;
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int status = pclose(p);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string catalog_text(unsigned index) {
    // The catalog is read from the program directory: point it at the stage
    // for the load, and give the test program its own folder back after.
    const char* before = std::getenv("ENDPOINT_HOME");
    // Copied, because the setenv below may invalidate the pointer that getenv returned.
    std::string kept = before != nullptr ? before : "";
    // The environment belongs to the whole process, so no other thread may read or change it
    // during this call.
    setenv("ENDPOINT_HOME", stage_dir().c_str(), 1);
    process_info_set_product(PRODUCT_ENDPOINT);
    char error[200] = {};
    std::string text;
    if (message_catalog_load(error, sizeof error) != TVN_RC_OKAY) {
        text = std::string("catalog: ") + error;
    } else {
        char formatted[2400] = {};
        message_format(index, formatted, sizeof formatted, nullptr);
        message_catalog_unload();
        text = formatted;
    }
    if (before != nullptr) setenv("ENDPOINT_HOME", kept.c_str(), 1);
    else unsetenv("ENDPOINT_HOME");
    return text;
}

program_dir::program_dir() : path_(make_temp_dir("etvn_home_")) {}

program_dir::~program_dir() { shell("rm -rf '" + path_ + "'"); }

void program_dir::write(const std::string& name, const std::string& content, int mode) const {
    std::string p = path_ + "/" + name;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    // Set explicitly because the mode given at creation is subject to the umask, and an existing
    // file would keep its old one.
    chmod(p.c_str(), static_cast<mode_t>(mode));
}

std::string program_dir::read(const std::string& name) const { return read_file(path_ + "/" + name); }

void program_dir::copy_catalog() const { must("cp '" + stage_dir() + "/etvn.msg' '" + path_ + "/'"); }

hub::hub() : name_("etvn_hub_" + unique_suffix()) {
    must("ip netns add " + name_);
    must("ip netns exec " + name_ + " ip link add br0 type bridge");
    must("ip netns exec " + name_ + " ip link set br0 up");
    must("ip netns exec " + name_ + " ip link set lo up");
}

hub::~hub() { shell("ip netns del " + name_); }

netns::netns(const std::string& hub_name, int host, int net, const std::string& bridge)
    : name_("etvn_ns_" + unique_suffix()),
      address_("10.77." + std::to_string(net) + "." + std::to_string(host)),
      hub_(hub_name) {
    // Interface names are limited to 15 characters. The pair is made right
    // inside its two namespaces, so its names never meet a link that a killed
    // test left in the machine's own namespace.
    veth_ = "ev" + std::to_string(getpid() % 100000) + "_" + std::to_string(g_serial++);
    must("ip netns add " + name_);
    // Needs both namespaces, so it follows the netns add above and requires a living hub. With pid
    // 23456 and serial 7 the ends are ev23456_7a here and ev23456_7b in the hub.
    must("ip link add " + veth_ + "a netns " + name_ + " type veth peer name " + veth_ + "b netns " + hub_);
    must("ip netns exec " + hub_ + " ip link set " + veth_ + "b master " + bridge + " up");
    must("ip netns exec " + name_ + " ip link set lo up");
    must("ip netns exec " + name_ + " ip addr add " + address_ + "/24 dev " + veth_ + "a");
    must("ip netns exec " + name_ + " ip link set " + veth_ + "a up");
}

// Removing the namespace destroys its veth end, and with it the peer on the hub's bridge.
netns::~netns() { shell("ip netns del " + name_); }

process::process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& netns_name)
    : capture_dir_(make_temp_dir("etvn_proc_")) {
    out_path_ = capture_dir_ + "/stdout";
    err_path_ = capture_dir_ + "/stderr";
    std::vector<std::string> args;
    if (!netns_name.empty()) args = {"/usr/sbin/ip", "netns", "exec", netns_name};
    args.insert(args.end(), argv.begin(), argv.end());
    // Our environment, less every variable that the caller sets anew.
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // The equals sign is part of the comparison: for PATH the first five characters must be
        // PATH=, so a caller's PATHS=x does not remove it.
        for (const auto& own : env) replaced = replaced || own.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced) envs.push_back(entry);
    }
    envs.insert(envs.end(), env.begin(), env.end());

    pid_ = fork();
    if (pid_ == 0) {
        int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // The child leads its own process group, so that the destructor can also kill what it
        // started.
        setpgid(0, 0);
        std::vector<char*> a, e;
        for (auto& s : args) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : envs) e.push_back(s.data());
        e.push_back(nullptr);
        execve(a[0], a.data(), e.data());
        // Reached when execve fails. _exit skips the exit handlers and stdio buffers inherited
        // from the test program.
        _exit(127);
    }
}

process::~process() {
    if (pid_ > 0 && !reaped_) {
        // The first kill takes the group; the second covers a child that has not reached setpgid
        // yet. Once reaped_ is set neither is sent, since the pid may by then belong to another
        // process.
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    shell("rm -rf '" + capture_dir_ + "'");
}

std::optional<int> process::wait_exit(std::chrono::milliseconds timeout) {
    // waitpid delivers the status once, so later calls return the saved code.
    if (reaped_) return exit_code_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            // Death by a signal is mapped as a shell does it: SIGKILL, 9, gives 137.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_code_;
        }
        // Tested after waitpid, so a zero timeout still makes one check.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void process::signal(int sig) const {
    if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

std::string process::out() const { return read_file(out_path_); }
std::string process::err() const { return read_file(err_path_); }

bool process::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The whole file is read again each round; a zero timeout gives false without a look at it.
    while (std::chrono::steady_clock::now() < deadline) {
        if (out().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::vector<std::string> endpoint_argv() { return {stage_dir() + "/endpoint"}; }

std::string endpoint_home_env(const program_dir& dir) { return "ENDPOINT_HOME=" + dir.path(); }

}  // namespace e2e
