// Helpers of the communications tests: owned status and connection objects,
// plain loopback sockets for the far side, and small waits with bounds.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <memory>
#include <string>
#include "comm/comm.h"
#include "comm/tcp_stream.h"
#include "foundation/status.h"

inline status_ptr make_status() { return status_make(STATUS_LOCATION_CLIENT); }

// A TCP connection object with its protocol set.
inline comm_ptr make_tcp() {
    comm_ptr c(comm_create());
    status_ptr s = make_status();
    EXPECT_EQ(comm_set_protocol(c.get(), PROTOCOL_TCP, s.get()), TVN_RC_OKAY);
    return c;
}

// A file descriptor closed at scope end.
struct fd_guard {
    int fd = -1;
    fd_guard() = default;
    explicit fd_guard(int f) : fd(f) {}
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    fd_guard(fd_guard&& o) noexcept : fd(o.fd) { o.fd = -1; }
    fd_guard& operator=(fd_guard&& o) noexcept {
        if (this != &o) {
            if (fd >= 0) ::close(fd);
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    ~fd_guard() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// A plain listening socket on 127.0.0.1 with a port the kernel picked.
inline fd_guard raw_listener(u16* port) {
    fd_guard s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(s.fd, 8), 0);
    socklen_t l = sizeof a;
    getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &l);
    *port = ntohs(a.sin_port);
    return s;
}

inline fd_guard raw_connect(u16 port) {
    fd_guard s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return s;
}

// Accepts one connection, waiting at most 5 s.
inline fd_guard raw_accept(int listener) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return fd_guard();
    return fd_guard(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// A free loopback TCP port (bound once, then released).
inline u16 free_port() {
    u16 port = 0;
    fd_guard s = raw_listener(&port);
    return port;
}

// Connects a TCP comm to 127.0.0.1:port and returns the raw far side.
inline fd_guard connect_pair(comm_desc* c, u16 port, int listener, status_desc* s) {
    comm_set_partner(c, "127.0.0.1");
    comm_set_server_program(c, std::to_string(port).c_str());
    EXPECT_EQ(c->ops.op_connect(c, s), TVN_RC_OKAY);
    return raw_accept(listener);
}

inline void write_all(int fd, const void* data, size_t length) {
    const u8* p = static_cast<const u8*>(data);
    while (length > 0) {
        ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        p += n;
        length -= static_cast<size_t>(n);
    }
}

// Reads until `length` bytes or end of stream (bounded by 10 s of silence).
inline std::string read_up_to(int fd, size_t length) {
    std::string out;
    char buffer[65536];
    while (out.size() < length) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) break;
        ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, length - out.size()), 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

inline std::string replacement(const status_message& m, u32 i) {
    return i < m.repl_count && m.replacements[i] != nullptr ? m.replacements[i] : "";
}
