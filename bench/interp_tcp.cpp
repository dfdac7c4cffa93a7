// Scripts over loopback TCP against bare sockets: an E1 script and an E2
// script run in this process, each on its own thread, and the same traffic is
// made with bare socket calls.
//   bulk: E1 sends in 65535-byte buffers, E2 receives, then one confirmation;
//   rr:   request-response, requests of 100 bytes and responses of 200, one
//         timing record per 1000 transactions (as the benchmark pair does).
// Rounds interleave the two (bare, scripts, bare, scripts ...) so that a
// change of the machine's load touches both figures of a ratio alike. Prints
// every round and the median ratio with its range.
//
//   bench_interp_tcp [bulk|rr] [--rounds N] [--megabytes N] [--transactions N]
//                    [--scripts-only]
//
// --scripts-only leaves the bare runs out: for counting instructions under
// callgrind, where the difference between two runs of different sizes is the
// cost of the added buffers or transactions alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "comm/correlators.h"
#include "comm/shared_ports.h"
#include "comm/test_data.h"
#include "comm/transfer.h"
#include "engine/interpreter.h"
#include "engine/script.h"
#include "engine/script_load.h"
#include "foundation/event.h"
#include "socket_io.h"

namespace {

constexpr u32 BUFFER = 65535;
constexpr u32 REQUEST = 100;
constexpr u32 RESPONSE = 200;
constexpr u32 TRANSACTIONS_PER_RECORD = 1000;
// E1's test duration in the request-response script: long enough never to
// end a run, so that its check at every loop end is made as in a real pair.
constexpr u32 RR_DURATION_MS = 3600000;

struct options {
    bool rr = false;
    u32 rounds = 5;
    u64 megabytes = 1000;
    u32 transactions = 100000;
    bool scripts_only = false;
};

class script_writer {
public:
    script_writer() : b_{0, 0} {}
    script_writer& op(u8 opcode) {
        b_.push_back(opcode);
        return *this;
    }
    script_writer& u32v(u32 v) {
        for (int s = 24; s >= 0; s -= 8) b_.push_back(static_cast<u8>(v >> s));
        return *this;
    }
    std::vector<u8> done() {
        b_.push_back(OPCODE_END);
        b_[0] = static_cast<u8>(b_.size() >> 8);
        b_[1] = static_cast<u8>(b_.size());
        return b_;
    }

private:
    std::vector<u8> b_;
};

std::vector<u8> bulk_script(bool e1, u32 total) {
    script_writer w;
    if (e1) w.op(OPCODE_CONNECT).op(OPCODE_SEND).u32v(total).u32v(BUFFER).u32v(1).op(OPCODE_RECEIVE_CONFIRM);
    else w.op(OPCODE_ACCEPT).op(OPCODE_RECEIVE).u32v(total).u32v(BUFFER).op(OPCODE_SEND_CONFIRM);
    return w.done();
}

std::vector<u8> rr_script(bool e1, u32 transactions) {
    script_writer w;
    if (e1) w.op(OPCODE_TEST_DURATION).u32v(RR_DURATION_MS).op(OPCODE_CONNECT);
    else w.op(OPCODE_ACCEPT);
    w.op(OPCODE_LOOP).u32v(transactions / TRANSACTIONS_PER_RECORD).op(OPCODE_START_TIMER);
    w.op(OPCODE_LOOP).u32v(TRANSACTIONS_PER_RECORD);
    if (e1) w.op(OPCODE_SEND).u32v(REQUEST).u32v(REQUEST).u32v(1).op(OPCODE_RECEIVE).u32v(RESPONSE).u32v(RESPONSE);
    else w.op(OPCODE_RECEIVE).u32v(REQUEST).u32v(REQUEST).op(OPCODE_SEND).u32v(RESPONSE).u32v(RESPONSE).u32v(1);
    w.op(OPCODE_INCREMENT_TRANSACTION).op(OPCODE_END_LOOP).op(OPCODE_END_TIMER).op(OPCODE_END_LOOP);
    return w.done();
}

struct run_side {
    comm_desc* comm = comm_create();
    status_desc* status = status_create();
    event_desc* stop = event_create();
    interpreter_pair pair{};
    tvn_rc rc = TVN_RC_OKAY;
    bool load(bool e1, const std::vector<u8>& s) {
        status_set_location(status, STATUS_LOCATION_CLIENT);
        if (comm_set_protocol(comm, PROTOCOL_TCP, status) != TVN_RC_OKAY) return false;
        code_desc* code = script_create();
        pair.code = code;
        u32 used = 0;
        if (script_load(code, s.data(), static_cast<u32>(s.size()), &used, 0, status) != TVN_RC_OKAY)
            return false;
        code->execute_type = e1 ? EXECUTE_TYPE_E1 : EXECUTE_TYPE_E2;
        code->accept_budget = 30;
        pair.status = status;
        pair.stop_event = stop;
        pair.report_mode = 2;
        return script_load_prepare_test_data(comm, code, status) == TVN_RC_OKAY;
    }
    ~run_side() {
        test_data_release_datatypes(&pair.code->test_data);
        script_free(pair.code);
        comm_destroy(comm);
        status_destroy(status);
        event_destroy(stop);
    }
};

sockaddr_in loopback(u16 port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

u16 free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    ::close(s);
    return ntohs(a.sin_port);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds for the two scripts, from the start of both runs to the end of
// both; negative when a run failed.
double script_seconds(const std::vector<u8>& e1_script, const std::vector<u8>& e2_script) {
    run_side e1, e2;
    if (!e1.load(true, e1_script) || !e2.load(false, e2_script)) return -1;
    u16 port = free_port();
    comm_set_server_program(e2.comm, std::to_string(port).c_str());
    if (e2.comm->ops.op_listen(e2.comm, nullptr, e2.status) != TVN_RC_OKAY) return -1;
    comm_set_partner(e1.comm, "127.0.0.1");
    comm_set_server_program(e1.comm, std::to_string(port).c_str());
    auto start = std::chrono::steady_clock::now();
    std::thread t2([&] { e2.rc = interpreter_run(&e2.pair, e2.comm); });
    e1.rc = interpreter_run(&e1.pair, e1.comm);
    t2.join();
    double s = seconds_since(start);
    if (e1.rc != TVN_RC_OKAY || e2.rc != TVN_RC_OKAY) {
        std::printf("script run failed: E1 rc %u (message %u), E2 rc %u (message %u)\n", e1.rc,
                    e1.status->primary.index, e2.rc, e2.status->primary.index);
        return -1;
    }
    return s;
}

// Runs `client` on a connected socket and `server` on its accepted peer;
// returns the seconds both took.
template <class Client, class Server>
double bare_seconds(Client client, Server server) {
    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &l);
    ::listen(ls, 1);
    auto start = std::chrono::steady_clock::now();
    std::thread peer([&] {
        int s = ::accept(ls, nullptr, nullptr);
        server(s);
        ::close(s);
    });
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    client(c);
    ::close(c);
    peer.join();
    ::close(ls);
    return seconds_since(start);
}

double bare_bulk_seconds(u64 total) {
    return bare_seconds(
        [total](int c) {
            std::vector<u8> data(BUFFER, 0);
            for (u64 sent = 0; sent < total;) {
                size_t len = total - sent < BUFFER ? static_cast<size_t>(total - sent) : BUFFER;
                if (!bench_send_all(c, data.data(), len)) break;
                sent += len;
            }
            u8 confirm;
            (void)bench_recv_all(c, &confirm, 1);
        },
        [total](int s) {
            std::vector<u8> buf(BUFFER);
            for (u64 got = 0; got < total;) {
                ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                got += static_cast<u64>(n);
            }
            (void)bench_send_all(s, reinterpret_cast<const u8*>("c"), 1);
        });
}

// The least any endpoint can do per transaction: plain blocking calls, with
// TCP_NODELAY as the bare ping-pong of the pair benchmark has it.
double bare_rr_seconds(u32 transactions) {
    auto no_delay = [](int fd) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    };
    return bare_seconds(
        [&](int c) {
            no_delay(c);
            std::vector<u8> request(REQUEST, 'q'), response(RESPONSE);
            for (u32 i = 0; i < transactions; ++i)
                if (!bench_send_all(c, request.data(), REQUEST) || !bench_recv_all(c, response.data(), RESPONSE))
                    break;
        },
        [&](int s) {
            no_delay(s);
            std::vector<u8> request(REQUEST), response(RESPONSE, 'r');
            for (u32 i = 0; i < transactions; ++i)
                if (!bench_recv_all(s, request.data(), REQUEST) || !bench_send_all(s, response.data(), RESPONSE))
                    break;
        });
}

bool parse_number(const char* text, u64 low, u64 high, u64* out) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || v < low || v > high) return false;
    *out = v;
    return true;
}

bool parse(int argc, char** argv, options* o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        u64 n = 0;
        if (a == "bulk") o->rr = false;
        else if (a == "rr") o->rr = true;
        else if (a == "--scripts-only") o->scripts_only = true;
        else if (i + 1 < argc && a == "--rounds" && parse_number(argv[i + 1], 1, 1000, &n)) o->rounds = u32(n), ++i;
        // A script's byte count is a u32.
        else if (i + 1 < argc && a == "--megabytes" && parse_number(argv[i + 1], 1, 4000, &n)) o->megabytes = n, ++i;
        else if (i + 1 < argc && a == "--transactions" && parse_number(argv[i + 1], 1, 1000000000, &n) &&
                 n % TRANSACTIONS_PER_RECORD == 0)
            o->transactions = u32(n), ++i;
        else return false;
    }
    return true;
}

void print_median(const char* what, std::vector<double> v) {
    if (v.empty()) {
        std::printf("%s: n/a (no round gave both figures)\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    std::printf("%s: median %.3f (range %.3f-%.3f, %zu rounds)\n", what, median, v.front(), v.back(), n);
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (!parse(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: bench_interp_tcp [bulk|rr] [--rounds N] [--megabytes N] "
                     "[--transactions N (a multiple of %u)] [--scripts-only]\n",
                     TRANSACTIONS_PER_RECORD);
        return 2;
    }
    char home[] = "/tmp/bench_interp_XXXXXX";
    if (mkdtemp(home) == nullptr) return 1;
    setenv("ENDPOINT_HOME", home, 1);
    status_desc* s = status_create();
    status_set_location(s, STATUS_LOCATION_CLIENT);
    if (test_data_init(s) != TVN_RC_OKAY || correlators_init(script_correlator_owner_ops()) != TVN_RC_OKAY ||
        shared_ports_init() != TVN_RC_OKAY)
        return 1;
    status_destroy(s);
    // E1 waits a random 0 to 5 s before its disconnect, to spread the ends of
    // concurrent pairs; that wait is no part of the transfer.
    interpreter_end_timing timing;
    timing.e1_delay_limit_ms = 0;
    interpreter_set_end_timing(&timing);

    const u64 total = o.megabytes * 1000000;
    const u64 amount = o.rr ? o.transactions : total;
    const std::vector<u8> e1 = o.rr ? rr_script(true, o.transactions) : bulk_script(true, static_cast<u32>(total));
    const std::vector<u8> e2 = o.rr ? rr_script(false, o.transactions) : bulk_script(false, static_cast<u32>(total));
    auto rate = [&](double seconds) {
        return seconds <= 0 ? -1.0 : o.rr ? double(amount) / seconds : double(amount) * 8 / seconds / 1e6;
    };
    const char* unit = o.rr ? "transactions/s" : "Mbit/s";
    if (o.rr)
        std::printf("request-response over loopback TCP: %u transactions of %u-byte requests and %u-byte "
                    "responses\n", o.transactions, REQUEST, RESPONSE);
    else
        std::printf("bulk transfer over loopback TCP: %llu bytes in %u-byte sends\n",
                    static_cast<unsigned long long>(total), BUFFER);
    std::vector<double> ratios;
    bool failed = false;
    for (u32 round = 1; round <= o.rounds; ++round) {
        double bare = -1;
        if (!o.scripts_only) bare = rate(o.rr ? bare_rr_seconds(o.transactions) : bare_bulk_seconds(total));
        double scripts = rate(script_seconds(e1, e2));
        failed = failed || scripts < 0;
        if (o.scripts_only) {
            std::printf("round %u: scripts %.1f %s\n", round, scripts, unit);
            continue;
        }
        std::printf("round %u: bare sockets %.1f %s, scripts %.1f %s", round, bare, unit, scripts, unit);
        if (bare > 0 && scripts > 0) {
            ratios.push_back(scripts / bare);
            std::printf(", ratio %.3f", scripts / bare);
        }
        std::printf("\n");
    }
    if (!o.scripts_only) print_median("scripts / bare sockets", ratios);
    std::string cleanup = std::string("rm -rf ") + home;
    int rc = std::system(cleanup.c_str());
    return rc == 0 && !failed ? 0 : 1;
}
