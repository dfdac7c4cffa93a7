// A program directory of its own for one test: a fresh folder under /tmp that
// ENDPOINT_HOME names while the object lives, so files the code under test
// writes there (assert.err, key files) vanish with the test.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

class TempHome {
public:
    TempHome() {
        char pattern[] = "/tmp/etvn_test_XXXXXX";
        if (mkdtemp(pattern) != nullptr) path_ = pattern;
        if (const char* old = std::getenv("ENDPOINT_HOME")) {
            had_old_ = true;
            old_ = old;
        }
        if (!path_.empty()) setenv("ENDPOINT_HOME", path_.c_str(), 1);
    }
    ~TempHome() {
        if (had_old_) {
            setenv("ENDPOINT_HOME", old_.c_str(), 1);
        } else {
            unsetenv("ENDPOINT_HOME");
        }
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string old_;
    bool had_old_ = false;
};
