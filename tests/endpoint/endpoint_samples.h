// Valid records and files for the endpoint's readers of outside bytes, shared
// by the robustness tests (which damage them) and the fuzz harnesses (which
// start from them): the setup records and E2's reply, pair-control messages,
// the records that name a held run, report-forward headers and a settings
// file. Every optional group is filled, so damage reaches each row reader. No
// test framework here: a sample that cannot be built comes back empty.
#pragma once
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "comm/contact.h"
#include "endpoint/command_codes.h"
#include "endpoint/console_records.h"
#include "endpoint/pair_commands.h"
#include "endpoint/setup_records.h"
#include "engine/report_buffer.h"
#include "engine/report_sender.h"
#include "record_builder.h"

namespace samples {

// What one of the record writers writes into `room` bytes; empty when it fails.
template <class Write>
std::vector<u8> written(u32 room, Write write) {
    status_desc* s = status_create();
    status_set_location(s, STATUS_LOCATION_CLIENT);
    std::vector<u8> out(room);
    u32 length = 0;
    if (write(out.data(), room, &length, s) == TVN_RC_OKAY)
        out.resize(length);
    else
        out.clear();
    status_destroy(s);
    return out;
}

inline setup_e1_record setup_e1() {
    setup_e1_record r;
    r.command = COMMAND_SETUP_E1;
    r.e2_script = {0, 5, 0xA1, 0xA2, 0xA3};
    r.e1_script = {0, 4, 0xB1, 0xB2};
    r.report_mode = 3;
    std::strcpy(r.console_report_port, "10120");
    r.report_tag[15] = 0x42;
    r.has_versions = 1;
    const u8 versions[SETUP_VERSION_COUNT] = {71, 1, 0, 0, 69, 2};
    std::memcpy(r.versions, versions, sizeof versions);
    std::strcpy(r.run_name, "run-7");
    r.partner.protocol = 2;
    r.partner.qos.type = SETUP_QOS_FLOW_SPEC;
    for (u32 i = 0; i < SETUP_FLOW_SPEC_WORDS; ++i) r.partner.qos.flow_spec[i] = i + 1;
    std::strcpy(r.partner.partner, "10.0.0.2");
    std::strcpy(r.partner.server_program, "10115");
    std::strcpy(r.partner.local_address, "10.0.0.1");
    r.correlator = 0x1234;
    r.has_share_mode = 1;
    r.share_mode_wire = 1;
    r.multiplexed = 1;
    r.ranges = {setup_range{5, {{1, 2}, {3, 4}}}, setup_range{7, {{9, 10}}}};
    r.clksync_select = CLKSYNC_TYPE_ENDPOINT;
    r.has_control = 1;
    r.control.protocol = 2;
    std::strcpy(r.control.partner, "ctl.example");
    std::strcpy(r.control.server_program, "10115");
    r.socks_flag = 1;
    std::strcpy(r.socks_server, "socks.example");
    r.encrypt_e2 = 1;
    r.report_kind = 1;
    r.firewall = FIREWALL_USE;
    r.skip_validation = 1;
    return r;
}

inline std::vector<u8> setup_e1_bytes() {
    return written(1024, [](u8* b, u32 room, u32* length, status_desc* s) {
        return setup_records_write_setup_e1(setup_e1(), b, room, length, s);
    });
}

inline setup_e2_fields setup_e2() {
    setup_e2_fields f;
    f.console_protocol = 2;
    std::strcpy(f.console_address, "10.0.0.100");
    f.test_protocol = 2;
    f.report_mode = 3;
    std::strcpy(f.run_name, "run-7");
    std::strcpy(f.console_report_port, "10120");
    std::strcpy(f.report_port, "10115");
    std::strcpy(f.e2_test_address, "10.0.0.2");
    f.qos.type = SETUP_QOS_TEMPLATE;
    std::strcpy(f.qos.template_name, "gold");
    const u8 versions[SETUP_VERSION_COUNT] = {71, 1, 'E', 2, 69, 2};
    std::memcpy(f.versions, versions, sizeof versions);
    f.share_mode = 1;
    f.e1_test_port = 40001;
    std::strcpy(f.e1_test_address, "10.0.0.1");
    f.ranges = {setup_range{4, {{10, 20}, {30, 40}}}};
    f.clksync_select = CLKSYNC_TYPE_ENDPOINT;
    f.partner_table_id = 0xABCD;
    f.clksync_time = 0x0102030405060708ull;
    std::strcpy(f.e1_address_for_e2, "10.0.0.1");
    f.socks_flag = 1;
    std::strcpy(f.socks_server, "socks.example");
    std::strcpy(f.e2_address_seen, "10.0.0.2");
    f.payload_files = 1;
    f.receive_check = 1;
    f.extended_option = 0x5A;
    f.report_kind = 1;
    f.firewall = FIREWALL_USE;
    f.skip_validation = 1;
    return f;
}

// Bytes 3 to the end of the E2 script of a setup: what COMMAND_SETUP_E2 carries unchanged.
inline std::vector<u8> setup_e2_head() {
    record_builder b(COMMAND_SETUP_E1);
    b.head().script({0xA1, 0xA2, 0xA3});
    std::vector<u8> r = b.build();
    return std::vector<u8>(r.begin() + 3, r.end());
}

inline std::vector<u8> setup_e2_bytes() {
    return written(1024, [](u8* b, u32 room, u32* length, status_desc* s) {
        return setup_records_write_setup_e2(setup_e2_head(), setup_e2(), 69, b, room, length, s);
    });
}

// E2's REPLY_OK with a clock estimate.
inline std::vector<u8> e2_reply_bytes() {
    setup_e2_reply reply;
    reply.correlator = 0x77;
    std::strcpy(reply.run_name, "run-7");
    reply.has_share_mode = 1;
    reply.share_mode = 2;
    reply.has_test_port = 1;
    std::strcpy(reply.test_port, "40001");
    reply.estimate_state = 1;
    reply.estimate[0] = 5;
    reply.estimate[3] = 9;
    reply.clksync_type = CLKSYNC_TYPE_ENDPOINT;
    reply.clksync_time = 0x1122334455667788ull;
    return written(512, [&reply](u8* b, u32 room, u32* length, status_desc* s) {
        return setup_records_write_e2_reply(reply, b, room, length, s);
    });
}

// A stop of the pair's test connection whose name fills all 36 bytes.
inline std::vector<u8> pair_command_bytes() {
    pair_command_message m{};
    m.command = PAIR_COMMAND_STOP_CONNECTION;
    m.last_in_batch = 1;
    m.role = 1;
    m.correlator = 0x10203040;
    std::strcpy(m.name, "a-run-name-of-the-full-thirty-six-ch");
    std::vector<u8> out(PAIR_COMMANDS_MESSAGE_SIZE);
    pair_commands_encode(m, out.data());
    return out;
}

// The run that the run-record samples name.
inline constexpr char HELD_RUN[] = "VORTELIA.MAGIC_ID.5.00000001";

// A query (with correlator 7) or special stop naming HELD_RUN; with partner,
// E1's connection to E2 follows.
inline std::vector<u8> run_record(u8 code, bool partner) {
    record_builder b(code);
    if (code == COMMAND_STOP_SPECIAL_E1) b.head();
    b.str(HELD_RUN);
    if (code == COMMAND_QUERYRUN) b.u32_(7);
    if (partner) b.u8_(2).str("").str("127.0.0.2").str("10115").str("0.0.0.0");
    return b.build();
}

// The COMMAND_REPORT_FORWARD header that E2's report sender writes for the
// run rf.robust with every optional field.
inline std::vector<u8> forward_header_bytes() {
    endreport_desc* e2 = report_sender_destination_create();
    if (e2 == nullptr) return {};
    e2->forward_contact->protocol = PROTOCOL_TCP;
    contact_copy_text(e2->forward_contact->partner, sizeof e2->forward_contact->partner, "127.0.0.1");
    contact_copy_text(e2->forward_contact->server_program, sizeof e2->forward_contact->server_program, "10120");
    std::snprintf(e2->name, sizeof e2->name, "%s", "rf.robust");
    e2->name_length = 10;
    e2->partner_level = 69;
    e2->console_level = 80;
    e2->report_mode = REPORT_MODE_FORWARDED;
    std::vector<u8> out;
    endrep_item_desc* item = report_sender_item_create(e2, report_buffer_create_n(1, PROTOCOL_TCP, 0));
    if (item != nullptr) {
        item->kind = REPORT_SENDER_KIND_RECORDS;
        u8 buffer[REPORT_SENDER_REPLY_BUFFER_SIZE];
        u32 length = 0;
        if (report_sender_build_forward_record(item, buffer, sizeof buffer, 1, 1, &length)) out.assign(buffer, buffer + length);
        report_sender_item_free(item);
    }
    report_sender_destination_destroy(e2);
    return out;
}

// A presetup as the console sends it to E1 (console version 71), naming E2 at
// 127.0.0.1:10115, with E1's requirement codes and, when e2_codes is given,
// E2's own block.
inline std::vector<u8> presetup_e1_bytes(std::vector<u8> codes, const std::vector<u8>* e2_codes = nullptr) {
    presetup_request r;
    const u8 versions[SETUP_VERSION_COUNT] = {71, 1, 0, 0, 0, 0};
    std::memcpy(r.versions, versions, sizeof versions);
    r.requirements = std::move(codes);
    std::strcpy(r.partner, "127.0.0.1");
    std::strcpy(r.server_program, "10115");
    if (e2_codes != nullptr) {
        r.has_e2_requirements = 1;
        r.e2_requirements = *e2_codes;
    }
    return written(5000, [&r](u8* b, u32 room, u32* length, status_desc* s) {
        return console_records_write_presetup(r, b, room, length, s);
    });
}

// The presetup as E1 passes it on to E2: code 2, E1's version and build type
// 2 in E1's place (69 for an E1 of this system; below 22 an older E1, which
// gets a hand-off port for a stream test). The E1-only fields stay behind
// E2's part, as E1's rewrite leaves them.
inline std::vector<u8> presetup_e2_bytes(u8 e1_version, std::vector<u8> codes) {
    std::vector<u8> r = presetup_e1_bytes(std::move(codes));
    if (r.size() < 9) return {};
    r[2] = COMMAND_PRESETUP_E2;
    r[5] = e1_version;
    r[6] = 2;
    return r;
}

// A settings file with a line of most keywords, tabs, a comment and a CR.
inline constexpr char SETTINGS_TEXT[] =
    "allow tcp 10.0.0.1   ; the lab console\n"
    "\tLIMIT\tTOTAL_TESTS 0x10\n"
    "LIMIT TESTS_PER_CONSOLE 5\n"
    "LOCAL_PORT_1 5000\n"
    "END_TO_END GROUP_A FLAG_B\n"
    "CPU_SAMPLE_INTERVAL 250\n"
    "CLOCK_JITTER_HIGH 010\n"
    "PAYLOAD_DISK_LIMIT -1\n"
    "SECURITY_AUDITING rejected\n"
    "SAFESTORE_PATH /var/safe\n"
    "AUDIT_FILENAME audit.txt\r\n"
    "CHOICE CHOICE_4\n"
    "FREE_TEXT first second\n"
    "SERVER TCP 10.9.9.9\n";

}  // namespace samples
