// Sends 1 GiB over loopback TCP in sends of 65535 bytes, once through the
// connection object's operations and once with bare socket calls, and prints
// both rates and their ratio. The connection layer should cost at most 5%.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>
#include "socket_io.h"
#include "comm/comm.h"
#include "foundation/status.h"

static const unsigned long long TOTAL = 1ull << 30;
static const u32 CHUNK = 65535;

// The receiving side drains everything with bare calls in both runs.
static std::thread sink(int listen_fd) {
    return std::thread([listen_fd] {
        int c = ::accept(listen_fd, nullptr, nullptr);
        std::vector<char> buffer(1 << 20);
        unsigned long long got = 0;
        while (got < TOTAL) {
            ssize_t n = ::recv(c, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            got += static_cast<unsigned long long>(n);
        }
        ::close(c);
    });
}

static double run_comm(const std::vector<u8>& data) {
    u16 port = 0;
    int l = bench_loopback_listener(&port);
    std::thread t = sink(l);
    status_desc* status = status_create();
    comm_desc* comm = comm_create();
    (void)comm_set_protocol(comm, PROTOCOL_TCP, status);
    comm_set_partner(comm, "127.0.0.1");
    comm_set_server_program(comm, std::to_string(port).c_str());
    if (comm->ops.op_connect(comm, status) != TVN_RC_OKAY) std::fprintf(stderr, "connect failed\n");
    auto start = std::chrono::steady_clock::now();
    unsigned long long sent = 0;
    while (sent < TOTAL) {
        u32 n = static_cast<u32>(std::min<unsigned long long>(CHUNK, TOTAL - sent));
        if (comm->ops.op_send(comm, n, data.data(), 0, status) != TVN_RC_OKAY) break;
        sent += n;
    }
    comm->ops.op_close(comm);
    t.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    comm_destroy(comm);
    status_destroy(status);
    ::close(l);
    return static_cast<double>(sent) / seconds;
}

static double run_bare(const std::vector<u8>& data) {
    u16 port = 0;
    int l = bench_loopback_listener(&port);
    std::thread t = sink(l);
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    auto start = std::chrono::steady_clock::now();
    unsigned long long sent = 0;
    while (sent < TOTAL) {
        size_t n = static_cast<size_t>(std::min<unsigned long long>(CHUNK, TOTAL - sent));
        size_t off = 0;
        while (off < n) {
            ssize_t k = ::send(s, data.data() + off, n - off, MSG_NOSIGNAL);
            if (k <= 0) break;
            off += static_cast<size_t>(k);
        }
        sent += n;
    }
    ::close(s);
    t.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(l);
    return static_cast<double>(sent) / seconds;
}

int main() {
    std::vector<u8> data(CHUNK, 0xA5);
    // Alternate the two and keep the best of three each, so that one noisy
    // moment on a shared machine does not decide the ratio.
    double best_comm = 0, best_bare = 0;
    for (int i = 0; i < 3; ++i) {
        best_bare = std::max(best_bare, run_bare(data));
        best_comm = std::max(best_comm, run_comm(data));
    }
    std::printf("bare sockets:      %8.1f MiB/s\n", best_bare / (1024.0 * 1024.0));
    std::printf("comm_desc ops:     %8.1f MiB/s\n", best_comm / (1024.0 * 1024.0));
    std::printf("ratio comm/bare:   %8.3f (goal: at least 0.950)\n", best_comm / best_bare);
    return 0;
}
