// The command context and the common replies.
#include "endpoint/command_context.h"

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "comm/comm.h"
#include "comm/payload_cache.h"
#include "comm/test_data.h"
#include "endpoint/clock_selection.h"
#include "endpoint/pairs_list.h"
#include "engine/report_sender.h"
#include "engine/script.h"
#include "foundation/counter.h"
#include "foundation/event.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/marshal.h"
#include "foundation/memory.h"
#include "foundation/requirements.h"
#include "foundation/soft_assert.h"
#include "foundation/status_wire.h"
#include "foundation/work_queue.h"

// Builds and tears down the descriptor that a control command is handled with, and sends the
// command's answer. A handler's reply is written over the record the descriptor holds, then goes
// out on the console connection or, for a member of a multiplexed run, into the run's response
// queue for the parent. Ownership moves with the buffer: queuing a record strips it from the
// descriptor, and whoever takes the reply frees it. The objects shared by a run are reference
// counted, and the last release destroys them along with the console connection.
static const char SRC_ID[] = "command_context.cpp r1";

namespace {

// Offsets of the two status replies.
constexpr u32 ERROR_REPLY_FORM_OFFSET = 3;
constexpr u32 REQUIRE_REPLY_FORM_OFFSET = 9;
constexpr u32 CORRELATOR_SIZE = 4;
// A queue that cannot take an answer for want of memory is tried again: the
// parent waits for every member's answer.
constexpr u32 QUEUE_RETRY_MS = 100;

// Starts at 1 and fetch_add returns the old value, so the first run gets id 1.
std::atomic<u64> g_next_run_id{1};

// Empties the list but leaves the list object to the caller. The item pointer is read before its
// entry is deleted, since afterwards the list no longer leads to it. Items go to memory_free, so
// they must come from the matching allocator.
void free_list_items(list_desc* list) {
    if (list == nullptr) return;
    list_goto_first(list);
    while (list_get_count(list) != 0) {
        void* item = list_get_current_item(list);
        list_delete_current(list);
        memory_free(item);
    }
}

void put_length(u8* buffer, u32 length) { marshal_put_u16(length, buffer); }

// The wire form of status at buffer+offset; when it does not fit, the same
// failure without its replacement texts (always small).
u32 write_status_form(const status_desc* status, u8* buffer, u32 buffer_size, u32 offset, bool require) {
    // Also protects the subtraction below: with size 8 and offset 9 the unsigned difference would
    // wrap to 4294967295 and be passed on as the room left.
    if (buffer_size <= offset) return 0;
    u32 written = 0;
    tvn_rc rc = require ? status_wire_require_to_buffer(status, buffer + offset, buffer_size - offset, &written)
                        : status_wire_to_buffer(status, buffer + offset, buffer_size - offset, &written);
    if (rc == TVN_RC_OKAY) return written;
    status_ptr bare = status_make(status_get_location(status));
    if (bare == nullptr) return 0;
    // The copy keeps the return code, message index and source position, and falls back to this
    // module's id when the original has no file name.
    status_set(bare.get(), status->return_code, status->primary.index, status->file_name ? status->file_name : SRC_ID,
               status->file_line, nullptr);
    // The failed first attempt may have left a count here. A result of 0 tells the callers that no
    // reply could be built.
    written = 0;
    if (status_wire_to_buffer(bare.get(), buffer + offset, buffer_size - offset, &written) != TVN_RC_OKAY) written = 0;
    return written;
}

}  // namespace

// The length covers the header too: a form of 20 bytes gives a record of 23, with 23 in bytes 0
// and 1, the code in byte 2 and the form from byte 3. On a return of 0 neither the length nor the
// code has been written.
u32 command_context_write_error_reply(const status_desc* status, u8* buffer, u32 buffer_size) {
    u32 form = write_status_form(status, buffer, buffer_size, ERROR_REPLY_FORM_OFFSET, false);
    if (form == 0) return 0;
    u32 length = form + ERROR_REPLY_FORM_OFFSET;
    buffer[2] = COMMAND_ERROR_REPLY;
    put_length(buffer, length);
    return length;
}

endpoint_range* command_context_range_create() {
    auto* range = static_cast<endpoint_range*>(memory_alloc(sizeof(endpoint_range), SRC_ID, __LINE__));
    if (range == nullptr) return nullptr;
    *range = endpoint_range{};
    range->bins = list_create();
    if (range->bins == nullptr) {
        memory_free(range);
        return nullptr;
    }
    return range;
}

// The bins are freed before their list, because destroying the list comes after the last use of
// its entries.
void command_context_range_destroy(endpoint_range* range) {
    if (range == nullptr) return;
    free_list_items(range->bins);
    list_destroy(range->bins);
    memory_free(range);
}

endpoint_flowinfo* command_context_flowinfo_create() {
    auto* holder = static_cast<endpoint_flowinfo*>(memory_alloc(sizeof(endpoint_flowinfo), SRC_ID, __LINE__));
    if (holder == nullptr) return nullptr;
    *holder = endpoint_flowinfo{};
    // The one field that does not start at zero: a new holder expects no payload files for this
    // endpoint until a handler changes it.
    holder->no_fepl_for_me = 1;
    return holder;
}

void command_context_flowinfo_destroy(endpoint_flowinfo* holder) {
    if (holder == nullptr) return;
    payload_cache_registration_destroy(holder->registration);
    memory_free(holder);
}

// Every field is zeroed before the first object is made, so when one creation fails,
// command_context_destroy sees either a real object or null in each field.
endpoint_desc* command_context_create() {
    auto* desc = static_cast<endpoint_desc*>(memory_alloc(sizeof(endpoint_desc), SRC_ID, __LINE__));
    if (desc == nullptr) return nullptr;
    *desc = endpoint_desc{};
    // These two flags make the destructor free the script, the console connection and the other
    // owner-only objects. A descriptor that only borrows them must have the flags cleared before
    // it is destroyed.
    desc->owns_code = 1;
    desc->owner = 1;
    desc->setup_kind = 1;
    desc->parse_offset = ENDPOINT_PARSE_OFFSET_NONE;
    desc->partner_comm = comm_create();
    desc->status = status_create();
    desc->status2 = status_create();
    desc->require = requirements_create();
    desc->ranges = list_create();
    desc->flowinfo = command_context_flowinfo_create();
    if (desc->partner_comm == nullptr || desc->status == nullptr || desc->status2 == nullptr ||
        desc->require == nullptr || desc->ranges == nullptr || desc->flowinfo == nullptr) {
        command_context_destroy(desc);
        return nullptr;
    }
    return desc;
}

// Also runs on a half-built descriptor from command_context_create, so a field added here must
// cope with being null. Objects marked as owner only are skipped unless owner is 1, which keeps a
// borrowed console connection, queue or start event alive.
void command_context_destroy(endpoint_desc* desc) {
    if (desc == nullptr) return;
    pairs_list_forget(desc);  // no table may name a released descriptor
    // A setup that failed after its clock synchronisation started still held it.
    clock_selection_release(desc);
    if (desc->owns_code == 1 && desc->code != nullptr) script_free(desc->code);
    status_destroy(desc->status);
    status_destroy(desc->status2);
    if (desc->endreport != nullptr) report_sender_destination_destroy(desc->endreport);
    requirements_destroy(desc->require);
    comm_destroy(desc->partner_comm);
    if (desc->owner == 1) comm_destroy(desc->console_comm);
    comm_destroy(desc->test_comm);
    if (desc->record != nullptr) test_data_free_buffer(desc->record);
    if (desc->owner == 1 && desc->response_queue != nullptr) work_queue_destroy(desc->response_queue);
    command_context_flowinfo_destroy(desc->flowinfo);
    if (desc->ranges != nullptr) {
        list_goto_first(desc->ranges);
        while (list_get_count(desc->ranges) != 0) {
            auto* range = static_cast<endpoint_range*>(list_get_current_item(desc->ranges));
            list_delete_current(desc->ranges);
            command_context_range_destroy(range);
        }
        list_destroy(desc->ranges);
    }
    if (desc->stop_event != nullptr) event_destroy(desc->stop_event);
    if (desc->query_event != nullptr) event_destroy(desc->query_event);
    if (desc->owner == 1 && desc->start_event != nullptr) event_destroy(desc->start_event);
    if (desc->owner == 1 && desc->finished_counter != nullptr) memory_free(desc->finished_counter);
    if (desc->counter != nullptr) counter_close(desc->counter);
    // Still set only when the member never queued an answer. queue_member_reply detaches the reply
    // before it attaches a record to it, so the descriptor's record is released separately above.
    if (desc->mplex_record != nullptr) memory_free(desc->mplex_record);
    // Gives back only this descriptor's reference; the run itself stays while the parent or
    // another member still holds one.
    command_context_run_release(desc->run);
    memory_free(desc);
}

endpoint_mplex_run* command_context_run_create(comm_desc* console_comm) {
    // Made with new because the struct holds atomics that need constructing, so it must end in
    // delete and not in memory_free.
    auto* run = new (std::nothrow) endpoint_mplex_run{};
    if (run == nullptr) return nullptr;
    run->users = 1;
    run->run_id = g_next_run_id.fetch_add(1);
    run->response_queue = work_queue_create();
    run->start_event = event_create();
    run->transfer_done_event = event_create();
    if (run->response_queue == nullptr || run->start_event == nullptr || run->transfer_done_event == nullptr) {
        // With users at 1 this release is the last one, so it frees whichever of the three objects
        // were made.
        command_context_run_release(run);
        return nullptr;
    }
    // Set only once nothing can fail any more. The release above destroys any connection the run
    // holds, and on failure the caller must still have its own.
    run->console_comm = console_comm;
    return run;
}

// The caller must already be covered by a live reference, since adding one to a run whose count
// has reached zero cannot bring it back.
endpoint_mplex_run* command_context_run_acquire(endpoint_mplex_run* run) {
    if (run != nullptr) run->users.fetch_add(1);
    return run;
}

void command_context_run_release(endpoint_mplex_run* run) {
    // fetch_sub returns the count before the subtraction, so only the caller that sees 1 goes on
    // to free. With a parent and two members the calls see 3, 2 and 1, in whatever order they end.
    if (run == nullptr || run->users.fetch_sub(1) != 1) return;
    if (run->response_queue != nullptr) {
        // Answers of members that finished after the parent stopped collecting.
        while (void* item = work_queue_get_timed(run->response_queue, 0))
            command_context_reply_free(static_cast<endpoint_mplex_reply*>(item));
        work_queue_destroy(run->response_queue);
    }
    if (run->start_event != nullptr) event_destroy(run->start_event);
    if (run->transfer_done_event != nullptr) event_destroy(run->transfer_done_event);
    if (run->console_comm != nullptr) {
        if (comm_is_connected(run->console_comm)) run->console_comm->ops.op_close(run->console_comm);
        comm_destroy(run->console_comm);
    }
    delete run;
}

void command_context_reply_free(endpoint_mplex_reply* reply) {
    if (reply == nullptr) return;
    if (reply->record != nullptr) test_data_free_buffer(reply->record);
    memory_free(reply);
}

namespace {

// The member's record goes to the parent with the member's blob; the member
// keeps no buffer afterwards.
tvn_rc queue_member_reply(endpoint_desc* desc) {
    endpoint_mplex_reply* reply = desc->mplex_record;
    SOFT_ASSERT(reply != nullptr && desc->record != nullptr);
    // A second answer from the same member ends here, because the first one took both pointers
    // away.
    if (reply == nullptr || desc->record == nullptr)
        return status_set(desc->status2, TVN_RC_ERROR, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
    desc->mplex_record = nullptr;
    reply->record = desc->record;
    reply->record_size = desc->record_size;
    // A blob length over the limit is sent as no blob at all, not cut short: 9 becomes 0, while 8
    // is copied whole.
    reply->blob_length = desc->correlator_blob_length <= ENDPOINT_BLOB_MAX ? desc->correlator_blob_length : 0;
    std::memcpy(reply->blob, desc->correlator_blob, reply->blob_length);
    // Cleared before the put, because the parent may take and free the reply as soon as it is
    // queued. Neither the reply nor the record may be touched after that.
    desc->record = nullptr;
    desc->record_size = 0;
    // Blocks until the queue accepts the reply. The descriptor no longer points to it, so giving
    // up here would leak it and leave the parent waiting.
    while (work_queue_put(desc->run->response_queue, reply) != TVN_RC_OKAY)
        std::this_thread::sleep_for(std::chrono::milliseconds(QUEUE_RETRY_MS));
    return TVN_RC_OKAY;
}

}  // namespace

// For a queued reply, final has no effect, since the member never touches the shared connection.
// Failures on either route are reported in status2, which leaves status free to hold the command's
// own failure.
tvn_rc command_context_answer(endpoint_desc* desc, u8 final) {
    if (desc->mplex_member && desc->run != nullptr) return queue_member_reply(desc);
    return command_context_send_record(desc, final, desc->status2);
}

void command_context_answer_status(endpoint_desc* desc) {
    if (!(desc->mplex_member && desc->run != nullptr)) {
        command_context_send_status_reply(desc);
        return;
    }
    if (command_context_build_status_reply(desc) == 0) {
        // Not even a bare reply fits: the parent still gets an answer in
        // this member's turn, a minimal one.
        log_write_status(desc->status, nullptr);
        if (desc->record == nullptr || desc->record_size < RECORD_HEADER_SIZE) return;
        // The shortest record there is: length 3 and the code, with no status form behind it.
        marshal_put_u16(RECORD_HEADER_SIZE, desc->record);
        desc->record[2] = COMMAND_ERROR_REPLY;
    }
    queue_member_reply(desc);
}

void command_context_transfer_done(endpoint_flowinfo* holder) {
    if (holder == nullptr || !holder->fepl_announced || holder->transfer_done_event == nullptr) return;
    // Several threads may arrive here, and the exchange lets just the first one through to set the
    // event. Other accesses that can run at the same time must also go through atomic_ref, as the
    // field is a plain byte.
    if (std::atomic_ref<u8>(holder->transfer_signalled).exchange(1) != 0) return;
    event_set(holder->transfer_done_event);
}

void command_context_set_console_comm(endpoint_desc* desc, comm_desc* comm) {
    // Passing the connection already held is harmless: it is kept, not destroyed and then stored
    // again.
    if (desc->console_comm != nullptr && desc->console_comm != comm) comm_destroy(desc->console_comm);
    desc->console_comm = comm;
}

void command_context_set_record(endpoint_desc* desc, u8** buffer, u32 buffer_size) {
    SOFT_ASSERT(desc->record == nullptr);
    if (desc->record != nullptr) test_data_free_buffer(desc->record);
    desc->record = *buffer;
    desc->record_size = buffer_size;
    *buffer = nullptr;
}

void command_context_replace_record(endpoint_desc* desc, u8** buffer, u32 buffer_size) {
    SOFT_ASSERT(desc->record != nullptr);
    if (desc->record != nullptr) test_data_free_buffer(desc->record);
    // Cleared so that command_context_set_record does not take the freed buffer for a record still
    // held, which would trip its assertion and free it twice.
    desc->record = nullptr;
    command_context_set_record(desc, buffer, buffer_size);
}

tvn_rc command_context_send_record(endpoint_desc* desc, u8 disconnect, status_desc* status) {
    comm_desc* comm = desc->console_comm;
    // Two bytes are the least from which the length can be read. This exit neither logs nor closes
    // anything.
    if (comm == nullptr || desc->record == nullptr || desc->record_size < 2)
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
    u32 length = marshal_get_u16(desc->record);
    // Keeps the send inside the buffer when the record claims more than it has: a length of 500 in
    // a buffer of 300 sends 300 bytes.
    if (length > desc->record_size) length = desc->record_size;
    tvn_rc rc = comm->ops.op_send(comm, length, desc->record, 0, status);
    if (rc != TVN_RC_OKAY) {
        comm->ops.op_close(comm);
    } else if (disconnect == 1) {
        rc = comm->ops.op_disconnect(comm, status);
    }
    if (rc != TVN_RC_OKAY) log_write_status(status, nullptr);
    return rc;
}

// Overwrites the received record in place, so whatever a handler still needs from it must be read
// first. A descriptor without a record has size 0, which makes the form writers return 0 and this
// method too.
u32 command_context_build_status_reply(endpoint_desc* desc) {
    u8* record = desc->record;
    u32 size = desc->record_size;
    const status_desc* status = desc->status;
    u32 length = 0;
    if (status->require != nullptr) {
        u32 form = write_status_form(status, record, size, REQUIRE_REPLY_FORM_OFFSET, true);
        if (form != 0) {
            record[2] = COMMAND_REQUIRE_FAILED_REPLY;
            length = form + REQUIRE_REPLY_FORM_OFFSET;
        }
    } else {
        length = command_context_write_error_reply(status, record, size);
    }
    if (length == 0) return 0;
    // The correlator is left out when it does not fit. With a size of 64, a reply of 59 bytes
    // grows to 63 and carries it, while one of 61 goes out without it.
    if (desc->correlator != 0 && length + CORRELATOR_SIZE <= size) {
        marshal_put_u32(desc->correlator, record + length);
        length += CORRELATOR_SIZE;
    }
    // Written last so that it counts the correlator, replacing the length that the error reply
    // writer had already stored.
    put_length(record, length);
    return length;
}

void command_context_send_status_reply(endpoint_desc* desc) {
    if (command_context_build_status_reply(desc) == 0 || desc->console_comm == nullptr) {
        // With no reply to send, closing the connection is the only sign the peer gets, and the
        // status is kept in the log.
        if (desc->console_comm != nullptr) desc->console_comm->ops.op_close(desc->console_comm);
        log_write_status(desc->status, nullptr);
        return;
    }
    if (command_context_send_record(desc, 1, desc->status2) != TVN_RC_OKAY) log_write_status(desc->status, nullptr);
}

// The same buffer serves both directions, so the answer overwrites the record that was sent. Each
// step runs only if the one before it succeeded, and the first failure is the result.
tvn_rc command_context_exchange_partner(comm_desc* comm, u8* buffer, u32 buffer_size, u32 send_length,
                                        u32* received_length, u8 already_connected, status_desc* status,
                                        u8 send, u8 receive) {
    tvn_rc rc = TVN_RC_OKAY;
    if (!already_connected) rc = comm->ops.op_connect(comm, status);
    // True for a connection that was already open as well, so a later failure closes that one too.
    // A connect that failed leaves nothing to close.
    bool connected = rc == TVN_RC_OKAY;
    if (rc == TVN_RC_OKAY && send) rc = comm->ops.op_send(comm, send_length, buffer, 0, status);
    if (rc == TVN_RC_OKAY && receive) rc = comm->ops.op_receive_record(comm, buffer, buffer_size, received_length, status);
    if (connected) {
        if (rc != TVN_RC_OKAY)
            comm->ops.op_close(comm);
        else if (receive)
            rc = comm->ops.op_disconnect(comm, status);
    }
    return rc;
}
