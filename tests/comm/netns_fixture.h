// Network namespaces for the datagram tests: two joined by a veth pair
// (10.77.0.1 and 10.77.0.2, with a multicast route), or one with only its
// loopback, each removed with what it holds when the fixture ends. A test
// thread enters one with enter(); nftables rules impair its input.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <atomic>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <string>

inline int netns_run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// The output of a command (for reading nftables counters).
inline std::string netns_output(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    ::pclose(p);
    return out;
}

inline std::string netns_tag() {
    static std::atomic<int> counter{0};
    return std::to_string(::getpid()) + "x" + std::to_string(counter++);
}

// A killed test leaves its namespaces behind, and a later process may get its
// pid: namespace names carry a random part as well.
inline std::string netns_unique_tag() {
    static const unsigned run = std::random_device{}();
    char random_part[9];
    std::snprintf(random_part, sizeof random_part, "%08x", run);
    return netns_tag() + "r" + random_part;
}

struct Namespaces {
    std::string a, b;
    std::string link_a, link_b;  // the veth ends in a and in b
    bool ok = false;
    Namespaces() {
        std::string tag = netns_tag();
        const std::string unique = netns_unique_tag();
        a = "cmA" + unique;
        b = "cmB" + unique;
        link_a = "va" + tag;
        link_b = "vb" + tag;
        // The pair is made right inside the two namespaces: its names never
        // meet a link that a killed test left in the machine's own namespace.
        ok = netns_run("ip netns add " + a) == 0 && netns_run("ip netns add " + b) == 0 &&
             netns_run("ip link add va" + tag + " netns " + a + " type veth peer name vb" + tag + " netns " + b) == 0 &&
             netns_run("ip -n " + a + " addr add 10.77.0.1/24 dev va" + tag) == 0 &&
             netns_run("ip -n " + b + " addr add 10.77.0.2/24 dev vb" + tag) == 0 &&
             netns_run("ip -n " + a + " link set va" + tag + " up") == 0 &&
             netns_run("ip -n " + b + " link set vb" + tag + " up") == 0 &&
             netns_run("ip -n " + a + " link set lo up") == 0 && netns_run("ip -n " + b + " link set lo up") == 0 &&
             netns_run("ip -n " + a + " route add 224.0.0.0/4 dev va" + tag) == 0 &&
             netns_run("ip -n " + b + " route add 224.0.0.0/4 dev vb" + tag) == 0;
    }
    ~Namespaces() {
        netns_run("ip netns del " + a);  // takes the veth pair with it
        netns_run("ip netns del " + b);
    }
};

struct LoopbackNamespace {
    std::string name;
    bool ok = false;
    LoopbackNamespace() {
        name = "cmL" + netns_unique_tag();
        ok = netns_run("ip netns add " + name) == 0 && netns_run("ip -n " + name + " link set lo up") == 0;
    }
    ~LoopbackNamespace() { netns_run("ip netns del " + name); }
};

// Drops percent of the UDP datagrams longer than min_length that enter ns,
// counting what it drops (netns_dropped reads the count).
inline bool netns_drop_udp(const std::string& ns, u32 percent, u32 min_length) {
    std::string nft = "ip netns exec " + ns + " nft ";
    return netns_run(nft + "add table inet impair") == 0 &&
           netns_run(nft + "'add chain inet impair input { type filter hook input priority 0; }'") == 0 &&
           netns_run(nft + "add rule inet impair input meta l4proto udp udp length '>' " + std::to_string(min_length) +
                     " numgen random mod 100 '<' " + std::to_string(percent) + " counter drop") == 0;
}

inline u64 netns_dropped(const std::string& ns) {
    std::string out = netns_output("ip netns exec " + ns + " nft list table inet impair");
    size_t at = out.find("packets ");
    return at == std::string::npos ? 0 : std::strtoull(out.c_str() + at + 8, nullptr, 10);
}

inline bool enter(const std::string& name) {
    int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
}
