#include <gtest/gtest.h>

#include <cstring>

#include "comm/commbuff.h"

TEST(CommBuffers, RecordBufferIsWritableOverItsWholeSize) {
    // The sanitizer build catches a buffer shorter than asked for.
    void* b = commmem_alloc(5000);
    ASSERT_NE(b, nullptr);
    std::memset(b, 0xA5, 5000);
    commmem_free(b);
}
