// Deterministic hostile inputs for the readers of outside bytes: every
// truncation of a valid input and seeded pseudo-random mutations of it. Each
// input is handed over in a heap block of exactly its own size, so a reader
// that steps one byte past what was received is caught by the sanitizer build.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/guarded.h"
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"
#include "foundation/status.h"

namespace mutate {

// A small fixed-seed generator (xorshift32), so every run feeds the same inputs
// and a failure can be replayed from its iteration number.
class rng {
public:
    explicit rng(u32 seed) : state_(seed != 0 ? seed : 0x9E3779B9u) {}
    u32 next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    u32 below(u32 n) { return n == 0 ? 0 : next() % n; }

private:
    u32 state_;
};

// An input in a block of exactly its size (a zero-length input still gets a
// distinct, unreadable address).
class exact_block {
public:
    explicit exact_block(const std::vector<u8>& bytes)
        : size_(static_cast<u32>(bytes.size())),
          data_(new u8[bytes.empty() ? 1 : bytes.size()]) {
        if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
    }
    const u8* data() const { return data_.get(); }
    u8* data() { return data_.get(); }
    u32 size() const { return size_; }

private:
    u32 size_;
    std::unique_ptr<u8[]> data_;
};

// Bytes that peers like to send: the edges of the length and count fields.
inline u8 interesting_byte(rng& r) {
    static const u8 table[] = {0x00, 0x01, 0x02, 0x03, 0x7F, 0x80, 0xFE, 0xFF};
    return table[r.below(sizeof table)];
}

// One mutation of valid: 1 to 4 byte changes (random value, an edge value or
// one flipped bit), sometimes a cut, an inserted run or a removed run.
inline std::vector<u8> mutation(const std::vector<u8>& valid, rng& r) {
    std::vector<u8> out = valid;
    u32 edits = 1 + r.below(4);
    for (u32 e = 0; e < edits; ++e) {
        u32 kind = r.below(10);
        if (out.empty()) kind = 7;
        u32 at = r.below(static_cast<u32>(out.size()));
        switch (kind) {
        case 0: case 1: case 2:
            out[at] = static_cast<u8>(r.next());
            break;
        case 3: case 4: case 5:
            out[at] = interesting_byte(r);
            break;
        case 6:
            out[at] ^= static_cast<u8>(1u << r.below(8));
            break;
        case 7: {  // insert a short run
            u32 n = 1 + r.below(4);
            std::vector<u8> run(n);
            for (u8& b : run) b = interesting_byte(r);
            out.insert(out.begin() + (out.empty() ? 0 : r.below(static_cast<u32>(out.size()) + 1)),
                       run.begin(), run.end());
            break;
        }
        case 8: {  // remove a short run
            u32 n = 1 + r.below(4);
            if (at + n > out.size()) n = static_cast<u32>(out.size()) - at;
            out.erase(out.begin() + at, out.begin() + at + n);
            break;
        }
        default:  // cut
            out.resize(at);
            break;
        }
    }
    return out;
}

// Calls fn(block, label) for every proper prefix of valid (lengths 0 to
// size - 1) and then for the whole input.
template <class F>
void each_truncation(const std::vector<u8>& valid, F&& fn) {
    for (size_t n = 0; n <= valid.size(); ++n) {
        exact_block block(std::vector<u8>(valid.begin(), valid.begin() + static_cast<long>(n)));
        SCOPED_TRACE("truncated to " + std::to_string(n) + " of " + std::to_string(valid.size()));
        fn(block);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// Calls fn(block) for iterations mutations of valid, drawn from seed.
template <class F>
void each_mutation(const std::vector<u8>& valid, u32 seed, u32 iterations, F&& fn) {
    rng r(seed);
    for (u32 i = 0; i < iterations; ++i) {
        exact_block block(mutation(valid, r));
        SCOPED_TRACE("mutation " + std::to_string(i) + " of seed " + std::to_string(seed));
        fn(block);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// What every refusal must hold: a failure code carries a filled status.
inline ::testing::AssertionResult consistent(tvn_rc rc, const status_desc* status) {
    if (rc == TVN_RC_OKAY) return ::testing::AssertionSuccess();
    if (status->return_code == TVN_RC_OKAY)
        return ::testing::AssertionFailure() << "failure " << rc << " with an empty status";
    if (status->primary.index == MSG_UNINITIALIZED)
        return ::testing::AssertionFailure() << "failure " << rc << " without a message";
    return ::testing::AssertionSuccess();
}

}  // namespace mutate
