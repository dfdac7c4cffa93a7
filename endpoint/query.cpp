// Query of a run; see query.h.
#include "endpoint/query.h"

#include <cstdio>
#include <cstring>

#include "comm/comm.h"
#include "comm/contact.h"
#include "endpoint/pairs_list.h"
#include "endpoint/record_cursor.h"
#include "endpoint/run_commands.h"
#include "foundation/counter.h"
#include "foundation/event.h"
#include "foundation/message_numbers.h"
#include "foundation/soft_assert.h"
#include "foundation/status_wire.h"

// Answers a query record in its own buffer. query_handle_command hands the descriptor to the
// shared handling of repeated commands, which is given query_run and query_thread as two ways into
// query_pair. There query_answer_for parses the record and fills a query_answer, from the local
// counter or, when partner fields follow, from E2. query_pair then overwrites the record with the
// reply and queues the descriptor. Failures travel up as a return code with the details in
// desc->status and become a status reply at that one point.
static const char SRC_ID[] = "query.cpp r1";

namespace {

constexpr char EPQUERY_EVENT_PREFIX[] = "QUERY";

// found separates a counter that stands at 0 from a run without a counter; a value of 0 alone
// could mean either.
struct query_answer {
    u8 found;
    u32 value;
};

void query_set_query_event(const char* run_name) {
    // sizeof the prefix counts its NUL, so "QUERY" takes 6 bytes and the run name gets
    // ENDPOINT_RUN_NAME_SIZE more.
    char name[sizeof EPQUERY_EVENT_PREFIX + ENDPOINT_RUN_NAME_SIZE] = {};
    std::snprintf(name, sizeof name, "%s%s", EPQUERY_EVENT_PREFIX, run_name);
    event_desc* query = event_open_named(name);
    // A run without this event is no failure: the query goes on and is still answered.
    if (query == nullptr) return;
    event_set(query);
    event_destroy(query);
}

query_answer query_read_counter(const char* run_name) {
    query_answer answer{};
    counter_desc* counter = counter_open(run_name);
    if (counter == nullptr) return answer;
    answer.found = 1;
    answer.value = counter_get_value(counter);
    counter_close(counter);
    return answer;
}

// The control connection to E2 uses the stream protocol of the family named.
u8 query_control_protocol(u8 protocol) {
    if (protocol == PROTOCOL_IPX) return PROTOCOL_SPX;
    // Datagram and RTP protocols map to TCP of the same address family, so PROTOCOL_RTP6 gives
    // PROTOCOL_TCP6; a protocol not listed here passes through unchanged.
    if (protocol == PROTOCOL_UDP || protocol == PROTOCOL_RTP) return PROTOCOL_TCP;
    if (protocol == PROTOCOL_UDP6 || protocol == PROTOCOL_RTP6) return PROTOCOL_TCP6;
    return protocol;
}

bool query_is_loopback(u8 protocol, const char* address) {
    if (protocol == PROTOCOL_TCP6 || protocol == PROTOCOL_UDP6 || protocol == PROTOCOL_RTP6)
        return std::strcmp(address, "::1") == 0 || std::strcmp(address, "0:0:0:0:0:0:0:1") == 0;
    return std::strcmp(address, "127.0.0.1") == 0;
}

// Reads the partner fields into desc->partner_comm.
tvn_rc query_read_partner(endpoint_desc* desc, byte_reader* reader) {
    u8 protocol = query_control_protocol(reader->get_u8());
    run_commands_text quality = {};
    run_commands_text partner = {};
    run_commands_text port = {};
    run_commands_text local = {};
    // The reads run in record order and stop at the first failure. The local address is optional
    // and is read when bytes remain after the port.
    if (!run_commands_read_text(reader, quality) || !run_commands_read_text(reader, partner) ||
        !run_commands_read_text(reader, port) || (reader->more() && !run_commands_read_text(reader, local)))
        return status_set(desc->status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
    tvn_rc rc = comm_set_protocol(desc->partner_comm, protocol, desc->status);
    if (rc != TVN_RC_OKAY) return rc;
    comm_set_service_quality(desc->partner_comm, quality, QOS_TYPE_TEMPLATE);
    // A console that names E2 by loopback means the host it runs on.
    comm_set_partner(desc->partner_comm,
                     query_is_loopback(protocol, partner) ? run_commands_sender_address(desc) : partner);
    comm_set_server_program(desc->partner_comm, port);
    // An absent or empty local address leaves the connection's own setting alone.
    if (local[0] != '\0') comm_set_local_address(desc->partner_comm, local);
    return TVN_RC_OKAY;
}

// Passes the E2 part (the record up to e2_part_length) to E2 and reads its answer.
tvn_rc query_ask_e2(endpoint_desc* desc, u32 e2_part_length, query_answer* answer) {
    // The answer arrives in the same buffer: after this call desc->record and desc->record_length
    // describe E2's reply, no longer the console's request.
    tvn_rc rc = run_commands_forward_to_e2(desc, COMMAND_QUERYRUN, e2_part_length);
    if (rc != TVN_RC_OKAY) return rc;
    const u32 received = desc->record_length;
    if (received >= RECORD_MIN_LENGTH && desc->record[2] == COMMAND_ERROR_REPLY) {
        u32 used = 0;
        status_clear(desc->status);
        // The console gets E2's failure in E1's status reply: an error reply
        // whose status carries no failure would reach it as success.
        if (status_wire_from_buffer(desc->status, desc->record + RECORD_HEADER_SIZE, received - RECORD_HEADER_SIZE,
                                    &used) != TVN_RC_OKAY ||
            desc->status->return_code == TVN_RC_OKAY || desc->status->primary.index == MSG_UNINITIALIZED) {
            // Decoding may have left part of a status behind, so it is cleared again and given its
            // location anew before the refusal is entered.
            status_clear(desc->status);
            status_set_location(desc->status, STATUS_LOCATION_CLIENT);
            return status_set(desc->status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
        }
        // desc->status now holds E2's failure, and query_pair builds the console's status reply
        // from it.
        return TVN_RC_ERROR;
    }
    // The 8 bytes are the 3-byte head, found (1) and value (4). A 12-byte reply passes too; its
    // correlator is not read, because query_pair writes the one kept in desc.
    if (received >= QUERY_REPLY_LENGTH && desc->record[2] == COMMAND_QUERYRUN_REPLY) {
        byte_reader reader(desc->record, received, RECORD_HEADER_SIZE);
        answer->found = reader.get_u8();
        answer->value = reader.get_u32();
        return TVN_RC_OKAY;
    }
    return status_set(desc->status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
}

tvn_rc query_answer_for(endpoint_desc* desc, query_answer* answer) {
    if (desc->record_length < QUERY_MIN_RECORD)
        return status_set(desc->status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
    u8 code = desc->command;
    SOFT_ASSERT(code == COMMAND_QUERYRUN || code == COMMAND_QUERYRUN_MORE);
    // Tested again beside the soft assertion, so that the refusal does not depend on what the
    // assertion does.
    if (code != COMMAND_QUERYRUN && code != COMMAND_QUERYRUN_MORE)
        return status_set(desc->status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
    byte_reader reader(desc->record, desc->record_length, RECORD_HEADER_SIZE);
    run_commands_read_name(&reader, desc->run_name, &desc->run_name_length);
    // The correlator is optional, but partner fields can follow only after it: whatever comes next
    // after the name is read as these four bytes.
    if (reader.more()) desc->correlator = reader.get_u32();
    // One check covers both the name and the correlator, and it comes before the run name is used
    // for any lookup.
    if (reader.failed())
        return status_set(desc->status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
    bool may_touch = pairs_list_may_touch(desc->run_name, run_commands_sender_address(desc));
    if (may_touch) query_set_query_event(desc->run_name);
    if (reader.more()) {
        // Taken before the partner fields are read, so E2 gets the name and correlator without
        // them and answers from its own counter instead of forwarding again.
        u32 e2_part_length = reader.offset();
        tvn_rc rc = query_read_partner(desc, &reader);
        // The partner fields are parsed even for a run the sender may not touch, so a malformed
        // record is refused either way. A well-formed one returns here with the answer still at
        // found 0, value 0.
        if (rc != TVN_RC_OKAY || !may_touch) return rc;
        return query_ask_e2(desc, e2_part_length, answer);
    }
    if (may_touch) *answer = query_read_counter(desc->run_name);
    return TVN_RC_OKAY;
}

// The return code can be dropped, since query_pair has already turned a failure into the queued
// reply.
void query_run(endpoint_desc* desc) { query_pair(desc); }

}  // namespace

tvn_rc query_pair(endpoint_desc* desc) {
    query_answer answer{};
    tvn_rc rc = query_answer_for(desc, &answer);
    if (rc == TVN_RC_OKAY) {
        // Writing starts at offset 2 because finish_record fills in the length before it. The
        // request is overwritten here, so everything needed from it must already be in answer or
        // desc.
        byte_writer writer(desc->record, desc->record_size, 2);
        writer.put_u8(COMMAND_QUERYRUN_REPLY);
        writer.put_u8(answer.found);
        writer.put_u32(answer.value);
        if (desc->correlator != 0) writer.put_u32(desc->correlator);
        writer.finish_record();
    } else {
        command_context_build_status_reply(desc);
    }
    // Queue last: the reply must be complete by now, and desc is not touched again afterwards.
    run_commands_queue_answer(desc);
    return rc;
}

void query_thread(void* desc) { query_pair(static_cast<endpoint_desc*>(desc)); }

void query_handle_command(endpoint_ptr desc) {
    // Both locations are set before the move below, which gives up ownership of desc.
    status_set_location(desc->status, STATUS_LOCATION_CLIENT);
    status_set_location(desc->status2, STATUS_LOCATION_CLIENT);
    run_commands_handle_repeated(std::move(desc), COMMAND_QUERYRUN_MORE, query_run, query_thread, "queryrun rcv rc:%d\n");
}
