// Status wire, requirement and file forms. The wire and requirement forms come
// from peers, so the readers check every length against the received bytes and
// the replacement count against the nine slots of a message; the writers
// measure a form before writing it, so a caller's buffer is never overrun.
#include "foundation/status_wire.h"

#include <cstring>

#include "foundation/marshal.h"
#include "foundation/memory.h"
#include "foundation/message_numbers.h"
#include "foundation/requirements.h"
#include "foundation/soft_assert.h"
#include "foundation/timer.h"

// Goes with __LINE__ into each allocation and failure recorded below, so a log names the place
// here that asked for the memory or refused the form.
static const char SRC_ID[] = "status_wire.cpp r1";

namespace {

// The four locations run from 1 to 4 without a gap, so two comparisons are enough: 0 and 5 are
// both outside. The parameter is a u32, so a wider value can be tested before it is narrowed.
bool location_valid(u32 location) {
    return location >= STATUS_LOCATION_CONSOLE && location <= STATUS_LOCATION_MASTER;
}

// The forms carry the return code as a u16 while a status keeps 8 bits; a value
// that does not fit is still a failure and must never read as success.
tvn_rc rc_from_u16(u16 value) {
    // 0x00FF passes unchanged. A plain cast of 0x0100 would keep only the low byte, 0, and lose
    // the failure, so it becomes TVN_RC_ERROR.
    return value <= 0xFF ? static_cast<tvn_rc>(value) : TVN_RC_ERROR;
}

// A sink for one form. Without a buffer it only counts, which is how a writer
// learns the size of a form before it writes a byte.
struct form_writer {
    u8* buffer;
    u32 size;
    u32 pos;
    // Stays set once a field does not fit. Later fields are then refused too, even shorter ones
    // that would fit, so a form never has a hole in its middle.
    bool failed;

    bool room(u32 n) {
        // pos never passes size while writing, so the subtraction cannot wrap, whereas pos + n
        // could. With size 10 and pos 8, a four-byte field fails because 4 is more than the 2
        // bytes left.
        if (failed || n > size - pos) {
            failed = true;
            return false;
        }
        return true;
    }
    void u8_(u32 v) {
        // Measuring counts without calling room(), since size is 0 then and every field would
        // fail. Each put method must count exactly the bytes it would write, or the two passes of
        // write_form disagree.
        if (!buffer) { pos += 1; return; }
        if (room(1)) buffer[pos++] = static_cast<u8>(v);
    }
    void u16_(u32 v) {
        if (!buffer) { pos += 2; return; }
        if (room(2)) { marshal_put_u16(v, buffer + pos); pos += 2; }
    }
    void u32_(u32 v) {
        if (!buffer) { pos += 4; return; }
        if (room(4)) { marshal_put_u32(v, buffer + pos); pos += 4; }
    }
    void string(const char* text) {
        if (!text) text = "";
        std::size_t len = std::strlen(text);
        // Checked in both passes, so an overlong text already fails while measuring, before any
        // byte is written. It also keeps the length small enough for the cast to u32 below.
        if (len > MARSHAL_STRING_MAX_TEXT) {
            failed = true;
            return;
        }
        if (!buffer) { pos += static_cast<u32>(len) + MARSHAL_STRING_OVERHEAD; return; }
        if (failed) return;
        u32 n = marshal_put_string(text, buffer + pos, size - pos);
        if (n == 0) {
            failed = true;
            return;
        }
        pos += n;
    }
};

// A source over received bytes; any read past `size` marks the form malformed.
struct form_reader {
    const u8* buffer;
    u32 size;
    u32 pos;
    // Stays set like the writer's failed flag. Numeric reads then return 0 and leave pos alone, so
    // a caller may read several fields in a row and test bad once at the end, before it trusts any
    // of them.
    bool bad;

    bool have(u32 n) {
        // The length is compared with what is left, not added to pos, so a large n cannot wrap
        // around and pass. A reader made with size 0 fails on its first field and never touches
        // its buffer pointer.
        if (bad || n > size - pos) {
            bad = true;
            return false;
        }
        return true;
    }
    u8 u8_() {
        if (!have(1)) return 0;
        return buffer[pos++];
    }
    u16 u16_() {
        if (!have(2)) return 0;
        u16 v = marshal_get_u16(buffer + pos);
        pos += 2;
        return v;
    }
    u32 u32_() {
        if (!have(4)) return 0;
        u32 v = marshal_get_u32(buffer + pos);
        pos += 4;
        return v;
    }
    // Copies the field's text (cut to dest_size - 1) and steps over the field.
    void string(char* dest, u32 dest_size) {
        if (bad) return;
        // The step is the length of the field in the form, not of the text kept, so a cut text
        // still leaves pos at the next field.
        u32 n = marshal_get_string(dest, dest_size, buffer + pos, size - pos);
        if (n == 0) {
            bad = true;
            return;
        }
        pos += n;
    }
    void skip_string() {
        // One byte holds just the terminating NUL: the whole text is cut away, while string()
        // still checks the field's length and steps over it.
        char scratch[1];
        string(scratch, sizeof scratch);
    }
};

const char* source_text_for_wire(const status_desc* status) {
    // A locally set status carries file_name and a received one file_name_flow. Passing on a
    // received status therefore sends the name of the module that first set it, not of the one
    // relaying it.
    if (status->file_name) {
        SOFT_ASSERT(status->file_name_flow == nullptr);
        return status->file_name;
    }
    if (status->file_name_flow) {
        return status->file_name_flow;
    }
    // A status without its origin still gets a well-formed field, so the
    // console can read the fields behind it.
    SOFT_ASSERT(status->file_name != nullptr || status->file_name_flow != nullptr);
    return "";
}

// An unset message is just its index, two bytes, with no count behind it. Otherwise the count and
// that many texts follow. read_message relies on the same rule to know whether a count comes next.
void write_message(form_writer& out, const status_message* message) {
    out.u16_(message->index);
    if (message->index == MSG_UNINITIALIZED) {
        return;
    }
    u32 count = message->repl_count;
    SOFT_ASSERT(count <= MSG_MAX_REPLACEMENTS);
    // The count is clamped before it is written, so the number in the form matches the texts that
    // follow and the loop stays inside the replacements array.
    if (count > MSG_MAX_REPLACEMENTS) count = MSG_MAX_REPLACEMENTS;
    out.u16_(count);
    for (u32 i = 0; i < count; ++i) {
        out.string(message->replacements[i]);
    }
}

// The call tree goes out as a count of zero, two bytes. The field must stay, because read_calltree
// expects a count at the end of each status form.
void write_calltree(form_writer& out) {
    out.u16_(0);
}

// The field order is the format and must match read_status; note that info goes before log, unlike
// in status_desc. With four unset messages the form takes 1 + 4 + 2 + 8 + 4 + 2 = 21 bytes plus
// the source string field. time_received is not sent, since the receiver stamps its own.
void write_status(form_writer& out, const status_desc* status) {
    out.u8_(status->location);
    out.u32_(status->time_set);
    out.u16_(status->return_code);
    write_message(out, &status->primary);
    write_message(out, &status->advanced);
    write_message(out, &status->info);
    write_message(out, &status->log);
    out.string(source_text_for_wire(status));
    SOFT_ASSERT(status->file_line != 0);
    out.u32_(status->file_line);
    write_calltree(out);
}

// Measures, then writes: nothing reaches the buffer unless the whole form fits.
template <class Fn>
tvn_rc write_form(u8* buffer, u32 buffer_size, u32* bytes_converted, Fn&& fn) {
    SOFT_ASSERT(buffer != nullptr);
    SOFT_ASSERT(bytes_converted != nullptr);
    SOFT_ASSERT(buffer_size != 0);
    if (bytes_converted) *bytes_converted = 0;
    if (!buffer || !bytes_converted) {
        return TVN_RC_BUFFER_TOO_SMALL;
    }
    form_writer measure{nullptr, 0, 0, false};
    fn(measure);
    if (measure.failed || measure.pos > buffer_size) {
        return TVN_RC_BUFFER_TOO_SMALL;
    }
    form_writer out{buffer, buffer_size, 0, false};
    fn(out);
    if (out.failed) {
        return TVN_RC_BUFFER_TOO_SMALL;
    }
    *bytes_converted = out.pos;
    return TVN_RC_OKAY;
}

// One buffer holds all replacement texts of a message, and a later read into the same message
// reuses it. On failure the size is set to 0 along with the null pointer, which keeps the rule
// stated in status_message.
bool ensure_repl_buffer(status_message* message) {
    if (message->repl_buffer) {
        return true;
    }
    message->repl_buffer = static_cast<char*>(memory_alloc(STATUS_PRIMARY_REPL_SIZE, SRC_ID, __LINE__));
    if (!message->repl_buffer) {
        message->repl_buffer_size = 0;
        return false;
    }
    message->repl_buffer_size = STATUS_PRIMARY_REPL_SIZE;
    return true;
}

// Where the next replacement text goes: the room left in the slot's buffer.
// When the buffer is full the text points at the previous text's NUL, which
// reads as empty.
char* repl_slot(status_message* message, u32 offset, u32* room) {
    *room = message->repl_buffer_size - offset;
    // Offset never passes the buffer size, because each text is cut to room - 1 and then advances
    // it by its length plus one. In a 1024-byte buffer, "abc" and "de" go to offsets 0 and 4, and
    // the next text starts at 7 with 1017 bytes of room.
    if (*room == 0) {
        return message->repl_buffer + message->repl_buffer_size - 1;
    }
    return message->repl_buffer + offset;
}

void read_message(form_reader& in, status_message* message) {
    // Cleared before anything can fail, so a message that is unset or cut short does not show the
    // replacements of an earlier read.
    message->repl_count = 0;
    message->index = in.u16_();
    if (in.bad || message->index == MSG_UNINITIALIZED) {
        return;
    }
    u16 count = in.u16_();
    if (in.bad) return;
    // The count comes from the peer and indexes replacements[], so more than nine marks the whole
    // form as malformed instead of being clamped: the extra texts would otherwise be taken for the
    // next fields.
    if (count > MSG_MAX_REPLACEMENTS) {
        in.bad = true;
        return;
    }
    bool stored = ensure_repl_buffer(message);
    SOFT_ASSERT(stored);
    u32 offset = 0;
    for (u32 i = 0; i < count; ++i) {
        if (!stored) {
            // Without memory the message keeps its index but no texts. The fields are still
            // stepped over, so the rest of the form can be read and the status is not lost for
            // want of a buffer.
            in.skip_string();
            continue;
        }
        u32 room = 0;
        char* dest = repl_slot(message, offset, &room);
        if (room == 0) {
            in.skip_string();
        } else {
            in.string(dest, room);
        }
        if (in.bad) return;
        message->replacements[i] = dest;
        // Raised only after a slot is filled, so repl_count never covers a slot whose text failed
        // to read.
        message->repl_count = i + 1;
        // A full buffer leaves offset where it is: the text then shares an existing NUL and takes
        // no space, and adding 1 would push offset past the end.
        if (room != 0) offset += static_cast<u32>(std::strlen(dest)) + 1;
    }
}

void read_calltree(form_reader& in) {
    u16 count = in.u16_();
    // Entries are checked and dropped, as there is nowhere to keep them. Testing bad in the
    // condition ends the loop at the first malformed entry, however large the received count is.
    for (u32 i = 0; i < count && !in.bad; ++i) {
        in.skip_string();
    }
}

// A refused form leaves a status that says so, in place of the half-read one.
tvn_rc refuse_form(status_desc* status, u8 location_before, u32* bytes_converted) {
    // The location read from a refused form is not used. The caller's earlier one is restored if
    // it was valid, otherwise the client location stands in, so the error status has a location
    // from 1 to 4.
    u8 location = location_valid(location_before) ? location_before : STATUS_LOCATION_CLIENT;
    // The half-read list goes with the half-read status.
    if (status->require) {
        requirements_destroy(status->require);
        status->require = nullptr;
    }
    status_clear(status);
    status_set_location(status, location);
    if (bytes_converted) *bytes_converted = 0;
    // The caller gets TVN_RC_PROTOCOL_ERROR and finds the same code, with MSG_MALFORMED_RECORD, in
    // the status. Clearing comes first, or the failure would be mixed with fields of the half-read
    // form.
    return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__,
                      nullptr);
}

// Fills a status that the caller has already cleared and reports failure only through in.bad.
// Fields read before the fault stay in the status, so the caller must discard them, as
// status_wire_from_buffer does through refuse_form.
void read_status(form_reader& in, status_desc* status) {
    u8 location = in.u8_();
    if (in.bad) return;
    SOFT_ASSERT(location_valid(location));
    status->location = location;
    status->time_set = in.u32_();
    status->return_code = rc_from_u16(in.u16_());
    read_message(in, &status->primary);
    read_message(in, &status->advanced);
    read_message(in, &status->info);
    read_message(in, &status->log);
    // Needed before the source text, which is read straight from in.buffer and in.pos without the
    // reader's own check of bad.
    if (in.bad) return;
    char* text = nullptr;
    u32 n = marshal_get_string_alloc(&text, in.buffer + in.pos, in.size - in.pos);
    if (n == 0) {
        in.bad = true;
        return;
    }
    in.pos += n;
    SOFT_ASSERT(text != nullptr);
    status->file_name = nullptr;
    // The status owns the allocated text from here on. file_name is set to null beside it because
    // exactly one of the two may be set, as source_text_for_wire asserts.
    status->file_name_flow = text;
    status->file_line = in.u32_();
    read_calltree(in);
}

// File side: refuses what cannot be stored rather than overrunning the slot.
tvn_rc file_form_error(status_desc* error_status, u32 line) {
    return status_set(error_status, TVN_RC_ERROR, MSG_FILE_SHORT_READ, SRC_ID, line, nullptr);
}

// A diagnostic only: nothing is returned, so callers get no refusal from it. soft_assert_log is
// evaluated just for an index outside the ranges, which puts the number itself in the log.
void check_index_range(u32 index) {
    SOFT_ASSERT_SAYING(status_wire_index_in_range(index) || soft_assert_log("%d", index), "status_index_in_range(index) || myassert_log(\"%d\", index)");
}

}  // namespace

// Lets records written with retired message numbers be read with current ones: 2625 becomes
// MSG_RUNTST_STOP_REQUESTED, while an index not listed passes through. The file reader applies it
// before the range check, so the check sees the replacement.
u32 status_wire_replace_retired_index(u32 index) {
    switch (index) {
    case 2625: case 2365: case 2669: case 2622: case 2646:
        return MSG_RUNTST_STOP_REQUESTED;
    case 1633: case 1636: case 1574: case 1579: case 1581: case 1582: case 1584:
        return MSG_RETIRED_ERROR;
    case 2570: case 2879: case 2527: case 2561:
        return MSG_FILE_VERSION_LOG;
    default:
        return index;
    }
}

// Three ranges count as known: the static numbers up to and including their maximum, everything
// from the first dynamic number up, and one block between them with both ends included.
tvn_bool status_wire_index_in_range(u32 index) {
    if (index <= MSG_MAX_STATIC_ID_TOLVANE || index >= MSG_DYNAMIC_ID_FIRST) {
        return bTRUE;
    }
    return index >= MSG_INFO_SENSE_DATA && index <= MSG_GUI_APPG_PAIR_MORE_ERRORS;
}

tvn_rc status_wire_message_to_buffer(const status_message* message, u8* buffer, u32 buffer_size,
                                     u32* bytes_converted) {
    return write_form(buffer, buffer_size, bytes_converted,
                      [&](form_writer& out) { write_message(out, message); });
}

// On failure *bytes_converted is 0 and the message may hold its index and the texts read so far,
// so only the return code tells whether it can be used.
tvn_rc status_wire_message_from_buffer(status_message* message, const u8* buffer, u32 buffer_size,
                                       u32* bytes_converted) {
    // A null buffer is given size 0, so the first read fails as malformed before the pointer is
    // used.
    form_reader in{buffer, buffer ? buffer_size : 0, 0, false};
    read_message(in, message);
    *bytes_converted = in.bad ? 0 : in.pos;
    return in.bad ? TVN_RC_PROTOCOL_ERROR : TVN_RC_OKAY;
}

tvn_rc status_wire_serialize_calltree(const calltree_desc*, u8* buffer, u32 buffer_size,
                                      u32* bytes_converted) {
    return write_form(buffer, buffer_size, bytes_converted,
                      [](form_writer& out) { write_calltree(out); });
}

// The tree argument is left untouched. The call only checks the field and tells the caller how
// many bytes to step over, at least the two of the count.
tvn_rc status_wire_parse_calltree(calltree_desc*, const u8* buffer, u32 buffer_size, u32* bytes_converted) {
    form_reader in{buffer, buffer ? buffer_size : 0, 0, false};
    read_calltree(in);
    *bytes_converted = in.bad ? 0 : in.pos;
    return in.bad ? TVN_RC_PROTOCOL_ERROR : TVN_RC_OKAY;
}

// The return code tells only whether the form fitted; the code held by the status travels inside
// the form.
tvn_rc status_wire_to_buffer(const status_desc* status, u8* buffer, u32 buffer_size,
                             u32* bytes_converted) {
    SOFT_ASSERT(location_valid(status->location));
    return write_form(buffer, buffer_size, bytes_converted,
                      [&](form_writer& out) { write_status(out, status); });
}

tvn_rc status_wire_from_buffer(status_desc* status, const u8* buffer, u32 buffer_size,
                               u32* bytes_converted) {
    // Saved before status_clear, since refuse_form needs the location the caller had set.
    u8 location_before = status->location;
    status_clear(status);
    status->time_received = timer_wall_seconds();
    form_reader in{buffer, buffer ? buffer_size : 0, 0, false};
    read_status(in, status);
    if (in.bad) {
        return refuse_form(status, location_before, bytes_converted);
    }
    *bytes_converted = in.pos;
    // Okay means that the form was readable, not that the peer succeeded. The peer's own result is
    // in status->return_code.
    return TVN_RC_OKAY;
}

tvn_rc status_wire_require_to_buffer(const status_desc* status, u8* buffer, u32 buffer_size,
                                     u32* bytes_converted) {
    SOFT_ASSERT(status->require != nullptr);
    SOFT_ASSERT(location_valid(status->location));
    SOFT_ASSERT(buffer != nullptr);
    SOFT_ASSERT(bytes_converted != nullptr);
    if (!buffer || !bytes_converted) {
        return TVN_RC_BUFFER_TOO_SMALL;
    }
    *bytes_converted = 0;
    // A reply without its list still goes out well-formed, as an empty list.
    require_desc empty{};
    const require_desc* list = status->require ? status->require : &empty;
    // Keeps buffer_size - 1 below from wrapping to a huge room for the list when the size is 0.
    if (buffer_size < 1) {
        return TVN_RC_BUFFER_TOO_SMALL;
    }
    u32 list_length = 0;
    tvn_rc rc = requirements_to_buffer(list, buffer + 1, buffer_size - 1, &list_length);
    if (rc != TVN_RC_OKAY) {
        return rc;
    }
    // The form is one location byte followed by the list, so a list of 12 bytes gives 13 in all.
    // The location is written last, after the list is known to fit; on a failure *bytes_converted
    // stays 0.
    buffer[0] = status->location;
    *bytes_converted = 1 + list_length;
    return TVN_RC_OKAY;
}

tvn_rc status_wire_require_from_buffer(status_desc* status, const u8* buffer, u32 buffer_size,
                                       u32* bytes_converted) {
    u8 location_before = status->location;
    status_clear(status);
    status->time_received = timer_wall_seconds();
    // This form carries no return code, unlike the full status form, so the status is marked as
    // failed here. Unmet requirements are always a failure.
    status->return_code = TVN_RC_ERROR;
    form_reader in{buffer, buffer ? buffer_size : 0, 0, false};
    u8 location = in.u8_();
    if (in.bad) {
        return refuse_form(status, location_before, bytes_converted);
    }
    SOFT_ASSERT(location_valid(location));
    status->location = location;
    status->require = requirements_create();
    SOFT_ASSERT(status->require != nullptr);
    u32 list_length = 0;
    tvn_rc rc;
    if (status->require) {
        // The location byte was read successfully, so buffer is not null and buffer_size is at
        // least 1; buffer + 1 and buffer_size - 1 are valid even when nothing follows.
        rc = requirements_from_buffer(status->require, buffer + 1, buffer_size - 1, &list_length);
    } else {
        // Without a list the form is still checked and stepped over.
        require_desc scratch;
        rc = requirements_from_buffer(&scratch, buffer + 1, buffer_size - 1, &list_length);
    }
    if (rc != TVN_RC_OKAY) {
        return refuse_form(status, location_before, bytes_converted);
    }
    *bytes_converted = 1 + list_length;
    return TVN_RC_OKAY;
}

// Writes the same fields as write_message but straight to the file, without measuring first. A
// failure partway therefore comes after earlier fields have been handed to the file, and
// error_status describes it.
tvn_rc status_wire_write_message_to_file(const status_message* message, file_desc* file,
                                         status_desc* error_status) {
    check_index_range(message->index);
    tvn_rc rc = marshal_write_u16(message->index, file, error_status);
    if (rc != TVN_RC_OKAY || message->index == MSG_UNINITIALIZED) {
        return rc;
    }
    u32 count = message->repl_count;
    SOFT_ASSERT(count <= MSG_MAX_REPLACEMENTS);
    if (count > MSG_MAX_REPLACEMENTS) count = MSG_MAX_REPLACEMENTS;
    SOFT_ASSERT(count == 0 || message->repl_buffer != nullptr);
    rc = marshal_write_u16(count, file, error_status);
    for (u32 i = 0; i < count && rc == TVN_RC_OKAY; ++i) {
        const char* text = message->replacements[i];
        // A null slot is written as an empty string, because the count already written promises
        // one text for each slot.
        rc = marshal_write_string(text ? text : "", file, error_status);
    }
    return rc;
}

// Mirrors read_message for files, with two differences: retired indexes are replaced, and a
// failure is described in error_status, which is separate from the status being read.
tvn_rc status_wire_read_message_from_file(status_message* message, file_desc* file,
                                          status_desc* error_status) {
    tvn_rc rc = TVN_RC_OKAY;
    message->repl_count = 0;
    u32 index = status_wire_replace_retired_index(marshal_read_u16(&rc, file, error_status));
    if (rc != TVN_RC_OKAY) {
        return rc;
    }
    check_index_range(index);
    message->index = index;
    if (index == MSG_UNINITIALIZED) {
        return TVN_RC_OKAY;
    }
    u16 count = marshal_read_u16(&rc, file, error_status);
    if (rc != TVN_RC_OKAY) {
        return rc;
    }
    if (count > MSG_MAX_REPLACEMENTS) {
        return file_form_error(error_status, __LINE__);
    }
    bool stored = ensure_repl_buffer(message);
    SOFT_ASSERT(message->repl_buffer != nullptr);
    u32 offset = 0;
    for (u32 i = 0; i < count; ++i) {
        // Texts that cannot be kept are still read, so the next field lines up.
        char scratch[4];
        u32 room = 0;
        char* dest = stored ? repl_slot(message, offset, &room) : nullptr;
        // Rooms of 0 to 3 bytes go through scratch, so marshal_read_string is never handed a
        // destination under four bytes. Larger rooms are read in place.
        if (room < sizeof scratch) {
            rc = marshal_read_string(scratch, sizeof scratch, file, error_status);
            if (rc != TVN_RC_OKAY) return rc;
            if (!stored) continue;
            if (room != 0) {
                u32 keep = static_cast<u32>(std::strlen(scratch));
                // With room 2 and "abc" in scratch, one character is kept: 'a' and its NUL fill
                // the buffer and offset reaches its end. With room 1 nothing is kept but the NUL.
                if (keep > room - 1) keep = room - 1;
                std::memcpy(dest, scratch, keep);
                dest[keep] = '\0';
            }
        } else {
            rc = marshal_read_string(dest, room, file, error_status);
            if (rc != TVN_RC_OKAY) return rc;
        }
        message->replacements[i] = dest;
        message->repl_count = i + 1;
        if (room != 0) offset += static_cast<u32>(std::strlen(dest)) + 1;
    }
    return TVN_RC_OKAY;
}

// Writes the same zero count as write_calltree, which status_wire_read_calltree_file reads back as
// no entries.
tvn_rc status_wire_write_calltree_file(const calltree_desc*, file_desc* file, status_desc* status) {
    return marshal_write_u16(0, file, status);
}

tvn_rc status_wire_read_calltree_file(calltree_desc*, file_desc* file, status_desc* status) {
    tvn_rc rc = TVN_RC_OKAY;
    u16 count = marshal_read_u16(&rc, file, status);
    for (u32 i = 0; i < count && rc == TVN_RC_OKAY; ++i) {
        char scratch[8];
        // Entries are read and thrown away, so a record with a nonzero count still leaves the file
        // at the start of whatever follows it.
        rc = marshal_read_string(scratch, sizeof scratch, file, status);
    }
    return rc;
}

// The status being saved and error_status have different roles: the first is only read, the second
// receives write failures. The order of fields must match status_wire_read_from_file. Unlike the
// wire form, this one also stores time_received, so a reloaded status keeps its original arrival
// time.
tvn_rc status_wire_write_to_file(const status_desc* status, file_desc* file, status_desc* error_status) {
    SOFT_ASSERT(status->return_code != TVN_RC_OKAY);
    SOFT_ASSERT(status->file_line != 0);
    const char* source = status->file_name ? status->file_name
                         : status->file_name_flow ? status->file_name_flow
                                                  : "";
    SOFT_ASSERT(status->file_name == nullptr || status->file_name_flow == nullptr);
    tvn_rc rc = marshal_write_byte(status->location, file, error_status);
    // Each step runs only if the one before succeeded, so the first failure stops the record and
    // its code is the one returned.
    if (rc == TVN_RC_OKAY) rc = marshal_write_u32(status->time_set, file, error_status);
    if (rc == TVN_RC_OKAY) rc = marshal_write_u32(status->time_received, file, error_status);
    if (rc == TVN_RC_OKAY) rc = marshal_write_u16(status->return_code, file, error_status);
    if (rc == TVN_RC_OKAY) rc = status_wire_write_message_to_file(&status->primary, file, error_status);
    if (rc == TVN_RC_OKAY) rc = status_wire_write_message_to_file(&status->advanced, file, error_status);
    if (rc == TVN_RC_OKAY) rc = status_wire_write_message_to_file(&status->info, file, error_status);
    if (rc == TVN_RC_OKAY) rc = status_wire_write_message_to_file(&status->log, file, error_status);
    if (rc == TVN_RC_OKAY) rc = marshal_write_string(source, file, error_status);
    if (rc == TVN_RC_OKAY) rc = marshal_write_u32(status->file_line, file, error_status);
    if (rc == TVN_RC_OKAY) rc = status_wire_write_calltree_file(status->calltree, file, error_status);
    return rc;
}

// Does not clear the status first. After a failure past the location it holds a mix of new and
// earlier fields, so the caller must not use it unless TVN_RC_OKAY is returned.
tvn_rc status_wire_read_from_file(status_desc* status, file_desc* file, status_desc* error_status) {
    tvn_rc rc = TVN_RC_OKAY;
    u8 location = marshal_read_byte(&rc, file, error_status);
    if (rc != TVN_RC_OKAY) {
        return rc;
    }
    // A record that does not start with a location is not a status; reading
    // on would misread every field behind it.
    if (!location_valid(location)) {
        return file_form_error(error_status, __LINE__);
    }
    status->location = location;
    status->time_set = marshal_read_u32(&rc, file, error_status);
    if (rc == TVN_RC_OKAY) status->time_received = marshal_read_u32(&rc, file, error_status);
    if (rc == TVN_RC_OKAY) status->return_code = rc_from_u16(marshal_read_u16(&rc, file, error_status));
    if (rc == TVN_RC_OKAY) rc = status_wire_read_message_from_file(&status->primary, file, error_status);
    if (rc == TVN_RC_OKAY) rc = status_wire_read_message_from_file(&status->advanced, file, error_status);
    if (rc == TVN_RC_OKAY) rc = status_wire_read_message_from_file(&status->info, file, error_status);
    if (rc == TVN_RC_OKAY) rc = status_wire_read_message_from_file(&status->log, file, error_status);
    if (rc == TVN_RC_OKAY) {
        char* text = nullptr;
        rc = marshal_read_string_alloc(&text, file, error_status);
        if (rc == TVN_RC_OKAY) {
            // The earlier text is freed only once its replacement has been read, so a failed read
            // leaves the old pointer valid, and reading into a used status does not leak it.
            memory_free(status->file_name_flow);
            status->file_name = nullptr;
            status->file_name_flow = text;
        }
    }
    if (rc == TVN_RC_OKAY) status->file_line = marshal_read_u32(&rc, file, error_status);
    if (rc == TVN_RC_OKAY) rc = status_wire_read_calltree_file(status->calltree, file, error_status);
    return rc;
}
