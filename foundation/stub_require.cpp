// Stand-in for the requirement-list module so that status objects link and
// can be tested; the real module replaces this file.
#include <cstdio>
#include <cstring>
#include "foundation/mem.h"
#include "foundation/require.h"

static const char SRC_ID[] = "stub_require.cpp r1";

require_desc* require_create() {
    auto* list = static_cast<require_desc*>(mem_alloc(sizeof(require_desc), SRC_ID, __LINE__));
    if (list) list->count = 0;
    return list;
}
void require_destroy(require_desc* list) { mem_free(list); }
void require_copy(require_desc* dest, const require_desc* source) {
    dest->count = source->count <= REQUIRE_MAX_CODES ? source->count : REQUIRE_MAX_CODES;
    std::memcpy(dest->codes, source->codes, dest->count);
}
void require_to_text(const require_desc* list, char* buffer, u32 size) {
    if (size == 0) return;
    buffer[0] = '\0';
    u32 used = 0;
    for (u32 i = 0; i < list->count && i < REQUIRE_MAX_CODES && used + 5 < size; ++i)
        used += static_cast<u32>(std::snprintf(buffer + used, size - used, "X%02X ", list->codes[i]));
}
