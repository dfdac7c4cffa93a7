// SOCKS 4 CONNECT against a real proxy (Debian's dante-server, started here on
// a loopback port) and against a scripted fake for the malformed replies.
#include <signal.h>
#include <sys/wait.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include "comm/socks.h"
#include "comm_fixture.h"

namespace {
// Tries both names the server may be installed under and returns null if neither can be executed.
// Callers must check for null before Danted::start, which passes the result straight to execl.
const char* danted_path() {
    for (const char* p : {"/usr/sbin/danted", "/usr/sbin/sockd"})
        if (::access(p, X_OK) == 0) return p;
    return nullptr;
}

// One danted process with its own configuration in a temporary folder.
struct Danted {
    // Stays empty until mkdtemp has succeeded, which tells the destructor whether there is a
    // folder to remove.
    std::filesystem::path dir;
    // Stays at -1 while no child is running. The destructor signals only a positive pid, because
    // kill with -1 would reach every process this user may signal.
    pid_t pid = -1;
    u16 port = 0;
    // Returns true once the proxy accepts connections. After a false result the destructor still
    // cleans up whatever was started or created.
    bool start(u16 allowed_port) {
        char pattern[] = "/tmp/comm_socks_XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return false;
        dir = pattern;
        port = free_port();
        std::ofstream conf(dir / "danted.conf");
        // The pass rule for the one allowed port stands before the rule that blocks everything
        // else, and the refusal test depends on that block.
        conf << "logoutput: " << (dir / "danted.log").string() << "\n"
             << "internal: 127.0.0.1 port = " << port << "\n"
             << "external: 127.0.0.1\n"
             << "clientmethod: none\nsocksmethod: none\n"
             << "user.privileged: root\nuser.unprivileged: nobody\n"
             << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
             << "socks pass { from: 127.0.0.0/8 to: 127.0.0.1/32 port = " << allowed_port
             << " command: connect }\n"
             << "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
        // Closing flushes the buffered text, so the file is complete before the child reads it.
        conf.close();
        std::string conf_path = (dir / "danted.conf").string();
        std::string pid_path = (dir / "danted.pid").string();
        pid = ::fork();
        if (pid == 0) {
            ::execl(danted_path(), "danted", "-f", conf_path.c_str(), "-p", pid_path.c_str(), "-N", "1",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid < 0) return false;
        // Ready once it accepts; give it 10 s.
        for (int i = 0; i < 100; ++i) {
            fd_guard s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port);
            if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
            int st = 0;
            // A child that has ended early, for instance with 127 after a failed execl, is reaped
            // here. Its pid is then forgotten, so the destructor cannot signal a number that may
            // have been reused.
            if (::waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    ~Danted() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            // Gives the proxy about 5 s, 50 waits of 100 ms, to end by itself. Once the child has
            // been reaped, waitpid returns -1 rather than 0, so the check below skips the kill.
            for (int i = 0; i < 50 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        // Comes last because the running proxy keeps its log in this folder.
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

comm_ptr connect_to(u16 port) {
    comm_ptr c = make_tcp();
    comm_set_partner(c.get(), "127.0.0.1");
    comm_set_server_program(c.get(), std::to_string(port).c_str());
    c->timeouts_active = 1;
    // Bounds the wait for the proxy's reply, so a silent proxy fails the test instead of blocking
    // it.
    c->receive_timeout = 10;
    status_ptr s = make_status();
    EXPECT_EQ(c->ops.op_connect(c.get(), s.get()), TVN_RC_OKAY);
    return c;
}
}  // namespace

TEST(Socks, RealProxyGrantsAndRefuses) {
    if (danted_path() == nullptr) GTEST_SKIP() << "dante-server is not installed (apt-get install dante-server)";
    u16 target_port = 0;
    fd_guard target = raw_listener(&target_port);
    Danted proxy;
    ASSERT_TRUE(proxy.start(target_port)) << "danted did not start";

    comm_ptr granted = connect_to(proxy.port);
    status_ptr s = make_status();
    // After the grant the same connection leads to the target, so the plain send below arrives at
    // the far socket.
    ASSERT_EQ(socks_connect(granted.get(), target_port, "127.0.0.1", s.get()), TVN_RC_OKAY);
    fd_guard far = raw_accept(target.fd);
    ASSERT_GE(far.fd, 0);
    ASSERT_EQ(granted->ops.op_send(granted.get(), 4, "ping", 0, s.get()), TVN_RC_OKAY);
    EXPECT_EQ(read_up_to(far.fd, 4), "ping");

    // No pass rule covers this port, so the proxy answers with code 91.
    u16 blocked_port = free_port();
    comm_ptr refused = connect_to(proxy.port);
    status_ptr r = make_status();
    EXPECT_EQ(socks_connect(refused.get(), blocked_port, "127.0.0.1", r.get()), TVN_RC_ERROR);
    EXPECT_EQ(r->primary.index, 202u);
    EXPECT_EQ(r->advanced.index, 154u);
    EXPECT_EQ(replacement(r->advanced, 0), "91");
    EXPECT_EQ(replacement(r->advanced, 1), "SOCKS");
}

TEST(Socks, RepliesFromAScriptedProxy) {
    struct row {
        const char* what;
        // A reply has eight bytes with the code in the second: Z is 90, granted, and [ is 91,
        // rejected. The lengths are given explicitly because the texts contain zero bytes.
        std::string reply;
        bool close_after;
        tvn_rc rc;
        u32 message;
    } rows[] = {
        {"granted whatever else it holds", std::string("\x07Z\xff\xff\xff\xff\xff\xff", 8), false, 0, 0},
        {"rejected", std::string("\0[\0\0\0\0\0\0", 8), false, TVN_RC_ERROR, 202},
        {"short reply, then close", std::string("\0Z", 2), true, TVN_RC_COMM_FAILURE, 245},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        u16 port = 0;
        fd_guard listener = raw_listener(&port);
        comm_ptr c = connect_to(port);
        fd_guard proxy = raw_accept(listener.fd);
        // The fake needs its own thread because socks_connect does not return until it has the
        // reply.
        std::thread fake([&] {
            std::string request = read_up_to(proxy.fd, 9);
            EXPECT_EQ(request, std::string("\x04\x01\x12\x34\xc0\x00\x02\x09\x00", 9));
            write_all(proxy.fd, r.reply.data(), r.reply.size());
            // Closing after two of the eight bytes ends the stream in the middle of the reply.
            if (r.close_after) proxy = fd_guard();
        });
        status_ptr s = make_status();
        EXPECT_EQ(socks_connect(c.get(), 0x1234, "192.0.2.9", s.get()), r.rc);
        EXPECT_EQ(s->primary.index, r.message);
        fake.join();
    }
    comm_ptr c = make_tcp();
    status_ptr s = make_status();
    // This connection was never opened, so the result shows that the address text is checked
    // before anything is sent.
    EXPECT_EQ(socks_connect(c.get(), 80, "not an address", s.get()), TVN_RC_INVALID_VALUE);
}
