// A hostile host for the soak benchmark: for a given time it wears at one
// endpoint's control port from one or more local source addresses, round
// after round, the way a careless or malicious peer on the network could:
//
//   replay      the saved fuzz inputs of the decoders that a connection to the
//               port reaches, each sent on a connection of its own, which is
//               then read until the endpoint closes it
//   silent      connections that send nothing, more than the endpoint keeps
//               for one address, held for the round
//   hand-offs   presetups that ask for the E2 hand-off of an older E1, more
//               than the endpoint grants one address; the hand-off ports
//               granted are left at the end of the round as an E1 that gives
//               up leaves them (connected to and closed)
//   endless     repeated queries and stops that never send their last record,
//               then fall silent for the round; and runs of repeated queries
//               longer than the endpoint keeps answers for
//
// Every wait is bounded. At the end it prints one line of key=value figures.
//
//   hostile_host --target ADDR --from ADDR[,ADDR...] --seconds N --corpus DIR
//                [--port N] [--round S]
//
// DIR is the folder of the saved fuzz inputs (tests/fuzz). The first --from
// address replays, the second holds the silent connections, the third does
// the rest (with fewer addresses, they take turns).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/identity.h"

namespace {

using bytes = std::vector<unsigned char>;
using clock_type = std::chrono::steady_clock;

constexpr unsigned char COMMAND_PRESETUP_E1 = 1;
constexpr unsigned char COMMAND_PRESETUP_E2 = 2;
constexpr unsigned char COMMAND_PRESETUP_REPLY = 3;
constexpr unsigned char COMMAND_ERROR_REPLY = 5;
constexpr unsigned char COMMAND_STOP_MORE = 35;
constexpr unsigned char COMMAND_QUERYRUN_MORE = 36;

// Per round and source address: a little over what the endpoint keeps for
// one address (128 waiting connections, 32 hand-offs).
constexpr int SILENT_PER_SOURCE = 150;
constexpr int HANDOFFS_PER_SOURCE = 40;
constexpr int ENDLESS_PER_SOURCE = 10;
constexpr int ENDLESS_RECORDS = 100;
constexpr int OVERLONG_RECORDS = 20000;  // more answers (8 bytes each) than one run may hold
constexpr int REPLAYS_AT_ONCE = 8;
constexpr int CONNECT_TIMEOUT_MS = 3000;
constexpr int READ_TIMEOUT_MS = 3000;

struct options {
    std::string target;
    std::vector<std::string> sources;
    int port = 10115;
    int seconds = 600;
    int round_s = 30;
    std::string corpus;
};

// One saved input: the bytes a peer sends.
struct replay_input {
    bytes data;
};

struct figures {
    std::atomic<long> replayed{0}, replay_answered{0}, replay_not_connected{0};
    std::atomic<long> silent_opened{0}, silent_closed_at_once{0}, silent_not_connected{0};
    std::atomic<long> handoffs_granted{0}, handoffs_refused{0}, handoffs_other{0}, handoffs_left{0};
    std::atomic<long> endless_held{0}, endless_closed{0};
    std::atomic<long> overlong_runs{0}, overlong_closed_unanswered{0};
    std::atomic<long> rounds{0};
};

figures g_figures;

// A connection from `source` to the target; -1 when none is made in time.
int connect_from(const std::string& source, const std::string& target, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<unsigned short>(port));
    inet_pton(AF_INET, target.c_str(), &remote.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (poll(&p, 1, CONNECT_TIMEOUT_MS) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
        error != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const unsigned char* data, size_t size, int timeout_ms) {
    size_t sent = 0;
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (sent < size) {
        ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
        pollfd p{fd, POLLOUT, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return false;
        if ((p.revents & (POLLERR | POLLHUP)) != 0) return false;
    }
    return true;
}

// What arrives until the endpoint ends the connection or timeout_ms pass.
// *ended says whether it ended.
bytes read_until_end(int fd, int timeout_ms, bool* ended) {
    bytes out;
    *ended = false;
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return out;
        unsigned char chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
            *ended = true;
            return out;
        }
        out.insert(out.end(), chunk, chunk + n);
    }
}

bytes record(unsigned char code, const bytes& payload) {
    bytes out{0, 0, code};
    out.insert(out.end(), payload.begin(), payload.end());
    out[0] = static_cast<unsigned char>(out.size() >> 8);
    out[1] = static_cast<unsigned char>(out.size());
    return out;
}

void put_string(bytes& out, const std::string& text) {
    const size_t field = text.size() + 3;
    out.push_back(static_cast<unsigned char>(field >> 8));
    out.push_back(static_cast<unsigned char>(field));
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

// A presetup as an E1 of version 21 sends it to E2, without requirements.
bytes old_e1_presetup(unsigned char code) {
    bytes payload = {3, 1, 21, 2, 0, 0};
    payload.insert(payload.end(), IDENTITY_SIGNATURES[1], IDENTITY_SIGNATURES[1] + 4);
    put_string(payload, IDENTITY_TEXT);
    payload.insert(payload.end(), {0, 2});
    return record(code, payload);
}

// A repeated query or stop for a run that no pair has.
bytes run_record(unsigned char code) {
    bytes payload;
    put_string(payload, "VORTELIA.MAGIC_ID.999999.DEADBEEF");
    return record(code, payload);
}

// The saved inputs of the harnesses whose bytes a peer of the port sends,
// each with the number of leading bytes that only steer its harness.
std::vector<replay_input> load_corpus(const std::string& root) {
    struct source {
        const char* harness;
        size_t skip;
    };
    const source sources[] = {
        {"dispatcher", 1}, {"presetup", 0}, {"run_control", 2}, {"setup_records", 2}, {"report_forwarding", 0},
    };
    std::vector<replay_input> inputs;
    for (const source& s : sources) {
        for (const char* kind : {"corpus", "regression"}) {
            const std::filesystem::path dir = std::filesystem::path(root) / kind / s.harness;
            std::error_code error;
            if (!std::filesystem::is_directory(dir, error)) continue;
            for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
                if (!entry.is_regular_file()) continue;
                std::ifstream in(entry.path(), std::ios::binary);
                bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                if (data.size() <= s.skip) continue;
                inputs.push_back({bytes(data.begin() + static_cast<long>(s.skip), data.end())});
            }
        }
    }
    return inputs;
}

// The hand-off ports named by the presetup replies among the records: E2's
// reply holds versions and kinds, then its port text as a string field at
// offset 9 (the control port itself when it grants no hand-off).
std::vector<int> handoff_ports(const options& o, const bytes& records) {
    std::vector<int> ports;
    for (size_t at = 0; at + 3 <= records.size();) {
        const size_t length = (size_t{records[at]} << 8) | records[at + 1];
        if (length < 3 || at + length > records.size()) break;
        if (records[at + 2] == COMMAND_PRESETUP_REPLY && length > 11) {
            const size_t field = (size_t{records[at + 9]} << 8) | records[at + 10];
            if (field >= 3 && 9 + field <= length) {
                const std::string port(records.begin() + static_cast<long>(at + 11),
                                       records.begin() + static_cast<long>(at + 9 + field - 1));
                const int number = std::atoi(port.c_str());
                if (number > 0 && number <= 0xFFFF && number != o.port) ports.push_back(number);
            }
        }
        at += length;
    }
    return ports;
}

// Leaves each hand-off port as an older E1 that gives up: connects and closes.
void leave_handoffs(const options& o, const std::string& source, const std::vector<int>& ports) {
    for (int port : ports) {
        int fd = connect_from(source, o.target, port);
        if (fd < 0) continue;
        ++g_figures.handoffs_left;
        close(fd);
    }
}

// Sends the inputs in turn from `source` until the deadline, a few at once.
void replay_until(const options& o, const std::string& source, const std::vector<replay_input>& inputs,
                  clock_type::time_point deadline) {
    if (inputs.empty()) return;
    static std::atomic<size_t> position{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < REPLAYS_AT_ONCE; ++w) {
        workers.emplace_back([&] {
            while (clock_type::now() < deadline) {
                const size_t i = position++ % inputs.size();
                int fd = connect_from(source, o.target, o.port);
                if (fd < 0) {
                    ++g_figures.replay_not_connected;
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
                (void)send_all(fd, inputs[i].data.data(), inputs[i].data.size(), READ_TIMEOUT_MS);
                shutdown(fd, SHUT_WR);
                bool ended = false;
                const bytes answers = read_until_end(fd, READ_TIMEOUT_MS, &ended);
                close(fd);
                if (!answers.empty()) ++g_figures.replay_answered;
                // An input that asked for a hand-off leaves it as the older
                // E1 that gives up would: the holding is the other parts' job.
                leave_handoffs(o, source, handoff_ports(o, answers));
                ++g_figures.replayed;
            }
        });
    }
    for (std::thread& t : workers) t.join();
}

// Connections that send nothing; the endpoint closes those over its cap at
// once. The open ones are added to *held.
void open_silent(const options& o, const std::string& source, std::vector<int>* held) {
    std::vector<int> opened;
    for (int i = 0; i < SILENT_PER_SOURCE; ++i) {
        int fd = connect_from(source, o.target, o.port);
        if (fd < 0) {
            ++g_figures.silent_not_connected;
            continue;
        }
        ++g_figures.silent_opened;
        // Half of them send the first byte of a record and no more.
        if (i % 2 == 1) {
            const unsigned char half[1] = {0};
            (void)send_all(fd, half, 1, READ_TIMEOUT_MS);
        }
        opened.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    for (int fd : opened) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) == 1) {
            ++g_figures.silent_closed_at_once;
            close(fd);
        } else {
            held->push_back(fd);
        }
    }
}

// Asks for hand-offs; the ports granted are added to *ports.
void ask_handoffs(const options& o, const std::string& source, std::vector<int>* ports) {
    const bytes presetups[] = {old_e1_presetup(COMMAND_PRESETUP_E2), old_e1_presetup(COMMAND_PRESETUP_E1)};
    for (int i = 0; i < HANDOFFS_PER_SOURCE; ++i) {
        int fd = connect_from(source, o.target, o.port);
        if (fd < 0) {
            ++g_figures.handoffs_other;
            continue;
        }
        const bytes& request = presetups[i % 2];
        bool ended = false;
        bytes reply = send_all(fd, request.data(), request.size(), READ_TIMEOUT_MS)
                          ? read_until_end(fd, 5000, &ended)
                          : bytes{};
        close(fd);
        if (reply.size() > 2 && reply[2] == COMMAND_PRESETUP_REPLY) {
            ++g_figures.handoffs_granted;
            const std::vector<int> granted = handoff_ports(o, reply);
            ports->insert(ports->end(), granted.begin(), granted.end());
        } else if (reply.size() > 2 && reply[2] == COMMAND_ERROR_REPLY) {
            ++g_figures.handoffs_refused;
        } else {
            ++g_figures.handoffs_other;
        }
    }
}

// Repeated commands without their last record; the open connections are
// added to *held.
void open_endless(const options& o, const std::string& source, std::vector<int>* held) {
    for (int i = 0; i < ENDLESS_PER_SOURCE; ++i) {
        int fd = connect_from(source, o.target, o.port);
        if (fd < 0) continue;
        const bool queries = i % 2 == 0;
        const bytes one = run_record(queries ? COMMAND_QUERYRUN_MORE : COMMAND_STOP_MORE);
        bytes run;
        for (int r = 0; r < (queries ? ENDLESS_RECORDS : 1); ++r) run.insert(run.end(), one.begin(), one.end());
        if (!send_all(fd, run.data(), run.size(), READ_TIMEOUT_MS)) {
            close(fd);
            continue;
        }
        held->push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    std::vector<int> open;
    for (int fd : *held) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) == 1) {
            ++g_figures.endless_closed;
            close(fd);
        } else {
            ++g_figures.endless_held;
            open.push_back(fd);
        }
    }
    *held = open;
}

// A run of repeated queries longer than the endpoint keeps answers for: the
// endpoint is to close it without an answer.
void send_overlong(const options& o, const std::string& source) {
    int fd = connect_from(source, o.target, o.port);
    if (fd < 0) return;
    ++g_figures.overlong_runs;
    const bytes one = run_record(COMMAND_QUERYRUN_MORE);
    bytes run;
    for (int r = 0; r < OVERLONG_RECORDS; ++r) run.insert(run.end(), one.begin(), one.end());
    (void)send_all(fd, run.data(), run.size(), 20000);
    bool ended = false;
    if (read_until_end(fd, 20000, &ended).empty() && ended) ++g_figures.overlong_closed_unanswered;
    close(fd);
}

// Each source address has its part, so that one part does not only meet the
// cap that another part of the same address filled: the first replays the
// inputs, the second holds silent connections, the third asks for hand-offs
// and sends the endless and overlong runs (fewer addresses take several parts).
void one_round(const options& o, const std::vector<replay_input>& inputs, clock_type::time_point round_end) {
    // What is held lives until shortly before the round's end.
    const auto release_at = round_end - std::chrono::seconds(3);
    auto source_of = [&](size_t part) -> const std::string& { return o.sources[part % o.sources.size()]; };
    std::thread replayer([&] { replay_until(o, source_of(0), inputs, release_at); });
    std::thread silent_holder([&] {
        std::vector<int> silent;
        open_silent(o, source_of(1), &silent);
        std::this_thread::sleep_until(release_at);
        for (int fd : silent) close(fd);
    });
    std::thread asker([&] {
        std::vector<int> endless, ports;
        ask_handoffs(o, source_of(2), &ports);
        open_endless(o, source_of(2), &endless);
        send_overlong(o, source_of(2));
        std::this_thread::sleep_until(release_at);
        for (int fd : endless) close(fd);
        leave_handoffs(o, source_of(2), ports);
    });
    asker.join();
    silent_holder.join();
    replayer.join();
    ++g_figures.rounds;
    std::this_thread::sleep_until(round_end);
}

bool parse(int argc, char** argv, options* o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--target") {
            o->target = value;
        } else if (key == "--from") {
            size_t at = 0;
            while (at <= value.size()) {
                size_t comma = value.find(',', at);
                if (comma == std::string::npos) comma = value.size();
                if (comma > at) o->sources.push_back(value.substr(at, comma - at));
                at = comma + 1;
            }
        } else if (key == "--port") {
            o->port = std::atoi(value.c_str());
        } else if (key == "--seconds") {
            o->seconds = std::atoi(value.c_str());
        } else if (key == "--round") {
            o->round_s = std::atoi(value.c_str());
        } else if (key == "--corpus") {
            o->corpus = value;
        } else {
            return false;
        }
    }
    return !o->target.empty() && !o->sources.empty() && o->seconds > 0 && o->round_s >= 10 && o->port > 0 &&
           o->port <= 0xFFFF;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (!parse(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: hostile_host --target ADDR --from ADDR[,ADDR...] --seconds N --corpus DIR [--port N] "
                     "[--round S (10 or more)]\n");
        return 2;
    }
    const std::vector<replay_input> inputs = load_corpus(o.corpus);
    const auto end = clock_type::now() + std::chrono::seconds(o.seconds);
    while (clock_type::now() + std::chrono::seconds(10) < end) {
        const auto round_end = std::min(end, clock_type::now() + std::chrono::seconds(o.round_s));
        one_round(o, inputs, round_end);
    }
    const figures& f = g_figures;
    std::printf(
        "hostile: rounds=%ld corpus_inputs=%zu replayed=%ld replay_answered=%ld replay_not_connected=%ld "
        "silent_opened=%ld silent_closed_at_once=%ld silent_not_connected=%ld handoffs_granted=%ld "
        "handoffs_refused=%ld handoffs_other=%ld handoffs_left=%ld endless_held=%ld endless_closed=%ld "
        "overlong_runs=%ld overlong_closed_unanswered=%ld\n",
        f.rounds.load(), inputs.size(), f.replayed.load(), f.replay_answered.load(), f.replay_not_connected.load(),
        f.silent_opened.load(), f.silent_closed_at_once.load(), f.silent_not_connected.load(),
        f.handoffs_granted.load(), f.handoffs_refused.load(), f.handoffs_other.load(), f.handoffs_left.load(),
        f.endless_held.load(), f.endless_closed.load(), f.overlong_runs.load(), f.overlong_closed_unanswered.load());
    return 0;
}
