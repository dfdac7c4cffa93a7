// Setup of E1 and its partner exchange with E2.
#include "endpoint/setup_e1.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "comm/comm.h"
#include "comm/datagram.h"
#include "endpoint/audit.h"
#include "endpoint/clock_selection.h"
#include "endpoint/listener.h"
#include "endpoint/multiplex.h"
#include "endpoint/pair_run.h"
#include "endpoint/payload_transfer.h"
#include "endpoint/pairs_list.h"
#include "endpoint/partner.h"
#include "endpoint/record_cursor.h"
#include "endpoint/report_forward.h"
#include "endpoint/settings.h"
#include "endpoint/setup_records.h"
#include "endpoint/stop.h"
#include "engine/cpu_sampling.h"
#include "engine/interpreter.h"
#include "engine/report_buffer.h"
#include "engine/report_sender.h"
#include "engine/script.h"
#include "engine/script_load.h"
#include "foundation/cipher.h"
#include "foundation/counter.h"
#include "foundation/event.h"
#include "foundation/identity.h"
#include "foundation/log.h"
#include "foundation/marshal.h"
#include "foundation/message_numbers.h"
#include "foundation/peer_versions.h"
#include "foundation/soft_assert.h"

static const char SRC_ID[] = "setup_e1.cpp r1";

namespace {

constexpr u32 TRACE_SETUP = 10;
constexpr u32 BIG_BUFFER_THRESHOLD = 5000;
constexpr u32 E1_ACCEPT_BUDGET_S = 5400;
constexpr u32 E2_FINAL_POLL_MS = 50;

// What one setup keeps beside its endpoint_desc while it lives.
struct e1setup_context {
    endpoint_desc* desc;
    // A member of a multiplexed run reads its record on the parent's thread
    // and takes from the parent what its record does not carry; NULL otherwise.
    const endpoint_desc* parent = nullptr;
    setup_e1_record rec;
    audit_token token;
    u16 user_port = 0;
    u8 has_flagged_receive = 0;
    u8 report_mode = REPORT_MODE_SINGLE;
    char e2_test_address[ENDPOINT_TEXT_FIELD_SIZE] = {};  // row 11 as the console wrote it
    bool forwarding = false;  // E2's reports are accepted for this pair
    u8 e2_reports = 0;        // E2's script times something: its final report comes through here
    bool ended = false;       // the end of the test is audited
};

// The parent of a multiplexed run: its members are the pairs, it is none.
bool is_parent(const e1setup_context* ctx) { return ctx->parent == nullptr && ctx->rec.e2_count != 0; }

bool both_at_least(const endpoint_desc* d, u8 version) { return d->e1_version >= version && d->e2_version >= version; }

std::string port_text(u32 port) { return std::to_string(port & 0xFFFF); }

void set_qos(comm_desc* comm, const setup_qos& qos) {
    switch (qos.type) {
    case SETUP_QOS_TEMPLATE:
        comm_set_service_quality(comm, qos.template_name, QOS_TYPE_TEMPLATE);
        break;
    case SETUP_QOS_FLOW_SPEC: {
        // The connection takes the values as they travel, big-endian.
        u8 wire[4 * SETUP_FLOW_SPEC_WORDS];
        for (u32 i = 0; i < SETUP_FLOW_SPEC_WORDS; ++i) marshal_put_u32(qos.flow_spec[i], wire + 4 * i);
        comm_set_service_quality(comm, wire, QOS_TYPE_FLOWSPEC);
        break;
    }
    case SETUP_QOS_TOS: {
        u8 wire[4];
        marshal_put_u32(qos.tos_mask, wire);
        comm_set_service_quality(comm, wire, QOS_TYPE_TOS);
        break;
    }
    default: break;
    }
    comm->qos_mode = setup_records_qos_mode(qos);
}

setup_qos qos_of(const comm_desc* comm) {
    setup_qos q;
    const contact_desc* c = comm->contact;
    switch (c->service_quality_type) {
    case QOS_TYPE_TEMPLATE:
        q.type = SETUP_QOS_TEMPLATE;
        contact_copy_text(q.template_name, sizeof q.template_name, c->service_quality.text);
        break;
    case QOS_TYPE_FLOWSPEC: {
        q.type = SETUP_QOS_FLOW_SPEC;
        const contact_flowspec& f = c->service_quality.flowspec;
        u32 words[SETUP_FLOW_SPEC_WORDS] = {f.token_rate,      f.token_bucket_size, f.peak_bandwidth,
                                               f.latency,         f.delay_variation,   f.service_type,
                                               f.max_sdu_size,    f.min_policed_size};
        std::memcpy(q.flow_spec, words, sizeof words);
        break;
    }
    case QOS_TYPE_TOS:
        q.type = SETUP_QOS_TOS;
        q.tos_mask = c->tos;
        break;
    default: break;
    }
    return q;
}

// The console's address for audit records and texts: its connection's peer.
const char* console_address(const endpoint_desc* d) { return comm_get_partner(d->console_comm); }

tvn_rc no_memory(status_desc* status, u32 line) {
    return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, line, nullptr);
}

// Where the pair's reports go: the console's report listener at the address
// its connection came from.
tvn_rc fill_report_destination(e1setup_context* ctx) {
    endpoint_desc* d = ctx->desc;
    const setup_e1_record& rec = ctx->rec;
    d->endreport = report_sender_destination_create();
    if (d->endreport == nullptr) return no_memory(d->status, __LINE__);
    endreport_desc* dest = d->endreport;
    if (ctx->parent != nullptr && ctx->parent->endreport != nullptr) {
        // A member reports where the run's setup said, under its own name and
        // with its correlator in the tag, as E2 will read it.
        const endreport_desc* from = ctx->parent->endreport;
        *dest->console_contact = *from->console_contact;
        dest->report_mode = from->report_mode;
        std::memcpy(dest->report_tag, from->report_tag, sizeof dest->report_tag);
        marshal_put_u32(rec.correlator, dest->report_tag + SETUP_TAG_SIZE - 4);
        contact_copy_text(dest->name, sizeof dest->name, d->run_name);
        dest->name_length = d->run_name_length;
        dest->console_level = d->console_version;
        dest->partner_level = d->e1_version;
        dest->report_kind = rec.report_kind != 0 ? rec.report_kind : from->report_kind;
        dest->socks_flag = rec.socks_flag;
        contact_copy_text(dest->socks_text, sizeof dest->socks_text, rec.socks_server);
        dest->firewall = rec.socks_flag ? FIREWALL_DONT_USE : from->firewall;
        return TVN_RC_OKAY;
    }
    *dest->console_contact = *d->console_comm->contact;
    contact_copy_text(dest->console_contact->server_program, sizeof dest->console_contact->server_program,
                      rec.console_report_port);
    dest->report_mode = ctx->report_mode;
    dest->report_kind = rec.report_kind != 0 ? rec.report_kind : 1;
    std::memcpy(dest->report_tag, rec.report_tag, sizeof dest->report_tag);
    contact_copy_text(dest->name, sizeof dest->name, d->run_name);
    dest->name_length = d->run_name_length;
    dest->console_level = d->console_version;
    dest->partner_level = d->e1_version;
    dest->socks_flag = rec.socks_flag;
    contact_copy_text(dest->socks_text, sizeof dest->socks_text, rec.socks_server);
    u8 firewall = d->console_version >= PEER_VERSION_CONSOLE_REPORT_KIND ? rec.firewall : FIREWALL_DONT_USE;
    if (rec.socks_flag) firewall = FIREWALL_DONT_USE;
    dest->firewall = firewall;
    report_sender_set_firewall_mode(firewall);
    return TVN_RC_OKAY;
}

// The record, read once. A member's record has no versions of its own: the
// parent's decide what it carries.
tvn_rc decode_setup(e1setup_context* ctx) {
    endpoint_desc* d = ctx->desc;
    const u8 console_version = ctx->parent != nullptr ? ctx->parent->console_version : 0;
    tvn_rc rc = setup_records_read_setup_e1(d->record, d->record_length, console_version, &ctx->rec, d->status);
    if (rc != TVN_RC_OKAY) return rc;
    // Members come only inside a run; their number is capped where they are read.
    if (ctx->parent == nullptr && ctx->rec.command != COMMAND_SETUP_E1) return record_cursor_malformed(d->status, SRC_ID, __LINE__);
    // A member's answers share the console connection with the run's others:
    // from here on even its refusal carries its correlator, so that the
    // console knows whose it is.
    if (d->mplex_member) d->correlator = ctx->rec.correlator;
    return TVN_RC_OKAY;
}

// E1's script, and E2's loaded only to learn its first port (the pair's
// user-defined port), its receive checks and whether it times anything.
tvn_rc load_scripts(e1setup_context* ctx) {
    endpoint_desc* d = ctx->desc;
    const setup_e1_record& rec = ctx->rec;
    status_desc* status = d->status;
    u32 consumed = 0;
    tvn_rc rc = TVN_RC_OKAY;
    bool payload_files = false;
    {
        code_ptr owned_e2(script_create());
        code_desc* e2_code = owned_e2.get();
        if (e2_code == nullptr) return no_memory(status, __LINE__);
        rc = script_load(e2_code, rec.e2_script.data(), static_cast<u32>(rec.e2_script.size()), &consumed,
                         settings_get_script_option(), status);
        if (rc == TVN_RC_OKAY) {
            payload_files = script_collect_payload_digests(e2_code, nullptr, 1) != 0;
            ctx->user_port = script_get_first_port(e2_code);
            ctx->has_flagged_receive = e2_code->test_data.has_flagged_receive;
            ctx->e2_reports = e2_code->has_timing;
        }
    }
    // Either script sending payload files announces their transfer, which
    // follows the setup record on the console's connection. A member of a
    // multiplexed run shares that connection with the run's other records, so
    // it cannot take part in a transfer: such a pair is refused.
    const bool member = d->mplex_member != 0;
    d->flowinfo->fepl_announced = payload_files && !member ? 1 : 0;
    if (rc != TVN_RC_OKAY) return rc;
    d->code = script_create();
    if (d->code == nullptr) return no_memory(status, __LINE__);
    rc = script_load(d->code, rec.e1_script.data(), static_cast<u32>(rec.e1_script.size()), &consumed,
                     settings_get_script_option(), status);
    if (rc != TVN_RC_OKAY) return rc;
    code_desc* code = d->code;
    if (script_collect_payload_digests(code, nullptr, 1) != 0) payload_files = true;
    if (payload_files && member)
        return status_set(status, TVN_RC_ERROR, MSG_REQUIREMENTS_UNMET, SRC_ID, __LINE__, "%s %s", "Endpoint 1",
                          "Payload files");
    if (payload_files) d->flowinfo->fepl_announced = 1;
    // A script that samples CPU needs the statistics monitor running.
    if (code->cpu_sampling_seen) {
        rc = cpu_sampling_start_monitor(cpu_sampling_get_interval(), status);
        if (rc != TVN_RC_OKAY) return rc;
    }
    code->listen_port = ctx->user_port;
    ctx->has_flagged_receive = ctx->has_flagged_receive || code->test_data.has_flagged_receive;
    return TVN_RC_OKAY;
}

// The record's versions, names and options into the descriptor and the script.
tvn_rc take_record_values(e1setup_context* ctx) {
    endpoint_desc* d = ctx->desc;
    const setup_e1_record& rec = ctx->rec;
    code_desc* code = d->code;
    if (rec.has_versions) {
        d->console_version = rec.versions[SETUP_CONSOLE_VERSION];
        d->console_kind = rec.versions[SETUP_CONSOLE_KIND];
        d->e1_version = rec.versions[SETUP_E1_VERSION];
        d->e1_kind = rec.versions[SETUP_E1_KIND];
        d->e2_version = rec.versions[SETUP_E2_VERSION];
        d->e2_kind = rec.versions[SETUP_E2_KIND];
    }
    if (ctx->user_port != 0 && d->console_version >= PEER_VERSION_CONSOLE_PORT_OPERANDS &&
        d->console_version < PEER_VERSION_CONSOLE_CONNECT_PORT) {
        script_replace_port(code, ctx->user_port, 0);
        code->connect_port = 0;
    }
    ctx->report_mode = rec.report_mode == REPORT_MODE_BATCH ? REPORT_MODE_BATCH : REPORT_MODE_SINGLE;
    contact_copy_text(d->run_name, sizeof d->run_name, rec.run_name);
    d->run_name_length = static_cast<u32>(std::strlen(d->run_name)) + 1;
    d->correlator = rec.correlator;
    d->encrypt_e2 = rec.encrypt_e2;
    d->skip_validation = rec.skip_validation;
    if (ctx->parent != nullptr) {
        // A member shares the run's share mode; its own rows say whether it
        // travels on a shared flow and whether it owns the pair's objects.
        const code_desc* run_code = ctx->parent->code;
        code->port_share_mode = run_code != nullptr ? run_code->port_share_mode : code->port_share_default;
        d->multiplexed = rec.multiplexed;
        d->setup_kind = rec.setup_kind;
        return TVN_RC_OKAY;
    }
    d->e2_count = rec.e2_count;
    // A single pair goes straight to its E2: a shared flow of one pair is
    // none. The parent of a run carries the run's word for its members.
    d->multiplexed = rec.e2_count != 0 ? rec.multiplexed : 0;
    code->port_share_mode = setup_records_share_mode(rec, code->port_share_default);
    return TVN_RC_OKAY;
}

// The partner connection: E2's test address under the pair's test protocol,
// or E2's control address when the record names another one.
tvn_rc set_partner(e1setup_context* ctx) {
    endpoint_desc* d = ctx->desc;
    const setup_e1_record& rec = ctx->rec;
    status_desc* status = d->status;
    const u8 protocol = rec.partner.protocol;
    d->protocol = protocol;
    comm_desc* partner = d->partner_comm;
    tvn_rc rc = partner_set_test_protocol(partner, protocol, status);
    if (rc != TVN_RC_OKAY) return rc;
    set_qos(partner, rec.partner.qos);
    contact_copy_text(ctx->e2_test_address, sizeof ctx->e2_test_address, rec.partner.partner);
    comm_set_partner(partner, rec.partner.partner);
    comm_set_server_program(partner, rec.partner.server_program);
    comm_set_local_address(partner, rec.partner.local_address);

    clock_selection_e1(d, rec.clksync_select);

    // A control address other than the test address: E2's control port is
    // reached there. An empty one names no address at all.
    if (rec.has_control && rec.control.partner[0] != '\0' &&
        std::strcmp(rec.control.partner, rec.partner.partner) != 0) {
        d->partner_redirected = 1;
        contact_copy_text(d->partner_address, sizeof d->partner_address, rec.partner.partner);
        contact_copy_text(d->alt_address, sizeof d->alt_address, rec.partner.local_address);
        u8 qos_mode = partner->qos_mode;
        u8 control = (rec.control.protocol == PROTOCOL_TCP6 || rec.control.protocol == PROTOCOL_UDP6 ||
                      rec.control.protocol == PROTOCOL_RTP6)
                         ? PROTOCOL_TCP6
                         : PROTOCOL_TCP;
        rc = comm_set_protocol(partner, control, status);
        if (rc != TVN_RC_OKAY) return rc;
        partner->qos_mode = qos_mode;
        comm_set_partner(partner, rec.control.partner);
        comm_set_server_program(partner, "10115");
        comm_set_local_address(partner, rec.control.local_address);
    }

    // A console on E2's host names it by loopback; E2 is reached where the console is.
    if (partner_is_loopback(protocol, comm_get_partner(partner)))
        comm_set_partner(partner, rec.socks_flag ? rec.socks_server : console_address(d));
    if (partner_is_loopback(protocol, d->partner_address))
        contact_copy_text(d->partner_address, sizeof d->partner_address, console_address(d));
    if (both_at_least(d, PEER_VERSION_SHARED_CONTROL_PORT)) partner->send_start_marker = 1;
    return TVN_RC_OKAY;
}

// The script's named semaphores and the pair's stop event, "QUERY" event and
// counter, all named by the run name.
tvn_rc make_pair_objects(e1setup_context* ctx) {
    endpoint_desc* d = ctx->desc;
    code_desc* code = d->code;
    // The run's parent is no pair; a member that does not own the pair's
    // objects (another E2 of the same E1 script) makes none either.
    if (is_parent(ctx) || (ctx->parent != nullptr && d->setup_kind != 1)) return TVN_RC_OKAY;
    if (!d->skip_validation && !(ctx->parent == nullptr && ctx->rec.multiplexed)) {
        tvn_rc rc = script_load_create_semaphores(code, d->status);
        if (rc != TVN_RC_OKAY) return rc;
    }
    d->stop_event = event_create_named(d->run_name);
    d->query_event = event_create_named((std::string("QUERY") + d->run_name).c_str());
    d->counter = counter_create(d->run_name);
    if (d->stop_event == nullptr || d->query_event == nullptr || d->counter == nullptr)
        return status_set(d->status, TVN_RC_ERROR, MSG_NAMED_OBJECT_FAILED, SRC_ID, __LINE__, nullptr);
    if (!code->has_timing) counter_increment(d->counter);
    return TVN_RC_OKAY;
}

// Admission: the allow list on the console connection's own address, then
// the audit counters. Both are audited whatever they give.
tvn_rc admit(e1setup_context* ctx) {
    endpoint_desc* d = ctx->desc;
    comm_desc* partner = d->partner_comm;
    const u32 console_message = comm_protocol_name_message(comm_get_protocol(d->console_comm));
    const u32 test_message = comm_protocol_name_message(d->protocol);
    auto announce = [&] {
        if (d->record_size > BIG_BUFFER_THRESHOLD) {
            partner->big_buffer = 1;
            partner->record_buffer_size = d->record_size;
        }
        if (d->encrypt_e2) partner->key_index = d->console_comm->key_index;
    };
    // Each member is a test of its own, checked and admitted on its own, and
    // released once when it ends; the run's parent holds no admission, so a
    // run of N pairs takes N places of the console's limit.
    if (is_parent(ctx)) {
        announce();
        return TVN_RC_OKAY;
    }
    tvn_rc rc = settings_check_console(comm_get_protocol(d->console_comm), console_address(d), d->status);
    if (rc == TVN_RC_OKAY) {
        announce();
        rc = audit_start_test(MSG_AUDIT_EVENT_SETUP, "1", d->console_version, console_message, test_message,
                              console_address(d), ctx->e2_test_address, &ctx->token, d->status);
    }
    const u8 allowed = rc == TVN_RC_OKAY ? 1 : 0;
    audit_write_allow_record(MSG_AUDIT_EVENT_SETUP, allowed, "1", console_message, test_message,
                             MSG_AUDIT_REFUSED + allowed, console_address(d), ctx->e2_test_address);
    d->admitted = 1;
    if (rc != TVN_RC_OKAY) return rc;
    if (ctx->rec.socks_flag) audit_trace_category(AUDIT_CATEGORY_TEST, "Socks used, server: %s\n", console_address(d));
    return TVN_RC_OKAY;
}

// The script's test data, and the test connection apart from the control
// connection when the pair has a port of its own or both endpoints meet on
// the shared control port.
tvn_rc prepare_test_connection(e1setup_context* ctx) {
    endpoint_desc* d = ctx->desc;
    code_desc* code = d->code;
    status_desc* status = d->status;
    if (is_parent(ctx)) return TVN_RC_OKAY;
    tvn_rc rc = script_load_prepare_test_data(d->partner_comm, code, status);
    if (rc != TVN_RC_OKAY) return rc;
    if (ctx->user_port != 0 || both_at_least(d, PEER_VERSION_SHARED_CONTROL_PORT)) {
        d->test_comm = comm_create();
        if (d->test_comm == nullptr) return no_memory(status, __LINE__);
        rc = partner_set_test_protocol(d->test_comm, d->protocol, status);
        if (rc != TVN_RC_OKAY) return rc;
    }
    if (script_count_payload_sends(code) != 0 && code->port_share_mode == 1 && !comm_is_datagram_protocol(d->protocol) &&
        ctx->user_port != 0)
        return status_set(status, TVN_RC_ERROR, MSG_PAYLOAD_PORT_SHARE_CONFLICT, SRC_ID, __LINE__, nullptr);
    return TVN_RC_OKAY;
}

// Reads the record and applies what it says to the descriptor and the
// script, one step after another; the first failure ends it.
tvn_rc parse_setup(e1setup_context* ctx) {
    using step = tvn_rc (*)(e1setup_context*);
    for (step run : {decode_setup, load_scripts, take_record_values, set_partner, make_pair_objects, admit,
                     fill_report_destination, prepare_test_connection}) {
        tvn_rc rc = run(ctx);
        if (rc != TVN_RC_OKAY) return rc;
    }
    return TVN_RC_OKAY;
}

// A short record of the signed form: signature 1, identity text, u32 value.
tvn_rc send_signed(comm_desc* comm, u8 command, u32 value, status_desc* status) {
    std::vector<u8> buffer(BIG_BUFFER_THRESHOLD);
    u32 length = 0;
    tvn_rc rc = record_cursor_write_signed_u32(buffer.data(), static_cast<u32>(buffer.size()), command, value,
                                               &length, status);
    if (rc != TVN_RC_OKAY) return rc;
    return comm->ops.op_send(comm, length, buffer.data(), 0, status);
}

// Connects to E2 once, before the first record that needs the connection.
tvn_rc ensure_connected(comm_desc* comm, bool* connected, status_desc* status) {
    if (*connected) return TVN_RC_OKAY;
    tvn_rc rc = comm->ops.op_connect(comm, status);
    if (rc == TVN_RC_OKAY) *connected = true;
    return rc;
}

// A datagram E2 waits for the stream or the first datagram of the test, where
// no connect reaches it: the close datagrams that E1's script would send at a
// stop tell it that the test will not come. They go where the script sends
// (its streaming mode and group), as RTP for an RTP pair.
tvn_rc release_datagram_partner(e1setup_context* ctx, status_desc* status) {
    endpoint_desc* d = ctx->desc;
    comm_desc* comm = d->partner_comm;
    if (d->protocol == PROTOCOL_RTP || d->protocol == PROTOCOL_RTP6) comm->contact->protocol = d->protocol;
    interpreter_apply_stream_setup(d->code, comm);
    comm->qos_mode = 0;
    tvn_rc rc = comm->ops.op_connect(comm, status);
    if (rc == TVN_RC_OKAY) comm->ops.op_close(comm);
    return rc;
}

// Makes E2, which waits on its test port, stop waiting: one connect, the
// correlator where a shared port expects it, and a close.
tvn_rc release_partner(e1setup_context* ctx, status_desc* status) {
    endpoint_desc* d = ctx->desc;
    comm_desc* comm = d->partner_comm;
    if (comm == nullptr) return TVN_RC_OKAY;
    if (comm_is_datagram_protocol(comm_get_protocol(comm))) return release_datagram_partner(ctx, status);
    if (comm_is_connected(comm)) comm->ops.op_close(comm);
    if (ctx->user_port != 0) comm_set_server_program(comm, port_text(ctx->user_port).c_str());
    comm->qos_mode = 0;
    partner_arm(comm);
    tvn_rc rc = comm->ops.op_connect(comm, status);
    if (rc == TVN_RC_OKAY && ctx->user_port != 0 && d->code != nullptr && d->code->port_share_mode == 1)
        rc = comm_send_u32(comm, script_get_correlator(d->code), status);
    if (comm_is_connected(comm)) comm->ops.op_close(comm);
    return rc;
}

setup_e2_fields e2_fields(e1setup_context* ctx) {
    endpoint_desc* d = ctx->desc;
    const setup_e1_record& rec = ctx->rec;
    comm_desc* partner = d->partner_comm;
    setup_e2_fields f;
    f.has_console = 1;
    f.console_protocol = comm_get_protocol(d->console_comm);
    contact_copy_text(f.console_address, sizeof f.console_address, console_address(d));
    f.has_test_protocol = 1;
    f.test_protocol = d->protocol;
    f.has_report = 1;
    // Where the pair reports: as the record says, or, for a member, as its
    // run's setup said, with the member's correlator in the tag (the pair's
    // name in E2's reports).
    const endreport_desc* dest = d->endreport;
    f.report_mode = d->mplex_member ? dest->report_mode : rec.report_mode;
    contact_copy_text(f.run_name, sizeof f.run_name, d->run_name);
    std::memcpy(f.report_tag, dest->report_tag, sizeof f.report_tag);
    contact_copy_text(f.console_report_port, sizeof f.console_report_port, dest->console_contact->server_program);
    contact_copy_text(f.console_service_quality, sizeof f.console_service_quality,
                      d->console_comm->contact->service_quality.text);
    const char* report_port = "10115";
    if (!d->partner_redirected && (d->protocol == PROTOCOL_IPX || d->protocol == PROTOCOL_SPX)) report_port = "10117";
    contact_copy_text(f.report_port, sizeof f.report_port, report_port);
    f.has_e2_test_address = 1;
    contact_copy_text(f.e2_test_address, sizeof f.e2_test_address, ctx->e2_test_address);
    f.has_qos = 1;
    f.qos = qos_of(partner);
    f.has_versions = 1;
    f.versions[SETUP_CONSOLE_VERSION] = d->console_version;
    f.versions[SETUP_CONSOLE_KIND] = d->console_kind;
    f.versions[SETUP_E1_VERSION] = PEER_VERSION_THIS_ENDPOINT;
    f.versions[SETUP_E1_KIND] = BUILD_TYPE;
    f.versions[SETUP_E2_VERSION] = d->e2_version;
    f.versions[SETUP_E2_KIND] = d->e2_kind;
    f.share_mode = d->code->port_share_mode;
    f.has_multiplexed = 1;
    f.multiplexed = d->multiplexed;
    f.has_e1_test_port = 1;
    f.e1_test_port = static_cast<u16>(std::strtoul(comm_get_local_port(partner), nullptr, 10));
    f.has_e1_test_address = 1;
    contact_copy_text(f.e1_test_address, sizeof f.e1_test_address, comm_get_local_address(partner));
    f.has_ranges = 1;
    f.ranges = rec.ranges;
    clock_selection_e1_fields(d, &f);
    f.has_e1_address_for_e2 = 1;
    contact_copy_text(f.e1_address_for_e2, sizeof f.e1_address_for_e2,
                      d->partner_redirected ? d->alt_address : comm_get_local_address(partner));
    f.has_socks = 1;
    f.socks_flag = rec.socks_flag;
    contact_copy_text(f.socks_server, sizeof f.socks_server, rec.socks_server);
    f.has_e2_address_seen = 1;
    contact_copy_text(f.e2_address_seen, sizeof f.e2_address_seen, comm_get_partner(partner));
    f.payload_files = d->flowinfo->fepl_announced;
    f.receive_check = ctx->has_flagged_receive;
    f.has_report_kind = 1;
    f.report_kind = rec.report_kind;
    f.firewall = rec.firewall;
    f.skip_validation = rec.skip_validation;
    return f;
}

// Reads E2's REPLY_OK and turns it into the console's reply.
tvn_rc take_e2_ok(e1setup_context* ctx, u32* length, char (&e2_run_name)[ENDPOINT_RUN_NAME_SIZE]) {
    endpoint_desc* d = ctx->desc;
    code_desc* code = d->code;
    comm_desc* partner = d->partner_comm;
    setup_e2_reply reply;
    tvn_rc rc = setup_records_read_e2_reply(d->record, *length, d->e2_version, 0, &reply, d->status);
    if (rc != TVN_RC_OKAY) return rc;
    contact_copy_text(e2_run_name, sizeof e2_run_name, reply.run_name);
    const u8 p = d->protocol;
    if (ctx->user_port != 0) script_set_correlator(code, reply.correlator);
    if (p == PROTOCOL_SPX) code->port_share_mode = 1;
    if ((p == PROTOCOL_TCP || p == PROTOCOL_TCP6) && d->e2_version < PEER_VERSION_SHARE_MODE &&
        code->port_share_mode != 2)
        code->port_share_mode = 1;
    if (d->e2_version >= PEER_VERSION_SHARE_MODE) {
        if (reply.has_share_mode) code->port_share_mode = reply.share_mode;
        if (script_count_payload_sends(code) != 0 && code->port_share_mode == 1 && comm_is_stream_protocol(p) &&
            ctx->user_port != 0)
            return status_set(d->status, TVN_RC_ERROR, MSG_PAYLOAD_PORT_SHARE_CONFLICT, SRC_ID, __LINE__, nullptr);
        if (code->port_share_mode == 0 && ctx->user_port != 0 && (p == PROTOCOL_TCP || p == PROTOCOL_TCP6))
            comm_set_local_port(partner, std::to_string(reply.correlator).c_str());
    }
    if (d->e2_version >= PEER_VERSION_SHARED_CONTROL_PORT && reply.has_test_port) comm_set_server_program(partner, reply.test_port);
    clock_selection_e1_take_reply(d, reply);
    return setup_records_reply_for_console(d->record, d->record_size, d->correlator, d->console_version, 0, length,
                                           d->status);
}

// Turns the control connection to E2 into the pair's test connection.
void switch_to_test_connection(e1setup_context* ctx) {
    endpoint_desc* d = ctx->desc;
    comm_desc* partner = d->partner_comm;
    if (comm_is_stream_protocol(d->protocol) || d->protocol == PROTOCOL_UDP || d->protocol == PROTOCOL_RTP ||
        d->protocol == PROTOCOL_UDP6 || d->protocol == PROTOCOL_RTP6) {
        if (partner->qos_mode == 1) partner->qos_mode = 3;
        if (partner->qos_mode == 2) partner->qos_mode = 4;
    }
    // E2 answered from its control address; a datagram test takes its
    // datagrams from there as well as from its test address.
    char control_peer[ENDPOINT_TEXT_FIELD_SIZE] = {};
    contact_copy_text(control_peer, sizeof control_peer, comm_get_partner(partner));
    if (d->test_comm != nullptr) {
        if (d->partner_redirected) {
            comm_set_partner(partner, d->partner_address);
            comm_set_local_address(partner, d->alt_address);
        }
        (void)comm_copy(d->test_comm, partner, 0, d->status2);
        d->test_comm->skip_start_handshake = 0;
        d->test_comm->send_start_marker = partner->send_start_marker;
        d->test_comm->qos_mode = partner->qos_mode;
        comm_destroy(partner);
        d->partner_comm = d->test_comm;
        d->test_comm = nullptr;
        partner = d->partner_comm;
    }
    partner->contact->partner_version = d->e2_version;
    // An RTP test connection opens as UDP; from here on it speaks RTP.
    if (d->protocol == PROTOCOL_RTP || d->protocol == PROTOCOL_RTP6) partner->contact->protocol = d->protocol;
    if (comm_is_datagram_protocol(comm_get_protocol(partner))) {
        for (const char* text : {comm_get_partner(partner), static_cast<const char*>(control_peer),
                                 static_cast<const char*>(d->partner_address)})
            (void)datagram_trust_address(partner, text);
    }
    if (ctx->user_port != 0) comm_set_server_program(partner, port_text(ctx->user_port).c_str());
}

// A setup refused after it announced payload files still takes the console's
// list and answers it with the refusal, so that the console's conversation
// stays in step.
void answer_payload_list(endpoint_desc* d, tvn_rc rc) {
    if (d->flowinfo->fepl_announced) (void)payload_transfer_e1(nullptr, d->console_comm, d->flowinfo, rc, d->status);
}

// E2's refusal of a member's setup gains the pair's correlator at its end,
// so that the console knows whose it is.
tvn_rc append_correlator(endpoint_desc* d, u32 length) {
    byte_writer w(d->record, d->record_size, length);
    w.put_u32(d->correlator);
    w.finish_record();
    return w.failed() ? record_cursor_no_room(d->status, SRC_ID, __LINE__) : TVN_RC_OKAY;
}

// Carries COMMAND_SETUP_E2 to E2 and E2's answer to the console.
tvn_rc setup_partner(e1setup_context* ctx, u8* start) {
    endpoint_desc* d = ctx->desc;
    comm_desc* partner = d->partner_comm;
    status_desc* status = d->status;
    *start = 0;
    const u8 p = d->protocol;
    if (!d->partner_redirected && d->e2_version >= PEER_VERSION_SHARED_CONTROL_PORT && comm_is_datagram_protocol(p)) {
        u8 qos_mode = partner->qos_mode;
        tvn_rc rc = comm_set_protocol(partner, partner_control_protocol(p), status);
        if (rc != TVN_RC_OKAY) {
            answer_payload_list(d, rc);
            command_context_answer_status(d);
            return rc;
        }
        partner->qos_mode = qos_mode;
    }
    if (d->console_version >= PEER_VERSION_CONSOLE_CONNECT_PORT && d->code->connect_port != 0 &&
        p != PROTOCOL_IPX && p != PROTOCOL_SPX && d->code->port_share_mode == 0)
        comm_set_local_port(partner, port_text(d->code->connect_port).c_str());

    partner_arm(partner);
    bool connected = false;
    tvn_rc rc = TVN_RC_OKAY;
    // On a shared flow its worker announces the buffer and the key once for all.
    const bool flow = d->flow_user != 0;
    if (partner->big_buffer && !flow) {
        rc = ensure_connected(partner, &connected, status);
        if (rc == TVN_RC_OKAY) rc = send_signed(partner, COMMAND_BIG_BUFFER, partner->record_buffer_size, status);
    }
    // Without a key index from the console there is no key to encipher
    // under: refused rather than sent in clear.
    if (rc == TVN_RC_OKAY && d->encrypt_e2 && d->console_comm->key_index >= CIPHER_KEY_COUNT)
        rc = record_cursor_malformed(status, SRC_ID, __LINE__);
    if (rc == TVN_RC_OKAY && d->encrypt_e2 && !flow) {
        rc = ensure_connected(partner, &connected, status);
        if (rc == TVN_RC_OKAY) rc = send_signed(partner, COMMAND_KEY_INDEX, d->console_comm->key_index, status);
    }
    u32 length = 0;
    if (rc == TVN_RC_OKAY) {
        std::vector<u8> head(ctx->rec.head);
        rc = setup_records_write_setup_e2(head, e2_fields(ctx), d->e2_version, d->record, d->record_size, &length, status);
    }
    if (rc == TVN_RC_OKAY && d->encrypt_e2)
        rc = setup_records_encipher(d->record, d->record_size, d->console_comm->key_index, &length, status);
    bool transferred = false;
    if (rc == TVN_RC_OKAY) {
        u32 received = 0;
        // The console's payload files pass before E2 answers the setup; a
        // member of a multiplexed run carries none.
        const u8 transfer = d->flowinfo->fepl_announced;
        if (flow) {
            rc = multiplex_flow_request(d, partner, d->record, d->record_size, length, &received, status);
        } else {
            rc = command_context_exchange_partner(partner, d->record, d->record_size, length, &received,
                                                  connected ? 1 : 0, status, 1, transfer ? 0 : 1);
            if (rc == TVN_RC_OKAY && transfer) {
                transferred = true;
                rc = payload_transfer_e1(partner, d->console_comm, d->flowinfo, TVN_RC_OKAY, status);
                if (rc == TVN_RC_OKAY)
                    rc = command_context_exchange_partner(partner, d->record, d->record_size, 0, &received, 1, status,
                                                          0, 1);
                else if (comm_is_connected(partner))
                    partner->ops.op_close(partner);
            }
        }
        length = received;
    } else if (connected) {
        partner->ops.op_close(partner);
    }
    if (rc != TVN_RC_OKAY) {
        if (!transferred) answer_payload_list(d, rc);
        command_context_answer_status(d);
        return rc;
    }
    u8 code = length >= RECORD_HEADER_SIZE ? d->record[2] : 0;
    if (code == COMMAND_ERROR_REPLY || code == COMMAND_REQUIRE_FAILED_REPLY) {
        if (d->mplex_member && (rc = append_correlator(d, length)) != TVN_RC_OKAY) {
            command_context_answer_status(d);
            return rc;
        }
        (void)command_context_answer(d, 1);
        return TVN_RC_ERROR;
    }
    if (code != REPLY_OK) {
        rc = record_cursor_malformed(status, SRC_ID, __LINE__);
        command_context_answer_status(d);
        return rc;
    }
    char e2_run_name[ENDPOINT_RUN_NAME_SIZE] = {};
    rc = take_e2_ok(ctx, &length, e2_run_name);
    if (rc != TVN_RC_OKAY) {
        command_context_answer_status(d);
        // E2 waits on its test port already.
        release_partner(ctx, d->status2);
        return rc;
    }
    // The pair's console and its E2 may act on it by its run names; E2's
    // reports come back through this endpoint, from where E2 is.
    rc = pairs_list_hold_run(d, d->run_name, console_address(d), comm_get_partner(partner), d->status);
    if (rc == TVN_RC_OKAY && e2_run_name[0] != '\0')
        rc = pairs_list_hold_run(d, e2_run_name, console_address(d), comm_get_partner(partner), d->status);
    if (rc == TVN_RC_OKAY)
        rc = report_forward_register_pair(d->run_name, comm_get_partner(partner), d->endreport, d->status);
    if (rc != TVN_RC_OKAY) {
        command_context_answer_status(d);
        release_partner(ctx, d->status2);
        return rc;
    }
    ctx->forwarding = true;
    rc = command_context_answer(d, 0);
    if (rc != TVN_RC_OKAY) {
        release_partner(ctx, d->status2);
        return rc;
    }
    *start = 1;
    switch_to_test_connection(ctx);
    return TVN_RC_OKAY;
}

// A refused run still reads the members the console sends after it, so that
// the console's conversation ends where it expects the answer.
void drain_members(endpoint_desc* d) {
    if (d->e2_count < 2) return;
    comm_desc* console = d->console_comm;
    std::vector<u8> buffer(d->record_size);
    const u32 count = d->e2_count < MULTIPLEX_MEMBER_MAX ? d->e2_count : MULTIPLEX_MEMBER_MAX;
    for (u32 i = 0; i < count; ++i) {
        u32 length = 0;
        console->receive_timeout = listener_get_command_timeout();
        console->timeouts_active = 1;
        tvn_rc rc = console->ops.op_receive_record(console, buffer.data(), static_cast<u32>(buffer.size()), &length,
                                                   d->status2);
        console->timeouts_active = 0;
        if (rc != TVN_RC_OKAY || length < RECORD_MIN_LENGTH || buffer[2] == COMMAND_SETUP_E1_MULTIPLEX) break;
    }
}

extern const multiplex_member_ops SETUP_E1_MEMBER_OPS;

tvn_rc handle_setup(e1setup_context* ctx, u8* start) {
    endpoint_desc* d = ctx->desc;
    *start = 0;
    tvn_rc rc = parse_setup(ctx);
    if (rc != TVN_RC_OKAY) {
        answer_payload_list(d, rc);
        drain_members(d);
        command_context_send_status_reply(d);
        return rc;
    }
    audit_trace_category(TRACE_SETUP, "handle_setup: num e2s:%d rc:%d\n", d->e2_count, rc);
    if (is_parent(ctx)) {
        d->setup_kind = 0;
        d->mplex_mode = MULTIPLEX_MODE_SETUP_E1;
        rc = multiplex_handle_more(d, &SETUP_E1_MEMBER_OPS);
        *start = rc == TVN_RC_OKAY ? 1 : 0;
        return rc;
    }
    return setup_partner(ctx, start);
}

tvn_rc start_script(e1setup_context* ctx) {
    endpoint_desc* d = ctx->desc;
    code_desc* code = d->code;
    code->execute_type = EXECUTE_TYPE_E1;
    code->accept_budget = E1_ACCEPT_BUDGET_S;
    code->endreport = d->endreport;
    tvn_rc rc = pair_run_execute(d, d->partner_comm);
    if (d->code != nullptr) d->code->endreport = nullptr;
    if (rc != TVN_RC_OKAY && d->code != nullptr && !d->code->has_timing) log_write_status(d->status, nullptr);
    return rc;
}

// E2 usually ends after E1: its last report still has to pass through here,
// also the one of a member's E2 that was let go without a run. Refused, that
// report would hold E2's report sender in its retries, and the reports of the
// run's other pairs behind it. A partner that never sends it holds this
// thread no longer than the bound.
void await_e2_final(e1setup_context* ctx) {
    if (!ctx->e2_reports) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(REPORT_FORWARD_RECEIVE_TIMEOUT_S);
    while (report_forward_is_registered(ctx->desc->run_name) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(E2_FINAL_POLL_MS));
}

// After the setup the console sends START, or anything else, which ends the
// pair. A run's parent passes the verdict to its members: they run only
// after START was answered, and let their partners go otherwise.
tvn_rc await_start(e1setup_context* ctx) {
    endpoint_desc* d = ctx->desc;
    comm_desc* console = d->console_comm;
    const bool run = d->run != nullptr;
    auto let_go = [&] {
        if (run) {
            multiplex_release_members(d, 0);
            return;
        }
        if (release_partner(ctx, d->status2) != TVN_RC_OKAY) log_write_status(d->status2, nullptr);
    };
    u32 length = 0;
    tvn_rc rc = TVN_RC_OKAY;
    {
        partner_arm(console);
        comm_timeouts_guard bounded(console);  // lowered again once the record is in
        rc = console->ops.op_receive_record(console, d->record, d->record_size, &length, d->status);
    }
    if (rc == TVN_RC_OKAY && length < RECORD_MIN_LENGTH) rc = record_cursor_malformed(d->status, SRC_ID, __LINE__);
    if (rc != TVN_RC_OKAY) {
        console->ops.op_close(console);
        log_write_status(d->status, nullptr);
        let_go();
        return rc;
    }
    u8 command = d->record[2];
    if (command == COMMAND_START) {
        marshal_put_u16(RECORD_HEADER_SIZE, d->record);
        d->record[2] = REPLY_OK;
        rc = command_context_send_record(d, 1, d->status2);
        if (rc != TVN_RC_OKAY) {
            let_go();
            return rc;
        }
        if (run) {
            multiplex_release_members(d, 1);
            return rc;
        }
        rc = start_script(ctx);
        await_e2_final(ctx);
        return rc;
    }
    if (command == COMMAND_STOP || command == COMMAND_STOP_MORE) {
        // The stop is answered as any stop is; this pair never runs.
        d->record_length = length;
        d->command = command;
        stop_handle(d);
        rc = TVN_RC_STOP_REQUESTED;
    } else {
        rc = status_set(d->status, TVN_RC_ERROR, MSG_UNKNOWN_COMMAND, SRC_ID, __LINE__, nullptr);
        command_context_send_status_reply(d);
    }
    if (d->protocol == PROTOCOL_RTP || d->protocol == PROTOCOL_RTP6) d->partner_comm->contact->protocol = d->protocol;
    let_go();
    return rc;
}

// The end of a pair's test in the audit file, once: the end record and the
// release of its admission.
void audit_end(e1setup_context* ctx, tvn_rc rc) {
    endpoint_desc* d = ctx->desc;
    if (ctx->ended || !d->admitted) return;
    ctx->ended = true;
    const u32 console_message = comm_protocol_name_message(comm_get_protocol(d->console_comm));
    const u32 test_message = comm_protocol_name_message(d->protocol);
    if (d->mplex_member)
        audit_trace_category(AUDIT_CATEGORY_TEST, "In EPMPLEX (265?), console is %s\n", console_address(d));
    audit_end_test(MSG_AUDIT_EVENT_END, &ctx->token);
    audit_write_record(MSG_AUDIT_EVENT_END, rc, "1", console_message, test_message, console_address(d),
                       ctx->e2_test_address);
}

// ---- members of a multiplexed run

tvn_rc member_prepare(const endpoint_desc* parent, endpoint_desc* member, void** context) {
    auto* ctx = new (std::nothrow) e1setup_context;
    *context = ctx;
    if (ctx == nullptr) return no_memory(member->status, __LINE__);
    ctx->desc = member;
    ctx->parent = parent;
    tvn_rc rc = parse_setup(ctx);
    // The parent's connection from here on is only read for its contact.
    ctx->parent = nullptr;
    ctx->rec.e2_count = 0;
    return rc;
}

void member_run(endpoint_desc* member, void* context) {
    auto* ctx = static_cast<e1setup_context*>(context);
    u8 start = 0;
    tvn_rc rc = setup_partner(ctx, &start);
    if (rc == TVN_RC_OKAY && start && member->setup_kind == 1) {
        if (multiplex_wait_start(member)) {
            rc = start_script(ctx);
            await_e2_final(ctx);
        } else {
            // No START in time, a stop, or a console that failed: E2 waits
            // on its test port and is let go.
            rc = TVN_RC_STOP_REQUESTED;
            if (release_partner(ctx, member->status2) != TVN_RC_OKAY) log_write_status(member->status2, nullptr);
            await_e2_final(ctx);
        }
    }
    audit_end(ctx, rc);
    if (ctx->forwarding) report_forward_unregister_pair(member->run_name);
    ctx->forwarding = false;
}

void member_destroy(void* context) {
    auto* ctx = static_cast<e1setup_context*>(context);
    if (ctx == nullptr) return;
    audit_end(ctx, ctx->desc->status->return_code);
    if (ctx->forwarding) report_forward_unregister_pair(ctx->desc->run_name);
    delete ctx;
}

const multiplex_member_ops SETUP_E1_MEMBER_OPS = {member_prepare, member_run, member_destroy};

}  // namespace

void setup_e1_handle_command(endpoint_ptr owned) {
    endpoint_desc* desc = owned.get();
    status_set_location(desc->status, STATUS_LOCATION_CLIENT);
    status_set_location(desc->status2, STATUS_LOCATION_CLIENT);
    e1setup_context ctx;
    ctx.desc = desc;
    u8 start = 0;
    tvn_rc rc = handle_setup(&ctx, &start);
    payload_transfer_give_to_script(desc->flowinfo, desc->code, rc);
    if (rc == TVN_RC_OKAY && start) rc = await_start(&ctx);
    if (desc->setup_kind == 1) audit_end(&ctx, rc);
    if (ctx.forwarding) report_forward_unregister_pair(desc->run_name);
    if (desc->run != nullptr) {
        // The members share this connection's run: none may wait on a START
        // that will not come, and the parent goes last.
        multiplex_release_members(desc, 0);
        multiplex_wait_members(desc);
    }
}
