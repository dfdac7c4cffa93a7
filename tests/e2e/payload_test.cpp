// Payload files end to end: a console host, E1 and E2 in their own network
// namespaces. The test console sends payload files with its setups and the
// scripts send them (data type 27), the receiving script checking every byte
// by the file's digest; refusals, loss between E1 and E2, a slow console link
// and a crash during a store are each followed by a setup that works.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "comm/payload_cache.h"
#include "e2e/console_json.h"
#include "e2e/control_records.h"
#include "e2e/pair_network.h"
#include "e2e/payload_console.h"
#include "endpoint/payload_samples.h"
#include "endpoint/payload_transfer.h"
#include "foundation/message_numbers.h"

namespace {

using namespace std::chrono_literals;
using e2e::bytes;
using e2e::member_of;
using e2e::number_of;
using e2e::step_of;
using payload_samples::chunk_record;
using payload_samples::file;

constexpr u32 THRESHOLD = 65536;
const std::string LIMITS = "PAYLOAD_DISK_LIMIT 200000000\nPAYLOAD_DISK_THRESHOLD 65536\n";

std::string hex(const u8* id) {
    char text[PAYLOAD_ID_HEX_SIZE];
    payload_cache_id_to_hex(text, id);
    return text;
}

bool concerns_e1(u8 target) { return target != FEPL_TARGET_E2; }
bool concerns_e2(u8 target) { return target != FEPL_TARGET_E1; }

// E1 sends its files and then receives E2's; E2 the other way round. Every
// receive checks the file's digest; both sides time their part. E2 waits for
// E1's confirmation of what it sent before it ends.
std::string e1_script(const std::vector<const file*>& files) {
    std::string s = "CONNECT\nSTART_TIMER\n";
    bool receives = false;
    for (const file* f : files)
        if (concerns_e1(f->target)) s += "SEND_DISTRIBUTED 1 1 8192 27 x:" + hex(f->id) + " 0\n";
    for (const file* f : files)
        if (concerns_e2(f->target)) {
            s += "RECEIVE_PAYLOAD " + std::to_string(f->data.size()) + " 8192 x:" + hex(f->id) + "\n";
            receives = true;
        }
    return s + (receives ? "SEND_CONFIRM\n" : "") + "END_TIMER\nDISCONNECT\nEND\n";
}
std::string e2_script(const std::vector<const file*>& files) {
    std::string s = "ACCEPT\nSTART_TIMER\n";
    bool sends = false;
    for (const file* f : files)
        if (concerns_e1(f->target))
            s += "RECEIVE_PAYLOAD " + std::to_string(f->data.size()) + " 8192 x:" + hex(f->id) + "\n";
    for (const file* f : files)
        if (concerns_e2(f->target)) {
            s += "SEND_DISTRIBUTED 1 1 8192 27 x:" + hex(f->id) + " 0\n";
            sends = true;
        }
    return s + (sends ? "RECEIVE_CONFIRM\n" : "") + "END_TIMER\nEND\n";
}

// The sum of every number member `key` in the text.
long long sum_of(const std::string& text, const std::string& key) {
    long long sum = 0;
    std::regex re("\"" + key + "\":(-?[0-9]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        sum += std::atoll((*it)[1].str().c_str());
    return sum;
}

std::string needs(const std::string& out, const char* side) { return member_of(step_of(out, "payloads"), side); }

class PayloadFiles : public ::testing::Test {
protected:
    void SetUp() override {
        if (!e2e::is_root()) GTEST_SKIP() << "end-to-end tests need root for network namespaces";
    }
    void start(const std::string& e1_extra = LIMITS, const std::string& e2_extra = LIMITS, int consoles = 1) {
        net_ = std::make_unique<e2e::pair_network>(consoles, e1_extra, e2_extra);
        ASSERT_TRUE(net_->listening()) << "E1: " << net_->e1.proc->err() << "\nE2: " << net_->e2.proc->err();
    }
    std::string path_of(const file& f) {
        const std::string name = hex(f.id) + ".bin";
        std::ofstream out(net_->files.path() + "/" + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(f.data.data()), static_cast<std::streamsize>(f.data.size()));
        return net_->files.path() + "/" + name;
    }
    // The test console's run with the files' scripts and the files as its
    // payloads (the scripts tell their targets).
    std::string run(const std::vector<const file*>& files, const std::string& options = "", int console = 0,
                    const std::string& e1 = "", const std::string& e2 = "") {
        net_->files.write("e1.txt", e1.empty() ? e1_script(files) : e1);
        net_->files.write("e2.txt", e2.empty() ? e2_script(files) : e2);
        std::string payloads;
        for (const file* f : files) payloads += " --payload " + path_of(*f);
        std::string out;
        e2e::shell(net_->console_command(console, net_->files.path() + "/e1.txt", net_->files.path() + "/e2.txt",
                                         "--report-port 0 --timeout 150 --json" + payloads + " " + options),
                   &out);
        return out;
    }
    static std::string cached(const e2e::pair_side& side, const file& f) {
        return side.home.path() + "/" + PAYLOAD_CACHE_FOLDER + "/" + hex(f.id);
    }
    static bool ok(const std::string& out) { return out.find("{\"ok\":true") == 0; }

    std::unique_ptr<e2e::pair_network> net_;
};

}  // namespace

TEST_F(PayloadFiles, EveryTargetAndSizeArrivesWholeAndIsCachedOnce) {
    start();
    struct sized {
        const char* name;
        u32 size;
    };
    const sized sizes[] = {{"small", 1000}, {"exactly the memory threshold", THRESHOLD}, {"on disk", 300001}};
    const struct {
        const char* name;
        u8 target;
    } targets[] = {{"E1", FEPL_TARGET_E1}, {"E2", FEPL_TARGET_E2}, {"both", FEPL_TARGET_BOTH}};
    u8 seed = 1;
    for (const auto& t : targets) {
        for (const sized& z : sizes) {
            SCOPED_TRACE(std::string(t.name) + ", " + z.name);
            const file f(t.target, payload_samples::contents(seed++, z.size));
            // Two pairs set up at once: each endpoint takes the file from one
            // of them, the other finding it registered. For a file both take,
            // the two lists can reach E1 and E2 in opposite orders, and then
            // each pair delivers it to one endpoint.
            std::string out = run({&f}, "--pairs 2");
            EXPECT_TRUE(ok(out)) << out;
            const long long moved = sum_of(out, "payload_bytes");
            if (t.target == FEPL_TARGET_BOTH) {
                EXPECT_TRUE(moved == z.size || moved == 2LL * z.size) << out;
            } else {
                EXPECT_EQ(moved, z.size) << out;
            }
            const bool disk = z.size > THRESHOLD;
            struct stat st{};
            EXPECT_EQ(::stat(cached(net_->e1, f).c_str(), &st) == 0, disk && concerns_e1(t.target));
            EXPECT_EQ(::stat(cached(net_->e2, f).c_str(), &st) == 0, disk && concerns_e2(t.target));
            if (!disk) continue;
            for (const e2e::pair_side* side : {&net_->e1, &net_->e2}) {
                if (::stat(cached(*side, f).c_str(), &st) != 0) continue;
                EXPECT_EQ(st.st_mode & 0777, 0600u);
                ASSERT_EQ(::stat((side->home.path() + "/" + PAYLOAD_CACHE_FOLDER).c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 0777, 0700u);
            }
            // A file on disk stays after its tests: the next setup moves nothing.
            out = run({&f});
            EXPECT_TRUE(ok(out)) << out;
            EXPECT_EQ(number_of(step_of(out, "payloads"), "bytes_sent"), 0) << out;
        }
    }
}

TEST_F(PayloadFiles, RefusalsAnswerTheListAndTheNextSetupWorks) {
    // E1 takes at most 100000 bytes in memory; E2 keeps nothing on disk (its
    // disk limit is the default 0) and admits only the first console.
    start(LIMITS + "PAYLOAD_MEMORY_LIMIT 100000\n", "", 2);
    net_->e2.kill();
    net_->e2.home.write("endpoint.ini", "ALLOW TCP 10.77.1.3\nPAYLOAD_DISK_THRESHOLD 65536\n");
    net_->e2.start();
    ASSERT_TRUE(e2e::listens(net_->e2));
    const file works(FEPL_TARGET_BOTH, payload_samples::contents(40, 3000));
    const file e1_memory_a(FEPL_TARGET_E1, payload_samples::contents(41, 60000));
    const file e1_memory_b(FEPL_TARGET_E1, payload_samples::contents(42, 60000));
    const file e2_disk(FEPL_TARGET_E2, payload_samples::contents(43, 70000));
    struct refusal {
        const char* name;
        std::vector<const file*> files;
        int console;
        std::string e1;  // E1's script when not the files'
        u32 message;
    };
    const refusal cases[] = {
        {"a setup refused at E2 after it announced payloads", {&works}, 1, "", MSG_CONSOLE_NOT_ALLOWED},
        {"a setup refused at E1 after it announced payloads", {&e2_disk}, 0, "CONNECT\n40\nDISCONNECT\nEND\n", 134},
        {"more than E1's memory limit", {&e1_memory_a, &e1_memory_b}, 0, "", MSG_PAYLOAD_NO_MEMORY},
        {"E2's disk limit of 0", {&e2_disk}, 0, "", MSG_PAYLOAD_NO_DISK},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = run(c.files, "", c.console, c.e1);
        EXPECT_FALSE(ok(out)) << out;
        EXPECT_EQ(number_of(step_of(out, "payloads"), "message"), c.message) << out;
        EXPECT_EQ(number_of(step_of(out, "setup"), "message"), c.message) << out;
        out = run({&works});
        EXPECT_TRUE(ok(out)) << out;
    }
}

TEST_F(PayloadFiles, HostileTransfersAreRefusedAndLeaveTheCacheAsItWas) {
    start();
    const file kept(FEPL_TARGET_E1, payload_samples::contents(50, 100000));  // on disk at E1
    ASSERT_TRUE(ok(run({&kept})));
    std::vector<payload_list_entry> many;
    for (u32 i = 0; i <= PAYLOAD_LIST_MAX_ENTRIES; ++i) {
        payload_list_entry e{FEPL_TARGET_E1, {{}, 10}};
        marshal_put_u32(i + 1, e.file.id);
        many.push_back(e);
    }
    const bytes garbage(kept.data.size(), 0x5A);
    // Each case lists a file of its own, which no earlier pair still holds.
    const file listed[] = {file(FEPL_TARGET_E1, payload_samples::contents(51, 5000)),
                           file(FEPL_TARGET_E1, payload_samples::contents(52, 5000)),
                           file(FEPL_TARGET_E1, payload_samples::contents(53, 5000))};
    struct hostile {
        const char* name;
        bytes list;
        std::vector<bytes> chunks;  // sent after an answer that is no refusal
    };
    const hostile cases[] = {
        {"a list of 1001 entries", payload_samples::list_record(many), {}},
        {"a chunk past its file's size",
         payload_samples::list_of({listed[1]}),
         {chunk_record(COMMAND_FEPL_CHUNK_END, FEPL_TARGET_E1, listed[1].id, garbage.data(), 6000)}},
        {"a chunk of a file the setup did not list",
         payload_samples::list_of({listed[2]}),
         {chunk_record(COMMAND_FEPL_CHUNK, FEPL_TARGET_E1, kept.id, garbage.data(), 30000),
          chunk_record(COMMAND_FEPL_CHUNK_END, FEPL_TARGET_E1, listed[2].id, listed[2].data.data(), 5000)}},
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        const hostile& c = cases[k];
        const file& mine = listed[k];
        SCOPED_TRACE(c.name);
        e2e::payload_console console(net_->console().name(), net_->e1.ns.address(), net_->e2.ns.address());
        ASSERT_TRUE(console.setup(e1_script({&mine}), e2_script({&mine})));
        ASSERT_TRUE(console.send(c.list));
        std::optional<bytes> answer = console.read();
        ASSERT_TRUE(answer);
        if ((*answer)[2] == COMMAND_FEPL_LIST_REPLY) {
            for (const bytes& chunk : c.chunks) ASSERT_TRUE(console.send(chunk));
        }
        std::optional<bytes> reply = console.read();
        ASSERT_TRUE(reply);
        e2e::error_reply refused = e2e::decode_error_reply(*reply, 4);
        EXPECT_EQ(refused.return_code, TVN_RC_PROTOCOL_ERROR);
        EXPECT_EQ(refused.message, MSG_MALFORMED_RECORD);
        // The cached file is untouched, and a setup with the refused file works.
        std::ifstream in(cached(net_->e1, kept), std::ios::binary);
        EXPECT_EQ(bytes(std::istreambuf_iterator<char>(in), {}), kept.data);
        std::string out = run({&kept, &mine});
        EXPECT_TRUE(ok(out)) << out;
        EXPECT_EQ(number_of(step_of(out, "payloads"), "bytes_sent"), 5000) << out;
    }
}

TEST_F(PayloadFiles, LossBetweenE1AndE2KeepsE1sFilesAndSendsE2sAgain) {
    start();
    const file theirs(FEPL_TARGET_E2, payload_samples::contents(60, 16 << 20));
    const file mine(FEPL_TARGET_E1, payload_samples::contents(61, 1 << 20));
    e2e::payload_console console(net_->console().name(), net_->e1.ns.address(), net_->e2.ns.address());
    ASSERT_TRUE(console.setup(e1_script({&theirs, &mine}), e2_script({&theirs, &mine})));
    ASSERT_TRUE(console.send(payload_samples::list_of({theirs, mine})));
    std::optional<bytes> answer = console.read();
    ASSERT_TRUE(answer);
    ASSERT_EQ((*answer)[2], COMMAND_FEPL_LIST_REPLY);
    std::vector<bytes> chunks = payload_samples::chunks_for({theirs, mine}, {true, true});
    // Every packet between E1 and E2 is lost from the 20th chunk on.
    const std::string e2_ns = net_->e2.ns.name(), e1_address = net_->e1.ns.address();
    net_->files.write("loss.nft", "table ip etvn_loss {\n"
                                  " chain in { type filter hook input priority 0; ip saddr " + e1_address +
                                      " drop; }\n"
                                  " chain out { type filter hook output priority 0; ip daddr " + e1_address +
                                      " drop; }\n}\n");
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (i == 20) {
            ASSERT_EQ(e2e::shell("ip netns exec " + e2_ns + " nft -f " + net_->files.path() + "/loss.nft"), 0);
        }
        ASSERT_TRUE(console.send(chunks[i])) << "chunk " << i;
    }
    std::optional<bytes> reply = console.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[2], COMMAND_ERROR_REPLY);
    e2e::shell("ip netns exec " + e2_ns + " nft delete table ip etvn_loss");
    // E2 gives up on its own record time-out and lets go of its part: the
    // file it was storing goes.
    struct stat st{};
    for (int i = 0; i < 300 && ::stat(cached(net_->e2, theirs).c_str(), &st) == 0; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_NE(::stat(cached(net_->e2, theirs).c_str(), &st), 0);
    std::string out = run({&theirs, &mine});
    EXPECT_TRUE(ok(out)) << out;
    EXPECT_EQ(needs(out, "e1_needs"), "[0,0]") << out;
    EXPECT_EQ(needs(out, "e2_needs"), "[1,0]") << out;
}

TEST_F(PayloadFiles, SlowConsoleLinkKeepsE2AliveOnKeepAlives) {
    start();
    // E1's own file takes longer than E2's record time-out to arrive; E2's
    // comes last, so E2 hears nothing but keep-alives till then.
    const file mine(FEPL_TARGET_E1, payload_samples::contents(70, 4608 * 1024));
    const file theirs(FEPL_TARGET_E2, payload_samples::contents(71, 2000));
    std::string link;
    e2e::shell("ip netns exec " + net_->console().name() + " ls /sys/class/net | grep -v '^lo$'", &link);
    link.erase(link.find_last_not_of("\n ") + 1);
    ASSERT_EQ(e2e::shell("ip netns exec " + net_->console().name() + " tc qdisc add dev " + link +
                         " root tbf rate 512kbit burst 32kbit latency 2000ms"),
              0);
    const auto started = std::chrono::steady_clock::now();
    std::string out = run({&mine, &theirs});
    EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(PAYLOAD_TRANSFER_RECORD_TIMEOUT_S));
    EXPECT_TRUE(ok(out)) << out;
    EXPECT_EQ(needs(out, "e2_needs"), "[0,1]") << out;
}

TEST_F(PayloadFiles, KilledDuringAStoreTheRestartLeavesNoStaleFile) {
    start();
    const file big(FEPL_TARGET_E1, payload_samples::contents(80, 20 << 20));
    {
        e2e::payload_console console(net_->console().name(), net_->e1.ns.address(), net_->e2.ns.address());
        ASSERT_TRUE(console.setup(e1_script({&big}), e2_script({&big})));
        ASSERT_TRUE(console.send(payload_samples::list_of({big})));
        ASSERT_TRUE(console.read());
        std::vector<bytes> chunks = payload_samples::chunks_for({big}, {true});
        for (size_t i = 0; i < chunks.size() / 2; ++i) ASSERT_TRUE(console.send(chunks[i]));
        struct stat st{};
        for (int i = 0; i < 100 && (::stat(cached(net_->e1, big).c_str(), &st) != 0 || st.st_size == 0); ++i)
            std::this_thread::sleep_for(50ms);
        ASSERT_GT(st.st_size, 0);
        net_->e1.kill();
    }
    struct stat st{};
    ASSERT_EQ(::stat(cached(net_->e1, big).c_str(), &st), 0);  // the crash left it
    net_->e1.start();
    ASSERT_TRUE(e2e::listens(net_->e1));
    EXPECT_NE(::stat(cached(net_->e1, big).c_str(), &st), 0);
    std::string out = run({&big});
    EXPECT_TRUE(ok(out)) << out;
    EXPECT_EQ(number_of(step_of(out, "payloads"), "bytes_sent"), 20 << 20) << out;
}

TEST_F(PayloadFiles, ConsoleListsNoFilesForScriptsThatSendNone) {
    start();
    // Such a setup announces no transfer: a list after it would reach E1 as
    // the command that should follow the setup.
    const file f(FEPL_TARGET_E2, payload_samples::contents(90, 2000));
    std::string out = run({&f}, "", 0, "CONNECT\nSEND 1000 1000 1\nDISCONNECT\nEND\n",
                          "ACCEPT\nRECEIVE 1000 1000\nDISCONNECT\nEND\n");
    EXPECT_FALSE(ok(out)) << out;
    EXPECT_NE(step_of(out, "payloads").find("neither script sends a payload file"), std::string::npos) << out;
    out = run({&f});
    EXPECT_TRUE(ok(out)) << out;
}
