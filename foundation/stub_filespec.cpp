// Stand-in for the file-specification module (create, get, set, destroy) so
// that the file-error mapping links and can be tested; the real module
// replaces this file.
#include <cstdio>
#include "foundation/filespec.h"
#include "foundation/mem.h"

static const char SRC_ID[] = "stub_filespec.cpp r1";

filespec_desc* filespec_create() {
    auto* spec = static_cast<filespec_desc*>(mem_alloc(sizeof(filespec_desc), SRC_ID, __LINE__));
    if (!spec) return nullptr;
    spec->filespec = static_cast<char*>(mem_alloc(FILESPEC_BUFFER_SIZE, SRC_ID, __LINE__));
    if (!spec->filespec) {
        mem_free(spec);
        return nullptr;
    }
    spec->filespec[0] = '\0';
    spec->path_only = spec->filename_only = spec->temporary = bFALSE;
    return spec;
}
void filespec_destroy(filespec_desc* spec) {
    if (!spec) return;
    mem_free(spec->filespec);
    mem_free(spec);
}
const char* filespec_get(const filespec_desc* spec) { return spec->filespec; }
void filespec_set(filespec_desc* spec, const char* text) {
    std::snprintf(spec->filespec, FILESPEC_BUFFER_SIZE, "%s", text);
    spec->path_only = spec->filename_only = spec->temporary = bFALSE;
}
