// The clock selection of a setup (see clock_selection.h).
#include "endpoint/clock_selection.h"

#include "comm/clock_sync.h"
#include "endpoint/settings.h"
#include "engine/clock_service.h"
#include "foundation/peer_versions.h"
#include "foundation/soft_assert.h"

static const char SRC_ID[] = "clock_selection.cpp r1";

namespace {

constexpr u8 CLKSYNC_TYPES_WITH_TIME = CLKSYNC_TYPE_GPS | CLKSYNC_TYPE_NTP | 8 | CLKSYNC_TYPE_HARDWARE_TS;

u8 below_console_version(const endpoint_desc* desc, u8 selection) {
    return desc->console_version < PEER_VERSION_CONSOLE_CLOCK_SYNC ? CLKSYNC_TYPE_NONE : selection;
}

// Hardware time stamps need an external synchronised clock, which this
// platform lacks: one reading says so.
bool hardware_time_stamps_available() {
    clock_sync_set_params(settings_get_clksync_read_retries(), settings_get_clksync_read_limit());
    u32 state = 0;
    (void)clock_sync_read_once(&state, nullptr, nullptr);
    return state == CLOCK_SYNC_STATE_ESTIMATE;
}

bool datagram_test_protocol(u8 protocol) {
    return protocol == PROTOCOL_UDP || protocol == PROTOCOL_RTP || protocol == PROTOCOL_UDP6 ||
           protocol == PROTOCOL_RTP6;
}

}  // namespace

void clock_selection_e1(endpoint_desc* desc, u8 selection) {
    u8 mask = below_console_version(desc, selection);
    if ((mask & CLKSYNC_TYPE_HARDWARE_TS) && !hardware_time_stamps_available())
        mask &= static_cast<u8>(~CLKSYNC_TYPE_HARDWARE_TS);
    mask &= static_cast<u8>(~(CLKSYNC_TYPE_GPS | CLKSYNC_TYPE_NTP));
    // E2 synchronises with this endpoint's service: without a running clock,
    // or with no socket to answer on, it would wait for replies in vain.
    if (!clock_sync_is_active() || !clock_service_bound()) mask &= static_cast<u8>(~CLKSYNC_TYPE_ENDPOINT);
    desc->clksync_select_mask = mask;
    desc->clksync_type = CLKSYNC_TYPE_NONE;
    desc->clksync_time = 0;
    if (mask & (CLKSYNC_TYPE_ENDPOINT | CLKSYNC_TYPE_GPS)) {
        if (mask & CLKSYNC_TYPE_ENDPOINT) desc->clksync_time = clock_sync_now();
        desc->clksync_generation = clock_sync_get_generation();
    }
}

void clock_selection_e1_fields(const endpoint_desc* desc, setup_e2_fields* fields) {
    fields->has_clksync = 1;
    fields->clksync_select = desc->clksync_select_mask;
    fields->partner_table_id = clock_service_partner_table_id();
    fields->clksync_time = desc->clksync_time;
}

void clock_selection_e1_take_reply(endpoint_desc* desc, const setup_e2_reply& reply) {
    desc->clksync_reply = reply.estimate_state;
    for (u32 i = 0; i < 4; ++i) desc->clksync_values[i] = reply.estimate[i];
    // E1 stamps only with a clock it offered; an answer naming another leaves
    // the pair without one.
    const u8 type = reply.estimate_state != 0 ? reply.clksync_type : CLKSYNC_TYPE_NONE;
    desc->clksync_type = (type & desc->clksync_select_mask) == type ? type : CLKSYNC_TYPE_NONE;
    // E2 took the time of row 20 as the base of the run's time stamps; an
    // answer without a time keeps it, so that both ends count from one base.
    if (desc->clksync_type & CLKSYNC_TYPES_WITH_TIME) desc->clksync_time = reply.clksync_time;
}

void clock_selection_e2_record(endpoint_desc* desc, const setup_e2_fields& fields) {
    desc->clksync_select_mask = fields.has_clksync ? below_console_version(desc, fields.clksync_select)
                                                   : CLKSYNC_TYPE_NONE;
    desc->partner_table_id = fields.partner_table_id;
    desc->clksync_time = fields.clksync_time;
    desc->clksync_type = CLKSYNC_TYPE_NONE;
}

void clock_selection_e2_start(endpoint_desc* desc, comm_desc* control, const char* e1_address) {
    desc->clksync_type = CLKSYNC_TYPE_NONE;
    if (!datagram_test_protocol(desc->protocol)) return;
    u8 mask = desc->clksync_select_mask;
    if (!clock_sync_is_active()) mask &= static_cast<u8>(~(CLKSYNC_TYPE_ENDPOINT | CLKSYNC_TYPE_GPS));
    if (mask & (CLKSYNC_TYPE_ENDPOINT | CLKSYNC_TYPE_GPS)) desc->clksync_generation = clock_sync_get_generation();
    u8 type = CLKSYNC_TYPE_NONE;
    if (mask & CLKSYNC_TYPE_HARDWARE_TS) {
        if (hardware_time_stamps_available())
            type = CLKSYNC_TYPE_HARDWARE_TS;
        else
            mask &= static_cast<u8>(~CLKSYNC_TYPE_HARDWARE_TS);
    }
    if (type == CLKSYNC_TYPE_NONE) mask &= static_cast<u8>(~(CLKSYNC_TYPE_GPS | CLKSYNC_TYPE_NTP));
    if (type == CLKSYNC_TYPE_NONE && (mask & CLKSYNC_TYPE_ENDPOINT)) {
        // The requests leave from E2's own address when the pair is redirected.
        contact_desc contact = *control->contact;
        if (desc->partner_redirected && desc->alt_address[0] != '\0')
            contact_copy_text(contact.local_address, sizeof contact.local_address, desc->alt_address);
        partner_entry* entry = nullptr;
        status_ptr status = status_make(STATUS_LOCATION_SERVER);
        if (status && clock_service_sync_start(e1_address, desc->partner_table_id, &contact,
                                               CLOCK_SERVICE_START_WAIT_MS, &entry, status.get()) == TVN_RC_OKAY) {
            type = CLKSYNC_TYPE_ENDPOINT;
            desc->clksync_entry = entry;
        } else {
            mask &= static_cast<u8>(~CLKSYNC_TYPE_ENDPOINT);
        }
    }
    desc->clksync_select_mask = mask;
    desc->clksync_type = type;
}

void clock_selection_e2_estimate(endpoint_desc* desc, setup_e2_reply* reply) {
    reply->estimate_state = CLOCK_SYNC_STATE_NONE;
    reply->clksync_type = desc->clksync_type;
    reply->clksync_time = 0;
    if (desc->clksync_type == CLKSYNC_TYPE_ENDPOINT && desc->clksync_entry != nullptr) {
        partner_table_estimate e{};
        (void)clock_service_estimate(static_cast<const partner_entry*>(desc->clksync_entry), &e);
        if (e.state != CLOCK_SYNC_STATE_NONE) {
            reply->estimate_state = e.state;
            reply->estimate[0] = e.uncertainty;
            reply->estimate[1] = e.error;
            reply->estimate[2] = e.rtd_mean;
            reply->estimate[3] = e.rtd_ci;
        }
    }
    // The external clocks have no reading here: their state is 0 as well.
    desc->clksync_reply = reply->estimate_state;
}

void clock_selection_apply(const endpoint_desc* desc, comm_desc* test) {
    if (test == nullptr) return;
    u8 type = desc->clksync_type;
    // E1 stamps with its clock only when E2's answer carried an estimate; E2
    // then measures against it, and otherwise neither end does.
    if (desc->clksync_entry != nullptr && desc->clksync_reply == CLOCK_SYNC_STATE_NONE) type = CLKSYNC_TYPE_NONE;
    clock_selection_clear(test);
    test->clock_selection = type;
    if (type == CLKSYNC_TYPE_NONE) return;
    test->clock_base_time = desc->clksync_time;
    if (type & (CLKSYNC_TYPE_ENDPOINT | CLKSYNC_TYPE_GPS)) {
        test->clock_generation = desc->clksync_generation;
        test->clock_partner = desc->clksync_entry;
    }
}

void clock_selection_clear(comm_desc* test) {
    if (test == nullptr) return;
    test->clock_selection = COMM_CLOCK_NONE;
    test->clock_generation = 0;
    test->clock_base_time = 0;
    test->clock_partner = nullptr;
}

void clock_selection_release(endpoint_desc* desc) {
    if (desc->clksync_entry == nullptr) return;
    tvn_rc rc = clock_service_sync_release(static_cast<partner_entry*>(desc->clksync_entry));
    SOFT_ASSERT_SAYING(rc == TVN_RC_OKAY, "trc == TVN_RC_OKAY");
    desc->clksync_entry = nullptr;
}
