// Presetup and setup of a pair across three namespaces: a console host, E1 and
// E2, each endpoint with its own program directory. The test console plays
// the console; its JSON output is what the tests read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "e2e/endpoint_fixture.h"
#include "e2e/key_file.h"
#include "foundation/message_numbers.h"

using namespace std::chrono_literals;

namespace {

// One endpoint of the pair: namespace, program directory, process.
struct pair_endpoint {
    pair_endpoint(const std::string& hub, int host, const std::string& ini, bool keys)
        : ns(hub, host) {
        home.copy_catalog();
        home.write("endpoint.ini", ini);
        if (keys) home.write("endpoint.key", e2e::key_file_text(), 0600);
        proc = std::make_unique<e2e::process>(e2e::endpoint_argv(),
                                              std::vector<std::string>{e2e::endpoint_home_env(home)}, ns.name());
    }
    bool listening() { return e2e::control_connection(e2e::connect_in_netns(ns.name(), 10115, 10s)).valid(); }
    // Waits until the audit file holds the text.
    bool audit_shows(const std::string& text, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (home.read("endpoint.aud").find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    e2e::netns ns;
    e2e::program_dir home;
    std::unique_ptr<e2e::process> proc;
};

struct pair_options {
    std::string e1_ini;  // admits the console host unless given
    std::string e2_ini;
    bool encryption = false;
    bool console_on_e2 = false;  // the console runs on E2's host
};

class PairTest : public ::testing::Test {
protected:
    void start(const pair_options& o = {}) {
        console_ = std::make_unique<e2e::netns>(hub_.name(), 1);
        console_on_e2_ = o.console_on_e2;
        std::string console_address = o.console_on_e2 ? "10.77.1.3" : console_->address();
        std::string common = "SECURITY_AUDITING FULL\nTRACE YES\n";
        if (o.encryption) common += "ENCRYPTION YES\n";
        std::string admit = "ALLOW TCP " + console_address + "\n";
        e1_ = std::make_unique<pair_endpoint>(hub_.name(), 2, common + (o.e1_ini.empty() ? admit : o.e1_ini),
                                              o.encryption);
        e2_ = std::make_unique<pair_endpoint>(hub_.name(), 3, common + (o.e2_ini.empty() ? admit : o.e2_ini),
                                              o.encryption);
        ASSERT_TRUE(e1_->listening()) << e1_->proc->err();
        ASSERT_TRUE(e2_->listening()) << e2_->proc->err();
    }
    // Runs the test console on the console host (or on E2's) and returns its JSON.
    std::string console(const std::string& arguments, int* exit_code = nullptr) {
        const std::string& ns = console_on_e2_ ? e2_->ns.name() : console_->name();
        std::string e2_address = console_on_e2_ ? "127.0.0.1" : e2_->ns.address();
        std::string output;
        int rc = e2e::shell("ENDPOINT_HOME='" + e1_->home.path() + "' ip netns exec " + ns + " " + e2e::tools_dir() +
                                "/testconsole --e1 " + e1_->ns.address() + " --e2 " + e2_address +
                                " --timeout 20 --json " + arguments + " 2>&1",
                            &output);
        if (exit_code) *exit_code = rc;
        return output;
    }
    e2e::hub hub_;
    std::unique_ptr<e2e::netns> console_;
    std::unique_ptr<pair_endpoint> e1_, e2_;
    bool console_on_e2_ = false;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST_F(PairTest, PresetupReturnsBothAnswersAndConfigurations) {
    E2E_REQUIRE_ROOT();
    start();
    int rc = -1;
    std::string out = console("presetup", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_TRUE(has(out, "\"ok\":true")) << out;
    EXPECT_TRUE(has(out, "\"run_name\":\"VORTELIA.MAGIC_ID.0.")) << out;
    EXPECT_TRUE(has(out, "\"e1_version\":69")) << out;
    EXPECT_TRUE(has(out, "\"e2_version\":69")) << out;
    // E2 saw E1's connection come from E1's own address.
    EXPECT_TRUE(has(out, "\"e1_address_at_e2\":\"" + e1_->ns.address() + "\"")) << out;
    EXPECT_TRUE(has(out, "\"e2_program\":\"6.30 build 078\"")) << out;
    EXPECT_TRUE(has(out, "\"e1_program\":\"6.30 build 078\"")) << out;
    // A second presetup names a second run.
    EXPECT_TRUE(has(console("presetup"), "\"run_name\":\"VORTELIA.MAGIC_ID.1."));
}

TEST_F(PairTest, LoopbackPartnerMeansTheConsolesAddress) {
    E2E_REQUIRE_ROOT();
    pair_options o;
    o.console_on_e2 = true;
    start(o);
    std::string out = console("presetup");
    EXPECT_TRUE(has(out, "\"ok\":true")) << out;
    EXPECT_TRUE(has(out, "\"e1_address_at_e2\":\"" + e1_->ns.address() + "\"")) << out;
    out = console("--reports 0 run");
    EXPECT_TRUE(has(out, "\"ok\":true")) << out;
    EXPECT_TRUE(e2_->audit_shows(" end E2 ", 20s)) << e2_->home.read("endpoint.aud");
}

TEST_F(PairTest, SetupAndStartRunBothScripts) {
    E2E_REQUIRE_ROOT();
    start();
    e1_->home.write("e1.txt", "CONNECT\nSEND 1000 1000 1\nDISCONNECT\nEND\n");
    e2_->home.write("e2.txt", "ACCEPT\nRECEIVE 1000 0\nEND\n");
    int rc = -1;
    std::string out = console("--reports 0 --e1-script " + e1_->home.path() + "/e1.txt --e2-script " +
                                  e2_->home.path() + "/e2.txt run",
                              &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_TRUE(has(out, "{\"step\":\"start\",\"reply\":\"REPLY_OK\"}")) << out;
    EXPECT_TRUE(has(out, "\"e2_run_name\":\"VORTELIA.MAGIC_ID.")) << out;
    // Each interpreter ran its script to the end without a failure, E1
    // against E2's address and E2 against E1's.
    EXPECT_TRUE(e1_->audit_shows("Out of test loop, rc=0, opcode=255", 20s)) << e1_->home.read("endpoint.aud");
    EXPECT_TRUE(e2_->audit_shows("Out of test loop, rc=0, opcode=255", 20s)) << e2_->home.read("endpoint.aud");
    EXPECT_TRUE(has(e1_->home.read("endpoint.aud"), "execute_type=1 local_addr=, local_port=, partner_addr=" +
                                                        e2_->ns.address()));
    EXPECT_TRUE(has(e2_->home.read("endpoint.aud"), "partner_addr=" + e1_->ns.address()));
    // Admitted, run and released on each side.
    EXPECT_TRUE(e1_->audit_shows(" end E1 TCP " + console_->address(), 20s)) << e1_->home.read("endpoint.aud");
    EXPECT_TRUE(e2_->audit_shows(" end E2 TCP " + console_->address(), 20s)) << e2_->home.read("endpoint.aud");
    EXPECT_TRUE(has(e1_->home.read("endpoint.aud"), " setup E1 TCP " + console_->address() + " allowed"));
    EXPECT_TRUE(has(e2_->home.read("endpoint.aud"), " setup E2 TCP " + console_->address() + " allowed"));
}

TEST_F(PairTest, DefaultRunDeliversBothFinalReports) {
    E2E_REQUIRE_ROOT();
    start();
    int rc = -1;
    std::string out = console("--report-port 0 run", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_TRUE(has(out, "\"final_reports\":2,\"error_reports\":0")) << out;
}

TEST_F(PairTest, StopAfterSetupReleasesBothEndpoints) {
    E2E_REQUIRE_ROOT();
    start();
    std::string out = console("--stop-after-setup run");
    EXPECT_TRUE(has(out, "\"ok\":true")) << out;
    EXPECT_TRUE(has(out, "{\"step\":\"stop\"")) << out;
    // E2 waited on its test port for a pair that never starts; E1 lets it go.
    EXPECT_TRUE(e2_->audit_shows(" end E2 ", 20s)) << e2_->home.read("endpoint.aud");
    EXPECT_TRUE(e1_->audit_shows(" end E1 ", 20s)) << e1_->home.read("endpoint.aud");
}

TEST_F(PairTest, RefusedConsoleGetsItsMessage) {
    E2E_REQUIRE_ROOT();
    struct refusal {
        const char* name;
        std::string e1_ini, e2_ini;
        const char* command;
        unsigned message;
    };
    const refusal cases[] = {
        {"E1 admits another console", "ALLOW TCP 10.9.9.9\n", "", "presetup", MSG_CONSOLE_NOT_ALLOWED},
        {"E1 admits no console", "; nothing\n", "", "presetup", MSG_NO_CONSOLE_ALLOWED},
        // E2 checks the console that E1 reports, at setup.
        {"E2 admits another console", "", "ALLOW TCP 10.9.9.9\n", "--reports 0 run", MSG_CONSOLE_NOT_ALLOWED},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.name);
        e1_.reset();
        e2_.reset();
        console_.reset();
        pair_options o;
        o.e1_ini = c.e1_ini;
        o.e2_ini = c.e2_ini;
        start(o);
        int rc = -1;
        std::string out = console(c.command, &rc);
        EXPECT_EQ(rc, 1) << out;
        EXPECT_TRUE(has(out, "\"return_code\":18,")) << out;
        EXPECT_TRUE(has(out, "\"message\":" + std::to_string(c.message) + ",")) << out;
        EXPECT_TRUE(has(out, "\"" + console_->address() + "\"")) << out;  // the refused address
        pair_endpoint& refuser = c.e2_ini.empty() ? *e1_ : *e2_;
        EXPECT_TRUE(refuser.audit_shows(" refused", 5s)) << refuser.home.read("endpoint.aud");
    }
}

TEST_F(PairTest, EncryptedSetupRunsWithTheKeyFile) {
    E2E_REQUIRE_ROOT();
    pair_options o;
    o.encryption = true;
    start(o);
    int rc = -1;
    std::string out = console("--reports 0 --encrypt 3 --key-file " + e1_->home.path() + "/endpoint.key run", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_TRUE(has(out, "{\"step\":\"start\",\"reply\":\"REPLY_OK\"}")) << out;
    EXPECT_TRUE(e2_->audit_shows(" end E2 ", 20s)) << e2_->home.read("endpoint.aud");
}
