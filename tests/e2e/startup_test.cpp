// Start-up and shutdown of real endpoint processes, each in a network namespace
// and program directory of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <thread>

#include "e2e/endpoint_fixture.h"
#include "foundation/message_catalog.h"
#include "foundation/message_format.h"
#include "foundation/message_numbers.h"
#include "foundation/process_info.h"

using namespace std::chrono_literals;

namespace {

// Compiles a catalog source with the project's catalog compiler into dir/etvn.msg.
void compile_catalog(const e2e::program_dir& dir, const std::string& source) {
    dir.write("catalog.txt", source);
    std::string output;
    // Both paths stand in single quotes, so the shell keeps each as one argument even if the
    // directory name holds a space.
    int rc = e2e::shell(e2e::tools_dir() + "/msgcomp '" + dir.path() + "/catalog.txt' '" + dir.path() +
                            "/etvn.msg'",
                        &output);
    // ASSERT_EQ returns from this helper alone. After a failed compile the calling test goes on,
    // with the failure recorded and the compiler's output shown.
    ASSERT_EQ(rc, 0) << output;
}

// Waits up to ten seconds for p to end, then compares its exit code. An empty result means the
// process still runs, and the helper returns there because there is no code to compare. It returns
// void because the ASSERT macros need that.
void expect_exit(e2e::process& p, int code) {
    auto result = p.wait_exit(10s);
    ASSERT_TRUE(result.has_value()) << "still running; stderr: " << p.err();
    EXPECT_EQ(*result, code) << p.err();
}

}  // namespace

TEST(EndpointStartup, CompletesAndTheListenerAccepts) {
    E2E_REQUIRE_ROOT();
    e2e::endpoint_instance endpoint;
    ASSERT_TRUE(endpoint.proc().wait_for_output("Version: 6.30 (Build 078)", 5s)) << endpoint.proc().err();
    EXPECT_TRUE(endpoint.connect()->valid()) << endpoint.proc().err();
    // An empty result is the wanted one here: the process must outlive its first connection by 200
    // ms.
    EXPECT_FALSE(endpoint.proc().wait_exit(200ms).has_value());
    // Checked last, so that anything written during the connection or the wait counts too.
    EXPECT_EQ(endpoint.proc().err(), "");
}

TEST(EndpointStartup, SignalsEndTheProcessWithCodeZero) {
    E2E_REQUIRE_ROOT();
    // Each signal gets an endpoint of its own, as the first one ends its process.
    for (int sig : {SIGINT, SIGTERM}) {
        e2e::endpoint_instance endpoint;
        // The connection proves that start-up is over, so the signal meets a running endpoint and
        // not one still setting itself up.
        ASSERT_TRUE(endpoint.connect()->valid());
        endpoint.proc().signal(sig);
        expect_exit(endpoint.proc(), 0);
    }
}

TEST(EndpointStartup, SecondCopyInTheSameNamespaceWritesMessage183WrappedAndExitsOne) {
    E2E_REQUIRE_ROOT();
    e2e::endpoint_instance endpoint;
    ASSERT_TRUE(endpoint.connect()->valid());
    // The second process shares both the home directory and the namespace of the first.
    e2e::process second(e2e::endpoint_argv(), {e2e::endpoint_home_env(endpoint.home())}, endpoint.ns());
    // Waiting for the exit first means that stderr is read when the process can write no more.
    expect_exit(second, 1);

    std::string err = second.err();
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err[0], '\n');
    // The leading line break, checked above, is dropped here. Otherwise getline would give an
    // empty first line and raise count by one.
    std::istringstream lines(err.substr(1));
    std::string line, joined;
    int count = 0;
    // Undoes the wrapping: each non-empty line is added after a single blank, so "aaa" and "bbb"
    // become "aaa bbb". The comparison with the catalog text then does not depend on where the
    // lines were broken. Empty lines are counted but add nothing to joined.
    while (std::getline(lines, line)) {
        EXPECT_LE(line.size(), 72u) << line;
        if (!line.empty()) joined += (joined.empty() ? "" : " ") + line;
        ++count;
    }
    EXPECT_GT(count, 1) << "a text this long is wrapped";
    // The text is used without its trailing line breaks, because getline has already removed them
    // from the side it is compared with.
    std::string expected = e2e::catalog_text(MSG_ALREADY_RUNNING);
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(joined, expected);
    // The first copy is not disturbed.
    EXPECT_TRUE(endpoint.connect()->valid());
}

// The counterpart of the second-copy test: both endpoints are up before either is asked for a
// connection, so a clash between them would show in one of the two checks.
TEST(EndpointStartup, CopiesInDifferentNamespacesRunSideBySide) {
    E2E_REQUIRE_ROOT();
    e2e::endpoint_instance first;
    e2e::endpoint_instance second;
    EXPECT_TRUE(first.connect()->valid()) << first.proc().err();
    EXPECT_TRUE(second.connect()->valid()) << second.proc().err();
}

TEST(EndpointStartup, MissingOrBrokenSettingsFileDoesNotStopStartup) {
    E2E_REQUIRE_ROOT();
    // nullopt stands for no file at all, the other two for files with unusable content. In the
    // last one the blank after \xff matters: it ends the hex escape, which would otherwise take in
    // any hex digit that followed.
    const std::optional<std::string> files[] = {
        std::nullopt,
        std::string("this is not a keyword of the settings file\r\n"),
        std::string("\x01\x02\xff garbage\n;\n=\n"),
    };
    for (const auto& ini : files) {
        e2e::endpoint_instance endpoint(ini);
        // Connecting comes before the look at stderr, so the settings have been dealt with by the
        // time the complaint is searched for.
        EXPECT_TRUE(endpoint.connect()->valid()) << endpoint.proc().err();
        EXPECT_FALSE(endpoint.proc().wait_exit(100ms).has_value());
        // The operator is told what is wrong with the file.
        EXPECT_NE(endpoint.proc().err().find("endpoint.ini"), std::string::npos) << endpoint.proc().err();
    }
}

TEST(EndpointStartup, ListenerRetriesWhileThePortIsTakenAndSaysSoOnce) {
    E2E_REQUIRE_ROOT();
    // Created but not started, because the port has to be taken inside the namespace before the
    // endpoint first tries to listen on it.
    e2e::endpoint_instance endpoint(e2e::staged_settings(), /*started=*/false);
    int taken = e2e::listen_in_netns(endpoint.ns(), e2e::CONTROL_PORT);
    ASSERT_GE(taken, 0);
    endpoint.start();
    // Polls for the first output instead of sleeping a fixed time. The loop also ends after five
    // seconds with nothing written, and then the search for the text below fails.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (endpoint.proc().err().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // This copy is compared with the whole of stderr at the end. Equal texts prove that the later
    // attempts added nothing.
    std::string first = endpoint.proc().err();
    EXPECT_NE(first.find("10115"), std::string::npos) << first;
    // A wait of zero only asks for the present state: the failed attempt must not have ended the
    // process.
    EXPECT_FALSE(endpoint.proc().wait_exit(0ms).has_value());
    // Closing the test's own socket frees the port. The connection below may take 15 seconds,
    // which leaves room for a full pause between attempts.
    close(taken);
    // The next attempt, at most ten seconds later, gets the port.
    EXPECT_TRUE(endpoint.connect(15s)->valid()) << endpoint.proc().err();
    EXPECT_EQ(endpoint.proc().err(), first) << "one line per series of failures";
}

TEST(EndpointStartup, CatalogOfAnotherBuildEndsStartupWithCodeOne) {
    E2E_REQUIRE_ROOT();
    // Locals are destroyed in reverse order: the process goes first, then its directory and
    // namespace, and the hub last. Keep the declarations in this order.
    e2e::hub hub;
    e2e::netns ns(hub.name(), 1);
    e2e::program_dir home;
    // The source carries 077, while the endpoint reports Build 078 in its version line. The text
    // expected below is the one for a catalog not found, not the mismatch text defined here.
    compile_catalog(home, "4 0 077\n5 1 Catalog version %1 does not match program build %2.\n");
    e2e::process endpoint(e2e::endpoint_argv(), {e2e::endpoint_home_env(home)}, ns.name());
    expect_exit(endpoint, 1);
    EXPECT_NE(endpoint.err().find("TVN0002E: Message file ETVN.MSG not found."), std::string::npos)
        << endpoint.err();
}

TEST(EndpointStartup, MissingCatalogEndsStartupWithCodeOne) {
    E2E_REQUIRE_ROOT();
    e2e::hub hub;
    e2e::netns ns(hub.name(), 1);
    // The directory is left without a catalog. The text expected is a different one from that for
    // a catalog of another build, so the two cases can be told apart.
    e2e::program_dir home;
    e2e::process endpoint(e2e::endpoint_argv(), {e2e::endpoint_home_env(home)}, ns.name());
    expect_exit(endpoint, 1);
    EXPECT_NE(endpoint.err().find("ERROR: load of message file (etvn.msg) failed."), std::string::npos)
        << endpoint.err();
}

TEST(EndpointControl, StopTearsDownAndTheEndpointExitsZero) {
    E2E_REQUIRE_ROOT();
    e2e::endpoint_instance endpoint;
    // Without this wait the tool could run before the endpoint is ready and report that it found
    // none.
    ASSERT_TRUE(endpoint.connect()->valid());
    std::string output;
    EXPECT_EQ(endpoint.control("stop", &output), 0);  // it reached a running endpoint
    std::string expected = e2e::catalog_text(MSG_STOP_SENT);
    EXPECT_NE(output.find(expected), std::string::npos) << output;
    // A requested stop ends with the same code as SIGINT and SIGTERM do.
    expect_exit(endpoint.proc(), 0);
}

TEST(EndpointControl, StopWithoutARunningEndpointSaysSoAndExitsOne) {
    E2E_REQUIRE_ROOT();
    e2e::hub hub;
    e2e::netns ns(hub.name(), 1);
    e2e::program_dir home;
    // The tool needs the catalog for its own texts. With it in place, the code 1 below comes from
    // the absent endpoint and not from a failed load.
    home.copy_catalog();
    std::string output;
    // The variable is set in front of "ip", and the tool inherits it through "ip netns exec".
    int code = e2e::shell("ENDPOINT_HOME='" + home.path() + "' ip netns exec " + ns.name() + " " +
                              e2e::tools_dir() + "/endpointctl stop",
                          &output);
    EXPECT_EQ(code, 1);
    EXPECT_NE(output.find(e2e::catalog_text(MSG_STOP_NOT_SENT)), std::string::npos) << output;
}

TEST(EndpointControl, WithoutARunningEndpointEveryRequestSaysSoAndExitsOne) {
    E2E_REQUIRE_ROOT();
    e2e::hub hub;
    e2e::netns ns(hub.name(), 1);
    e2e::program_dir home;
    home.copy_catalog();
    // Each row is put together as environment, "ip netns exec", tool. The first field can
    // therefore be an assignment or an "env -u" call, which removes a value inherited from the
    // shell that runs the tests.
    struct row {
        const char* what;
        std::string environment;  // how the tool finds the catalog
        std::string tool;
        std::string expected;
    } rows[] = {
        {"debug", "ENDPOINT_HOME='" + home.path() + "'", e2e::tools_dir() + "/endpointctl debug",
         "No running endpoint was found to ask for a debug dump."},
        // The staged tool finds the catalog beside itself, with no ENDPOINT_HOME.
        {"stop, staged", "env -u ENDPOINT_HOME", e2e::stage_dir() + "/endpointctl stop",
         e2e::catalog_text(MSG_STOP_NOT_SENT)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string output;
        EXPECT_EQ(e2e::shell(r.environment + " ip netns exec " + ns.name() + " " + r.tool, &output), 1);
        EXPECT_NE(output.find(r.expected), std::string::npos) << output;
        // The debug text says "was found", so this search does not hit it by mistake.
        EXPECT_EQ(output.find("not found"), std::string::npos) << output;  // no "Message not found"
    }
}

TEST(EndpointControl, DebugLeavesTheEndpointRunningAndUnknownCommandsShowUsage) {
    E2E_REQUIRE_ROOT();
    e2e::endpoint_instance endpoint;
    ASSERT_TRUE(endpoint.connect()->valid());
    std::string said;
    // The code is 0 because the request reached an endpoint, even though no dump results.
    EXPECT_EQ(endpoint.control("debug", &said), 0);  // it runs, though without tracing it keeps no dump
    EXPECT_NE(said.find("tracing is off"), std::string::npos) << said;
    EXPECT_FALSE(endpoint.proc().wait_exit(300ms).has_value());
    EXPECT_TRUE(endpoint.connect()->valid());
    std::string output;
    // Code 2 marks a wrong command line, as against 1 for no running endpoint.
    EXPECT_EQ(endpoint.control("restart", &output), 2);
    EXPECT_NE(output.find("usage"), std::string::npos) << output;
    EXPECT_FALSE(endpoint.proc().wait_exit(100ms).has_value());
}

TEST(EndpointControl, WithTracingOnDebugDumpAndCommandsAreTraced) {
    E2E_REQUIRE_ROOT();
    // TRACE stands on a line of its own only if the staged settings end with a line break.
    e2e::endpoint_instance endpoint(e2e::staged_settings() + "TRACE YES\n");
    {
        auto connection = endpoint.connect();
        ASSERT_TRUE(connection->valid());
        // A record without a payload: the two-byte length 3, which counts itself, and then command
        // code 3.
        const e2e::bytes refused = {0, 3, 3};
        ASSERT_TRUE(connection->send_bytes(refused));
        // Reading until the close lets the endpoint finish with this command before the next step.
        connection->read_to_close(5s);
    }
    {
        // Forwarded reports come often; they are never traced.
        auto connection = endpoint.connect();
        ASSERT_TRUE(connection->valid());
        const e2e::bytes forward = {0, 3, 38};
        ASSERT_TRUE(connection->send_bytes(forward));
        connection->read_to_close(5s);
    }
    std::string said;
    EXPECT_EQ(endpoint.control("debug", &said), 0);
    EXPECT_NE(said.find("asked for its debug dump"), std::string::npos) << said;
    const char* expected[] = {"Enter processing command:3", "Exit processing command:3",
                              "Endpoint debug called, dumping calltree info..."};
    std::string audit;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // The audit file is written by another process and may lag behind the tool's answer, so it is
    // read again every 20 ms until all three texts are there. The time is checked after a read, so
    // the file is read at least once.
    for (;;) {
        audit = endpoint.home().read("endpoint.aud");
        bool all = true;
        for (const char* text : expected) all = all && audit.find(text) != std::string::npos;
        if (all || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(20ms);
    }
    // Checks each text singly, so that a failure names the one that is missing.
    for (const char* text : expected) EXPECT_NE(audit.find(text), std::string::npos) << text << "\n" << audit;
    // "command:3" is also the start of "command:38", so this check also rules out that the matches
    // above came from the forwarded report.
    EXPECT_EQ(audit.find("processing command:38"), std::string::npos) << audit;
}
