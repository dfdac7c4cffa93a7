// Socket reads for the test peers that play partner endpoints: each wait for
// data is bounded (10 s) and ends early when the peer is told to stop, so a
// test whose endpoint goes quiet fails instead of hanging.
#pragma once
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>

#include "foundation/basic_types.h"

inline bool bounded_wait(int fd, const std::atomic<bool>& stop) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stop && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
}

inline bool bounded_read_exact(int fd, u8* out, size_t n, const std::atomic<bool>& stop) {
    size_t got = 0;
    while (got < n) {
        if (!bounded_wait(fd, stop)) return false;
        ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}
