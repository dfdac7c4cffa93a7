// Presetup of one pair: the record's reader, the steps of E1 and E2, and the replies.
#include "endpoint/presetup.h"

#include <cstring>
#include <vector>

#include "comm/comm.h"
#include "endpoint/audit.h"
#include "endpoint/config_block.h"
#include "endpoint/partner.h"
#include "endpoint/record_cursor.h"
#include "endpoint/run_names.h"
#include "endpoint/settings.h"
#include "endpoint/setup_records.h"
#include "foundation/default_ports.h"
#include "foundation/identity.h"
#include "foundation/marshal.h"
#include "foundation/message_numbers.h"
#include "foundation/peer_versions.h"
#include "foundation/process_info.h"
#include "foundation/requirements.h"
#include "foundation/soft_assert.h"

// Answers one presetup request as E1 or as E2, whichever the record's version bytes say.
// presetup_handle parses the record into the descriptor, and the role's checks then refuse it or
// go on: E1 forwards the request to E2 and extends E2's reply for the console, while E2 settles a
// port and replies. Request, forwarded request and reply all share desc->record, so each step must
// have read what it needs before the next one writes. Failures are put in desc->status and sent to
// the peer as an error reply, while unmet requirements get a reply of their own that lists them.
static const char SRC_ID[] = "presetup.cpp r1";

namespace {

constexpr u32 TRACE_SETUP = 10;  // trace category of the setup conversation
// The list of unmet requirements follows the length, the command, the version and kind bytes 3 to
// 8, and the location in byte 9.
constexpr u32 REQUIRE_FAILED_LIST_OFFSET = 10;
constexpr u32 PRESETUP_SIGNATURE_OFFSET = 9;
constexpr u32 PRESETUP_IDENTITY_OFFSET = 13;

// The control connection to E2 needs a connection protocol, so datagram kinds become the one of
// the same family: PROTOCOL_UDP6 gives PROTOCOL_TCP6, for example. An unknown value is not refused
// but becomes PROTOCOL_TCP.
u8 map_partner_protocol(u8 protocol) {
    switch (protocol) {
    case PROTOCOL_TCP:
    case PROTOCOL_SPX:
    case PROTOCOL_TCP6: return protocol;
    case PROTOCOL_IPX: return PROTOCOL_SPX;
    case PROTOCOL_UDP:
    case PROTOCOL_RTP: return PROTOCOL_TCP;
    case PROTOCOL_UDP6:
    case PROTOCOL_RTP6: return PROTOCOL_TCP6;
    default: return PROTOCOL_TCP;
    }
}

// E1 meets some requirements differently from E2: E2 sees E1's own codes for
// those under the codes E2 evaluates for itself.
void remap_for_e2(u8* block, u32 block_length) {
    // Starts at 2 to leave the block's own length field alone. Each byte is changed at most once,
    // so a 30 becomes 26 and stays 26, although a 26 that arrived becomes 2.
    for (u32 i = 2; i < block_length; ++i) {
        u8& c = block[i];
        if (c == 26 || c == 28 || c == 31 || c == 44)
            c = 2;
        else if (c == 30)
            c = 26;
    }
}

// Reads one string field of E1's part into a contact field; longer texts than
// the field holds are cut, with an assertion record naming the field.
void read_contact_text(byte_reader* reader, char* dest, u32 size, const char* what) {
    u32 text_length = 0;
    reader->get_string(dest, size, &text_length);
    SOFT_ASSERT_SAYING(text_length < size || soft_assert_log("%s length %u", what, text_length), "text_length < size || myassert_log(\"%s length %u\", what, text_length)");
}

tvn_rc refuse_multiplexed(endpoint_desc* desc) {
    // Multiplexed pairs are not offered by this endpoint yet.
    return status_set(desc->status, TVN_RC_ERROR, MSG_REQUIREMENTS_UNMET, SRC_ID, __LINE__, "%s %s",
                      desc->master_mode == MASTER_MODE_E1 ? "Endpoint 1" : "Endpoint 2", "Multiplexed pairs");
}

// Turns the received record into the refusal in place; bytes that are not set here, such as the
// console's version and kind in 3 and 4, go back as they came. Each endpoint marks only its own
// pair of version bytes.
u32 build_require_failed(endpoint_desc* desc) {
    u8* r = desc->record;
    r[2] = COMMAND_REQUIRE_FAILED_REPLY;
    if (desc->master_mode == MASTER_MODE_E1) {
        r[5] = PEER_VERSION_THIS_ENDPOINT;
        r[6] = BUILD_TYPE;
    } else {
        r[7] = PEER_VERSION_THIS_ENDPOINT;
        r[8] = BUILD_TYPE;
    }
    // presetup_handle set this location before any check ran, so the receiver can tell which
    // endpoint refused.
    r[9] = status_get_location(desc->status);
    u32 written = 0;
    if (requirements_to_buffer(desc->require, r + REQUIRE_FAILED_LIST_OFFSET, desc->record_size - REQUIRE_FAILED_LIST_OFFSET,
                          &written) != TVN_RC_OKAY)
        written = 0;
    u32 length = REQUIRE_FAILED_LIST_OFFSET + written;
    marshal_put_u16(length, r);
    return length;
}

// Sends the record held as the final reply; its length is its own u16.
void send_final(endpoint_desc* desc) { (void)command_context_send_record(desc, 1, desc->status2); }

// E2 is sent the record up to the end of its requirements block, as
// COMMAND_PRESETUP_E2 with E1's own mark, and answers in the same buffer.
tvn_rc forward_to_e2(endpoint_desc* desc, u32* reply_length) {
    u8* r = desc->record;
    // The reader ends at parse_offset, the end of the requirements block, and skips the identity
    // text. What remains is that block alone, beginning with its length field, as remap_for_e2
    // expects.
    byte_reader head(r, desc->parse_offset, PRESETUP_IDENTITY_OFFSET);
    head.get_sized_field(nullptr, MARSHAL_STRING_OVERHEAD);
    if (head.failed()) return record_cursor_malformed(desc->status, SRC_ID, __LINE__);
    remap_for_e2(r + head.offset(), head.remaining());
    r[2] = COMMAND_PRESETUP_E2;
    // E2's read_versions takes bytes 5 and 6 both 0 as a record from the console, so E1's mark
    // here is also what tells the receiver that it is E2.
    r[5] = PEER_VERSION_THIS_ENDPOINT;
    r[6] = BUILD_TYPE;
    // The length ends the record after the requirements block, so E1's own contact fields are not
    // sent on. It also replaces the length that move_e2_block wrote.
    marshal_put_u16(desc->parse_offset, r);
    comm_desc* partner = desc->partner_comm;
    partner_arm(partner);
    // E2's reply overwrites the request in the same buffer, which may be filled up to record_size.
    return command_context_exchange_partner(partner, r, desc->record_size, desc->parse_offset, reply_length, 0, desc->status,
                                     1, 1);
}

tvn_rc e2_prepare(endpoint_desc* desc, u32* length) {
    comm_ptr owned(comm_create());
    comm_desc* comm = owned.get();
    if (comm == nullptr) return status_set(desc->status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    // The protocol of the incoming connection is the default; a protocol requirement of 4, 6 or 21
    // overrides it for the port that is reported.
    u8 protocol = comm_get_protocol(desc->console_comm);
    if (desc->require_protocol == 4)
        protocol = PROTOCOL_IPX;
    else if (desc->require_protocol == 6 || desc->require_protocol == 21)
        protocol = PROTOCOL_UDP;
    tvn_rc rc = comm_set_protocol(comm, protocol, desc->status);
    char port_text[ENDPOINT_TEXT_FIELD_SIZE] = {};
    if (rc == TVN_RC_OKAY) {
        if (desc->qos == 1) comm->qos_mode = 1;
        comm_set_partner(comm, comm_get_partner(desc->console_comm));
        // There are two ways to a port: an older E1 without require_flag gets a listening point of
        // its own from the hand-off thread, whose port text comes back in port_text. Otherwise the
        // default port of the protocol is reported and no thread is started.
        if (desc->require_flag == 0 && desc->e1_version < PEER_VERSION_SHARED_CONTROL_PORT) {
            // The hand-off thread takes the connection once it owns the
            // listening point (comm is then cleared); else it comes back here.
            owned.release();
            rc = run_names_start_e2_thread(&comm, desc->console_comm, port_text, desc->status);
            owned.reset(comm);
        } else {
            const char* text = default_ports_get_default_port(protocol, comm);
            contact_copy_text(port_text, sizeof port_text, text != nullptr ? text : "");
        }
    }
    if (rc == TVN_RC_OKAY)
        rc = presetup_build_e2_reply(desc, port_text, comm_get_partner(desc->console_comm), desc->record,
                                     desc->record_size, length, desc->status);
    // Runs on success and failure alike. comm is null if the hand-off thread took it; otherwise an
    // open connection is closed here, before owned destroys it on return.
    if (comm != nullptr && comm_is_connected(comm)) comm->ops.op_close(comm);
    return rc;
}

// The presetup record as read. The versions and kinds sit at fixed offsets
// that every record of at least the minimum length holds; the rest is read by
// the steps below, in the order in which their refusals take precedence.
struct presetup_record {
    u8 code = 0;
    u8 console_version = 0, console_kind = 0, e1_version = 0, e1_kind = 0, e2_version = 0, e2_kind = 0;
    bool from_console = false;  // bytes 5 and 6 both 0: this endpoint is E1
    u32 block_offset = 0;       // the requirements block, after the identity text
    u32 e1_fields_offset = 0;   // after the requirements block
    // E1's own fields: the control connection to E2.
    u8 partner_protocol = 0;
    char quality[ENDPOINT_TEXT_FIELD_SIZE] = {};
    char partner[ENDPOINT_TEXT_FIELD_SIZE] = {};
    char server_program[ENDPOINT_TEXT_FIELD_SIZE] = {};
    char local_address[ENDPOINT_TEXT_FIELD_SIZE] = {};
    // Also where E2's block begins, with its own length field, if there is one.
    u32 fields_end = 0;
    // E2's own requirements block, when the console sent one after E1's fields.
    bool has_e2_block = false;
    // Counts the two bytes of the length field itself, after the cut to PRESETUP_E2_BLOCK_MAX.
    u32 e2_block_length = 0;
};

// Reads up to byte 8 without a length check, so the caller must have checked PRESETUP_MIN_LENGTH
// first.
void read_versions(const u8* record, presetup_record* rec) {
    rec->code = record[2];
    rec->console_version = record[3];
    rec->console_kind = record[4] & 0x0F;
    rec->e1_version = record[5];
    rec->e1_kind = record[6] & 0x0F;
    rec->e2_version = record[7];
    rec->e2_kind = record[8] & 0x0F;
    // Tests the whole of byte 6, not the masked kind: a 0x10 there gives e1_kind 0, yet the record
    // does not count as coming from the console.
    rec->from_console = record[5] == 0 && record[6] == 0;
}

// The versions into desc, with the gates of an enciphered setup; the record's
// own word on which endpoint this is wins over the code it came with.
tvn_rc take_versions(endpoint_desc* desc, const presetup_record& rec, status_desc* status) {
    SOFT_ASSERT_SAYING((rec.code == COMMAND_PRESETUP_E1 && desc->master_mode == MASTER_MODE_E1) ||
             (rec.code == COMMAND_PRESETUP_E2 && desc->master_mode == MASTER_MODE_E2) ||
             soft_assert_log("code %u mode %u", rec.code, desc->master_mode), "(code == COMMAND_PRESETUP_E1 && desc->master_mode == MASTER_MODE_E1) || (code == COMMAND_PRESETUP_E2 && desc->master_mode == MASTER_MODE_E2) || myassert_log(\"code %u mode %u\", code, desc->master_mode)");
    const bool encryption = settings_get_encryption() != 0;
    desc->console_version = rec.console_version;
    if (desc->console_version < PEER_VERSION_CONSOLE_ENCRYPTION && encryption)
        return record_cursor_malformed(status, SRC_ID, __LINE__);
    desc->console_kind = rec.console_kind;
    desc->e1_version = rec.e1_version;
    desc->e1_kind = rec.e1_kind;
    desc->e2_version = rec.e2_version;
    desc->e2_kind = rec.e2_kind;
    // Applies at E2 only. In a record from the console E1's version byte is still 0, so without
    // the from_console test every enciphered setup would be refused at E1.
    if (desc->console_version >= PEER_VERSION_CONSOLE_ENCRYPTION && desc->e1_version < PEER_VERSION_E1_ENCRYPTION &&
        !rec.from_console && encryption)
        return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_E1_TOO_OLD_FOR_ENCRYPTION, SRC_ID, __LINE__, nullptr);
    u32 wanted = rec.from_console ? MASTER_MODE_E1 : MASTER_MODE_E2;
    SOFT_ASSERT_SAYING(wanted == desc->master_mode || soft_assert_log("record says %u", wanted), "wanted == desc->master_mode || myassert_log(\"record says %u\", wanted)");
    // Set before the rest of the record is read, because the evaluation of requirements, the
    // reading of E1's fields and the choice of checks all depend on it.
    desc->master_mode = wanted;
    return TVN_RC_OKAY;
}

// Protocol signature 1 and the identity text at offset 9; the requirements
// block follows them.
tvn_rc read_head(const u8* record, u32 record_length, presetup_record* rec, status_desc* status) {
    byte_reader head(record, record_length, PRESETUP_SIGNATURE_OFFSET);
    tvn_rc rc = record_cursor_check_signature_and_identity(&head, status);
    if (rc == TVN_RC_OKAY) rec->block_offset = head.offset();
    return rc;
}

// E1's fields after the requirements block, and the length of E2's block
// when the console sent one.
tvn_rc read_e1_fields(const u8* record, u32 record_length, u32 offset, presetup_record* rec, status_desc* status) {
    rec->e1_fields_offset = offset;
    byte_reader r(record, record_length, offset);
    rec->partner_protocol = r.get_u8();
    read_contact_text(&r, rec->quality, sizeof rec->quality, "service quality");
    read_contact_text(&r, rec->partner, sizeof rec->partner, "partner");
    read_contact_text(&r, rec->server_program, sizeof rec->server_program, "server program");
    read_contact_text(&r, rec->local_address, sizeof rec->local_address, "local address");
    // One test covers the five fields above. A text that was merely too long has been cut and does
    // not fail the record.
    if (r.failed()) return record_cursor_malformed(status, SRC_ID, __LINE__);
    rec->fields_end = r.offset();
    // A record that ends here is valid: the console sent no block for E2, and E2 will get the same
    // requirements as E1.
    if (!r.more()) return TVN_RC_OKAY;
    u32 e2_block_length = r.get_u16();
    if (r.failed()) return record_cursor_malformed(status, SRC_ID, __LINE__);
    SOFT_ASSERT_SAYING(e2_block_length <= PRESETUP_E2_BLOCK_MAX || soft_assert_log("e2 block %u", e2_block_length), "e2_block_length <= PRESETUP_E2_BLOCK_MAX || myassert_log(\"e2 block %u\", e2_block_length)");
    if (e2_block_length > PRESETUP_E2_BLOCK_MAX) e2_block_length = PRESETUP_E2_BLOCK_MAX;
    // The length includes its own two bytes, so 2 is an empty block and 12 needs 10 more bytes in
    // the record. The test uses the length after the cut, which is what move_e2_block will copy.
    if (e2_block_length < 2 || e2_block_length - 2 > r.remaining())
        return record_cursor_malformed(status, SRC_ID, __LINE__);
    rec->has_e2_block = true;
    rec->e2_block_length = e2_block_length;
    return TVN_RC_OKAY;
}

// The control connection to E2 as E1's fields name it.
tvn_rc take_e1_fields(endpoint_desc* desc, const presetup_record& rec, status_desc* status) {
    const u8 protocol = map_partner_protocol(rec.partner_protocol);
    comm_desc* partner = desc->partner_comm;
    // Comes first, so that a protocol that cannot be set leaves the partner's address and the
    // other contact settings untouched.
    tvn_rc rc = comm_set_protocol(partner, protocol, status);
    if (rc != TVN_RC_OKAY) return rc;
    comm_set_partner(partner, rec.partner);
    comm_set_server_program(partner, rec.server_program);
    comm_set_service_quality(partner, rec.quality, rec.quality[0] != '\0' ? QOS_TYPE_TEMPLATE : QOS_TYPE_NONE);
    comm_set_local_address(partner, rec.local_address);
    // A console on the same host as E1 names it by loopback; E2 must be
    // reached where the console really is.
    if (partner_is_loopback(protocol, rec.partner)) comm_set_partner(partner, comm_get_partner(desc->console_comm));
    return TVN_RC_OKAY;
}

// E2's own requirements take the place of E1's in what E2 receives: E2's
// block moves to where E1's stood, E1's fields after it (its length field
// cut to what is taken), and the record's length grows by the difference.
void move_e2_block(u8* record, const presetup_record& rec) {
    // Both parts are copied out first because their old and new places can overlap. Example:
    // block_offset 40, E1's fields from 60 to 90 and an E2 block of 12 end at 102; afterwards the
    // block fills 40 to 52, the fields 52 to 82, and the length is 82. The result always fits,
    // since E1's block is dropped.
    std::vector<u8> e2_block(record + rec.fields_end, record + rec.fields_end + rec.e2_block_length);
    // Writes the cut length into the copy, so the moved block states the size it really has.
    marshal_put_u16(rec.e2_block_length, e2_block.data());
    std::vector<u8> e1_fields(record + rec.e1_fields_offset, record + rec.fields_end);
    std::memcpy(record + rec.block_offset, e2_block.data(), e2_block.size());
    std::memcpy(record + rec.block_offset + e2_block.size(), e1_fields.data(), e1_fields.size());
    marshal_put_u16(rec.block_offset + rec.e2_block_length + static_cast<u32>(e1_fields.size()), record);
}

tvn_rc send_error(endpoint_desc* desc) {
    // Read before the reply is sent, so the caller gets the code of the refusal itself, whatever
    // sending does to the status.
    tvn_rc result = desc->status->return_code;
    command_context_send_status_reply(desc);
    return result;
}

tvn_rc send_require_failed(endpoint_desc* desc) {
    audit_trace_category(TRACE_SETUP, "STATE_REQUIRE_FAILED\n");
    build_require_failed(desc);
    send_final(desc);
    return TVN_RC_ERROR;
}

// E1: the console must be one this endpoint admits before E1 connects
// anywhere on its behalf.
tvn_rc e1_checks(endpoint_desc* desc) {
    // A console that is not admitted gets an error reply before it learns anything about unmet
    // requirements.
    if (partner_check_console_e1(desc->console_comm, comm_get_protocol(desc->partner_comm),
                                 comm_get_partner(desc->partner_comm), desc->status) != TVN_RC_OKAY)
        return send_error(desc);
    // Unmet requirements come before the multiplexed refusal, so the console gets the full list
    // even when the pair is multiplexed as well.
    if (desc->require->count != 0) return send_require_failed(desc);
    if (desc->multiplexed) {
        desc->mplex_mode = 1;
        refuse_multiplexed(desc);
        return send_error(desc);
    }
    return presetup_forward_to_e2(desc);
}

tvn_rc e2_checks(endpoint_desc* desc) {
    if (desc->require->count != 0) return send_require_failed(desc);
    // The multiplexed flag is also set for multicast, so multicast has to be excluded here or E2
    // would refuse it too. A protocol requirement of 1 passes as well.
    if (desc->multiplexed && !desc->multicast && desc->require_protocol != 1) {
        desc->mplex_mode = 1;
        refuse_multiplexed(desc);
        return send_error(desc);
    }
    return presetup_prepare_e2(desc);
}

}  // namespace

// Unmet requirements are not a failure of this method: they gather in desc->require and the result
// is still TVN_RC_OKAY, so callers must look at the count. An error means that the block itself
// could not be read, and *offset then stays at its start.
tvn_rc presetup_parse_requirements(endpoint_desc* desc, const u8* buffer, u32 length, u32* offset,
                                   status_desc* status) {
    byte_reader r(buffer, length, *offset);
    u32 block = r.get_u16();
    // The block length counts its own two bytes, so less than 2 is malformed and the rest must lie
    // within what arrived.
    if (r.failed() || block < 2 || block - 2 > r.remaining()) return record_cursor_malformed(status, SRC_ID, __LINE__);
    u8 summary[REQUIRE_SUMMARY_SIZE] = {};
    if (requirements_buffer_get_summary(buffer + *offset, block, summary) != TVN_RC_OKAY)
        return record_cursor_malformed(status, SRC_ID, __LINE__);
    desc->require_protocol = summary[0];
    desc->require_flag = summary[1];
    desc->multicast = summary[2];
    desc->qos = summary[3];
    desc->multiplexed = (summary[2] != 0 || summary[5] != 0) ? 1 : 0;
    u8 flags[SETTINGS_END2END_FLAGS] = {};
    settings_get_end2end(flags);
    u32 used = 0;
    // The two flag bytes form one number, low byte first: flags[4] = 1 and flags[5] = 2 give
    // 0x0201.
    if (requirements_evaluate(desc->require, buffer + *offset, block, &used, desc->master_mode == MASTER_MODE_E1 ? 1 : 0, 1,
                         0, u32{flags[4]} | (u32{flags[5]} << 8)) != TVN_RC_OKAY)
        return record_cursor_malformed(status, SRC_ID, __LINE__);
    *offset += block;
    return TVN_RC_OKAY;
}

// May rearrange the record, so it must run only once on each. On success *parse_end is the end of
// the requirements block meant for E2, which is where forward_to_e2 cuts the record.
tvn_rc presetup_parse(endpoint_desc* desc, u8* record, u32 record_length, u32* offset, u32* parse_end,
                      status_desc* status) {
    if (record_length < PRESETUP_MIN_LENGTH) return record_cursor_malformed(status, SRC_ID, __LINE__);
    presetup_record rec;
    read_versions(record, &rec);
    tvn_rc rc = take_versions(desc, rec, status);
    if (rc != TVN_RC_OKAY) return rc;
    rc = read_head(record, record_length, &rec, status);
    if (rc != TVN_RC_OKAY) return rc;
    *offset = rec.block_offset;
    rc = presetup_parse_requirements(desc, record, record_length, offset, status);
    if (rc != TVN_RC_OKAY) return rc;
    if (desc->require->count == 0)
        audit_trace_category(TRACE_SETUP, "Multiplex flag:%d, multicast flag:%d\n", desc->multiplexed,
                             desc->multicast);
    else
        audit_trace_category(TRACE_SETUP, "Requirement failure detected in master_parse_presetup.\n");
    *parse_end = *offset;
    // Checked even when requirements are unmet, so a console too old for the protocol gets this
    // error instead of the list.
    if ((desc->require_protocol == 4 || desc->require_protocol == 6 || desc->require_protocol == 21) &&
        desc->console_version < PEER_VERSION_CONSOLE_DATAGRAM_KINDS)
        return status_set(status, TVN_RC_ERROR, MSG_CONSOLE_TOO_OLD_FOR_PROTOCOL, SRC_ID, __LINE__, nullptr);
    // E2 needs nothing after its requirements block, so anything that follows is left unread.
    if (desc->master_mode != MASTER_MODE_E1) return TVN_RC_OKAY;

    rc = read_e1_fields(record, record_length, *offset, &rec, status);
    if (rc == TVN_RC_OKAY) rc = take_e1_fields(desc, rec, status);
    if (rc != TVN_RC_OKAY || !rec.has_e2_block) return rc;
    // Must come last: E1 has evaluated its own block by now and copied its contact fields, and the
    // move overwrites both places.
    move_e2_block(record, rec);
    *parse_end = rec.block_offset + rec.e2_block_length;
    return TVN_RC_OKAY;
}

tvn_rc presetup_build_e2_reply(endpoint_desc* desc, const char* port_text, const char* partner_address, u8* record,
                               u32 buffer_size, u32* length, status_desc* status) {
    *length = 0;
    // Bytes 0 to 8 are written without the writer, so the buffer must hold at least these nine.
    if (buffer_size < 9) return record_cursor_no_room(status, SRC_ID, __LINE__);
    record[2] = COMMAND_PRESETUP_REPLY;
    record[7] = PEER_VERSION_THIS_ENDPOINT;
    record[8] = BUILD_TYPE;
    byte_writer writer(record, buffer_size, 9);
    writer.put_string(port_text);
    writer.put_string(partner_address);
    if (writer.failed()) return record_cursor_no_room(status, SRC_ID, __LINE__);
    u32 offset = writer.offset();
    // E1 passes the body of this reply on to the console, so both of them must be new enough to
    // know the config block.
    if (desc->console_version >= PEER_VERSION_CONFIG_BLOCK && desc->e1_version >= PEER_VERSION_CONFIG_BLOCK) {
        tvn_rc rc = config_block_put_config(desc->console_version, record, buffer_size, &offset, status);
        if (rc != TVN_RC_OKAY) return rc;
    }
    // The record's length field has 16 bits, so a longer reply cannot be expressed and is refused.
    if (offset > 0xFFFF) return record_cursor_no_room(status, SRC_ID, __LINE__);
    marshal_put_u16(offset, record);
    *length = offset;
    return TVN_RC_OKAY;
}

tvn_rc presetup_build_e1_reply(endpoint_desc* desc, u8* record, u32 reply_length, u32 buffer_size, u32* length,
                               status_desc* status) {
    *length = 0;
    if (reply_length < RECORD_HEADER_SIZE || reply_length > buffer_size)
        return record_cursor_malformed(status, SRC_ID, __LINE__);
    // Built in a separate buffer because E2's reply in record is the source of the copy. If a step
    // fails, record still holds that reply unchanged.
    std::vector<u8> out(buffer_size);
    byte_writer writer(out.data(), buffer_size, 2);
    writer.put_u8(COMMAND_PRESETUP_REPLY);
    // E2's versions, port text and partner address go through as they came; E1 only appends its
    // own two port texts and the run name.
    writer.put_bytes(record + RECORD_HEADER_SIZE, reply_length - RECORD_HEADER_SIZE);
    writer.put_string(desc->port_text_1);
    writer.put_string(desc->port_text_2);
    // The length of the name field includes itself, so a run name of 8 bytes is announced as 10.
    writer.put_u16(desc->run_name_length + 2);
    writer.put_bytes(desc->run_name, desc->run_name_length);
    if (writer.failed()) return record_cursor_no_room(status, SRC_ID, __LINE__);
    u32 offset = writer.offset();
    if (desc->console_version >= PEER_VERSION_CONFIG_BLOCK) {
        tvn_rc rc = config_block_put_config(desc->console_version, out.data(), buffer_size, &offset, status);
        if (rc != TVN_RC_OKAY) return rc;
    }
    if (offset > 0xFFFF) return record_cursor_no_room(status, SRC_ID, __LINE__);
    marshal_put_u16(offset, out.data());
    std::memcpy(record, out.data(), offset);
    *length = offset;
    return TVN_RC_OKAY;
}

tvn_rc presetup_forward_to_e2(endpoint_desc* desc) {
    u32 reply_length = 0;
    if (forward_to_e2(desc, &reply_length) != TVN_RC_OKAY) return send_error(desc);
    // A reply shorter than a header must not be judged by byte 2, which could still be left over
    // from the request; 0 stands in for its code.
    const u8 code = reply_length >= RECORD_HEADER_SIZE ? desc->record[2] : 0;
    if (code == COMMAND_REQUIRE_FAILED_REPLY || code == COMMAND_ERROR_REPLY) {
        // E2's own refusal goes on to the console as it came.
        audit_trace_category(TRACE_SETUP, "cmd/preset err cmd:%d mux_offset:%d\n", code, 0);
        send_final(desc);
        return TVN_RC_ERROR;
    }
    if (code != COMMAND_PRESETUP_REPLY) {
        record_cursor_malformed(desc->status, SRC_ID, __LINE__);
        return send_error(desc);
    }
    // Made only after E2 has agreed, so a refused setup uses up no run name. The ports and the
    // name land in desc, from where presetup_build_e1_reply takes them.
    if (run_names_make_unique_name(comm_get_protocol(desc->console_comm), desc->port_text_1, desc->port_text_2,
                                   desc->run_name, &desc->run_name_length, desc->status) != TVN_RC_OKAY)
        return send_error(desc);
    u32 length = 0;
    if (presetup_build_e1_reply(desc, desc->record, reply_length, desc->record_size, &length, desc->status) !=
        TVN_RC_OKAY)
        return send_error(desc);
    send_final(desc);
    return TVN_RC_OKAY;
}

tvn_rc presetup_prepare_e2(endpoint_desc* desc) {
    u32 length = 0;
    // e2_prepare leaves the finished reply in desc->record, and send_final then reads its length
    // from the record itself, so the length returned here is not needed.
    if (e2_prepare(desc, &length) != TVN_RC_OKAY) return send_error(desc);
    send_final(desc);
    return TVN_RC_OKAY;
}

// Takes the descriptor by value, so it belongs to this call until the reply has gone out; the
// steps below only borrow it.
tvn_rc presetup_handle(endpoint_ptr desc) {
    // Set on both statuses before anything can fail, because the refusals report this location to
    // the peer.
    u8 location = desc->master_mode == MASTER_MODE_E1 ? STATUS_LOCATION_CLIENT : STATUS_LOCATION_SERVER;
    status_set_location(desc->status, location);
    status_set_location(desc->status2, location);
    // A parse_offset that is already set means the record was parsed earlier. A second parse would
    // go wrong if E2's block had been moved into the place of E1's.
    if (desc->parse_offset == ENDPOINT_PARSE_OFFSET_NONE) {
        u32 offset = 2, parse_end = 0;
        if (presetup_parse(desc.get(), desc->record, desc->record_length, &offset, &parse_end, desc->status) !=
            TVN_RC_OKAY)
            return send_error(desc.get());
        desc->parse_offset = parse_end;
    }
    // master_mode is read again here because parsing may have changed it to what the record says.
    return desc->master_mode == MASTER_MODE_E1 ? e1_checks(desc.get()) : e2_checks(desc.get());
}
