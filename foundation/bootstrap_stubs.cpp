// Minimal stand-ins for the status, memory and assertion modules so that
// modules written in parallel link; the real modules replace this file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "foundation/filespec.h"
#include "foundation/mem.h"
#include "foundation/myassert.h"
#include "foundation/status.h"

// Backs memory with the C heap, prints failed assertions to stderr and keeps status messages as
// text in heap buffers. A request for zero bytes becomes one byte, so a null result means failure.
// The status setters pass their arguments to fill, which formats them into the buffer of the
// chosen message; status_clear frees those buffers, and status_destroy clears before it frees the
// object. The log calls do nothing.
void* mem_alloc(std::size_t size, const char*, u32) { return std::malloc(size ? size : 1); }
void mem_free(void* m) { std::free(m); }
void* mem_alloc_plain(std::size_t size) { return std::malloc(size ? size : 1); }
void mem_free_plain(void* m) { std::free(m); }

void myassert(const char* e, const char* s, u32 l) { std::fprintf(stderr, "assert %s %s:%u\n", e, s, l); }
int myassert_log_args(const char*, const msg_arg*, u32) { return 0; }

status_desc* status_create() {
    // The zeroed memory matters: fill and free_msg take a null repl_buffer to mean that none was
    // allocated.
    auto* s = static_cast<status_desc*>(std::calloc(1, sizeof(status_desc)));
    return s;
}
// Resetting the message drops the freed pointer, so a second clear is harmless and the next fill
// allocates again.
static void free_msg(status_message& m) { std::free(m.repl_buffer); m = status_message{}; }
void status_clear(status_desc* s) {
    // The location outlives a clear, so it is saved before the whole object is reset.
    u8 loc = s->location;
    free_msg(s->primary); free_msg(s->advanced); free_msg(s->log); free_msg(s->info);
    std::free(s->file_name_flow);
    *s = status_desc{};
    s->location = loc;
}
void status_destroy(status_desc* s) { if (s) { status_clear(s); std::free(s); } }
void status_set_location(status_desc* s, u8 l) { s->location = l; }
u8 status_get_location(const status_desc* s) { return s->location; }
// Packs up to nine arguments as NUL-terminated texts, one after another, in a buffer that later
// calls reuse from its start. The arguments 5 and "disk" give "5" at offset 0 and "disk" at offset
// 2, and leave off at 7.
static void fill(status_message& m, u32 idx, const msg_arg* a, u32 n) {
    m.index = idx;
    if (!m.repl_buffer) { m.repl_buffer = static_cast<char*>(std::calloc(1, 1024)); m.repl_buffer_size = 1024; }
    u32 off = 0; m.repl_count = 0;
    for (u32 i = 0; i < n && i < 9; ++i) {
        char* p = m.repl_buffer + off; int w = 0; u32 left = 1024 - off;
        switch (a[i].k) {
        case msg_arg::kind::signed_int: w = std::snprintf(p, left, "%lld", (long long)a[i].i); break;
        case msg_arg::kind::unsigned_int: w = std::snprintf(p, left, "%llu", (unsigned long long)a[i].u); break;
        case msg_arg::kind::floating: w = std::snprintf(p, left, "%g", a[i].d); break;
        case msg_arg::kind::pointer: w = std::snprintf(p, left, "%p", a[i].p); break;
        case msg_arg::kind::text: w = std::snprintf(p, left, "%s", a[i].s); break;
        }
        // A text that does not fit ends the loop, dropping it and those after it. This keeps off
        // below 1024, so left never reaches 0.
        if (w < 0 || (u32)w + 1 >= left) break;
        m.replacements[m.repl_count++] = p; off += (u32)w + 1;
    }
}
tvn_rc status_set_args(status_desc* s, tvn_rc rc, u32 idx, const char* src, u32 line, const char*,
                       const msg_arg* a, u32 n) {
    s->return_code = rc; s->file_name = src; s->file_line = line; fill(s->primary, idx, a, n);
    return rc;
}
void status_set_advanced_args(status_desc* s, u32 idx, const char*, const msg_arg* a, u32 n) { fill(s->advanced, idx, a, n); }
void status_set_log_args(status_desc* s, u32 idx, const char*, const msg_arg* a, u32 n) { fill(s->log, idx, a, n); }
void status_set_info_args(status_desc* s, u32 idx, const char*, const msg_arg* a, u32 n) { fill(s->info, idx, a, n); }
void status_log(status_desc*, u32) {}
void status_log_if_set(status_desc*, u32) {}
tvn_rc errmap_set_status(status_desc* s, int e, const filespec_desc* spec, const char* src, u32 line) {
    status_set(s, TVN_RC_FILE_ERROR, 104, src, line, "%d %s", e, e);
    // The file's name is added only when a spec is given and its name is not empty.
    if (spec != nullptr && filespec_get(spec)[0] != 0) status_set_advanced(s, 1000, "%s", filespec_get(spec));
    return TVN_RC_FILE_ERROR;
}
