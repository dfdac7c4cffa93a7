// Cross-process events over abstract Unix-domain sockets (see process_event.h).
//
// The holder keeps a listening socket and one service thread. The thread accepts
// openers of the same user, and every byte an opener sends sets the holder's own
// in-process event, which the holder's threads wait on as on any other event.
#include "platform/process_event.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

// Openers that one holder serves at once; more are turned away, so a busy
// opener cannot use up the holder's descriptors.
constexpr std::size_t MAX_OPENERS = 16;

// Guards scope_text, which process_event_set_scope writes and socket_name reads, possibly on
// different threads.
std::mutex scope_lock;
std::string scope_text;

// The order is fixed by process_event_name: index 1 is the debug-dump event, index 0 the stop
// event.
const char* const NAMES[] = {"ENDPOINT.PID", "ORVO.ENDPOINT.DEBUG"};

// The socket name without its leading NUL: "etvn/" [scope "/"] name.
std::string socket_name(process_event_kind which) {
    std::lock_guard<std::mutex> lock(scope_lock);
    std::string n = "etvn/";
    if (!scope_text.empty()) n += scope_text + "/";
    return n + process_event_name(which);
}

// Returns the exact address length, because the kernel compares abstract names by length and
// trailing zeros would count as part of the name. "etvn/ENDPOINT.PID" has 17 characters, so the
// length is 2 for the family, 1 for the NUL and 17, that is 20.
socklen_t make_address(const std::string& name, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    std::size_t n = name.size();
    if (n > sizeof addr->sun_path - 1) n = sizeof addr->sun_path - 1;
    std::memcpy(addr->sun_path + 1, name.data(), n);  // sun_path[0] stays NUL: abstract
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// Compares with the effective user id. A failed query counts as a different user.
bool peer_is_same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == geteuid();
}

// The leading NUL keeps these keys apart from event names given as C strings, which cannot hold a
// NUL before other text.
std::string registry_key(const std::string& socket) { return std::string(1, '\0') + socket; }

// Owns the inner event, both descriptors and the service thread. Waits, sets and resets in the
// holding process go straight to the inner event; the thread only adds the sets that arrive over
// sockets.
struct process_event_holder final : kernel_object {
    process_event_holder(kernel_object* inner, int listener, int wake)
        : kernel_object(kernel_object_kind::event), event(inner), listen_fd(listener), wake_fd(wake) {}
    ~process_event_holder() override {
        // The thread uses the event and both descriptors, so it is woken and joined before they
        // are closed. It is not joinable when process_event_create failed to start it.
        if (service.joinable()) {
            u64 one = 1;
            (void)!write(wake_fd, &one, sizeof one);
            service.join();
        }
        close(listen_fd);
        close(wake_fd);
        kernel_object_close(event);
    }
    kernel_object_wait wait(u32 timeout_ms) override { return event->wait(timeout_ms); }
    bool set() override { return event->set(); }
    bool reset() override { return event->reset(); }

    // Runs on the service thread until the destructor writes to wake_fd. The poll set is rebuilt
    // each round: slot 0 is the wake descriptor, slot 1 the listener, and openers start at slot 2.
    void serve() {
        std::vector<int> openers;
        for (;;) {
            std::vector<pollfd> fds;
            fds.push_back({wake_fd, POLLIN, 0});
            fds.push_back({listen_fd, POLLIN, 0});
            for (int fd : openers) fds.push_back({fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents) break;
            std::vector<int> kept;
            for (std::size_t i = 2; i < fds.size(); ++i) {
                int fd = fds[i].fd;
                if (fds[i].revents == 0) {
                    kept.push_back(fd);
                    continue;
                }
                // Bytes carry no meaning, so up to 64 queued ones merge into one set. Any left
                // over keep the socket readable for the next poll: 100 queued bytes give two sets.
                char buffer[64];
                ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got > 0) {
                    event->set();
                    kept.push_back(fd);
                } else if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                    kept.push_back(fd);
                } else {
                    // Reached when the opener has closed its end (recv returns 0) or on a lasting
                    // error.
                    close(fd);
                }
            }
            // Done before accepting, so places freed in this round count towards MAX_OPENERS.
            openers.swap(kept);
            if (fds[1].revents & POLLIN) {
                int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd >= 0) {
                    // A 17th opener is accepted and closed at once, rather than left in the queue
                    // where it would keep the listener readable.
                    if (openers.size() < MAX_OPENERS && peer_is_same_user(fd))
                        openers.push_back(fd);
                    else
                        close(fd);
                } else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
                    // Out of descriptors or memory: the connection stays queued and
                    // the socket stays readable, so pause rather than spin.
                    usleep(100 * 1000);
                }
            } else if (fds[1].revents & (POLLERR | POLLNVAL)) {
                break;
            }
        }
        for (int fd : openers) close(fd);
    }

    kernel_object* const event;
    const int listen_fd;
    const int wake_fd;
    std::thread service;
};

// A handle of another process's event: it can only be set.
struct process_event_remote final : kernel_object {
    explicit process_event_remote(int connected) : kernel_object(kernel_object_kind::event), fd(connected) {}
    ~process_event_remote() override { close(fd); }
    kernel_object_wait wait(u32) override { return kernel_object_wait::failed; }
    bool set() override {
        const char one = 1;
        // A vanished holder gives false instead of SIGPIPE, and a full socket buffer gives false
        // instead of blocking the caller.
        return send(fd, &one, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
    }
    const int fd;
};

}  // namespace

const char* process_event_name(process_event_kind which) {
    return NAMES[which == process_event_kind::debug_dump ? 1 : 0];
}

bool process_event_is_reserved_name(const char* name) {
    if (!name) return false;
    for (const char* reserved : NAMES)
        if (std::strcmp(name, reserved) == 0) return true;
    return false;
}

void process_event_set_scope(const char* scope) {
    std::lock_guard<std::mutex> lock(scope_lock);
    scope_text = scope ? scope : "";
}

kernel_object_rc process_event_create(process_event_kind which, kernel_object** out) {
    *out = nullptr;
    const std::string name = socket_name(which);
    sockaddr_un addr;
    socklen_t len = make_address(name, &addr);

    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return kernel_object_rc::failed;
    // The bind is the exclusive step: it fails in this process as in any other
    // while the name is held.
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        // close may overwrite errno, so the cause is saved and put back for the caller.
        int err = errno;
        close(listener);
        errno = err;
        return err == EADDRINUSE ? kernel_object_rc::exists : kernel_object_rc::failed;
    }
    if (listen(listener, 8) != 0) {
        int err = errno;
        close(listener);
        errno = err;
        return kernel_object_rc::failed;
    }
    int wake = eventfd(0, EFD_CLOEXEC);
    kernel_object* inner = kernel_object_new_event();
    process_event_holder* holder = (wake >= 0 && inner) ? new (std::nothrow) process_event_holder(inner, listener, wake) : nullptr;
    if (!holder) {
        if (wake >= 0) close(wake);
        close(listener);
        kernel_object_close(inner);
        return kernel_object_rc::no_memory;
    }
    // From here the holder owns the event and descriptors, so deleting it is the whole clean-up.
    // std::thread throws when no thread can be started.
    try {
        holder->service = std::thread([holder] { holder->serve(); });
    } catch (...) {
        delete holder;
        return kernel_object_rc::failed;
    }
    // Comes last, so process_event_open finds only a holder that is already being served. On
    // refusal the delete stops the thread and frees the socket name.
    kernel_object_rc rc = kernel_object_register(registry_key(name), holder);
    if (rc != kernel_object_rc::ok) {
        delete holder;
        return rc;
    }
    *out = holder;
    return kernel_object_rc::ok;
}

kernel_object_rc process_event_open(process_event_kind which, kernel_object** out) {
    *out = nullptr;
    const std::string name = socket_name(which);
    // Looked up first, since connecting to its own socket would give the holding process a handle
    // that cannot wait.
    if (kernel_object* own = kernel_object_lookup(registry_key(name), kernel_object_kind::event)) {
        *out = own;
        return kernel_object_rc::ok;
    }
    sockaddr_un addr;
    socklen_t len = make_address(name, &addr);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return kernel_object_rc::failed;
    // Non-blocking, so a holder that has stopped accepting cannot hang the opener.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        // Nobody listening under the name means there is no such event. Other errors, such as
        // EAGAIN from a full accept queue, are failures.
        return (err == ECONNREFUSED || err == ENOENT) ? kernel_object_rc::not_found : kernel_object_rc::failed;
    }
    if (!peer_is_same_user(fd)) {
        close(fd);
        return kernel_object_rc::denied;
    }
    // The remote handle owns the descriptor once built; until then each error path closes it.
    auto* remote = new (std::nothrow) process_event_remote(fd);
    if (!remote) {
        close(fd);
        return kernel_object_rc::no_memory;
    }
    *out = remote;
    return kernel_object_rc::ok;
}
