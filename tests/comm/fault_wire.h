// A fault-injecting wire for the datagram protocols: a fake comm_socket_ops
// table that joins two connection objects in one process and drops,
// duplicates, delays (and so reorders) or cuts datagrams by per-direction
// rules. Time-outs asked of it are divided by a scale, so protocol time-outs
// of seconds pass in milliseconds. A test may also inject datagrams into an
// end and read what an end sent.
#pragma once
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <vector>
#include "comm/comm.h"
#include "foundation/memory.h"

// Each percentage is compared with a draw from 0 to 99, so 0 turns a fault off and 100 applies it
// each time its test is reached. The defaults give a wire without faults.
struct fault_rules {
    u32 drop_percent = 0;
    u32 duplicate_percent = 0;
    u32 delay_percent = 0;  // held back by delay_ms, so later datagrams overtake it
    u32 delay_ms = 0;
    u32 cut_percent = 0;    // cut below the shortest header (a damaged datagram)
};

// The queue holds what has arrived for this end, while the rules, the random numbers and the
// counters belong to what it sends. One lock guards both sides.
struct fault_end {
    std::mutex lock;
    std::condition_variable arrived;
    struct item {
        std::vector<u8> bytes;
        // The earliest moment at which a receive may take the item.
        std::chrono::steady_clock::time_point due;
        u32 source;  // network order
    };
    std::deque<item> queue;
    fault_end* peer = nullptr;
    fault_rules out;  // applied to what this end sends
    std::mt19937 random{1};
    u32 address = 0;  // network order
    // Dropped datagrams are included in sent. A duplicated one adds one to sent although two
    // copies are delivered.
    u32 sent = 0, dropped = 0, duplicated = 0, delayed = 0, cut = 0;
    std::vector<std::vector<u8>> sent_log;  // every datagram this end put on the wire
    bool keep_log = false;

    // Takes the receiving end's lock, so a sender must not hold that lock when it calls. Tests can
    // call it directly to inject bytes under any source address. The delay runs in real time and
    // is not divided by the scale: at scale 100, a delay of 20 ms lasts as long as a 2000 ms
    // time-out.
    void deliver(std::vector<u8> bytes, u32 source, u32 delay_ms) {
        std::lock_guard<std::mutex> g(lock);
        queue.push_back({std::move(bytes), std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms), source});
        arrived.notify_all();
    }
};

namespace fault_wire_detail {
inline std::mutex g_lock;
// The functions in the table receive only the connection, so this map is how they find their end
// of the wire.
inline std::map<const comm_desc*, fault_end*> g_ends;
// Shared by the whole process: the wire constructed last sets the scale for any others too.
inline u32 g_scale = 100;

// Returns null for a connection that is not attached. The end is used after the lock is released,
// so the wire must outlive any call still running on its connections.
inline fault_end* end_of(const comm_desc* comm) {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_ends.find(comm);
    return it == g_ends.end() ? nullptr : it->second;
}

inline tvn_rc ok_status(comm_desc*, status_desc*) { return TVN_RC_OKAY; }

// The datagram size depends on the protocol, which must therefore be set before the connection is
// attached.
inline tvn_rc init(comm_desc* comm, status_desc*) {
    comm->max_datagram = 65507;
    u8 p = comm_get_protocol(comm);
    comm->datagram_size = (p == PROTOCOL_RTP) ? 8180 : 8175;
    return TVN_RC_OKAY;
}

// An existing buffer is kept, so binding after an open neither leaks nor replaces it.
inline tvn_rc open(comm_desc* comm, status_desc*) {
    if (comm->datagram_buffer == nullptr) {
        comm->datagram_buffer = static_cast<u8*>(memory_alloc(comm->max_datagram, "fault_wire", __LINE__));
        comm->datagram_buffer_size = comm->max_datagram;
    }
    return TVN_RC_OKAY;
}

// Nothing is really bound: datagrams travel through the peer pointer, so binding only has to make
// sure of the buffer.
inline tvn_rc bind(comm_desc* comm, comm_desc*, status_desc* status) { return open(comm, status); }
inline tvn_rc bind_multicast(comm_desc* comm, status_desc* status) { return open(comm, status); }

inline void close_datagram(comm_desc* comm) {
    if (comm->datagram_buffer != nullptr) memory_free(comm->datagram_buffer);
    // Clearing the pointer makes a second close harmless and lets a later open allocate again.
    comm->datagram_buffer = nullptr;
    comm->datagram_buffer_size = 0;
}

// Joins the parts into one datagram, then applies the rules in the order drop, cut, duplicate,
// delay. Lost datagrams still return TVN_RC_OKAY, as with real UDP, where a sender is not told of
// a loss.
inline tvn_rc send_vector(comm_desc* comm, const comm_vector_part* parts, u32 count, status_desc*) {
    fault_end* e = end_of(comm);
    if (e == nullptr || e->peer == nullptr) return TVN_RC_OKAY;
    std::vector<u8> bytes;
    for (u32 i = 0; i < count; ++i) {
        const u8* p = static_cast<const u8*>(parts[i].pointer);
        if (p != nullptr) bytes.insert(bytes.end(), p, p + parts[i].length);
    }
    u32 draw_drop, draw_dup, draw_delay, draw_cut;
    {
        std::lock_guard<std::mutex> g(e->lock);
        ++e->sent;
        // The log is written before the rules act, so it shows the whole datagram even if it is
        // then dropped or cut.
        if (e->keep_log) e->sent_log.push_back(bytes);
        // Four numbers are drawn for each datagram, used or not. Changing the drop or delay
        // percentage therefore does not shift the draws for later datagrams. With drop_percent 10,
        // draws 0 to 9 drop.
        draw_drop = e->random() % 100;
        draw_dup = e->random() % 100;
        draw_delay = e->random() % 100;
        draw_cut = e->random() % 100;
        if (draw_drop < e->out.drop_percent) {
            ++e->dropped;
            return TVN_RC_OKAY;
        }
        if (draw_cut < e->out.cut_percent) {
            ++e->cut;
            // Leaves 0 to 8 bytes, so the 9-byte header is never complete.
            bytes.resize(e->random() % 9);
        }
        if (draw_dup < e->out.duplicate_percent) ++e->duplicated;
        if (draw_delay < e->out.delay_percent) ++e->delayed;
    }
    // From here on the sender's own lock is released. Delivery takes the peer's lock, and two ends
    // sending to each other while holding both could block each other for good.
    u32 delay = draw_delay < e->out.delay_percent ? e->out.delay_ms : 0;
    // The copy goes first because the next line moves the bytes away. Both copies have the same
    // delay.
    if (draw_dup < e->out.duplicate_percent) e->peer->deliver(bytes, e->address, delay);
    e->peer->deliver(std::move(bytes), e->address, delay);
    return TVN_RC_OKAY;
}

inline tvn_rc send_parts(comm_desc* comm, const void* header, u32 header_length, const void* data,
                         u32 data_length, status_desc* status) {
    comm_vector_part parts[2] = {{header, header_length}, {data, data_length}};
    return send_vector(comm, parts, data != nullptr ? 2 : 1, status);
}

// Waits until a datagram is due, the scaled time passes or a stop is requested. A time-out returns
// TVN_RC_OKAY with a length of 0 and arrived left at 0.
inline tvn_rc receive(comm_desc* comm, void* header, u32 header_length, void* data, u32 data_length,
                      u32 timeout_ms, i32* received, void* spare, status_desc* status) {
    comm_receive_info* info = static_cast<comm_receive_info*>(spare);
    if (info != nullptr) *info = comm_receive_info{};
    *received = 0;
    fault_end* e = end_of(comm);
    if (e == nullptr) return TVN_RC_OKAY;
    // In this mode no header is split off, and the whole datagram goes to the data buffer.
    if (comm->streaming_mode == STREAM_SERVICE) header_length = 0;
    // Dividing in microseconds keeps short waits from becoming zero: 50 ms at scale 100 is 500
    // microseconds. The 64-bit product cannot overflow for any 32-bit time-out.
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(u64{timeout_ms} * 1000 / g_scale);
    std::unique_lock<std::mutex> g(e->lock);
    for (;;) {
        // Checked ahead of the queue on each pass, so a stop wins over datagrams already waiting.
        if (comm->stop_byte.load() != 0)
            return status_set(status, TVN_RC_STOP_REQUESTED, 2354, "fault_wire", __LINE__, nullptr);
        auto now = std::chrono::steady_clock::now();
        auto ready = e->queue.end();
        // The earliest due first: a delayed datagram is overtaken by later ones.
        for (auto it = e->queue.begin(); it != e->queue.end(); ++it)
            if (it->due <= now && (ready == e->queue.end() || it->due < ready->due)) ready = it;
        if (ready != e->queue.end()) {
            std::vector<u8> bytes = std::move(ready->bytes);
            u32 source = ready->source;
            e->queue.erase(ready);
            // The item has already left the queue, so an oversize datagram is reported once and
            // does not block those behind it.
            if (bytes.size() > header_length + data_length)
                return status_set(status, TVN_RC_INVALID_VALUE, 220, "fault_wire", __LINE__, nullptr);
            // A datagram shorter than the header fills only part of it. The received length is
            // then 0, and info->total gives the true size.
            u32 h = std::min<u32>(header_length, static_cast<u32>(bytes.size()));
            if (h != 0) std::memcpy(header, bytes.data(), h);
            if (bytes.size() > h) std::memcpy(data, bytes.data() + h, bytes.size() - h);
            *received = static_cast<i32>(bytes.size() - h);
            if (info != nullptr) {
                info->arrived = 1;
                info->total = static_cast<u32>(bytes.size());
                info->source.sin_family = AF_INET;
                info->source.sin_addr.s_addr = source;
            }
            return TVN_RC_OKAY;
        }
        // Tested after the queue has been searched, so a time-out of 0 still takes a datagram that
        // is already due.
        if (now >= until) return TVN_RC_OKAY;
        auto wake = until;
        for (const auto& it : e->queue) wake = std::min(wake, it.due);
        // Setting the stop byte does not signal this condition, so a wait lasts at most 20 ms
        // before the byte is read again. It ends earlier when a delayed datagram becomes due or
        // the time-out is reached.
        e->arrived.wait_until(g, std::min(wake, now + std::chrono::milliseconds(20)));
    }
}

// The table is cleared first, so an operation not listed here is null instead of still pointing to
// the real socket layer.
inline void fill(comm_socket_ops* ops) {
    *ops = comm_socket_ops{};
    ops->sock_close = ok_status;
    ops->sock_init = init;
    ops->sock_open = open;
    ops->sock_close_datagram = close_datagram;
    ops->sock_send_parts = send_parts;
    ops->sock_send_vector = send_vector;
    ops->sock_receive = receive;
    ops->sock_bind_port = bind;
    ops->sock_join_group = [](comm_desc*, u32, status_desc*) { return TVN_RC_OKAY; };
    ops->sock_leave_group = ok_status;
    ops->sock_set_ttl = [](comm_desc*, int, status_desc*) { return TVN_RC_OKAY; };
    ops->sock_set_multicast_option = [](comm_desc*, u32, status_desc*) { return TVN_RC_OKAY; };
    ops->sock_bind_multicast = bind_multicast;
    ops->sock_set_multicast_interface = ok_status;
    ops->sock_set_tos = [](comm_desc*, u32, status_desc*) { return TVN_RC_OKAY; };
    ops->sock_apply_options = ok_status;
}
}  // namespace fault_wire_detail

// Two ends joined by the wire. attach() puts an end's fake table into a
// connection whose protocol is already set (the real op_init has run).
struct fault_wire {
    fault_end a, b;
    std::vector<const comm_desc*> attached;
    // The ends point at each other inside this object, so it has to stay where it was built. They
    // get different source addresses and seeds, which makes the fault patterns of the two
    // directions differ.
    explicit fault_wire(u32 scale = 100) {
        a.peer = &b;
        b.peer = &a;
        a.address = htonl(0x0A000001);
        b.address = htonl(0x0A000002);
        b.random.seed(2);
        fault_wire_detail::g_scale = scale;
    }
    // Only the map entries are removed and the connections are not touched, so they may be
    // destroyed before the wire. One still alive finds no end afterwards: its sends vanish and its
    // receives return empty at once.
    ~fault_wire() {
        std::lock_guard<std::mutex> g(fault_wire_detail::g_lock);
        for (const comm_desc* c : attached) fault_wire_detail::g_ends.erase(c);
    }
    void attach(comm_desc* comm, fault_end* end) {
        {
            std::lock_guard<std::mutex> g(fault_wire_detail::g_lock);
            fault_wire_detail::g_ends[comm] = end;
        }
        attached.push_back(comm);
        // Must be called before the table is replaced, while the pointer still leads to the real
        // close.
        comm->sock_ops.sock_close_datagram(comm);  // the real socket layer's buffer and socket
        fault_wire_detail::fill(&comm->sock_ops);
        // Init comes before open because open allocates max_datagram bytes, which init sets. The
        // null status is allowed here because neither fake function uses it.
        comm->sock_ops.sock_init(comm, nullptr);
        comm->sock_ops.sock_open(comm, nullptr);
    }
};
