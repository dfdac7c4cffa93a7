// Fuzz harness: a setup's payload-file transfer at E1 (records from the
// console, E2 a peer of the harness that answers the list it is passed) and
// at E2 (records from E1), on loopback connections, against the process's
// payload cache, which holds one complete payload of another setup.
//
// Input: byte 0: bit 0 picks E1 or E2, bits 1 and 2 the cache's limits
// (plenty, no disk, little memory), bits 3 and 4 how the harness's E2 answers
// (every file needed, none, a refusal); then the records, cut by their own
// lengths. Promises: the transfer returns; what it sends to each peer is whole
// records of the codes that peer may get (the list's answer or a refusal to
// the console and to E1; the list, chunks with a target that concerns E2,
// keep-alives, the end or a refusal to E2); once the setup's registration is
// given back no file of the input's list keeps a user; the other setup's
// payload keeps its bytes and its state, whatever the records name.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

#include "comm/comm.h"
#include "comm/payload_cache.h"
#include "endpoint/command_codes.h"
#include "endpoint/command_context.h"
#include "endpoint/payload_records.h"
#include "endpoint/payload_samples.h"
#include "endpoint/payload_transfer.h"
#include "support/fuzz_support.h"

namespace {

using payload_samples::file;

struct registration_deleter {
    void operator()(payload_registration* r) const { payload_cache_registration_destroy(r); }
};

const file& other_setups_file() {
    static const file f(FEPL_TARGET_E1, payload_samples::contents(99, 5000));
    return f;
}

// The cache as a fresh process has it, with the other setup's payload complete.
std::unique_ptr<payload_registration, registration_deleter> fresh_cache(u8 limits) {
    payload_cache_term();
    status_ptr s = status_make(STATUS_LOCATION_CLIENT);
    FUZZ_REQUIRE(payload_cache_init(fuzz::home().c_str(), s.get()) == TVN_RC_OKAY, "the payload cache starts");
    const u32 disk = limits == 1 ? 0 : 50000000;
    const u32 memory = limits == 2 ? 12000 : 20000000;
    payload_cache_set_limits(disk, memory, 65536);
    std::unique_ptr<payload_registration, registration_deleter> other(payload_cache_registration_create());
    const file& f = other_setups_file();
    payload_cache_entry e{};
    std::memcpy(e.id, f.id, PAYLOAD_ID_SIZE);
    e.size = static_cast<u32>(f.data.size());
    u8 needs = 0;
    FUZZ_REQUIRE(payload_cache_register(other.get(), &e, 1, &needs, s.get()) == TVN_RC_OKAY &&
                     payload_cache_store_chunk(other.get(), f.id, f.data.data(), e.size, 1, s.get()) == TVN_RC_OKAY,
                 "the other setup's payload is cached");
    return other;
}

comm_desc* stream_over(int fd) {
    comm_desc* comm = comm_create();
    status_ptr s = status_make(STATUS_LOCATION_CLIENT);
    FUZZ_REQUIRE(comm_set_protocol(comm, PROTOCOL_TCP, s.get()) == TVN_RC_OKAY, "a stream connection is made");
    comm->data_socket = fd;
    comm->connected = 1;
    return comm;
}

// Every record in `sent` is whole and of an allowed code; returns them.
std::vector<fuzz::bytes> whole_records(const fuzz::bytes& sent, std::initializer_list<u8> allowed, const char* promise) {
    std::vector<fuzz::bytes> out;
    for (size_t at = 0; at < sent.size();) {
        FUZZ_REQUIRE(sent.size() - at >= 3, promise);
        const size_t length = (size_t{sent[at]} << 8) | sent[at + 1];
        FUZZ_REQUIRE(length >= 3 && length <= sent.size() - at, promise);
        bool known = false;
        for (u8 code : allowed) known = known || sent[at + 2] == code;
        FUZZ_REQUIRE(known, promise);
        out.emplace_back(sent.begin() + static_cast<long>(at), sent.begin() + static_cast<long>(at + length));
        at += length;
    }
    return out;
}

// The list the input starts with, when it is one: the ids whose users must go.
std::vector<payload_cache_entry> listed(const std::vector<fuzz::bytes>& records, u8 command) {
    std::vector<payload_cache_entry> out;
    if (records.empty()) return out;
    auto list = std::make_unique<payload_list>();
    status_ptr s = status_make(STATUS_LOCATION_CLIENT);
    if (payload_records_read_list(records[0].data(), static_cast<u32>(records[0].size()), command, list.get(),
                                  s.get()) != TVN_RC_OKAY)
        return out;
    for (u32 i = 0; i < list->count; ++i) out.push_back(list->entries[i].file);
    return out;
}

// E2 as the harness plays it: answers the list it is passed, then takes
// everything up to the end. What it got is checked afterwards.
fuzz::bytes play_e2(int fd, u8 mode) {
    fuzz::bytes got;
    u8 head[2];
    if (!fuzz::drain_exact(fd, head, 2)) return got;
    fuzz::bytes first(head, head + 2);
    const size_t length = (size_t{head[0]} << 8) | head[1];
    if (length < 3) return got;
    first.resize(length);
    if (!fuzz::drain_exact(fd, first.data() + 2, length - 2)) return got;
    got = first;
    fuzz::bytes answer;
    if (first[2] == COMMAND_FEPL_LIST_E2 && mode != 2 && (length - 3) % PAYLOAD_LIST_ENTRY_SIZE == 0) {
        const u32 entries = static_cast<u32>((length - 3) / PAYLOAD_LIST_ENTRY_SIZE);
        std::vector<u8> needs(entries, 0);
        for (u32 i = 0; i < entries; ++i)
            needs[i] = mode == 0 && payload_records_concerns_e2(first[3 + i * PAYLOAD_LIST_ENTRY_SIZE]) ? 1 : 0;
        answer.resize(5 + entries);
        u32 written = 0;
        status_ptr s = status_make(STATUS_LOCATION_SERVER);
        (void)payload_records_write_list_answer(needs.data(), entries, answer.data(),
                                                static_cast<u32>(answer.size()), &written, s.get());
    } else {
        status_ptr s = status_make(STATUS_LOCATION_SERVER);
        (void)status_set(s.get(), TVN_RC_ERROR, 450, "fuzz", 1, "%d %d", 1, 0);
        answer.resize(2000);
        answer.resize(command_context_write_error_reply(s.get(), answer.data(), static_cast<u32>(answer.size())));
    }
    if (!fuzz::send_all(fd, answer.data(), answer.size())) return got;
    fuzz::bytes rest = fuzz::drain(fd, 3000);
    got.insert(got.end(), rest.begin(), rest.end());
    return got;
}

void check_cache(const std::vector<payload_cache_entry>& ids) {
    for (const payload_cache_entry& e : ids) {
        payload_cache_info info{};
        if (std::memcmp(e.id, other_setups_file().id, PAYLOAD_ID_SIZE) == 0) continue;
        FUZZ_REQUIRE(!payload_cache_lookup(e.id, &info) || info.number_of_users == 0,
                     "no listed file keeps a user once the setup gave its registration back");
    }
    const file& f = other_setups_file();
    payload_reader* reader = nullptr;
    status_ptr s = status_make(STATUS_LOCATION_CLIENT);
    FUZZ_REQUIRE(payload_cache_reader_open(f.id, &reader, s.get()) == TVN_RC_OKAY,
                 "the other setup's payload stays complete");
    const u8* bytes = nullptr;
    FUZZ_REQUIRE(payload_cache_reader_get(reader, 0, static_cast<u32>(f.data.size()), &bytes, s.get()) ==
                         TVN_RC_OKAY &&
                     std::memcmp(bytes, f.data.data(), f.data.size()) == 0,
                 "the other setup's payload keeps its bytes");
    payload_cache_reader_close(reader);
}

void run_e1(const std::vector<fuzz::bytes>& records, const u8* data, size_t size, u8 mode) {
    fuzz::loopback_pair console = fuzz::loopback_connect();
    fuzz::loopback_pair e2 = fuzz::loopback_connect();
    FUZZ_REQUIRE(console.near >= 0 && e2.near >= 0, "loopback connections are made");
    comm_desc* console_comm = stream_over(console.near);
    comm_desc* partner = stream_over(e2.near);
    endpoint_flowinfo* flow = command_context_flowinfo_create();
    flow->fepl_announced = 1;
    fuzz::bytes to_e2;
    std::thread e2_peer([&] { to_e2 = play_e2(e2.far, mode); });
    std::thread console_peer([&] {
        fuzz::send_all(console.far, data, size);
        ::shutdown(console.far, SHUT_WR);
    });
    status_ptr s = status_make(STATUS_LOCATION_CLIENT);
    (void)payload_transfer_e1(partner, console_comm, flow, TVN_RC_OKAY, s.get());
    console_peer.join();
    comm_destroy(partner);  // E2 sees the end of the connection
    e2_peer.join();
    command_context_flowinfo_destroy(flow);
    std::vector<fuzz::bytes> answers =
        whole_records(fuzz::drain(console.far, 0), {COMMAND_FEPL_LIST_REPLY, COMMAND_ERROR_REPLY},
                      "the console gets whole records: the list's answer or a refusal");
    FUZZ_REQUIRE(answers.size() <= 1, "the console gets at most the list's answer from the transfer");
    for (const fuzz::bytes& r : whole_records(to_e2,
                                              {COMMAND_FEPL_LIST_E2, COMMAND_ERROR_REPLY, COMMAND_FEPL_CHUNK_E2,
                                               COMMAND_FEPL_CHUNK_LAST_E2, COMMAND_FEPL_KEEPALIVE,
                                               COMMAND_FEPL_END_E2},
                                              "E2 gets whole records of the transfer"))
        if (r[2] == COMMAND_FEPL_CHUNK_E2 || r[2] == COMMAND_FEPL_CHUNK_LAST_E2)
            FUZZ_REQUIRE(r.size() >= PAYLOAD_CHUNK_HEADER_SIZE && payload_records_concerns_e2(r[3]),
                         "only chunks that concern E2 reach E2");
    comm_destroy(console_comm);
    ::close(console.far);
    ::close(e2.far);
    check_cache(listed(records, COMMAND_FEPL_LIST));
}

void run_e2(const std::vector<fuzz::bytes>& records, const u8* data, size_t size) {
    fuzz::loopback_pair e1 = fuzz::loopback_connect();
    FUZZ_REQUIRE(e1.near >= 0, "a loopback connection is made");
    comm_desc* from_e1 = stream_over(e1.near);
    endpoint_flowinfo* flow = command_context_flowinfo_create();
    flow->fepl_announced = 1;
    std::thread e1_peer([&] {
        fuzz::send_all(e1.far, data, size);
        ::shutdown(e1.far, SHUT_WR);
    });
    u8 failed = 0;
    status_ptr s = status_make(STATUS_LOCATION_SERVER);
    tvn_rc rc = payload_transfer_e2(from_e1, flow, &failed, TVN_RC_OKAY, s.get());
    e1_peer.join();
    FUZZ_REQUIRE((rc == TVN_RC_OKAY) == (failed == 0), "E2's failed flag says whether its transfer failed");
    command_context_flowinfo_destroy(flow);
    std::vector<fuzz::bytes> answers =
        whole_records(fuzz::drain(e1.far, 0), {COMMAND_FEPL_LIST_REPLY, COMMAND_ERROR_REPLY},
                      "E1 gets whole records: E2's answer or a refusal");
    FUZZ_REQUIRE(answers.size() <= 1, "E1 gets at most one answer from E2's transfer");
    comm_destroy(from_e1);
    ::close(e1.far);
    check_cache(listed(records, COMMAND_FEPL_LIST_E2));
}

}  // namespace

void fuzz_init() {
    fuzz::init_endpoint_process();
    payload_transfer_set_record_timeout(1);
}

std::vector<fuzz::bytes> fuzz_seeds() {
    const file mine(FEPL_TARGET_E1, payload_samples::contents(1, 40000));
    const file theirs(FEPL_TARGET_E2, payload_samples::contents(2, 70000));
    const file both(FEPL_TARGET_BOTH, payload_samples::contents(3, 3000));
    auto stream = [](u8 control, const std::vector<fuzz::bytes>& records) {
        fuzz::bytes out{control};
        for (const fuzz::bytes& r : records) out.insert(out.end(), r.begin(), r.end());
        return out;
    };
    std::vector<fuzz::bytes> e1_records = {payload_samples::list_of({mine, theirs, both})};
    for (const fuzz::bytes& c : payload_samples::chunks_for({mine, theirs, both}, {true, true, true}, 20000))
        e1_records.push_back(c);
    std::vector<fuzz::bytes> e2_records = {
        payload_samples::list_record({payload_samples::entry_of(theirs), payload_samples::entry_of(both)},
                                     COMMAND_FEPL_LIST_E2)};
    for (fuzz::bytes c : payload_samples::chunks_for({theirs, both}, {true, true}, 20000)) {
        c[2] = c[2] == COMMAND_FEPL_CHUNK ? COMMAND_FEPL_CHUNK_E2 : COMMAND_FEPL_CHUNK_LAST_E2;
        e2_records.push_back(c);
    }
    e2_records.push_back({0, 3, COMMAND_FEPL_KEEPALIVE});
    e2_records.push_back({0, 3, COMMAND_FEPL_END_E2});
    const file& other = other_setups_file();
    return {
        stream(0, e1_records),
        stream(0 | (1 << 3), e1_records),
        stream(0 | (2 << 3), {payload_samples::list_of({mine})}),
        stream(1, e2_records),
        stream(1 | (1 << 1), e2_records),
        stream(1 | (2 << 1), e2_records),
        // Chunks that name the other setup's payload.
        stream(0, {payload_samples::list_of({mine}),
                   payload_samples::chunk_record(COMMAND_FEPL_CHUNK_END, FEPL_TARGET_E1, other.id, mine.data.data(),
                                                 5000)}),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 18) return 0;
    fuzz::quiet_alarm quiet;
    const u8 control = data[0];
    auto other = fresh_cache(static_cast<u8>((control >> 1) & 3));
    const std::vector<fuzz::bytes> records = fuzz::split_records(data + 1, size - 1);
    if ((control & 1) == 0) run_e1(records, data + 1, size - 1, static_cast<u8>((control >> 3) & 3));
    else run_e2(records, data + 1, size - 1);
    other.reset();
    static u32 inputs = 0;
    if (++inputs % 512 == 0)
        FUZZ_REQUIRE(fuzz::thread_count() < 16 && fuzz::open_file_count() < 64,
                     "transfers leave no threads or files behind");
    return 0;
}
