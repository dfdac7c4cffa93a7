// A fake connection for handler tests: records what a handler sends and
// answers its receives from a script of records; an empty script answers as
// a silent peer does once its time-out passes.
#pragma once
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "comm/comm.h"
#include "endpoint/command_codes.h"
#include "foundation/message_numbers.h"
#include "foundation/status.h"
#include "foundation/status_wire.h"

struct fake_wire {
    std::vector<std::vector<u8>> sent;
    std::deque<std::vector<u8>> replies;
    int connects = 0;
    std::string partner_at_connect;
    bool closed = false;
    size_t front_taken = 0;  // bytes of replies.front() that plain receives took already
    int disconnected_after = -1;  // records sent before the graceful disconnect
};

namespace fake_wire_detail {
inline std::map<const comm_desc*, fake_wire*>& wires() {
    static std::map<const comm_desc*, fake_wire*> m;
    return m;
}
inline std::mutex& lock() {
    static std::mutex m;
    return m;
}
// A connection detached while a run still holds it (its last user closes it
// later) meets a wire of its own that nobody reads.
inline fake_wire* of(const comm_desc* c) {
    static fake_wire detached;
    std::lock_guard<std::mutex> g(lock());
    auto it = wires().find(c);
    return it != wires().end() && it->second != nullptr ? it->second : &detached;
}
inline tvn_rc connect(comm_desc* c, status_desc*) {
    fake_wire* w = of(c);
    ++w->connects;
    w->partner_at_connect = comm_get_partner(c);
    c->connected = 1;
    return TVN_RC_OKAY;
}
inline tvn_rc send(comm_desc* c, u32 length, const void* buffer, u32, status_desc*) {
    const u8* b = static_cast<const u8*>(buffer);
    of(c)->sent.emplace_back(b, b + length);
    return TVN_RC_OKAY;
}
inline tvn_rc receive_record(comm_desc* c, void* buffer, u32 size, u32* length, status_desc* status) {
    fake_wire* w = of(c);
    if (w->replies.empty())
        return status_set(status, TVN_RC_TIMEOUT, MSG_MALFORMED_RECORD, "fake_wire", __LINE__, nullptr);
    std::vector<u8> r = w->replies.front();
    w->replies.pop_front();
    if (r.size() > size) r.resize(size);
    std::memcpy(buffer, r.data(), r.size());
    *length = static_cast<u32>(r.size());
    return TVN_RC_OKAY;
}
// Plain receives take the replies as one byte stream.
inline tvn_rc receive(comm_desc* c, u32 wanted, void* buffer, u8 receive_all, u32* received, u8, status_desc* status) {
    fake_wire* w = of(c);
    *received = 0;
    u8* out = static_cast<u8*>(buffer);
    while (*received < wanted && !w->replies.empty()) {
        const std::vector<u8>& r = w->replies.front();
        size_t n = std::min<size_t>(wanted - *received, r.size() - w->front_taken);
        std::memcpy(out + *received, r.data() + w->front_taken, n);
        *received += static_cast<u32>(n);
        w->front_taken += n;
        if (w->front_taken == r.size()) {
            w->replies.pop_front();
            w->front_taken = 0;
        }
        if (!receive_all) break;
    }
    if (*received == 0 || (receive_all && *received < wanted))
        return status_set(status, TVN_RC_TIMEOUT, MSG_COMM_TIMEOUT, "fake_wire", __LINE__, nullptr);
    return TVN_RC_OKAY;
}
inline tvn_rc disconnect(comm_desc* c, status_desc*) {
    c->connected = 0;
    fake_wire* w = of(c);
    if (w->disconnected_after < 0) w->disconnected_after = static_cast<int>(w->sent.size());
    return TVN_RC_OKAY;
}
inline void close(comm_desc* c) {
    c->connected = 0;
    of(c)->closed = true;
}
}  // namespace fake_wire_detail

// Binds comm to wire with protocol `protocol` (TCP by default), connected.
inline void fake_wire_attach(comm_desc* comm, fake_wire* wire, u8 protocol = PROTOCOL_TCP, bool connected = true) {
    comm_protocol_ops ops{};
    ops.op_connect = fake_wire_detail::connect;
    ops.op_send = fake_wire_detail::send;
    ops.op_receive_record = fake_wire_detail::receive_record;
    ops.op_receive = fake_wire_detail::receive;
    ops.op_disconnect = fake_wire_detail::disconnect;
    ops.op_close = fake_wire_detail::close;
    comm_install_ops(comm, protocol, &ops);
    comm->contact->protocol = protocol;
    comm->connected = connected ? 1 : 0;
    std::lock_guard<std::mutex> g(fake_wire_detail::lock());
    fake_wire_detail::wires()[comm] = wire;
}
inline void fake_wire_detach(const comm_desc* comm) {
    std::lock_guard<std::mutex> g(fake_wire_detail::lock());
    fake_wire_detail::wires().erase(comm);
}

// The return code and message of an error reply; -1 and 0 when the record is none.
struct reported {
    int return_code = -1;
    u32 message = 0;
};
inline reported decode_error(const std::vector<u8>& r) {
    reported out;
    if (r.size() < 3 || r[2] != COMMAND_ERROR_REPLY) return out;
    status_desc* s = status_create();
    u32 used = 0;
    if (status_wire_from_buffer(s, r.data() + 3, static_cast<u32>(r.size() - 3), &used) == TVN_RC_OKAY) {
        out.return_code = s->return_code;
        out.message = s->primary.index;
    }
    status_destroy(s);
    return out;
}
