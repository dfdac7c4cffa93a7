// Stand-in for the catalog reader so that modules written in parallel link;
// the real module replaces this file.
#include "foundation/msgfile.h"
tvn_rc msgfile_load(char* e, u32 n) { if (n) e[0] = 0; return TVN_RC_OKAY; }
void msgfile_unload() {}
const char* msg_get_text(u32) { return "TVN0000"; }
const msg_entry* msg_find_raw(u32) { return nullptr; }
void msg_set_loaded() {}
tvn_bool msg_is_loaded() { return bFALSE; }
int msgcheck_check_message_file(char* b, u32 n) { if (n) b[0] = 0; return 0; }
tvn_rc msgfile_load_rows(const msg_entry*, u32) { return TVN_RC_OKAY; }
