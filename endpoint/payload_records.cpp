// Payload records of a setup's transfer (see payload_records.h).
#include "endpoint/payload_records.h"

#include <cstring>

#include "endpoint/command_codes.h"
#include "endpoint/record_cursor.h"
#include "foundation/byte_cursor.h"
#include "foundation/marshal.h"

// Turns the byte records of a payload-file transfer into structs and back, without sending or
// receiving anything itself. Each reader first has the record's own length matched against the
// bytes that arrived, then checks the command, and only then trusts the counts and lengths inside.
// Writers start behind the two length bytes, or behind an existing answer when one is extended,
// and leave closing the record and reporting an overrun to record_cursor_finish. Answers and
// chunks are decoded as pointers into the record, so its buffer must stay unchanged while they are
// in use; list entries are copied out.
static const char SRC_ID[] = "payload_records.cpp r1";

namespace {

constexpr u32 HEADER = 3;  // u16 length and the command
constexpr u32 ANSWER_COUNT_SIZE = 2;

bool valid_target(u8 target) { return target <= FEPL_TARGET_BOTH; }

// The record's own length, which must be exactly what arrived: a record that
// claims less or more than its bytes is not one.
u32 exact_length(const u8* record, u32 received, u32 minimum, status_desc* status) {
    // Zero stands for a refused record, so the callers turn it into TVN_RC_PROTOCOL_ERROR. With 20
    // bytes received, a length field of 18 is refused here too.
    u32 length = record_cursor_record_length(record, received, minimum, status);
    if (length != 0 && length != received) {
        record_cursor_malformed(status, SRC_ID, __LINE__);
        return 0;
    }
    return length;
}

}  // namespace

tvn_rc payload_records_read_list(const u8* record, u32 received, u8 command, payload_list* out,
                                 status_desc* status) {
    const u32 length = exact_length(record, received, HEADER, status);
    if (length == 0) return TVN_RC_PROTOCOL_ERROR;
    const u32 body = length - HEADER;
    // A body of 42 bytes is two entries, 43 is refused, and an empty body is a valid list of no
    // files. The bound of 1000 must hold before the loop, which fills the fixed array in out.
    if (record[2] != command || body % PAYLOAD_LIST_ENTRY_SIZE != 0 ||
        body / PAYLOAD_LIST_ENTRY_SIZE > PAYLOAD_LIST_MAX_ENTRIES)
        return record_cursor_malformed(status, SRC_ID, __LINE__);
    // From here a refusal can leave out partly filled, so it counts only after TVN_RC_OKAY.
    out->command = command;
    out->count = body / PAYLOAD_LIST_ENTRY_SIZE;
    byte_reader r(record, length, HEADER);
    for (u32 i = 0; i < out->count; ++i) {
        payload_list_entry& e = out->entries[i];
        e.target = r.get_u8();
        e.file.size = r.get_u32();
        r.get_bytes(e.file.id, PAYLOAD_ID_SIZE);
        if (!valid_target(e.target)) return record_cursor_malformed(status, SRC_ID, __LINE__);
    }
    if (r.failed()) return record_cursor_malformed(status, SRC_ID, __LINE__);
    return TVN_RC_OKAY;
}

tvn_rc payload_records_write_list(const payload_list& list, u8* buffer, u32 buffer_size, u32* length,
                                  status_desc* status) {
    byte_writer w(buffer, buffer_size, 2);
    w.put_u8(list.command);
    // The cap keeps the loop inside the entries array whatever count says.
    const u32 count = list.count < PAYLOAD_LIST_MAX_ENTRIES ? list.count : PAYLOAD_LIST_MAX_ENTRIES;
    for (u32 i = 0; i < count; ++i) {
        w.put_u8(list.entries[i].target);
        w.put_u32(list.entries[i].file.size);
        w.put_bytes(list.entries[i].file.id, PAYLOAD_ID_SIZE);
    }
    return record_cursor_finish(&w, length, status);
}

tvn_rc payload_records_read_list_answer(const u8* record, u32 received, u32 entries, u32 parts,
                                        payload_list_answer* out, status_desc* status) {
    const u32 length = exact_length(record, received, HEADER, status);
    if (length == 0) return TVN_RC_PROTOCOL_ERROR;
    // Three entries in two parts take 3 + 2 * (2 + 3) = 13 bytes. The sum is done in 64 bits
    // because a huge entries value would wrap in 32 and could match a short record.
    if (record[2] != COMMAND_FEPL_LIST_REPLY || parts < 1 || parts > 2 ||
        length != HEADER + parts * (ANSWER_COUNT_SIZE + u64{entries}))
        return record_cursor_malformed(status, SRC_ID, __LINE__);
    byte_reader r(record, length, HEADER);
    out->count = entries;
    // With one part the second pointer stays null, which is how e1_bytes shows that E1's part is
    // absent.
    const u8* part[2] = {nullptr, nullptr};
    for (u32 p = 0; p < parts; ++p) {
        if (r.get_u16() != entries) return record_cursor_malformed(status, SRC_ID, __LINE__);
        part[p] = r.take(entries);
    }
    if (r.failed()) return record_cursor_malformed(status, SRC_ID, __LINE__);
    out->e2_bytes = part[0];
    out->e1_bytes = part[1];
    return TVN_RC_OKAY;
}

tvn_rc payload_records_write_list_answer(const u8* bytes, u32 count, u8* buffer, u32 buffer_size, u32* length,
                                         status_desc* status) {
    byte_writer w(buffer, buffer_size, 2);
    w.put_u8(COMMAND_FEPL_LIST_REPLY);
    w.put_u16(count);
    // For an empty list bytes is not touched.
    if (count != 0) w.put_bytes(bytes, count);
    return record_cursor_finish(&w, length, status);
}

tvn_rc payload_records_append_e1_part(const u8* bytes, u32 count, u8* buffer, u32 buffer_size, u32* length,
                                      status_desc* status) {
    // On entry *length is the end of E2's answer, and it is updated for the longer record. For
    // three entries, writing starts at 8 and ends at 13.
    byte_writer w(buffer, buffer_size, *length);
    w.put_u16(count);
    if (count != 0) w.put_bytes(bytes, count);
    return record_cursor_finish(&w, length, status);
}

tvn_rc payload_records_read_chunk(const u8* record, u32 received, u8 from_console, payload_chunk* out,
                                  status_desc* status) {
    // The minimum of 24 makes the fixed offsets below readable and keeps the later subtraction
    // from wrapping.
    const u32 length = exact_length(record, received, PAYLOAD_CHUNK_HEADER_SIZE, status);
    if (length == 0) return TVN_RC_PROTOCOL_ERROR;
    const u8 command = record[2];
    out->command = command;
    out->last = 0;
    out->end = 0;
    if (from_console) {
        if (command != COMMAND_FEPL_CHUNK && command != COMMAND_FEPL_CHUNK_LAST && command != COMMAND_FEPL_CHUNK_END)
            return record_cursor_malformed(status, SRC_ID, __LINE__);
        // The end code also counts as last, since the final chunk of the transfer completes its
        // file as well.
        out->last = command != COMMAND_FEPL_CHUNK ? 1 : 0;
        out->end = command == COMMAND_FEPL_CHUNK_END ? 1 : 0;
    } else {
        if (command != COMMAND_FEPL_CHUNK_E2 && command != COMMAND_FEPL_CHUNK_LAST_E2)
            return record_cursor_malformed(status, SRC_ID, __LINE__);
        out->last = command == COMMAND_FEPL_CHUNK_LAST_E2 ? 1 : 0;
    }
    out->target = record[3];
    out->id = record + 4;
    // A 100-byte record may state at most 76 here; a smaller value is accepted and the bytes after
    // the data are ignored.
    out->data_length = marshal_get_u32(record + 20);
    out->data = record + PAYLOAD_CHUNK_HEADER_SIZE;
    // The data length is the sender's word; what arrived bounds it.
    if (!valid_target(out->target) || out->data_length > length - PAYLOAD_CHUNK_HEADER_SIZE)
        return record_cursor_malformed(status, SRC_ID, __LINE__);
    return TVN_RC_OKAY;
}

tvn_rc payload_records_write_chunk(u8 command, u8 target, const u8 id[PAYLOAD_ID_SIZE], const u8* data,
                                   u32 data_length, u8* buffer, u32 buffer_size, u32* length, status_desc* status) {
    byte_writer w(buffer, buffer_size, 2);
    w.put_u8(command);
    w.put_u8(target);
    w.put_bytes(id, PAYLOAD_ID_SIZE);
    w.put_u32(data_length);
    if (data_length != 0) w.put_bytes(data, data_length);
    return record_cursor_finish(&w, length, status);
}

u8 payload_records_forwarded_code(const payload_chunk& chunk) {
    // E2 learns the end of the whole transfer from a separate record, so the end flag is not
    // needed here.
    return chunk.last ? COMMAND_FEPL_CHUNK_LAST_E2 : COMMAND_FEPL_CHUNK_E2;
}

void payload_records_write_bare(u8 command, u8 buffer[3]) {
    // The length counts its own two bytes and the command.
    marshal_put_u16(3, buffer);
    buffer[2] = command;
}
