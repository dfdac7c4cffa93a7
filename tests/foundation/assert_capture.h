// Test helper: gives the test a program directory of its own (temp_home.h), so
// assertion records land in a fresh assert.err that the test can read back.
#pragma once
#include <fstream>
#include <sstream>
#include <string>
#include "temp_home.h"

class assert_capture {
public:
    const std::string& dir() const { return home_.path(); }
    std::string path() const { return dir() + "/assert.err"; }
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
    TempHome home_;
};
