// Communication buffers on the plain allocator.
#include "comm/commbuff.h"

#include "foundation/mem.h"
#include "foundation/myassert.h"

static const char SRC_ID[] = "commbuff.cpp r1";

void* commmem_alloc(u32 size) {
    u32 requested_size = size;
    // A size of 0 is caught before the allocator sees it.
    MYASSERT(requested_size > 0);
    return mem_alloc_plain(requested_size);
}

void commmem_free(void* buffer) {
    void* buffer_to_free = buffer;
    MYASSERT(buffer_to_free != nullptr);
    // MYASSERT reports the null pointer; this test keeps it from the allocator if execution
    // continues past the assertion.
    if (buffer_to_free) {
        mem_free_plain(buffer_to_free);
    }
}
