// A console host, E1 and E2, each in its own network namespace on one hub,
// each endpoint with its own program directory; and the benchmark scripts
// with their marked knobs. Needs root; everything made is removed with it.
#pragma once
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {

inline constexpr int E1_HOST = 1, E2_HOST = 2, CONSOLE_HOST = 3;

inline std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sets a number on each line that carries the knob's mark: "@name" marks the
// first number of its line, "@name:N" the Nth (a line may carry several
// marks after its "#").
inline std::string with_knob(const std::string& script, const std::string& name, unsigned long long value) {
    std::istringstream in(script);
    std::string line, out;
    const std::string mark = "@" + name;
    while (std::getline(in, line)) {
        const size_t comment = line.find('#');
        size_t m = comment == std::string::npos ? std::string::npos : line.find(mark, comment);
        while (m != std::string::npos) {
            const size_t after = m + mark.size();
            const bool whole = line[m - 1] == ' ' && (after == line.size() || line[after] == ' ' || line[after] == ':');
            if (whole) break;
            m = line.find(mark, after);
        }
        if (m != std::string::npos) {
            const size_t after = m + mark.size();
            unsigned nth = after < line.size() && line[after] == ':' ? static_cast<unsigned>(std::stoul(line.substr(after + 1))) : 1;
            size_t a = line.find_first_of("0123456789");
            while (a < comment && --nth > 0) a = line.find_first_of("0123456789", line.find_first_not_of("0123456789", a));
            size_t b = line.find_first_not_of("0123456789", a);
            if (a < comment) line = line.substr(0, a) + std::to_string(value) + line.substr(b);
        }
        out += line + "\n";
    }
    return out;
}

inline std::string bench_script(const std::string& name) {
    return read_text(std::string(ETVN_SOURCE_DIR) + "/bench/scripts/" + name + ".txt");
}

// One endpoint in its namespace, admitting the console hosts: E1 by the
// connection's address, E2 by the console address that E1 hands on.
// `extra` adds settings lines to the file; `bridge` is the hub bridge it hangs
// on, `net` its subnet.
struct pair_side {
    netns ns;
    program_dir home;
    std::unique_ptr<process> proc;
    pair_side(const std::string& hub, int host, int consoles, const std::string& extra = "",
              const std::string& bridge = "br0", int net = 1)
        : ns(hub, host, net, bridge) {
        home.copy_catalog();
        std::string ini;
        for (int c = 0; c < consoles; ++c) ini += "ALLOW TCP 10.77.1." + std::to_string(CONSOLE_HOST + c) + "\n";
        home.write("endpoint.ini", ini + extra);
        start();
    }
    void start() {
        proc = std::make_unique<process>(endpoint_argv(), std::vector<std::string>{endpoint_home_env(home)}, ns.name());
    }
    // Ends the endpoint at once (SIGKILL), as a crash would.
    void kill() { proc.reset(); }
};

// The endpoint listens on its control port (waits up to 10 s).
inline bool listens(const pair_side& s) {
    for (int i = 0; i < 100; ++i) {
        std::string out;
        shell("ip netns exec " + s.ns.name() + " ss -Hltn 'sport = :10115'", &out);
        if (!out.empty()) return true;
        shell("sleep 0.1");
    }
    return false;
}

// E1, E2 and `consoles` console hosts (10.77.1.3, .4, ...).
struct pair_network {
    hub hub_ns;
    pair_side e1, e2;
    std::vector<std::unique_ptr<netns>> consoles;
    program_dir files;
    explicit pair_network(int console_count = 1, const std::string& e1_extra = "", const std::string& e2_extra = "")
        : e1(hub_ns.name(), E1_HOST, console_count, e1_extra), e2(hub_ns.name(), E2_HOST, console_count, e2_extra) {
        for (int c = 0; c < console_count; ++c)
            consoles.push_back(std::make_unique<netns>(hub_ns.name(), CONSOLE_HOST + c));
    }
    const netns& console(int c = 0) const { return *consoles[c]; }
    // Both endpoints listen on the control port (within 10 s each).
    bool listening() { return listens(e1) && listens(e2); }
    // The test console from console host `c` against these endpoints.
    std::string console_command(int c, const std::string& e1_script, const std::string& e2_script,
                                const std::string& options) const {
        return "timeout 150 ip netns exec " + console(c).name() + " " + tools_dir() + "/testconsole --e1 " +
               e1.ns.address() + " --e2 " + e2.ns.address() + " --e1-script " + e1_script + " --e2-script " +
               e2_script + " " + options + " run";
    }
};

}  // namespace e2e
