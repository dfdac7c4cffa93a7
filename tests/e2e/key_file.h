// A key file of ten test keys, each of the length the cipher gives its index.
#pragma once
#include <cstdio>
#include <string>

namespace e2e {

inline std::string key_file_text() {
    const unsigned lengths[10] = {128, 56, 84, 67, 55, 99, 120, 45, 93, 84};
    std::string text = "# test keys\n";
    for (unsigned n = 0; n < 10; ++n) {
        for (unsigned i = 0; i < lengths[n]; ++i) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", (n * 31 + i * 7) & 0xFF);
            text += hex;
        }
        text += "\n";
    }
    return text;
}

}  // namespace e2e
