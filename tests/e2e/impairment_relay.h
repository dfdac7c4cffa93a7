// An impairment relay for the end-to-end tests of datagram pairs (the kernel
// of these machines has no netem): two TAP devices in the hub namespace, one
// on each of two bridges, and a thread that passes every Ethernet frame from
// one to the other. UDP test datagrams (any UDP but that of port 10115) are
// dropped, duplicated, held back (so that later ones overtake them), delayed
// with jitter (in order) or cut short by rules of their direction; everything
// else (ARP, TCP control connections, multicast joins) passes untouched. The
// relay counts what it did to the datagrams that carry stream or reliable
// data, and stamps the time at which it passed each one on, so that a test
// can work out what a receiver must count (exact losses, duplicates, the RFC
// 3550 jitter).
//
// Needs root. Every wait of the thread is bounded; the devices go with the
// object (and with the namespace).
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// What the relay does to the datagrams of one direction. Each datagram draws
// at most one impairment, in this order; percentages are of all datagrams the
// rule applies to.
struct impairment_rules {
    unsigned drop_percent = 0;
    unsigned duplicate_percent = 0;  // the copy follows right behind
    unsigned hold_percent = 0;       // held back by hold_ms while later ones pass
    unsigned hold_ms = 0;
    unsigned cut_percent = 0;        // cut below the shortest header: a damaged datagram
    unsigned jitter_ms = 0;          // every datagram held 0 to jitter_ms, keeping their order
    bool data_only = true;           // false: acknowledgements and control datagrams too
};

// How the relay tells data datagrams: the stream and reliable header (data
// flag 0x80 at byte 4) or the RTP header (version 2, no padding bit).
enum class datagram_kind { plain, rtp };

// One data datagram as the relay passed it on.
struct relay_stamp {
    std::chrono::steady_clock::time_point passed;
    uint32_t sequence;   // 32 bits for the plain header, 16 for RTP
    uint32_t timestamp;  // RTP only
    bool duplicate;      // the copy of the one before
};

struct relay_counts {
    unsigned data = 0;  // data datagrams that reached the relay
    unsigned dropped = 0, duplicated = 0, held = 0, cut = 0;
    unsigned udp_passed = 0;  // UDP frames of any kind written towards side B
};

class impairment_relay {
public:
    // Joins bridge_a and bridge_b of the namespace hub_ns.
    impairment_relay(const std::string& hub_ns, const std::string& bridge_a, const std::string& bridge_b,
                     datagram_kind kind);
    ~impairment_relay();
    impairment_relay(const impairment_relay&) = delete;
    impairment_relay& operator=(const impairment_relay&) = delete;
    bool running() const { return ok_; }
    // Rules for frames from side A to side B, and back.
    void set_rules(const impairment_rules& a_to_b, const impairment_rules& b_to_a);
    relay_counts counts_a_to_b();
    std::vector<relay_stamp> stamps_a_to_b();

private:
    struct held_frame {
        std::chrono::steady_clock::time_point due;
        int to;
        std::vector<unsigned char> bytes;
        bool stamp;
        relay_stamp what;
        bool udp_to_b;
    };
    void run();
    void take(int to, bool a_to_b, std::vector<unsigned char> frame);
    void pass(held_frame& frame);

    std::string hub_;
    datagram_kind kind_;
    int tap_[2] = {-1, -1};
    int wake_ = -1;
    bool ok_ = false;
    std::mutex lock_;
    impairment_rules rules_[2];
    relay_counts counts_;
    std::vector<relay_stamp> stamps_;
    std::vector<held_frame> held_;
    std::chrono::steady_clock::time_point last_release_[2];
    std::mt19937 random_{7};
    std::thread worker_;
};

// The RFC 3550 interarrival jitter of an RTP stream as its receiver counts
// it, from the relay's stamps: in ms, kept scaled by 16 as the receiver keeps
// it (J += |D| - ((J + 8) >> 4)), over the datagrams taken in order (duplicates
// and late ones skipped), with arrival and timestamp in whole ms.
// The data datagrams that left the relay after one of a higher sequence
// (duplicates aside): what a receiver counts as out of order. A held
// datagram is overtaken only if a later one passes before it is due, which a
// late relay thread may not manage; this counts what happened.
unsigned passed_late(const std::vector<relay_stamp>& stamps, datagram_kind kind);

uint32_t rfc3550_jitter_x16(const std::vector<relay_stamp>& stamps, unsigned timestamp_units_per_ms);

}  // namespace e2e
