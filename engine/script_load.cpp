// Script loading with validation, the pre-scan, and the semaphore passes.
#include "engine/script_load.h"

#include <cstring>

#include "comm/test_data.h"
#include "comm/transfer.h"
#include "foundation/list.h"
#include "foundation/marshal.h"
#include "foundation/memory.h"
#include "foundation/message_numbers.h"
#include "foundation/semaphore.h"
#include "foundation/soft_assert.h"

// Turns the script field of a received record into an owned, checked copy in a code_desc and makes
// the later passes over that copy. script_load copies first, then validate_script walks the copy,
// and only a script that passes reaches prescan, which notes ports, stream form and the name
// suffix. The semaphore passes need that suffix and the test-data scan relies on the checked
// operands, so script_load has to succeed before them. The walks step with script_decode from one
// instruction's next_offset to the next and stop at OPCODE_END.
static const char SRC_ID[] = "script_load.cpp r1";

namespace {

// The line is a parameter because __LINE__ in here would be the same for each caller. The failing
// check passes its own, so the status tells refusals apart even where they share a message.
tvn_rc refuse(status_desc* status, tvn_rc rc, u32 message, u32 line) {
    return status_set(status, rc, message, SRC_ID, line, "");
}

// The form each positional item of OPCODE_EXTENDED_OPTIONS must have: the
// interpreter reads items 0 to 5 by their form, the walkers skip them by their
// length, so both readings agree only when the length fits the form.
bool item_fits_form(const code_item& item) {
    switch (item.index) {
    case 0: case 1: return item.length == 1;
    case 2: case 3: case 5: return item.length == 4;
    case 4:
        // The text item carries its own u16 length, which counts itself and the closing NUL: the
        // text "ab" takes 5 bytes and its length field must hold 5. The test for 3, the size of an
        // empty text, comes first so that the two length bytes are there to be read.
        return item.length >= 3 && marshal_get_u16(item.value) == item.length && item.value[item.length - 1] == 0;
    default: return false;
    }
}

tvn_rc validate_extended_options(const code_instr& in, status_desc* status) {
    if (in.item_count == 0 || in.item_count > SCRIPT_EXTENDED_ITEMS)
        return refuse(status, TVN_RC_PROTOCOL_ERROR, MSG_INTERNAL_ERROR, __LINE__);
    code_item_cursor cursor{};
    code_item item;
    while (script_next_item(&in, &cursor, &item))
        if (!item_fits_form(item)) return refuse(status, TVN_RC_PROTOCOL_ERROR, MSG_INTERNAL_ERROR, __LINE__);
    return TVN_RC_OKAY;
}

// The sends whose data type operand obeys one limit. script_load_scan_test_data names the same
// opcodes in its switch, so a send added to one belongs in the other as well.
bool is_send(u8 op) {
    return op == OPCODE_SEND || op == OPCODE_SEND_EXTRA || op == OPCODE_SEND_DISTRIBUTED ||
           op == OPCODE_SEND_DISTRIBUTED_V2 || op == OPCODE_SEND_DISTRIBUTED_V3;
}

// Checks every instruction up to OPCODE_END against the rules of the loader.
// The pair's name suffix may come after a wait or signal, so the longest
// semaphore name is checked once the suffix is known.
tvn_rc validate_script(const code_desc* code, u32* longest_name, status_desc* status) {
    u32 depth = 0;
    bool has_start_timer = false;
    bool has_end_timer = false;
    *longest_name = 0;
    code_instr in;
    for (u32 offset = 0;; offset = in.next_offset) {
        if (offset >= code->script_length || !script_decode(code->script, code->script_length, offset, &in))
            return refuse(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, __LINE__);
        // Bytes after the first OPCODE_END are not examined, though they stay in the copy and
        // count in script_length.
        if (in.opcode == OPCODE_END) break;
        if (!in.in_table) return refuse(status, TVN_RC_PROTOCOL_ERROR, MSG_INTERNAL_ERROR, __LINE__);
        tvn_rc rc = TVN_RC_OKAY;
        switch (in.opcode) {
        case OPCODE_LOOP:
            // The interpreter's loop stack holds SCRIPT_LOOP_LEVELS levels.
            if (++depth > SCRIPT_LOOP_LEVELS) rc = refuse(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, __LINE__);
            break;
        case OPCODE_END_LOOP:
            if (depth == 0) rc = refuse(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, __LINE__);
            else --depth;
            break;
        case OPCODE_START_TIMER: has_start_timer = true; break;
        case OPCODE_END_TIMER: has_end_timer = true; break;
        case OPCODE_SOCKET_OPTION:
            if (in.arg[0] >= SCRIPT_SOCKET_OPTION_KEYS)
                rc = refuse(status, TVN_RC_PROTOCOL_ERROR, MSG_INTERNAL_ERROR, __LINE__);
            break;
        case OPCODE_RECEIVE_FLAGGED:
            if (in.data_type >= TEST_DATA_TYPES) rc = refuse(status, TVN_RC_ERROR, MSG_UNKNOWN_DATA_TYPE, __LINE__);
            break;
        case OPCODE_RECEIVE_PAYLOAD:
            if (in.blob_length != MD5_DIGEST_SIZE) rc = refuse(status, TVN_RC_PROTOCOL_ERROR, MSG_INTERNAL_ERROR, __LINE__);
            break;
        case OPCODE_EXTENDED_OPTIONS:
            rc = validate_extended_options(in, status);
            break;
        case OPCODE_WAIT_EVENT: case OPCODE_SIGNAL_EVENT:
            if (in.text_length > *longest_name) *longest_name = in.text_length;
            break;
        default:
            break;
        }
        // The data type is limited before a later pass narrows it to a byte: 282 would become 26,
        // a type that brings counted bytes, although the walkers had read it as one without them.
        if (rc == TVN_RC_OKAY && is_send(in.opcode)) {
            // The interpreter uses the low byte; the walkers compare the whole
            // operand. Only values below 28 read the same to both.
            if (in.data_type >= TEST_DATA_TYPES)
                rc = refuse(status, TVN_RC_ERROR, MSG_UNKNOWN_DATA_TYPE, __LINE__);
            else if (in.data_type == DATA_TYPE_PAYLOAD_FILE && in.blob_length != SCRIPT_PAYLOAD_ID_SIZE)
                rc = refuse(status, TVN_RC_PROTOCOL_ERROR, MSG_INTERNAL_ERROR, __LINE__);
        }
        if (rc != TVN_RC_OKAY) return rc;
    }
    // Without OPCODE_START_TIMER the run has no report buffer for the record.
    if (has_end_timer && !has_start_timer)
        return refuse(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, __LINE__);
    return TVN_RC_OKAY;
}

// Copies at most max_chars characters, cuts the text to what dest holds and ends it with a NUL: a
// text of 20 characters in a dest of 16 bytes keeps 15. dest_size must be at least 1, since
// dest_size - 1 would wrap at 0.
void copy_text(char* dest, u32 dest_size, const char* text, u32 max_chars) {
    u32 n = static_cast<u32>(strnlen(text, max_chars));
    if (n > dest_size - 1) n = dest_size - 1;
    std::memcpy(dest, text, n);
    dest[n] = 0;
}

// Expects a script that validate_script has accepted: a failed decode just ends the loop here
// without a report. The last instruction decides a plain value such as a port, so after
// CONNECT_PORT 4000 and CONNECT_PORT 5000 connect_port is 5000.
void prescan(code_desc* code, u8 script_option) {
    code_instr in;
    code->offset = 0;
    while (script_decode(code->script, code->script_length, code->offset, &in) && in.opcode != OPCODE_END) {
        switch (in.opcode) {
        case OPCODE_START_TIMER: code->has_timing = 1; break;
        case OPCODE_CONNECT_PORT: case OPCODE_CONNECT_OPTIONS: code->connect_port = static_cast<u16>(in.arg[0]); break;
        case OPCODE_ACCEPT_PORT: case OPCODE_ACCEPT_OPTIONS: code->listen_port = static_cast<u16>(in.arg[0]); break;
        case OPCODE_RECEIVE_FLAGGED: case OPCODE_RECEIVE_PAYLOAD: code->test_data.has_flagged_receive = 1; break;
        case OPCODE_CPU_SAMPLING: code->cpu_sampling_seen = 1; break;
        case OPCODE_DISCONNECT_MODE: code->disconnect_mode = static_cast<u8>(in.arg[0]); break;
        case OPCODE_STREAM_SETUP:
            if (in.arg[0] != 0) {
                code->stream_form = SCRIPT_STREAM_NONE;
            } else {
                code->stream_form = SCRIPT_STREAM_UNICAST;
                code->stream_ttl = in.arg[4];
                // A text of "0" means that there is no multicast address, and the form stays
                // unicast.
                if (std::strcmp(in.text, "0") != 0) {
                    code->multicast_given = 1;
                    copy_text(code->multicast_address, sizeof(code->multicast_address), in.text,
                              SCRIPT_MULTICAST_ADDRESS_SIZE - 1);
                    code->stream_form = SCRIPT_STREAM_MULTICAST;
                }
            }
            break;
        case OPCODE_EXTENDED_OPTIONS: {
            code_item_cursor cursor{};
            code_item item;
            while (script_next_item(&in, &cursor, &item)) {
                // The value starts with its two length bytes, so the text begins at value + 2.
                // What is stored here becomes the tail of each semaphore name the later passes
                // build.
                if (item.index == 4 && item.length >= 3)
                    copy_text(code->name_suffix, sizeof(code->name_suffix),
                              reinterpret_cast<const char*>(item.value + 2), SCRIPT_NAME_SUFFIX_MAX);
            }
            break;
        }
        case OPCODE_INVALID:
            soft_assert("ASSERT_FALSE", SRC_ID, __LINE__);
            break;
        default:
            break;
        }
        code->offset = in.next_offset;
    }
    if (script_option == 0) code->port_share_default = 1;
    code->offset = 0;
    code->loop_depth = 0;
}

// name + suffix into buffer; false when it does not fit a semaphore name.
bool semaphore_name(const code_desc* code, const code_instr& in, char* buffer, u32 size) {
    u32 suffix = static_cast<u32>(std::strlen(code->name_suffix));
    // The buffer has to leave room for the NUL, hence >=: "ready" with the suffix "_1" is 7
    // characters and needs 8 bytes. Both limits are checked before anything is written.
    if (in.text_length + suffix > SCRIPT_SEMAPHORE_NAME_MAX || in.text_length + suffix >= size) return false;
    std::memcpy(buffer, in.text, in.text_length);
    std::memcpy(buffer + in.text_length, code->name_suffix, suffix + 1);
    return true;
}

// Calls visit(instruction, semaphore name) for each instruction of `opcode` up
// to OPCODE_END until a visit fails; the name is NULL when, with the suffix,
// it does not fit a semaphore name.
template <class Visit>
tvn_rc for_each_named(code_desc* code, u8 opcode, Visit visit) {
    code->offset = 0;
    code->loop_depth = 0;
    code_instr in;
    // One buffer serves the whole walk and is overwritten at the next match, so a visit must not
    // keep the name pointer.
    char name[SCRIPT_SEMAPHORE_NAME_MAX + 1];
    for (u32 offset = 0; script_decode(code->script, code->script_length, offset, &in) && in.opcode != OPCODE_END;
         offset = in.next_offset) {
        if (in.opcode != opcode) continue;
        tvn_rc rc = visit(in, semaphore_name(code, in, name, sizeof(name)) ? name : nullptr);
        if (rc != TVN_RC_OKAY) return rc;
    }
    return TVN_RC_OKAY;
}

// Both fields are cleared so that a second call does nothing. code->script must be null or an
// owned allocation beforehand, so a code_desc has to be initialised before its first load.
void drop_script(code_desc* code) {
    if (code->script) memory_free(code->script);
    code->script = nullptr;
    code->script_length = 0;
}

}  // namespace

tvn_rc script_load(code_desc* code, const u8* record, u32 available, u32* consumed, u8 script_option,
                   status_desc* status) {
    *consumed = 0;
    code->offset = 0;
    code->loop_depth = 0;
    // The previous script goes before the new record is looked at, so a refusal leaves no old
    // script in place, and record must not point into code->script.
    drop_script(code);
    if (!record || available < 2) return refuse(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, __LINE__);
    u32 total = marshal_get_u16(record);
    // The lower bound keeps total - 2 from wrapping. With 12 bytes available and a total of 10,
    // the script is 8 bytes long and *consumed becomes 10, which leaves the last 2 bytes to the
    // caller.
    if (total < 2 || total > available) return refuse(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, __LINE__);
    u32 length = total - 2;
    // A script of no bytes has no OPCODE_END either.
    if (length == 0) return refuse(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, __LINE__);
    code->script = static_cast<u8*>(memory_alloc(length, SRC_ID, __LINE__));
    if (!code->script) return refuse(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, __LINE__);
    std::memcpy(code->script, record + 2, length);
    code->script_length = length;
    u32 longest_name = 0;
    tvn_rc rc = validate_script(code, &longest_name, status);
    if (rc == TVN_RC_OKAY) {
        prescan(code, script_option);
        // This check waits for the pre-scan because name_suffix is filled there. It measures the
        // stored suffix, the very text semaphore_name appends.
        if (longest_name + std::strlen(code->name_suffix) > SCRIPT_SEMAPHORE_NAME_MAX)
            rc = refuse(status, TVN_RC_PROTOCOL_ERROR, MSG_INTERNAL_ERROR, __LINE__);
    }
    if (rc != TVN_RC_OKAY) {
        drop_script(code);
        return rc;
    }
    *consumed = total;
    return TVN_RC_OKAY;
}

// Visits the wait instructions as written, not their executions: a WAIT_EVENT inside LOOP 10
// creates one semaphore. Semaphores created before a failure stay in code->semaphores and are not
// undone here.
tvn_rc script_load_create_semaphores(code_desc* code, status_desc* status) {
    return for_each_named(code, OPCODE_WAIT_EVENT, [&](const code_instr& in, const char* name) {
        if (!name)
            return refuse(status, TVN_RC_PROTOCOL_ERROR, MSG_INTERNAL_ERROR, __LINE__);
        if (!code->semaphores) {
            code->semaphores = list_create();
            if (!code->semaphores) return refuse(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, __LINE__);
        }
        semaphore_desc* semaphore = nullptr;
        tvn_rc rc = semaphore_create(name, &semaphore);
        if (rc == TVN_RC_NO_MEMORY) return refuse(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, __LINE__);
        if (rc != TVN_RC_OKAY) return refuse(status, TVN_RC_ERROR, MSG_NAMED_OBJECT_FAILED, __LINE__);
        // A semaphore that did not get into the list has no owner, so it is closed here.
        if (list_append(code->semaphores, semaphore) != TVN_RC_OKAY) {
            semaphore_close(semaphore);
            return refuse(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, __LINE__);
        }
        return TVN_RC_OKAY;
    });
}

// Signal names are opened, never created, and a name that does not open is passed over. Each visit
// returns TVN_RC_OKAY so that one missing semaphore does not end the walk before the others are
// posted.
void script_load_release_semaphores(code_desc* code, comm_desc*) {
    for_each_named(code, OPCODE_SIGNAL_EVENT, [](const code_instr&, const char* name) {
        semaphore_desc* semaphore = nullptr;
        if (name && semaphore_open(name, &semaphore) == TVN_RC_OKAY) {
            semaphore_post_all(semaphore);
            semaphore_close(semaphore);
        }
        return TVN_RC_OKAY;
    });
}

tvn_rc script_load_scan_test_data(code_desc* code, u32 max_buffer_size, u32* largest_receive, status_desc* status) {
    *largest_receive = 0;
    test_data_state* data = &code->test_data;
    tvn_rc rc = TVN_RC_OKAY;
    code_instr in;
    u32 offset = 0;
    while (rc == TVN_RC_OKAY) {
        if (!script_decode(code->script, code->script_length, offset, &in)) {
            rc = refuse(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, __LINE__);
            break;
        }
        if (in.opcode == OPCODE_END) break;
        if (!in.in_table) {
            rc = refuse(status, TVN_RC_PROTOCOL_ERROR, MSG_INTERNAL_ERROR, __LINE__);
            break;
        }
        switch (in.opcode) {
        case OPCODE_INVALID:
            soft_assert("ASSERT_FALSE", SRC_ID, __LINE__);
            break;
        case OPCODE_RECEIVE: case OPCODE_RECEIVE_FLAGGED: case OPCODE_RECEIVE_PAYLOAD: {
            // A size of 0 is replaced before the comparison: with a max_buffer_size of 32768,
            // receives of 4096 and 0 give 32768.
            u32 size = in.arg[1] == 0 ? max_buffer_size : in.arg[1];
            if (size > *largest_receive) *largest_receive = size;
            if (in.opcode != OPCODE_RECEIVE) data->has_flagged_receive = 1;
            // RECEIVE_FLAGGED names a data type whose test data has to be loaded; RECEIVE_PAYLOAD
            // carries a digest instead and just sets the flag.
            if (in.opcode == OPCODE_RECEIVE_FLAGGED)
                rc = test_data_load_datatype(data, static_cast<u8>(in.data_type), status);
            break;
        }
        case OPCODE_SEND: case OPCODE_SEND_EXTRA: case OPCODE_SEND_DISTRIBUTED:
        case OPCODE_SEND_DISTRIBUTED_V2: case OPCODE_SEND_DISTRIBUTED_V3:
            rc = in.data_type < TEST_DATA_TYPES ? test_data_load_datatype(data, static_cast<u8>(in.data_type), status)
                                                : refuse(status, TVN_RC_ERROR, MSG_UNKNOWN_DATA_TYPE, __LINE__);
            break;
        default:
            break;
        }
        offset = in.next_offset;
    }
    code->offset = 0;
    return rc;
}

tvn_rc script_load_prepare_test_data(comm_desc* comm, code_desc* code, status_desc* status) {
    u32 largest = 0;
    tvn_rc rc = script_load_scan_test_data(code, comm_get_max_buffer_size(comm), &largest, status);
    if (rc != TVN_RC_OKAY) return rc;
    // transfer_alloc_conn_buffers gets no size argument, so largest_buffer is stored on comm
    // before the call. It is 0 for a script without receives.
    comm->largest_buffer = largest;
    if (transfer_alloc_conn_buffers(comm, &code->test_data) == nullptr)
        return refuse(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, __LINE__);
    return TVN_RC_OKAY;
}
