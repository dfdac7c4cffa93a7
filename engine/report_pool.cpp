// Slabs of report memory that go back to the system as they empty (see report_pool.h).
#include "engine/report_pool.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace {

constexpr std::size_t PAGE = 4096;
constexpr std::size_t HEADER = 16;  // before every block: its slab (or none) and its size
// Up to the largest forwarded report's buffer (76020 bytes), which the
// forwarding handler takes for every report it receives: a mapping of its
// own each time would cost two system calls and a flush of every core's
// address cache per report.
constexpr std::size_t SIZES[] = {64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536, 131072};
constexpr int SIZE_COUNT = sizeof SIZES / sizeof SIZES[0];

// A slab holds at least seven blocks of its size.
constexpr std::size_t slab_bytes(int index) {
    return SIZES[index] * 8 > 256 * 1024 ? SIZES[index] * 8 : 256 * 1024;
}

struct slab;

// The header of every block.
struct block_head {
    slab* owner;       // nullptr: a mapping of its own
    std::size_t size;  // as asked for; for a mapping of its own, with the mapping's length beside it
};
static_assert(sizeof(block_head) == HEADER);

// A slab of blocks of one size; it sits at the start of its own mapping.
struct slab {
    slab* prev;
    slab* next;
    int size_index;
    u32 used;
    u32 capacity;
    u32 carved;      // blocks handed out at least once; the rest lie untouched past them
    block_head* free_list;  // freed blocks, linked through their first word after the header
    u8* first;       // the first block
};

struct pool_state {
    std::mutex lock;
    slab* with_room[SIZE_COUNT] = {};  // slabs with at least one free block
    slab* spare[SIZE_COUNT] = {};      // an empty slab kept for the next burst
    u64 in_use = 0;
    u64 mapped = 0;
};

pool_state& pool() {
    static pool_state p;
    return p;
}

int size_index_for(std::size_t total) {
    for (int i = 0; i < SIZE_COUNT; ++i)
        if (total <= SIZES[i]) return i;
    return -1;
}

void* map(std::size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void unlink(slab*& head, slab* s) {
    if (s->prev) s->prev->next = s->next;
    else head = s->next;
    if (s->next) s->next->prev = s->prev;
    s->prev = s->next = nullptr;
}

void push(slab*& head, slab* s) {
    s->prev = nullptr;
    s->next = head;
    if (head) head->prev = s;
    head = s;
}

slab* new_slab(pool_state& p, int index) {
    const std::size_t bytes = slab_bytes(index);
    void* memory = map(bytes);
    if (memory == nullptr) return nullptr;
    auto* s = static_cast<slab*>(memory);
    const std::size_t first = (sizeof(slab) + 15) & ~std::size_t{15};
    s->prev = s->next = nullptr;
    s->size_index = index;
    s->used = 0;
    s->capacity = static_cast<u32>((bytes - first) / SIZES[index]);
    s->carved = 0;
    s->free_list = nullptr;
    s->first = static_cast<u8*>(memory) + first;
    p.mapped += bytes;
    return s;
}

block_head* take_block(slab* s) {
    block_head* b = s->free_list;
    if (b != nullptr) {
        s->free_list = *reinterpret_cast<block_head**>(b + 1);
    } else {
        b = reinterpret_cast<block_head*>(s->first + std::size_t{s->carved} * SIZES[s->size_index]);
        ++s->carved;
    }
    ++s->used;
    return b;
}

}  // namespace

// Under the address sanitizer every block is the general allocator's, so that
// the sanitizer still sees each report buffer's bounds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool OWN_MAPPINGS = false;
#else
constexpr bool OWN_MAPPINGS = true;
#endif

void* report_pool_alloc(std::size_t size) {
    if (size == 0 || size > SIZE_MAX - HEADER - PAGE) return nullptr;
    const std::size_t total = size + HEADER;
    pool_state& p = pool();
    if (!OWN_MAPPINGS) {
        auto* b = static_cast<block_head*>(std::malloc(total));
        if (b == nullptr) return nullptr;
        b->owner = nullptr;
        b->size = size;
        std::lock_guard<std::mutex> g(p.lock);
        p.in_use += size;
        return b + 1;
    }
    const int index = size_index_for(total);
    if (index < 0) {
        const std::size_t length = (total + PAGE - 1) & ~(PAGE - 1);
        auto* b = static_cast<block_head*>(map(length));
        if (b == nullptr) return nullptr;
        b->owner = nullptr;
        b->size = size;
        std::lock_guard<std::mutex> g(p.lock);
        p.in_use += size;
        p.mapped += length;
        return b + 1;
    }
    std::lock_guard<std::mutex> g(p.lock);
    slab* s = p.with_room[index];
    if (s == nullptr) {
        s = p.spare[index];
        p.spare[index] = nullptr;
        if (s == nullptr) s = new_slab(p, index);
        if (s == nullptr) return nullptr;
        push(p.with_room[index], s);
    }
    block_head* b = take_block(s);
    if (s->used == s->capacity) unlink(p.with_room[index], s);
    b->owner = s;
    b->size = size;
    p.in_use += size;
    return b + 1;
}

void report_pool_free(void* block) {
    if (block == nullptr) return;
    block_head* b = static_cast<block_head*>(block) - 1;
    pool_state& p = pool();
    if (!OWN_MAPPINGS) {
        {
            std::lock_guard<std::mutex> g(p.lock);
            p.in_use -= b->size;
        }
        std::free(b);
        return;
    }
    if (b->owner == nullptr) {
        const std::size_t length = (b->size + HEADER + PAGE - 1) & ~(PAGE - 1);
        {
            std::lock_guard<std::mutex> g(p.lock);
            p.in_use -= b->size;
            p.mapped -= length;
        }
        munmap(b, length);
        return;
    }
    slab* s = b->owner;
    slab* to_release = nullptr;
    {
        std::lock_guard<std::mutex> g(p.lock);
        p.in_use -= b->size;
        const int index = s->size_index;
        const bool was_full = s->used == s->capacity;
        *reinterpret_cast<block_head**>(b + 1) = s->free_list;
        s->free_list = b;
        --s->used;
        if (was_full) push(p.with_room[index], s);
        if (s->used == 0) {
            unlink(p.with_room[index], s);
            if (p.spare[index] == nullptr) {
                // Its pages after the first go back now; the mapping waits
                // for the next burst.
                madvise(reinterpret_cast<u8*>(s) + PAGE, slab_bytes(index) - PAGE, MADV_DONTNEED);
                s->free_list = nullptr;
                s->carved = 0;
                p.spare[index] = s;
            } else {
                to_release = s;
                p.mapped -= slab_bytes(index);
            }
        }
    }
    if (to_release != nullptr) munmap(to_release, slab_bytes(to_release->size_index));
}

u64 report_pool_bytes_in_use() {
    pool_state& p = pool();
    std::lock_guard<std::mutex> g(p.lock);
    return p.in_use;
}

u64 report_pool_bytes_mapped() {
    pool_state& p = pool();
    std::lock_guard<std::mutex> g(p.lock);
    return p.mapped;
}

void report_pool_trim() {
    pool_state& p = pool();
    slab* released[SIZE_COUNT];
    {
        std::lock_guard<std::mutex> g(p.lock);
        for (int i = 0; i < SIZE_COUNT; ++i) {
            released[i] = p.spare[i];
            p.spare[i] = nullptr;
            if (released[i] != nullptr) p.mapped -= slab_bytes(i);
        }
    }
    for (int i = 0; i < SIZE_COUNT; ++i)
        if (released[i] != nullptr) munmap(released[i], slab_bytes(i));
}
