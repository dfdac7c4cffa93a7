// The front door's install step, as a user who is not root meets it: every
// command that builds says which packages are missing and the one line that
// installs them, and stops before it builds or installs anything. The
// machine's package database, apt-get, cmake and id are stood in for by
// scripts that record their calls, so nothing is installed or built.
#include <gtest/gtest.h>

#include <string>

#include "e2e/harness.h"

namespace {

// A folder of stand-in commands put first on PATH: dpkg-query reports every
// package installed but those named in MISSING; id says uid 1000; apt-get and
// cmake only note that they were called.
struct stand_ins {
    e2e::program_dir dir;
    stand_ins() {
        dir.write("dpkg-query",
                  "#!/bin/sh\n"
                  "for name; do :; done\n"  // the package: the last argument
                  "for p in $MISSING; do [ \"$p\" = \"$name\" ] && exit 1; done\n"
                  "printf 'install ok installed'\n",
                  0755);
        dir.write("id", "#!/bin/sh\necho 1000\n", 0755);
        dir.write("apt-get", "#!/bin/sh\necho apt-get >>\"$CALLS\"\n", 0755);
        dir.write("cmake", "#!/bin/sh\necho cmake >>\"$CALLS\"\n", 0755);
    }
    int run(const std::string& command, const std::string& missing, std::string* output) const {
        // Build folders that hold nothing: should a command go past the
        // install step after all, it has no endpoint to start.
        return e2e::shell("cd '" ETVN_SOURCE_DIR "' && PATH='" + dir.path() + "':\"$PATH\" MISSING='" + missing +
                              "' CALLS='" + dir.path() + "/calls' BUILD='" + dir.path() + "/b' ASAN_BUILD='" +
                              dir.path() + "/a' " + command,
                          output);
    }
    std::string calls() const { return dir.read("calls"); }
};

}  // namespace

TEST(FrontDoor, WithoutRootEveryCommandNamesTheMissingPackagesAndStops) {
    struct row {
        const char* command;
        const char* missing;
        const char* line;  // what it asks root to run
    } rows[] = {
        {".ci/install build", "cmake g++",
         "apt-get update && apt-get install -y --no-install-recommends cmake g++"},
        {".ci/install", "dante-server", "apt-get install -y --no-install-recommends dante-server"},
        {"./run.sh", "ninja-build", "apt-get install -y --no-install-recommends ninja-build"},
        {"./test.sh", "iperf3", "apt-get install -y --no-install-recommends iperf3"},
        {".ci/run", "libgtest-dev", "apt-get install -y --no-install-recommends libgtest-dev"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.command);
        stand_ins commands;
        std::string output;
        EXPECT_EQ(commands.run(r.command, r.missing, &output), 1) << output;
        EXPECT_NE(output.find(r.line), std::string::npos) << output;
        EXPECT_EQ(commands.calls(), "") << "installed or built although it should have stopped";
    }
}

TEST(FrontDoor, NothingMissingMeansNothingToSayOrInstall) {
    stand_ins commands;
    std::string output;
    EXPECT_EQ(commands.run(".ci/install test", "", &output), 0) << output;
    EXPECT_EQ(output, "");
    EXPECT_EQ(commands.calls(), "");
}
