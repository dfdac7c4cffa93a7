// Payload-file transfer between E1 and E2 in-process: both sides run on their
// own threads over socket pairs, the test plays the console (and, where a
// test needs a misbehaving one, E2 or E1). One payload cache serves both
// sides here, so no file is listed for both endpoints.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "comm/comm.h"
#include "comm/payload_cache.h"
#include "endpoint/command_context.h"
#include "endpoint/console_records.h"
#include "endpoint/payload_records.h"
#include "endpoint/payload_transfer.h"
#include "engine/script.h"
#include "foundation/message_numbers.h"
#include "foundation/status_wire.h"
#include "../foundation/scratch_dir.h"
#include "payload_samples.h"

namespace {

using namespace std::chrono_literals;
using payload_samples::bytes;
using payload_samples::chunk_record;
using payload_samples::chunks_for;
using payload_samples::file;
using payload_samples::list_of;

// Drives both sides of a payload transfer over socket pairs and checks the records the console
// gets, the return codes of each side and the state left in the cache. The fixture sets up one
// cache, its limits and a short record time-out that both sides share. A test starts the sides on
// their own threads, sends a list, reads the answer and then sends the chunks that were asked for.
// Only after taking a side's result does a test look at what its run left behind. Some tests
// replace one side with a bare socket end so that it can misbehave.
constexpr u32 DISK_LIMIT = 10000000;
constexpr u32 MEMORY_LIMIT = 200000;
// Payloads above this size go to disk and smaller ones stay in memory, so the sizes used below are
// chosen around it: 50000 and 60000 count against the memory limit, 70000 and 100000 against the
// disk limit.
constexpr u32 THRESHOLD = 65536;
// Short enough to keep the stall tests quick, yet above the 1.2 s pause between chunks in the
// slow-console test. Changing it means checking that pause as well.
constexpr u32 RECORD_TIMEOUT_S = 2;

struct status_holder {
    status_desc* s = status_create();
    explicit status_holder(u8 location = STATUS_LOCATION_CLIENT) { status_set_location(s, location); }
    ~status_holder() { status_destroy(s); }
};

// One end of a socket pair as a TCP connection object; the other end is the
// test's, closed with it.
struct wire {
    // The near end is what the code under test gets; the far end is a plain descriptor that the
    // test reads and writes itself.
    comm_desc* comm = nullptr;
    int far = -1;
    wire() {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        comm = comm_create();
        status_holder s;
        EXPECT_EQ(comm_set_protocol(comm, PROTOCOL_TCP, s.s), TVN_RC_OKAY);
        // The descriptor is put in by hand and the object marked connected, because a socket pair
        // needs no connect or accept. The destructor relies on that state to decide whether there
        // is something to close.
        comm->data_socket = ends[0];
        comm->connected = 1;
        far = ends[1];
    }
    // Two connection objects, one per end: E1's partner and E2's connection from E1.
    wire(comm_desc* near_comm, int far_end) : comm(near_comm), far(far_end) {}
    // The near end may already be gone: E1 closes its partner after a malformed answer, and
    // connected_pair takes the object away by setting it to null. Both cases are skipped here, so
    // nothing is closed or destroyed twice.
    ~wire() {
        if (comm != nullptr) {
            if (comm_is_connected(comm)) comm->ops.op_close(comm);
            comm_destroy(comm);
        }
        if (far >= 0) ::close(far);
    }
    wire(const wire&) = delete;
    wire& operator=(const wire&) = delete;

    bool send(const bytes& record) const {
        size_t sent = 0;
        while (sent < record.size()) {
            // A stream socket may take only part of a record, hence the loop. MSG_NOSIGNAL turns a
            // write to a closed peer into a false result; a SIGPIPE would end the whole test
            // program.
            ssize_t n = ::send(far, record.data() + sent, record.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    bool read_exact(u8* out, size_t n, std::chrono::milliseconds timeout) const {
        // One deadline covers all the pieces. If the first half arrives after 6 s of a 10 s
        // time-out, the rest has 4 s left. A time-out, a closed peer and a socket error all give
        // false, and bytes read until then are lost to later reads.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        size_t got = 0;
        while (got < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{far, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            ssize_t r = ::recv(far, out + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    std::optional<bytes> read(std::chrono::milliseconds timeout = 10s) const {
        bytes head(2);
        if (!read_exact(head.data(), 2, timeout)) return std::nullopt;
        // The length is big-endian and counts its own two bytes. The record 0, 3, X has length 3,
        // so one more byte is read; a length below 2 could not cover the header and would make the
        // subtraction below wrap around. Header and body each get the full time-out.
        size_t length = (size_t{head[0]} << 8) | head[1];
        if (length < 2) return std::nullopt;
        head.resize(length);
        if (!read_exact(head.data() + 2, length - 2, timeout)) return std::nullopt;
        return head;
    }
};

// The two ends of one connection, both as connection objects (E1 to E2).
std::pair<comm_desc*, comm_desc*> connected_pair() {
    // Both wires serve only to build configured connection objects. Their own sockets are closed
    // and replaced by the two ends of a new pair, so what one object sends the other receives.
    wire a, b;  // only their near ends are used; the far ends are swapped in
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    comm_desc* one = a.comm;
    comm_desc* two = b.comm;
    ::close(one->data_socket);
    ::close(two->data_socket);
    one->data_socket = ends[0];
    two->data_socket = ends[1];
    // Ownership passes to the caller, who has to close and destroy both objects. Without these
    // nulls the wires' destructors would destroy them on return.
    a.comm = nullptr;
    b.comm = nullptr;
    return {one, two};
}

struct error_seen {
    // Stays at -1 when no error reply could be decoded, so a missing answer or an ordinary list
    // answer fails a comparison with an expected code.
    int return_code = -1;
    u32 message = 0;
};
error_seen error_of(const std::optional<bytes>& record) {
    error_seen out;
    if (!record || record->size() < 3 || (*record)[2] != COMMAND_ERROR_REPLY) return out;
    status_holder reported, local;
    // Two statuses keep the failure told in the record apart from a failure to decode it. Only the
    // first is passed on, and only if decoding succeeded.
    if (console_records_read_failure_reply(record->data(), static_cast<u32>(record->size()), reported.s, local.s) ==
        TVN_RC_OKAY) {
        out.return_code = reported.s->return_code;
        out.message = reported.s->primary.index;
    }
    return out;
}

// The console's answer to a list: E2's bytes and E1's.
struct list_answer {
    std::vector<u8> e2, e1;
};
std::optional<list_answer> answer_of(const std::optional<bytes>& record, u32 entries) {
    if (!record) return std::nullopt;
    payload_list_answer a{};
    status_holder s;
    if (payload_records_read_list_answer(record->data(), static_cast<u32>(record->size()), entries, 2, &a, s.s) !=
        TVN_RC_OKAY)
        return std::nullopt;
    // The bytes are copied so that the result stands on its own once the record, often a temporary
    // of the caller, is gone. An error reply does not decode as a list answer and gives no value.
    return list_answer{std::vector<u8>(a.e2_bytes, a.e2_bytes + entries),
                       std::vector<u8>(a.e1_bytes, a.e1_bytes + entries)};
}

struct flow_holder {
    endpoint_flowinfo* f = command_context_flowinfo_create();
    flow_holder() { f->fepl_announced = 1; }
    ~flow_holder() { command_context_flowinfo_destroy(f); }
};

// One side's run on its own thread, with its result.
struct side_result {
    tvn_rc rc = TVN_RC_OKAY;
    u32 message = 0;
    // Set through an output argument of E2's run only; for E1 it stays 0 and says nothing.
    u8 failed = 0;
};

class PayloadTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(home_.path().empty());
        status_holder s;
        ASSERT_EQ(payload_cache_init(home_.path().c_str(), s.s), TVN_RC_OKAY);
        // Set again for every test, since the refusal test lowers the disk limit to 0 and the
        // limits are not tied to one connection.
        payload_cache_set_limits(DISK_LIMIT, MEMORY_LIMIT, THRESHOLD);
        payload_transfer_set_record_timeout(RECORD_TIMEOUT_S);
    }
    void TearDown() override {
        payload_transfer_set_record_timeout(0);
        payload_cache_term();
    }

    // E1 on a thread, with the console at console.far and E2 at partner.
    std::future<side_result> start_e1(comm_desc* partner, comm_desc* console, endpoint_flowinfo* flow) {
        // The lambda copies just the pointers, so connections and flow must outlive the run. The
        // status is created on the new thread, and only its message number travels back in the
        // result.
        return std::async(std::launch::async, [=] {
            status_holder s;
            side_result r;
            r.rc = payload_transfer_e1(partner, console, flow, TVN_RC_OKAY, s.s);
            r.message = s.s->primary.index;
            return r;
        });
    }
    std::future<side_result> start_e2(comm_desc* from_e1, endpoint_flowinfo* flow) {
        return std::async(std::launch::async, [=] {
            status_holder s(STATUS_LOCATION_SERVER);
            side_result r;
            r.rc = payload_transfer_e2(from_e1, flow, &r.failed, TVN_RC_OKAY, s.s);
            r.message = s.s->primary.index;
            return r;
        });
    }

    // A whole pair: E1 and E2 joined by one connection, the console at console.far.
    struct pair {
        wire console;
        comm_desc* e1_partner;
        comm_desc* e2_from_e1;
        flow_holder e1_flow, e2_flow;
        std::future<side_result> e1, e2;
        pair() {
            auto ends = connected_pair();
            e1_partner = ends.first;
            e2_from_e1 = ends.second;
        }
        ~pair() {
            // The connections below are still in use until both runs end, so the waits come first,
            // also when a failed ASSERT leaves a test early. A future that was never started, or
            // whose result was already taken, is not valid and is passed over.
            if (e1.valid()) e1.wait();
            if (e2.valid()) e2.wait();
            for (comm_desc* c : {e1_partner, e2_from_e1}) {
                if (comm_is_connected(c)) c->ops.op_close(c);
                comm_destroy(c);
            }
        }
    };
    void start(pair& p) {
        p.e1 = start_e1(p.e1_partner, p.console.comm, p.e1_flow.f);
        p.e2 = start_e2(p.e2_from_e1, p.e2_flow.f);
    }

    // Sends the list and, when it is answered, the chunks of what was asked.
    std::optional<list_answer> transfer(pair& p, const std::vector<file>& files) {
        EXPECT_TRUE(p.console.send(list_of(files)));
        std::optional<list_answer> a = answer_of(p.console.read(), static_cast<u32>(files.size()));
        if (!a) return a;
        std::vector<bool> wanted;
        // A file's chunks go out when either endpoint asks for it. With answers 1, 0, 1 from E1
        // and 0, 1, 0 from E2 all three are sent; with zeros from both, none is.
        for (size_t i = 0; i < files.size(); ++i) wanted.push_back(a->e1[i] == 1 || a->e2[i] == 1);
        for (const bytes& chunk : chunks_for(files, wanted, 30000)) EXPECT_TRUE(p.console.send(chunk));
        return a;
    }

    std::string path_of(const file& f) const {
        char hex[PAYLOAD_ID_HEX_SIZE];
        payload_cache_id_to_hex(hex, f.id);
        return home_.path() + "/" + PAYLOAD_CACHE_FOLDER + "/" + hex;
    }
    payload_cache_info info(const file& f) const {
        payload_cache_info i{};
        EXPECT_TRUE(payload_cache_lookup(f.id, &i));
        return i;
    }

    // Outlives TearDown, because the fixture's members are destroyed after it; the cache is
    // therefore shut down while its folder still exists.
    scratch_dir home_;
};

}  // namespace

TEST_F(PayloadTransfer, EachEndpointStoresItsOwnFilesAndARepeatMovesNothing) {
    const std::vector<file> files = {file(FEPL_TARGET_E1, payload_samples::contents(1, 50000)),
                                     file(FEPL_TARGET_E2, payload_samples::contents(2, 100000)),
                                     file(FEPL_TARGET_E1, payload_samples::contents(3, 70000))};
    pair first;
    start(first);
    std::optional<list_answer> a = transfer(first, files);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->e1, (std::vector<u8>{1, 0, 1}));
    EXPECT_EQ(a->e2, (std::vector<u8>{0, 1, 0}));
    side_result e1 = first.e1.get(), e2 = first.e2.get();
    EXPECT_EQ(e1.rc, TVN_RC_OKAY);
    EXPECT_EQ(e2.rc, TVN_RC_OKAY);
    EXPECT_EQ(e2.failed, 0);
    EXPECT_EQ(first.e1_flow.f->no_fepl_for_me, 0);
    EXPECT_EQ(first.e2_flow.f->no_fepl_for_me, 0);
    for (const file& f : files) EXPECT_EQ(info(f).state, FEPL_RECEIVED);
    // At 50000 bytes it is below the threshold of 65536 and stays in memory; the other two, 100000
    // and 70000, are looked for on disk.
    EXPECT_EQ(info(files[0]).on_disk, 0);
    // The files above the memory threshold are on disk, byte for byte, 0600
    // in a 0700 folder.
    for (const file* f : {&files[1], &files[2]}) {
        std::ifstream in(path_of(*f), std::ios::binary);
        EXPECT_EQ(bytes(std::istreambuf_iterator<char>(in), {}), f->data);
        struct stat st{};
        ASSERT_EQ(::stat(path_of(*f).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    struct stat folder{};
    ASSERT_EQ(::stat((home_.path() + "/" + PAYLOAD_CACHE_FOLDER).c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    // While the first setup still holds its files, a second needs none of
    // them: every byte 0, no chunk, and E2 ends on E1's end record.
    pair again;
    start(again);
    // The list is sent directly and no chunk follows, so both results below can only come if
    // neither side waits for data.
    ASSERT_TRUE(again.console.send(list_of(files)));
    std::optional<list_answer> none = answer_of(again.console.read(), 3);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->e1, (std::vector<u8>{0, 0, 0}));
    EXPECT_EQ(none->e2, (std::vector<u8>{0, 0, 0}));
    EXPECT_EQ(again.e1.get().rc, TVN_RC_OKAY);
    EXPECT_EQ(again.e2.get().rc, TVN_RC_OKAY);
}

TEST_F(PayloadTransfer, RefusedListsReachTheConsoleAsErrorRepliesAndRegisterNothing) {
    std::vector<payload_list_entry> many;
    // The loop runs up to and including the maximum, which makes one entry too many. Ids 1 to 1001
    // keep the entries distinct, and 1001 times 10 bytes is far below the memory limit, so the
    // count alone is wrong.
    for (u32 i = 0; i <= PAYLOAD_LIST_MAX_ENTRIES; ++i) {
        payload_list_entry e{FEPL_TARGET_E1, {{}, 10}};
        marshal_put_u32(i + 1, e.file.id);
        many.push_back(e);
    }
    std::vector<file> over_memory;
    // Each file is below the disk threshold, so all four count as memory. Three take 180000 of
    // 200000; the fourth needs 60000 with 20000 left, which are the two replacements expected in
    // the message.
    for (u8 i = 0; i < 4; ++i) over_memory.emplace_back(FEPL_TARGET_E1, payload_samples::contents(i, 60000));
    const std::vector<file> on_disk = {file(FEPL_TARGET_E2, payload_samples::contents(9, 70000))};
    bytes empty_file = list_of({file(FEPL_TARGET_E1, payload_samples::contents(5, 1))});
    // Starts from a valid list and overwrites one field in place, so the record's length and count
    // still agree and the zero size is the only thing to refuse.
    marshal_put_u32(0, &empty_file[4]);
    struct refused {
        const char* name;
        bytes list;
        u32 disk_limit;
        int return_code;
        u32 message;
        std::vector<std::string> replacements;
    };
    const refused cases[] = {
        {"1001 entries", payload_samples::list_record(many), DISK_LIMIT, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, {}},
        {"more than the memory limit", list_of(over_memory), DISK_LIMIT, TVN_RC_ERROR, MSG_PAYLOAD_NO_MEMORY,
         {"60000", "20000"}},
        {"a disk file with the disk limit at 0 (at E2)", list_of(on_disk), 0, TVN_RC_ERROR, MSG_PAYLOAD_NO_DISK,
         {"70000", "0"}},
        {"a file of size 0", empty_file, DISK_LIMIT, TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, {}},
        {"no list at all", chunk_record(COMMAND_FEPL_CHUNK, FEPL_TARGET_E1, many[0].file.id, nullptr, 0), DISK_LIMIT,
         TVN_RC_PROTOCOL_ERROR, MSG_MALFORMED_RECORD, {}},
    };
    for (const refused& c : cases) {
        SCOPED_TRACE(c.name);
        payload_cache_set_limits(c.disk_limit, MEMORY_LIMIT, THRESHOLD);
        pair p;
        start(p);
        ASSERT_TRUE(p.console.send(c.list));
        std::optional<bytes> answer = p.console.read();
        error_seen e = error_of(answer);
        EXPECT_EQ(e.return_code, c.return_code);
        EXPECT_EQ(e.message, c.message);
        // error_of keeps just the code and the message number, so the reply is decoded a second
        // time where the inserted values matter too.
        if (!c.replacements.empty() && answer) {
            status_holder reported, local;
            ASSERT_EQ(console_records_read_failure_reply(answer->data(), static_cast<u32>(answer->size()), reported.s,
                                                         local.s),
                      TVN_RC_OKAY);
            ASSERT_EQ(reported.s->primary.repl_count, c.replacements.size());
            for (size_t i = 0; i < c.replacements.size(); ++i)
                EXPECT_EQ(reported.s->primary.replacements[i], c.replacements[i]);
        }
        EXPECT_EQ(p.e1.get().rc, c.return_code);
        side_result e2 = p.e2.get();
        EXPECT_EQ(e2.failed, 1);
        EXPECT_EQ(e2.rc, c.return_code);
        // Zero usage also shows that a list is taken whole or not at all: in the memory case the
        // first three files would have fitted, yet nothing of them remains reserved.
        EXPECT_EQ(payload_cache_get_memory_usage(), 0u);
        EXPECT_EQ(payload_cache_get_disk_usage(), 0u);
    }
}

TEST_F(PayloadTransfer, ChunkThatBreaksItsFileFailsTheTransferAndLeavesTheCacheAsItWas) {
    const file kept(FEPL_TARGET_E1, payload_samples::contents(7, 5000));
    const file listed(FEPL_TARGET_E1, payload_samples::contents(8, 20000));
    const file e2_file(FEPL_TARGET_E2, payload_samples::contents(10, 3000));
    // A complete payload that another setup holds.
    pair holder;
    start(holder);
    ASSERT_TRUE(transfer(holder, {kept}));
    ASSERT_EQ(holder.e1.get().rc, TVN_RC_OKAY);
    ASSERT_EQ(holder.e2.get().rc, TVN_RC_OKAY);

    const bytes wrong(5000, 0xEE);
    struct broken {
        const char* name;
        std::vector<bytes> chunks;
    };
    // Against the listed 20000 bytes, the first case brings 15000 + 15000 = 30000 and the second
    // ends after 100. The third sends bytes for an id known to the cache but absent from this
    // list, and the fourth declares 101 bytes while carrying 100.
    const broken cases[] = {
        {"a chunk past its file's size",
         {chunk_record(COMMAND_FEPL_CHUNK, FEPL_TARGET_E1, listed.id, listed.data.data(), 15000),
          chunk_record(COMMAND_FEPL_CHUNK_END, FEPL_TARGET_E1, listed.id, listed.data.data(), 15000)}},
        {"a last chunk short of its file's size",
         {chunk_record(COMMAND_FEPL_CHUNK_END, FEPL_TARGET_E1, listed.id, listed.data.data(), 100)}},
        {"a chunk of a file this setup did not list",
         {chunk_record(COMMAND_FEPL_CHUNK_LAST, FEPL_TARGET_E1, kept.id, wrong.data(), 5000),
          chunk_record(COMMAND_FEPL_CHUNK_END, FEPL_TARGET_E1, listed.id, listed.data.data(), 20000)}},
        {"a chunk whose length passes what arrived",
         {chunk_record(COMMAND_FEPL_CHUNK, FEPL_TARGET_E1, listed.id, listed.data.data(), 100, 101),
          chunk_record(COMMAND_FEPL_CHUNK_END, FEPL_TARGET_E1, listed.id, listed.data.data(), 20000)}},
    };
    for (const broken& c : cases) {
        SCOPED_TRACE(c.name);
        pair p;
        start(p);
        ASSERT_TRUE(p.console.send(list_of({listed, e2_file})));
        std::optional<list_answer> a = answer_of(p.console.read(), 2);
        ASSERT_TRUE(a);
        for (const bytes& chunk : c.chunks) EXPECT_TRUE(p.console.send(chunk));
        // E2's file never comes: E2 learns E1's failure instead of waiting.
        side_result e1 = p.e1.get(), e2 = p.e2.get();
        EXPECT_EQ(e1.rc, TVN_RC_PROTOCOL_ERROR);
        EXPECT_EQ(e1.message, MSG_MALFORMED_RECORD);
        EXPECT_EQ(e2.failed, 1);
        EXPECT_EQ(e2.message, MSG_MALFORMED_RECORD);
        // In the last two cases a complete, correct chunk of this file follows the bad record. The
        // file still stays incomplete, so the first failure decides and later chunks do not repair
        // it.
        EXPECT_EQ(info(listed).state, FEPL_INCOMPLETE);
        EXPECT_EQ(info(kept).state, FEPL_RECEIVED);
        payload_reader* reader = nullptr;
        status_holder s;
        // The state alone would not reveal overwritten contents. Reading the payload back proves
        // that the 5000 bytes of 0xEE sent under its id never reached it.
        ASSERT_EQ(payload_cache_reader_open(kept.id, &reader, s.s), TVN_RC_OKAY);
        const u8* got = nullptr;
        ASSERT_EQ(payload_cache_reader_get(reader, 0, 5000, &got, s.s), TVN_RC_OKAY);
        EXPECT_EQ(bytes(got, got + 5000), kept.data);
        payload_cache_reader_close(reader);
    }
    // A later setup listing the broken file asks for it again.
    pair retry;
    start(retry);
    std::optional<list_answer> a = transfer(retry, {listed});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->e1, (std::vector<u8>{1}));
    EXPECT_EQ(retry.e1.get().rc, TVN_RC_OKAY);
    EXPECT_EQ(info(listed).state, FEPL_RECEIVED);
}

TEST_F(PayloadTransfer, ConsoleThatStopsSendingReleasesBothSidesWithinTheRecordTimeout) {
    const file f(FEPL_TARGET_E1, payload_samples::contents(11, 40000));
    const bytes first = chunk_record(COMMAND_FEPL_CHUNK, FEPL_TARGET_E1, f.id, f.data.data(), 20000);
    struct stall {
        const char* name;
        size_t bytes_sent;  // of the chunk, before the console goes silent
    };
    const stall cases[] = {{"silent after the answer", 0}, {"half a chunk, then silent", first.size() / 2}};
    for (const stall& c : cases) {
        SCOPED_TRACE(c.name);
        pair p;
        const auto started = std::chrono::steady_clock::now();
        start(p);
        ASSERT_TRUE(p.console.send(list_of({f})));
        ASSERT_TRUE(answer_of(p.console.read(), 1));
        if (c.bytes_sent != 0) {
            // The cut falls inside the record, after its length has been announced. The time-out
            // must therefore also end a read that has begun, not only the wait for a new record.
            ASSERT_TRUE(p.console.send(bytes(first.begin(), first.begin() + c.bytes_sent)));
        }
        side_result e1 = p.e1.get(), e2 = p.e2.get();
        EXPECT_EQ(e1.rc, TVN_RC_TIMEOUT);
        EXPECT_EQ(e2.failed, 1);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(RECORD_TIMEOUT_S + 3));
        EXPECT_EQ(info(f).state, FEPL_INCOMPLETE);
    }
}

TEST_F(PayloadTransfer, SlowConsoleKeepsE2AliveOnKeepAlives) {
    // E1's own file comes slowly: E2 hears nothing else for longer than its
    // record time-out.
    const file mine(FEPL_TARGET_E1, payload_samples::contents(12, 4 * 10000));
    const file theirs(FEPL_TARGET_E2, payload_samples::contents(13, 1000));
    pair p;
    start(p);
    ASSERT_TRUE(p.console.send(list_of({mine, theirs})));
    ASSERT_TRUE(answer_of(p.console.read(), 2));
    // Four pauses of 1.2 s keep E2 without a file chunk for 4.8 s, well past its 2 s limit, while
    // each single gap stays within E1's limit. The fourth chunk closes this file only; the end of
    // the whole transfer comes with the chunk for E2 after the loop.
    for (u32 i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(1200ms);
        EXPECT_TRUE(p.console.send(
            chunk_record(i == 3 ? COMMAND_FEPL_CHUNK_LAST : COMMAND_FEPL_CHUNK, FEPL_TARGET_E1, mine.id,
                         mine.data.data() + i * 10000, 10000)));
    }
    EXPECT_TRUE(p.console.send(
        chunk_record(COMMAND_FEPL_CHUNK_END, FEPL_TARGET_E2, theirs.id, theirs.data.data(), 1000)));
    EXPECT_EQ(p.e1.get().rc, TVN_RC_OKAY);
    side_result e2 = p.e2.get();
    EXPECT_EQ(e2.rc, TVN_RC_OKAY);
    EXPECT_EQ(info(mine).state, FEPL_RECEIVED);
    EXPECT_EQ(info(theirs).state, FEPL_RECEIVED);
}

TEST_F(PayloadTransfer, E2ThatStopsReadingReleasesE1WhichStillStoresItsOwn) {
    // E2 answers the list and then takes nothing more: E1's forwards fill the
    // connection and the bounded send gives up; E1's own file still arrives.
    const file theirs(FEPL_TARGET_E2, payload_samples::contents(14, 3000000));
    const file mine(FEPL_TARGET_E1, payload_samples::contents(15, 60000));
    // Only E1 really runs here. The near end of the second wire is its partner, and the test
    // answers on the far end in E2's place.
    wire console, e2;
    flow_holder flow;
    const auto started = std::chrono::steady_clock::now();
    std::future<side_result> e1 = start_e1(e2.comm, console.comm, flow.f);
    ASSERT_TRUE(console.send(list_of({theirs, mine})));
    std::optional<bytes> list = e2.read();
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)[2], COMMAND_FEPL_LIST_E2);
    // One byte per entry in list order: E2 wants the first file and has no need of the second,
    // which is E1's own.
    const u8 needs[2] = {1, 0};
    bytes answer(16);
    u32 length = 0;
    status_holder s;
    ASSERT_EQ(payload_records_write_list_answer(needs, 2, answer.data(), 16, &length, s.s), TVN_RC_OKAY);
    answer.resize(length);
    ASSERT_TRUE(e2.send(answer));
    ASSERT_TRUE(answer_of(console.read(), 2));
    std::vector<bytes> chunks = chunks_for({theirs, mine}, {true, true});
    // While E1 is stuck on a forward it may not read from the console, and a send from the test's
    // own thread could then block for good. A separate thread leaves this one free to time E1.
    std::thread sender([&] {
        for (const bytes& chunk : chunks)
            if (!console.send(chunk)) break;
    });
    // Should the forward never give up, E2 goes away so that the test ends.
    if (e1.wait_for(std::chrono::seconds(2 * RECORD_TIMEOUT_S + 5)) != std::future_status::ready) {
        ADD_FAILURE() << "E1 still waits on an E2 that takes nothing";
        ::shutdown(e2.far, SHUT_RDWR);
    }
    side_result r = e1.get();
    ::shutdown(console.far, SHUT_WR);
    // The shutdown just before makes a send that is still blocked fail, which breaks the loop and
    // lets the join return. The join has to precede the end of the test, since the thread uses the
    // chunks and the console by reference.
    sender.join();
    // A partner that takes no data counts as a communication failure, with the time-out only in
    // the message; a silent console gives TVN_RC_TIMEOUT as the code itself.
    EXPECT_EQ(r.rc, TVN_RC_COMM_FAILURE);
    EXPECT_EQ(r.message, MSG_COMM_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2 * RECORD_TIMEOUT_S + 5));
    EXPECT_EQ(info(mine).state, FEPL_RECEIVED);
}

TEST_F(PayloadTransfer, E2AnswerThatDoesNotFitTheListIsMalformedForTheConsole) {
    const file f(FEPL_TARGET_E2, payload_samples::contents(16, 100));
    const u8 one[2] = {1, 1};
    bytes wrong_count(16), good(16);
    u32 length = 0;
    status_holder s;
    ASSERT_EQ(payload_records_write_list_answer(one, 2, wrong_count.data(), 16, &length, s.s), TVN_RC_OKAY);
    wrong_count.resize(length);
    ASSERT_EQ(payload_records_write_list_answer(one, 1, good.data(), 16, &length, s.s), TVN_RC_OKAY);
    good.resize(length);
    bytes trailing = good;
    trailing.push_back(1);
    // The length field is raised with the extra byte so that the record is still read whole and is
    // wrong only in content. Otherwise the byte would stay in the stream as the start of a next
    // record.
    marshal_put_u16(static_cast<u16>(trailing.size()), trailing.data());
    struct answer_case {
        const char* name;
        bytes answer;
    };
    const answer_case cases[] = {
        {"a count of two for one entry", wrong_count},
        {"a byte after the last entry", trailing},
        {"a setup reply instead", bytes{0, 3, REPLY_OK}},
    };
    for (const answer_case& c : cases) {
        SCOPED_TRACE(c.name);
        wire console, e2;
        flow_holder flow;
        // Declared after both wires and the flow, so it is destroyed before them. A future from
        // std::async waits for its thread when destroyed, which keeps them alive for E1 after a
        // failed ASSERT.
        std::future<side_result> e1 = start_e1(e2.comm, console.comm, flow.f);
        ASSERT_TRUE(console.send(list_of({f})));
        ASSERT_TRUE(e2.read());
        ASSERT_TRUE(e2.send(c.answer));
        error_seen e = error_of(console.read());
        EXPECT_EQ(e.return_code, TVN_RC_PROTOCOL_ERROR);
        EXPECT_EQ(e.message, MSG_MALFORMED_RECORD);
        EXPECT_EQ(e1.get().rc, TVN_RC_PROTOCOL_ERROR);
        // E1 gives up the connection itself after an answer it cannot use. The check follows
        // get(), when the thread no longer touches the object.
        EXPECT_FALSE(comm_is_connected(e2.comm));
    }
}

TEST_F(PayloadTransfer, E2DrainsToTheEndAfterAFailedStoreSoE1NeverBlocks) {
    const file f(FEPL_TARGET_E2, payload_samples::contents(17, 30000));
    wire e1;
    flow_holder flow;
    std::future<side_result> e2 = start_e2(e1.comm, flow.f);
    ASSERT_TRUE(e1.send(payload_samples::list_record({payload_samples::entry_of(f)}, COMMAND_FEPL_LIST_E2)));
    ASSERT_TRUE(e1.read());
    // A chunk past the file's size, then far more than a connection buffers.
    ASSERT_TRUE(e1.send(chunk_record(COMMAND_FEPL_CHUNK_E2, FEPL_TARGET_E2, f.id, f.data.data(), 30000)));
    // The first chunk already brings all 30000 listed bytes without being marked as the last, so
    // every copy of this one goes past the size. About 3 MB must be read and dropped; if E2
    // stopped reading, these sends would block.
    const bytes extra = chunk_record(COMMAND_FEPL_CHUNK_E2, FEPL_TARGET_E2, f.id, f.data.data(), 30000);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(e1.send(extra));
    ASSERT_TRUE(e1.send(bytes{0, 3, COMMAND_FEPL_KEEPALIVE}));
    // The end record is what lets E2 return after draining; the failed store alone does not end
    // its run.
    ASSERT_TRUE(e1.send(bytes{0, 3, COMMAND_FEPL_END_E2}));
    side_result r = e2.get();
    EXPECT_EQ(r.failed, 1);
    EXPECT_EQ(r.rc, TVN_RC_PROTOCOL_ERROR);
    EXPECT_EQ(info(f).state, FEPL_INCOMPLETE);
}

TEST_F(PayloadTransfer, FailureFormAnswersTheListWithTheSetupsRefusal) {
    for (bool at_e1 : {true, false}) {
        SCOPED_TRACE(at_e1 ? "E1" : "E2");
        wire peer;
        flow_holder flow;
        status_holder s;
        (void)status_set(s.s, TVN_RC_NOT_ALLOWED, MSG_CONSOLE_NOT_ALLOWED, "test", 1, "%m %s", 5471u, "10.0.0.9");
        const file f(FEPL_TARGET_BOTH, payload_samples::contents(18, 100));
        ASSERT_TRUE(peer.send(payload_samples::list_record({payload_samples::entry_of(f)},
                                                           at_e1 ? COMMAND_FEPL_LIST : COMMAND_FEPL_LIST_E2)));
        u8 failed = 0;
        // Both calls run on the test's own thread: the list is already waiting in the socket and
        // the reply is small enough to stay there until read. E1 gets no partner, since a refused
        // setup forwards nothing.
        tvn_rc rc = at_e1 ? payload_transfer_e1(nullptr, peer.comm, flow.f, TVN_RC_NOT_ALLOWED, s.s)
                          : payload_transfer_e2(peer.comm, flow.f, &failed, TVN_RC_NOT_ALLOWED, s.s);
        EXPECT_EQ(rc, TVN_RC_NOT_ALLOWED);
        error_seen e = error_of(peer.read());
        EXPECT_EQ(e.return_code, TVN_RC_NOT_ALLOWED);
        EXPECT_EQ(e.message, MSG_CONSOLE_NOT_ALLOWED);
        EXPECT_EQ(s.s->primary.index, MSG_CONSOLE_NOT_ALLOWED);  // the setup's status is kept
        payload_cache_info i{};
        EXPECT_FALSE(payload_cache_lookup(f.id, &i));
        EXPECT_EQ(flow.f->registration, nullptr);
    }
}

TEST_F(PayloadTransfer, ScriptGivesBackExactlyWhatItsSetupRegistered) {
    const file sent(FEPL_TARGET_E1, payload_samples::contents(19, 70000));   // on disk
    const file unsent(FEPL_TARGET_E1, payload_samples::contents(20, 3000));  // listed, never sent
    pair p;
    start(p);
    // The chunks of each file that is asked for go out, unsent included. What separates the two
    // later is their size, one on disk and one in memory, and the reader that holds only the
    // first.
    ASSERT_TRUE(transfer(p, {sent, unsent}));
    ASSERT_EQ(p.e1.get().rc, TVN_RC_OKAY);
    ASSERT_EQ(p.e2.get().rc, TVN_RC_OKAY);
    // Another holder of the disk file, as another pair's send would be.
    payload_reader* reader = nullptr;
    status_holder s;
    ASSERT_EQ(payload_cache_reader_open(sent.id, &reader, s.s), TVN_RC_OKAY);

    code_desc* code = script_create();
    ASSERT_NE(code, nullptr);
    // Comes after E1's result, so no thread still uses the flow. The registration moves and leaves
    // null behind, so destroying the flow later does not give the same files back again.
    payload_transfer_give_to_script(p.e1_flow.f, code, TVN_RC_OKAY);
    EXPECT_EQ(p.e1_flow.f->registration, nullptr);
    EXPECT_EQ(code->fepl_untouched, 0);
    // One user is the registration now held by the script, the other is the open reader. Freeing
    // the script takes away exactly the first.
    EXPECT_EQ(info(sent).number_of_users, 2u);
    script_free(code);
    // The listed file that no script sent goes; the other holder keeps its own.
    payload_cache_info i{};
    EXPECT_FALSE(payload_cache_lookup(unsent.id, &i));
    EXPECT_EQ(info(sent).number_of_users, 1u);
    EXPECT_EQ(payload_cache_get_memory_usage(), 0u);
    payload_cache_reader_close(reader);
    // With its last user gone the disk file is still found in the cache, marked as kept, unlike
    // the listed file in memory, which disappeared with the script.
    EXPECT_EQ(info(sent).age, FEPL_KEPT);
}
