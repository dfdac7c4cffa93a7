// Bulk transfer over loopback TCP: an E1 script that sends in 65535-byte
// buffers to an E2 script that receives, against the same transfer with bare
// sockets. Prints both rates and their ratio.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

namespace {

// Runs the same byte count first through bare_rate and then through interpreter_rate, after main
// has set up a scratch home and the library's global state. For the interpreter, script() builds
// the bytes, run_side::load turns them into runnable code, and two threads run the E1 and E2
// scripts against each other. Both measurements use one connection, start the clock once the
// listener exists and stop it after the receiver's confirmation and the thread join, which keeps
// the two rates comparable.
constexpr u32 BUFFER = 65535;
// The total is 65535 * 16000 = 1048560000 bytes. It has to fit in 32 bits because the script
// operands are u32; with this BUFFER the limit is 65537 buffers.
constexpr u32 BUFFERS = 16000;  // about 1 GB

// Builds a script whose first two bytes hold its own length, high byte first and counting
// themselves. They start as zeros and are patched once the size is known: the sender's script has
// 18 bytes (0, 18), the receiver's 14 (0, 14).
std::vector<u8> script(bool sender, u32 total) {
    std::vector<u8> b{0, 0};
    auto u32v = [&](u32 v) {
        // Operands go out most significant byte first: 65535 becomes 00 00 FF FF.
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<u8>(v >> s));
    };
    if (sender) {
        b.push_back(OPCODE_CONNECT);
        b.push_back(OPCODE_SEND);
        u32v(total);
        u32v(BUFFER);
        u32v(1);
        b.push_back(OPCODE_RECEIVE_CONFIRM);
    } else {
        b.push_back(OPCODE_ACCEPT);
        b.push_back(OPCODE_RECEIVE);
        u32v(total);
        u32v(BUFFER);
        b.push_back(OPCODE_SEND_CONFIRM);
    }
    b.push_back(OPCODE_END);
    b[0] = static_cast<u8>(b.size() >> 8);
    b[1] = static_cast<u8>(b.size());
    return b;
}

// One end of the transfer. Both ends live in this process, so each has its own comm, status and
// script, and an error on one does not overwrite the other's status.
struct run_side {
    comm_desc* comm = comm_create();
    status_desc* status = status_create();
    interpreter_pair pair{};
    tvn_rc rc = TVN_RC_OKAY;
    bool load(bool sender, u32 total) {
        status_set_location(status, STATUS_LOCATION_CLIENT);
        if (comm_set_protocol(comm, PROTOCOL_TCP, status) != TVN_RC_OKAY) return false;
        code_desc* code = script_create();
        // Stored before the script is loaded, so that the destructor also frees it when loading
        // fails.
        pair.code = code;
        auto s = script(sender, total);
        u32 used = 0;
        if (script_load(code, s.data(), static_cast<u32>(s.size()), &used, 0, status) != TVN_RC_OKAY)
            return false;
        code->execute_type = sender ? EXECUTE_TYPE_E1 : EXECUTE_TYPE_E2;
        code->accept_budget = 30;
        pair.status = status;
        pair.report_mode = 2;
        return script_load_prepare_test_data(comm, code, status) == TVN_RC_OKAY;
    }
    ~run_side() {
        // The test data is a member of the script object, so it is released before script_free
        // takes that object away.
        test_data_release_datatypes(&pair.code->test_data);
        script_free(pair.code);
        comm_destroy(comm);
        status_destroy(status);
    }
};

sockaddr_in loopback(u16 port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Binding port 0 makes the kernel choose an unused port, which getsockname reads back in network
// byte order. The socket is closed again so that the E2 comm can bind the number itself.
u16 free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    ::close(s);
    return ntohs(a.sin_port);
}

// Returns Mbit/s, or -1 when loading, listening or either script fails.
double interpreter_rate(u64 total) {
    run_side e1, e2;
    if (!e1.load(true, static_cast<u32>(total)) || !e2.load(false, static_cast<u32>(total))) return -1;
    u16 port = free_port();
    comm_set_server_program(e2.comm, std::to_string(port).c_str());
    // Listening starts before either script runs, so E1 can connect even if the E2 thread has not
    // yet reached its accept.
    if (e2.comm->ops.op_listen(e2.comm, nullptr, e2.status) != TVN_RC_OKAY) return -1;
    comm_set_partner(e1.comm, "127.0.0.1");
    comm_set_server_program(e1.comm, std::to_string(port).c_str());
    auto start = std::chrono::steady_clock::now();
    std::thread t2([&] { e2.rc = interpreter_run(&e2.pair, e2.comm); });
    e1.rc = interpreter_run(&e1.pair, e1.comm);
    // e2.rc is written by the other thread and may be read only after this join.
    t2.join();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (e1.rc != TVN_RC_OKAY || e2.rc != TVN_RC_OKAY) {
        std::printf("interpreter run failed: E1 rc %u (message %u), E2 rc %u (message %u)\n", e1.rc,
                    e1.status->primary.index, e2.rc, e2.status->primary.index);
        return -1;
    }
    return double(total) * 8 / s / 1e6;
}

double bare_rate(u64 total) {
    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &l);
    ::listen(ls, 1);
    auto start = std::chrono::steady_clock::now();
    std::thread receiver([&] {
        int s = ::accept(ls, nullptr, nullptr);
        std::vector<u8> buf(BUFFER);
        u64 got = 0;
        // The end is recognised by byte count, not by end of stream: the client keeps its socket
        // open while it waits for the confirmation, so waiting for a close would block both sides.
        while (got < total) {
            ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            got += static_cast<u64>(n);
        }
        ::send(s, "c", 1, MSG_NOSIGNAL);
        ::close(s);
    });
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::vector<u8> data(BUFFER, 0);
    u64 sent = 0;
    while (sent < total) {
        size_t len = total - sent < BUFFER ? static_cast<size_t>(total - sent) : BUFFER;
        ssize_t n = ::send(c, data.data(), len, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<u64>(n);
    }
    // Waiting for one byte from the receiver corresponds to the scripts' confirm steps. Without it
    // the client would be done while data still sat in socket buffers.
    char confirm;
    ::recv(c, &confirm, 1, 0);
    ::close(c);
    receiver.join();
    ::close(ls);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return double(total) * 8 / s / 1e6;
}

}  // namespace

int main() {
    char home[] = "/tmp/bench_interp_XXXXXX";
    // mkdtemp replaces the X characters in place, hence a writable array.
    if (mkdtemp(home) == nullptr) return 1;
    setenv("ENDPOINT_HOME", home, 1);
    status_desc* s = status_create();
    status_set_location(s, STATUS_LOCATION_CLIENT);
    if (test_data_init(s) != TVN_RC_OKAY || correlators_init(script_correlator_owner_ops()) != TVN_RC_OKAY ||
        shared_ports_init() != TVN_RC_OKAY)
        return 1;
    status_destroy(s);
    const u64 total = u64(BUFFER) * BUFFERS;
    double bare = bare_rate(total);
    double interp = interpreter_rate(total);
    std::printf("bulk transfer of %llu bytes in %u-byte sends over loopback TCP\n",
                static_cast<unsigned long long>(total), BUFFER);
    std::printf("bare sockets: %.1f Mbit/s\n", bare);
    std::printf("interpreter:  %.1f Mbit/s\n", interp);
    if (interp > 0) std::printf("ratio interpreter/bare: %.3f\n", interp / bare);
    std::string cleanup = std::string("rm -rf ") + home;
    int rc = std::system(cleanup.c_str());
    // A failed interpreter run has the rate -1, so it prints no ratio and gives exit status 1, as
    // does a failed cleanup.
    return rc == 0 && interp > 0 ? 0 : 1;
}
