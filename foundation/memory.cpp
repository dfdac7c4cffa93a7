// The common allocator and the plain pair, straight on the C heap: no pool, no
// header, no accounting. Every allocation site names itself to memory_alloc; the
// name is accepted for the callers' sake and not otherwise used.
#include "foundation/memory.h"

#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include "foundation/soft_assert.h"

static const char SRC_ID[] = "memory.cpp r1";

void* memory_alloc(std::size_t size, const char* source_id, u32 line) {
    SOFT_ASSERT(size != 0);
    return std::malloc(size);
}

void memory_free(void* memory) { std::free(memory); }

void* memory_alloc_plain(std::size_t size) { return std::malloc(size); }

void memory_free_plain(void* memory) { std::free(memory); }

// Each thread that meets contention gets an arena of its own (up to eight per
// core), and an arena other than the first keeps the free memory at its top
// resident for good, which no trim returns: after a thousand pairs had run and
// ended, 119 arenas held 15 MiB that nothing used. The pairs allocate at
// set-up and at the end, not per transaction, so four arenas are enough.
constexpr int HEAP_ARENAS = 4;

void memory_init() {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, HEAP_ARENAS);
#endif
}

void memory_release_unused() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void memory_stub_void() {}
int memory_stub_zero(int a, int b, int c) { return 0; }
int memory_stub_one() { return 1; }
