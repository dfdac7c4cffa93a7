// Start-up of a real endpoint process: the built catalog loads and the process
// stays up until it is stopped; a wrong or missing catalog ends it with code 1.
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/harness.h"

using namespace std::chrono_literals;

namespace {

// Compiles a catalog source with the project's catalog compiler into dir/etvn.msg.
void compile_catalog(const e2e::program_dir& dir, const std::string& source) {
    dir.write("catalog.txt", source);
    std::string output;
    int rc = e2e::shell(e2e::tools_dir() + "/msgcomp '" + dir.path() + "/catalog.txt' '" +
                            dir.path() + "/etvn.msg'",
                        &output);
    ASSERT_EQ(rc, 0) << output;
}

}  // namespace

TEST(EndpointStartup, LoadsTheBuiltCatalogAndStaysUpUntilInterrupted) {
    e2e::program_dir home;
    home.copy_catalog();
    e2e::process endpoint(e2e::endpoint_argv(), {e2e::endpoint_home_env(home)});
    ASSERT_TRUE(endpoint.wait_for_output("Version: 6.30 (Build 078)", 5s)) << endpoint.err();
    EXPECT_FALSE(endpoint.wait_exit(500ms).has_value()) << endpoint.err();
    endpoint.signal(SIGINT);
    auto code = endpoint.wait_exit(5s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(endpoint.err(), "");
}

TEST(EndpointStartup, SigtermEndsTheProcessWithCodeZero) {
    e2e::program_dir home;
    home.copy_catalog();
    e2e::process endpoint(e2e::endpoint_argv(), {e2e::endpoint_home_env(home)});
    ASSERT_TRUE(endpoint.wait_for_output("Version:", 5s));
    endpoint.signal(SIGTERM);
    auto code = endpoint.wait_exit(5s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
}

TEST(EndpointStartup, CatalogOfAnotherBuildEndsStartupWithCodeOne) {
    e2e::program_dir home;
    compile_catalog(home, "4 0 077\n5 1 Catalog version %1 does not match program build %2.\n");
    e2e::process endpoint(e2e::endpoint_argv(), {e2e::endpoint_home_env(home)});
    auto code = endpoint.wait_exit(5s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    EXPECT_NE(endpoint.err().find("TVN0002E: Message file ETVN.MSG not found."), std::string::npos)
        << endpoint.err();
}

TEST(EndpointStartup, MissingCatalogEndsStartupWithCodeOne) {
    e2e::program_dir home;
    e2e::process endpoint(e2e::endpoint_argv(), {e2e::endpoint_home_env(home)});
    auto code = endpoint.wait_exit(5s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    EXPECT_NE(endpoint.err().find("ERROR: load of message file (etvn.msg) failed."),
              std::string::npos)
        << endpoint.err();
}
