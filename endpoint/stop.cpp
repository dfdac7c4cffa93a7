// Stop and special stop; see stop.h.
#include "endpoint/stop.h"

#include "comm/comm.h"
#include "comm/contact.h"
#include "endpoint/audit.h"
#include "endpoint/listener.h"
#include "endpoint/pairs_list.h"
#include "endpoint/record_cursor.h"
#include "endpoint/run_commands.h"
#include "foundation/event.h"
#include "foundation/message_numbers.h"
#include "foundation/soft_assert.h"

// Carries out stop commands and answers them. A plain stop walks a chain of records, sets the stop
// event of each run the sender may touch and answers once at the end. A special stop has two
// sides: E1 parses the record, sets up the partner connection from it, forwards the leading part
// to E2 and queues the reply, while E2 only checks that part and confirms. Both sides work in the
// one buffer desc->record, so a reply overwrites the request it answers.
static const char SRC_ID[] = "stop.cpp r1";

namespace {

void stop_write_reply_ok(endpoint_desc* desc) {
    // A record carries its code in byte 2, so writing starts there. Anything still needed from the
    // received record must have been read before this call.
    byte_writer writer(desc->record, desc->record_size, 2);
    writer.put_u8(REPLY_OK);
    writer.finish_record();
}

// The final answer of a stop: the status reply of a failure, else REPLY_OK.
tvn_rc stop_answer(endpoint_desc* desc, tvn_rc rc) {
    if (rc != TVN_RC_OKAY) {
        command_context_send_status_reply(desc);
        return rc;
    }
    stop_write_reply_ok(desc);
    // The send reports into status2, which keeps it apart from the command's own outcome in
    // desc->status.
    return command_context_send_record(desc, 1, desc->status2);
}

// Sets the run's stop event when the sender may touch the run; any other name
// is left alone, exactly as a name that no pair has.
void stop_run(const endpoint_desc* desc) {
    if (!pairs_list_may_touch(desc->run_name, run_commands_sender_address(desc))) return;
    event_desc* stop = event_open_named(desc->run_name);
    // A run whose event cannot be opened is passed over without an error, so the sender still gets
    // REPLY_OK.
    if (stop == nullptr) return;
    event_set(stop);
    event_destroy(stop);
}

// One stop record: its run name goes to desc.
tvn_rc stop_read_stop(endpoint_desc* desc) {
    const u8* record = desc->record;
    u32 length = desc->record_length;
    if (length < STOP_MIN_RECORD)
        return status_set(desc->status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
    u8 code = desc->command;
    SOFT_ASSERT(code == COMMAND_STOP || code == COMMAND_STOP_MORE);
    // The test repeats the assertion so that a wrong code is also refused when the assertion lets
    // execution go on.
    if (code != COMMAND_STOP && code != COMMAND_STOP_MORE)
        return status_set(desc->status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
    byte_reader reader(record, length, RECORD_HEADER_SIZE);
    run_commands_read_name(&reader, desc->run_name, &desc->run_name_length);
    // The outcome of the name read is taken from the reader, so this must pass before the run name
    // is used.
    if (reader.failed())
        return status_set(desc->status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
    return TVN_RC_OKAY;
}

}  // namespace

// COMMAND_STOP_MORE announces another record and COMMAND_STOP ends the chain. For example, MORE,
// MORE, STOP handles three names with two receives here and one answer. If a later record fails,
// the answer is an error, but the events already set stay set.
tvn_rc stop_handle(endpoint_desc* desc) {
    tvn_rc rc = TVN_RC_OKAY;
    for (;;) {
        rc = stop_read_stop(desc);
        if (rc != TVN_RC_OKAY) break;
        stop_run(desc);
        if (desc->command != COMMAND_STOP_MORE) break;
        comm_desc* console = desc->console_comm;
        // The next record replaces the current one in the same buffer, so the limit is the smaller
        // of the buffer's recorded size and the listener's maximum.
        u32 limit = desc->record_size < LISTENER_RECORD_BUFFER_SIZE ? desc->record_size : LISTENER_RECORD_BUFFER_SIZE;
        // The timeout is set before the guard is built, and the inner block ends the guard before
        // the answer is sent.
        console->receive_timeout = listener_get_command_timeout();
        {
            comm_timeouts_guard bounded(console);
            rc = console->ops.op_receive_record(console, desc->record, limit, &desc->record_length, desc->status);
        }
        if (rc != TVN_RC_OKAY) {
            audit_trace_category(RUN_COMMANDS_TRACE_CATEGORY, "handle_stop: Error receiving multiplex flows, rc=%d\n",
                                 static_cast<int>(rc));
            break;
        }
        // A record too short to carry a code is refused by the reader.
        desc->command = desc->record_length >= RECORD_MIN_LENGTH ? desc->record[2] : 0;
    }
    return stop_answer(desc, rc);
}

// Holds the descriptor until the answer has gone out. The result is dropped because stop_answer
// has already reported any failure to the sender.
void stop_handle_command(endpoint_ptr desc) {
    status_set_location(desc->status, STATUS_LOCATION_CLIENT);
    status_set_location(desc->status2, STATUS_LOCATION_CLIENT);
    stop_handle(desc.get());
}

// On entry *offset is where the signature starts; on success it is just past the local address.
// *e2_part_length is taken after the identity and before the run name, so E2 receives only what
// stop_parse_special_e2 reads. It may already be set when a later field fails.
tvn_rc stop_parse_special_e1(endpoint_desc* desc, const u8* record, u32 record_length, u32* offset,
                             u32* e2_part_length, status_desc* status) {
    if (record_length < STOP_SPECIAL_MIN_RECORD)
        return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
    const u8 code = desc->command;
    SOFT_ASSERT(code == COMMAND_STOP_SPECIAL_E1 || code == COMMAND_STOP_SPECIAL_E1_MORE);
    if (code != COMMAND_STOP_SPECIAL_E1 && code != COMMAND_STOP_SPECIAL_E1_MORE)
        return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
    byte_reader reader(record, record_length, *offset);
    tvn_rc rc = record_cursor_check_signature_and_identity(&reader, status);
    if (rc != TVN_RC_OKAY) return rc;
    *e2_part_length = reader.offset();
    run_commands_read_name(&reader, desc->run_name, &desc->run_name_length);
    u8 protocol = reader.get_u8();
    run_commands_text quality = {};
    run_commands_text partner = {};
    run_commands_text port = {};
    run_commands_text local = {};
    // All four texts are read before the partner connection is changed, so a record cut short here
    // leaves that connection as it was.
    if (!run_commands_read_text(&reader, quality) || !run_commands_read_text(&reader, partner) ||
        !run_commands_read_text(&reader, port) || !run_commands_read_text(&reader, local))
        return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
    *offset = reader.offset();
    // RTP carries no control records: its numbers stand for the plain datagram ones.
    if (protocol == PROTOCOL_RTP) protocol = PROTOCOL_UDP;
    if (protocol == PROTOCOL_RTP6) protocol = PROTOCOL_UDP6;
    // A refused protocol returns before the other partner settings are applied.
    rc = comm_set_protocol(desc->partner_comm, protocol, status);
    if (rc != TVN_RC_OKAY) return rc;
    comm_set_service_quality(desc->partner_comm, quality, QOS_TYPE_TEMPLATE);
    comm_set_partner(desc->partner_comm, partner);
    comm_set_server_program(desc->partner_comm, port);
    comm_set_local_address(desc->partner_comm, local);
    return TVN_RC_OKAY;
}

// Every path leaves one reply in desc->record and queues it once: REPLY_OK written here, E2's own
// reply, or a status reply built from the failure.
tvn_rc stop_special_e1_pair(endpoint_desc* desc, u32 record_length) {
    u32 offset = RECORD_HEADER_SIZE;
    u32 e2_part_length = 0;
    tvn_rc rc =
        stop_parse_special_e1(desc, desc->record, record_length, &offset, &e2_part_length, desc->status);
    // A special stop sets up no script, so no E2 waits on a test port that a
    // failed read would have to release.
    if (rc == TVN_RC_OKAY && !pairs_list_may_touch(desc->run_name, run_commands_sender_address(desc))) {
        // E2 answers a special stop with REPLY_OK and touches nothing, so a
        // run this sender may not touch gets that answer without E2.
        stop_write_reply_ok(desc);
    } else if (rc == TVN_RC_OKAY) {
        rc = run_commands_forward_to_e2(desc, COMMAND_STOP_SPECIAL_E2, e2_part_length);
        // The forward leaves E2's reply in desc->record, so the length is read again instead of
        // using the parameter, which belongs to the request. An error reply from E2 is passed on
        // unchanged with rc still okay; any other unexpected code, or a reply too short to hold
        // one, becomes a protocol error.
        const u32 received = desc->record_length;
        if (rc == TVN_RC_OKAY &&
            (received < RECORD_MIN_LENGTH || (desc->record[2] != COMMAND_ERROR_REPLY && desc->record[2] != REPLY_OK)))
            rc = status_set(desc->status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
    }
    if (rc != TVN_RC_OKAY) command_context_build_status_reply(desc);
    run_commands_queue_answer(desc);
    return rc;
}

// Thread entry for one record: the argument must be an endpoint_desc, and it is not released here.
void stop_special_e1_thread(void* desc) {
    auto* member = static_cast<endpoint_desc*>(desc);
    stop_special_e1_pair(member, member->record_length);
}

namespace {

void stop_special_e1_run(endpoint_desc* desc) { stop_special_e1_pair(desc, desc->record_length); }

}  // namespace

void stop_handle_special_e1(endpoint_ptr desc) {
    status_set_location(desc->status, STATUS_LOCATION_CLIENT);
    status_set_location(desc->status2, STATUS_LOCATION_CLIENT);
    // Ownership moves away in this call, so the status locations are set first and desc must not
    // be used afterwards.
    run_commands_handle_repeated(std::move(desc), COMMAND_STOP_SPECIAL_E1_MORE, stop_special_e1_run, stop_special_e1_thread,
                                 "Stop special rcv failure, rc:%d\n");
}

// Moves *offset past the identity on success only. No run name is read, since E2 has no run to
// stop.
tvn_rc stop_parse_special_e2(u8 command, const u8* record, u32 record_length, u32* offset, status_desc* status) {
    if (record_length < STOP_SPECIAL_MIN_RECORD)
        return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
    SOFT_ASSERT(command == COMMAND_STOP_SPECIAL_E2);
    if (command != COMMAND_STOP_SPECIAL_E2)
        return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
    byte_reader reader(record, record_length, *offset);
    tvn_rc rc = record_cursor_check_signature_and_identity(&reader, status);
    if (rc == TVN_RC_OKAY) *offset = reader.offset();
    return rc;
}

tvn_rc stop_special_e2_pair(endpoint_desc* desc, u32 record_length) {
    u32 offset = RECORD_HEADER_SIZE;
    tvn_rc rc = stop_parse_special_e2(desc->command, desc->record, record_length, &offset, desc->status);
    // Sends one of the two kinds of reply that stop_special_e1_pair accepts: REPLY_OK or a status
    // reply.
    return stop_answer(desc, rc);
}

void stop_handle_special_e2(endpoint_ptr desc) {
    // This side reports as the server, whereas the plain stop and E1 report as the client.
    status_set_location(desc->status, STATUS_LOCATION_SERVER);
    status_set_location(desc->status2, STATUS_LOCATION_SERVER);
    stop_special_e2_pair(desc.get(), desc->record_length);
}
