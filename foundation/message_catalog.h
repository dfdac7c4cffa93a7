// The message catalog: loaded once at start-up from the program directory,
// then only read. Rows are in strictly ascending order of their number.
#pragma once
#include "foundation/basic_types.h"
#include "foundation/return_codes.h"

struct message_entry {
    u32 index;
    char* text;  // owned by the table
    u8 show_id;  // non-zero: formatted instances start with "TVN%04u: "
};

// Loads the catalog of the current product kind; error_text receives the failure text.
[[nodiscard]] tvn_rc message_catalog_load(char* error_text, u32 size);
void message_catalog_unload();
// The display text (without "%0"); "TVN0000" when not loaded or not found.
const char* message_catalog_get_text(u32 index);
// The raw row that the formatter uses; nullptr when not loaded or not found.
const message_entry* message_catalog_find_raw(u32 index);
void message_catalog_set_loaded();
tvn_bool message_catalog_is_loaded();
// 0 when message 4 equals the program's build text, else 1 with the failure text in buffer.
int message_catalog_check_file(char* buffer, u32 size);
// Test seam: replaces the loaded tables by copies of the given rows (ascending numbers).
[[nodiscard]] tvn_rc message_catalog_load_rows(const message_entry* rows, u32 count);
