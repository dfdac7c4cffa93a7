// A destination with guard bytes on both sides, for readers that write into a
// buffer the caller sizes: whatever a hostile input makes them do, nothing may
// land outside the size they were given. Shared by the robustness tests and
// the fuzz harnesses; no test framework here.
#pragma once
#include <cstddef>
#include <cstring>

#include "foundation/basic_types.h"

namespace mutate {

// intact() says nothing was written outside the size handed to the reader.
template <size_t N>
struct guarded {
    static constexpr u8 GUARD = 0xA5;
    static constexpr size_t SLACK = 16;
    u8 bytes[N + 2 * SLACK];
    guarded() { std::memset(bytes, GUARD, sizeof bytes); }
    u8* data() { return bytes + SLACK; }
    char* text() { return reinterpret_cast<char*>(bytes + SLACK); }
    static constexpr u32 size() { return static_cast<u32>(N); }
    bool intact() const {
        for (size_t i = 0; i < SLACK; ++i)
            if (bytes[i] != GUARD || bytes[SLACK + N + i] != GUARD) return false;
        return true;
    }
};

}  // namespace mutate
