// An impairment relay for kernels without netem: the hub of a test becomes the
// router between its two subnets, 10.77.1.0/24 and 10.77.2.0/24 (the bridge
// takes 10.77.1.254 and 10.77.2.254), and every packet from one subnet to the
// other goes through a TUN device of the hub. A thread of the test process
// reads each one, holds it for its direction's delay (dropping a share when
// asked), and writes it back, whence the hub forwards it to its destination.
// The endpoints of the two subnets reach each other through the .254 gateways
// (add_routes). Every wait is bounded; the thread ends with the object.
#pragma once
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "foundation/basic_types.h"

namespace e2e {

class delay_relay {
public:
    using steady = std::chrono::steady_clock;

    // Delays in microseconds from subnet 1 to 2 and back; loss of the clock
    // synchronisation's datagrams in percent, each way.
    delay_relay(const std::string& hub, u32 one_to_two_us, u32 two_to_one_us, u32 loss_percent = 0)
        : hub_(hub), one_to_two_us_(one_to_two_us), two_to_one_us_(two_to_one_us), loss_percent_(loss_percent) {
        std::thread open([&] {
            int nsfd = ::open(("/var/run/netns/" + hub).c_str(), O_RDONLY | O_CLOEXEC);
            if (nsfd < 0) return;
            bool joined = ::setns(nsfd, CLONE_NEWNET) == 0;
            ::close(nsfd);
            if (!joined) return;
            int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
            if (fd < 0) return;
            ifreq ifr{};
            ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
            std::strncpy(ifr.ifr_name, kDevice, IFNAMSIZ - 1);
            if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
                ::close(fd);
                return;
            }
            fd_ = fd;
        });
        open.join();
        if (fd_ < 0) return;
        const std::string in = "ip netns exec " + hub + " ";
        ok_ = shell(in + "ip link set " + kDevice + " up") == 0 &&
              shell(in + "ip addr add 10.77.1.254/24 dev br0") == 0 &&
              shell(in + "ip addr add 10.77.2.254/24 dev br0") == 0 &&
              shell(in + "sysctl -qw net.ipv4.ip_forward=1") == 0 &&
              shell(in + "sysctl -qw net.ipv4.conf.all.rp_filter=0") == 0 &&
              shell(in + "sysctl -qw net.ipv4.conf.all.send_redirects=0") == 0 &&
              shell(in + "sysctl -qw net.ipv4.conf.br0.send_redirects=0") == 0 &&
              shell(in + "sysctl -qw net.ipv4.conf." + kDevice + ".rp_filter=0") == 0 &&
              shell(in + "ip route add default dev " + kDevice + " table 100") == 0 &&
              shell(in + "ip rule add iif br0 from 10.77.1.0/24 to 10.77.2.0/24 lookup 100") == 0 &&
              shell(in + "ip rule add iif br0 from 10.77.2.0/24 to 10.77.1.0/24 lookup 100") == 0;
        if (ok_) thread_ = std::thread([this] { run(); });
    }
    ~delay_relay() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    delay_relay(const delay_relay&) = delete;
    delay_relay& operator=(const delay_relay&) = delete;

    bool ok() const { return ok_; }
    void set_loss(u32 percent) { loss_percent_ = percent; }
    u64 relayed() const { return relayed_; }
    u64 dropped() const { return dropped_; }

    // Routes from a namespace of one subnet to the other through the relay.
    static bool add_routes(const std::string& ns, int net) {
        const std::string other = net == 1 ? "2" : "1";
        return shell("ip netns exec " + ns + " ip route add 10.77." + other + ".0/24 via 10.77." + std::to_string(net) +
                     ".254") == 0;
    }

private:
    static constexpr const char* kDevice = "etvnrelay";

    // Loss is for the clock synchronisation's datagrams only (UDP to or from
    // port 10115), so that the pairs' own traffic runs as it would.
    static bool clock_sync_datagram(const u8* packet, size_t n) {
        const size_t header = static_cast<size_t>(packet[0] & 0x0F) * 4;
        if (packet[9] != 17 || n < header + 8) return false;
        const u32 source = static_cast<u32>(packet[header] << 8 | packet[header + 1]);
        const u32 destination = static_cast<u32>(packet[header + 2] << 8 | packet[header + 3]);
        return source == 10115 || destination == 10115;
    }

    struct held {
        steady::time_point due;
        std::vector<u8> packet;
    };

    void run() {
        std::deque<held> toward_two, toward_one;  // each in order: one delay per direction
        // One sequence of drops per direction, so that what is lost does not
        // depend on how the two directions' datagrams interleave on a busy
        // machine: every run loses the same requests and the same replies.
        std::mt19937 random_to_two(100), random_to_one(200);
        std::vector<u8> buffer(65536);
        while (!stop_) {
            const auto now = steady::now();
            for (std::deque<held>* q : {&toward_two, &toward_one}) {
                while (!q->empty() && q->front().due <= now) {
                    (void)::write(fd_, q->front().packet.data(), q->front().packet.size());
                    q->pop_front();
                    ++relayed_;
                }
            }
            auto next = now + std::chrono::milliseconds(20);
            for (std::deque<held>* q : {&toward_two, &toward_one})
                if (!q->empty() && q->front().due < next) next = q->front().due;
            auto wait_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next - steady::now()).count();
            if (wait_ns < 0) wait_ns = 0;
            const timespec wait{static_cast<time_t>(wait_ns / 1000000000), static_cast<long>(wait_ns % 1000000000)};
            pollfd p{fd_, POLLIN, 0};
            if (::ppoll(&p, 1, &wait, nullptr) <= 0) continue;
            ssize_t n = ::read(fd_, buffer.data(), buffer.size());
            if (n < 20 || (buffer[0] >> 4) != 4) continue;
            const bool to_two = buffer[18] == 2;  // the destination's third byte: 10.77.2.x
            std::mt19937& random = to_two ? random_to_two : random_to_one;
            if (clock_sync_datagram(buffer.data(), static_cast<size_t>(n)) && random() % 100 < loss_percent_.load()) {
                ++dropped_;
                continue;
            }
            const u32 delay = to_two ? one_to_two_us_ : two_to_one_us_;
            (to_two ? toward_two : toward_one)
                .push_back({steady::now() + std::chrono::microseconds(delay),
                            std::vector<u8>(buffer.begin(), buffer.begin() + n)});
        }
    }

    std::string hub_;
    u32 one_to_two_us_, two_to_one_us_;
    std::atomic<u32> loss_percent_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<u64> relayed_{0}, dropped_{0};
    std::thread thread_;
};

}  // namespace e2e
