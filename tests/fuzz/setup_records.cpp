// Fuzz harness: the readers of the setup records (the console's
// COMMAND_SETUP_E1 and its multiplexed members, E1's COMMAND_SETUP_E2, E2's
// REPLY_OK in both its forms), the groups they share (connection options, QoS
// field, range list), E1's in-place rewrite of E2's reply for the console, and
// the decipher step that runs before E2's reader.
//
// Input: byte 0 picks the reader, byte 1 is its parameter (a console or E2
// version, a test protocol, a key index), the rest is the record. Promises: a
// refusal carries its status; every text read ends inside its field; what was
// read lies inside the record; a record read and written again reads back the
// same (so reader and writer agree on every layout); rewriting and
// deciphering stay inside the record's buffer.
#include <cstring>

#include "common/foundation_samples.h"
#include "common/guarded.h"
#include "e2e/key_file.h"
#include "endpoint/endpoint_samples.h"
#include "endpoint/setup_records.h"
#include "foundation/cipher.h"
#include "support/fuzz_support.h"

namespace {

// READERS is the number of readers and has to stay last: the entry point takes byte 0 modulo it,
// so 0 and 8 both pick SETUP_E1. A value put in before the end changes what saved inputs mean. A
// new value also needs its own case in the switch; without one it falls to read_group, which reads
// whatever is neither RANGES nor QOS as connection options.
enum reader : u8 { SETUP_E1, SETUP_E2, E2_REPLY, REPLY_FOR_CONSOLE, RANGES, QOS, COMM_OPTIONS, DECIPHER, READERS };

// Owns one status for the length of a check, so the early returns of the readers need no clean-up.
// Don't copy a holder: both would hold the same pointer and destroy it twice.
struct status_holder {
    status_desc* s = status_create();
    status_holder() { status_set_location(s, STATUS_LOCATION_CLIENT); }
    ~status_holder() { status_destroy(s); }
};

void check_options(const setup_comm_options& o) {
    FUZZ_REQUIRE(fuzz::terminated(o.partner) && fuzz::terminated(o.server_program) &&
                     fuzz::terminated(o.local_address) && fuzz::terminated(o.qos.template_name),
                 "the texts of a connection-options group end inside their fields");
}

// The template name is compared as text, so bytes behind its NUL don't count, while the flow spec
// is compared over its whole size. The name must therefore be known to end inside its field.
bool same_qos(const setup_qos& a, const setup_qos& b) {
    return a.type == b.type && std::strcmp(a.template_name, b.template_name) == 0 &&
           std::memcmp(a.flow_spec, b.flow_spec, sizeof a.flow_spec) == 0 && a.tos_mask == b.tos_mask;
}

// with_qos is false for a setup's control options: their QoS field is then left out, and a
// difference in it is not reported.
bool same_options(const setup_comm_options& a, const setup_comm_options& b, bool with_qos) {
    return a.protocol == b.protocol && (!with_qos || same_qos(a.qos, b.qos)) &&
           std::strcmp(a.partner, b.partner) == 0 && std::strcmp(a.server_program, b.server_program) == 0 &&
           std::strcmp(a.local_address, b.local_address) == 0;
}

// Order counts: the same ranges in another sequence are not equal. The sizes are compared before
// the elements, which keeps the indexes into b in range.
bool same_ranges(const std::vector<setup_range>& a, const std::vector<setup_range>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].type != b[i].type || a[i].bins.size() != b[i].bins.size()) return false;
        for (size_t j = 0; j < a[i].bins.size(); ++j)
            if (a[i].bins[j].lower != b[i].bins[j].lower || a[i].bins[j].upper != b[i].bins[j].upper) return false;
    }
    return true;
}

// Stops at the first NUL, so what lies behind the text may differ. The fields of the first record
// read have passed fuzz::terminated by then.
#define SAME_TEXT(a, b, field) (std::strcmp((a).field, (b).field) == 0)
// Takes the size from the member itself, so it fits arrays only; for a pointer member it would
// compare no more than a pointer's width.
#define SAME_BYTES(a, b, field) (std::memcmp((a).field, (b).field, sizeof (a).field) == 0)

// Reads the record, checks the result, writes it out and reads that again. The same parent_version
// goes into both reads; with two different ones the comparison at the end would say nothing about
// the writer.
void read_setup_e1(const u8* rec, u32 n, u8 parent_version) {
    status_holder st;
    setup_e1_record out;
    tvn_rc rc = setup_records_read_setup_e1(rec, n, parent_version, &out, st.s);
    FUZZ_REQUIRE(fuzz::consistent(rc, st.s), "a refused setup leaves its failure in the status");
    // A refusal is an ordinary end for a random record. Nothing in out is looked at after one.
    if (rc != TVN_RC_OKAY) return;
    FUZZ_REQUIRE(fuzz::terminated(out.run_name) && fuzz::terminated(out.console_report_port) &&
                     fuzz::terminated(out.socks_server),
                 "the texts of a setup end inside their fields");
    check_options(out.partner);
    check_options(out.control);
    // The sum is made in size_t, so large parts cannot wrap around. With n = 100 the two parts
    // together may hold 97 bytes at most.
    FUZZ_REQUIRE(out.head.size() + out.e1_script.size() + 3 <= n, "what a setup read lies inside the record");
    (void)setup_records_share_mode(out, 1);
    // The multiplexed members stop here: they get the checks on reading, but only a
    // COMMAND_SETUP_E1 is written and read again.
    if (out.command != COMMAND_SETUP_E1) return;
    // The console's writer and E1's reader agree on every row: what was read
    // reads back the same after it is written.
    mutate::guarded<4096> again;
    u32 length = 0;
    // A refusal by the writer breaks no promise. A record may be up to 65533 bytes long, and the
    // buffer for writing holds 4096.
    if (setup_records_write_setup_e1(out, again.data(), again.size(), &length, st.s) != TVN_RC_OKAY) return;
    // The length is checked before the second read relies on it as the size of the record.
    FUZZ_REQUIRE(again.intact() && length <= again.size(), "writing a setup stays inside the buffer");
    // A fresh record, so that no value left over from the first read can make the two look equal.
    setup_e1_record back;
    FUZZ_REQUIRE(setup_records_read_setup_e1(again.data(), length, parent_version, &back, st.s) == TVN_RC_OKAY,
                 "a setup written from what was read reads again");
    // A field that is added to the record has to be added here as well, or a writer and a reader
    // that disagree on it go unnoticed.
    FUZZ_REQUIRE(back.e2_script == out.e2_script && back.e1_script == out.e1_script &&
                     back.report_mode == out.report_mode && SAME_TEXT(back, out, run_name) &&
                     SAME_TEXT(back, out, console_report_port) && SAME_BYTES(back, out, report_tag) &&
                     same_options(back.partner, out.partner, true) && SAME_BYTES(back, out, versions) &&
                     back.correlator == out.correlator && back.e2_count == out.e2_count &&
                     back.share_mode_wire == out.share_mode_wire && back.multiplexed == out.multiplexed &&
                     same_ranges(back.ranges, out.ranges) && back.clksync_select == out.clksync_select &&
                     same_options(back.control, out.control, false) && back.socks_flag == out.socks_flag &&
                     SAME_TEXT(back, out, socks_server) && back.encrypt_e2 == out.encrypt_e2 &&
                     back.report_kind == out.report_kind && back.firewall == out.firewall &&
                     back.skip_validation == out.skip_validation,
                 "a setup read, written and read again is the same setup");
}

// Takes no version from the input, because the one that matters is carried in the record's own
// versions. It also runs on the output of decipher, so the bytes may come from either path.
void read_setup_e2(const u8* rec, u32 n) {
    status_holder st;
    setup_e2_record out;
    tvn_rc rc = setup_records_read_setup_e2(rec, n, &out, st.s);
    FUZZ_REQUIRE(fuzz::consistent(rc, st.s), "a refused E2 setup leaves its failure in the status");
    if (rc != TVN_RC_OKAY) return;
    const setup_e2_fields& f = out.fields;
    FUZZ_REQUIRE(fuzz::terminated(f.console_address) && fuzz::terminated(f.run_name) &&
                     fuzz::terminated(f.console_report_port) && fuzz::terminated(f.console_service_quality) &&
                     fuzz::terminated(f.report_port) && fuzz::terminated(f.e2_test_address) &&
                     fuzz::terminated(f.e1_test_address) && fuzz::terminated(f.e1_address_for_e2) &&
                     fuzz::terminated(f.socks_server) && fuzz::terminated(f.e2_address_seen) &&
                     fuzz::terminated(f.qos.template_name),
                 "the texts of an E2 setup end inside their fields");
    FUZZ_REQUIRE(out.head.size() + 3 <= n, "what an E2 setup read lies inside the record");
    // E1's writer and E2's reader agree on every row. The last three rows go
    // only to an E2 of version 69 or more, and E2 reads them only from an E1
    // of version 69 or more; an E1 of this system is both.
    const bool tail = f.versions[SETUP_E1_VERSION] >= 69;
    mutate::guarded<4096> again;
    u32 length = 0;
    // The version given to the writer follows the one found in the record. An E1 version of 69
    // gives 69 and the last three rows are written; an E1 version of 50 gives 47 and they are left
    // out. A fixed 69 would write rows for the second record that the reader doesn't look for.
    if (setup_records_write_setup_e2(out.head, f, tail ? 69 : 47, again.data(), again.size(), &length, st.s) !=
        TVN_RC_OKAY)
        return;
    FUZZ_REQUIRE(again.intact() && length <= again.size(), "writing an E2 setup stays inside the buffer");
    setup_e2_record back;
    FUZZ_REQUIRE(setup_records_read_setup_e2(again.data(), length, &back, st.s) == TVN_RC_OKAY,
                 "an E2 setup written from what was read reads again");
    const setup_e2_fields& b = back.fields;
    // The last three fields are compared only when tail is set. Otherwise the writer left their
    // rows out, and nothing carries their values into the second reading.
    FUZZ_REQUIRE(back.head == out.head && b.console_protocol == f.console_protocol &&
                     SAME_TEXT(b, f, console_address) && b.test_protocol == f.test_protocol &&
                     b.report_mode == f.report_mode && SAME_TEXT(b, f, run_name) && SAME_BYTES(b, f, report_tag) &&
                     SAME_TEXT(b, f, console_report_port) && SAME_TEXT(b, f, console_service_quality) &&
                     SAME_TEXT(b, f, report_port) && SAME_TEXT(b, f, e2_test_address) && same_qos(b.qos, f.qos) &&
                     SAME_BYTES(b, f, versions) && b.share_mode == f.share_mode && b.multiplexed == f.multiplexed &&
                     b.e1_test_port == f.e1_test_port && SAME_TEXT(b, f, e1_test_address) &&
                     same_ranges(b.ranges, f.ranges) && b.clksync_select == f.clksync_select &&
                     b.partner_table_id == f.partner_table_id && b.clksync_time == f.clksync_time &&
                     SAME_TEXT(b, f, e1_address_for_e2) && b.socks_flag == f.socks_flag &&
                     SAME_TEXT(b, f, socks_server) && SAME_TEXT(b, f, e2_address_seen) &&
                     b.payload_files == f.payload_files && b.receive_check == f.receive_check &&
                     b.extended_option == f.extended_option &&
                     (!tail || (b.report_kind == f.report_kind && b.firewall == f.firewall &&
                                b.skip_validation == f.skip_validation)),
                 "an E2 setup read, written and read again is the same setup");
}

void read_e2_reply(const u8* rec, u32 n, u8 e2_version) {
    status_holder st;
    // The same bytes are read in both forms. The steps below leave a round with continue, not
    // return, since a refusal in one form says nothing about the other.
    for (u8 for_console : {u8(0), u8(1)}) {
        setup_e2_reply out;
        tvn_rc rc = setup_records_read_e2_reply(rec, n, e2_version, for_console, &out, st.s);
        FUZZ_REQUIRE(fuzz::consistent(rc, st.s), "a refused reply leaves its failure in the status");
        if (rc != TVN_RC_OKAY) continue;
        FUZZ_REQUIRE(fuzz::terminated(out.run_name) && fuzz::terminated(out.test_port), "the texts of a reply end inside their fields");
        // The writer takes no version, so it cannot be told to produce an older layout. Replies of
        // versions below 28 are only read, not written and compared.
        if (e2_version < 28) continue;
        mutate::guarded<512> again;
        u32 length = 0;
        if (setup_records_write_e2_reply(out, again.data(), again.size(), &length, st.s) != TVN_RC_OKAY) continue;
        FUZZ_REQUIRE(again.intact(), "writing a reply stays inside the buffer");
        setup_e2_reply back;
        FUZZ_REQUIRE(setup_records_read_e2_reply(again.data(), length, e2_version, for_console, &back, st.s) == TVN_RC_OKAY,
                     "a reply written from what was read reads again");
        FUZZ_REQUIRE(back.correlator == out.correlator && SAME_TEXT(back, out, run_name) &&
                         back.share_mode == out.share_mode && SAME_TEXT(back, out, test_port) &&
                         back.estimate_state == out.estimate_state && SAME_BYTES(back, out, estimate) &&
                         back.clksync_type == out.clksync_type && back.clksync_time == out.clksync_time &&
                         back.extended_option == out.extended_option,
                     "a reply read, written and read again is the same reply");
    }
}

// Works on a private copy, as the rewrite happens in place and the fuzzer's input must not be
// changed.
void rewrite_for_console(const u8* rec, u32 n, u8 console_version) {
    status_holder st;
    mutate::guarded<600> buffer;
    if (n > buffer.size()) return;
    std::memcpy(buffer.data(), rec, n);
    for (u32 room : {n, n + 1, buffer.size()}) {
        u32 length = n;
        tvn_rc rc = setup_records_reply_for_console(buffer.data(), room, 0x01020304, console_version, 0x5A, &length, st.s);
        FUZZ_REQUIRE(fuzz::consistent(rc, st.s), "a refused rewrite leaves its failure in the status");
        FUZZ_REQUIRE(buffer.intact(), "the rewrite stays inside the buffer");
        if (rc == TVN_RC_OKAY) {
            // This also makes a room of n a required refusal. With n = 40, success means length
            // 41, which is not <= 40; a room of 41 is an exact fit.
            FUZZ_REQUIRE(length == n + 1 && length <= room, "the rewrite adds one byte inside the room");
            // After a success the buffer holds the rewritten reply and no longer the input, so no
            // further room is tried on it.
            return;
        }
        // Each attempt has to explain its own failure, so the last one is cleared away. The
        // location is then set again, as the holder's constructor did.
        status_clear(st.s);
        status_set_location(st.s, STATUS_LOCATION_CLIENT);
    }
}

// One parameter byte carries two values. The low three bits are the offset at which the group
// starts, and the upper bits go to the reader: five of them for QOS, the top one for options. For
// 139 the offset is 3, and the reader gets 17 for QOS or 1 for options.
void read_group(u8 which, const u8* rec, u32 n, u8 parameter) {
    status_holder st;
    // The offset may lie behind the end of a short record, such as 5 with n = 2. The reader then
    // has to refuse, because an OKAY fails the last check of this function.
    u32 offset = parameter % 8;
    // Kept because the reader moves offset on.
    const u32 start = offset;
    tvn_rc rc;
    if (which == RANGES) {
        std::vector<setup_range> out;
        rc = setup_records_read_ranges(rec, n, &offset, &out, st.s);
        if (rc == TVN_RC_OKAY) {
            size_t bins = 0;
            for (const setup_range& r : out) bins += r.bins.size();
            // Two bytes for the number of ranges, four for each range and eight for each bin. The
            // seed has two ranges with 2 and 1 bins: 2 + 8 + 24 = 34 bytes.
            FUZZ_REQUIRE(2 + 4 * out.size() + 8 * bins == offset - start, "a range list read is as long as it says");
        }
    } else if (which == QOS) {
        setup_qos out;
        rc = setup_records_read_qos(rec, n, &offset, parameter >> 3, &out, st.s);
        if (rc == TVN_RC_OKAY) FUZZ_REQUIRE(fuzz::terminated(out.template_name), "a template name ends inside its field");
    } else {
        setup_comm_options out;
        rc = setup_records_read_comm_options(rec, n, &offset, parameter >> 7, &out, st.s);
        if (rc == TVN_RC_OKAY) check_options(out);
    }
    FUZZ_REQUIRE(fuzz::consistent(rc, st.s), "a refused group leaves its failure in the status");
    FUZZ_REQUIRE(rc != TVN_RC_OKAY || (offset >= start && offset <= n), "a group read lies inside the record");
}

// The input is left as it was and serves as the reference for what the step may change: nothing on
// a refusal, and not the first three bytes on success.
void decipher(const u8* rec, u32 n, u8 key_index) {
    status_holder st;
    fuzz::bytes copy(rec, rec + n);
    // Asks for an allocation without spare capacity, so that AddressSanitizer sees an access just
    // behind the record.
    copy.shrink_to_fit();
    tvn_rc rc = setup_records_decipher(copy.empty() ? nullptr : copy.data(), n, key_index % 12, st.s);
    FUZZ_REQUIRE(fuzz::consistent(rc, st.s), "a refused decipher leaves its failure in the status");
    FUZZ_REQUIRE(rc == TVN_RC_OKAY || copy == fuzz::bytes(rec, rec + n), "a refused decipher changes nothing");
    // A shorter record has no three bytes to compare. The deciphered bytes are mostly noise for a
    // random input, which is just what E2's reader must cope with.
    if (rc == TVN_RC_OKAY && n >= 3) {
        FUZZ_REQUIRE(std::memcmp(copy.data(), rec, 3) == 0, "the record's head stays clear");
        read_setup_e2(copy.data(), n);
    }
}

// Lays a seed out as the entry point takes it apart: reader, parameter, record.
fuzz::bytes input(u8 which, u8 parameter, const fuzz::bytes& record) {
    fuzz::bytes out{which, parameter};
    samples::append(out, record);
    return out;
}

}  // namespace

// Runs once, before the first input. The key file has to be written before it is loaded, and
// decipher later names a key by its index alone.
void fuzz_init() {
    // The dispatcher deciphers E2's setup with the installation's keys.
    const std::string keys = e2e::key_file_text();
    std::string path = fuzz::write_home_file(CIPHER_KEY_FILE_NAME, reinterpret_cast<const u8*>(keys.data()), keys.size());
    status_holder st;
    FUZZ_REQUIRE(cipher_keys_load(path.c_str(), st.s) == TVN_RC_OKAY, "the harness's keys load");
}

std::vector<fuzz::bytes> fuzz_seeds() {
    const fuzz::bytes e1 = samples::setup_e1_bytes();
    fuzz::bytes member = e1;
    // Byte 2 is the command. Changing it alone gives a record that takes the multiplexed path
    // through read_setup_e1.
    member[2] = COMMAND_SETUP_E1_MULTIPLEX_MORE;
    const fuzz::bytes e2 = samples::setup_e2_bytes();
    const fuzz::bytes reply = samples::e2_reply_bytes();
    // The groups as the E1 sample carries them: ranges, a flow-spec QoS field, options.
    const fuzz::bytes ranges = {0, 2, 0, 5, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4,
                                0, 7, 0, 1, 0, 0, 0, 9, 0, 0, 0, 10};
    fuzz::bytes qos = {0, 35, 1};
    // Eight words of four bytes follow the three bytes above, which makes up the field's length: 3
    // + 32 = 35.
    for (u8 i = 1; i <= 8; ++i) qos.insert(qos.end(), {0, 0, 0, i});
    // The QoS field here is 8 bytes long: two for the length, one before the name, and "gold" with
    // its NUL.
    fuzz::bytes options = {2, 0, 8, 0, 'g', 'o', 'l', 'd', 0};
    for (const char* t : {"10.0.0.2", "10115", "10.0.0.1"}) samples::append(options, samples::string_field(t));
    // The parameters of the three groups start them at offset 0. For QOS, 2 << 3 is 16, which
    // leaves the low three bits clear and hands 2 to the reader.
    return {input(SETUP_E1, 71, e1),        input(SETUP_E1, 71, member),   input(SETUP_E2, 0, e2),
            input(E2_REPLY, 69, reply),     input(REPLY_FOR_CONSOLE, 71, reply), input(RANGES, 0, ranges),
            input(QOS, 2 << 3, qos),        input(COMM_OPTIONS, 0, options), input(DECIPHER, 3, e2)};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Both leading bytes must be there before they are read. The upper limit leaves at most 65533
    // bytes for the record.
    if (size < 2 || size > 0xFFFF) return 0;
    const u8 which = data[0] % READERS;
    const u8 parameter = data[1];
    const u8* rec = data + 2;
    const u32 n = static_cast<u32>(size - 2);
    switch (which) {
    case SETUP_E1: read_setup_e1(rec, n, parameter); break;
    case SETUP_E2: read_setup_e2(rec, n); break;
    case E2_REPLY: read_e2_reply(rec, n, parameter); break;
    case REPLY_FOR_CONSOLE: rewrite_for_console(rec, n, parameter); break;
    case DECIPHER: decipher(rec, n, parameter); break;
    default: read_group(which, rec, n, parameter); break;
    }
    return 0;
}
