// Partner time-outs, the loopback rule and the console check at E1.
#include "endpoint/partner.h"

#include <atomic>
#include <cstring>

#include "comm/comm.h"
#include "endpoint/audit.h"
#include "endpoint/settings.h"
#include "foundation/message_numbers.h"

// Supplies connections with a shared time-out, maps a test protocol to the ones used for opening
// and for control, and decides whether a console may set up a test. The time-out is process-wide
// and atomic, while the rest works on its arguments alone. A refused console leaves two audit
// records.
static const char SRC_ID[] = "partner.cpp r1";

namespace {
std::atomic<u32> g_timeout_s{PARTNER_DEFAULT_TIMEOUT_S};
}  // namespace

void partner_set_timeout(u32 seconds) { g_timeout_s.store(seconds); }
u32 partner_get_timeout() { return g_timeout_s.load(); }

void partner_arm(comm_desc* comm) {
    if (comm == nullptr) return;
    // The value is copied, so a later partner_set_timeout affects only connections armed after it.
    comm->connect_timeout = partner_get_timeout();
    comm->receive_timeout = partner_get_timeout();
    comm->timeouts_active = 1;
}

u8 partner_is_loopback(u8 protocol, const char* text) {
    if (text == nullptr) return 0;
    // Only the listed spellings count, compared as text; other forms of a loopback address give 0.
    if (protocol == PROTOCOL_TCP6 || protocol == PROTOCOL_UDP6 || protocol == PROTOCOL_RTP6)
        return std::strcmp(text, "::1") == 0 || std::strcmp(text, "0:0:0:0:0:0:0:1") == 0;
    return std::strcmp(text, "127.0.0.1") == 0;
}

u8 partner_open_protocol(u8 test_protocol) {
    if (test_protocol == PROTOCOL_RTP) return PROTOCOL_UDP;
    if (test_protocol == PROTOCOL_RTP6) return PROTOCOL_UDP6;
    return test_protocol;
}

// Datagram tests get a stream protocol of the same family for control: RTP6 gives TCP6, and TCP
// stays TCP.
u8 partner_control_protocol(u8 test_protocol) {
    switch (test_protocol) {
    case PROTOCOL_IPX: return PROTOCOL_SPX;
    case PROTOCOL_UDP:
    case PROTOCOL_RTP: return PROTOCOL_TCP;
    case PROTOCOL_UDP6:
    case PROTOCOL_RTP6: return PROTOCOL_TCP6;
    default: return test_protocol;
    }
}

tvn_rc partner_set_test_protocol(comm_desc* comm, u8 test_protocol, status_desc* status) {
    const u8 open_as = partner_open_protocol(test_protocol);
    tvn_rc rc = comm_set_protocol(comm, open_as, status);
    // RTP opens as UDP and then needs a timer made for RTP; TCP maps to itself and gets none.
    if (rc == TVN_RC_OKAY && open_as != test_protocol) rc = comm_create_timer(comm, test_protocol, status);
    return rc;
}

tvn_rc partner_check_console_e1(comm_desc* console_comm, u8 test_protocol, const char* e2_address,
                                  status_desc* status) {
    u8 console_protocol = comm_get_protocol(console_comm);
    const char* address = comm_get_partner(console_comm);
    tvn_rc rc = settings_check_console(console_protocol, address, status);
    // An allowed console is not audited here. After a refusal, rc is kept unchanged through both
    // audit calls and returned.
    if (rc == TVN_RC_OKAY) return rc;
    u32 console_message = comm_protocol_name_message(console_protocol);
    u32 test_message = comm_protocol_name_message(test_protocol);
    audit_write_allow_record(MSG_AUDIT_EVENT_SETUP, 0, "1", console_message, test_message, MSG_AUDIT_REFUSED,
                                address, e2_address);
    audit_write_record(MSG_AUDIT_EVENT_END, rc, "1", console_message, test_message, address, e2_address);
    return rc;
}
