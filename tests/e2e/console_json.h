// The test console's --json output, read just far enough for the
// end-to-end tests: a step's object, and its number and value members.
#pragma once
#include <cstdlib>
#include <string>

namespace e2e {

// The text of the JSON value that starts at `at` ({...} or [...]), strings
// skipped whole so that brackets inside texts do not count.
inline std::string json_value_at(const std::string& text, size_t at) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = at; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '{' || c == '[') ++depth;
        else if ((c == '}' || c == ']') && --depth == 0) return text.substr(at, i - at + 1);
    }
    return "";
}

// The object of the named step, or "" when the run has none.
inline std::string step_of(const std::string& out, const std::string& name) {
    size_t at = out.find("{\"step\":\"" + name + "\"");
    return at == std::string::npos ? "" : json_value_at(out, at);
}

// A number member; -1 when absent.
inline long long number_of(const std::string& object, const std::string& key) {
    size_t at = object.find("\"" + key + "\":");
    if (at == std::string::npos) return -1;
    return std::strtoll(object.c_str() + at + key.size() + 3, nullptr, 10);
}

inline std::string member_of(const std::string& object, const std::string& key) {
    size_t at = object.find("\"" + key + "\":");
    return at == std::string::npos ? "" : json_value_at(object, at + key.size() + 3);
}

}  // namespace e2e
