// Setup of E2: reading COMMAND_SETUP_E2, the allow check of the console E1
// reports, the listening point and the answer, and E2's run.
#include "endpoint/setup_e2.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "comm/comm.h"
#include "comm/correlators.h"
#include "comm/datagram.h"
#include "comm/datagram_stream.h"
#include "comm/shared_ports.h"
#include "endpoint/audit.h"
#include "endpoint/clock_selection.h"
#include "endpoint/multiplex.h"
#include "endpoint/pair_run.h"
#include "endpoint/pairs_list.h"
#include "endpoint/payload_transfer.h"
#include "endpoint/partner.h"
#include "endpoint/record_cursor.h"
#include "endpoint/run_names.h"
#include "endpoint/settings.h"
#include "endpoint/setup_records.h"
#include "engine/cpu_sampling.h"
#include "engine/report_buffer.h"
#include "engine/report_sender.h"
#include "engine/script.h"
#include "engine/script_load.h"
#include "foundation/counter.h"
#include "foundation/event.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/marshal.h"
#include "foundation/memory.h"
#include "foundation/message_numbers.h"
#include "foundation/peer_versions.h"
#include "foundation/soft_assert.h"

// Handles the setup request that E1 sends to E2, for one pair or for a shared flow of several. A
// single pair goes through prepare, which loads the script, works out addresses and admits the
// console, then run_pair, which opens the listening point, answers E1 and runs the script, and
// finally release_pair. A multiplexed flow sends each member through the same steps by way of the
// member operations table. An e2setup_context carries the parsed record, audit token, test
// connection and correlator between the steps. The order matters: admission needs addresses taken
// from the record, and the answer to E1 needs the port and correlator that the listening step
// produces.
static const char SRC_ID[] = "setup_e2.cpp r1";

namespace {

constexpr u32 TRACE_SETUP = 10;
// Copied to code->accept_budget just before the run; 5400 seconds are 90 minutes.
constexpr u32 E2_ACCEPT_BUDGET_S = 5400;

// State of one pair's setup. It borrows desc, so the descriptor must outlive it. For a single pair
// it lives on the handler's stack; for a member of a shared flow it is on the heap and
// member_destroy deletes it.
struct e2setup_context {
    endpoint_desc* desc;
    setup_e2_record rec;
    // Filled by audit_start_test during admission and given back to audit_end_test in script_done.
    audit_token token;
    comm_ptr test;  // the new test connection until it replaces the control connection
    u16 user_port = 0;
    // Stays null until setup_connection registers the script. A non-null value also means that the
    // descriptor must stop treating the script as its own, which run_pair, run_script and
    // release_pair each act on.
    corr_desc* corr = nullptr;  // the correlator this pair registered
    u8 report_mode = REPORT_MODE_SINGLE;
    // The address that the allow check was made on: the SOCKS server if the record flags one,
    // otherwise the console. It is kept because the audit records and the hold on the run use it
    // later.
    char checked_address[ENDPOINT_TEXT_FIELD_SIZE] = {};
    char e1_address[ENDPOINT_TEXT_FIELD_SIZE] = {};
};

// Callers pass their own __LINE__, so the status points at the allocation that failed and not at
// this helper. Returning the result lets them report and leave in one statement.
tvn_rc no_memory(status_desc* status, u32 line) {
    return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, line, nullptr);
}

// E2's own address on the control connection from E1 (for a member of a
// multiplexed run, the run's shared flow, whose socket its copy lacks).
void own_address(const endpoint_desc* d, char* out, u32 size) {
    // The flow's connection is preferred when there is one, for a member's own connection has no
    // socket to ask.
    comm_desc* control = d->flow_comm != nullptr ? d->flow_comm : d->console_comm;
    out[0] = '\0';
    sockaddr_in a{};
    socklen_t length = sizeof a;
    // Asks the system for the bound address when there is an IPv4 socket. With no socket, a failed
    // call or another address family, the address text stored in the connection is used instead.
    if (control->data_socket != COMM_NO_SOCKET &&
        getsockname(control->data_socket, reinterpret_cast<sockaddr*>(&a), &length) == 0 && a.sin_family == AF_INET) {
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &a.sin_addr, text, sizeof text) != nullptr) contact_copy_text(out, size, text);
    } else {
        contact_copy_text(out, size, comm_get_local_address(control));
    }
}

// Protocol 0 means that the record named no console protocol; the audit then gets a message saying
// so in place of a protocol name.
u32 console_protocol_message(const endpoint_desc* d) {
    return d->console_protocol != 0 ? comm_protocol_name_message(d->console_protocol) : MSG_AUDIT_NO_PROTOCOL;
}
u32 test_protocol_message(const endpoint_desc* d) {
    // Until the record has supplied a test protocol, the control connection's protocol stands in,
    // so a setup that fails early can still be audited.
    return comm_protocol_name_message(d->protocol != 0 ? d->protocol : comm_get_protocol(d->console_comm));
}

// E2 never sees the console: it checks the address that E1 reports.
tvn_rc check_protocol(e2setup_context* ctx) {
    endpoint_desc* d = ctx->desc;
    const setup_e2_fields& f = ctx->rec.fields;
    // With a SOCKS server in use, the allow list is applied to that server's address and not to
    // the console's.
    contact_copy_text(ctx->checked_address, sizeof ctx->checked_address,
                      f.has_socks && f.socks_flag ? f.socks_server : d->console_address);
    tvn_rc rc = TVN_RC_OKAY;
    if (!settings_get_allow_all()) {
        // Without a console protocol there is nothing to match against the allow list, so the
        // console is refused unless everything is allowed. The message tells an allow list that
        // admits nobody from one that lacks this console.
        if (d->console_protocol != 0) {
            rc = settings_check_console(d->console_protocol, ctx->checked_address, d->status);
        } else {
            rc = status_set(d->status, TVN_RC_NOT_ALLOWED,
                            settings_allows_nothing() ? MSG_NO_CONSOLE_ALLOWED : MSG_CONSOLE_NOT_ALLOWED, SRC_ID,
                            __LINE__, "%m %s", console_protocol_message(d), ctx->checked_address);
        }
    }
    // The audit counters are asked only after the allow list has agreed, and they can still turn
    // the pair down through rc.
    if (rc == TVN_RC_OKAY)
        rc = audit_start_test(MSG_AUDIT_EVENT_SETUP, "2", d->console_version, console_protocol_message(d),
                              test_protocol_message(d), ctx->checked_address, ctx->e1_address, &ctx->token, d->status);
    const u8 allowed = rc == TVN_RC_OKAY ? 1 : 0;
    // Written for both outcomes. The message number is computed: a refusal gives MSG_AUDIT_REFUSED
    // + 0 and an admission MSG_AUDIT_REFUSED + 1, so the two messages must stay adjacent in that
    // order.
    audit_write_allow_record(MSG_AUDIT_EVENT_SETUP, allowed, "2", console_protocol_message(d),
                             test_protocol_message(d), MSG_AUDIT_REFUSED + allowed, ctx->checked_address,
                             ctx->e1_address);
    // Marks that admission was reached, whatever its result. script_done writes the end records
    // only when this is set, so a setup that failed earlier leaves none.
    d->admitted = 1;
    return rc;
}

tvn_rc fill_report_destination(e2setup_context* ctx);

// Turns the record into a prepared descriptor, stopping at the first failure. Whatever was
// attached to the descriptor by then stays there for its owner to release. Admission comes last
// because it reads the protocol, versions and addresses filled in above it.
tvn_rc parse_setup(e2setup_context* ctx) {
    endpoint_desc* d = ctx->desc;
    status_desc* status = d->status;
    tvn_rc rc = setup_records_read_setup_e2(d->record, d->record_length, &ctx->rec, status);
    if (rc != TVN_RC_OKAY) return rc;
    const setup_e2_fields& f = ctx->rec.fields;
    // E1 passes the console's payload files on after this record. A member of
    // a multiplexed run shares its flow with the run's other records and
    // carries none: such a pair is refused before anything is set up.
    if (f.payload_files && d->mplex_member)
        return status_set(status, TVN_RC_ERROR, MSG_REQUIREMENTS_UNMET, SRC_ID, __LINE__, "%s %s", "Endpoint 2",
                          "Payload files");
    // Set before any later step can fail, because take_payloads looks at it on the failure path as
    // well to decide whether E1's payload list has to be answered.
    d->flowinfo->fepl_announced = f.payload_files ? 1 : 0;
    u32 consumed = 0;
    rc = script_load(d->code, ctx->rec.e2_script.data(), static_cast<u32>(ctx->rec.e2_script.size()),
                     &consumed, settings_get_script_option(), status);
    if (rc != TVN_RC_OKAY) return rc;
    code_desc* code = d->code;
    // A script that samples CPU needs the statistics monitor running.
    if (code->cpu_sampling_seen) {
        rc = cpu_sampling_start_monitor(cpu_sampling_get_interval(), status);
        if (rc != TVN_RC_OKAY) return rc;
    }
    // The script's first port decides the way of listening later: non-zero takes a shared
    // listening port, zero leaves it to the connection's own listen operation.
    ctx->user_port = script_get_first_port(code);
    code->listen_port = ctx->user_port;
    if (f.has_console) {
        d->console_protocol = f.console_protocol;
        contact_copy_text(d->console_address, sizeof d->console_address, f.console_address);
    }
    if (f.has_test_protocol) d->protocol = f.test_protocol;
    // Any value other than batch is taken as single, so an unknown mode does not reach the report
    // destination.
    if (f.has_report) ctx->report_mode = f.report_mode == REPORT_MODE_BATCH ? REPORT_MODE_BATCH : REPORT_MODE_SINGLE;
    if (f.has_versions) {
        d->console_version = f.versions[SETUP_CONSOLE_VERSION];
        d->console_kind = f.versions[SETUP_CONSOLE_KIND];
        d->e1_version = f.versions[SETUP_E1_VERSION];
        d->e1_kind = f.versions[SETUP_E1_KIND];
        d->e2_version = f.versions[SETUP_E2_VERSION];
        d->e2_kind = f.versions[SETUP_E2_KIND];
        // This is only the requested mode. setup_connection may replace it with the script's
        // default or settle on another, and the answer to E1 carries the final value.
        code->port_share_mode = f.share_mode;
    }
    if (f.has_multiplexed) d->multiplexed = f.multiplexed;
    if (f.has_e1_test_port) d->e1_port = f.e1_test_port;
    d->skip_validation = f.skip_validation;
    // Only ever raises the flag; a record without the check leaves what script_load has set.
    if (f.receive_check) code->test_data.has_flagged_receive = 1;
    // E2 names the pair itself; E1's name stays the report's name.
    rc = run_names_make_unique_name(comm_get_protocol(d->console_comm), d->port_text_1, d->port_text_2, d->run_name,
                                    &d->run_name_length, status);
    if (rc != TVN_RC_OKAY) return rc;
    // Needs the unique run name made just above, since the counter is created under it. The later
    // QUERY event uses the same name.
    d->counter = counter_create(d->run_name);
    if (d->counter == nullptr)
        return status_set(status, TVN_RC_ERROR, MSG_NAMED_OBJECT_FAILED, SRC_ID, __LINE__, nullptr);

    // Addresses: E2's test address (a loopback text means the console's
    // address) and E1's address for the test connection.
    comm_desc* partner = d->partner_comm;
    own_address(d, d->alt_address, sizeof d->alt_address);
    char test_address[ENDPOINT_TEXT_FIELD_SIZE] = {};
    if (f.has_e2_test_address) contact_copy_text(test_address, sizeof test_address, f.e2_test_address);
    if (partner_is_loopback(d->protocol, test_address))
        contact_copy_text(test_address, sizeof test_address, d->console_address);
    // Redirected means that E2 is to test from an address other than the one E1 reached it on. An
    // empty or identical test address leaves the flag alone.
    if (test_address[0] != '\0' && std::strcmp(test_address, d->alt_address) != 0) d->partner_redirected = 1;
    comm_set_local_address(partner, d->partner_redirected ? test_address : "");
    // Three sources for E1's address, the later one winning: the control connection's peer, then
    // E1's test address, then the address E1 gave for E2. Loopback or empty texts are passed over.
    // For example, a loopback test address with a usable address for E2 ends with the latter, and
    // with neither usable the peer stays.
    const char* e1 = comm_get_partner(d->console_comm);
    if (f.has_e1_test_address) {
        audit_trace_category(TRACE_SETUP, "NAT flow addr:%s,inbound addr:%s\n", f.e1_test_address, e1);
        if (f.e1_test_address[0] != '\0' && !partner_is_loopback(d->protocol, f.e1_test_address))
            e1 = f.e1_test_address;
    }
    if (f.has_e1_address_for_e2 && f.e1_address_for_e2[0] != '\0' &&
        !partner_is_loopback(d->protocol, f.e1_address_for_e2))
        e1 = f.e1_address_for_e2;
    contact_copy_text(ctx->e1_address, sizeof ctx->e1_address, e1);
    comm_set_partner(partner, ctx->e1_address);
    contact_copy_text(d->partner_address, sizeof d->partner_address, ctx->e1_address);
    for (const setup_range& r : f.ranges) {
        endpoint_range* range = command_context_range_create();
        if (range == nullptr) return no_memory(status, __LINE__);
        range->type = r.type;
        range->bin_count = static_cast<u32>(r.bins.size());
        // The range joins the descriptor's list before its bins are filled, so a failure further
        // down leaves it with the descriptor. Only when the append itself fails must it be
        // destroyed here.
        if (list_append(d->ranges, range) != TVN_RC_OKAY) {
            command_context_range_destroy(range);
            return no_memory(status, __LINE__);
        }
        for (const setup_bin& b : r.bins) {
            auto* bin = static_cast<endpoint_bin*>(memory_alloc(sizeof(endpoint_bin), SRC_ID, __LINE__));
            if (bin == nullptr) return no_memory(status, __LINE__);
            *bin = endpoint_bin{b.lower, b.upper};
            // A bin belongs to the range once appended; one that could not be appended has no
            // owner yet and is freed here.
            if (list_append(range->bins, bin) != TVN_RC_OKAY) {
                memory_free(bin);
                return no_memory(status, __LINE__);
            }
        }
    }
    d->range_count = static_cast<u32>(f.ranges.size());
    clock_selection_e2_record(d, f);

    if (!d->skip_validation) {
        rc = script_load_create_semaphores(code, status);
        if (rc != TVN_RC_OKAY) return rc;
    }
    // Must follow the address and version steps, because the destination copies the console
    // address, the redirection and both versions from the descriptor.
    rc = fill_report_destination(ctx);
    if (rc != TVN_RC_OKAY) return rc;
    return check_protocol(ctx);
}

// E2 reports to its E1, which passes them on to the console that the record
// describes.
tvn_rc fill_report_destination(e2setup_context* ctx) {
    endpoint_desc* d = ctx->desc;
    const setup_e2_fields& f = ctx->rec.fields;
    // Attached to the descriptor at once, so a later setup failure leaves no loose destination.
    d->endreport = report_sender_destination_create();
    if (d->endreport == nullptr) return no_memory(d->status, __LINE__);
    endreport_desc* dest = d->endreport;
    contact_desc* to_e1 = dest->console_contact;
    *to_e1 = *d->console_comm->contact;
    // The contact starts as a copy of the control connection's, but reports do not travel over a
    // datagram protocol. UDP and RTP become TCP, their version 6 forms become TCP6, and IPX
    // becomes SPX; RTP6, for instance, gives TCP6. Other protocols stay as they are.
    u8 control = comm_get_protocol(d->console_comm);
    if (control == PROTOCOL_UDP || control == PROTOCOL_RTP) control = PROTOCOL_TCP;
    if (control == PROTOCOL_UDP6 || control == PROTOCOL_RTP6) control = PROTOCOL_TCP6;
    if (control == PROTOCOL_IPX) control = PROTOCOL_SPX;
    to_e1->protocol = control;
    contact_copy_text(to_e1->server_program, sizeof to_e1->server_program, f.report_port);
    // Reports go to E1's test address if it is usable, otherwise to the peer address copied with
    // the contact. The address E1 gave for E2 is not considered here, unlike for the test
    // connection.
    if (f.has_e1_test_address && f.e1_test_address[0] != '\0' &&
        !partner_is_loopback(d->protocol, f.e1_test_address))
        contact_copy_text(to_e1->partner, sizeof to_e1->partner, f.e1_test_address);
    // When test traffic is bound to another address, reports still leave from the address E2 has
    // on the control connection.
    if (d->partner_redirected) contact_copy_text(to_e1->local_address, sizeof to_e1->local_address, d->alt_address);
    contact_desc* console = dest->forward_contact;
    console->protocol = d->console_protocol;
    contact_copy_text(console->partner, sizeof console->partner, d->console_address);
    contact_copy_text(console->server_program, sizeof console->server_program, f.console_report_port);
    contact_copy_text(console->service_quality.text, sizeof console->service_quality.text,
                      f.console_service_quality);
    dest->report_mode = ctx->report_mode;
    // A missing kind and a kind of 0 both count as kind 1.
    dest->report_kind = f.has_report_kind && f.report_kind != 0 ? f.report_kind : 1;
    std::memcpy(dest->report_tag, f.report_tag, sizeof dest->report_tag);
    contact_copy_text(dest->name, sizeof dest->name, f.run_name);
    // The length includes the terminating zero: a name of five characters gives 6.
    dest->name_length = static_cast<u32>(std::strlen(dest->name)) + 1;
    dest->console_level = d->console_version;
    dest->partner_level = d->e1_version;
    dest->firewall = f.firewall;
    dest->socks_flag = f.has_socks ? f.socks_flag : 0;
    contact_copy_text(dest->socks_text, sizeof dest->socks_text, f.socks_server);
    return TVN_RC_OKAY;
}

// A datagram test connection takes datagrams only from E1: from every
// address under which the setup knows it (the control connection's peer, its
// test address, the address it gave for E2), since its test traffic may leave
// from another address than its control connection.
void trust_e1(e2setup_context* ctx, comm_desc* test) {
    const setup_e2_fields& f = ctx->rec.fields;
    for (const char* text : {static_cast<const char*>(ctx->e1_address), comm_get_partner(ctx->desc->console_comm),
                             f.has_e1_test_address ? f.e1_test_address : "",
                             f.has_e1_address_for_e2 ? f.e1_address_for_e2 : ""})
        (void)datagram_trust_address(test, text);
}

// The pair's ranges go to a datagram test connection, whose streams sort
// their jitter and loss runs into them.
void pass_ranges(e2setup_context* ctx, comm_desc* test) {
    const std::vector<setup_range>& ranges = ctx->rec.fields.ranges;
    // Nothing is passed for a pair without ranges, for a protocol that is not a datagram one, or
    // for a connection that lacks the operation.
    if (ranges.empty() || !comm_is_datagram_protocol(ctx->desc->protocol) || test->ops.op_set_ranges == nullptr) return;
    // The outer vector gets its full size first, so the data pointers stored in list stay valid
    // while the loop goes on. Two ranges with 3 and 1 bins give entries with counts 3 and 1. All
    // of this is local, so the operation must not keep the pointers after it returns.
    std::vector<std::vector<dbucket_range>> pairs(ranges.size());
    std::vector<comm_range> list(ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i) {
        for (const setup_bin& b : ranges[i].bins) pairs[i].push_back(dbucket_range{b.lower, b.upper});
        list[i] = comm_range{ranges[i].type, static_cast<u32>(pairs[i].size()), pairs[i].data()};
    }
    const comm_range_list range_list{static_cast<u32>(list.size()), list.data()};
    (void)test->ops.op_set_ranges(test, &range_list);
}

// Opens the test connection's listening point.
tvn_rc setup_connection(e2setup_context* ctx) {
    endpoint_desc* d = ctx->desc;
    comm_desc* test = ctx->test.get();
    comm_desc* control = d->console_comm;
    code_desc* code = d->code;
    status_desc* status = d->status;
    comm_set_server_program(test, std::to_string(ctx->user_port).c_str());
    for (u32 key : {COMM_OPTION_SNDBUF, COMM_OPTION_RCVBUF, u32{5}}) {
        u32 value = script_find_option(code, key);
        // A value of 0 means that the script does not set the option, and the connection keeps its
        // own. The bound on key protects the options array.
        if (value != 0 && key < COMM_OPTION_COUNT) test->options[key] = comm_option_record{1, value};
    }
    if (ctx->user_port == 0 && (d->e1_version < PEER_VERSION_SHARED_CONTROL_PORT || d->e2_version < PEER_VERSION_SHARED_CONTROL_PORT)) {
        clock_selection_e2_start(d, control, ctx->e1_address);
        return script_load_prepare_test_data(control, code, status);
    }
    const u8 p = d->protocol;
    // The protocol used to open the port can differ from the pair's protocol, so the shared port
    // is acquired with open_as while the choices below go by p.
    const u8 open_as = partner_open_protocol(p);
    tvn_rc rc = partner_set_test_protocol(test, p, status);
    if (rc != TVN_RC_OKAY) return rc;
    u8 type = control->contact->service_quality_type;
    // Modes 1 and 2 belong to the setup stage; run_script moves them to 3 and 4 when the
    // connection goes into the run.
    if (type == QOS_TYPE_FLOWSPEC || type == QOS_TYPE_TEMPLATE) test->qos_mode = 1;
    if (type == QOS_TYPE_TOS) test->qos_mode = 2;
    // parse_setup left the redirected test address in partner_comm, or an empty text if there was
    // no redirection. It has to be in place before listening.
    comm_set_local_address(test, comm_get_local_address(d->partner_comm));
    comm_set_stream_bind_mode(test, settings_get_stream_bind_mode());
    test->streaming_mode = code->stream_form;
    if (ctx->user_port != 0) {
        rc = shared_ports_acquire_listen(open_as, ctx->user_port, test, control, status, &test->port);
        if (rc != TVN_RC_OKAY) return rc;
        // The mode from the record is kept for TCP only if both E1 and the console are recent
        // enough to choose one. If E1 knows share modes but either of them cannot choose, the
        // script's default replaces it.
        if ((p == PROTOCOL_TCP || p == PROTOCOL_TCP6) && d->e1_version >= PEER_VERSION_SHARE_MODE &&
            !(d->e1_version >= PEER_VERSION_E1_SHARE_CHOICE && d->console_version >= PEER_VERSION_CONSOLE_SHARE_CHOICE))
            code->port_share_mode = code->port_share_default;
        // In mode 0 the pair is found by a port number together with E1's address, not by a
        // generated correlator.
        if (code->port_share_mode == 0 && (p == PROTOCOL_TCP || p == PROTOCOL_TCP6) &&
            d->e1_version >= PEER_VERSION_SHARE_MODE) {
            // Pairs of a multiplexed run would all show the same control port, so they use the
            // test port that E1 reported if its version sends one. Other pairs use the local port
            // of the control connection, converted from text.
            u32 number = d->multiplexed && d->e1_version >= PEER_VERSION_E1_TEST_PORT
                             ? d->e1_port
                             : static_cast<u32>(std::strtoul(comm_get_local_port(control), nullptr, 10));
            // The key must be unique: a second pair with the same number and E1 address is refused
            // here, before it could disturb the first one's registration.
            if (correlators_find_named(number, ctx->e1_address) != nullptr)
                return status_set(status, TVN_RC_REFUSED, MSG_PORT_UNAVAILABLE, SRC_ID, __LINE__, "%d", number);
            if (correlators_create_named(code, number, ctx->e1_address, 0) == 0) return no_memory(status, __LINE__);
            ctx->corr = correlators_find_named(number, ctx->e1_address);
        } else {
            // Other pairs get a generated number, with 0 meaning that none could be made. A stream
            // protocol then ends in mode 1 unless 2 was asked for; a TCP pair in mode 0 whose E1
            // predates share modes therefore becomes 1.
            u32 number = correlators_create(code, 0);
            if (number == 0) return no_memory(status, __LINE__);
            if (comm_is_stream_protocol(p) && code->port_share_mode != 2) code->port_share_mode = 1;
            ctx->corr = correlators_find(number);
        }
    } else {
        // RTP listens on the even ports of its own range.
        if ((p == PROTOCOL_RTP || p == PROTOCOL_RTP6) && test->port != nullptr) test->port->bind_kind = PORT_BIND_RTP;
        rc = test->ops.op_listen(test, control, status);
        if (rc != TVN_RC_OKAY) return rc;
    }
    if (p == PROTOCOL_UDP6 || p == PROTOCOL_RTP || p == PROTOCOL_RTP6) comm_set_partner(test, ctx->e1_address);
    if (comm_is_datagram_protocol(p)) trust_e1(ctx, test);
    clock_selection_e2_start(d, control, ctx->e1_address);
    return script_load_prepare_test_data(test, code, status);
}

// The payload files E1 passes on before E2 answers; with a setup that failed
// already, E1's list is answered with the failure.
tvn_rc take_payloads(endpoint_desc* d, tvn_rc rc) {
    // Returns at once if no files were announced. Otherwise the exchange with E1 takes place even
    // after a failure, so that E1's list is not left unanswered ahead of the status reply.
    if (!d->flowinfo->fepl_announced) return rc;
    u8 failed = 0;
    tvn_rc transfer_rc = payload_transfer_e2(d->console_comm, d->flowinfo, &failed, rc, d->status);
    // The first failure wins: a setup error is returned even if the exchange went well, and a
    // transfer error only if the setup had succeeded.
    return rc != TVN_RC_OKAY ? rc : transfer_rc;
}

// Builds REPLY_OK (or the status reply after a failure) and sends it to E1.
tvn_rc open_connections(e2setup_context* ctx) {
    endpoint_desc* d = ctx->desc;
    // Listening comes before the answer, so the port and correlator are already in place when E1
    // learns of them.
    tvn_rc rc = setup_connection(ctx);
    u32 length = 0;
    if (rc == TVN_RC_OKAY) {
        setup_e2_reply reply;
        reply.correlator = script_get_correlator(d->code);
        contact_copy_text(reply.run_name, sizeof reply.run_name, d->run_name);
        reply.has_share_mode = 1;
        reply.share_mode = d->code->port_share_mode;
        reply.has_test_port = 1;
        contact_copy_text(reply.test_port, sizeof reply.test_port, comm_get_server_program(ctx->test.get()));
        clock_selection_e2_estimate(d, &reply);
        // The answer is built in the buffer that held the request. From here on the setup must use
        // ctx->rec and not d->record.
        rc = setup_records_write_e2_reply(reply, d->record, d->record_size, &length, d->status);
    }
    // Payloads are taken after the answer is built but before it is sent, so a failed transfer can
    // still turn it into a status reply.
    rc = take_payloads(d, rc);
    if (rc != TVN_RC_OKAY) {
        command_context_answer_status(d);
        return rc;
    }
    return command_context_answer(d, 1);
}

// Closes the pair's accounts after a run or a failed setup: clock selection, audit and log. It
// reads console_comm, so it must come before the descriptor is destroyed.
void script_done(e2setup_context* ctx, tvn_rc run_rc) {
    endpoint_desc* d = ctx->desc;
    clock_selection_release(d);
    if (d->admitted) {
        audit_end_test(MSG_AUDIT_EVENT_END, &ctx->token);
        audit_write_record(MSG_AUDIT_EVENT_END, run_rc, "2", console_protocol_message(d), test_protocol_message(d),
                           ctx->checked_address, ctx->e1_address);
    }
    if (run_rc != TVN_RC_OKAY) {
        // A communication failure, or a failure while streaming, is only traced; other failures go
        // to the error log.
        if (run_rc == TVN_RC_COMM_FAILURE || comm_get_streaming_mode(d->console_comm) != STREAM_NONE)
            audit_trace_category(TRACE_SETUP, "! Following NOT logged. TVN:%d Is this OK?\n",
                                 d->status->primary.index);
        else
            log_write_status(d->status, nullptr);
    }
}

// Runs the script on the connection that run_pair has put in console_comm, so by now that is the
// test connection and no longer the control connection.
tvn_rc run_script(e2setup_context* ctx) {
    endpoint_desc* d = ctx->desc;
    comm_desc* test = d->console_comm;
    if (test->qos_mode == 1) test->qos_mode = 3;
    if (test->qos_mode == 2) test->qos_mode = 4;
    test->contact->partner_version = d->e1_version;
    if (d->protocol == PROTOCOL_RTP || d->protocol == PROTOCOL_RTP6) test->contact->protocol = d->protocol;
    code_desc* code = d->code;
    // The pair's key in the pairs list, as E1 and the console know it; the
    // list takes its keys when the pair is added, so it comes first.
    d->correlator = marshal_get_u32(ctx->rec.fields.report_tag + SETUP_TAG_SIZE - 4);
    // The pair is listed, and held for its console and its E1, before its
    // script runs; the interpreter takes it off the list when the run ends.
    if (d->console_version >= PEER_VERSION_CONSOLE_PAIRS_LIST) {
        tvn_rc rc = pairs_list_add(d, PAIRS_LIST_ROLE_E2, d->status);
        if (rc != TVN_RC_OKAY) return rc;
    }
    // Done for consoles of every version, also for those too old for the list entry above.
    tvn_rc held = pairs_list_hold_run(d, d->run_name, ctx->checked_address, ctx->e1_address, d->status);
    if (held != TVN_RC_OKAY) return held;
    code->accept_budget = E2_ACCEPT_BUDGET_S;
    code->execute_type = EXECUTE_TYPE_E2;
    // Lent to the script for the run and taken back right after it; the destination stays the
    // descriptor's.
    code->endreport = d->endreport;
    d->query_event = event_create_named((std::string("QUERY") + d->run_name).c_str());
    tvn_rc rc = pair_run_execute(d, test);
    code->endreport = nullptr;
    // With a correlator the script is no longer the descriptor's, so the pointer is dropped once
    // the run ends. The early returns above leave that to release_pair.
    if (ctx->corr != nullptr) d->code = nullptr;
    return rc;
}

// After a good read: the listening point, the answer, the run and its end.
void run_pair(e2setup_context* ctx) {
    endpoint_desc* desc = ctx->desc;
    tvn_rc rc = open_connections(ctx);
    // Called on success and on failure, with rc telling which, so that the received files are
    // dealt with either way.
    payload_transfer_give_to_script(desc->flowinfo, desc->code, rc);
    if (rc == TVN_RC_OKAY) {
        // The test connection takes the control connection's place.
        comm_set_local_address(ctx->test.get(), comm_get_local_address(desc->partner_comm));
        // release() empties ctx->test, so release_pair does not destroy a connection that the
        // descriptor now owns.
        command_context_set_console_comm(desc, ctx->test.release());  // the descriptor owns it now
        desc->console_comm->skip_start_handshake = 0;
        pass_ranges(ctx, desc->console_comm);
        // Must be cleared before the run, since the registered script is tied to the correlator.
        if (ctx->corr != nullptr) desc->owns_code = 0;
        rc = run_script(ctx);
    }
    script_done(ctx, rc);
}

// What is left of a pair's set-up once its run is over or never came.
void release_pair(e2setup_context* ctx) {
    endpoint_desc* desc = ctx->desc;
    ctx->test.reset();  // before the correlator, whose release waits for its holders
    if (ctx->corr != nullptr) {
        // Cleared first, so that the descriptor, which outlives this call, keeps no pointer to the
        // script after the correlator has gone.
        desc->code = nullptr;
        correlators_destroy(ctx->corr);
        ctx->corr = nullptr;
    }
}

// Creates the script and the test connection, then reads the record into them. After a failure the
// caller must still call release_pair, as either may exist.
tvn_rc prepare(e2setup_context* ctx) {
    endpoint_desc* desc = ctx->desc;
    desc->code = script_create();
    ctx->test.reset(comm_create());
    if (desc->code == nullptr || ctx->test == nullptr) return no_memory(desc->status, __LINE__);
    return parse_setup(ctx);
}

// ---- members of a multiplexed run on E1's shared flow

tvn_rc member_prepare(const endpoint_desc*, endpoint_desc* member, void** context) {
    // The pointer is handed out before it is checked, so on failure the caller holds null, which
    // member_destroy accepts.
    auto* ctx = new (std::nothrow) e2setup_context;
    *context = ctx;
    if (ctx == nullptr) return no_memory(member->status, __LINE__);
    ctx->desc = member;
    // Set before the record is read, and a record that carries the multiplexed field can still
    // overrule it.
    member->multiplexed = 1;
    member->multicast = 0;
    tvn_rc rc = prepare(ctx);
    // A member whose read failed still counts what it was admitted for.
    if (rc != TVN_RC_OKAY) script_done(ctx, rc);
    return rc;
}

// Needs a context from a member_prepare that succeeded; run_pair reports its own failures, so
// nothing is returned.
void member_run(endpoint_desc*, void* context) { run_pair(static_cast<e2setup_context*>(context)); }

void member_destroy(void* context) {
    auto* ctx = static_cast<e2setup_context*>(context);
    if (ctx == nullptr) return;
    release_pair(ctx);
    delete ctx;
}

const multiplex_member_ops SETUP_E2_MEMBER_OPS = {member_prepare, member_run, member_destroy};

// The header of a shared flow from E1 carries the control-record signature
// and the identity text, checked as in any signed record.
tvn_rc check_flow_header(endpoint_desc* desc) {
    // Reading starts behind the record header, where the signature and identity begin.
    byte_reader r(desc->record, desc->record_length, RECORD_HEADER_SIZE);
    return record_cursor_check_signature_and_identity(&r, desc->status);
}

}  // namespace

void setup_e2_handle_command(endpoint_ptr owned) {
    // The descriptor is destroyed when owned goes out of scope, after ctx, which borrows it.
    endpoint_desc* desc = owned.get();
    status_set_location(desc->status, STATUS_LOCATION_SERVER);
    status_set_location(desc->status2, STATUS_LOCATION_SERVER);
    if (desc->command == COMMAND_SETUP_E2_MULTIPLEX) {
        // The header is checked before any member is read; if it fails, the whole flow is answered
        // with one status reply.
        if (check_flow_header(desc) != TVN_RC_OKAY) {
            command_context_send_status_reply(desc);
            return;
        }
        desc->multiplexed = 1;
        desc->mplex_mode = MULTIPLEX_MODE_SETUP_E2;
        multiplex_handle_more(desc, &SETUP_E2_MEMBER_OPS);
        return;
    }
    e2setup_context ctx;
    ctx.desc = desc;
    tvn_rc rc = prepare(&ctx);
    if (rc != TVN_RC_OKAY) {
        (void)take_payloads(desc, rc);
        // No run follows, but the files are still handed over with the failure code, as in
        // run_pair.
        payload_transfer_give_to_script(desc->flowinfo, desc->code, rc);
        command_context_send_status_reply(desc);
        script_done(&ctx, rc);
    } else {
        run_pair(&ctx);
    }
    // Reached after both branches, so a partly prepared pair is released in the same way as one
    // that has run.
    release_pair(&ctx);
}
