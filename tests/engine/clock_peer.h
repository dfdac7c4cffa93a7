// A synthetic clock-synchronisation peer: a bare UDP socket on port 10115 in
// a network namespace of its own. As an E1 it answers every request with the
// times of a clock that runs at (1 + rate)·t + offset, t being the monotonic
// clock in microseconds, t2 taken from the kernel's receive stamp; it can
// also send any datagram from its socket (or from a second address) and keeps
// what it receives. The truth of every estimate is its clock_at().
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/clock_records.h"
#include "foundation/marshal.h"

namespace clock_peer_detail {

inline u64 mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000000000ull + static_cast<u64>(ts.tv_nsec);
}

inline u64 wall_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000000000ull + static_cast<u64>(ts.tv_nsec);
}

// A UDP socket of the namespace, bound to (address, port), with kernel stamps.
inline int open_socket(const std::string& ns, const char* address, u16 port) {
    int result = -1;
    std::thread t([&] {
        int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0) return;
        bool joined = ::setns(nsfd, CLONE_NEWNET) == 0;
        ::close(nsfd);
        if (!joined) return;
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(s);
            return;
        }
        result = s;
    });
    t.join();
    return result;
}

// One datagram with the kernel's receive stamp in monotonic time (mapped
// through the wall-to-monotonic offset read right after; the read itself
// without a stamp); -1 when none came within timeout_ms.
inline ssize_t receive_stamped(int fd, u8* buffer, size_t size, u64* mono_at, sockaddr_in* from, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return -1;
    sockaddr_in source{};
    iovec iov{buffer, size};
    alignas(cmsghdr) u8 control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_name = from != nullptr ? from : &source;
    msg.msg_namelen = sizeof(sockaddr_in);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &msg, 0);
    const u64 mono_after = mono_ns();
    const u64 wall_after = wall_ns();
    if (n <= 0) return n;
    *mono_at = mono_after;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts{};
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            u64 stamp = static_cast<u64>(ts.tv_sec) * 1000000000ull + static_cast<u64>(ts.tv_nsec);
            if (stamp <= wall_after) *mono_at = mono_after - (wall_after - stamp);
        }
    }
    return n;
}

inline bool send_to(int fd, const std::vector<u8>& bytes, const char* address, u16 port = 10115) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    return ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
}

}  // namespace clock_peer_detail

struct clock_peer_datagram {
    std::vector<u8> bytes;
    std::string source;
    u16 source_port = 0;
};

class clock_peer {
public:
    clock_peer(const std::string& ns, double rate, i64 offset_us, u32 table_id = 0x5EED0001)
        : rate_(rate), offset_us_(offset_us), table_id_(table_id) {
        fd_ = clock_peer_detail::open_socket(ns, "0.0.0.0", 10115);
        if (fd_ >= 0) thread_ = std::thread([this] { run(); });
    }
    ~clock_peer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    clock_peer(const clock_peer&) = delete;
    clock_peer& operator=(const clock_peer&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    u32 table_id() const { return table_id_; }
    // The peer's clock (µs) at a monotonic reading.
    u64 clock_at(u64 mono_ns) const {
        return static_cast<u64>((1.0 + rate_) * (static_cast<double>(mono_ns) / 1000.0) + static_cast<double>(offset_us_));
    }

    // Answering requests (on by default), and sending each answer twice.
    std::atomic<bool> answer{true};
    std::atomic<bool> duplicate{false};
    // The answer leaves this long after t3 was read: a slower way back.
    std::atomic<u32> reply_delay_us{0};
    std::atomic<u32> requests{0};

    // t1 of the requests answered so far.
    std::vector<u64> answered_t1() {
        std::lock_guard<std::mutex> g(lock_);
        return t1s_;
    }
    // Datagrams that were not requests.
    std::vector<clock_peer_datagram> received() {
        std::lock_guard<std::mutex> g(lock_);
        return others_;
    }
    bool send(const std::vector<u8>& bytes, const char* address, u16 port = 10115) const {
        return clock_peer_detail::send_to(fd_, bytes, address, port);
    }

private:
    void run() {
        using namespace clock_peer_detail;
        std::vector<u8> buffer(8192);
        while (!stop_) {
            sockaddr_in from{};
            u64 mono_at = 0;
            ssize_t n = receive_stamped(fd_, buffer.data(), buffer.size(), &mono_at, &from, 50);
            if (n <= 0) continue;
            char source[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
            status_ptr s = status_make(STATUS_LOCATION_MASTER);
            clock_sync_request request;
            if (clock_records_read_request(buffer.data(), static_cast<u32>(n), &request, s.get()) != TVN_RC_OKAY) {
                std::lock_guard<std::mutex> g(lock_);
                others_.push_back({std::vector<u8>(buffer.begin(), buffer.begin() + n), source, ntohs(from.sin_port)});
                continue;
            }
            ++requests;
            {
                std::lock_guard<std::mutex> g(lock_);
                t1s_.push_back(request.t1);
            }
            if (!answer) continue;
            std::vector<u8> out(CLOCK_RECORDS_MAX_SIZE);
            u32 at = 0;
            u32 length = clock_records_write_reply(out.data(), static_cast<u32>(out.size()), table_id_,
                                                   request.receiver, request.t1, clock_at(mono_at), &at);
            out.resize(length);
            marshal_put_u64(clock_at(mono_ns()), out.data() + at);
            if (reply_delay_us != 0) std::this_thread::sleep_for(std::chrono::microseconds(reply_delay_us.load()));
            // Replies go to the requester's service port, as an E1's do.
            send(out, source);
            if (duplicate) send(out, source);
        }
    }

    double rate_;
    i64 offset_us_;
    u32 table_id_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<u64> t1s_;
    std::vector<clock_peer_datagram> others_;
};
