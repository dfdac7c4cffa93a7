// Communication buffers: the record buffers of control connections, the shared
// stream buffer and receive buffers. They come from the plain allocator, without
// the caller's identification, so the hot paths pay nothing for bookkeeping.
#pragma once
#include "foundation/tvntypes.h"

// size bytes, not cleared; NULL when memory is exhausted. A size of 0 is a caller error.
void* commmem_alloc(u32 size);
// Releases a buffer from commmem_alloc; NULL is a caller error and does nothing.
void commmem_free(void* buffer);
