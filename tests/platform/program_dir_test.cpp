/*
 * Checks how the program directory is chosen: a table feeds explicit paths to the rule, then the
 * getter runs against the real executable path and a changing ENDPOINT_HOME, restored at the end.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include "platform/program_dir.h"

namespace {

TEST(ProgramDirectory, RuleForExecutablePathAndHome) {
    const struct {
        const char* exe;
        const char* home;
        const char* expected;
    } cases[] = {
        {"/opt/etvn/endpoint", nullptr, "/opt/etvn"},
        {"/opt/endpoint", nullptr, "/opt"},  // a folder directly below the root
        {"/endpoint", nullptr, ""},          // the root: joining with '/' still works
        {"endpoint", nullptr, "endpoint"},   // no folder at all: the name itself
        {"/opt/etvn/endpoint", "", "/opt/etvn"},  // an empty home counts as unset
        {"/opt/etvn/endpoint", "/srv/etvn", "/srv/etvn"},
        {"/opt/etvn/endpoint", "/srv/etvn//", "/srv/etvn"},
    };
    for (const auto& c : cases) {
        // A null home needs its own text, since appending a null pointer to a std::string is
        // undefined.
        SCOPED_TRACE(std::string(c.exe) + " / " + (c.home ? c.home : "(unset)"));
        EXPECT_EQ(program_dir_compute(c.exe, c.home), c.expected);
    }
}

TEST(ProgramDirectory, FollowsEndpointHomeAndKeepsEarlierTextsValid) {
    const char* saved = std::getenv("ENDPOINT_HOME");
    // Copied because the setenv and unsetenv calls below may invalidate the text getenv returned.
    std::string saved_copy = saved ? saved : "";

    char exe[4096] = {};
    // readlink adds no terminator; the byte held back stays zero from the initializer and ends the
    // text.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    std::string exe_dir(exe);
    exe_dir.resize(exe_dir.rfind('/'));

    unsetenv("ENDPOINT_HOME");
    EXPECT_EQ(std::string(program_dir_get()), exe_dir);

    setenv("ENDPOINT_HOME", "/tmp/etvn-progdir-a/", 1);
    const char* first = program_dir_get();
    EXPECT_STREQ(first, "/tmp/etvn-progdir-a");
    setenv("ENDPOINT_HOME", "/tmp/etvn-progdir-b", 1);
    EXPECT_STREQ(program_dir_get(), "/tmp/etvn-progdir-b");
    EXPECT_STREQ(first, "/tmp/etvn-progdir-a");  // a text once handed out never changes

    // The old pointer is only tested for null here, which keeps unset apart from set but empty.
    if (saved) setenv("ENDPOINT_HOME", saved_copy.c_str(), 1);
    else unsetenv("ENDPOINT_HOME");
}

}  // namespace
