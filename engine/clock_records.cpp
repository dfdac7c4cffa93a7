// The clock-synchronisation records (see clock_records.h).
#include "engine/clock_records.h"

#include <cstring>

#include "foundation/byte_cursor.h"
#include "foundation/identity.h"
#include "foundation/marshal.h"
#include "foundation/message_numbers.h"

static const char SRC_ID[] = "clock_records.cpp r1";

namespace {

constexpr u32 TIME_SIZE = 8;
constexpr u8 SIGNATURE_INDEX = 2;
constexpr u32 ADDRESS_MAX = CLOCK_RECORDS_ADDRESS_SIZE - 1;
// Reference times start at 1, and no clock of this system reaches 2^62 µs
// (146,000 years): anything else in a time field is no reading of one.
constexpr u64 TIME_LIMIT = 1ull << 62;

tvn_rc malformed(status_desc* status, u32 line) {
    return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, line, nullptr);
}

bool plausible_time(u64 t) { return t != 0 && t < TIME_LIMIT; }

// The framing, command byte and signature shared by both records: the reader
// is left after the signature and *length is the record's length.
tvn_rc read_head(const u8* data, u32 received, u8 command, byte_reader* reader, u32* length,
                 status_desc* status) {
    if (data == nullptr || received < 3) return malformed(status, __LINE__);
    const u32 stated = marshal_get_u16(data);
    // One datagram is one record: it may neither claim bytes that did not
    // arrive nor carry bytes its length does not own.
    if (stated < 3 || stated != received) return malformed(status, __LINE__);
    *length = stated;
    *reader = byte_reader(data, stated, 2);
    if (reader->get_u8() != command) return malformed(status, __LINE__);
    const u8* signature = reader->take(IDENTITY_SIGNATURE_SIZE);
    if (signature == nullptr) return malformed(status, __LINE__);
    if (std::memcmp(signature, IDENTITY_SIGNATURES[SIGNATURE_INDEX], IDENTITY_SIGNATURE_SIZE) != 0)
        return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_BAD_SIGNATURE, SRC_ID, __LINE__, nullptr);
    return TVN_RC_OKAY;
}

// An address field: a whole string field whose text fits the record's limit.
bool read_address(byte_reader* reader, char* out) {
    const u32 field_start = reader->offset();
    u32 text_length = 0;
    const char* text = reader->take_string(&text_length);
    if (text == nullptr) return false;
    if (reader->offset() - field_start - MARSHAL_STRING_OVERHEAD > ADDRESS_MAX) return false;
    std::memcpy(out, text, text_length);
    out[text_length] = '\0';
    return true;
}

void write_head(byte_writer* w, u8 command) {
    w->put_u16(0);
    w->put_u8(command);
    w->put_bytes(IDENTITY_SIGNATURES[SIGNATURE_INDEX], IDENTITY_SIGNATURE_SIZE);
}

// A text cut to what an address field may hold.
void cut_address(const char* text, char* out) {
    const char* t = text != nullptr ? text : "";
    size_t n = strnlen(t, ADDRESS_MAX);
    std::memcpy(out, t, n);
    out[n] = '\0';
}

u32 finish(byte_writer* w, u32* time_offset) {
    *time_offset = w->offset();
    w->put_u64(0);
    w->finish_record();
    return w->failed() ? 0 : w->offset();
}

}  // namespace

u8 clock_records_command(const u8* data, u32 received) { return data != nullptr && received >= 3 ? data[2] : 0; }

tvn_rc clock_records_read_request(const u8* data, u32 received, clock_sync_request* out, status_desc* status) {
    *out = clock_sync_request{};
    byte_reader r(nullptr, 0);
    u32 length = 0;
    tvn_rc rc = read_head(data, received, COMMAND_CLOCK_SYNC, &r, &length, status);
    if (rc != TVN_RC_OKAY) return rc;
    const u32 identity_start = r.offset();
    u32 identity_length = 0;
    const char* identity = r.take_string(&identity_length);
    if (identity == nullptr || r.offset() - identity_start - MARSHAL_STRING_OVERHEAD < IDENTITY_COMPARE_LENGTH)
        return malformed(status, __LINE__);
    if (std::memcmp(identity, IDENTITY_TEXT, IDENTITY_COMPARE_LENGTH) != 0)
        return status_set(status, TVN_RC_PROTOCOL_ERROR, MSG_BAD_IDENTITY, SRC_ID, __LINE__, nullptr);
    if (!read_address(&r, out->receiver) || !read_address(&r, out->sender)) return malformed(status, __LINE__);
    // t1 is the last eight bytes, after everything the fields own.
    if (r.offset() + TIME_SIZE > length) return malformed(status, __LINE__);
    out->t1 = marshal_get_u64(data + length - TIME_SIZE);
    if (!plausible_time(out->t1)) return malformed(status, __LINE__);
    return TVN_RC_OKAY;
}

tvn_rc clock_records_read_reply(const u8* data, u32 received, clock_sync_reply* out, status_desc* status) {
    *out = clock_sync_reply{};
    byte_reader r(nullptr, 0);
    u32 length = 0;
    tvn_rc rc = read_head(data, received, COMMAND_CLOCK_SYNC_REPLY, &r, &length, status);
    if (rc != TVN_RC_OKAY) return rc;
    out->partner_table_id = r.get_u32();
    if (r.failed() || !read_address(&r, out->replier)) return malformed(status, __LINE__);
    out->t1 = r.get_u64();
    out->t2 = r.get_u64();
    // t3 is the last eight bytes, after t1 and t2.
    if (r.failed() || r.offset() + TIME_SIZE > length) return malformed(status, __LINE__);
    out->t3 = marshal_get_u64(data + length - TIME_SIZE);
    if (!plausible_time(out->t1) || !plausible_time(out->t2) || !plausible_time(out->t3))
        return malformed(status, __LINE__);
    return TVN_RC_OKAY;
}

u32 clock_records_write_request(u8* buffer, u32 size, const char* receiver, const char* sender, u32* time_offset) {
    char receiver_text[CLOCK_RECORDS_ADDRESS_SIZE];
    char sender_text[CLOCK_RECORDS_ADDRESS_SIZE];
    cut_address(receiver, receiver_text);
    cut_address(sender, sender_text);
    byte_writer w(buffer, size, 0);
    write_head(&w, COMMAND_CLOCK_SYNC);
    w.put_string(IDENTITY_TEXT);
    w.put_string(receiver_text);
    w.put_string(sender_text);
    return finish(&w, time_offset);
}

u32 clock_records_write_reply(u8* buffer, u32 size, u32 partner_table_id, const char* replier, u64 t1, u64 t2,
                              u32* time_offset) {
    char replier_text[CLOCK_RECORDS_ADDRESS_SIZE];
    cut_address(replier, replier_text);
    byte_writer w(buffer, size, 0);
    write_head(&w, COMMAND_CLOCK_SYNC_REPLY);
    w.put_u32(partner_table_id);
    w.put_string(replier_text);
    w.put_u64(t1);
    w.put_u64(t2);
    return finish(&w, time_offset);
}
