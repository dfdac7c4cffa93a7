// The test console's --json output, read just far enough for the tests: the
// steps, their number members, and the timing records and final reports of
// the reports step.
#pragma once
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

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

// One timing record: whole-test ms, bytes sent, bytes received,
// transactions, record ms.
struct timing {
    unsigned long long whole_ms, sent, received, transactions, ms;
};

inline std::vector<timing> timings_of(const std::string& reports) {
    std::vector<timing> out;
    std::string list = member_of(reports, "timings");
    size_t at = 1;
    while ((at = list.find('[', at)) != std::string::npos) {
        std::array<unsigned long long, 5> v{};
        const char* p = list.c_str() + at + 1;
        for (auto& x : v) {
            char* end = nullptr;
            x = std::strtoull(p, &end, 10);
            p = end + 1;
        }
        out.push_back({v[0], v[1], v[2], v[3], v[4]});
        ++at;
    }
    return out;
}

struct final_report {
    long long elapsed_ms, cpu, execute_type, cpu_average;
};

inline std::vector<final_report> finals_of(const std::string& reports) {
    std::vector<final_report> out;
    std::string list = member_of(reports, "finals");
    size_t at = 0;
    while ((at = list.find('{', at)) != std::string::npos) {
        std::string o = json_value_at(list, at);
        out.push_back({number_of(o, "elapsed_ms"), number_of(o, "cpu"), number_of(o, "execute_type"),
                       number_of(o, "cpu_average")});
        at += o.size();
    }
    return out;
}

// The objects of an array member, in order (each object's text).
inline std::vector<std::string> objects_of(const std::string& object, const std::string& key) {
    std::vector<std::string> out;
    const std::string list = member_of(object, key);
    size_t at = 1;
    while ((at = list.find('{', at)) != std::string::npos) {
        std::string o = json_value_at(list, at);
        if (o.empty()) break;
        out.push_back(o);
        at += o.size();
    }
    return out;
}

}  // namespace e2e
