// Caps per peer address and in total (see peer_caps.h).
#include "endpoint/peer_caps.h"

#include <chrono>
#include <new>

#include "endpoint/audit.h"
#include "foundation/message_format.h"

namespace {

// Counts the slots that each peer address and all peers together hold in a cap, and saves up
// refusals for an occasional notice. peer_caps_acquire empties the caller's slot, lets take
// decide, count and format a due notice under the cap's lock, then fills the slot and writes the
// notice with the lock released. A filled slot keeps its cap and address, so releasing,
// overwriting or destroying it lowers the same entry that was raised.
constexpr u32 NOTICE_LINE_SIZE = 512;

}  // namespace

struct peer_caps_access {
    static peer_cap*& cap(peer_cap_slot& s) { return s.cap_; }
    static std::string& peer(peer_cap_slot& s) { return s.peer_; }

    // Under the cap's lock: the notice line when one is due, else "".
    static std::string due_notice(peer_cap* cap) {
        if (cap->refused_since_notice_ == 0) return {};
        const u64 now = cap->clock_();
        // The first refusal is told at once, since noticed_ is still false. Example: after a line
        // at 0 ms, refusals at 10000 and 20000 only raise the count to 2; a request taken at 60000
        // writes them, and a refused one there writes 3.
        if (cap->noticed_ && now - cap->last_notice_ms_ < PEER_CAPS_NOTICE_INTERVAL_MS) return {};
        char time_text[AUDIT_TIME_TEXT_SIZE];
        char line[NOTICE_LINE_SIZE];
        message_format(cap->notice_message_, line, sizeof line, "%s %d %s %d %d",
                       audit_get_time_text(time_text, sizeof time_text), cap->refused_since_notice_,
                       cap->latest_refused_.c_str(), cap->limits.per_peer, cap->limits.total);
        cap->noticed_ = true;
        cap->last_notice_ms_ = now;
        cap->refused_since_notice_ = 0;
        return line;
    }

    static peer_caps_verdict take(peer_cap* cap, const std::string& peer, std::string* notice) {
        std::lock_guard<std::mutex> guard(cap->lock_);
        peer_caps_verdict verdict = peer_caps_verdict::taken;
        // Without memory for one more entry nothing more can be held either.
        try {
            // The peer's own limit is tested first, so it names the verdict when both are reached.
            // With limits 2 and 3, a peer holding 2 gets peer_full; once another peer holds the
            // third slot, a newcomer gets total_full.
            auto found = cap->held_.find(peer);
            const u32 held = found == cap->held_.end() ? 0 : found->second;
            if (held >= cap->limits.per_peer)
                verdict = peer_caps_verdict::peer_full;
            else if (cap->total_ >= cap->limits.total)
                verdict = peer_caps_verdict::total_full;
            else
                ++cap->held_[peer];
        } catch (const std::bad_alloc&) {
            verdict = peer_caps_verdict::total_full;
        }
        if (verdict == peer_caps_verdict::taken) {
            ++cap->total_;
        } else {
            ++cap->refused_since_notice_;
            cap->latest_refused_ = peer;
        }
        *notice = due_notice(cap);
        return verdict;
    }

    static void give_back(peer_cap* cap, const std::string& peer) {
        std::lock_guard<std::mutex> guard(cap->lock_);
        auto found = cap->held_.find(peer);
        if (found == cap->held_.end()) return;
        // An entry goes when its count reaches 0, so the map holds no more addresses than there
        // are slots in use.
        if (--found->second == 0) cap->held_.erase(found);
        --cap->total_;
    }

    static void write(peer_cap* cap, const std::string& notice) {
        if (!notice.empty()) cap->write_line_(notice.c_str());
    }

    static u32 held(peer_cap* cap, const std::string& peer) {
        std::lock_guard<std::mutex> guard(cap->lock_);
        // Looked up with find, because operator[] would add an entry for a peer that holds
        // nothing.
        auto found = cap->held_.find(peer);
        return found == cap->held_.end() ? 0 : found->second;
    }

    static u32 total(peer_cap* cap) {
        std::lock_guard<std::mutex> guard(cap->lock_);
        return cap->total_;
    }
};

namespace {

u64 monotonic_ms() {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

peer_cap::peer_cap(peer_caps_limits limits_in, u32 notice_message, clock_function clock, line_function write_line)
    : limits(limits_in),
      notice_message_(notice_message),
      clock_(clock != nullptr ? clock : monotonic_ms),
      write_line_(write_line != nullptr ? write_line : audit_append_line) {}

peer_cap_slot::peer_cap_slot(peer_cap_slot&& other) noexcept
    : cap_(other.cap_), peer_(std::move(other.peer_)) {
    // Empties the source, so that its destructor does not give the same slot back a second time.
    other.cap_ = nullptr;
}

peer_cap_slot& peer_cap_slot::operator=(peer_cap_slot&& other) noexcept {
    if (this != &other) {
        // The slot held so far goes back before it is overwritten, or its count would stay raised
        // for good. The self-assignment test keeps a slot from releasing itself here.
        release();
        cap_ = other.cap_;
        peer_ = std::move(other.peer_);
        other.cap_ = nullptr;
    }
    return *this;
}

peer_cap_slot::~peer_cap_slot() { release(); }

void peer_cap_slot::release() {
    if (cap_ == nullptr) return;
    peer_caps_access::give_back(cap_, peer_);
    cap_ = nullptr;
    peer_.clear();
}

peer_caps_verdict peer_caps_acquire(peer_cap* cap, const char* peer_address, peer_cap_slot* slot) {
    // Released before the count is taken, so a slot used again for the same peer does not count
    // against that peer's limit.
    slot->release();
    std::string peer = peer_address != nullptr ? peer_address : "";
    std::string notice;
    peer_caps_verdict verdict = peer_caps_access::take(cap, peer, &notice);
    if (verdict == peer_caps_verdict::taken) {
        peer_caps_access::cap(*slot) = cap;
        peer_caps_access::peer(*slot) = std::move(peer);
    }
    // The audit file has its own lock; the cap's is not held while it writes.
    peer_caps_access::write(cap, notice);
    return verdict;
}

u32 peer_caps_held(peer_cap* cap, const char* peer_address) {
    return peer_caps_access::held(cap, peer_address != nullptr ? peer_address : "");
}

u32 peer_caps_total(peer_cap* cap) { return peer_caps_access::total(cap); }
