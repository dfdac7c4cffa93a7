// Caps per peer address and in total: which requests are refused, that every
// slot goes back exactly once, and that refusals reach the audit file at most
// once a minute with what happened since the line before.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "endpoint/peer_caps.h"
#include "endpoint_fixture.h"
#include "foundation/message_numbers.h"

namespace {

u64 g_now_ms = 0;
std::vector<std::string> g_lines;

u64 fake_clock() { return g_now_ms; }
void capture_line(const char* line) { g_lines.emplace_back(line); }

class PeerCaps : public SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        g_now_ms = 1000;
        g_lines.clear();
    }
};

using enum peer_caps_verdict;

struct cap_step {
    const char* what;
    const char* peer;
    peer_caps_verdict expected;
    int release;  // instead of acquiring: the index of an earlier step whose slot goes back; -1 for none
};

}  // namespace

// Limits of 2 per peer and 3 in all.
TEST_F(PeerCaps, RefusesAPeerAtItsLimitAndEveryoneAtTheTotal) {
    const cap_step steps[] = {
        {"a's first", "10.0.0.1", taken, -1},
        {"a's second", "10.0.0.1", taken, -1},
        {"a's third: a is full", "10.0.0.1", peer_full, -1},
        {"b while a holds two", "10.0.0.2", taken, -1},
        {"c at the total", "10.0.0.3", total_full, -1},
        {"a at both limits says its own", "10.0.0.1", peer_full, -1},
        {"a gives one back", "", taken, 0},
        {"c now", "10.0.0.3", taken, -1},
        {"a again: the total is full", "10.0.0.1", total_full, -1},
        {"b gives its one back", "", taken, 3},
        {"a's second again", "10.0.0.1", taken, -1},
    };
    peer_cap cap({2, 3}, MSG_AUDIT_WAITING_CAP, fake_clock, capture_line);
    std::vector<peer_cap_slot> slots(std::size(steps));
    for (size_t i = 0; i < std::size(steps); ++i) {
        const cap_step& s = steps[i];
        SCOPED_TRACE(s.what);
        if (s.release >= 0) {
            ASSERT_TRUE(slots[s.release].held());
            slots[s.release].release();
            EXPECT_FALSE(slots[s.release].held());
            continue;
        }
        EXPECT_EQ(peer_caps_acquire(&cap, s.peer, &slots[i]), s.expected);
        EXPECT_EQ(slots[i].held(), s.expected == taken);
    }
    EXPECT_EQ(peer_caps_held(&cap, "10.0.0.1"), 2u);
    EXPECT_EQ(peer_caps_held(&cap, "10.0.0.2"), 0u);
    EXPECT_EQ(peer_caps_held(&cap, "10.0.0.3"), 1u);
    EXPECT_EQ(peer_caps_total(&cap), 3u);
    slots.clear();
    EXPECT_EQ(peer_caps_total(&cap), 0u);
    EXPECT_EQ(peer_caps_held(&cap, "10.0.0.1"), 0u);
}

TEST_F(PeerCaps, ASlotGoesBackOnceWhereverItMoves) {
    peer_cap cap({1, 5}, MSG_AUDIT_WAITING_CAP, fake_clock, capture_line);
    peer_cap_slot first;
    ASSERT_EQ(peer_caps_acquire(&cap, "10.0.0.1", &first), taken);
    peer_cap_slot moved(std::move(first));
    EXPECT_FALSE(first.held());
    first.release();  // an emptied slot gives nothing back
    EXPECT_EQ(peer_caps_held(&cap, "10.0.0.1"), 1u);

    peer_cap_slot other;
    ASSERT_EQ(peer_caps_acquire(&cap, "10.0.0.2", &other), taken);
    other = std::move(moved);  // other's own slot goes back, moved's goes with it
    EXPECT_EQ(peer_caps_held(&cap, "10.0.0.2"), 0u);
    EXPECT_EQ(peer_caps_held(&cap, "10.0.0.1"), 1u);
    {
        peer_cap_slot scoped;
        ASSERT_EQ(peer_caps_acquire(&cap, "10.0.0.3", &scoped), taken);
    }
    EXPECT_EQ(peer_caps_held(&cap, "10.0.0.3"), 0u);
    // Taking into a slot that holds one gives the old one back first.
    ASSERT_EQ(peer_caps_acquire(&cap, "10.0.0.4", &other), taken);
    EXPECT_EQ(peer_caps_held(&cap, "10.0.0.1"), 0u);
    EXPECT_EQ(peer_caps_total(&cap), 1u);
    EXPECT_EQ(peer_caps_acquire(&cap, nullptr, &first), taken) << "no address counts as the empty one";
    EXPECT_EQ(peer_caps_held(&cap, ""), 1u);
}

TEST_F(PeerCaps, RefusalsAreToldAtMostOnceAMinuteWithTheirCount) {
    peer_cap cap({1, 10}, MSG_AUDIT_HANDOFF_CAP, fake_clock, capture_line);
    peer_cap_slot held;
    ASSERT_EQ(peer_caps_acquire(&cap, "10.0.0.1", &held), taken);
    EXPECT_TRUE(g_lines.empty()) << "nothing to tell before a refusal";

    peer_cap_slot refused;
    EXPECT_EQ(peer_caps_acquire(&cap, "10.0.0.1", &refused), peer_full);
    ASSERT_EQ(g_lines.size(), 1u) << "the first refusal is told at once";
    EXPECT_NE(g_lines[0].find("Refused 1 hand-off"), std::string::npos) << g_lines[0];
    EXPECT_NE(g_lines[0].find("(1 per sender, 10 in all)"), std::string::npos) << g_lines[0];
    EXPECT_NE(g_lines[0].find("from 10.0.0.1."), std::string::npos) << g_lines[0];

    for (int i = 0; i < 5; ++i) {
        g_now_ms += 10000;
        EXPECT_EQ(peer_caps_acquire(&cap, "10.0.0.1", &refused), peer_full);
    }
    EXPECT_EQ(peer_caps_acquire(&cap, "10.0.0.9", &refused), taken);  // 50 s after the line
    ASSERT_EQ(g_lines.size(), 1u) << "within the minute the refusals are only counted";

    // The minute is up: the next request, even one that is granted, tells the
    // refusals counted since the line, naming the latest refused address.
    g_now_ms += 10000;
    peer_cap_slot later;
    EXPECT_EQ(peer_caps_acquire(&cap, "10.0.0.7", &later), taken);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_NE(g_lines[1].find("Refused 5 hand-off"), std::string::npos) << g_lines[1];
    EXPECT_NE(g_lines[1].find("from 10.0.0.1."), std::string::npos) << g_lines[1];

    // Without refusals since then, nothing more is written however long it is.
    g_now_ms += 10 * PEER_CAPS_NOTICE_INTERVAL_MS;
    refused.release();
    later.release();
    EXPECT_EQ(peer_caps_acquire(&cap, "10.0.0.8", &later), taken);
    EXPECT_EQ(g_lines.size(), 2u);
    // A refusal after a quiet spell is told at once again.
    EXPECT_EQ(peer_caps_acquire(&cap, "10.0.0.8", &refused), peer_full);
    ASSERT_EQ(g_lines.size(), 3u);
    EXPECT_NE(g_lines[2].find("Refused 1 hand-off"), std::string::npos) << g_lines[2];
}

// With the default writer the line lands in the audit file of the program
// directory, whatever the security-auditing level.
TEST_F(PeerCaps, TheLineGoesToTheAuditFile) {
    ASSERT_EQ(read_text("ALLOW TCP 127.0.0.1\nSECURITY_AUDITING OFF\n"), TVN_RC_OKAY);
    peer_cap cap({0, 0}, MSG_AUDIT_WAITING_CAP);
    peer_cap_slot slot;
    EXPECT_EQ(peer_caps_acquire(&cap, "10.0.0.5", &slot), peer_full);
    std::string audit = read_back(home() + "/endpoint.aud");
    EXPECT_NE(audit.find("Closed at once 1 new connection(s)"), std::string::npos) << audit;
    EXPECT_NE(audit.find("The latest came from 10.0.0.5.\n"), std::string::npos) << audit;
}
