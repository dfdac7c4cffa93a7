// The common allocator and the plain pair, straight on the C heap: no pool, no
// header, no accounting. Every allocation site names itself to memory_alloc; the
// name is accepted for the callers' sake and not otherwise used.
#include "foundation/memory.h"

#include <cstdlib>
#include "foundation/soft_assert.h"

static const char SRC_ID[] = "memory.cpp r1";

void* memory_alloc(std::size_t size, const char* source_id, u32 line) {
    SOFT_ASSERT(size != 0);
    return std::malloc(size);
}

void memory_free(void* memory) { std::free(memory); }

void* memory_alloc_plain(std::size_t size) { return std::malloc(size); }

void memory_free_plain(void* memory) { std::free(memory); }

void memory_stub_void() {}
int memory_stub_zero(int a, int b, int c) { return 0; }
int memory_stub_one() { return 1; }
