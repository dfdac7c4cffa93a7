// The command context and the common replies.
#include "endpoint/command_context.h"

#include <cstring>

#include "comm/comm.h"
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

static const char SRC_ID[] = "command_context.cpp r1";

namespace {

// Offsets of the two status replies.
constexpr u32 ERROR_REPLY_FORM_OFFSET = 3;
constexpr u32 REQUIRE_REPLY_FORM_OFFSET = 9;
constexpr u32 CORRELATOR_SIZE = 4;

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
    if (buffer_size <= offset) return 0;
    u32 written = 0;
    tvn_rc rc = require ? status_wire_require_to_buffer(status, buffer + offset, buffer_size - offset, &written)
                        : status_wire_to_buffer(status, buffer + offset, buffer_size - offset, &written);
    if (rc == TVN_RC_OKAY) return written;
    status_ptr bare = status_make(status_get_location(status));
    if (bare == nullptr) return 0;
    status_set(bare.get(), status->return_code, status->primary.index, status->file_name ? status->file_name : SRC_ID,
               status->file_line, nullptr);
    written = 0;
    if (status_wire_to_buffer(bare.get(), buffer + offset, buffer_size - offset, &written) != TVN_RC_OKAY) written = 0;
    return written;
}

}  // namespace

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
    holder->no_fepl_for_me = 1;
    holder->fepl_ids = list_create();
    if (holder->fepl_ids == nullptr) {
        memory_free(holder);
        return nullptr;
    }
    return holder;
}

void command_context_flowinfo_destroy(endpoint_flowinfo* holder) {
    if (holder == nullptr) return;
    free_list_items(holder->fepl_ids);
    list_destroy(holder->fepl_ids);
    memory_free(holder);
}

endpoint_desc* command_context_create() {
    auto* desc = static_cast<endpoint_desc*>(memory_alloc(sizeof(endpoint_desc), SRC_ID, __LINE__));
    if (desc == nullptr) return nullptr;
    *desc = endpoint_desc{};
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
    if (desc->correlator_blob != nullptr) memory_free(desc->correlator_blob);
    memory_free(desc);
}

void command_context_set_console_comm(endpoint_desc* desc, comm_desc* comm) {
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
    desc->record = nullptr;
    command_context_set_record(desc, buffer, buffer_size);
}

tvn_rc command_context_send_record(endpoint_desc* desc, u8 disconnect, status_desc* status) {
    comm_desc* comm = desc->console_comm;
    if (comm == nullptr || desc->record == nullptr || desc->record_size < 2)
        return status_set(status, TVN_RC_INVALID_VALUE, MSG_INTERNAL_ERROR, SRC_ID, __LINE__, nullptr);
    u32 length = marshal_get_u16(desc->record);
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
    if (desc->correlator != 0 && length + CORRELATOR_SIZE <= size) {
        marshal_put_u32(desc->correlator, record + length);
        length += CORRELATOR_SIZE;
    }
    put_length(record, length);
    return length;
}

void command_context_send_status_reply(endpoint_desc* desc) {
    if (command_context_build_status_reply(desc) == 0 || desc->console_comm == nullptr) {
        if (desc->console_comm != nullptr) desc->console_comm->ops.op_close(desc->console_comm);
        log_write_status(desc->status, nullptr);
        return;
    }
    if (command_context_send_record(desc, 1, desc->status2) != TVN_RC_OKAY) log_write_status(desc->status, nullptr);
}

tvn_rc command_context_exchange_partner(comm_desc* comm, u8* buffer, u32 buffer_size, u32 send_length,
                                        u32* received_length, u8 already_connected, status_desc* status,
                                        u8 send, u8 receive) {
    tvn_rc rc = TVN_RC_OKAY;
    if (!already_connected) rc = comm->ops.op_connect(comm, status);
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
