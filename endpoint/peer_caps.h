// Caps on what peers can make the endpoint hold for them before they have
// shown that they carry a test: a count per peer address and a count in all,
// each with its limit, so that one host cannot take every thread or socket
// from the others, and all hosts together cannot take more than the total.
//
// A slot is taken before the thing it stands for is made (a thread, a
// listening socket), so a refused peer costs nothing beyond its own
// connection. The slot is a move-only owner: it goes back when its holder
// releases it or is destroyed, once, whatever path the holder takes.
//
// Refusals are told in the audit file, at most once a minute per cap: a flood
// of refused peers must not become a flood of audit lines. Each line counts
// the refusals since the line before and names the latest refused address;
// refusals that follow a line are told in the next one, which the next
// request after the minute writes.
#pragma once
#include <mutex>
#include <string>
#include <unordered_map>

#include "foundation/basic_types.h"

inline constexpr u64 PEER_CAPS_NOTICE_INTERVAL_MS = 60000;

enum class peer_caps_verdict : u8 {
    taken,       // the slot is held
    peer_full,   // the peer holds its limit already
    total_full,  // all peers together hold the total limit
};

struct peer_caps_limits {
    u32 per_peer;
    u32 total;
};

class peer_cap;

// One held slot of a cap; empty when default-made, moved from or released.
class peer_cap_slot {
public:
    peer_cap_slot() = default;
    peer_cap_slot(const peer_cap_slot&) = delete;
    peer_cap_slot& operator=(const peer_cap_slot&) = delete;
    peer_cap_slot(peer_cap_slot&& other) noexcept;
    peer_cap_slot& operator=(peer_cap_slot&& other) noexcept;
    ~peer_cap_slot();

    bool held() const { return cap_ != nullptr; }
    // Gives the slot back; an empty slot is left alone.
    void release();

private:
    friend struct peer_caps_access;
    peer_cap* cap_ = nullptr;
    std::string peer_;
};

// One cap. The endpoint's caps live for the process; a cap must outlive every
// slot taken from it.
class peer_cap {
public:
    using clock_function = u64 (*)();                 // milliseconds, monotonic
    using line_function = void (*)(const char* line);  // where the notices go

    // notice_message: the catalog text of the audit line, with the time text,
    // the refusals counted, the latest refused address, and the two limits
    // ("%s %d %s %d %d"). Without a clock the monotonic clock is used; without
    // a line function the line is appended to the audit file.
    peer_cap(peer_caps_limits limits, u32 notice_message, clock_function clock = nullptr,
             line_function write_line = nullptr);
    peer_cap(const peer_cap&) = delete;
    peer_cap& operator=(const peer_cap&) = delete;

    const peer_caps_limits limits;

private:
    friend struct peer_caps_access;
    std::mutex lock_;
    std::unordered_map<std::string, u32> held_;  // peers holding at least one slot
    u32 total_ = 0;
    const u32 notice_message_;
    const clock_function clock_;
    const line_function write_line_;
    // The notice: refusals counted since the last line, and when it was written.
    bool noticed_ = false;
    u64 last_notice_ms_ = 0;
    u32 refused_since_notice_ = 0;
    std::string latest_refused_;
};

// Takes a slot for the peer into *slot (which must be empty) unless the peer
// or the cap is full. A refusal is counted for the notice, and a notice due is
// written (also after a taken slot, so that refusals are told soon after the
// minute). A peer address of nullptr counts as "".
[[nodiscard]] peer_caps_verdict peer_caps_acquire(peer_cap* cap, const char* peer_address, peer_cap_slot* slot);
// Slots that the peer holds now, and that all peers hold.
u32 peer_caps_held(peer_cap* cap, const char* peer_address);
u32 peer_caps_total(peer_cap* cap);
