/*
 * Joins two bridges in a namespace through a pair of TAP devices and damages the UDP traffic
 * between them by rules set for each direction. A worker thread reads the frames; take decides the
 * fate of a frame on arrival and queues it in held_, and pass writes it to the other device once
 * its time has come. The mutex lock_ guards the rules, queue, counters and stamps, which the
 * worker shares with the test's threads. From the stamps of a-to-b data, passed_late and
 * rfc3550_jitter_x16 work out the figures a receiver would reach.
 */
#include "e2e/impairment_relay.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <stdexcept>

#include "e2e/harness.h"

namespace e2e {
namespace {

using steady = std::chrono::steady_clock;

constexpr size_t ETHERNET_HEADER = 14;
constexpr size_t UDP_HEADER = 8;
// Datagrams from or to this port are relayed untouched, whatever the rules say.
constexpr unsigned CLOCK_SYNC_PORT = 10115;
constexpr unsigned SHORTEST_HEADER = 9;

std::atomic<int> g_taps{0};

unsigned be16(const unsigned char* p) { return (unsigned{p[0]} << 8) | p[1]; }
uint32_t be32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void put16(unsigned char* p, unsigned v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

int open_tap(const std::string& name) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    ifreq request{};
    // Without the packet information prefix a frame starts at its Ethernet header, which the
    // offsets in udp_payload and cut_frame rely on.
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The UDP payload of an IPv4 frame that is no fragment; nullptr otherwise.
unsigned char* udp_payload(std::vector<unsigned char>& f, size_t* ip_at, size_t* length) {
    if (f.size() < ETHERNET_HEADER + 20 || be16(&f[12]) != 0x0800) return nullptr;
    const size_t ip = ETHERNET_HEADER;
    const size_t ihl = size_t{f[ip] & 0x0Fu} * 4;
    if ((f[ip] >> 4) != 4 || ihl < 20 || f[ip + 9] != 17) return nullptr;
    // The mask covers the more-fragments bit and the 13-bit offset but not the don't-fragment bit,
    // so 0x4000 passes and 0x2000 does not.
    if ((be16(&f[ip + 6]) & 0x3FFF) != 0) return nullptr;  // a fragment
    const size_t udp = ip + ihl;
    if (f.size() < udp + UDP_HEADER) return nullptr;
    const unsigned total = be16(&f[udp + 4]);
    if (total < UDP_HEADER || udp + total > f.size()) return nullptr;
    if (be16(&f[udp]) == CLOCK_SYNC_PORT || be16(&f[udp + 2]) == CLOCK_SYNC_PORT) return nullptr;
    *ip_at = ip;
    *length = total - UDP_HEADER;
    return &f[udp + UDP_HEADER];
}

void ip_checksum(unsigned char* ip, size_t ihl) {
    put16(ip + 10, 0);
    uint32_t sum = 0;
    for (size_t i = 0; i < ihl; i += 2) sum += be16(ip + i);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // After the carries are folded in, the complement is stored: a sum of 0x2FFFE folds to
    // 0x10000, then to 1, and gives 0xFFFE.
    put16(ip + 10, ~sum & 0xFFFF);
}

// Cuts the UDP payload to `keep` bytes, with lengths and the IP checksum
// made whole again and no UDP checksum, so that the damaged datagram is
// delivered to the receiver instead of dropped by the kernel.
void cut_frame(std::vector<unsigned char>& f, size_t ip, size_t keep) {
    const size_t ihl = size_t{f[ip] & 0x0Fu} * 4;
    const size_t udp = ip + ihl;
    // With a 20-byte IP header and keep 5, the frame shrinks to 14 + 20 + 8 + 5 = 47 bytes, the IP
    // length becomes 33 and the UDP length 13.
    f.resize(udp + UDP_HEADER + keep);
    put16(&f[ip + 2], static_cast<unsigned>(ihl + UDP_HEADER + keep));
    ip_checksum(&f[ip], ihl);
    put16(&f[udp + 4], static_cast<unsigned>(UDP_HEADER + keep));
    put16(&f[udp + 6], 0);
}

}  // namespace

// ok_ is set at the very end, once the worker has joined the namespace, both devices are open and
// both bridge commands have succeeded.
impairment_relay::impairment_relay(const std::string& hub_ns, const std::string& bridge_a,
                                   const std::string& bridge_b, datagram_kind kind)
    : hub_(hub_ns), kind_(kind) {
    const int serial = g_taps.fetch_add(1);
    const std::string names[2] = {"etr" + std::to_string(getpid() % 100000) + "a" + std::to_string(serial),
                                  "etr" + std::to_string(getpid() % 100000) + "b" + std::to_string(serial)};
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::promise<bool> made;
    std::future<bool> ready = made.get_future();
    worker_ = std::thread([this, &made, names] {
        // The devices belong to the namespace of the thread that makes them.
        int nsfd = ::open(("/var/run/netns/" + hub_).c_str(), O_RDONLY | O_CLOEXEC);
        // setns changes the calling thread alone, so the test's own thread stays in its namespace.
        bool joined = nsfd >= 0 && ::setns(nsfd, CLONE_NEWNET) == 0;
        if (nsfd >= 0) ::close(nsfd);
        for (int i = 0; i < 2 && joined; ++i) tap_[i] = open_tap(names[i]);
        const bool ok = joined && tap_[0] >= 0 && tap_[1] >= 0;
        // Reported before run, which loops until the relay is torn down or poll fails; the
        // constructor waits for this value.
        made.set_value(ok);
        if (ok) run();
    });
    if (ready.wait_for(std::chrono::seconds(10)) != std::future_status::ready || !ready.get()) return;
    const std::string bridges[2] = {bridge_a, bridge_b};
    for (int i = 0; i < 2; ++i) {
        // No multicast snooping: group traffic reaches the other side as it
        // would on one link.
        if (shell("ip netns exec " + hub_ + " ip link set " + names[i] + " mtu 9000 master " + bridges[i] +
                  " up && ip netns exec " + hub_ + " ip link set " + bridges[i] + " type bridge mcast_snooping 0") != 0)
            return;
    }
    ok_ = true;
}

impairment_relay::~impairment_relay() {
    // The event makes the worker's poll return and run end. The descriptors are closed after the
    // join, because the worker may still be using them until then.
    if (wake_ >= 0) {
        uint64_t one = 1;
        ssize_t written = ::write(wake_, &one, sizeof one);
        (void)written;
    }
    if (worker_.joinable()) worker_.join();
    for (int fd : tap_)
        if (fd >= 0) ::close(fd);
    if (wake_ >= 0) ::close(wake_);
}

void impairment_relay::set_rules(const impairment_rules& a_to_b, const impairment_rules& b_to_a) {
    std::lock_guard<std::mutex> g(lock_);
    rules_[0] = a_to_b;
    rules_[1] = b_to_a;
}

relay_counts impairment_relay::counts_a_to_b() {
    std::lock_guard<std::mutex> g(lock_);
    return counts_;
}

std::vector<relay_stamp> impairment_relay::stamps_a_to_b() {
    std::lock_guard<std::mutex> g(lock_);
    return stamps_;
}

void impairment_relay::run() {
    std::vector<unsigned char> buffer(65536);
    for (;;) {
        int wait_ms = 100;
        {
            // The sleep ends at the earliest due time: 35 ms ahead gives 35, and an overdue frame
            // gives 0, since a negative timeout would make poll wait forever. The lock is released
            // before poll so that other threads are not held up.
            std::lock_guard<std::mutex> g(lock_);
            const auto now = steady::now();
            for (const held_frame& h : held_)
                wait_ms = std::min<int>(wait_ms, static_cast<int>(std::max<long long>(
                                                     0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            h.due - now).count())));
        }
        pollfd fds[3] = {{tap_[0], POLLIN, 0}, {tap_[1], POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 3, wait_ms) < 0 && errno != EINTR) return;
        if (fds[2].revents & POLLIN) return;
        for (int side = 0; side < 2; ++side) {
            if (!(fds[side].revents & POLLIN)) continue;
            // The limit keeps a busy side from starving the other one and the frames that are due.
            for (int burst = 0; burst < 64; ++burst) {
                ssize_t n = ::read(tap_[side], buffer.data(), buffer.size());
                if (n <= 0) break;
                take(1 - side, side == 0, std::vector<unsigned char>(buffer.begin(), buffer.begin() + n));
            }
        }
        // Taken after the reads, because take locks the same non-recursive mutex.
        std::lock_guard<std::mutex> g(lock_);
        const auto now = steady::now();
        // Due frames in the order of their times; equal times keep their order.
        std::stable_sort(held_.begin(), held_.end(),
                         [](const held_frame& a, const held_frame& b) { return a.due < b.due; });
        size_t due = 0;
        while (due < held_.size() && held_[due].due <= now) pass(held_[due++]);
        held_.erase(held_.begin(), held_.begin() + static_cast<long>(due));
    }
}

void impairment_relay::take(int to, bool a_to_b, std::vector<unsigned char> frame) {
    std::lock_guard<std::mutex> g(lock_);
    const impairment_rules& rules = rules_[a_to_b ? 0 : 1];
    size_t ip = 0, length = 0;
    unsigned char* payload = udp_payload(frame, &ip, &length);
    held_frame item{steady::now(), to, {}, false, {}, payload != nullptr && a_to_b};
    bool data = false;
    if (payload != nullptr) {
        if (kind_ == datagram_kind::rtp) {
            data = length >= 12 && (payload[0] & 0xC0) == 0x80 && !(payload[0] & 0x20);
            if (data) item.what = relay_stamp{{}, be16(payload + 2), be32(payload + 4), false};
        } else {
            data = length >= SHORTEST_HEADER && (payload[4] & 0x80);
            if (data) item.what = relay_stamp{{}, be32(payload), 0, false};
        }
    }
    // Frames without a UDP payload, such as ARP, are relayed without loss or delay, and with
    // data_only so are datagrams not recognised as data.
    const bool ruled = payload != nullptr && (data || !rules.data_only);
    item.stamp = data && a_to_b;
    if (item.stamp) ++counts_.data;
    int copies = 1;
    if (ruled) {
        // A draw of 0 to 99 below the percentage is a hit, so 0 never hits and 100 always does.
        // Later rules draw anew among the frames left over: drop 10 and duplicate 10 duplicate
        // about 9 percent of the total.
        std::uniform_int_distribution<unsigned> percent(0, 99);
        auto& last = last_release_[a_to_b ? 0 : 1];
        if (percent(random_) < rules.drop_percent) {
            if (item.stamp) ++counts_.dropped;
            return;
        }
        if (percent(random_) < rules.duplicate_percent) {
            copies = 2;
            if (item.stamp) ++counts_.duplicated;
        } else if (percent(random_) < rules.hold_percent) {
            // Without jitter, frames that arrive during the hold overtake this one, which is how
            // reordering comes about.
            item.due += std::chrono::milliseconds(rules.hold_ms);
            if (item.stamp) ++counts_.held;
        } else if (percent(random_) < rules.cut_percent) {
            // Keeps 0 to 8 bytes, fewer than a data datagram of either kind needs.
            cut_frame(frame, ip, std::uniform_int_distribution<size_t>(0, SHORTEST_HEADER - 1)(random_));
            if (item.stamp) ++counts_.cut;
            item.stamp = false;  // no longer a datagram the receiver can take
        }
        if (rules.jitter_ms != 0) {
            item.due += std::chrono::microseconds(
                std::uniform_int_distribution<unsigned>(0, rules.jitter_ms * 1000)(random_));
            // If the last release was at 115 ms and this one drew 110, it moves to 115, and the
            // stable sort in run keeps it behind. A held frame therefore delays later ruled frames
            // here instead of being overtaken.
            item.due = std::max(item.due, last);  // in order
            last = item.due;
        }
    }
    item.bytes = std::move(frame);
    for (int c = 0; c < copies; ++c) {
        item.what.duplicate = c > 0;
        held_.push_back(item);
    }
}

// The caller holds lock_. Stamps are appended in order of departure, which passed_late depends on.
void impairment_relay::pass(held_frame& frame) {
    ssize_t written = ::write(tap_[frame.to], frame.bytes.data(), frame.bytes.size());
    (void)written;  // a full device drops the frame, as a link would
    if (frame.udp_to_b) ++counts_.udp_passed;
    if (frame.stamp) {
        frame.what.passed = steady::now();
        stamps_.push_back(frame.what);
    }
}

unsigned passed_late(const std::vector<relay_stamp>& stamps, datagram_kind kind) {
    unsigned late = 0;
    bool any = false;
    uint32_t highest = 0;
    for (const relay_stamp& s : stamps) {
        if (s.duplicate) continue;
        // Serial order, in the header's own width.
        const int32_t ahead = kind == datagram_kind::rtp ? int16_t(uint16_t(s.sequence - highest))
                                                         : int32_t(s.sequence - highest);
        // The first stamp sets the start. For 10, 12, 11, 13 the 11 is one behind 12, so the
        // result is 1; in RTP a step from 65535 to 0 counts as one ahead, not late.
        if (!any || ahead > 0) {
            highest = s.sequence;
            any = true;
        } else {
            ++late;
        }
    }
    return late;
}

uint32_t rfc3550_jitter_x16(const std::vector<relay_stamp>& stamps, unsigned timestamp_units_per_ms) {
    // The receiver's tracking: the highest sequence, a ring of the last 5.
    uint16_t highest = 100;
    uint16_t ring[5] = {};
    unsigned ring_count = 0, ring_at = 0;
    bool previous = false;
    long long previous_arrival = 0, previous_timestamp = 0;
    uint32_t jitter = 0;
    if (stamps.empty()) return 0;
    const auto base = stamps.front().passed;
    for (const relay_stamp& s : stamps) {
        const uint16_t sequence = static_cast<uint16_t>(s.sequence);
        const uint16_t distance = static_cast<uint16_t>(sequence - highest);
        bool in_ring = false;
        // Looks at filled slots alone; the zeros in unused ones would otherwise match sequence 0.
        for (unsigned i = 0; i < ring_count; ++i) in_ring = in_ring || ring[i] == sequence;
        // As highest starts at 100, the first stamp counts when its sequence is 1 to 32767 ahead
        // of that: 101 is taken, 100 is skipped as a duplicate.
        if (distance == 0 || in_ring || distance > 0x7FFF) continue;  // a duplicate or a late one
        highest = sequence;
        ring[ring_at] = sequence;
        ring_at = (ring_at + 1) % 5;
        ring_count = std::min(ring_count + 1, 5u);
        const long long arrival = std::chrono::duration_cast<std::chrono::milliseconds>(s.passed - base).count();
        // Rounded to the nearest millisecond: at 8 units per ms, 164 becomes (164 + 4) / 8 = 21.
        // The units must not be zero.
        const long long timestamp = (s.timestamp + timestamp_units_per_ms / 2) / timestamp_units_per_ms;
        if (previous) {
            long long d = (arrival - previous_arrival) - (timestamp - previous_timestamp);
            // The estimate is kept at 16 times its value in ms. From 0, a deviation of 16 ms gives
            // 16, which stands for 1 ms; a following deviation of 0 takes off (16 + 8) >> 4 = 1
            // and leaves 15.
            jitter += static_cast<uint32_t>(d < 0 ? -d : d) - ((jitter + 8) >> 4);
        }
        previous = true;
        previous_arrival = arrival;
        previous_timestamp = timestamp;
    }
    return jitter;
}

}  // namespace e2e
