// Setup records (see setup_records.h).
#include "endpoint/setup_records.h"

#include <cstring>

#include "endpoint/record_cursor.h"
#include "foundation/cipher.h"
#include "foundation/marshal.h"
#include "foundation/message_numbers.h"
#include "foundation/peer_versions.h"
#include "foundation/soft_assert.h"

// Converts setup records between their wire bytes and plain structs, and adapts finished records
// in place. An E1 record is decoded with its head kept as raw bytes; that head is then copied
// under command 7 into the E2 record, which is enciphered for sending and has to be deciphered
// before it is read. E2's reply is written, read, and lengthened by one byte for the console.
// Readers chain short-lived byte_reader objects through a running offset, testing failed() before
// passing that offset on. Fields carry no tags, so a reader and its writer must keep the same
// order. The file holds no mutable state.
static const char SRC_ID[] = "setup_records.cpp r1";

namespace {

constexpr u8 k_setup_e1 = 6;
constexpr u8 k_setup_e2 = 7;
constexpr u32 k_text_max = SETUP_TEXT_SIZE - 1;
// The clock-sync types whose estimate carries a clock-sync time.
constexpr u8 k_types_with_time = 2 | 4 | 8 | 16;

// The test protocols whose QoS field starts with a type byte.
bool qos_has_type(u8 test_protocol) {
    // For the other protocols the QoS field is still stepped over by its length, but its content
    // is ignored.
    switch (test_protocol) {
        case 2: case 5: case 6: case 7: case 8: case 9: return true;
        default: return false;
    }
}

// The failed() test comes first in the assertion so that a record that merely runs short is
// reported by the caller's own check and not as an overlong text as well.
void read_socks_server(byte_reader* r, char* dest) {
    u32 text_length = 0;
    r->get_string(dest, SETUP_TEXT_SIZE, &text_length);
    // The destination holds 64 characters; a longer text is cut to them.
    SOFT_ASSERT(r->failed() || text_length <= k_text_max);
}

// Each form starts with a u16 length that counts itself. The layouts have to match
// setup_records_read_qos, which relies on that length to find the next field.
void write_qos(byte_writer* w, const setup_qos& qos) {
    switch (qos.type) {
        case SETUP_QOS_TEMPLATE: {
            u32 n = static_cast<u32>(strnlen(qos.template_name, k_text_max));
            // The 4 extra bytes are the u16 length, the type byte and the closing NUL. A name of 4
            // characters gives a length of 8.
            w->put_u16(n + 4);
            w->put_u8(0);
            w->put_bytes(qos.template_name, n);
            w->put_u8(0);
            break;
        }
        case SETUP_QOS_FLOW_SPEC:
            // Two length bytes, one type byte and eight words of 4 bytes: 3 + 32 = 35.
            w->put_u16(3 + 4 * SETUP_FLOW_SPEC_WORDS);
            w->put_u8(1);
            for (u32 word : qos.flow_spec) w->put_u32(word);
            break;
        case SETUP_QOS_TOS:
            w->put_u16(7);
            w->put_u8(2);
            w->put_u32(qos.tos_mask);
            break;
        default:
            // Read back as no QoS whatever the test protocol.
            w->put_string("");
            break;
    }
}

// One range with two bins takes 22 bytes: 2 for the range count, 4 for the range's type and bin
// count, and 8 for each bin. An empty list still writes its zero count, since the fields after it
// are found by position.
void write_ranges(byte_writer* w, const std::vector<setup_range>& ranges) {
    w->put_u16(static_cast<u32>(ranges.size()));
    for (const setup_range& range : ranges) {
        w->put_u16(range.type);
        w->put_u16(static_cast<u32>(range.bins.size()));
        for (const setup_bin& bin : range.bins) {
            w->put_u32(bin.lower);
            w->put_u32(bin.upper);
        }
    }
}

// Same order as setup_records_read_comm_options. The protocol has to come before the QoS field
// because the reader needs it to interpret that field.
void write_comm_options(byte_writer* w, const setup_comm_options& options) {
    w->put_u8(options.protocol);
    write_qos(w, options.qos);
    w->put_string(options.partner);
    w->put_string(options.server_program);
    w->put_string(options.local_address);
}

// Rows 1 to 5 (COMMAND_SETUP_E2) or 1 to 6: length, command, signature,
// identity text, E2 script; the head is kept as it arrived.
tvn_rc read_head(byte_reader* r, std::vector<u8>* head, std::vector<u8>* e2_script,
                 status_desc* status) {
    u32 start = r->offset();
    tvn_rc rc = record_cursor_check_signature_and_identity(r, status);
    if (rc != TVN_RC_OKAY) return rc;
    r->get_sized_field(e2_script, 2);
    if (r->failed()) return record_cursor_malformed(status, SRC_ID, __LINE__);
    // The cursor now stands just past the E2 script, so stepping back by the bytes consumed gives
    // the first byte of the head. With a start of 3 and a script ending before offset 60, the head
    // is the 57 bytes 3 to 59. The vector gets its own copy, which stays valid when the record
    // buffer is reused.
    const u8* base = r->at() - (r->offset() - start);
    head->assign(base, r->at());
    return TVN_RC_OKAY;
}

}  // namespace

// A template and a flow specification give the same mode, so code that must know which member of
// setup_qos is filled has to look at type instead.
u8 setup_records_qos_mode(const setup_qos& qos) {
    switch (qos.type) {
        case SETUP_QOS_TEMPLATE:
        case SETUP_QOS_FLOW_SPEC: return 1;
        case SETUP_QOS_TOS: return 2;
        default: return 0;
    }
}

// Steps over the whole field by its declared length and then decodes inside it, so spare bytes or
// an unknown type do not disturb what follows. The offset moves only on success.
tvn_rc setup_records_read_qos(const u8* record, u32 length, u32* offset, u8 test_protocol,
                              setup_qos* out, status_desc* status) {
    *out = setup_qos{};
    byte_reader r(record, length, *offset);
    u32 start = r.offset();
    // A minimum of 3 guarantees that the type byte at p[2] exists. Without a type byte the two
    // length bytes are enough.
    r.get_sized_field(nullptr, qos_has_type(test_protocol) ? 3 : 2);
    if (r.failed()) return record_cursor_malformed(status, SRC_ID, __LINE__);
    u32 field = r.offset() - start;
    const u8* p = record + start;
    if (qos_has_type(test_protocol)) {
        u8 type = p[2];
        if (type == 0 && field >= 4) {
            // The name runs up to its NUL, which must lie inside the field.
            const u8* name = p + 3;
            // The search covers what is left after the length and the type byte. For a field of 8
            // that is 5 bytes, room for a name of 4 characters and its NUL. A NUL beyond the field
            // does not count.
            const void* nul = std::memchr(name, 0, field - 3);
            if (nul == nullptr) return record_cursor_malformed(status, SRC_ID, __LINE__);
            u32 n = static_cast<u32>(static_cast<const u8*>(nul) - name);
            // A longer name is cut to 64 characters, which leaves room for the NUL in the 65-byte
            // destination.
            if (n > k_text_max) n = k_text_max;
            std::memcpy(out->template_name, name, n);
            out->template_name[n] = '\0';
            out->type = SETUP_QOS_TEMPLATE;
        } else if (type == 1 || type == 2) {
            // This reader ends where the field ends, so a field too short for its type is refused
            // even when the record has more bytes after it.
            byte_reader body(p, field, 3);
            if (type == 1) {
                for (u32& word : out->flow_spec) word = body.get_u32();
            } else {
                out->tos_mask = body.get_u32();
            }
            if (body.failed()) return record_cursor_malformed(status, SRC_ID, __LINE__);
            // Set only after the body has been read in full, so a refused field leaves the type at
            // SETUP_QOS_NONE.
            out->type = type == 1 ? SETUP_QOS_FLOW_SPEC : SETUP_QOS_TOS;
        }
        // Type 0 with L of 3 (the empty string field) and unknown types: no QoS.
    }
    *offset = r.offset();
    return TVN_RC_OKAY;
}

// The protocol read here selects how the QoS field is decoded, unless skip_qos is set; then the
// field is passed over by its length and out->qos keeps its defaults. The offset moves only when
// the whole group has been read.
tvn_rc setup_records_read_comm_options(const u8* record, u32 length, u32* offset, u8 skip_qos,
                                       setup_comm_options* out, status_desc* status) {
    *out = setup_comm_options{};
    byte_reader r(record, length, *offset);
    out->protocol = r.get_u8();
    if (r.failed()) return record_cursor_malformed(status, SRC_ID, __LINE__);
    u32 at = r.offset();
    if (skip_qos) {
        r.get_sized_field(nullptr, 2);
        if (r.failed()) return record_cursor_malformed(status, SRC_ID, __LINE__);
        at = r.offset();
    } else {
        tvn_rc rc = setup_records_read_qos(record, length, &at, out->protocol, &out->qos, status);
        if (rc != TVN_RC_OKAY) return rc;
    }
    // The QoS reader moves the offset and not r, so a fresh reader picks up from there in both
    // cases.
    byte_reader rest(record, length, at);
    rest.get_string(out->partner, sizeof out->partner);
    rest.get_string(out->server_program, sizeof out->server_program);
    rest.get_string(out->local_address, sizeof out->local_address);
    if (rest.failed()) return record_cursor_malformed(status, SRC_ID, __LINE__);
    *offset = rest.offset();
    return TVN_RC_OKAY;
}

// On refusal the list is left empty and the offset unmoved, so a caller does not see a partly read
// list.
tvn_rc setup_records_read_ranges(const u8* record, u32 length, u32* offset,
                                 std::vector<setup_range>* out, status_desc* status) {
    out->clear();
    byte_reader r(record, length, *offset);
    u32 count = r.get_u16();
    // Each range needs at least its 4-byte head: a count that the bytes cannot
    // hold is refused before anything is allocated for it.
    if (r.failed() || count > r.remaining() / 4) return record_cursor_malformed(status, SRC_ID, __LINE__);
    out->reserve(count);
    for (u32 i = 0; i < count; ++i) {
        setup_range range;
        range.type = r.get_u16();
        u32 bins = r.get_u16();
        // The same bound as for the range count, at 8 bytes a bin: with 20 bytes left, at most 2
        // bins are accepted. It has to come before the resize, so that a large count in a short
        // record cannot cause a large allocation.
        if (r.failed() || bins > r.remaining() / 8) {
            out->clear();
            return record_cursor_malformed(status, SRC_ID, __LINE__);
        }
        range.bins.resize(bins);
        for (setup_bin& bin : range.bins) {
            bin.lower = r.get_u32();
            bin.upper = r.get_u32();
        }
        out->push_back(std::move(range));
    }
    *offset = r.offset();
    return TVN_RC_OKAY;
}

u8 setup_records_share_mode(const setup_e1_record& record, u8 default_mode) {
    // The flag has to be tested first: an absent byte leaves share_mode_wire at 0, which would
    // otherwise be taken for a real value and give mode 1.
    if (!record.has_share_mode) return default_mode;
    switch (record.share_mode_wire) {
        case 0: return 1;
        case 1: return 0;
        case 2: return 2;
        default:
            // The condition is false whenever this case is reached; it is there to record the
            // unexpected byte before the default is used.
            SOFT_ASSERT(record.share_mode_wire <= 2);
            return default_mode;
    }
}

// Both forms start with the head and the E1 script and end with the same trailing fields; only the
// middle part differs. On failure the output may be partly filled, so callers must use it only
// after TVN_RC_OKAY.
tvn_rc setup_records_read_setup_e1(const u8* record, u32 available, u8 parent_console_version,
                                   setup_e1_record* out, status_desc* status) {
    *out = setup_e1_record{};
    // From here on the readers are bounded by the record's own length and not by the number of
    // bytes received. The minimum length also makes the access to record[2] valid.
    u32 length = record_cursor_record_length(record, available, SETUP_E1_MIN_LENGTH, status);
    if (length == 0) return TVN_RC_PROTOCOL_ERROR;
    out->command = record[2];
    const bool single = out->command == k_setup_e1;
    if (!single && out->command != COMMAND_SETUP_E1_MULTIPLEX_MORE &&
        out->command != COMMAND_SETUP_E1_MULTIPLEX)
        return record_cursor_malformed(status, SRC_ID, __LINE__);

    // Offset 3 is the first byte after the u16 length and the command byte.
    byte_reader r(record, length, 3);
    tvn_rc rc = read_head(&r, &out->head, &out->e2_script, status);
    if (rc != TVN_RC_OKAY) return rc;
    r.get_sized_field(&out->e1_script, 2);
    if (r.failed()) return record_cursor_malformed(status, SRC_ID, __LINE__);

    u32 at = r.offset();
    if (single) {
        byte_reader s(record, length, at);
        out->report_mode = s.get_u8();
        s.get_string(out->run_name, sizeof out->run_name);
        s.get_string(out->console_report_port, sizeof out->console_report_port);
        s.get_bytes(out->report_tag, sizeof out->report_tag);
        if (s.failed()) return record_cursor_malformed(status, SRC_ID, __LINE__);
        at = s.offset();
        rc = setup_records_read_comm_options(record, length, &at, 0, &out->partner, status);
        if (rc != TVN_RC_OKAY) return rc;
        byte_reader v(record, length, at);
        // The six version bytes are taken together or not at all. With 4 bytes left they count as
        // absent, and those bytes are read as the correlator.
        if (v.remaining() >= SETUP_VERSION_COUNT) {
            v.get_bytes(out->versions, SETUP_VERSION_COUNT);
            out->has_versions = 1;
        }
        // Each field is tried only while bytes remain, but one that has begun must be complete: 2
        // bytes left here make the u32 read fail, and the record is refused.
        if (v.more()) out->correlator = v.get_u32();
        if (v.more()) out->e2_count = v.get_u32();
        if (v.more()) {
            out->share_mode_wire = v.get_u8();
            out->has_share_mode = 1;
        }
        if (v.failed()) return record_cursor_malformed(status, SRC_ID, __LINE__);
        at = v.offset();
    } else {
        // In a member the options group comes before the correlator and the run name, whereas a
        // single setup has its run name ahead of the group.
        rc = setup_records_read_comm_options(record, length, &at, 0, &out->partner, status);
        if (rc != TVN_RC_OKAY) return rc;
        byte_reader m(record, length, at);
        out->setup_kind = m.get_u8();
        out->correlator = m.get_u32();
        m.get_string(out->run_name, sizeof out->run_name);
        if (m.failed()) return record_cursor_malformed(status, SRC_ID, __LINE__);
        at = m.offset();
    }

    // Rows 16 to 25, shared by both forms.
    byte_reader t(record, length, at);
    if (t.more()) out->multiplexed = t.get_u8();
    if (t.failed()) return record_cursor_malformed(status, SRC_ID, __LINE__);
    at = t.offset();
    // The range reader needs its count, so it is called only when bytes are left. A record that
    // ends here is valid and keeps an empty list.
    if (at < length) {
        rc = setup_records_read_ranges(record, length, &at, &out->ranges, status);
        if (rc != TVN_RC_OKAY) return rc;
    }
    byte_reader c(record, length, at);
    if (c.more()) out->clksync_select = c.get_u8();
    if (c.failed()) return record_cursor_malformed(status, SRC_ID, __LINE__);
    at = c.offset();
    if (at < length) {
        // The 1 makes the reader skip the QoS field, so that out->control.qos stays at its
        // defaults.
        rc = setup_records_read_comm_options(record, length, &at, 1, &out->control, status);
        if (rc != TVN_RC_OKAY) return rc;
        out->has_control = 1;
    }
    byte_reader e(record, length, at);
    if (e.more()) out->socks_flag = e.get_u8();
    if (e.more()) read_socks_server(&e, out->socks_server);
    if (e.more()) out->encrypt_e2 = e.get_u8();
    // A single setup without version bytes counts as console version 0.
    u8 console_version = single ? (out->has_versions ? out->versions[SETUP_CONSOLE_VERSION] : 0)
                                : parent_console_version;
    if (console_version >= PEER_VERSION_CONSOLE_REPORT_KIND) {
        // Mandatory from these consoles on, whatever came before: a record that
        // ends without them is refused rather than read past its end.
        out->report_kind = e.get_u8();
        out->firewall = e.get_u8();
    }
    if (e.more()) out->skip_validation = e.get_u8();
    if (e.failed()) return record_cursor_malformed(status, SRC_ID, __LINE__);
    return TVN_RC_OKAY;
}

// The counterpart of setup_records_read_setup_e1. It writes the optional trailing fields whatever
// the has_ flags say, so an unset one travels with its default value.
tvn_rc setup_records_write_setup_e1(const setup_e1_record& in, u8* buffer, u32 buffer_size,
                                    u32* length, status_desc* status) {
    // Writing starts at offset 2, which leaves bytes 0 and 1 for the record length.
    byte_writer w(buffer, buffer_size, 2);
    const bool single = in.command == k_setup_e1;
    w.put_u8(in.command);
    record_cursor_put_signature_and_identity(&w);
    // The script vectors already hold their wire form with the length in front, so they are copied
    // as plain bytes. An empty vector would leave the length field out too and shift what follows;
    // a script field needs at least its two length bytes.
    w.put_bytes(in.e2_script.data(), static_cast<u32>(in.e2_script.size()));
    w.put_bytes(in.e1_script.data(), static_cast<u32>(in.e1_script.size()));
    if (single) {
        w.put_u8(in.report_mode);
        w.put_string(in.run_name);
        w.put_string(in.console_report_port);
        w.put_bytes(in.report_tag, sizeof in.report_tag);
        write_comm_options(&w, in.partner);
        w.put_bytes(in.versions, SETUP_VERSION_COUNT);
        w.put_u32(in.correlator);
        w.put_u32(in.e2_count);
        w.put_u8(in.share_mode_wire);
    } else {
        write_comm_options(&w, in.partner);
        w.put_u8(in.setup_kind);
        w.put_u32(in.correlator);
        w.put_string(in.run_name);
    }
    w.put_u8(in.multiplexed);
    write_ranges(&w, in.ranges);
    w.put_u8(in.clksync_select);
    write_comm_options(&w, in.control);
    w.put_u8(in.socks_flag);
    w.put_string(in.socks_server);
    w.put_u8(in.encrypt_e2);
    // For a single setup the test matches the reader's, which looks at the console version inside
    // the record. A member carries no version bytes, so both fields are written for it.
    if (!single || in.versions[SETUP_CONSOLE_VERSION] >= PEER_VERSION_CONSOLE_REPORT_KIND) {
        w.put_u8(in.report_kind);
        w.put_u8(in.firewall);
    }
    w.put_u8(in.skip_validation);
    return record_cursor_finish(&w, length, status);
}

// Fields are placed by position, and those behind a version test are left out entirely for an
// older E2. A new field therefore needs its own version test and has to keep the existing order.
tvn_rc setup_records_write_setup_e2(const std::vector<u8>& head, const setup_e2_fields& f,
                                    u8 e2_version, u8* buffer, u32 buffer_size, u32* length,
                                    status_desc* status) {
    byte_writer w(buffer, buffer_size, 2);
    w.put_u8(k_setup_e2);
    // The head already contains the E2 script, so the script is not written a second time.
    w.put_bytes(head.data(), static_cast<u32>(head.size()));
    // For an older E2 the record ends with the head. When such a record is read, no bytes remain
    // and the has_ flags stay 0.
    if (e2_version >= PEER_VERSION_SETUP_E2_FIELDS) {
        w.put_u8(f.console_protocol);
        w.put_string(f.console_address);
        w.put_u8(f.test_protocol);
        w.put_u8(f.report_mode);
        w.put_string(f.run_name);
        w.put_bytes(f.report_tag, sizeof f.report_tag);
        w.put_string(f.console_report_port);
        w.put_string(f.console_service_quality);
        w.put_string(f.report_port);
        w.put_string(f.e2_test_address);
        write_qos(&w, f.qos);
        w.put_bytes(f.versions, SETUP_VERSION_COUNT);
        w.put_u8(f.share_mode);
        w.put_u8(f.multiplexed);
        w.put_u16(f.e1_test_port);
        w.put_string(f.e1_test_address);
        write_ranges(&w, f.ranges);
        // These three share one version test and take 13 bytes: 1 for the selection, 4 for the
        // table id and 8 for the time.
        if (e2_version >= PEER_VERSION_CLOCK_SYNC_FIELDS) {
            w.put_u8(f.clksync_select);
            w.put_u32(f.partner_table_id);
            w.put_u64(f.clksync_time);
        }
        if (e2_version >= PEER_VERSION_E1_ADDRESS_FOR_E2) w.put_string(f.e1_address_for_e2);
        w.put_u8(f.socks_flag);
        w.put_string(f.socks_server);
        if (e2_version >= PEER_VERSION_E2_ADDRESS_SEEN) w.put_string(f.e2_address_seen);
        w.put_u8(f.payload_files);
        w.put_u8(f.receive_check);
        w.put_u8(f.extended_option);
        if (e2_version >= PEER_VERSION_SETUP_E2_REPORT_KIND) {
            w.put_u8(f.report_kind);
            w.put_u8(f.firewall);
            w.put_u8(f.skip_validation);
        }
    }
    return record_cursor_finish(&w, length, status);
}

// Reads by position and sets a has_ flag for the groups that have one. The record may end between
// groups but not inside one, and out is to be used only after TVN_RC_OKAY.
tvn_rc setup_records_read_setup_e2(const u8* record, u32 available, setup_e2_record* out,
                                   status_desc* status) {
    *out = setup_e2_record{};
    u32 length = record_cursor_record_length(record, available, SETUP_E1_MIN_LENGTH, status);
    if (length == 0) return TVN_RC_PROTOCOL_ERROR;
    if (record[2] != k_setup_e2) return record_cursor_malformed(status, SRC_ID, __LINE__);
    byte_reader r(record, length, 3);
    tvn_rc rc = read_head(&r, &out->head, &out->e2_script, status);
    if (rc != TVN_RC_OKAY) return rc;
    setup_e2_fields& f = out->fields;

    if (r.more()) {
        f.console_protocol = r.get_u8();
        r.get_string(f.console_address, sizeof f.console_address);
        f.has_console = 1;
    }
    if (r.more()) {
        f.test_protocol = r.get_u8();
        f.has_test_protocol = 1;
    }
    // These six fields have one presence test. If the record ends after the report mode, the next
    // read fails and the record is refused.
    if (r.more()) {
        f.report_mode = r.get_u8();
        r.get_string(f.run_name, sizeof f.run_name);
        r.get_bytes(f.report_tag, sizeof f.report_tag);
        r.get_string(f.console_report_port, sizeof f.console_report_port);
        u32 quality_length = 0;
        r.get_string(f.console_service_quality, sizeof f.console_service_quality, &quality_length);
        SOFT_ASSERT(r.failed() || quality_length <= k_text_max);
        r.get_string(f.report_port, sizeof f.report_port);
        f.has_report = 1;
    }
    if (r.more()) {
        r.get_string(f.e2_test_address, sizeof f.e2_test_address);
        f.has_e2_test_address = 1;
    }
    // Checked before the offset is handed to the QoS reader, because an offset taken from a failed
    // reader does not mark a field boundary.
    if (r.failed()) return record_cursor_malformed(status, SRC_ID, __LINE__);
    u32 at = r.offset();
    if (at < length) {
        // The test protocol read above decides whether the field has a type byte, so it must be
        // known by now.
        rc = setup_records_read_qos(record, length, &at, f.test_protocol, &f.qos, status);
        if (rc != TVN_RC_OKAY) return rc;
        f.has_qos = 1;
    }
    byte_reader t(record, length, at);
    if (t.more()) {
        // The versions and the share mode form one group of 7 bytes; with 1 to 6 bytes left the
        // record is refused.
        t.get_bytes(f.versions, SETUP_VERSION_COUNT);
        f.share_mode = t.get_u8();
        f.has_versions = 1;
    }
    if (t.more()) {
        f.multiplexed = t.get_u8();
        f.has_multiplexed = 1;
    }
    if (t.more()) {
        f.e1_test_port = t.get_u16();
        f.has_e1_test_port = 1;
    }
    if (t.more()) {
        t.get_string(f.e1_test_address, sizeof f.e1_test_address);
        f.has_e1_test_address = 1;
    }
    if (t.failed()) return record_cursor_malformed(status, SRC_ID, __LINE__);
    at = t.offset();
    if (at < length) {
        rc = setup_records_read_ranges(record, length, &at, &f.ranges, status);
        if (rc != TVN_RC_OKAY) return rc;
        f.has_ranges = 1;
    }
    byte_reader u(record, length, at);
    if (u.more()) {
        f.clksync_select = u.get_u8();
        f.has_clksync = 1;
    }
    if (u.more()) f.partner_table_id = u.get_u32();
    if (u.more()) f.clksync_time = u.get_u64();
    if (u.more()) {
        u.get_string(f.e1_address_for_e2, sizeof f.e1_address_for_e2);
        f.has_e1_address_for_e2 = 1;
    }
    if (u.more()) {
        f.socks_flag = u.get_u8();
        f.has_socks = 1;
    }
    if (u.more()) read_socks_server(&u, f.socks_server);
    if (u.more()) {
        u.get_string(f.e2_address_seen, sizeof f.e2_address_seen);
        f.has_e2_address_seen = 1;
    }
    if (u.more()) f.payload_files = u.get_u8();
    if (u.more()) f.receive_check = u.get_u8();
    if (u.more()) f.extended_option = u.get_u8();
    // An E1 of this system writes these only for an E2 of that version or more as
    // the console gave it; they are read while bytes remain so that a record
    // written for an older version still reads.
    if (u.more() && f.versions[SETUP_E1_VERSION] >= PEER_VERSION_SETUP_E2_REPORT_KIND) {
        f.report_kind = u.get_u8();
        f.firewall = u.get_u8();
        f.has_report_kind = 1;
    }
    if (u.more()) f.skip_validation = u.get_u8();
    if (u.failed()) return record_cursor_malformed(status, SRC_ID, __LINE__);
    return TVN_RC_OKAY;
}

// The length and the command byte stay readable, so a receiver can frame the record and tell its
// kind before deciphering it.
tvn_rc setup_records_encipher(u8* record, u32 buffer_size, u32 key_index, u32* length,
                              status_desc* status) {
    u32 old_length = *length;
    if (old_length < 3 || old_length > buffer_size) return record_cursor_malformed(status, SRC_ID, __LINE__);
    u32 body = old_length - 3;
    // Rounds the part after the head up to whole blocks of 8. A length of 20 has a body of 17,
    // which becomes 24, so the record grows to 27. A body of 16 gets no padding.
    u32 padded = 3 + (body + 7) / 8 * 8;
    if (padded > buffer_size || padded > 0xFFFF) return record_cursor_no_room(status, SRC_ID, __LINE__);
    // The padding carries no meaning; zeros keep it from leaking old buffer bytes.
    std::memset(record + old_length, 0, padded - old_length);
    tvn_rc rc = cipher_encrypt_buffer(record + 3, padded - 3, key_index, status);
    if (rc != TVN_RC_OKAY) return rc;
    // The length is changed only after the cipher has succeeded, and it then counts the padding.
    marshal_put_u16(padded, record);
    *length = padded;
    return TVN_RC_OKAY;
}

// The record length is not touched here, so it still includes up to 7 bytes of padding afterwards.
tvn_rc setup_records_decipher(u8* record, u32 length, u32 key_index, status_desc* status) {
    if (length < 3) return record_cursor_malformed(status, SRC_ID, __LINE__);
    return cipher_decrypt_buffer(record + 3, length - 3, key_index, status);
}

// The share mode and the test port are written whatever their has_ flags say; only the
// extended-options byte depends on its flag.
tvn_rc setup_records_write_e2_reply(const setup_e2_reply& reply, u8* buffer, u32 buffer_size,
                                    u32* length, status_desc* status) {
    byte_writer w(buffer, buffer_size, 2);
    w.put_u8(REPLY_OK);
    w.put_u32(reply.correlator);
    w.put_string(reply.run_name);
    w.put_u8(reply.share_mode);
    w.put_string(reply.test_port);
    w.put_u8(reply.estimate_state);
    if (reply.estimate_state != 0) {
        for (u32 value : reply.estimate) w.put_u32(value);
        w.put_u8(reply.clksync_type);
        // Type 1 shares no bit with the mask, so no time follows it; types 2, 4 and 16 do. The
        // reader applies the same mask, and the two must stay in step.
        if (reply.clksync_type & k_types_with_time) w.put_u64(reply.clksync_time);
    }
    if (reply.has_extended_option) w.put_u8(reply.extended_option);
    return record_cursor_finish(&w, length, status);
}

// Groups that the E2 version does not send are passed over without consuming bytes, so that the
// next field is read from the right place. The caller must therefore give the version of the E2
// that wrote the reply.
tvn_rc setup_records_read_e2_reply(const u8* record, u32 available, u8 e2_version, u8 for_console,
                                   setup_e2_reply* out, status_desc* status) {
    *out = setup_e2_reply{};
    u32 length = record_cursor_record_length(record, available, 3, status);
    if (length == 0) return TVN_RC_PROTOCOL_ERROR;
    if (record[2] != REPLY_OK) return record_cursor_malformed(status, SRC_ID, __LINE__);
    if (for_console) {
        // E1 appended its byte at the very end.
        if (length < 4) return record_cursor_malformed(status, SRC_ID, __LINE__);
        // Taking the last byte off the length first keeps the optional fields below from consuming
        // it. In a record of 12 bytes it is byte 11, and the reader sees bytes 3 to 10.
        --length;
        out->extended_option = record[length];
        out->has_extended_option = 1;
    }
    byte_reader r(record, length, 3);
    if (r.more()) out->correlator = r.get_u32();
    if (r.more()) r.get_string(out->run_name, sizeof out->run_name);
    if (e2_version >= PEER_VERSION_SHARE_MODE && r.more()) {
        out->share_mode = r.get_u8();
        out->has_share_mode = 1;
    }
    if (e2_version >= PEER_VERSION_SHARED_CONTROL_PORT && r.more()) {
        r.get_string(out->test_port, sizeof out->test_port);
        out->has_test_port = 1;
    }
    if (e2_version >= PEER_VERSION_CLOCK_SYNC_FIELDS && r.more()) {
        out->estimate_state = r.get_u8();
        if (out->estimate_state != 0) {
            for (u32& value : out->estimate) value = r.get_u32();
            if (r.more()) {
                out->clksync_type = r.get_u8();
                u8 t = out->clksync_type;
                SOFT_ASSERT(t == 0 || t == 1 || t == 2 || t == 4 || t == 16);
                // A reply that ends after the type is accepted, and the time then stays 0.
                if ((t & k_types_with_time) && r.more()) out->clksync_time = r.get_u64();
            }
        }
    }
    if (r.failed()) return record_cursor_malformed(status, SRC_ID, __LINE__);
    return TVN_RC_OKAY;
}

// All checks come before the first write, so a refused reply is left unchanged. It must be called
// once per reply, since each call appends another byte.
tvn_rc setup_records_reply_for_console(u8* record, u32 buffer_size, u32 correlator,
                                       u8 console_version, u8 extended_option, u32* length,
                                       status_desc* status) {
    u32 n = *length;
    // The caller's length has to agree with the one inside the record, because the new byte goes
    // directly behind the record's end.
    if (n < 3 || n > buffer_size || marshal_get_u16(record) != n)
        return record_cursor_malformed(status, SRC_ID, __LINE__);
    if (n + 1 > buffer_size || n + 1 > 0xFFFF) return record_cursor_no_room(status, SRC_ID, __LINE__);
    // The correlator takes bytes 3 to 6, so a reply shorter than 7 bytes has none to replace.
    if (console_version >= PEER_VERSION_CONSOLE_PAIR_CORRELATOR && n >= 7) marshal_put_u32(correlator, record + 3);
    // The old length is the index of the first free byte: in a reply of 20 bytes this fills byte
    // 20, and the length becomes 21.
    record[n] = extended_option;
    ++n;
    marshal_put_u16(n, record);
    *length = n;
    return TVN_RC_OKAY;
}
