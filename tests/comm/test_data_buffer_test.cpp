#include <gtest/gtest.h>

#include <cstring>

#include "comm/test_data.h"

TEST(TestDataBuffer, RecordBufferIsWritableOverItsWholeSize) {
    // The sanitizer build catches a buffer shorter than asked for.
    void* b = test_data_alloc_buffer(5000);
    ASSERT_NE(b, nullptr);
    std::memset(b, 0xA5, 5000);
    test_data_free_buffer(b);
}
