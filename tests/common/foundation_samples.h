// Valid inputs for the foundation's readers of outside bytes, shared by the
// robustness tests (which damage them) and the fuzz harnesses (which start
// from them): status forms, string fields, CRC files, program file headers and
// the compiled message catalog. Built with the project's own writers where one
// exists, so a sample always has the layout that peers send. No test framework
// here: a sample that cannot be built comes back empty.
#pragma once
#include <string>
#include <vector>

#include "foundation/crc.h"
#include "foundation/marshal.h"
#include "foundation/process_info.h"
#include "foundation/requirements.h"
#include "foundation/status.h"
#include "foundation/status_wire.h"

namespace samples {

using bytes = std::vector<u8>;

inline bytes string_field(const std::string& text) {
    bytes out(text.size() + MARSHAL_STRING_OVERHEAD);
    marshal_put_string(text.c_str(), out.data(), static_cast<u32>(out.size()));
    return out;
}

inline void append(bytes& out, const bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// body behind the CRC file envelope (the CRC-32 of body, least significant byte first).
inline bytes with_crc(const bytes& body) {
    CRC_desc* crc = crc_create();
    if (!body.empty()) crc_update(crc, body.data(), static_cast<u32>(body.size()));
    bytes out(4);
    crc_put_file_bytes(crc_get(crc), out.data());
    crc_destroy(crc);
    append(out, body);
    return out;
}

// The program file header: identity text, signature 0, file type.
inline bytes program_header(u8 type) {
    bytes out = string_field(process_info_get_identity_text());
    const u8* sig = process_info_get_signature(0);
    out.insert(out.end(), sig, sig + 4);
    out.push_back(type);
    return out;
}

// A failure with every message slot in use, so damage reaches each reader.
inline void fill_failure(status_desc* st) {
    status_set_location(st, STATUS_LOCATION_SERVER);
    status_set(st, TVN_RC_COMM_FAILURE, 200, "robust.cpp", 41, "%s %s %lu", "10060", "peer", 7ul);
    status_set_advanced(st, 1000, "%s", "/tmp/a/file");
    status_set_info(st, 201, "%s %s", "info", "more");
    status_set_log(st, 202, "%lu", 99ul);
}

// The status wire form of fill_failure's status.
inline bytes status_wire_form() {
    status_desc* st = status_create();
    fill_failure(st);
    u8 buffer[1024];
    u32 n = 0;
    bytes out;
    if (status_wire_to_buffer(st, buffer, sizeof buffer, &n) == TVN_RC_OKAY) out.assign(buffer, buffer + n);
    status_destroy(st);
    return out;
}

// The requirement form of a requirement failure with four unmet codes.
inline bytes status_require_form() {
    status_desc* st = status_create();
    status_set_location(st, STATUS_LOCATION_CLIENT);
    require_desc* list = requirements_create();
    for (u8 code : {0x01, 0x05, 0x21, 0x40}) (void)requirements_add(list, code);
    (void)status_set_require_failure(st, &list);
    u8 buffer[64];
    u32 n = 0;
    bytes out;
    if (status_wire_require_to_buffer(st, buffer, sizeof buffer, &n) == TVN_RC_OKAY) out.assign(buffer, buffer + n);
    if (st->require != nullptr) {
        requirements_destroy(st->require);
        st->require = nullptr;
    }
    status_destroy(st);
    return out;
}

// The content of a compiled catalog behind its envelope: the program file
// header of type 4, the row count (count_override when not 0) and four rows
// whose texts use "%0", replacements and a lone '%'.
inline bytes catalog_content(u32 count_override = 0) {
    struct row {
        u32 index;
        const char* text;
        u8 show;
    };
    const row rows[] = {{4, "078", 0}, {10, "first %1 second%0", 1}, {124, "protocol %1 %9%%", 1},
                        {600, "%", 0}};
    bytes out = program_header(FILE_HEADER_TYPE_CATALOG);
    auto put_u32 = [&out](u32 v) {
        u8 b[4];
        marshal_put_u32(v, b);
        out.insert(out.end(), b, b + 4);
    };
    put_u32(count_override != 0 ? count_override : 4);
    for (const row& r : rows) {
        put_u32(r.index);
        append(out, string_field(r.text));
        out.push_back(r.show);
    }
    return out;
}

}  // namespace samples
