// A deterministic world for the clock synchronisation: injected platform
// clocks, a partner endpoint whose reference clock runs at (1 + r) t + O, and a
// network with delay, asymmetry, jitter and loss, all driven by one event
// queue, so that hours of exchanges run in milliseconds.
#pragma once
#include <cmath>
#include <cstdint>
#include <functional>
#include <queue>
#include <random>
#include <vector>

#include "comm/clock_rounds.h"
#include "comm/clock_sync.h"
#include "comm/partner_table.h"
#include "foundation/timer.h"
#include "platform/clock.h"

namespace clock_sim {

// The local machine: its counter is true time; its tick count normally agrees.
struct local_clocks {
    static inline u64 counter_ns = 0;
    static inline i64 tick_offset_ms = 0;
    static tvn_bool perf_counter(u64* c) {
        *c = counter_ns;
        return bTRUE;
    }
    static u64 perf_frequency() { return 1000000000ull; }
    static u32 tick_count() { return static_cast<u32>(static_cast<i64>(counter_ns / 1000000ull) + tick_offset_ms); }
};
inline const clock_source fake_source{&local_clocks::perf_counter, &local_clocks::perf_frequency,
                                      &local_clocks::tick_count, nullptr};
inline void ignore_drift_report(status_desc*) {}

struct network {
    double base_us = 1000;       // one-way delay each way
    double asymmetry_us = 0;     // added to the request direction
    double jitter_us = 0;        // mean of an exponential extra delay, both directions
    double loss = 0;             // share of exchanges lost (split over both datagrams)
};

// The partner: its reference clock as a function of true time.
struct partner {
    double origin_us = 1;        // its clock at the segment's start
    double segment_start_ns = 0;
    double rate = 1.0;           // 1 + r
    u32 table_id = 0x5EED0001;
    double read(u64 true_ns) const { return origin_us + rate * (static_cast<double>(true_ns) - segment_start_ns) / 1000.0; }
    void step_rate(u64 now_ns, double new_rate) {
        origin_us = read(now_ns);
        segment_start_ns = static_cast<double>(now_ns);
        rate = new_rate;
    }
    void restart(u64 now_ns) {
        origin_us = 1;
        segment_start_ns = static_cast<double>(now_ns);
        table_id += 0x1111;
    }
};

class world {
public:
    static constexpr u64 MS = 1000000ull;
    static constexpr u64 S = 1000000000ull;

    world(network net, partner p, u64 seed) : net_(net), partner_(p), random_(seed) {
        current_ = this;
        local_clocks::counter_ns = 5 * S;
        local_clocks::tick_offset_ms = 0;
        clock_set_source(&fake_source);
        timer_set_drift_sink(&ignore_drift_report);
        clock_sync_shutdown();
        EXPECT_EQ(clock_sync_init(nullptr), TVN_RC_OKAY);
        table_ = partner_table_create();
        clock_rounds_hooks hooks{&world::on_send, nullptr, &world::on_pause, this};
        clock_rounds_init(0, 0, &hooks);
    }
    ~world() {
        partner_table_destroy(table_);
        clock_rounds_init(0, 0, nullptr);
        clock_sync_shutdown();
        timer_set_drift_sink(nullptr);
        clock_set_source(nullptr);
        current_ = nullptr;
    }
    world(const world&) = delete;
    world& operator=(const world&) = delete;

    u64 now_ns() const { return local_clocks::counter_ns; }
    partner_table* table() { return table_; }
    partner& peer() { return partner_; }
    network& net() { return net_; }
    partner_entry* entry() const { return entry_; }
    u32 exchanges_sent() const { return sent_; }

    // A pair's setup: the synchronisation start towards the partner.
    tvn_rc start(u32 table_id) {
        tvn_bool wait = bFALSE;
        return clock_rounds_start(table_, "10.0.0.1", table_id, &entry_, &wait, nullptr);
    }

    // Runs the world until `until_ns`; `every` is called every `every_ns` of true time.
    void run(u64 until_ns, u64 every_ns, const std::function<void()>& every) {
        next_check_ = now_ns() + every_ns;
        while (now_ns() < until_ns) {
            u64 next = std::min({next_tick_, next_check_, until_ns, events_.empty() ? until_ns : events_.top().at});
            advance_to(next);
            if (!events_.empty() && events_.top().at <= now_ns()) {
                event e = events_.top();
                events_.pop();
                deliver(e);
            } else if (now_ns() >= next_tick_) {
                next_tick_ += S;
                clock_rounds_tick(table_);
            } else if (now_ns() >= next_check_) {
                next_check_ += every_ns;
                if (every) every();
            }
        }
    }

    // The partner's present reference time (the truth) and what the published
    // estimate says of it now.
    double truth_us() const { return partner_.read(now_ns()); }
    clock_sync_estimate published() const {
        return entry_ ? clock_sync_read_published(&entry_->published) : clock_sync_estimate{};
    }
    clock_sync_reading reading() const {
        return clock_sync_evaluate(published(), clock_sync_now(), clock_sync_get_generation());
    }

private:
    struct event {
        u64 at;
        u64 order;
        bool is_reply;
        u64 t1, t2, t3;
        u32 table_id;
        bool operator<(const event& o) const { return at != o.at ? at > o.at : order > o.order; }
    };

    static tvn_rc on_send(partner_entry* entry, void* context) {
        static_cast<world*>(context)->send(entry);
        return TVN_RC_OKAY;
    }
    static void on_pause(u32 ms, void* context) {
        world* w = static_cast<world*>(context);
        u64 until = w->now_ns() + ms * MS;
        while (!w->events_.empty() && w->events_.top().at <= until) {
            event e = w->events_.top();
            w->events_.pop();
            w->advance_to(e.at);
            w->deliver(e);
        }
        w->advance_to(until);
    }

    void advance_to(u64 ns) {
        if (ns > local_clocks::counter_ns) local_clocks::counter_ns = ns;
    }

    double one_way(bool request) {
        double d = net_.base_us + (request ? net_.asymmetry_us : 0.0);
        if (net_.jitter_us > 0) {
            std::exponential_distribution<double> extra(1.0 / net_.jitter_us);
            d += std::min(extra(random_), 10 * net_.jitter_us);
        }
        return d;
    }
    bool lost() {
        if (net_.loss <= 0) return false;
        double per_datagram = 1.0 - std::sqrt(1.0 - net_.loss);
        return std::uniform_real_distribution<double>(0, 1)(random_) < per_datagram;
    }

    void send(partner_entry* entry) {
        u64 t1 = clock_sync_now();
        clock_rounds_note_sent(entry, t1);
        ++sent_;
        if (lost()) return;
        event e{};
        e.at = now_ns() + static_cast<u64>(one_way(true) * 1000.0);
        e.order = ++order_;
        e.t1 = t1;
        events_.push(e);
    }

    void deliver(const event& e) {
        if (!e.is_reply) {
            // The partner stamps its receipt and its send 20 us later.
            event r = e;
            r.is_reply = true;
            r.t2 = static_cast<u64>(partner_.read(e.at));
            u64 sent_at = e.at + 20000;
            r.t3 = static_cast<u64>(partner_.read(sent_at));
            r.table_id = partner_.table_id;
            if (lost()) return;
            r.at = sent_at + static_cast<u64>(one_way(false) * 1000.0);
            r.order = ++order_;
            events_.push(r);
            return;
        }
        u64 t4 = clock_sync_now();
        std::lock_guard<std::recursive_mutex> guard(table_->lock);
        if (entry_) clock_rounds_handle_reply(entry_, e.table_id, e.t1, e.t2, e.t3, t4);
    }

    static inline world* current_ = nullptr;
    network net_;
    partner partner_;
    std::mt19937_64 random_;
    partner_table* table_ = nullptr;
    partner_entry* entry_ = nullptr;
    std::priority_queue<event> events_;
    u64 order_ = 0;
    u64 next_tick_ = 6 * S;
    u64 next_check_ = 0;
    u32 sent_ = 0;
};

}  // namespace clock_sim
