// A partner endpoint for flow tests: listens on a loopback port, and for each
// shared flow it accepts reads what precedes the header (big-buffer and
// key-index records), the header, and every record with its correlator record
// up to COMMAND_NO_MORE, answers the header as told, and then hands the flow to
// the test's answerer, which writes the answers (in any order, or broken).
// Every wait is bounded; the threads end with the object.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bounded_reads.h"
#include "foundation/basic_types.h"

class flow_peer {
public:
    using bytes = std::vector<u8>;
    struct flow {
        std::vector<bytes> before;   // records before the header
        bytes header;
        std::vector<bytes> records;  // the requests, in the order they came
        std::vector<u32> tokens;     // each request's correlator token
        bool ended = false;          // COMMAND_NO_MORE came
    };
    // Writes the answers of a flow on fd.
    using answerer = std::function<void(int fd, const flow&)>;

    // header_answer: sent after the header (empty: the peer stays silent and
    // closes); anything but REPLY_OK ends the flow there, the peer's sending
    // side closed behind it.
    flow_peer(bytes header_answer, answerer answer) : header_answer_(std::move(header_answer)), answer_(std::move(answer)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener_, 16) == 0 &&
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &l) == 0)
            port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~flow_peer() {
        stop_ = true;
        acceptor_.join();
        for (std::thread& t : servers_) t.join();
        ::close(listener_);
    }
    flow_peer(const flow_peer&) = delete;
    flow_peer& operator=(const flow_peer&) = delete;

    u16 port() const { return port_; }
    std::vector<flow> flows() {
        std::lock_guard<std::mutex> g(mutex_);
        return flows_;
    }
    // Waits until n flows have been served to their end; false after 20 s.
    bool wait_served(size_t n) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (served_.load() < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return served_.load() >= n;
    }

    static void send_all(int fd, const bytes& b) { ::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }
    static bytes record(u8 code, const bytes& payload = {}) {
        bytes out = {0, 0, code};
        for (u8 b : payload) out.push_back(b);
        out[0] = static_cast<u8>(out.size() >> 8);
        out[1] = static_cast<u8>(out.size());
        return out;
    }
    static bytes correlator(u32 token, u32 blob_length = 4) {
        bytes blob = {static_cast<u8>(blob_length >> 8), static_cast<u8>(blob_length)};
        for (u32 i = 0; i < blob_length; ++i) blob.push_back(i < 4 ? static_cast<u8>(token >> (24 - 8 * i)) : 0);
        return record(56, blob);
    }

private:
    bool wait(int fd) { return bounded_wait(fd, stop_); }
    bool read_exact(int fd, u8* out, size_t n) { return bounded_read_exact(fd, out, n, stop_); }
    bool read_record(int fd, bytes* out) {
        u8 head[2];
        if (!read_exact(fd, head, 2)) return false;
        size_t length = (size_t{head[0]} << 8) | head[1];
        if (length < 3) return false;
        out->assign(length, 0);
        (*out)[0] = head[0];
        (*out)[1] = head[1];
        return read_exact(fd, out->data() + 2, length - 2);
    }
    void accept_loop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            servers_.emplace_back([this, fd] { serve(fd); });
        }
    }
    void serve(int fd) {
        flow f;
        bytes r;
        while (read_record(fd, &r)) {
            if (r[2] == 39 || r[2] == 81) {
                f.before.push_back(r);
                continue;
            }
            f.header = r;
            break;
        }
        if (!f.header.empty() && !header_answer_.empty()) {
            send_all(fd, header_answer_);
            if (header_answer_.size() >= 3 && header_answer_[2] == 8) {
                while (read_record(fd, &r)) {
                    if (r[2] == 11) {
                        f.ended = true;
                        break;
                    }
                    bytes c;
                    if (!read_record(fd, &c) || c.size() != 9) break;
                    f.records.push_back(r);
                    f.tokens.push_back((u32{c[5]} << 24) | (u32{c[6]} << 16) | (u32{c[7]} << 8) | c[8]);
                }
                if (f.ended) answer_(fd, f);
            } else {
                ::shutdown(fd, SHUT_WR);  // a refused flow ends with the refusal
            }
        }
        {
            std::lock_guard<std::mutex> g(mutex_);
            flows_.push_back(f);
        }
        // The endpoint closes after its last answer; wait for that, boundedly.
        u8 scrap[256];
        while (wait(fd) && ::recv(fd, scrap, sizeof scrap, 0) > 0) {
        }
        ::close(fd);
        ++served_;
    }

    bytes header_answer_;
    answerer answer_;
    int listener_ = -1;
    u16 port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> served_{0};
    std::mutex mutex_;
    std::vector<flow> flows_;
    std::thread acceptor_;
    std::vector<std::thread> servers_;
};
