// The installed endpoint: what `make install` puts where, and the systemd
// unit's commands run as systemd would run them (with a folder of the test's
// own for the service's program directory), up to a listening endpoint that
// the installed control tool stops.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/endpoint_fixture.h"
#include "foundation/message_numbers.h"

using namespace std::chrono_literals;

namespace {

// The tests run the build's install step through the shell and inspect what it leaves behind. The
// first installs under a DESTDIR folder and only examines files, links and unit text, so nothing
// is started. The second installs straight into a temporary prefix, reads the unit's settings back
// from the installed file and runs its start commands in order: preparation first, then the
// endpoint in a network namespace, then the stop through the linked tool. STATE_DIR is the path
// expected in the unit, and it is swapped for a temporary folder before any preparation command
// runs.
const std::string STATE_DIR = "/var/lib/etvn-endpoint";
const char* const STAGED[] = {"endpoint", "endpointctl", "testconsole", "codeasm", "etvn.msg", "endpoint.ini"};
const char* const LINKED_TOOLS[] = {"endpointctl", "testconsole", "codeasm"};

std::string build_dir() { return e2e::stage_dir() + "/.."; }

// An empty destdir puts the files directly under prefix; otherwise destdir is prepended, so /opt/x
// lands in destdir/opt/x.
int install(const std::string& prefix, const std::string& destdir, std::string* output) {
    return e2e::shell("DESTDIR='" + destdir + "' cmake --install '" + build_dir() + "' --prefix '" + prefix + "'",
                      output);
}

// access() follows symbolic links, so a dangling link counts as not executable.
bool is_executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// A file that cannot be opened reads as an empty string.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The unit's settings: key -> every value given for it, in order.
std::map<std::string, std::vector<std::string>> unit_settings(const std::string& text) {
    std::map<std::string, std::vector<std::string>> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Section headers are dropped, so equal keys from different sections share one list.
        if (line.empty() || line[0] == '#' || line[0] == '[') continue;
        // Splitting at the first '=' keeps later ones in the value: Environment=ENDPOINT_HOME=/x
        // gives the key Environment and the value ENDPOINT_HOME=/x.
        std::size_t eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)].push_back(line.substr(eq + 1));
    }
    return out;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that itself contains `from` is
    // not replaced again. `from` must not be empty.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

TEST(Install, DestdirHoldsTheFilesAndTheUnitNamesOnlyThePrefix) {
    e2e::program_dir root;
    const std::string prefix = "/opt/etvn-install-test";
    std::string output;
    ASSERT_EQ(install(prefix, root.path(), &output), 0) << output;
    const std::string base = root.path() + prefix;
    for (const char* name : STAGED) {
        SCOPED_TRACE(name);
        struct stat info{};
        EXPECT_EQ(::stat((base + "/lib/etvn-endpoint/" + name).c_str(), &info), 0);
    }
    for (const char* tool : LINKED_TOOLS) {
        SCOPED_TRACE(tool);
        // A relative link: it keeps pointing at the tool once DESTDIR is gone.
        char target[256] = {};
        // readlink() writes no terminator; the zeroed array and the byte held back supply it. A
        // plain file in place of the link gives -1 and fails here.
        ASSERT_GT(::readlink((base + "/bin/" + tool).c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(std::string(target), std::string("../lib/etvn-endpoint/") + tool);
        // Following the link also proves that its relative target resolves inside the staged tree.
        EXPECT_TRUE(is_executable(base + "/bin/" + tool));
    }
    std::string unit = read_text(base + "/lib/systemd/system/etvn-endpoint.service");
    ASSERT_FALSE(unit.empty());
    EXPECT_EQ(unit.find(root.path()), std::string::npos) << unit;
    // Comparing the whole list also rejects a second ExecStart, and a missing key compares as an
    // empty list.
    EXPECT_EQ(unit_settings(unit)["ExecStart"], std::vector<std::string>{prefix + "/lib/etvn-endpoint/endpoint"});
}

TEST(Install, TheUnitsCommandsStartAnEndpointThatTheInstalledToolStops) {
    E2E_REQUIRE_ROOT();
    e2e::program_dir prefix;
    std::string output;
    ASSERT_EQ(install(prefix.path(), "", &output), 0) << output;
    const std::string unit_path = prefix.path() + "/lib/systemd/system/etvn-endpoint.service";
    if (e2e::shell("command -v systemd-analyze >/dev/null") == 0) {
        EXPECT_EQ(e2e::shell("systemd-analyze verify '" + unit_path + "'", &output), 0) << output;
    }
    auto settings = unit_settings(read_text(unit_path));
    // The program directory the endpoint is given is the one systemd makes.
    EXPECT_EQ(settings["StateDirectory"], std::vector<std::string>{"etvn-endpoint"});
    EXPECT_EQ(settings["Environment"], std::vector<std::string>{"ENDPOINT_HOME=" + STATE_DIR});
    // Must stop the test on failure, because element 0 is used below to start the endpoint.
    ASSERT_EQ(settings["ExecStart"].size(), 1u);

    e2e::program_dir state;
    auto run_start_commands = [&] {
        for (const std::string& command : settings["ExecStartPre"]) {
            // Without this swap the commands would work on the machine's real state directory.
            std::string local = replace_all(command, STATE_DIR, state.path());
            EXPECT_EQ(e2e::shell(local, &output), 0) << local << ": " << output;
        }
    };
    // The state folder has no settings yet, so this run has to supply the installed defaults.
    run_start_commands();
    EXPECT_EQ(state.read("endpoint.ini"), read_text(prefix.path() + "/lib/etvn-endpoint/endpoint.ini"));
    // The operator's settings survive the next start.
    state.write("endpoint.ini", "ALLOW TCP 127.0.0.1\n; mine\n");
    run_start_commands();
    EXPECT_EQ(state.read("endpoint.ini"), "ALLOW TCP 127.0.0.1\n; mine\n");

    e2e::hub hub;
    e2e::netns ns(hub.name(), 1);
    // The whole ExecStart value is passed as a single element, with no splitting into arguments.
    e2e::process endpoint({settings["ExecStart"][0]}, {"ENDPOINT_HOME=" + state.path()}, ns.name());
    int connection = e2e::connect_in_netns(ns.name(), e2e::CONTROL_PORT, 10s);
    EXPECT_GE(connection, 0) << endpoint.err();
    // The connection only shows that the control port is being listened on; nothing is sent over
    // it.
    if (connection >= 0) ::close(connection);
    // The tool in bin finds the catalog beside the file its link names.
    int code = e2e::shell("env -u ENDPOINT_HOME ip netns exec " + ns.name() + " " + prefix.path() +
                              "/bin/endpointctl stop",
                          &output);
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find(e2e::catalog_text(MSG_STOP_SENT)), std::string::npos) << output;
    auto exit_code = endpoint.wait_exit(10s);
    // Guards the dereference below: no value means that the endpoint had not exited within the
    // wait.
    ASSERT_TRUE(exit_code.has_value()) << endpoint.err();
    EXPECT_EQ(*exit_code, 0);
}
