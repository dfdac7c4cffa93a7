// Test helper: sends assertion records to a fresh temporary folder for the
// life of the object and reads them back; removes the folder afterwards.
#pragma once
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include "foundation/myassert.h"

class assert_capture {
public:
    assert_capture() {
        char pattern[] = "/tmp/etvn_assert_XXXXXX";
        char* made = mkdtemp(pattern);
        dir_ = made ? made : "";
        myassert_set_directory(dir_.c_str());
    }
    ~assert_capture() {
        myassert_set_directory(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string& dir() const { return dir_; }
    std::string path() const { return dir_ + "/assert.err"; }
    std::string text() const {
        std::ifstream in(path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    int records() const { return count("====  "); }
    int count(const std::string& needle) const {
        std::string t = text();
        int n = 0;
        for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
        return n;
    }
    bool failed(const std::string& expression) const {
        return count("Failed assertion: " + expression + "\n") > 0;
    }

private:
    std::string dir_;
};
