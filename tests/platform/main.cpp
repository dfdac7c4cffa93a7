// Entry of the platform test program: either the tests, or one of the child
// modes that the cross-process tests start.
//
//   --child hold SCOPE        create ENDPOINT.PID, print "ready", wait up to 30 s
//                             for it to be set (CHILD_OK) or CHILD_TIMED_OUT
//   --child create SCOPE      create ENDPOINT.PID: CHILD_OK or CHILD_EXISTS
//   --child set SCOPE         open and set it: CHILD_OK or CHILD_NOT_FOUND
//   --child open-as UID SCOPE become UID, then open it: CHILD_OK, CHILD_DENIED, ...
//   --child raw-set-as UID SCOPE  become UID, connect to the socket without the
//                             library's checks and send a byte
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include "child.h"
#include "platform/process_event.h"

namespace {

int code_of(kernel_object_rc rc) {
    switch (rc) {
    case kernel_object_rc::ok: return CHILD_OK;
    case kernel_object_rc::exists: return CHILD_EXISTS;
    case kernel_object_rc::not_found: return CHILD_NOT_FOUND;
    case kernel_object_rc::denied: return CHILD_DENIED;
    default: return CHILD_OTHER;
    }
}

bool become(const char* uid_text) {
    uid_t uid = static_cast<uid_t>(std::strtoul(uid_text, nullptr, 10));
    return setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
}

int run_child(int argc, char** argv) {
    std::string mode = argv[2];
    const char* scope = argv[argc - 1];
    process_event_set_scope(scope);
    kernel_object* event = nullptr;
    if (mode == "hold") {
        kernel_object_rc rc = process_event_create(process_event_kind::endpoint_stop, &event);
        if (rc != kernel_object_rc::ok) return code_of(rc);
        std::printf("ready\n");
        std::fflush(stdout);
        kernel_object_wait w = event->wait(30000);
        kernel_object_close(event);
        return w == kernel_object_wait::signaled ? CHILD_OK : CHILD_TIMED_OUT;
    }
    if (mode == "create") {
        kernel_object_rc rc = process_event_create(process_event_kind::endpoint_stop, &event);
        kernel_object_close(event);
        return code_of(rc);
    }
    if (mode == "set") {
        kernel_object_rc rc = process_event_open(process_event_kind::endpoint_stop, &event);
        if (rc != kernel_object_rc::ok) return code_of(rc);
        bool sent = event->set();
        kernel_object_close(event);
        return sent ? CHILD_OK : CHILD_OTHER;
    }
    if (mode == "open-as" && argc == 5) {
        if (!become(argv[3])) return CHILD_OTHER;
        kernel_object_rc rc = process_event_open(process_event_kind::endpoint_stop, &event);
        if (event) event->set();
        kernel_object_close(event);
        return code_of(rc);
    }
    if (mode == "raw-set-as" && argc == 5) {
        if (!become(argv[3])) return CHILD_OTHER;
        std::string name = std::string("etvn/") + scope + "/ENDPOINT.PID";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return CHILD_NOT_FOUND;
        // The holder may already have dropped the connection: the send may fail.
        const char one = 1;
        (void)!send(fd, &one, 1, MSG_NOSIGNAL);
        usleep(200 * 1000);  // keep it open so a holder that reads would see the byte
        close(fd);
        return CHILD_OK;
    }
    return CHILD_OTHER;
}

}  // namespace

std::string unique_scope() {
    static int serial = 0;
    return "test-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
}

bool child_process::start(const std::vector<std::string>& args, bool new_netns) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<std::string> all = {"/proc/self/exe", "--child"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        if (new_netns && unshare(CLONE_NEWNET) != 0) _exit(99);
        execv("/proc/self/exe", argv.data());
        _exit(98);
    }
    close(fds[1]);
    out_fd = fds[0];
    return pid > 0;
}

std::string child_process::read_line(int timeout_ms) {
    std::string line;
    pollfd p{out_fd, POLLIN, 0};
    while (poll(&p, 1, timeout_ms) > 0) {
        char c;
        if (read(out_fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return "";
}

int child_process::wait_exit(int timeout_ms) {
    if (pid <= 0) return -1;
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        usleep(10 * 1000);
    }
    kill_now();
    return -1;
}

void child_process::kill_now() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

child_process::~child_process() {
    kill_now();
    if (out_fd >= 0) close(out_fd);
}

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--child") == 0) return run_child(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
