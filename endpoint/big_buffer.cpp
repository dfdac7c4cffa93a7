// Big-buffer announcements.
#include "endpoint/big_buffer.h"

#include "comm/comm.h"
#include "endpoint/command_context.h"
#include "endpoint/record_cursor.h"
#include "foundation/marshal.h"
#include "foundation/message_numbers.h"
#include "foundation/peer_versions.h"
#include "foundation/process_info.h"
#include "foundation/soft_assert.h"

// Takes a peer's announcement that larger records will follow on its connection and yields the
// buffer size for them. Handling parses the descriptor's record, answers a failure or a request
// for acknowledgement through the command context, and detaches the connection before the
// descriptor is released. The acknowledgement is built over the received record, so parsing must
// come first.
static const char SRC_ID[] = "big_buffer.cpp r1";

tvn_rc big_buffer_parse(u8 command, const u8* record, u32 record_length, u32* offset, u32* buffer_size,
                        u8* ack, status_desc* status) {
    if (record_length < BIG_BUFFER_MIN_RECORD)
        return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
    SOFT_ASSERT(command == COMMAND_BIG_BUFFER || command == COMMAND_BIG_BUFFER_ACK_REQUESTED);
    *ack = command == COMMAND_BIG_BUFFER_ACK_REQUESTED ? 1 : 0;
    byte_reader reader(record, record_length, RECORD_HEADER_SIZE);
    tvn_rc rc = record_cursor_check_signature_and_identity(&reader, status);
    if (rc != TVN_RC_OKAY) return rc;
    u32 size = reader.get_u32();
    // Tested before the range check, so a size field cut off by record_length is reported as
    // malformed instead of being judged by its value.
    if (reader.failed()) return record_cursor_malformed(status, SRC_ID, __LINE__);
    *offset = reader.offset();
    // *buffer_size is written only past this check: 65535 is accepted, while 65536 or 2 is refused
    // and leaves the caller's value as it was.
    if (size < RECORD_MIN_LENGTH || size > BIG_BUFFER_MAX_SIZE)
        return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
    *buffer_size = size;
    return TVN_RC_OKAY;
}

tvn_rc big_buffer_build_ack(u8* record, u32 buffer_size) {
    u32 flow_offset = BIG_BUFFER_ACK_LENGTH;
    SOFT_ASSERT(flow_offset <= buffer_size);
    // A short buffer is refused before the first byte is written, so the record is then still
    // unchanged.
    if (flow_offset > buffer_size) return TVN_RC_BUFFER_TOO_SMALL;
    marshal_put_u16(BIG_BUFFER_ACK_LENGTH, record);
    record[2] = COMMAND_BIG_BUFFER_ACK;
    record[3] = PEER_VERSION_THIS_ENDPOINT;
    record[4] = process_info_get_build_type();
    return TVN_RC_OKAY;
}

tvn_rc big_buffer_process(endpoint_desc* desc, u32 record_length, u32* buffer_size) {
    u32 offset = 0;
    u8 ack = 0;
    tvn_rc rc = big_buffer_parse(desc->command, desc->record, record_length, &offset, buffer_size, &ack, desc->status);
    if (rc == TVN_RC_OKAY && ack) {
        // The acknowledged form is not sent by any peer this endpoint knows of.
        SOFT_ASSERT(!"ASSERT_FALSE");
        rc = big_buffer_build_ack(desc->record, desc->record_size);
        if (rc == TVN_RC_OKAY) return command_context_send_record(desc, 0, desc->status2);
        // The build reports only a code, so the status for the reply below is filled in here.
        status_set(desc->status, rc, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
    }
    if (rc != TVN_RC_OKAY) command_context_send_status_reply(desc);
    return rc;
}

tvn_rc big_buffer_handle(endpoint_ptr desc, u32* buffer_size) {
    status_set_location(desc->status, STATUS_LOCATION_CLIENT);
    status_set_location(desc->status2, STATUS_LOCATION_CLIENT);
    tvn_rc rc = big_buffer_process(desc.get(), desc->record_length, buffer_size);
    desc->console_comm = nullptr;  // the connection stays with the dispatcher
    return rc;
}
