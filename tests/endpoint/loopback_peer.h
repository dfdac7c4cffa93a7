// A partner endpoint for handler tests: listens on a loopback port, accepts one
// connection, keeps every record it receives and answers the records named in
// its script. Every wait is bounded; the thread ends with the object.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "bounded_reads.h"
#include "foundation/basic_types.h"

class loopback_peer {
public:
    // answers: record index (0-based) -> the bytes sent after that record arrived.
    // address: the loopback address to listen on (host order).
    explicit loopback_peer(std::map<int, std::vector<u8>> answers = {}, u32 address = INADDR_LOOPBACK)
        : answers_(std::move(answers)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(address);
        socklen_t l = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener_, 4) == 0 &&
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &l) == 0)
            port_ = ntohs(a.sin_port);
        worker_ = std::thread([this] { serve(); });
    }
    ~loopback_peer() {
        stop_ = true;
        worker_.join();
        ::close(listener_);
    }
    loopback_peer(const loopback_peer&) = delete;
    loopback_peer& operator=(const loopback_peer&) = delete;
    u16 port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    std::vector<std::vector<u8>> records() {
        std::lock_guard<std::mutex> g(mutex_);
        return records_;
    }

private:
    bool wait(int fd) { return bounded_wait(fd, stop_); }
    bool read_exact(int fd, u8* out, size_t n) { return bounded_read_exact(fd, out, n, stop_); }
    void serve() {
        if (!wait(listener_)) return;
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        ++accepted_;
        for (int index = 0;; ++index) {
            u8 head[2];
            if (!read_exact(fd, head, 2)) break;
            size_t length = (size_t{head[0]} << 8) | head[1];
            if (length < 2) break;
            std::vector<u8> record(length);
            record[0] = head[0];
            record[1] = head[1];
            if (!read_exact(fd, record.data() + 2, length - 2)) break;
            {
                std::lock_guard<std::mutex> g(mutex_);
                records_.push_back(record);
            }
            auto answer = answers_.find(index);
            if (answer != answers_.end())
                ::send(fd, answer->second.data(), answer->second.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
    }

    std::map<int, std::vector<u8>> answers_;
    int listener_ = -1;
    u16 port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<std::vector<u8>> records_;
    std::thread worker_;
};
