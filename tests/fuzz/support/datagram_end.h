// What the datagram harnesses share: a datagram connection of this endpoint
// (the real operations, with the fault-injecting socket table of the comm
// tests in place of a socket), into which a harness delivers datagrams from
// one partner address, and the cutting of an input into datagrams.
#pragma once
#include <memory>
#include <vector>

#include "comm/datagram.h"
#include "comm/datagram_state.h"
#include "comm/fault_wire.h"
#include "support/fuzz_support.h"

namespace fuzz {

// Each datagram of an input is a u16 big-endian length and that many bytes;
// a length past the end takes the rest.
inline std::vector<bytes> split_datagrams(const u8* data, size_t size) {
    std::vector<bytes> out;
    size_t at = 0;
    while (at + 2 <= size) {
        size_t length = (size_t{data[at]} << 8) | data[at + 1];
        at += 2;
        if (length > size - at) length = size - at;
        out.emplace_back(data + at, data + at + length);
        at += length;
    }
    return out;
}

// What a datagram receive promises about a failure: its status holds it,
// except the two documented forms, the end of the partner's stream (no
// message) and a receive time-out (TVN_RC_ERROR with TVN_RC_COMM_FAILURE and
// message 216 in the status).
inline bool datagram_failure_explained(tvn_rc rc, const status_desc* status) {
    if (rc == TVN_RC_END_OF_DATA) return true;
    if (rc == TVN_RC_ERROR && status->return_code == TVN_RC_COMM_FAILURE && status->primary.index == MSG_RECEIVE_TIMEOUT) return true;
    return consistent(rc, status);
}

// One end of a datagram pair on the fault wire: the connection under test is
// on end b; what it receives comes from end a's address, its partner.
class datagram_end {
public:
    // protocol: PROTOCOL_UDP or PROTOCOL_RTP; streaming_mode: STREAM_NONE for
    // the reliable protocol. Timers are short, so that waits end within
    // milliseconds once the input is used up.
    datagram_end(u8 protocol, u8 streaming_mode, bool timestamps) : status_(status_make(STATUS_LOCATION_SERVER)) {
        datagram_set_offered(true);
        comm_.reset(comm_create());
        ok_ = comm_ != nullptr && comm_set_protocol(comm_.get(), protocol, status_.get()) == TVN_RC_OKAY;
        if (!ok_) return;
        comm_desc* c = comm_.get();
        c->streaming_mode = streaming_mode;
        c->dg_timestamps = timestamps ? 1 : 0;
        c->contact->partner_version = 69;
        wire_.attach(c, &wire_.b);
        // The timers take effect at once, as the clock synchronisation's do.
        c->dg_state->timers_applied = 1;
        c->ops.op_set_timers(c, 5200, 20, 2, 50, 1);
        ok_ = c->ops.op_accept(c, status_.get()) == TVN_RC_OKAY;
    }
    bool ok() const { return ok_; }
    comm_desc* comm() { return comm_.get(); }
    status_desc* status() { return status_.get(); }
    void deliver(const bytes& datagram) { wire_.b.deliver(datagram, wire_.a.address, 0); }

private:
    // The wire outlives the connection, whose tear-down still uses its table.
    // Its waits run a million times faster: no partner answers here, and an
    // input of thousands of sleep announcements (each waited out, up to
    // 1200 s) must still end within a fuzzing time-out.
    fault_wire wire_{1000000};
    status_ptr status_;
    comm_ptr comm_;
    bool ok_ = false;
};

}  // namespace fuzz
