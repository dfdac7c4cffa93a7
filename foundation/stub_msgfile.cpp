// Stand-in for the catalog reader so that modules written in parallel link;
// the real module replaces this file. The test seam keeps copies of the rows
// it is given, so the formatter can be tested against a small table.
#include <cstring>
#include <string>
#include <vector>
#include "foundation/msgfile.h"

namespace {
std::vector<std::string> g_texts;
std::vector<msg_entry> g_rows;
}  // namespace

tvn_rc msgfile_load(char* e, u32 n) { if (n) e[0] = 0; return TVN_RC_OKAY; }
void msgfile_unload() { g_rows.clear(); g_texts.clear(); }
const msg_entry* msg_find_raw(u32 index) {
    for (const msg_entry& row : g_rows)
        if (row.index == index) return &row;
    return nullptr;
}
const char* msg_get_text(u32 index) {
    const msg_entry* row = msg_find_raw(index);
    return row ? row->text : "TVN0000";
}
void msg_set_loaded() {}
tvn_bool msg_is_loaded() { return !g_rows.empty(); }
int msgcheck_check_message_file(char* b, u32 n) { if (n) b[0] = 0; return 0; }
tvn_rc msgfile_load_rows(const msg_entry* rows, u32 count) {
    g_rows.clear();
    g_texts.assign(count, std::string());
    for (u32 i = 0; i < count; ++i) g_texts[i] = rows[i].text ? rows[i].text : "";
    for (u32 i = 0; i < count; ++i) g_rows.push_back({rows[i].index, g_texts[i].data(), rows[i].show_id});
    return TVN_RC_OKAY;
}
