// The network of the datagram pair tests: E1, the console host and a hostile
// host on one bridge of the hub, E2 on a second, and the impairment relay
// between the two, so that every datagram between E1 and E2 passes the relay
// and its rules. One subnet (10.77.1.0/24) spans both sides, multicast
// included; links take 9000-byte frames, so that no reliable datagram is
// fragmented on its way. Needs root; everything made is removed with it.
#pragma once
#include <memory>
#include <string>

#include "e2e/harness.h"
#include "e2e/impairment_relay.h"
#include "e2e/pair_network.h"

namespace e2e {

inline constexpr int HOSTILE_HOST = 4;

struct datagram_network {
    hub hub_ns;
    bool second_bridge;
    pair_side e1, e2;
    netns console, hostile;
    program_dir files;
    std::unique_ptr<impairment_relay> relay;

    explicit datagram_network(datagram_kind kind)
        : second_bridge(add_bridge(hub_ns.name())),
          e1(hub_ns.name(), E1_HOST, 1, "", "br0"),
          e2(hub_ns.name(), E2_HOST, 1, "", "br1"),
          console(hub_ns.name(), CONSOLE_HOST),
          hostile(hub_ns.name(), HOSTILE_HOST) {
        relay = std::make_unique<impairment_relay>(hub_ns.name(), "br0", "br1", kind);
        for (const std::string& ns : {hub_ns.name(), e1.ns.name(), e2.ns.name(), console.name(), hostile.name()})
            shell("ip netns exec " + ns +
                  " sh -c 'for i in $(ls /sys/class/net); do [ $i = lo ] || ip link set $i mtu 9000; done'");
        // Group traffic needs a route on every host.
        for (const std::string& ns : {e1.ns.name(), e2.ns.name(), console.name(), hostile.name()})
            shell("ip netns exec " + ns +
                  " sh -c 'ip route add 224.0.0.0/4 dev $(ls /sys/class/net | grep -v \"^lo$\" | head -1)'");
    }
    static bool add_bridge(const std::string& hub) {
        return shell("ip netns exec " + hub + " ip link add br1 type bridge && ip netns exec " + hub +
                     " ip link set br1 up") == 0;
    }
    // "" once both endpoints listen and the relay passes frames; else why not.
    std::string ready() {
        if (!second_bridge) return "the second bridge could not be made";
        if (relay == nullptr || !relay->running()) return "the relay did not start";
        for (const pair_side* s : {&e1, &e2})
            if (!listens(*s)) return "an endpoint does not listen: " + s->proc->err();
        // The first frames across the relay (ARP, a connection to E2's
        // control port that says nothing) before the test's own.
        std::string out;
        if (shell("timeout 5 ip netns exec " + e1.ns.name() + " bash -c 'exec 3<>/dev/tcp/" + e2.ns.address() +
                      "/10115'",
                  &out) != 0)
            return "E2 cannot be reached across the relay: " + out;
        return "";
    }
    // The test console from the console host, with the scripts and options.
    std::string console_command(const std::string& e1_script, const std::string& e2_script,
                                const std::string& options) {
        files.write("e1.txt", e1_script);
        files.write("e2.txt", e2_script);
        return "timeout 200 ip netns exec " + console.name() + " " + tools_dir() + "/testconsole --e1 " +
               e1.ns.address() + " --e2 " + e2.ns.address() + " --e1-script " + files.path() + "/e1.txt --e2-script " +
               files.path() + "/e2.txt --report-port 0 --json " + options + " run";
    }
    // The UDP ports that E2 has open besides its control port 10115: its
    // test connection's while a pair runs.
    std::string e2_test_ports() {
        std::string out;
        shell("ip netns exec " + e2.ns.name() + " ss -Huan | awk '{ n = split($4, a, \":\"); if (a[n] != \"10115\") print a[n] }'",
              &out);
        return out;
    }
};

}  // namespace e2e
