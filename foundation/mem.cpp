// The common allocator and the plain pair, straight on the C heap: no pool, no
// header, no accounting. Every allocation site names itself to mem_alloc; the
// name is accepted for the callers' sake and not otherwise used.
#include "foundation/mem.h"

#include <cstdlib>
#include "foundation/myassert.h"

static const char SRC_ID[] = "mem.cpp r1";

void* mem_alloc(std::size_t size, const char* source_id, u32 line) {
    MYASSERT(size != 0);
    return std::malloc(size);
}

void mem_free(void* memory) { std::free(memory); }

void* mem_alloc_plain(std::size_t size) { return std::malloc(size); }

void mem_free_plain(void* memory) { std::free(memory); }

void mem_stub_void() {}
int mem_stub_zero(int a, int b, int c) { return 0; }
int mem_stub_one() { return 1; }
