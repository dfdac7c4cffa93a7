// The memory of the report channel: report buffers, their descriptors and the
// queued items. Blocks come from slabs mapped from the system, one block size
// per slab; a slab whose blocks are all free again goes back to the system
// (one empty slab per size is kept until report_pool_trim), and a block
// larger than the largest size is a mapping of its own, returned when freed.
// So the resident memory of reports follows the queues: it shrinks as they
// drain, whichever thread made or freed a block, which the general allocator,
// with its per-thread arenas, does not promise.
//
// Thread-safe. Blocks are aligned to 16 bytes.
#pragma once
#include <cstddef>

#include "foundation/basic_types.h"

// nullptr when memory is short, or for size 0.
void* report_pool_alloc(std::size_t size);
// Takes nullptr too.
void report_pool_free(void* block);
// Bytes of the blocks in use (as asked for) and bytes mapped for them.
u64 report_pool_bytes_in_use();
u64 report_pool_bytes_mapped();
// Returns the kept empty slabs to the system.
void report_pool_trim();
