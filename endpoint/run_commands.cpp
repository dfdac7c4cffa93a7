// Run-name fields, the sender's address and the repeated-command driver; see run_commands.h.
#include "endpoint/run_commands.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "comm/comm.h"
#include "comm/test_data.h"
#include "endpoint/audit.h"
#include "endpoint/listener.h"
#include "foundation/log.h"
#include "foundation/marshal.h"
#include "foundation/message_numbers.h"
#include "foundation/soft_assert.h"
#include "foundation/work_queue.h"

// Decodes the fields that records naming a pair share, passes a record on to E2, and runs repeated
// records as separate members that meet again at one response queue. The driver gives each member
// its own record buffer and a share of the console connection, counts the members, and then takes
// exactly that many answers off the queue. Queueing an answer hands the member to the driver, so
// the thread that queued it must not touch it afterwards. The driver sends answers only after its
// receive loop has ended.
static const char SRC_ID[] = "run_commands.cpp r1";

namespace {

// The length field counts its own two bytes, so 2 means that no name bytes follow. A name "AB"
// with its NUL has n = 3 and a field of 5.
constexpr u32 RUN_NAME_FIELD_MIN = 2;
constexpr u32 QUEUE_RETRY_MS = 100;

// A member that shares parent's connection and queue and holds the record.
endpoint_ptr run_commands_make_member(endpoint_desc* parent, u8 command, u8** record, u32 size, u32 length) {
    endpoint_ptr member(command_context_create());
    if (member == nullptr) return nullptr;
    member->owner = 0;
    member->console_comm = parent->console_comm;
    member->response_queue = parent->response_queue;
    member->e2_count = parent->e2_count;
    member->setup_kind = 0;
    member->command = command;
    status_set_location(member->status, STATUS_LOCATION_CLIENT);
    status_set_location(member->status2, STATUS_LOCATION_CLIENT);
    // The buffer goes over by address: the driver later frees whatever its own record pointer
    // still holds, so it relies on that pointer being cleared here.
    command_context_set_record(member.get(), record, size);
    member->record_length = length;
    return member;
}

// A copy of parent's record for its first member, so that each record has one owner.
u8* run_commands_copy_record(const endpoint_desc* parent, u32* size) {
    *size = parent->record_length > LISTENER_RECORD_BUFFER_SIZE ? parent->record_length : LISTENER_RECORD_BUFFER_SIZE;
    // Even a short record gets a buffer of at least the listener's size, because the member builds
    // its answer in the same buffer.
    auto* copy = static_cast<u8*>(test_data_alloc_buffer(*size));
    if (copy != nullptr) std::memcpy(copy, parent->record, parent->record_length);
    return copy;
}

}  // namespace

void run_commands_read_name(byte_reader* reader, char (&run_name)[ENDPOINT_RUN_NAME_SIZE], u32* run_name_length) {
    run_name[0] = '\0';
    *run_name_length = 0;
    u16 field = reader->get_u16();
    if (reader->failed()) return;
    // The two length bytes are already consumed here, so remaining() has to cover only the n bytes
    // that follow them.
    if (field < RUN_NAME_FIELD_MIN || reader->remaining() < static_cast<u32>(field - RUN_NAME_FIELD_MIN)) {
        reader->fail();
        return;
    }
    u32 n = field - RUN_NAME_FIELD_MIN;
    const u8* bytes = reader->at();
    u32 text = 0;
    while (text < n && bytes[text] != 0) ++text;
    // A field without any NUL gives text == n and is accepted as long as the added NUL still fits
    // run_name.
    if (text + 1 > ENDPOINT_RUN_NAME_SIZE) {
        reader->fail();
        return;
    }
    std::memcpy(run_name, bytes, text);
    run_name[text] = '\0';
    *run_name_length = text;
    // Skips the whole field, not just the text: with n = 4 and bytes "AB", NUL, "x", the name is
    // "AB" but the next field starts after the "x".
    reader->skip(n);
}

// The array has two bytes more than the limit, so it has room for a 65-character text with its
// NUL, and such a text can reach the length check below.
bool run_commands_read_text(byte_reader* reader, run_commands_text& text) {
    u32 length = 0;
    reader->get_string(text, sizeof text, &length);
    if (reader->failed()) return false;
    SOFT_ASSERT_SAYING(length <= RUN_COMMANDS_TEXT_MAX, "length <= EPRUN_TEXT_MAX");
    // The assertion only records the excess; this test is what refuses the text.
    if (length > RUN_COMMANDS_TEXT_MAX) reader->fail();
    return !reader->failed();
}

const char* run_commands_sender_address(const endpoint_desc* desc) {
    if (desc == nullptr || desc->console_comm == nullptr) return "";
    const char* partner = comm_get_partner(desc->console_comm);
    return partner != nullptr ? partner : "";
}

// Rewrites the record in place: the code goes to offset 2, and a second writer placed at
// part_length closes the record there. E2's answer then overwrites the same buffer, so anything
// the caller still needs from the request must be copied out first.
tvn_rc run_commands_forward_to_e2(endpoint_desc* desc, u8 code, u32 part_length) {
    byte_writer head(desc->record, desc->record_size, 2);
    head.put_u8(code);
    byte_writer length(desc->record, desc->record_size, part_length);
    length.finish_record();
    if (head.failed() || length.failed())
        return status_set(desc->status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
    comm_desc* e2 = desc->partner_comm;
    e2->receive_timeout = listener_get_command_timeout();
    u32 received = 0;
    tvn_rc rc = TVN_RC_OKAY;
    {
        comm_timeouts_guard bounded(e2);
        rc = command_context_exchange_partner(e2, desc->record, desc->record_size, part_length, &received, 0,
                                              desc->status, 1, 1);
    }
    // On failure record_length keeps the request's length, although the code byte has already been
    // replaced.
    if (rc == TVN_RC_OKAY) desc->record_length = received;
    return rc;
}

void run_commands_queue_answer(endpoint_desc* desc) {
    // After a successful put the driver may already have released desc, so nothing here reads it
    // once the loop ends.
    while (work_queue_put(desc->response_queue, desc) != TVN_RC_OKAY)
        std::this_thread::sleep_for(std::chrono::milliseconds(QUEUE_RETRY_MS));
}

void run_commands_handle_repeated(endpoint_ptr owned_parent, u8 more_code, run_commands_pair_function run_pair,
                                  threads_function thread_body, const char* receive_trace) {
    endpoint_desc* parent = owned_parent.get();
    if (parent->response_queue == nullptr) parent->response_queue = work_queue_create();
    if (parent->response_queue == nullptr) {
        status_set(parent->status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
        log_write_status(parent->status, nullptr);
        return;
    }
    u32 expected = 0;
    if (parent->command != more_code) {
        run_pair(parent);  // queues parent itself, which stays owned here
        expected = 1;
    } else {
        comm_desc* console = parent->console_comm;
        u32 size = 0;
        u8* record = run_commands_copy_record(parent, &size);
        u32 length = parent->record_length;
        tvn_rc rc = record != nullptr ? TVN_RC_OKAY
                                      : status_set(parent->status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID,
                                                   __LINE__, nullptr);
        // The first record's code is the one the dispatcher chose; the
        // further records are read here and carry their own.
        u8 code = parent->command;
        while (rc == TVN_RC_OKAY) {
            endpoint_ptr member = run_commands_make_member(parent, code, &record, size, length);
            // Creation fails before the buffer is handed over, so record still points at it and
            // the free after the loop releases it.
            if (member == nullptr) {
                rc = status_set(parent->status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
                break;
            }
            // The member belongs to its thread now, then to the queue it answers on.
            endpoint_desc* running = member.release();
            // A member whose thread did not start still owes an answer. Its status reply is queued
            // here, which keeps the number of queue entries equal to expected; without it the
            // collecting loop would wait for an entry that does not come.
            if (threads_start(thread_body, 0, running, running->status) != TVN_RC_OKAY) {
                command_context_build_status_reply(running);
                run_commands_queue_answer(running);
            }
            ++expected;
            if (code != more_code) break;
            // The first copy may have been larger than the listener's buffer, so size is set again
            // for the buffers that follow.
            size = LISTENER_RECORD_BUFFER_SIZE;
            record = static_cast<u8*>(test_data_alloc_buffer(size));
            if (record == nullptr) {
                rc = status_set(parent->status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
                break;
            }
            console->receive_timeout = listener_get_command_timeout();
            {
                comm_timeouts_guard bounded(console);
                rc = console->ops.op_receive_record(console, record, size, &length, parent->status);
            }
            if (rc != TVN_RC_OKAY) {
                audit_trace_category(RUN_COMMANDS_TRACE_CATEGORY, receive_trace, static_cast<int>(rc));
            } else if (length < RECORD_MIN_LENGTH || length > size) {
                rc = status_set(parent->status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__,
                                nullptr);
            } else {
                // The code sits at offset 2, the same byte that run_commands_forward_to_e2
                // rewrites.
                code = record[2];
            }
        }
        // Releases a buffer that no member took, as after a failed receive or a malformed record.
        if (record != nullptr) test_data_free_buffer(record);
        if (rc != TVN_RC_OKAY) {
            // Members already started are not stopped by this; their answers are still collected
            // below.
            console->ops.op_close(console);
            log_write_status(parent->status, nullptr);
        }
    }
    bool send_failed = false;
    // The loop goes on after a failed send, because each member must still be taken off the queue
    // and released before the parent and the shared queue go.
    for (u32 i = 0; i < expected; ++i) {
        auto* answer = static_cast<endpoint_desc*>(work_queue_get(parent->response_queue));
        // On the single-record path the queue returns parent itself, which owned_parent already
        // owns; a second owner would release it twice.
        endpoint_ptr member(answer != parent ? answer : nullptr);
        if (!send_failed)
            send_failed = command_context_send_record(answer, i + 1 == expected ? 1 : 0, answer->status2) != TVN_RC_OKAY;
    }
}
