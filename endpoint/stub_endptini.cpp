// Link stand-in for the settings module: the settings file is not read yet and
// every setting holds the value a missing file gives.
#include "endpoint/endptini.h"

#include "foundation/filespec.h"
#include "foundation/gcommon.h"

tvn_rc endptini_make_filespec(filespec_desc** slot, const char* file_name, status_desc*) {
    filespec_desc* spec = filespec_create();
    if (spec == nullptr) return TVN_RC_NO_MEMORY;
    filespec_set_path(spec, execname_get_directory());
    filespec_set_filename(spec, file_name);
    if (*slot != nullptr) filespec_destroy(*slot);
    *slot = spec;
    return TVN_RC_OKAY;
}
tvn_rc endptini_read(const filespec_desc*, status_desc*) { return TVN_RC_OKAY; }
void endptini_log_settings() {}
void endptini_free_settings() {}
u8 endptini_get_trace() { return 0; }
u8 endptini_get_encryption() { return 0; }
u8 endptini_is_protocol_enabled(u8) { return 1; }
u32 endptini_get_fepl_disk_limit() { return ENDPTINI_NO_LIMIT; }
u32 endptini_get_fepl_memory_limit() { return ENDPTINI_NO_LIMIT; }
u32 endptini_get_fepl_disk_threshold() { return ENDPTINI_NO_LIMIT; }
