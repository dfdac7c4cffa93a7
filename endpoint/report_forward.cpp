// Report forwarding at E1 (see report_forward.h).
#include "endpoint/report_forward.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "comm/comm.h"
#include "comm/contact.h"
#include "endpoint/command_context.h"
#include "engine/report_buffer.h"
#include "engine/report_sender.h"
#include "foundation/byte_cursor.h"
#include "foundation/log.h"
#include "foundation/marshal.h"
#include "foundation/message_numbers.h"
#include "foundation/soft_assert.h"

static const char SRC_ID[] = "report_forward.cpp r1";

namespace {

// What E1 knows of one pair it runs: where its partner is and where its
// console wants reports.
struct forward_pair {
    std::string run_name;
    std::string partner_address;
    contact_desc console_contact;
    u8 firewall;
    u8 console_level;
    u8 socks_flag;
    char socks_text[REPORT_SENDER_SOCKS_TEXT_SIZE];
};

std::mutex g_lock;
std::vector<forward_pair> g_pairs;

// The header record as read: only the fields that E1 acts on; the console it
// names is not trusted and goes unused.
struct forward_header {
    u32 kind = REPORT_SENDER_KIND_ERROR;
    u8 more = 0;
    char run_name[REPORT_SENDER_NAME_SIZE] = {};
    u8 answer = 1;
};

// Reads the header; false when it is malformed or does not end where its length says.
bool read_header(const u8* record, u32 length, forward_header* out) {
    // Shorter than the three bytes after the command: no kind, flag or protocol.
    if (length <= 8) return false;
    SOFT_ASSERT(record[2] == COMMAND_REPORT_FORWARD);
    out->kind = record[3];
    out->more = record[4];
    byte_reader r(record, length, 6);
    char text[COMM_SERVICE_QUALITY_SIZE + 8];
    u32 n = 0;
    for (int field = 0; field < 3; ++field) {  // console address, service quality, report port
        r.get_string(text, sizeof text, &n);
        if (r.failed() || n > COMM_SERVICE_QUALITY_SIZE) return false;
    }
    r.get_string(out->run_name, sizeof out->run_name, &n);
    if (r.failed() || n >= REPORT_SENDER_NAME_SIZE) return false;
    if (r.more() && (*r.at() == 0 || *r.at() == 1)) {  // the SOCKS flag and server
        r.skip(1);
        r.get_string(text, sizeof text, &n);
        if (r.failed() || n > COMM_PARTNER_SIZE) return false;
    }
    if (r.more()) {
        u8 firewall = r.get_u8();
        if (firewall != REPORT_SENDER_FIREWALL_DONT_USE && firewall != REPORT_SENDER_FIREWALL_USE) return false;
    }
    if (r.more()) out->answer = r.get_u8();
    if (r.more()) r.skip(1);  // the console level: E1 knows its console's own
    return !r.failed() && !r.more();
}

// The destination of an accepted forward: the registered pair's console.
bool find_pair(const forward_header& header, const char* sender, endreport_desc* dest) {
    std::lock_guard<std::mutex> guard(g_lock);
    for (const forward_pair& p : g_pairs) {
        if (p.run_name != header.run_name || p.partner_address != sender) continue;
        dest->report_mode = REPORT_MODE_FORWARDED;
        *dest->console_contact = p.console_contact;
        dest->forward_contact->protocol = 0;
        dest->firewall = p.firewall;
        dest->console_level = p.console_level;
        dest->socks_flag = p.socks_flag;
        std::memcpy(dest->socks_text, p.socks_text, sizeof dest->socks_text);
        std::snprintf(dest->name, sizeof dest->name, "%s", p.run_name.c_str());
        dest->name_length = static_cast<u32>(std::strlen(dest->name)) + 1;
        return true;
    }
    return false;
}

// Receives the report that follows an accepted header and queues it.
tvn_rc take_report(endpoint_desc* desc, endreport_desc* dest, u32 kind) {
    comm_desc* comm = desc->console_comm;
    report_ptr report(report_buffer_create(REPORT_MODE_BATCH, PROTOCOL_UDP, 125));
    if (report == nullptr) return status_set(desc->status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    comm->timeouts_active = 1;
    u32 got = 0;
    tvn_rc rc = comm->ops.op_receive_record(comm, report->buffer, report->buffer_size, &got, desc->status);
    if (rc == TVN_RC_OKAY && (got < REPORT_HEADER_SIZE || got > report->buffer_size))
        rc = status_set(desc->status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
    if (rc != TVN_RC_OKAY) return rc;
    report->offset = got;
    report->length = got;
    // The report sender takes the report whether it queues it or not.
    return report_sender_queue_forwarded(dest, report.release(), desc->status, kind);
}

}  // namespace

tvn_rc report_forward_register_pair(const char* run_name, const char* partner_address, const endreport_desc* console,
                                    status_desc* status) {
    forward_pair p;
    try {
        p.run_name = run_name;
        p.partner_address = partner_address;
    } catch (...) {
        return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    }
    p.console_contact = *console->console_contact;
    p.firewall = console->firewall;
    p.console_level = console->console_level;
    p.socks_flag = console->socks_flag;
    std::memcpy(p.socks_text, console->socks_text, sizeof p.socks_text);
    p.socks_text[sizeof p.socks_text - 1] = '\0';
    std::lock_guard<std::mutex> guard(g_lock);
    for (forward_pair& old : g_pairs) {
        if (old.run_name == p.run_name) {
            old = std::move(p);
            return TVN_RC_OKAY;
        }
    }
    try {
        g_pairs.push_back(std::move(p));
    } catch (...) {
        return status_set(status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    }
    return TVN_RC_OKAY;
}

void report_forward_unregister_pair(const char* run_name) {
    std::lock_guard<std::mutex> guard(g_lock);
    for (auto it = g_pairs.begin(); it != g_pairs.end(); ++it) {
        if (it->run_name == run_name) {
            g_pairs.erase(it);
            return;
        }
    }
}

bool report_forward_is_registered(const char* run_name) {
    std::lock_guard<std::mutex> guard(g_lock);
    for (const forward_pair& p : g_pairs)
        if (p.run_name == run_name) return true;
    return false;
}

void report_forward_clear() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_pairs.clear();
}

void report_forward_handle(endpoint_desc* desc) {
    status_set_location(desc->status, STATUS_LOCATION_CLIENT);
    status_set_location(desc->status2, STATUS_LOCATION_CLIENT);
    comm_desc* comm = desc->console_comm;
    comm->receive_timeout = REPORT_FORWARD_RECEIVE_TIMEOUT_S;
    endreport_desc* dest = report_sender_destination_create();
    if (dest == nullptr) status_set(desc->status, TVN_RC_NO_MEMORY, MSG_NO_MEMORY, SRC_ID, __LINE__, nullptr);
    // The sender as the connection knows it, never as a record claims.
    const char* sender = comm->contact->partner;
    bool ok = dest != nullptr;
    u32 length = desc->record_length;
    while (ok) {
        forward_header header;
        ok = length <= desc->record_size && read_header(desc->record, length, &header);
        if (!ok) {
            status_set(desc->status, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, SRC_ID, __LINE__, nullptr);
        } else if (!find_pair(header, sender, dest)) {
            // A run not held here, another pair's run, or a sender that is not
            // the pair's partner: all get the same answer.
            ok = false;
        } else {
            ok = take_report(desc, dest, header.kind) == TVN_RC_OKAY;
            // E2's last report of the pair: nothing more is forwarded for it.
            if (ok && (header.kind == REPORT_SENDER_KIND_FINAL || header.kind == REPORT_SENDER_KIND_ERROR))
                report_forward_unregister_pair(header.run_name);
        }
        bool further = ok && header.more == 1;
        marshal_put_u16(3, desc->record);
        desc->record[2] = ok ? REPORT_SENDER_CODE_REPLY_OK : REPORT_SENDER_CODE_ERROR_REPLY;
        if (header.answer == 1 || !ok) {
            if (command_context_send_record(desc, 0, desc->status2) != TVN_RC_OKAY) ok = false;
        } else if (!further && comm_is_connected(comm)) {
            if (comm->ops.op_disconnect(comm, desc->status2) != TVN_RC_OKAY) log_write_status(desc->status2, nullptr);
        }
        if (!ok || !further) break;
        comm->timeouts_active = 1;
        length = 0;
        if (comm->ops.op_receive_record(comm, desc->record, desc->record_size, &length, desc->status) != TVN_RC_OKAY)
            ok = false;
    }
    if (comm_is_connected(comm)) {
        if (ok) {
            status_clear(desc->status2);
            status_set_location(desc->status2, STATUS_LOCATION_CLIENT);
            comm->ops.op_disconnect(comm, desc->status2);
            status_clear(desc->status2);
            status_set_location(desc->status2, STATUS_LOCATION_CLIENT);
        } else {
            comm->ops.op_close(comm);
        }
    }
    report_sender_destination_destroy(dest);
}
