// Every test program runs with a program directory of its own under /tmp, so
// the assertion records and logs that tests provoke never land in the build
// tree; the folder is removed when the program ends.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

class TestHomeEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (std::getenv("ENDPOINT_HOME") != nullptr) return;  // the caller chose one
        char pattern[] = "/tmp/etvn_testprog_XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        path_ = pattern;
        setenv("ENDPOINT_HOME", path_.c_str(), 1);
    }
    void TearDown() override {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        unsetenv("ENDPOINT_HOME");
    }

private:
    std::string path_;
};

[[maybe_unused]] ::testing::Environment* const g_test_home =
    ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment);

}  // namespace
