// The message catalog reader. The catalog of the current product kind is loaded
// once at start-up from the program directory into two tables of equal length in
// file order: the raw table for the formatter and the display table, whose texts
// drop each "%0" with the line feed right after it. Lookups are binary searches,
// so the loader refuses a catalog whose numbers are not strictly ascending: such a
// catalog would make lookups miss messages it holds.
//
// The tables are written only by the main thread before any other thread starts;
// afterwards they are only read and lookups take no lock.
#include "foundation/message_catalog.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include "foundation/crc.h"
#include "foundation/file.h"
#include "foundation/file_spec.h"
#include "foundation/marshal.h"
#include "foundation/memory.h"
#include "foundation/message_numbers.h"
#include "foundation/process_info.h"
#include "foundation/soft_assert.h"
#include "foundation/status.h"

static const char SRC_ID[] = "message_catalog.cpp r1";

static constexpr char BUILD_TEXT[] = "078";
static constexpr char NOT_LOADED_TEXT[] = "TVN0000";
// The smallest catalog row on file: u32 index, an empty string field, the show byte.
static constexpr u32 CATALOG_ROW_MIN_SIZE = 4 + MARSHAL_STRING_OVERHEAD + 1;

namespace {

struct catalog_name {
    const char* file;        // in the program directory
    const char* upper;       // as the catalog check names it
    const char* fallback;    // tried after a file error, or nullptr
};

// Product kinds 1 to 9 of the product line; the endpoint is kind 2. Kind 1 names its
// catalog with a language part and falls back to the English catalog.
const catalog_name CATALOG_NAMES[9] = {
    {"ctvn_enu.msg", "CTVN_ENU.MSG", "ctvn.msg"},
    {"etvn.msg", "ETVN.MSG", nullptr},
    {"atvn.msg", "ATVN.MSG", nullptr},
    {"btvn.msg", "BTVN.MSG", nullptr},
    {"dtvn.msg", "DTVN.MSG", nullptr},
    {"ftvn.msg", "FTVN.MSG", nullptr},
    {"gtvn.msg", "GTVN.MSG", nullptr},
    {"htvn.msg", "HTVN.MSG", nullptr},
    {"itvn.msg", "ITVN.MSG", nullptr},
};

message_entry* g_raw = nullptr;
message_entry* g_display = nullptr;
u32 g_count = 0;
tvn_bool g_loaded = bFALSE;

const catalog_name* name_of_kind(u32 kind) {
    if (kind < 1 || kind > 9) {
        soft_assert("ASSERT_FALSE", SRC_ID, __LINE__);
        return nullptr;
    }
    return &CATALOG_NAMES[kind - 1];
}

void free_tables(message_entry* raw, message_entry* display, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        if (display != nullptr && display[i].text != nullptr &&
            (raw == nullptr || display[i].text != raw[i].text))
            memory_free(display[i].text);
        if (raw != nullptr && raw[i].text != nullptr) memory_free(raw[i].text);
    }
    if (raw != nullptr) memory_free(raw);
    if (display != nullptr) memory_free(display);
}

// The display form of raw: raw itself without "%0", else a copy without each "%0" and
// the one line feed that follows it. nullptr when the copy cannot be made.
char* display_text(char* raw) {
    if (std::strstr(raw, "%0") == nullptr) return raw;
    std::size_t n = std::strlen(raw);
    auto* copy = static_cast<char*>(memory_alloc(n + 1, SRC_ID, __LINE__));
    if (copy == nullptr) return nullptr;
    std::size_t out = 0;
    for (std::size_t i = 0; i < n;) {
        if (raw[i] == '%' && raw[i + 1] == '0') {
            i += 2;
            if (raw[i] == '\n') ++i;
        } else {
            copy[out++] = raw[i++];
        }
    }
    copy[out] = 0;
    return copy;
}

void install(message_entry* raw, message_entry* display, u32 count) {
    free_tables(g_raw, g_display, g_count);
    g_raw = raw;
    g_display = display;
    g_count = count;
    g_loaded = bTRUE;
}

// The row of index, or nullptr. Numbers compare as unsigned, the order in which the
// loader accepts them, so no accepted row is out of the search's reach.
const message_entry* find_row(const message_entry* table, u32 index) {
    if (!g_loaded || table == nullptr || g_count == 0) return nullptr;
    i64 lo = 0;
    i64 hi = static_cast<i64>(g_count) - 1;
    u32 wanted = index;
    while (lo <= hi) {
        i64 mid = (lo + hi) / 2;
        u32 here = table[mid].index;
        if (wanted < here)
            hi = mid - 1;
        else if (wanted > here)
            lo = mid + 1;
        else
            return &table[mid];
    }
    return nullptr;
}

tvn_rc not_ascending(status_desc* status, u32 line) {
    // A catalog out of order is as unusable as a malformed record.
    return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, line, "");
}

// Reads the rows of an opened catalog into new tables handed to install().
tvn_rc read_rows(file_desc* file, u32 file_size, status_desc* status) {
    tvn_rc rc = TVN_RC_OKAY;
    u32 count = marshal_read_u32(&rc, file, status);
    if (rc != TVN_RC_OKAY) return rc;
    // A count the file cannot hold would otherwise cost a huge allocation before the
    // short read shows up.
    long position = file_tell(file);
    u32 left = position < 0 || static_cast<u32>(position) > file_size
                   ? 0
                   : file_size - static_cast<u32>(position);
    if (count > left / CATALOG_ROW_MIN_SIZE)
        return status_set(status, TVN_RC_ERROR, MSG_FILE_SHORT_READ, SRC_ID, __LINE__, "");

    std::size_t bytes = (count == 0 ? 1 : count) * sizeof(message_entry);
    auto* raw = static_cast<message_entry*>(memory_alloc(bytes, SRC_ID, __LINE__));
    auto* display = static_cast<message_entry*>(memory_alloc(bytes, SRC_ID, __LINE__));
    if (raw == nullptr || display == nullptr) {
        free_tables(raw, display, 0);
        return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
    }
    std::memset(raw, 0, bytes);
    std::memset(display, 0, bytes);

    for (u32 i = 0; i < count && rc == TVN_RC_OKAY; ++i) {
        u32 index = marshal_read_u32(&rc, file, status);
        if (rc != TVN_RC_OKAY) break;
        if (i > 0 && index <= raw[i - 1].index) {
            rc = not_ascending(status, __LINE__);
            break;
        }
        raw[i].index = index;
        display[i].index = index;
        rc = marshal_read_string_alloc(&raw[i].text, file, status);
        if (rc != TVN_RC_OKAY) break;
        display[i].text = display_text(raw[i].text);
        if (display[i].text == nullptr) {
            rc = status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, "");
            break;
        }
        u8 show = marshal_read_byte(&rc, file, status);
        raw[i].show_id = show;
        display[i].show_id = show;
    }
    if (rc != TVN_RC_OKAY) {
        free_tables(raw, display, count);
        return rc;
    }
    install(raw, display, count);
    return TVN_RC_OKAY;
}

// Opens name in the program directory with its CRC checked, reads the header and rows.
tvn_rc load_file(file_desc* file, filespec_desc* spec, const char* name, status_desc* status) {
    file_spec_set(spec, "");
    file_spec_set_filename(spec, name);
    file_spec_set_path(spec, process_info_get_program_dir());
    file_set_crc_mode(file, FILE_CRC_ON);
    tvn_rc rc = file_open(file, spec, FILE_OPEN_READ, FILE_TYPE_BINARY, 2, status);
    if (rc != TVN_RC_OKAY) return rc;
    rc = crc_read_program_header(file, FILE_HEADER_TYPE_CATALOG, nullptr, status);
    if (rc == TVN_RC_OKAY) rc = read_rows(file, file_spec_get_size(spec), status);
    // The catalog was only read: a failing close loses nothing of it.
    status_ptr scratch = status_make(STATUS_LOCATION_CONSOLE);
    (void)file_close(file, scratch ? scratch.get() : status);
    return rc;
}

void write_text(char* buffer, u32 size, std::string_view a, std::string_view b = {},
                std::string_view c = {}) {
    if (buffer == nullptr || size == 0) return;
    u32 used = 0;
    for (std::string_view part : {a, b, c}) {
        std::size_t n = part.size();
        if (n > size - 1 - used) n = size - 1 - used;
        if (n != 0) std::memcpy(buffer + used, part.data(), n);
        used += static_cast<u32>(n);
    }
    buffer[used] = 0;
}

}  // namespace

tvn_rc message_catalog_load(char* error_text, u32 size) {
    u32 kind = process_info_get_product();
    file_desc* file = file_create();
    filespec_desc* spec = file_spec_create();
    // The private status is neither logged nor shown: the caller reports the error text.
    status_ptr status = status_make(STATUS_LOCATION_CONSOLE);
    tvn_rc rc = TVN_RC_NO_MEMORY;
    const char* chosen = nullptr;
    if (file != nullptr && spec != nullptr && status) {
        const catalog_name* name = name_of_kind(kind);
        if (name == nullptr) {
            rc = TVN_RC_ERROR;
        } else {
            chosen = name->file;
            rc = load_file(file, spec, chosen, status.get());
            if (rc == TVN_RC_FILE_ERROR && name->fallback != nullptr) {
                status_clear(status.get());
                status_set_location(status.get(), STATUS_LOCATION_CONSOLE);
                chosen = name->fallback;
                rc = load_file(file, spec, chosen, status.get());
            }
        }
    }
    if (spec != nullptr) file_spec_destroy(spec);
    if (file != nullptr) file_destroy(file);

    if (rc == TVN_RC_OKAY) {
        write_text(error_text, size, "");
    } else if (chosen != nullptr) {
        write_text(error_text, size, "ERROR: load of message file (", chosen, ") failed.\n");
    } else {
        char digits[12];
        auto result = std::to_chars(digits, digits + sizeof digits, kind);
        write_text(error_text, size, "ERROR: load of message file for product type ",
                   std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)),
                   " failed.\n");
    }
    return rc;
}

void message_catalog_unload() {
    free_tables(g_raw, g_display, g_count);
    g_raw = nullptr;
    g_display = nullptr;
    g_count = 0;
    g_loaded = bFALSE;
}

const char* message_catalog_get_text(u32 index) {
    if (!g_loaded) return NOT_LOADED_TEXT;
    const message_entry* message = find_row(g_display, index);
    SOFT_ASSERT_SAYING(message != NULL || soft_assert_log("%d", (int)index), "message != NULL || myassert_log(\"%d\", (int)index)");
    return message != nullptr ? message->text : NOT_LOADED_TEXT;
}

const message_entry* message_catalog_find_raw(u32 index) { return find_row(g_raw, index); }

void message_catalog_set_loaded() { g_loaded = bTRUE; }

tvn_bool message_catalog_is_loaded() { return g_loaded; }

int message_catalog_check_file(char* buffer, u32 buffer_size) {
    SOFT_ASSERT(buffer != NULL);
    SOFT_ASSERT(buffer_size >= 200);
    if (buffer == nullptr || buffer_size == 0) return 1;
    buffer[0] = 0;
    if (std::strcmp(message_catalog_get_text(MSG_CATALOG_BUILD), BUILD_TEXT) == 0) return 0;
    // The catalog of another build is reported as missing, so the operator installs
    // the matching one.
    const catalog_name* name = name_of_kind(process_info_get_product());
    write_text(buffer, buffer_size, "TVN0002E: Message file ", name != nullptr ? name->upper : "",
               " not found.");
    return 1;
}

tvn_rc message_catalog_load_rows(const message_entry* rows, u32 count) {
    for (u32 i = 1; i < count; ++i)
        if (rows[i].index <= rows[i - 1].index) return TVN_RC_PROTOCOL_ERROR;
    std::size_t bytes = (count == 0 ? 1 : count) * sizeof(message_entry);
    auto* raw = static_cast<message_entry*>(memory_alloc(bytes, SRC_ID, __LINE__));
    auto* display = static_cast<message_entry*>(memory_alloc(bytes, SRC_ID, __LINE__));
    if (raw == nullptr || display == nullptr) {
        free_tables(raw, display, 0);
        return TVN_RC_NO_MEMORY;
    }
    std::memset(raw, 0, bytes);
    std::memset(display, 0, bytes);
    for (u32 i = 0; i < count; ++i) {
        const char* text = rows[i].text != nullptr ? rows[i].text : "";
        std::size_t n = std::strlen(text) + 1;
        raw[i].index = display[i].index = rows[i].index;
        raw[i].show_id = display[i].show_id = rows[i].show_id;
        raw[i].text = static_cast<char*>(memory_alloc(n, SRC_ID, __LINE__));
        if (raw[i].text != nullptr) {
            std::memcpy(raw[i].text, text, n);
            display[i].text = display_text(raw[i].text);
        }
        if (raw[i].text == nullptr || display[i].text == nullptr) {
            free_tables(raw, display, count);
            return TVN_RC_NO_MEMORY;
        }
    }
    install(raw, display, count);
    return TVN_RC_OKAY;
}
