// A console played by a test: a loopback listener that records every report
// it receives on each connection and answers those that expect an answer.
#pragma once
#include <atomic>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/comm_fixture.h"
#include "engine/report_sender.h"
#include "foundation/event.h"

using bytes = std::vector<u8>;

// Reads one record (u16 length, code, payload) within 20 s; empty at end of stream.
inline bytes read_record(int fd) {
    std::string head = read_up_to(fd, 2);
    if (head.size() < 2) return {};
    u32 total = (u32{static_cast<u8>(head[0])} << 8) | static_cast<u8>(head[1]);
    if (total < 3) return {};
    std::string rest = read_up_to(fd, total - 2);
    bytes out(head.begin(), head.end());
    out.insert(out.end(), rest.begin(), rest.end());
    return out.size() == total ? out : bytes{};
}

inline void send_code(int fd, u8 code) {
    u8 reply[3] = {0, 3, code};
    write_all(fd, reply, 3);
}

// Codes that the sender waits an answer for.
inline bool answered(u8 code) { return code != 69 && code != 82 && code != 83; }

// One console: accepts report connections and records every report on each.
// `answer` picks the reply to a report that expects one.
struct FakeConsole {
    u16 port = 0;  // before the listener, which sets it
    fd_guard listener;
    std::mutex lock;
    std::vector<std::vector<bytes>> connections;
    std::function<u8(const bytes&)> answer = [](const bytes&) { return u8{8}; };
    std::atomic<bool> stop{false};
    std::thread thread;

    FakeConsole() : listener(raw_listener(&port)) {
        thread = std::thread([this] { run(); });
    }
    ~FakeConsole() {
        stop = true;
        thread.join();
    }
    void run() {
        while (!stop) {
            pollfd p{listener.fd, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            fd_guard c(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
            size_t index;
            {
                std::lock_guard<std::mutex> g(lock);
                connections.emplace_back();
                index = connections.size() - 1;
            }
            serve(c.fd, index);
        }
    }
    // Reads reports until the sender closes its side.
    void serve(int fd, size_t index) {
        for (;;) {
            bytes r = read_record(fd);
            if (r.empty()) return;
            {
                std::lock_guard<std::mutex> g(lock);
                connections[index].push_back(r);
            }
            if (answered(r[2])) send_code(fd, answer(r));
        }
    }
    size_t report_count() {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (auto& c : connections) n += c.size();
        return n;
    }
    bool wait_reports(size_t n, int seconds = 20) {
        for (int i = 0; i < seconds * 50; ++i) {
            if (report_count() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::vector<std::vector<bytes>> snapshot() {
        std::lock_guard<std::mutex> g(lock);
        return connections;
    }
};

// Owners of a report destination and of an event.
struct dest_deleter {
    void operator()(endreport_desc* d) const { report_sender_destination_destroy(d); }
};
using dest_ptr = std::unique_ptr<endreport_desc, dest_deleter>;
struct event_deleter {
    void operator()(event_desc* e) const { event_destroy(e); }
};
using event_ptr = std::unique_ptr<event_desc, event_deleter>;

// A batch-mode destination for the console at 127.0.0.1:port, with the pair's
// run name (its stop event's name).
inline dest_ptr loopback_report_dest(u16 port, const char* name, u8 console_level) {
    dest_ptr d(report_sender_destination_create());
    d->report_mode = REPORT_MODE_BATCH;
    d->console_contact->protocol = PROTOCOL_TCP;
    contact_copy_text(d->console_contact->partner, sizeof d->console_contact->partner, "127.0.0.1");
    contact_copy_text(d->console_contact->server_program, sizeof d->console_contact->server_program,
                      std::to_string(port).c_str());
    std::snprintf(d->name, sizeof d->name, "%s", name);
    d->name_length = static_cast<u32>(std::strlen(name)) + 1;
    d->console_level = console_level;
    d->partner_level = 69;
    return d;
}
