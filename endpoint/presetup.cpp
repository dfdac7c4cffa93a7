// Presetup of one pair: the record's reader, the state machine and the replies.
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

static const char SRC_ID[] = "presetup.cpp r1";

namespace {

constexpr u32 TRACE_SETUP = 10;  // trace category of the setup conversation
constexpr u32 REQUIRE_FAILED_LIST_OFFSET = 10;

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
void send_final(endpoint_desc* desc) { command_context_send_record(desc, 1, desc->status2); }

tvn_rc forward_to_e2(endpoint_desc* desc, u32* reply_length) {
    u8* r = desc->record;
    r[2] = COMMAND_PRESETUP_E2;
    r[5] = PEER_VERSION_THIS_ENDPOINT;
    r[6] = BUILD_TYPE;
    marshal_put_u16(desc->parse_offset, r);
    comm_desc* partner = desc->partner_comm;
    partner_arm(partner);
    return command_context_exchange_partner(partner, r, desc->record_size, desc->parse_offset, reply_length, 0, desc->status,
                                     1, 1);
}

tvn_rc e2_prepare(endpoint_desc* desc, u32* length) {
    comm_desc* comm = comm_create();
    if (comm == nullptr) return status_set(desc->status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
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
        if (desc->require_flag == 0 && desc->e1_version < PEER_VERSION_SHARED_CONTROL_PORT) {
            rc = run_names_start_e2_thread(&comm, desc->console_comm, port_text, desc->status);
        } else {
            const char* text = default_ports_get_default_port(protocol, comm);
            contact_copy_text(port_text, sizeof port_text, text != nullptr ? text : "");
        }
    }
    if (rc == TVN_RC_OKAY)
        rc = presetup_build_e2_reply(desc, port_text, comm_get_partner(desc->console_comm), desc->record,
                                     desc->record_size, length, desc->status);
    if (comm != nullptr) {
        if (comm_is_connected(comm)) comm->ops.op_close(comm);
        comm_destroy(comm);
    }
    return rc;
}

}  // namespace

tvn_rc presetup_parse_requirements(endpoint_desc* desc, const u8* buffer, u32 length, u32* offset,
                                   status_desc* status) {
    if (*offset + 2 > length) return record_cursor_malformed(status, SRC_ID, __LINE__);
    u32 block = marshal_get_u16(buffer + *offset);
    if (block < 2 || *offset + block > length) return record_cursor_malformed(status, SRC_ID, __LINE__);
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
    if (requirements_evaluate(desc->require, buffer + *offset, block, &used, desc->master_mode == MASTER_MODE_E1 ? 1 : 0, 1,
                         0, u32{flags[4]} | (u32{flags[5]} << 8)) != TVN_RC_OKAY)
        return record_cursor_malformed(status, SRC_ID, __LINE__);
    *offset += block;
    return TVN_RC_OKAY;
}

tvn_rc presetup_parse(endpoint_desc* desc, u8* record, u32 record_length, u32* offset, u32* parse_end,
                             status_desc* status) {
    if (record_length < PRESETUP_MIN_LENGTH) return record_cursor_malformed(status, SRC_ID, __LINE__);
    u8 code = record[2];
    SOFT_ASSERT_SAYING((code == COMMAND_PRESETUP_E1 && desc->master_mode == MASTER_MODE_E1) ||
             (code == COMMAND_PRESETUP_E2 && desc->master_mode == MASTER_MODE_E2) ||
             soft_assert_log("code %u mode %u", code, desc->master_mode), "(code == COMMAND_PRESETUP_E1 && desc->master_mode == MASTER_MODE_E1) || (code == COMMAND_PRESETUP_E2 && desc->master_mode == MASTER_MODE_E2) || myassert_log(\"code %u mode %u\", code, desc->master_mode)");
    const bool encryption = settings_get_encryption() != 0;
    desc->console_version = record[3];
    if (desc->console_version < PEER_VERSION_CONSOLE_ENCRYPTION && encryption)
        return record_cursor_malformed(status, SRC_ID, __LINE__);
    desc->console_kind = record[4] & 0x0F;
    desc->e1_version = record[5];
    desc->e1_kind = record[6] & 0x0F;
    desc->e2_version = record[7];
    desc->e2_kind = record[8] & 0x0F;
    const bool is_e1 = record[5] == 0 && record[6] == 0;
    if (desc->console_version >= PEER_VERSION_CONSOLE_ENCRYPTION && desc->e1_version < PEER_VERSION_E1_ENCRYPTION &&
        !is_e1 && encryption)
        return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_E1_TOO_OLD_FOR_ENCRYPTION, SRC_ID, __LINE__, nullptr);
    u32 wanted = is_e1 ? MASTER_MODE_E1 : MASTER_MODE_E2;
    SOFT_ASSERT_SAYING(wanted == desc->master_mode || soft_assert_log("record says %u", wanted), "wanted == desc->master_mode || myassert_log(\"record says %u\", wanted)");
    desc->master_mode = wanted;

    byte_reader head(record, record_length, 9);
    tvn_rc rc = record_cursor_check_signature_and_identity(&head, status);
    if (rc != TVN_RC_OKAY) return rc;
    *offset = head.offset();
    const u32 block_offset = *offset;
    rc = presetup_parse_requirements(desc, record, record_length, offset, status);
    if (rc != TVN_RC_OKAY) return rc;
    const u32 e1_block_length = *offset - block_offset;
    if (desc->require->count == 0)
        audit_trace_category(TRACE_SETUP, "Multiplex flag:%d, multicast flag:%d\n", desc->multiplexed,
                                desc->multicast);
    else
        audit_trace_category(TRACE_SETUP, "Requirement failure detected in master_parse_presetup.\n");
    *parse_end = *offset;
    if ((desc->require_protocol == 4 || desc->require_protocol == 6 || desc->require_protocol == 21) &&
        desc->console_version < PEER_VERSION_CONSOLE_DATAGRAM_KINDS)
        return status_set(status, TVN_RC_ERROR, MSG_CONSOLE_TOO_OLD_FOR_PROTOCOL, SRC_ID, __LINE__, nullptr);
    if (desc->master_mode != MASTER_MODE_E1) return TVN_RC_OKAY;

    byte_reader reader(record, record_length, *offset);
    u8 partner_protocol = map_partner_protocol(reader.get_u8());
    contact_desc* contact = desc->partner_comm->contact;
    char quality[ENDPOINT_TEXT_FIELD_SIZE] = {};
    read_contact_text(&reader, quality, sizeof quality, "service quality");
    read_contact_text(&reader, contact->partner, sizeof contact->partner, "partner");
    read_contact_text(&reader, contact->server_program, sizeof contact->server_program, "server program");
    char local[ENDPOINT_TEXT_FIELD_SIZE] = {};
    read_contact_text(&reader, local, sizeof local, "local address");
    if (reader.failed()) return record_cursor_malformed(status, SRC_ID, __LINE__);
    rc = comm_set_protocol(desc->partner_comm, partner_protocol, status);
    if (rc != TVN_RC_OKAY) return rc;
    comm_set_service_quality(desc->partner_comm, quality, quality[0] != '\0' ? QOS_TYPE_TEMPLATE : QOS_TYPE_NONE);
    comm_set_local_address(desc->partner_comm, local);
    // A console on the same host as E1 names it by loopback; E2 must be
    // reached where the console really is.
    if (partner_is_loopback(partner_protocol, contact->partner))
        comm_set_partner(desc->partner_comm, comm_get_partner(desc->console_comm));
    const u32 fields_end = reader.offset();
    if (fields_end >= record_length) return TVN_RC_OKAY;

    // E2's own requirements take the place of E1's in what E2 receives.
    if (fields_end + 2 > record_length) return record_cursor_malformed(status, SRC_ID, __LINE__);
    u32 e2_block_length = marshal_get_u16(record + fields_end);
    SOFT_ASSERT_SAYING(e2_block_length <= PRESETUP_E2_BLOCK_MAX || soft_assert_log("e2 block %u", e2_block_length), "e2_block_length <= PRESETUP_E2_BLOCK_MAX || myassert_log(\"e2 block %u\", e2_block_length)");
    if (e2_block_length > PRESETUP_E2_BLOCK_MAX) e2_block_length = PRESETUP_E2_BLOCK_MAX;
    if (e2_block_length < 2 || fields_end + e2_block_length > record_length)
        return record_cursor_malformed(status, SRC_ID, __LINE__);
    std::vector<u8> e2_block(record + fields_end, record + fields_end + e2_block_length);
    marshal_put_u16(e2_block_length, e2_block.data());
    std::vector<u8> e1_fields(record + block_offset + e1_block_length, record + fields_end);
    std::memcpy(record + block_offset, e2_block.data(), e2_block_length);
    std::memcpy(record + block_offset + e2_block_length, e1_fields.data(), e1_fields.size());
    marshal_put_u16(block_offset + e2_block_length + static_cast<u32>(e1_fields.size()), record);
    *parse_end = block_offset + e2_block_length;
    return TVN_RC_OKAY;
}

tvn_rc presetup_build_e2_reply(endpoint_desc* desc, const char* port_text, const char* partner_address, u8* record,
                               u32 buffer_size, u32* length, status_desc* status) {
    *length = 0;
    if (buffer_size < 9) return record_cursor_no_room(status, SRC_ID, __LINE__);
    record[2] = COMMAND_PRESETUP_REPLY;
    record[7] = PEER_VERSION_THIS_ENDPOINT;
    record[8] = BUILD_TYPE;
    byte_writer writer(record, buffer_size, 9);
    writer.put_string(port_text);
    writer.put_string(partner_address);
    if (writer.failed()) return record_cursor_no_room(status, SRC_ID, __LINE__);
    u32 offset = writer.offset();
    if (desc->console_version >= PEER_VERSION_CONFIG_BLOCK && desc->e1_version >= PEER_VERSION_CONFIG_BLOCK) {
        tvn_rc rc = config_block_put_config(desc->console_version, record, buffer_size, &offset, status);
        if (rc != TVN_RC_OKAY) return rc;
    }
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
    std::vector<u8> out(buffer_size);
    byte_writer writer(out.data(), buffer_size, 2);
    writer.put_u8(COMMAND_PRESETUP_REPLY);
    writer.put_bytes(record + RECORD_HEADER_SIZE, reply_length - RECORD_HEADER_SIZE);
    writer.put_string(desc->port_text_1);
    writer.put_string(desc->port_text_2);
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

tvn_rc presetup_run_state_machine(endpoint_desc* desc, u32 record_length, u32 start_state) {
    desc->state = start_state;
    u32 reply_length = 0;
    tvn_rc result = TVN_RC_OKAY;
    while (desc->state != STATE_DONE) {
        switch (desc->state) {
        case STATE_PARSE: {
            tvn_rc rc = TVN_RC_OKAY;
            if (desc->parse_offset == ENDPOINT_PARSE_OFFSET_NONE) {
                u32 offset = 2, parse_end = 0;
                rc = presetup_parse(desc, desc->record, record_length, &offset, &parse_end, desc->status);
                if (rc == TVN_RC_OKAY) desc->parse_offset = parse_end;
            }
            if (rc != TVN_RC_OKAY)
                desc->state = STATE_SEND_ERROR;
            else
                desc->state = desc->master_mode == MASTER_MODE_E1 ? STATE_E1_CHECK : STATE_E2_CHECK;
            break;
        }
        case STATE_SEND_ERROR:
            result = desc->status->return_code;
            command_context_send_status_reply(desc);
            desc->state = STATE_DONE;
            break;
        case STATE_CLOSE_PARTNER:
            if (comm_is_connected(desc->partner_comm)) desc->partner_comm->ops.op_close(desc->partner_comm);
            desc->state = STATE_SEND_ERROR;
            break;
        case STATE_E1_CHECK:
            // The console must be one this endpoint admits before E1 connects
            // anywhere on its behalf.
            if (partner_check_console_e1(desc->console_comm, comm_get_protocol(desc->partner_comm),
                                           comm_get_partner(desc->partner_comm), desc->status) != TVN_RC_OKAY)
                desc->state = STATE_SEND_ERROR;
            else if (desc->require->count != 0)
                desc->state = STATE_REQUIRE_FAILED;
            else if (desc->multiplexed)
                desc->state = STATE_MULTIPLEX_E1;
            else
                desc->state = STATE_FORWARD_TO_E2;
            break;
        case STATE_E2_CHECK:
            if (desc->require->count != 0)
                desc->state = STATE_REQUIRE_FAILED;
            else if (desc->multiplexed && !desc->multicast && desc->require_protocol != 1)
                desc->state = STATE_MULTIPLEX_E2;
            else
                desc->state = STATE_E2_PREPARE;
            break;
        case STATE_MULTIPLEX_E1:
        case STATE_MULTIPLEX_E2:
            desc->mplex_mode = 1;
            refuse_multiplexed(desc);
            desc->state = STATE_SEND_ERROR;
            break;
        case STATE_FORWARD_TO_E2:
            remap_for_e2(desc->record + 13 + marshal_get_u16(desc->record + 13),
                         desc->parse_offset - 13 - marshal_get_u16(desc->record + 13));
            desc->state = forward_to_e2(desc, &reply_length) == TVN_RC_OKAY ? STATE_E2_RESPONSE : STATE_SEND_ERROR;
            break;
        case STATE_REQUIRE_FAILED:
            audit_trace_category(TRACE_SETUP, "STATE_REQUIRE_FAILED\n");
            result = TVN_RC_ERROR;
            build_require_failed(desc);
            send_final(desc);
            desc->state = STATE_DONE;
            break;
        case STATE_E2_RESPONSE: {
            u8 code = reply_length >= RECORD_HEADER_SIZE ? desc->record[2] : 0;
            if (code == COMMAND_PRESETUP_REPLY) {
                desc->state = STATE_MAKE_RUN_NAME;
            } else if (code == COMMAND_REQUIRE_FAILED_REPLY || code == COMMAND_ERROR_REPLY) {
                audit_trace_category(TRACE_SETUP, "cmd/preset err cmd:%d mux_offset:%d\n", code, 0);
                desc->state = STATE_E1_FORWARD_FAILURE;
            } else {
                record_cursor_malformed(desc->status, SRC_ID, __LINE__);
                desc->state = STATE_SEND_ERROR;
            }
            break;
        }
        case STATE_MAKE_RUN_NAME:
            desc->state = run_names_make_unique_name(comm_get_protocol(desc->console_comm), desc->port_text_1,
                                                   desc->port_text_2, desc->run_name, &desc->run_name_length,
                                                   desc->status) == TVN_RC_OKAY
                              ? STATE_E1_REPLY
                              : STATE_SEND_ERROR;
            break;
        case STATE_E1_REPLY: {
            u32 length = 0;
            if (presetup_build_e1_reply(desc, desc->record, reply_length, desc->record_size, &length, desc->status) !=
                TVN_RC_OKAY) {
                desc->state = STATE_SEND_ERROR;
                break;
            }
            send_final(desc);
            desc->state = STATE_DONE;
            break;
        }
        case STATE_E1_FORWARD_FAILURE:
            result = TVN_RC_ERROR;
            send_final(desc);
            desc->state = STATE_DONE;
            break;
        case STATE_E2_PREPARE: {
            u32 length = 0;
            desc->state = e2_prepare(desc, &length) == TVN_RC_OKAY ? STATE_E2_REPLY : STATE_SEND_ERROR;
            break;
        }
        case STATE_E2_REPLY:
            send_final(desc);
            desc->state = STATE_DONE;
            break;
        default:
            SOFT_ASSERT_SAYING(false || soft_assert_log("bad state: %u", desc->state), "false || myassert_log(\"bad state: %u\", desc->state)");
            desc->state = STATE_DONE;
            break;
        }
    }
    return result;
}

tvn_rc presetup_handle(endpoint_ptr desc) {
    u8 location = desc->master_mode == MASTER_MODE_E1 ? STATUS_LOCATION_CLIENT : STATUS_LOCATION_SERVER;
    status_set_location(desc->status, location);
    status_set_location(desc->status2, location);
    return presetup_run_state_machine(desc.get(), desc->record_length, desc->state == 0 ? STATE_PARSE : desc->state);
}
