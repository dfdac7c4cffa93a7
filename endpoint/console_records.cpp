// Console records (see console_records.h).
#include "endpoint/console_records.h"

#include "endpoint/record_cursor.h"
#include "foundation/message_numbers.h"
#include "foundation/peer_versions.h"
#include "foundation/status_wire.h"

// Writes the records a console sends and reads the replies it gets. A writer starts at offset 2,
// behind the space for the record length, puts the command byte there and ends with
// record_cursor_finish, which yields the length or the error. A reader first has the record length
// checked against what arrived, then tests the command byte and parses the fields within that
// length. The functions share no state; the caller owns the buffers.
static const char SRC_ID[] = "console_records.cpp r1";

namespace {

constexpr u32 k_max_requirement_codes = 253;  // a block holds at most 255 bytes

void put_requirements(byte_writer* w, const std::vector<u8>& codes) {
    // The length counts itself: three codes give 5, an empty list gives 2.
    w->put_u16(static_cast<u32>(codes.size()) + 2);
    w->put_bytes(codes.data(), static_cast<u32>(codes.size()));
}

}  // namespace

tvn_rc console_records_write_presetup(const presetup_request& in, u8* buffer, u32 buffer_size,
                              u32* length, status_desc* status) {
    // Both lists are checked before anything is written, the E2 list even when has_e2_requirements
    // is 0.
    if (in.requirements.size() > k_max_requirement_codes ||
        in.e2_requirements.size() > k_max_requirement_codes)
        return record_cursor_no_room(status, SRC_ID, __LINE__);
    byte_writer w(buffer, buffer_size, 2);
    w.put_u8(CONSOLE_RECORDS_PRESETUP_E1);
    w.put_bytes(in.versions, SETUP_VERSION_COUNT);
    record_cursor_put_signature_and_identity(&w);
    put_requirements(&w, in.requirements);
    w.put_u8(in.partner_protocol);
    w.put_string(in.service_quality);
    w.put_string(in.partner);
    w.put_string(in.server_program);
    w.put_string(in.local_address);
    // No flag announces this list: without it, the record simply ends after the local address.
    if (in.has_e2_requirements) put_requirements(&w, in.e2_requirements);
    return record_cursor_finish(&w, length, status);
}

tvn_rc console_records_read_presetup_reply(const u8* record, u32 available, u8 console_version,
                                   presetup_reply* out, status_desc* status) {
    *out = presetup_reply{};
    // The minimum of 9 covers the two length bytes, the command and the version bytes at 3 to 8. A
    // result of 0 means the record was refused.
    u32 length = record_cursor_record_length(record, available, 9, status);
    if (length == 0) return TVN_RC_PROTOCOL_ERROR;
    if (record[2] != CONSOLE_RECORDS_PRESETUP_REPLY) return record_cursor_malformed(status, SRC_ID, __LINE__);
    byte_reader r(record, length, 3);
    r.get_bytes(out->versions, SETUP_VERSION_COUNT);
    r.get_string(out->e2_port, sizeof out->e2_port);
    r.get_string(out->e1_address_at_e2, sizeof out->e1_address_at_e2);
    if (r.failed()) return record_cursor_malformed(status, SRC_ID, __LINE__);
    u32 at = r.offset();
    // E2's block is expected only when the console and E1, as E2 saw it, both reach the
    // config-block version. Otherwise the port texts follow at once, and reading a block here
    // would misparse them.
    if (console_version >= PEER_VERSION_CONFIG_BLOCK && out->versions[SETUP_E1_VERSION] >= PEER_VERSION_CONFIG_BLOCK) {
        tvn_rc rc = config_block_read(record, length, &at, console_version, &out->e2_config, status);
        if (rc != TVN_RC_OKAY) return rc;
        out->has_e2_config = 1;
    }
    // config_block_read moves the offset itself, so a new reader picks up behind the block, or
    // right after the two strings when there is none.
    byte_reader t(record, length, at);
    t.get_string(out->port_text_1, sizeof out->port_text_1);
    t.get_string(out->port_text_2, sizeof out->port_text_2);
    t.get_string(out->run_name, sizeof out->run_name);
    if (t.failed()) return record_cursor_malformed(status, SRC_ID, __LINE__);
    at = t.offset();
    // E1's own block depends on the console version alone, so a reply can carry this block without
    // E2's.
    if (console_version >= PEER_VERSION_CONFIG_BLOCK) {
        tvn_rc rc = config_block_read(record, length, &at, console_version, &out->e1_config, status);
        if (rc != TVN_RC_OKAY) return rc;
        out->has_e1_config = 1;
    }
    return TVN_RC_OKAY;
}

tvn_rc console_records_write_key_index(u32 key_index, u8* buffer, u32 buffer_size, u32* length,
                               status_desc* status) {
    byte_writer w(buffer, buffer_size, 2);
    w.put_u8(CONSOLE_RECORDS_KEY_INDEX);
    record_cursor_put_signature_and_identity(&w);
    w.put_u32(key_index);
    return record_cursor_finish(&w, length, status);
}

tvn_rc console_records_write_start(u8* buffer, u32 buffer_size, u32* length, status_desc* status) {
    byte_writer w(buffer, buffer_size, 2);
    w.put_u8(COMMAND_START);
    return record_cursor_finish(&w, length, status);
}

tvn_rc console_records_write_stop(const char* run_name, u8 more, u8* buffer, u32 buffer_size, u32* length,
                          status_desc* status) {
    byte_writer w(buffer, buffer_size, 2);
    // Both commands share one layout; only this byte differs.
    w.put_u8(more ? 35 : CONSOLE_RECORDS_STOP);
    // The run name travels as u16 (bytes with the NUL + 2): a string field.
    w.put_string(run_name);
    return record_cursor_finish(&w, length, status);
}

tvn_rc console_records_read_failure_reply(const u8* record, u32 available, status_desc* reported,
                                  status_desc* status) {
    u32 length = record_cursor_record_length(record, available, 3, status);
    if (length == 0) return TVN_RC_PROTOCOL_ERROR;
    u32 used = 0;
    tvn_rc rc;
    if (record[2] == CONSOLE_RECORDS_ERROR_REPLY) {
        rc = status_wire_from_buffer(reported, record + 3, length - 3, &used);
    } else if (record[2] == CONSOLE_RECORDS_REQUIRE_FAILED_REPLY && length >= 10) {
        // The list parser starts at offset 9, so the branch asks for at least 10 bytes: that
        // leaves it one or more and keeps length - 9 from wrapping. A shorter record ends up as
        // malformed.
        rc = status_wire_require_from_buffer(reported, record + 9, length - 9, &used);
    } else {
        return record_cursor_malformed(status, SRC_ID, __LINE__);
    }
    // Only a protocol error means that the reply could not be read. With other parser results the
    // caller gets TVN_RC_OKAY and finds the failure in reported.
    if (rc == TVN_RC_PROTOCOL_ERROR) return record_cursor_malformed(status, SRC_ID, __LINE__);
    return TVN_RC_OKAY;
}
