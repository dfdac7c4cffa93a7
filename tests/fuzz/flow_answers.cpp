// Fuzz harness: what a partner sends back on a shared flow. Members of one
// run post their records to the flow manager, whose worker opens a flow to a
// partner of the harness; the partner answers the header with the input's
// first record and, when that is REPLY_OK, reads the members' records to
// COMMAND_NO_MORE and then sends the rest of the input as it is, correlator
// records and answers (or anything else).
//
// Input: byte 0 says how many members post (1 to 4), then the records.
// Promises: every member gets its result within the bounds; an answer given
// to a member is one whole record that fits its buffer; a failure carries its
// status; the run's flows leave the table once they end, and no worker
// thread stays behind.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "comm/comm.h"
#include "endpoint/audit.h"
#include "endpoint/command_codes.h"
#include "endpoint/flow_manager.h"
#include "endpoint/flow_peer.h"
#include "endpoint/partner.h"
#include "foundation/marshal.h"
#include "support/fuzz_support.h"

namespace {

constexpr u32 MEMBER_BUFFER = 600;  // small, so that large answers are refused
constexpr int MAX_MEMBERS = 4;

std::atomic<u64> g_run{1ull << 48};

struct member_result {
    tvn_rc rc = TVN_RC_OKAY;
    bool consistent = true;
    fuzz::bytes answer;
};

}  // namespace

void fuzz_init() {
    fuzz::init_endpoint_process();
    audit_init();
    flow_manager_init();
    partner_set_timeout(1);
    flow_manager_set_timeouts(1000, 2);
}

std::vector<fuzz::bytes> fuzz_seeds() {
    auto correlator = [](u32 token) {
        fuzz::bytes r = {0, 9, COMMAND_MULTIPLEX_CORRELATOR, 0, 4};
        for (int shift = 24; shift >= 0; shift -= 8) r.push_back(static_cast<u8>(token >> shift));
        return r;
    };
    const fuzz::bytes ok = {0, 3, REPLY_OK};
    const fuzz::bytes answer = {0, 7, REPLY_OK, 1, 2, 3, 4};
    auto join = [](u8 members, std::vector<fuzz::bytes> records) {
        fuzz::bytes out = {members};
        for (const fuzz::bytes& r : records) out.insert(out.end(), r.begin(), r.end());
        return out;
    };
    return {
        join(2, {ok, correlator(2), answer, correlator(1), answer}),
        join(1, {{0, 8, COMMAND_ERROR_REPLY, 1, 2, 3, 4, 5}}),
        join(3, {ok, correlator(1), answer, correlator(7), answer}),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 0xFFFF) return 0;
    fuzz::quiet_alarm quiet;
    const int members = 1 + data[0] % MAX_MEMBERS;
    const std::vector<fuzz::bytes> records = fuzz::split_records(data + 1, size - 1);
    const u32 threads_before = fuzz::thread_count();
    const u64 run = g_run++;

    status_desc* s = status_create();
    status_set_location(s, STATUS_LOCATION_CLIENT);
    comm_desc* partner = comm_create();
    FUZZ_REQUIRE(comm_set_protocol(partner, PROTOCOL_TCP, s) == TVN_RC_OKAY, "the partner's connection takes TCP");
    comm_set_partner(partner, "127.0.0.1");
    const fuzz::bytes header_answer = records.empty() ? fuzz::bytes{} : records[0];
    auto peer = std::make_unique<flow_peer>(header_answer, [&records](int fd, const flow_peer::flow&) {
        for (size_t i = 1; i < records.size(); ++i) flow_peer::send_all(fd, records[i]);
        ::shutdown(fd, SHUT_WR);  // what it did not answer stays unanswered
    });
    comm_set_server_program(partner, std::to_string(peer->port()).c_str());

    std::vector<member_result> results(members);
    std::vector<std::thread> threads;
    for (int i = 0; i < members; ++i) {
        threads.emplace_back([&, i] {
            fuzz::bytes record = {0, 8, COMMAND_SETUP_E2, 'm', 'e', 'm', 'b', static_cast<u8>('0' + i)};
            std::vector<u8> buffer(MEMBER_BUFFER);
            std::memcpy(buffer.data(), record.data(), record.size());
            status_desc* own = status_create();
            status_set_location(own, STATUS_LOCATION_CLIENT);
            u32 length = 0;
            u8 posted = 0;
            member_result& r = results[i];
            r.rc = flow_manager_request(run, partner, buffer.data(), MEMBER_BUFFER, static_cast<u32>(record.size()),
                                        &length, &posted, nullptr, own);
            r.consistent = fuzz::consistent(r.rc, own);
            r.answer.assign(buffer.begin(), buffer.begin() + length);
            if (!posted) (void)flow_manager_release(run, -1, 0, own);
            status_destroy(own);
        });
    }
    (void)flow_manager_release(run, members, 1, s);
    for (std::thread& t : threads) t.join();
    for (const member_result& r : results) {
        FUZZ_REQUIRE(r.consistent, "a member's failure carries its status");
        if (r.rc != TVN_RC_OKAY) continue;
        FUZZ_REQUIRE(r.answer.size() >= 3 && r.answer.size() <= MEMBER_BUFFER &&
                         marshal_get_u16(r.answer.data()) == r.answer.size(),
                     "an answer is one whole record that fits its member's buffer");
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (flow_manager_group_count() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    peer.reset();
    // A joined thread still counts for a moment, until the kernel reaps it.
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (fuzz::thread_count() > threads_before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    comm_destroy(partner);
    status_destroy(s);
    FUZZ_REQUIRE(flow_manager_group_count() == 0, "the run's flows leave the table");
    FUZZ_REQUIRE(fuzz::thread_count() <= threads_before, "no flow worker stays behind");
    return 0;
}
