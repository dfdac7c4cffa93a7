// The script object, the one bounded decoder of the script encoding, and the
// walkers that look into a script without running it.
#include "engine/script.h"

#include <cstring>

#include "comm/correlators.h"
#include "comm/test_data.h"
#include "foundation/byte_cursor.h"
#include "foundation/list.h"
#include "foundation/marshal.h"
#include "foundation/memory.h"
#include "foundation/random.h"
#include "foundation/semaphore.h"
#include "foundation/soft_assert.h"
#include "foundation/timer.h"

// Turns the bytes of a script into instruction records and builds and releases the object that
// carries a script through a run. script_decode holds the operand layouts in one place: for an
// offset it fills a code_instr with values, operand positions, pointers into the script and the
// next instruction's offset. The look-ahead functions pass a small visitor to walk, which steps
// through the script with that decoder on an offset of its own, so the run position kept in the
// object does not move. Text, blobs and items in a record stay inside the script buffer, so a
// record must not outlive it.
static const char SRC_ID[] = "script.cpp r1";

namespace {

// Operands are read with one bounded reader over [0, length): a field that would
// run past the script fails the reader, and with it the instruction.
bool read_args(byte_reader& r, code_instr* out, u32 count) {
    // Appends at arg_count instead of starting at 0, so two calls in a row build one operand list;
    // this needs the record zeroed beforehand. The position is taken before the read, because
    // script_replace_port later writes at it.
    for (u32 i = 0; i < count; ++i) {
        u32 where = r.offset();
        u32 value = r.get_u32();
        if (r.failed()) return false;
        out->arg[out->arg_count] = value;
        out->arg_offset[out->arg_count] = where;
        ++out->arg_count;
    }
    return true;
}

// Distribution 1 has one value, 2 to 5 two; 6 and codes outside the table none
// (the interpreter reads none for them either).
bool read_distribution(byte_reader& r, code_instr* out) {
    out->distribution = r.get_u32();
    if (r.failed()) return false;
    if (out->distribution == DISTRIBUTION_CONSTANT) {
        out->dist_low = r.get_u32();
    } else if (out->distribution >= DISTRIBUTION_UNIFORM && out->distribution <= DISTRIBUTION_EXPONENTIAL) {
        out->dist_low = r.get_u32();
        out->dist_high = r.get_u32();
    }
    return !r.failed();
}

// A string operand in place: u16 L = characters + 3, the characters, one NUL.
bool read_text(byte_reader& r, code_instr* out) {
    // The three characters "abc" give L = 6: two length bytes, three characters and the NUL.
    out->text = r.take_string(&out->text_length);
    return out->text != nullptr;
}

// Counted bytes in place: u32 N and N bytes.
bool read_blob(byte_reader& r, code_instr* out) {
    out->blob = r.take_blob(&out->blob_length);
    return out->blob != nullptr;
}

// The caller passes its own line, so a record from walk can be told from one made in
// script_replace_port.
void assert_invalid_opcode(u32 line) { soft_assert("ASSERT_FALSE", SRC_ID, line); }

// For these four the first operand, arg[0], is the port; the port functions below rely on that.
bool is_port_opcode(u8 op) {
    return op == OPCODE_CONNECT_PORT || op == OPCODE_ACCEPT_PORT || op == OPCODE_CONNECT_OPTIONS ||
           op == OPCODE_ACCEPT_OPTIONS;
}

// All three share one operand layout in script_decode, so the walkers can treat them alike.
bool is_distributed_send(u8 op) {
    return op == OPCODE_SEND_DISTRIBUTED || op == OPCODE_SEND_DISTRIBUTED_V2 ||
           op == OPCODE_SEND_DISTRIBUTED_V3;
}

// Calls visit(instr) for each instruction from offset 0 up to OPCODE_END; a
// visit that returns false ends the walk early. An undecodable instruction ends
// the walk (only an unvalidated script can hold one).
template <class Visit>
void walk(const code_desc* code, Visit visit) {
    if (!code || !code->script) return;
    code_instr in;
    u32 offset = 0;
    while (script_decode(code->script, code->script_length, offset, &in)) {
        if (in.opcode == OPCODE_END) return;
        // The assertion does not end the walk; the instruction still goes to the visitor.
        if (in.opcode == OPCODE_INVALID) assert_invalid_opcode(__LINE__);
        if (!visit(in)) return;
        // Decoding consumes at least the opcode byte, so the offset grows on each pass and the
        // walk ends even without an OPCODE_END.
        offset = in.next_offset;
    }
}

}  // namespace

// Returns bFALSE at or past the end of the script and when an operand does not fit. A code outside
// the table still decodes, as one byte without operands, so a caller that wants to reject it has
// to look at in_table and not at the result.
tvn_bool script_decode(const u8* script, u32 length, u32 offset, code_instr* out) {
    // Clears what an earlier instruction left in a reused record; read_args also counts on
    // arg_count being 0.
    std::memset(out, 0, sizeof(*out));
    if (!script || offset >= length) return bFALSE;
    byte_reader r(script, length, offset);
    out->offset = offset;
    out->opcode = r.get_u8();
    out->in_table = (out->opcode >= OPCODE_CONNECT && out->opcode <= OPCODE_HIGHEST) ||
                    out->opcode == OPCODE_END;
    bool ok = true;
    switch (out->opcode) {
    case OPCODE_LOOP: case OPCODE_SLEEP: case OPCODE_RANDOM_SEED: case OPCODE_TEST_DURATION:
    case OPCODE_CONNECT_PORT: case OPCODE_ACCEPT_PORT: case OPCODE_CONNECT_TIMEOUT:
    case OPCODE_RTP_PAYLOAD_TYPE: case OPCODE_DISCONNECT_MODE: case OPCODE_STORE_VALUE:
        ok = read_args(r, out, 1);
        break;
    case OPCODE_RECEIVE: case OPCODE_SOCKET_OPTION:
        ok = read_args(r, out, 2);
        if (ok && out->opcode == OPCODE_RECEIVE) out->byte_count = out->arg[0];
        break;
    case OPCODE_RECEIVE_FLAGGED: case OPCODE_CONNECT_OPTIONS: case OPCODE_ACCEPT_OPTIONS:
        ok = read_args(r, out, 3);
        if (ok && out->opcode == OPCODE_RECEIVE_FLAGGED) {
            out->byte_count = out->arg[0];
            out->data_type = out->arg[2];
        }
        break;
    case OPCODE_SEND: case OPCODE_SEND_EXTRA:
        ok = read_args(r, out, out->opcode == OPCODE_SEND ? 3 : 4);
        if (ok) {
            out->byte_count = out->arg[0];
            // A buffer size of 0 selects the largest buffer, any other value is a constant size.
            // Operands 10000, 4096, 1 give byte_count 10000, DISTRIBUTION_CONSTANT with dist_low
            // 4096, and data_type 1.
            out->distribution = out->arg[1] == 0 ? DISTRIBUTION_LARGEST_BUFFER : DISTRIBUTION_CONSTANT;
            out->dist_low = out->arg[1];
            out->data_type = out->arg[2];
            out->rate = out->opcode == OPCODE_SEND_EXTRA ? out->arg[3] : 0;
        }
        break;
    case OPCODE_SEND_DISTRIBUTED: case OPCODE_SEND_DISTRIBUTED_V2: case OPCODE_SEND_DISTRIBUTED_V3:
        // Not checked here: a failed reader makes read_distribution return false.
        out->byte_count = r.get_u32();
        ok = read_distribution(r, out);
        if (ok) out->data_type = r.get_u32();
        // For these two data types a blob stands between the data type and the rate. It has to be
        // consumed first, or the rate would be read from the blob's length field.
        if (ok && (out->data_type == DATA_TYPE_EMBEDDED_PAYLOAD || out->data_type == DATA_TYPE_PAYLOAD_FILE))
            ok = read_blob(r, out);
        if (ok) out->rate = r.get_u32();
        ok = ok && !r.failed();
        break;
    case OPCODE_SLEEP_DISTRIBUTED:
        ok = read_distribution(r, out);
        break;
    case OPCODE_STREAM_SETUP:
        ok = read_args(r, out, 3);
        // A first operand of 0 marks the long form, with three more operands in arg[3] to arg[5]
        // and a text. The short form takes 13 bytes with its opcode; the long form with the text
        // "abc" takes 1 + 24 + 6 = 31.
        if (ok && out->arg[0] == 0) ok = read_args(r, out, 3) && read_text(r, out);
        break;
    case OPCODE_PACING:
        // The first operand is a u16, so read_args does not fit. For an instruction at offset 100
        // the operands lie at 101 and 103 and the next instruction at 107.
        out->arg_offset[0] = r.offset();
        out->arg[0] = r.get_u16();
        out->arg_offset[1] = r.offset();
        out->arg[1] = r.get_u32();
        ok = !r.failed();
        if (ok) out->arg_count = 2;
        break;
    case OPCODE_EXTENDED_OPTIONS: {
        u32 count = r.get_u16();
        out->item_count = static_cast<u16>(count);
        u32 start = r.offset();
        // Steps over each item to prove that it fits and to find where the list ends;
        // script_next_item reads the values later. Testing the reader in the loop condition stops
        // a large count at the first item that does not fit. Two items of 3 and 5 bytes give
        // items_length 4 + 3 + 4 + 5 = 16.
        for (u32 i = 0; !r.failed() && i < count; ++i) {
            u32 n = 0;
            r.take_blob(&n);
        }
        ok = !r.failed();
        if (ok) {
            out->items = script + start;
            out->items_length = r.offset() - start;
        }
        break;
    }
    case OPCODE_RECEIVE_PAYLOAD:
        ok = read_args(r, out, 2) && read_blob(r, out);
        if (ok) out->byte_count = out->arg[0];
        break;
    case OPCODE_WAIT_EVENT:
        ok = read_text(r, out);
        if (ok) out->include_flag = r.get_u8();
        ok = ok && !r.failed();
        break;
    case OPCODE_SIGNAL_EVENT:
        ok = read_text(r, out);
        break;
    default:  // no operands, and the codes that are no opcodes
        break;
    }
    // Set on failure too, but it marks an instruction boundary only when the result is bTRUE.
    out->next_offset = r.offset();
    return ok ? bTRUE : bFALSE;
}

// Steps through the items of one decoded OPCODE_EXTENDED_OPTIONS. The caller starts with a zeroed
// cursor and keeps it with the same instruction. Index and position move together, and only when
// an item is returned.
tvn_bool script_next_item(const code_instr* instr, code_item_cursor* cursor, code_item* item) {
    if (instr->opcode != OPCODE_EXTENDED_OPTIONS || !instr->items || cursor->index >= instr->item_count)
        return bFALSE;
    // The cursor's position counts from the first item, not from the start of the script.
    byte_reader r(instr->items, instr->items_length, cursor->position);
    u32 length = 0;
    const u8* value = r.take_blob(&length);
    if (value == nullptr) return bFALSE;
    item->value = value;
    item->length = length;
    item->index = cursor->index++;
    cursor->position = r.offset();
    return bTRUE;
}

code_desc* script_create() {
    auto* code = static_cast<code_desc*>(memory_alloc(sizeof(code_desc), SRC_ID, __LINE__));
    if (!code) return nullptr;
    // Must come before the first allocation below: script_free skips null pointers, which lets it
    // release a half-built object.
    std::memset(code, 0, sizeof(*code));
    code->loop_stack = static_cast<code_loop_entry*>(
        memory_alloc(sizeof(code_loop_entry) * (SCRIPT_LOOP_LEVELS + 1), SRC_ID, __LINE__));
    code->transaction_timer = timer_create();
    code->test_timer = timer_create();
    test_data_state& data = code->test_data;
    data.send_call_timer = timer_create();
    data.whole_send_timer = timer_create();
    data.random = random_create();
    if (!code->loop_stack || !code->transaction_timer || !code->test_timer || !data.send_call_timer ||
        !data.whole_send_timer || !data.random) {
        script_free(code);
        return nullptr;
    }
    // Done only now, because the pointer may be null until the check above has passed.
    std::memset(code->loop_stack, 0, sizeof(code_loop_entry) * (SCRIPT_LOOP_LEVELS + 1));
    test_data_clear_positions(&data);
    code->disconnect_mode = 1;
    code->fepl_untouched = 1;
    code->fepl_expire = 1;
    return code;
}

// Closes each semaphore before destroying the list that holds the handles. Clearing the pointer
// makes a second call return at once.
void script_close_semaphores(code_desc* code) {
    list_desc* list = code->semaphores;
    if (list == nullptr) return;
    // The loop reads the current item before it tests for a next one, so an empty list must not
    // enter it.
    if (list_get_count(list) != 0) {
        list_goto_first(list);
        do {
            semaphore_close(static_cast<semaphore_desc*>(list_get_current_item(list)));
        } while (list_goto_next(list) == 0);
    }
    list_destroy(list);
    code->semaphores = nullptr;
}

// Accepts null and an object that script_create could not finish. The object owns its script
// buffer, which is released here along with the timers and the random state.
void script_free(code_desc* code) {
    if (!code) return;
    if (code->loop_stack) memory_free(code->loop_stack);
    if (code->script) memory_free(code->script);
    if (code->transaction_timer) timer_destroy(code->transaction_timer);
    if (code->test_timer) timer_destroy(code->test_timer);
    test_data_state& data = code->test_data;
    if (data.send_call_timer) timer_destroy(data.send_call_timer);
    if (data.whole_send_timer) timer_destroy(data.whole_send_timer);
    if (data.random) random_destroy(data.random);
    if (data.buffers) test_data_free_conn_buffers(&data);
    // These two are only dropped; what they point to is not released here.
    code->endreport = nullptr;
    code->cpu_sampling = nullptr;
    script_close_semaphores(code);
    // The run normally releases it; a run that never ended must not leak it.
    if (code->payload_read_buffer) memory_free(code->payload_read_buffer);
    memory_free(code);
}

u32 script_get_correlator(const code_desc* code) { return code ? code->test_data.correlator : 0; }

void script_set_correlator(code_desc* code, u32 correlator) {
    if (code) code->test_data.correlator = correlator;
}

// Lets the correlator code free and number a script through an untyped pointer, so each owner
// registered with this table must be a code_desc.
const correlators_owner_ops& script_correlator_owner_ops() {
    static const correlators_owner_ops ops{
        [](void* owner) { script_free(static_cast<code_desc*>(owner)); },
        [](void* owner, u32 number) { script_set_correlator(static_cast<code_desc*>(owner), number); }};
    return ops;
}

u32 script_get_offset(const code_desc* code) { return code ? code->offset : 0; }

void script_set_offset(code_desc* code, u32 offset) {
    if (code) code->offset = offset;
}

u16 script_get_user_defined_port(const code_desc* code) { return code ? code->listen_port : 0; }

// Odd types 1 to 5 give role 1, even types 2 to 6 role 2. Any other type gives 0, which
// script_roles_match accepts against either role: types 3 and 4 do not match, but 9 matches both.
u8 script_role_of_execute_type(u8 execute_type) {
    switch (execute_type) {
    case 1: case 3: case 5: return 1;
    case 2: case 4: case 6: return 2;
    default: return 0;
    }
}

tvn_bool script_roles_match(u8 role_a, u8 role_b) {
    return (role_a == role_b || role_a == 0 || role_b == 0) ? bTRUE : bFALSE;
}

// The first match in script order wins. The result 0 means either that nothing matched or that the
// option's value is 0.
u32 script_find_option(const code_desc* code, u32 key) {
    u32 value = 0;
    walk(code, [&](const code_instr& in) {
        if (in.opcode == OPCODE_SOCKET_OPTION && in.arg[0] == key) {
            value = in.arg[1];
            return false;
        }
        // These instructions carry the values for keys 3 and 2 as their second and third operands:
        // with 5000, 32768, 16384, key 3 yields 32768 and key 2 yields 16384.
        if ((in.opcode == OPCODE_CONNECT_OPTIONS || in.opcode == OPCODE_ACCEPT_OPTIONS) &&
            (key == 3 || key == 2)) {
            value = key == 3 ? in.arg[1] : in.arg[2];
            return false;
        }
        return true;
    });
    return value;
}

// Returns 0 when the script has no port instruction, and also when the first one holds port 0,
// since the walk stops there either way.
u16 script_get_first_port(const code_desc* code) {
    u16 port = 0;
    walk(code, [&](const code_instr& in) {
        if (!is_port_opcode(in.opcode)) return true;
        port = static_cast<u16>(in.arg[0]);
        return false;
    });
    return port;
}

void script_replace_port(code_desc* code, u16 old_port, u16 new_port) {
    if (!code) return;
    // Older scripts (the only ones rewritten) are not expected to hold these;
    // the record is kept so that such a script can be traced.
    walk(code, [&](const code_instr& in) {
        if (in.opcode == OPCODE_SLEEP_DISTRIBUTED || is_distributed_send(in.opcode) ||
            in.opcode == OPCODE_RECEIVE_PAYLOAD)
            assert_invalid_opcode(__LINE__);
        if (is_port_opcode(in.opcode) && in.arg[0] == old_port) {
            // Overwrites the four operand bytes in place. The instruction keeps its length, so the
            // walk's next offset stays right, and later matches are replaced as well.
            marshal_put_u32(new_port, code->script + in.arg_offset[0]);
        }
        return true;
    });
}

// Counts instructions, not executions: a send inside a loop counts once.
u32 script_count_payload_sends(const code_desc* code) {
    u32 count = 0;
    walk(code, [&](const code_instr& in) {
        if (is_distributed_send(in.opcode) &&
            (in.data_type == DATA_TYPE_EMBEDDED_PAYLOAD || in.data_type == DATA_TYPE_PAYLOAD_FILE))
            ++count;
        return true;
    });
    return count;
}

// Moves the list's current position, so a caller cannot keep its own place in the list across this
// call.
static bool list_holds_id(list_desc* ids, const u8* id) {
    if (list_get_count(ids) == 0) return false;
    list_goto_first(ids);
    do {
        if (std::memcmp(list_get_current_item(ids), id, SCRIPT_PAYLOAD_ID_SIZE) == 0) return true;
    } while (list_goto_next(ids) == 0);
    return false;
}

// Mode 1 only asks whether such a payload exists: it stops at the first and leaves ids untouched.
// In other modes each distinct id is copied into ids, and the copies remain there for the caller
// to release. The result is 1 once a qualifying send is seen, whether or not its id was added.
int script_collect_payload_digests(const code_desc* code, list_desc* ids, int mode) {
    int found = 0;
    walk(code, [&](const code_instr& in) {
        // The length test comes before any use of the blob, because the comparison and the copy
        // both read SCRIPT_PAYLOAD_ID_SIZE bytes from it.
        if (!is_distributed_send(in.opcode) || in.data_type != DATA_TYPE_PAYLOAD_FILE ||
            in.blob_length < SCRIPT_PAYLOAD_ID_SIZE)
            return true;
        found = 1;
        if (mode == 1) return false;
        if (ids && !list_holds_id(ids, in.blob)) {
            auto* copy = static_cast<u8*>(memory_alloc(SCRIPT_PAYLOAD_ID_SIZE, SRC_ID, __LINE__));
            if (copy) {
                std::memcpy(copy, in.blob, SCRIPT_PAYLOAD_ID_SIZE);
                // A copy that the list did not take has no other owner and is freed at once.
                if (list_append(ids, copy) != TVN_RC_OKAY) memory_free(copy);
            }
        }
        return true;
    });
    return found;
}
