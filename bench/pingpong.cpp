// Bare-socket request-response: the baseline that a request-response pair of
// endpoints is measured against. The client sends a request of --request
// bytes, waits for the whole response of --response bytes, and counts one
// transaction; the server answers every whole request. Both use plain
// blocking calls (TCP with TCP_NODELAY), the least any endpoint can do per
// transaction. With --protocol udp each request and response is one datagram;
// a request whose response does not come within a second is sent again (and
// counted as a resend).
//
//   pingpong server [--protocol tcp|udp] [--bind ADDR] [--port N] [--request B] [--response B]
//   pingpong client --host ADDR [--protocol tcp|udp] [--port N] [--request B] [--response B]
//                   [--transactions N | --seconds S]
//
// The client prints "transactions=N seconds=S tps=R" (and "resends=N" over
// UDP). The server serves one client and ends when it disconnects (over UDP:
// after --idle seconds without a request), or after --idle seconds without one.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "socket_io.h"

namespace {

// Measures request-response exchanges per second between two processes, with parse() filling one
// options value and main choosing among four run functions by mode and protocol. The two sides do
// not negotiate sizes: --request and --response must be the same on both, because each side waits
// for exactly that many bytes over TCP and ignores datagrams of another length over UDP. A
// transaction count takes precedence over a duration, and zero in either field means that it was
// not given. Each run function opens and closes its own sockets and returns the exit status.
struct options {
    std::string mode;
    std::string host;
    std::string bind_address = "0.0.0.0";
    int port = 10200;
    long request = 100;
    long response = 100;
    long long transactions = 0;
    double seconds = 0;
    int idle = 60;
    bool udp = false;
};

// Returns the exit status for bad arguments, 2, so that main can pass it straight on; failures
// while running give 1.
int usage(const char* why) {
    std::fprintf(stderr,
                 "pingpong: %s\n"
                 "usage: pingpong server [--protocol tcp|udp] [--bind ADDR] [--port N] [--request B] [--response B]\n"
                 "                       [--idle S]\n"
                 "       pingpong client --host ADDR [--protocol tcp|udp] [--port N] [--request B] [--response B]\n"
                 "                       [--transactions N | --seconds S]\n",
                 why);
    return 2;
}

// Accepts a value only if the whole text is a decimal number within low and high. Empty text
// leaves end at the start, "80x" leaves it at the x, and a number too large for long long sets
// errno; all three are refused. On failure *out is left alone.
bool number(const char* text, long long low, long long high, long long* out) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
    *out = v;
    return true;
}

bool parse(int argc, char** argv, options* o, std::string* why) {
    if (argc < 2) {
        *why = "name a mode: server or client";
        return false;
    }
    o->mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // Every option takes a value, so arguments from argv[2] on are read in pairs and a lone
        // last one is an error, whatever its name.
        if (i + 1 >= argc) {
            *why = a + " needs a value";
            return false;
        }
        const char* v = argv[++i];
        long long n = 0;
        bool ok = true;
        // In the numeric branches the comma operator makes the assignment count as true, so ok
        // depends on number() alone. The protocol branch assigns udp for any text: "udp" sets it,
        // "tcp" clears it and passes the second comparison, and anything else clears it and fails.
        if (a == "--host") o->host = v;
        else if (a == "--bind") o->bind_address = v;
        else if (a == "--protocol") ok = (o->udp = std::string(v) == "udp") || std::string(v) == "tcp";
        else if (a == "--port") ok = number(v, 1, 65535, &n) && (o->port = static_cast<int>(n), true);
        else if (a == "--request") ok = number(v, 1, 1 << 24, &n) && (o->request = static_cast<long>(n), true);
        else if (a == "--response") ok = number(v, 1, 1 << 24, &n) && (o->response = static_cast<long>(n), true);
        else if (a == "--transactions") ok = number(v, 1, 1ll << 40, &n) && (o->transactions = n, true);
        else if (a == "--seconds") ok = number(v, 1, 3600, &n) && (o->seconds = static_cast<double>(n), true);
        else if (a == "--idle") ok = number(v, 1, 3600, &n) && (o->idle = static_cast<int>(n), true);
        else {
            *why = "unknown argument " + a;
            return false;
        }
        if (!ok) {
            *why = "bad value for " + a;
            return false;
        }
    }
    if (o->mode != "server" && o->mode != "client") {
        *why = "name a mode: server or client";
        return false;
    }
    if (o->mode == "client" && o->host.empty()) {
        *why = "client needs --host";
        return false;
    }
    // Both options have a minimum of 1, so zero in both means that neither was given.
    if (o->mode == "client" && o->transactions == 0 && o->seconds == 0) o->seconds = 5;
    return true;
}

// Without this, Nagle's algorithm may hold back a small last segment until earlier data is
// acknowledged, and together with delayed acknowledgements that would add waiting time to a
// transaction.
void no_delay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int run_server(const options& o) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets the server bind its port again soon after an earlier run, while old connections are
    // still in TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(o.port));
    if (listener < 0 || inet_pton(AF_INET, o.bind_address.c_str(), &a.sin_addr) != 1 ||
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0) {
        std::fprintf(stderr, "pingpong: cannot listen on %s:%d: %s\n", o.bind_address.c_str(), o.port,
                     std::strerror(errno));
        return 1;
    }
    std::printf("listening on %s:%d\n", o.bind_address.c_str(), o.port);
    // Output to a pipe or file is buffered in blocks, so without the flush a script waiting for
    // this line would not see it until the server ends.
    std::fflush(stdout);
    pollfd p{listener, POLLIN, 0};
    // accept has no timeout of its own, so poll supplies the idle limit, in milliseconds; the
    // largest --idle, 3600, gives 3600000, well within an int. Once a client is connected, this
    // limit no longer applies.
    if (poll(&p, 1, o.idle * 1000) != 1) {
        std::fprintf(stderr, "pingpong: no client within %d seconds\n", o.idle);
        close(listener);
        return 1;
    }
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // One client is served per run, so the listener can go as soon as that client is accepted.
    close(listener);
    if (fd < 0) return 1;
    no_delay(fd);
    std::vector<char> request(static_cast<size_t>(o.request)), response(static_cast<size_t>(o.response), 'r');
    long long served = 0;
    // A request counts once its whole response has been sent. The client's disconnect makes one of
    // the two calls fail, which is the normal end and still returns 0.
    while (bench_recv_all(fd, request.data(), request.size()) &&
           bench_send_all(fd, response.data(), response.size()))
        ++served;
    close(fd);
    std::printf("served=%lld\n", served);
    return 0;
}

int run_client(const options& o) {
    addrinfo hints{};
    // The server listens on IPv4 only, so other address families are left out of the lookup.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(o.host.c_str(), std::to_string(o.port).c_str(), &hints, &found) != 0 || !found) {
        std::fprintf(stderr, "pingpong: cannot resolve %s\n", o.host.c_str());
        return 1;
    }
    int fd = -1;
    // The server may still be starting: retry for a few seconds.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        // A new socket for each attempt, because the state of a socket after a failed connect is
        // unspecified. The deadline is tested after the attempt, so at least one is made.
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) == 0) break;
        if (fd >= 0) close(fd);
        fd = -1;
        if (std::chrono::steady_clock::now() >= give_up) break;
        usleep(50000);
    }
    // The address is needed by every retry and can be freed only after the loop.
    freeaddrinfo(found);
    if (fd < 0) {
        std::fprintf(stderr, "pingpong: cannot connect to %s:%d\n", o.host.c_str(), o.port);
        return 1;
    }
    no_delay(fd);
    std::vector<char> request(static_cast<size_t>(o.request), 'q'), response(static_cast<size_t>(o.response));
    using clock = std::chrono::steady_clock;
    // Starts after the connection is up, which keeps connecting and retrying out of the rate.
    const auto start = clock::now();
    const auto end = start + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(o.seconds));
    long long done = 0;
    bool ok = true;
    for (;;) {
        // Tested between transactions only: one that is under way at the deadline is finished and
        // counted. With a transaction count, the end time is not looked at.
        if (o.transactions > 0 ? done >= o.transactions : clock::now() >= end) break;
        if (!bench_send_all(fd, request.data(), request.size()) ||
            !bench_recv_all(fd, response.data(), response.size())) {
            ok = false;
            break;
        }
        ++done;
    }
    // The measured time, not --seconds, is the divisor, because the last transaction can run past
    // the deadline.
    const double seconds = std::chrono::duration<double>(clock::now() - start).count();
    close(fd);
    if (!ok) {
        std::fprintf(stderr, "pingpong: the server went away after %lld transactions\n", done);
        return 1;
    }
    std::printf("transactions=%lld seconds=%.3f tps=%.1f\n", done, seconds, seconds > 0 ? done / seconds : 0.0);
    return 0;
}

// Over UDP a request or response larger than a datagram cannot be sent.
constexpr long UDP_LARGEST = 65507;

int run_udp_server(const options& o) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(o.port));
    if (fd < 0 || inet_pton(AF_INET, o.bind_address.c_str(), &a.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::fprintf(stderr, "pingpong: cannot bind %s:%d: %s\n", o.bind_address.c_str(), o.port,
                     std::strerror(errno));
        return 1;
    }
    std::printf("bound to %s:%d\n", o.bind_address.c_str(), o.port);
    std::fflush(stdout);
    // The buffer holds the largest datagram, not just o.request bytes. With a 100-byte buffer, a
    // 200-byte datagram would be cut to 100 and pass for a valid request.
    std::vector<char> request(static_cast<size_t>(UDP_LARGEST)), response(static_cast<size_t>(o.response), 'r');
    long long served = 0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // UDP has no disconnect, so a quiet period is what ends the server. Any arriving datagram
        // starts the wait afresh, even one of the wrong length.
        if (poll(&p, 1, o.idle * 1000) != 1) break;
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        ssize_t n = recvfrom(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        // A receive error, -1, is skipped here too, since o.request is at least 1.
        if (n != o.request) continue;
        // Each response goes to the address its request came from. Repeated requests are answered
        // and counted as well, so served can exceed the client's transactions.
        if (sendto(fd, response.data(), response.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length) ==
            static_cast<ssize_t>(response.size()))
            ++served;
    }
    close(fd);
    std::printf("served=%lld\n", served);
    return 0;
}

int run_udp_client(const options& o) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(o.port));
    // Connecting a UDP socket sends nothing. It fixes the peer, so that send and recv need no
    // address and datagrams from elsewhere are not delivered. inet_pton takes numeric addresses
    // only, so unlike the TCP client this one does not resolve host names.
    if (fd < 0 || inet_pton(AF_INET, o.host.c_str(), &to.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        std::fprintf(stderr, "pingpong: cannot reach %s:%d\n", o.host.c_str(), o.port);
        return 1;
    }
    std::vector<char> request(static_cast<size_t>(o.request), 'q'), response(static_cast<size_t>(UDP_LARGEST));
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto end = start + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(o.seconds));
    long long done = 0, resends = 0, silent = 0;
    while (o.transactions > 0 ? done < o.transactions : clock::now() < end) {
        if (send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
            // A refused datagram (the server not bound yet) comes back as an error: wait a little.
            usleep(10000);
        }
        pollfd p{fd, POLLIN, 0};
        // Only a datagram of exactly the response length completes the transaction; a timeout, a
        // receive error or another length falls through and the request is repeated.
        if (poll(&p, 1, 1000) == 1 && recv(fd, response.data(), response.size(), 0) == o.response) {
            ++done;
            silent = 0;
            continue;
        }
        ++resends;
        // silent counts failures in a row, resends the total: nine failures, a response and nine
        // more failures leave silent at 9 and resends at 18, and the client carries on.
        if (++silent >= 10) {
            std::fprintf(stderr, "pingpong: no response for 10 s after %lld transactions\n", done);
            close(fd);
            return 1;
        }
    }
    const double seconds = std::chrono::duration<double>(clock::now() - start).count();
    close(fd);
    std::printf("transactions=%lld seconds=%.3f tps=%.1f resends=%lld\n", done, seconds,
                seconds > 0 ? done / seconds : 0.0, resends);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    std::string why;
    if (!parse(argc, argv, &o, &why)) return usage(why.c_str());
    // Checked here and not in parse(), because --request may come before --protocol and TCP allows
    // up to 16777216 bytes. The limit is the 65535 bytes of an IPv4 packet less 20 for its header
    // and 8 for the UDP header.
    if (o.udp && (o.request > UDP_LARGEST || o.response > UDP_LARGEST)) return usage("a UDP datagram holds at most 65507 bytes");
    if (o.udp) return o.mode == "server" ? run_udp_server(o) : run_udp_client(o);
    return o.mode == "server" ? run_server(o) : run_client(o);
}
