// A running endpoint in a network namespace of its own, with its own program
// directory, and a control connection to it made from inside that namespace.
// Needs root; every wait is bounded, and everything made is removed.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "engine/script_assembler.h"

namespace e2e {

using bytes = std::vector<unsigned char>;

inline constexpr unsigned short CONTROL_PORT = 10115;

#define E2E_REQUIRE_ROOT() \
    if (!e2e::is_root()) GTEST_SKIP() << "end-to-end tests need root for network namespaces"

// Runs the function on a thread that joined the namespace, so the sockets it
// makes belong there (and stay there once the thread ends).
template <class F>
inline void run_in_netns(const std::string& ns, F function) {
    std::thread worker([&] {
        int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0) return;
        bool joined = setns(nsfd, CLONE_NEWNET) == 0;
        close(nsfd);
        if (joined) function();
    });
    worker.join();
}

// A connection from inside namespace ns to address:port, retrying until the
// deadline; -1 when none could be made.
inline int connect_from_netns(const std::string& ns, const std::string& address, unsigned short port,
                              std::chrono::milliseconds timeout) {
    int result = -1;
    run_in_netns(ns, [&] {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            inet_pton(AF_INET, address.c_str(), &a.sin_addr);
            if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                result = s;
                return;
            }
            close(s);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    return result;
}

// Opens a TCP connection to the port on the namespace's own loopback.
inline int connect_in_netns(const std::string& ns, unsigned short port, std::chrono::milliseconds timeout) {
    return connect_from_netns(ns, "127.0.0.1", port, timeout);
}

// A script field (u16 length, the script) from the assembler's text form.
inline bytes script_field(const std::string& text) {
    std::vector<unsigned char> script, field;
    script_assembler_error error;
    EXPECT_EQ(script_assembler_assemble(text, &script, &error), TVN_RC_OKAY) << error.message;
    EXPECT_EQ(script_assembler_record(script, &field), TVN_RC_OKAY);
    return field;
}

// A socket listening on the port inside the namespace (to keep the port
// taken); -1 when it cannot be made.
inline int listen_in_netns(const std::string& ns, unsigned short port) {
    int result = -1;
    run_in_netns(ns, [&] {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(s, 1) == 0) {
            result = s;
            return;
        }
        close(s);
    });
    return result;
}

// One control connection; closed with the object.
class control_connection {
public:
    explicit control_connection(int fd) : fd_(fd) {}
    ~control_connection() {
        if (fd_ >= 0) close(fd_);
    }
    control_connection(const control_connection&) = delete;
    control_connection& operator=(const control_connection&) = delete;
    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send_bytes(const bytes& data) const {
        size_t sent = 0;
        while (sent < data.size()) {
            ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    void shut_write() const { shutdown(fd_, SHUT_WR); }

    // Everything the peer sends until it closes (or the time passes).
    bytes read_to_close(std::chrono::milliseconds timeout, bool* closed = nullptr) const {
        bytes out;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        if (closed) *closed = false;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            if (left.count() <= 0) return out;
            pollfd pfd{fd_, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return out;
            unsigned char buffer[4096];
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                if (closed) *closed = true;
                return out;
            }
            out.insert(out.end(), buffer, buffer + n);
        }
    }

    // One record (u16 length counting itself), or nullopt when the peer closed
    // or the time passed first.
    std::optional<bytes> read_record(std::chrono::milliseconds timeout) const {
        bytes out;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        size_t want = 2;
        while (out.size() < want) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd pfd{fd_, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            unsigned char buffer[1];
            if (recv(fd_, buffer, 1, 0) != 1) return std::nullopt;
            out.push_back(buffer[0]);
            if (out.size() == 2) want = (size_t{out[0]} << 8) | out[1];
            if (want < 2) return std::nullopt;
        }
        return out;
    }

private:
    int fd_;
};

// The settings file that the build stages (it admits a console on 127.0.0.1).
inline std::string staged_settings() {
    std::string text;
    shell("cat '" + stage_dir() + "/endpoint.ini'", &text);
    return text;
}

// A started endpoint in its own namespace and program directory.
class endpoint_instance {
public:
    // ini: the settings file's text, or nullopt for none.
    // ini: the settings file's text (by default the one the build stages),
    // nullopt for none. started false: the caller prepares the namespace and
    // calls start().
    explicit endpoint_instance(const std::optional<std::string>& ini = staged_settings(), bool started = true)
        : ns_(hub_.name(), 1) {
        home_.copy_catalog();
        if (ini) home_.write("endpoint.ini", *ini);
        if (started) start();
    }
    void start() {
        process_ = std::make_unique<process>(endpoint_argv(), std::vector<std::string>{endpoint_home_env(home_)},
                                             ns_.name());
    }
    const std::string& ns() const { return ns_.name(); }
    const program_dir& home() const { return home_; }
    process& proc() { return *process_; }
    // A connection to the listener; invalid when none is accepted in time.
    std::unique_ptr<control_connection> connect(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return std::make_unique<control_connection>(connect_in_netns(ns_.name(), CONTROL_PORT, timeout));
    }
    // Runs the control tool inside the namespace; returns its exit code.
    int control(const std::string& command, std::string* output = nullptr) {
        return shell("ENDPOINT_HOME='" + home_.path() + "' ip netns exec " + ns_.name() + " " + tools_dir() +
                         "/endpointctl " + command,
                     output);
    }

private:
    hub hub_;
    netns ns_;
    program_dir home_;
    std::unique_ptr<process> process_;
};

}  // namespace e2e
