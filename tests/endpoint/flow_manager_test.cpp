// The flow manager against partner endpoints played on loopback: which
// requests share a flow, counts that meet in any order, answers matched by
// token whatever their order, and every way an answer can go wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "comm/comm.h"
#include "endpoint/flow_manager.h"
#include "endpoint/partner.h"
#include "endpoint_fixture.h"
#include "fake_wire.h"
#include "flow_peer.h"
#include "foundation/identity.h"
#include "foundation/marshal.h"
#include "foundation/message_numbers.h"

namespace {

using bytes = std::vector<u8>;
using namespace std::chrono_literals;

std::atomic<u64> g_run{1ull << 40};

// Each request is a COMMAND_SETUP_E2 whose body names it.
bytes request_record(int i, u8 code = 7) { return flow_peer::record(code, bytes(10, static_cast<u8>('a' + i))); }
bytes reply_for(const bytes& request) { return flow_peer::record(8, bytes(request.begin() + 3, request.end())); }

// Answers in reverse order, each behind its own token.
void answer_reversed(int fd, const flow_peer::flow& f) {
    for (size_t i = f.records.size(); i-- > 0;) {
        flow_peer::send_all(fd, flow_peer::correlator(f.tokens[i]));
        flow_peer::send_all(fd, reply_for(f.records[i]));
    }
}

struct outcome {
    tvn_rc rc = TVN_RC_OKAY;
    u32 message = 0;
    u8 posted = 0;
    bytes answer;
};

class FlowManager : public SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        flow_manager_init();
        partner_set_timeout(5);
    }
    void TearDown() override {
        flow_manager_set_timeouts(0, 0);
        partner_set_timeout(PARTNER_DEFAULT_TIMEOUT_S);
        for (comm_desc* c : partners_) comm_destroy(c);
        flow_manager_term();
        SettingsTest::TearDown();
    }
    comm_desc* partner(u16 port, u32 big_buffer = 0, u32 key_index = 0xFFFFFFFFu) {
        comm_desc* c = comm_create();
        EXPECT_EQ(comm_set_protocol(c, PROTOCOL_TCP, status_), TVN_RC_OKAY);
        comm_set_partner(c, "127.0.0.1");
        comm_set_server_program(c, std::to_string(port).c_str());
        c->big_buffer = big_buffer != 0;
        c->record_buffer_size = big_buffer;
        c->key_index = key_index;
        partners_.push_back(c);
        return c;
    }
    // One member's request on its own thread.
    std::thread post(u64 run, const comm_desc* to, bytes record, outcome* out, u32 buffer_size = 5000) {
        return std::thread([=] {
            std::vector<u8> buffer(buffer_size);
            std::memcpy(buffer.data(), record.data(), record.size());
            status_desc* s = status_create();
            status_set_location(s, STATUS_LOCATION_CLIENT);
            u32 length = 0;
            out->rc = flow_manager_request(run, to, buffer.data(), buffer_size, static_cast<u32>(record.size()),
                                           &length, &out->posted, nullptr, s);
            out->message = s->primary.index;
            out->answer.assign(buffer.begin(), buffer.begin() + length);
            status_destroy(s);
        });
    }
    static void join(std::vector<std::thread>& threads) {
        for (std::thread& t : threads) t.join();
    }
    // The table empties once every flow of the finished runs has ended.
    static bool table_empties() {
        for (int i = 0; i < 500 && flow_manager_group_count() != 0; ++i) std::this_thread::sleep_for(10ms);
        return flow_manager_group_count() == 0;
    }
    std::vector<comm_desc*> partners_;
};

}  // namespace

TEST_F(FlowManager, MembersShareOneFlowPerPartnerAndEachGetsItsOwnAnswer) {
    flow_peer a(flow_peer::record(8), answer_reversed);
    flow_peer b(flow_peer::record(8), answer_reversed);
    const u64 run = g_run++;
    const comm_desc* to_a = partner(a.port());
    const comm_desc* to_b = partner(b.port());
    outcome out[5];
    std::vector<std::thread> members;
    for (int i = 0; i < 5; ++i) members.push_back(post(run, i < 3 ? to_a : to_b, request_record(i), &out[i]));
    ASSERT_EQ(flow_manager_release(run, 5, 1, status_), TVN_RC_OKAY);
    join(members);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[i].rc, TVN_RC_OKAY);
        EXPECT_EQ(out[i].posted, 1);
        EXPECT_EQ(out[i].answer, reply_for(request_record(i)));
    }
    ASSERT_TRUE(a.wait_served(1) && b.wait_served(1));
    for (flow_peer* peer : {&a, &b}) {
        std::vector<flow_peer::flow> flows = peer->flows();
        ASSERT_EQ(flows.size(), 1u) << "one connection per partner";
        const flow_peer::flow& f = flows[0];
        EXPECT_TRUE(f.before.empty());
        // COMMAND_SETUP_E2_MULTIPLEX with signature 1 and the identity text.
        ASSERT_GE(f.header.size(), 7u);
        EXPECT_EQ(f.header[2], COMMAND_SETUP_E2_MULTIPLEX);
        EXPECT_EQ(bytes(f.header.begin() + 3, f.header.begin() + 7), bytes(IDENTITY_SIGNATURES[1], IDENTITY_SIGNATURES[1] + 4));
        EXPECT_TRUE(f.ended);
        std::vector<u32> tokens = f.tokens;
        std::sort(tokens.begin(), tokens.end());
        EXPECT_EQ(std::adjacent_find(tokens.begin(), tokens.end()), tokens.end()) << "tokens are distinct";
    }
    EXPECT_EQ(a.flows()[0].records.size(), 3u);
    EXPECT_EQ(b.flows()[0].records.size(), 2u);
    EXPECT_TRUE(table_empties());
}

// The parent's count and the members' posts and give-backs meet in any order.
TEST_F(FlowManager, FlowsStopWhenTheCountsMeetInAnyOrder) {
    struct order {
        const char* name;
        bool parent_first;
        int givers_back;  // members that release their place instead of posting
    };
    const order orders[] = {
        {"parent first", true, 0},
        {"members first", false, 0},
        {"a member gives its place back before the parent", false, 1},
        {"two give their places back after the parent", true, 2},
    };
    for (const order& o : orders) {
        SCOPED_TRACE(o.name);
        flow_peer peer(flow_peer::record(8), answer_reversed);
        const u64 run = g_run++;
        const comm_desc* to = partner(peer.port());
        constexpr int members = 4;
        const int posting = members - o.givers_back;
        auto give_back = [&] {
            for (int i = 0; i < o.givers_back; ++i) ASSERT_EQ(flow_manager_release(run, -1, 0, status_), TVN_RC_OKAY);
        };
        if (o.parent_first) {
            ASSERT_EQ(flow_manager_release(run, members, 1, status_), TVN_RC_OKAY);
        } else {
            give_back();
        }
        outcome out[members];
        std::vector<std::thread> threads;
        for (int i = 0; i < posting; ++i) threads.push_back(post(run, to, request_record(i), &out[i]));
        if (o.parent_first) give_back();
        if (!o.parent_first) {
            // Let the members post before the parent announces.
            std::this_thread::sleep_for(100ms);
            ASSERT_EQ(flow_manager_release(run, members, 1, status_), TVN_RC_OKAY);
        }
        join(threads);
        for (int i = 0; i < posting; ++i) EXPECT_EQ(out[i].answer, reply_for(request_record(i))) << i;
        ASSERT_TRUE(peer.wait_served(1));
        EXPECT_EQ(peer.flows()[0].records.size(), static_cast<size_t>(posting));
        EXPECT_TRUE(table_empties());
    }
}

// Two runs, or members that E2 must read with another buffer size, never
// share a flow; the worker announces the buffer before the header, and a
// presetup flow's header asks E2's presetup reader for a multiplexed run.
TEST_F(FlowManager, RunsAndBufferSizesKeepTheirOwnFlows) {
    flow_peer peer(flow_peer::record(8), answer_reversed);
    const u64 run1 = g_run++, run2 = g_run++;
    const comm_desc* plain = partner(peer.port());
    const comm_desc* big = partner(peer.port(), 8000);
    // Code 2: a presetup for E2, versions 71 1 69 2 0 0, signature 1, ...
    bytes presetup = {0, 0, 2, 71, 1, 69, 2, 0, 0};
    presetup.insert(presetup.end(), IDENTITY_SIGNATURES[1], IDENTITY_SIGNATURES[1] + 4);
    presetup.insert(presetup.end(), {0, 5, 'x', 'y', 0});
    presetup[1] = static_cast<u8>(presetup.size());
    outcome out[3];
    std::vector<std::thread> threads;
    threads.push_back(post(run1, plain, presetup, &out[0]));
    threads.push_back(post(run1, big, presetup, &out[1], 8000));
    threads.push_back(post(run2, plain, presetup, &out[2]));
    flow_manager_release(run1, 2, 1, status_);
    flow_manager_release(run2, 1, 1, status_);
    join(threads);
    for (const outcome& o : out) EXPECT_EQ(o.answer, reply_for(presetup));
    ASSERT_TRUE(peer.wait_served(3));
    std::vector<flow_peer::flow> flows = peer.flows();
    ASSERT_EQ(flows.size(), 3u);
    int announced = 0;
    for (const flow_peer::flow& f : flows) {
        ASSERT_EQ(f.records.size(), 1u);
        // The header: the request's bytes 2 to 12, the identity text, then a
        // requirements block holding code 24.
        ASSERT_GE(f.header.size(), 16u);
        EXPECT_EQ(bytes(f.header.begin() + 2, f.header.begin() + 13), bytes(presetup.begin() + 2, presetup.begin() + 13));
        EXPECT_EQ(bytes(f.header.end() - 3, f.header.end()), (bytes{0, 3, 24}));
        if (!f.before.empty()) {
            ++announced;
            ASSERT_EQ(f.before.size(), 1u);
            EXPECT_EQ(f.before[0][2], COMMAND_BIG_BUFFER);
            EXPECT_EQ(marshal_get_u32(f.before[0].data() + f.before[0].size() - 4), 8000u);
        }
    }
    EXPECT_EQ(announced, 1);
    EXPECT_TRUE(table_empties());
}

// E2's refusal of the header is every request's answer; a requester whose
// buffer cannot hold it gets 14/124 rather than a cut record.
TEST_F(FlowManager, HeaderRefusedByE2IsTheAnswerOfEveryRequest) {
    const bytes refusal = flow_peer::record(5, bytes(200, 7));
    flow_peer peer(refusal, answer_reversed);
    const u64 run = g_run++;
    const comm_desc* to = partner(peer.port());
    outcome out[3];
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.push_back(post(run, to, request_record(i), &out[i], i == 2 ? 100 : 5000));
    flow_manager_release(run, 3, 1, status_);
    join(threads);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(out[i].rc, TVN_RC_OKAY);
        EXPECT_EQ(out[i].answer, refusal);
    }
    EXPECT_EQ(out[2].rc, TVN_RC_PROTOCOL_ERROR);
    EXPECT_EQ(out[2].message, MSG_MALFORMED_RECORD);
    EXPECT_TRUE(table_empties());
}

// An answer that cannot be matched, or does not fit, fails every request
// still pending with 14/124, and the flow is closed.
TEST_F(FlowManager, StrayAnswersFailEveryPendingRequest) {
    struct stray {
        const char* name;
        flow_peer::answerer answer;
        u32 buffer_size;
    };
    const stray cases[] = {
        {"unknown token",
         [](int fd, const flow_peer::flow&) { flow_peer::send_all(fd, flow_peer::correlator(999)); }, 5000},
        {"blob of 3 bytes",
         [](int fd, const flow_peer::flow& f) { flow_peer::send_all(fd, flow_peer::correlator(f.tokens[0], 3)); },
         5000},
        {"blob of 8 bytes",
         [](int fd, const flow_peer::flow& f) { flow_peer::send_all(fd, flow_peer::correlator(f.tokens[0], 8)); },
         5000},
        {"an answer where its correlator record belongs",
         [](int fd, const flow_peer::flow& f) { flow_peer::send_all(fd, reply_for(f.records[0])); }, 5000},
        {"an answer too short for a command byte",
         [](int fd, const flow_peer::flow& f) {
             flow_peer::send_all(fd, flow_peer::correlator(f.tokens[0]));
             flow_peer::send_all(fd, {0, 2});
         },
         5000},
        {"an answer larger than its requester's buffer",
         [](int fd, const flow_peer::flow& f) {
             flow_peer::send_all(fd, flow_peer::correlator(f.tokens[0]));
             flow_peer::send_all(fd, flow_peer::record(8, bytes(300, 1)));
         },
         100},
    };
    for (const stray& c : cases) {
        SCOPED_TRACE(c.name);
        flow_peer peer(flow_peer::record(8), c.answer);
        const u64 run = g_run++;
        const comm_desc* to = partner(peer.port());
        outcome out[2];
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) threads.push_back(post(run, to, request_record(i), &out[i], c.buffer_size));
        flow_manager_release(run, 2, 1, status_);
        join(threads);
        for (const outcome& o : out) {
            EXPECT_EQ(o.rc, TVN_RC_PROTOCOL_ERROR);
            EXPECT_EQ(o.message, MSG_MALFORMED_RECORD);
            EXPECT_TRUE(o.answer.empty());
        }
        EXPECT_TRUE(peer.wait_served(1)) << "the flow was closed";
        EXPECT_TRUE(table_empties());
    }
}

// A partner that never answers the header, and a run whose parent never
// announces its count, hold their members no longer than the bounds.
TEST_F(FlowManager, SilentPartnerAndMissingCountEndWithinTheirBounds) {
    flow_manager_set_timeouts(300, 0);
    partner_set_timeout(1);
    {
        flow_peer silent({}, answer_reversed);
        const u64 run = g_run++;
        outcome out;
        std::thread t = post(run, partner(silent.port()), request_record(0), &out);
        t.join();
        EXPECT_EQ(out.rc, TVN_RC_TIMEOUT);
        flow_manager_release(run, 1, 1, status_);
    }
    {
        flow_peer peer(flow_peer::record(8), answer_reversed);
        const u64 run = g_run++;
        outcome out;
        auto started = std::chrono::steady_clock::now();
        std::thread t = post(run, partner(peer.port()), request_record(0), &out);
        t.join();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        EXPECT_EQ(out.rc, TVN_RC_TIMEOUT);
        EXPECT_EQ(out.posted, 1);
        // The count that comes late finds the flow gone and ends the run.
        flow_manager_release(run, 1, 1, status_);
    }
    EXPECT_TRUE(table_empties());
}

TEST_F(FlowManager, RefusesRequestsAfterShutdown) {
    flow_manager_term();
    outcome out;
    std::thread t = post(g_run++, partner(1), request_record(0), &out);
    t.join();
    EXPECT_EQ(out.rc, TVN_RC_SHUTTING_DOWN);
    EXPECT_EQ(out.posted, 0);
    flow_manager_init();
}
