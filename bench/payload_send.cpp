// Sends of one TCP connection over loopback through the test-data send loop,
// in buffers of the largest send: pattern data (data type 2) against a cached
// payload file held in memory and one read from its (warm) file. Prints every
// round's rates, then per kind the median of the interleaved rounds with their
// range and the ratios the payload sends must reach.
//
//   bench_payload_send                 ROUNDS=rounds (5), MIB=MiB per run (1024)
//   bench_payload_send KIND SENDS      only SENDS sends of KIND (pattern, memory
//                                      or disk) once: for callgrind and strace
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "socket_io.h"
#include "comm/comm.h"
#include "comm/payload_cache.h"
#include "comm/test_data.h"
#include "comm/transfer.h"
#include "foundation/random.h"
#include "foundation/status.h"
#include "foundation/timer.h"

namespace {

// Measures send throughput for three kinds of data, each run over a fresh connection to a sink
// thread that discards what it receives. main first stores two payloads, one at THRESHOLD and one
// above it; run() finds them again because both sides derive the id from the same seed, 1 for
// memory and 2 for disk. The kinds take turns within a round, so a slow spell of the machine tends
// to affect them alike, and the summary works on the rates collected per round. The test data and
// the cache must be set up before the first run and are torn down after the last.
constexpr u32 THRESHOLD = 1u << 20;
constexpr u32 MEMORY_SIZE = THRESHOLD;
// One largest send above the threshold: 1048576 + 65535 = 1114111 bytes, while the memory payload
// sits exactly on it.
constexpr u32 DISK_SIZE = THRESHOLD + 65535;
constexpr u32 LARGEST_SEND = 65535;

// The values index KIND_NAMES and the rates array in main, which also casts loop counters to this
// type, so the order must stay the same in all three places.
enum kind { PATTERN, MEMORY, DISK };
const char* const KIND_NAMES[] = {"pattern", "memory", "disk"};

// Serves one connection and ends when recv reports the close or an error. The caller must close
// its end of the connection before joining the thread, or the join waits forever.
std::thread sink(int listen_fd) {
    return std::thread([listen_fd] {
        int c = ::accept(listen_fd, nullptr, nullptr);
        std::vector<char> buffer(1 << 20);
        while (::recv(c, buffer.data(), buffer.size(), 0) > 0) {
        }
        ::close(c);
    });
}

// Consecutive byte values from seed * 31: seed 1 starts at 31 and seed 2 at 62, so the two
// payloads get different ids.
void payload_id(u8 seed, u8 id[PAYLOAD_ID_SIZE]) {
    for (u32 i = 0; i < PAYLOAD_ID_SIZE; ++i) id[i] = static_cast<u8>(seed * 31 + i);
}

bool cache_payload(payload_registration* reg, u8 seed, u32 size, status_desc* status) {
    payload_cache_entry e{};
    payload_id(seed, e.id);
    e.size = size;
    std::vector<u8> bytes(size);
    // i * 7 alone repeats every 256 bytes; the shifted term adds one more every 512 bytes. With
    // seed 1, byte 0 is 1 and byte 512 is 2.
    for (u32 i = 0; i < size; ++i) bytes[i] = static_cast<u8>(i * 7 + (i >> 9) + seed);
    u8 needs = 0;
    if (payload_cache_register(reg, &e, 1, &needs, status) != TVN_RC_OKAY) return false;
    // The last chunk is flagged when it reaches the size exactly. The memory payload takes 16 full
    // chunks, the disk payload 16 and a last one of 65535 bytes.
    for (u32 at = 0; at < size; at += 65536) {
        u32 n = std::min<u32>(65536, size - at);
        if (payload_cache_store_chunk(reg, e.id, bytes.data() + at, n, at + n == size, status) != TVN_RC_OKAY)
            return false;
    }
    return true;
}

// Bytes per second of `sends` sends of the kind's payload size.
double run(kind k, u32 sends, status_desc* status) {
    u16 port = 0;
    int l = bench_loopback_listener(&port);
    std::thread t = sink(l);
    comm_desc* comm = comm_create();
    (void)comm_set_protocol(comm, PROTOCOL_TCP, status);
    comm_set_partner(comm, "127.0.0.1");
    comm_set_server_program(comm, std::to_string(port).c_str());
    if (comm->ops.op_connect(comm, status) != TVN_RC_OKAY) std::fprintf(stderr, "connect failed\n");
    test_data_state state{};
    test_data_clear_positions(&state);
    state.random = random_create();
    state.send_call_timer = timer_create();
    state.whole_send_timer = timer_create();
    u8 type = k == PATTERN ? 2 : DATA_TYPE_PAYLOAD_FILE;
    if (test_data_load_datatype(&state, type, status) != TVN_RC_OKAY) std::fprintf(stderr, "load failed\n");
    u8 id[PAYLOAD_ID_SIZE];
    // The seeds must match those main passes to cache_payload. Pattern runs compute an id too but
    // do not use it.
    payload_id(k == DISK ? 2 : 1, id);
    // Pattern sends have the size of the memory payload, so those two differ in the data source
    // and not in the length.
    u32 size = k == DISK ? DISK_SIZE : MEMORY_SIZE;
    u64 sent = 0;
    auto start = std::chrono::steady_clock::now();
    for (u32 i = 0; i < sends; ++i) {
        // Set anew for every send, because opening a payload receives the address of count and can
        // change it.
        u32 count = size;
        if (k != PATTERN && test_data_open_payload(&state, id, PAYLOAD_ID_SIZE, &count, status) != TVN_RC_OKAY) {
            std::fprintf(stderr, "payload not cached\n");
            break;
        }
        tvn_rc rc = transfer_send_data(comm, &state, count, type, DISTRIBUTION_CONSTANT, LARGEST_SEND,
                                       LARGEST_SEND, 0, status);
        // Comes before the result check, so a failed send does not leave the payload open.
        test_data_close_payload(&state);
        if (rc != TVN_RC_OKAY) {
            std::fprintf(stderr, "send failed: %d\n", static_cast<int>(rc));
            break;
        }
        // Counts completed sends, so a run that breaks off early reports the rate of what it did
        // send.
        sent += count;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Closing the connection is what ends the sink's receive loop, so it has to precede the join.
    // Both lie outside the measured time.
    comm->ops.op_close(comm);
    t.join();
    test_data_release_datatypes(&state);
    random_destroy(state.random);
    timer_destroy(state.send_call_timer);
    timer_destroy(state.whole_send_timer);
    comm_destroy(comm);
    ::close(l);
    return static_cast<double>(sent) / seconds;
}

// Sorts its own copy: the caller's rates must stay in round order, because print_ratio pairs them
// by index afterwards. An even count gives the mean of the middle two, so 3, 1, 2, 4 gives 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Divides round by round and takes the median of the quotients, not the quotient of the medians,
// so that runs made close together are compared. The goal is printed for the reader and does not
// affect the exit status.
void print_ratio(const char* name, const std::vector<double>& a, const std::vector<double>& b, double goal) {
    std::vector<double> r;
    for (size_t i = 0; i < a.size(); ++i) r.push_back(a[i] / b[i]);
    auto [lo, hi] = std::minmax_element(r.begin(), r.end());
    std::printf("%-16s %6.3f (%.3f-%.3f)  goal >= %.2f\n", name, median(r), *lo, *hi, goal);
}

}  // namespace

int main(int argc, char** argv) {
    char dir[] = "/tmp/etvn_payload_send_XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    status_desc* status = status_create();
    if (test_data_init(status) != TVN_RC_OKAY || payload_cache_init(dir, status) != TVN_RC_OKAY) return 1;
    payload_cache_set_limits(64u << 20, 64u << 20, THRESHOLD);
    payload_registration* reg = payload_cache_registration_create();
    if (!cache_payload(reg, 1, MEMORY_SIZE, status) || !cache_payload(reg, 2, DISK_SIZE, status)) {
        std::fprintf(stderr, "cannot cache the payloads\n");
        return 1;
    }
    int result = 0;
    if (argc == 3) {
        int k = -1;
        for (int i = 0; i < 3; ++i)
            if (std::strcmp(argv[1], KIND_NAMES[i]) == 0) k = i;
        if (k < 0) {
            std::fprintf(stderr, "kind: pattern, memory or disk\n");
            // An unknown kind sets the result instead of returning, so the teardown below still
            // runs.
            result = 2;
        } else {
            double rate = run(static_cast<kind>(k), static_cast<u32>(std::atoi(argv[2])), status);
            std::printf("%s: %.1f MiB/s\n", argv[1], rate / (1024.0 * 1024.0));
        }
    } else {
        int rounds = std::getenv("ROUNDS") ? std::atoi(std::getenv("ROUNDS")) : 5;
        u64 mib = std::getenv("MIB") ? std::strtoull(std::getenv("MIB"), nullptr, 10) : 1024;
        // The number of sends comes from the memory size: 1024 MiB gives 1024 sends. Disk runs
        // make as many sends and so move more bytes, which the rate per second allows for.
        u32 sends = static_cast<u32>((mib << 20) / MEMORY_SIZE);
        std::vector<double> rates[3];
        for (int r = 0; r < rounds; ++r) {
            for (int k = 0; k < 3; ++k) rates[k].push_back(run(static_cast<kind>(k), sends, status));
            std::printf("round %d: pattern %.1f, memory %.1f, disk %.1f MiB/s\n", r + 1,
                        rates[0].back() / 1048576.0, rates[1].back() / 1048576.0, rates[2].back() / 1048576.0);
        }
        for (int k = 0; k < 3; ++k) {
            auto [lo, hi] = std::minmax_element(rates[k].begin(), rates[k].end());
            std::printf("%-8s %8.1f MiB/s (%.1f-%.1f)\n", KIND_NAMES[k], median(rates[k]) / 1048576.0,
                        *lo / 1048576.0, *hi / 1048576.0);
        }
        print_ratio("memory/pattern", rates[1], rates[0], 0.95);
        print_ratio("disk/memory", rates[2], rates[1], 0.9);
    }
    // The registration goes before the cache it belongs to, and the cache ends before the folders
    // are removed, since rmdir works only on empty ones.
    payload_cache_registration_destroy(reg);
    payload_cache_term();
    test_data_term();
    status_destroy(status);
    // The cache deleted its files when it ended.
    ::rmdir((std::string(dir) + "/" + PAYLOAD_CACHE_FOLDER).c_str());
    ::rmdir(dir);
    return result;
}
