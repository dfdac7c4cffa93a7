// The report pool: blocks of every size keep their contents apart, and the
// memory goes back as they are freed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/report_pool.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool OWN_MAPPINGS = false;  // the pool hands its blocks to the sanitizer's allocator
#else
constexpr bool OWN_MAPPINGS = true;
#endif

// Sizes around each block size and past the largest, with a pattern per block.
TEST(ReportPool, BlocksOfEverySizeKeepTheirContentsApart) {
    const std::size_t sizes[] = {1, 42, 48, 49, 112, 1000, 2032, 4081, 11020, 32752, 32753, 76020, 200000};
    std::vector<std::pair<u8*, std::size_t>> blocks;
    for (int round = 0; round < 3; ++round) {
        for (std::size_t size : sizes) {
            auto* b = static_cast<u8*>(report_pool_alloc(size));
            ASSERT_NE(b, nullptr) << size;
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 16, 0u) << size;
            std::memset(b, static_cast<int>(blocks.size() & 0xFF), size);
            blocks.push_back({b, size});
        }
    }
    EXPECT_GE(report_pool_bytes_in_use(), 3 * (1 + 42 + 48 + 49 + 112 + 1000 + 2032 + 4081 + 11020 + 32752 + 32753 + 76020 + 200000ull));
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto [b, size] = blocks[i];
        for (std::size_t j = 0; j < size; ++j)
            ASSERT_EQ(b[j], static_cast<u8>(i & 0xFF)) << "block " << i << " byte " << j;
    }
    for (auto& [b, size] : blocks) report_pool_free(b);
    EXPECT_EQ(report_pool_bytes_in_use(), 0u);
    report_pool_trim();
    EXPECT_EQ(report_pool_bytes_mapped(), 0u);
    EXPECT_EQ(report_pool_alloc(0), nullptr);
    report_pool_free(nullptr);
}

// A burst of small blocks from many threads, freed by other threads, leaves
// at most one kept slab per size, and none after a trim.
TEST(ReportPool, MemoryGoesBackWhenTheBurstIsFreed) {
    constexpr int threads = 8, per_thread = 20000;
    std::vector<std::vector<void*>> made(threads);
    std::vector<std::thread> makers;
    for (int t = 0; t < threads; ++t)
        makers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) made[t].push_back(report_pool_alloc(42 + (i % 3) * 600));
        });
    for (auto& m : makers) m.join();
    const u64 peak = report_pool_bytes_mapped();
    if (OWN_MAPPINGS) {
        EXPECT_GE(peak, u64{threads} * per_thread * 64);
    }
    std::vector<std::thread> freers;
    for (int t = 0; t < threads; ++t)
        freers.emplace_back([&, t] {
            for (void* b : made[(t + 1) % threads]) report_pool_free(b);
        });
    for (auto& f : freers) f.join();
    EXPECT_EQ(report_pool_bytes_in_use(), 0u);
    EXPECT_LE(report_pool_bytes_mapped(), 3u * 256 * 1024);
    report_pool_trim();
    EXPECT_EQ(report_pool_bytes_mapped(), 0u);
}

}  // namespace
