// A reliable bulk transfer between two datagram connections, each end on its
// own thread: E1 sends a verifiable pattern in pieces from a buffer it reuses,
// E2 receives and checks every byte, and both end with the end-of-script flush.
#pragma once
#include <functional>
#include <thread>
#include <vector>
#include "comm_fixture.h"

struct bulk_outcome {
    tvn_rc sender = 99, receiver = 99;
    u32 sender_message = 0, receiver_message = 0;
    bool verified = false;
};

inline u8 bulk_pattern(u32 i) { return static_cast<u8>((i * 7) ^ (i >> 8) ^ (i >> 16)); }

// prepare_receiver runs on E2's thread before it accepts (bind there);
// prepare_sender on E1's thread before it connects. Each returns its connection.
inline bulk_outcome run_reliable_bulk(const std::function<comm_desc*()>& prepare_receiver,
                                      const std::function<comm_desc*()>& prepare_sender, u32 rto, u32 total,
                                      u32 piece) {
    bulk_outcome out;
    std::thread e2([&] {
        status_ptr s = make_status();
        comm_desc* r = prepare_receiver();
        if (r == nullptr) return;
        r->ops.op_set_timers(r, 64 * 1024, rto, 150, 120000, 1);
        r->ops.op_set_receive_window(r, piece);
        r->largest_buffer = 65536;
        std::vector<u8> got;
        std::vector<u8> buffer(65536);
        tvn_rc rc = r->ops.op_accept(r, s.get());
        while (rc == TVN_RC_OKAY && got.size() < total) {
            u32 n = 0;
            rc = r->ops.op_receive(r, piece, buffer.data(), 1, &n, 0, s.get());
            got.insert(got.end(), buffer.begin(), buffer.begin() + n);
        }
        out.verified = got.size() == total;
        for (u32 i = 0; out.verified && i < total; ++i) out.verified = got[i] == bulk_pattern(i);
        u32 flag = 1;
        if (rc == TVN_RC_OKAY) rc = r->ops.op_flush(nullptr, nullptr, r, &flag, s.get());
        out.receiver = rc;
        out.receiver_message = s->primary.index;
    });
    status_ptr s = make_status();
    comm_desc* t = prepare_sender();
    tvn_rc rc = t != nullptr ? TVN_RC_OKAY : TVN_RC_ERROR;
    if (t != nullptr) {
        t->ops.op_set_timers(t, 64 * 1024, rto, 150, 120000, 1);
        t->ops.op_set_send_window(t, piece);
        rc = t->ops.op_connect(t, s.get());
    }
    std::vector<u8> buffer(piece);
    for (u32 offset = 0; rc == TVN_RC_OKAY && offset < total; offset += piece) {
        u32 n = std::min(piece, total - offset);
        for (u32 i = 0; i < n; ++i) buffer[i] = bulk_pattern(offset + i);  // reused: resends need their copy
        rc = t->ops.op_send(t, n, buffer.data(), 0, s.get());
    }
    u32 flag = 0;
    if (rc == TVN_RC_OKAY) rc = t->ops.op_flush(nullptr, nullptr, t, &flag, s.get());
    out.sender = rc;
    out.sender_message = s->primary.index;
    e2.join();
    return out;
}
