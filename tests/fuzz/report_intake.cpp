// Fuzz harness: the test console's report intake, the part of testconsole
// that takes the reports endpoints send to its report port. The console's
// own source is built into this harness (its main renamed), so the intake runs
// exactly as the tool runs it: a listener, report connections, the answers,
// the readers of timing, final and error reports, and the JSON it prints.
//
// Input: byte 0 picks the console version (bit 0: 71, else 40) and the
// protocol (bit 1: a datagram protocol, else TCP); the rest is what one
// report connection carries. A second connection then brings a final report,
// which ends the intake unless a final or error report of the input did.
// Promises: the console answers with REPLY_OK and nothing else; the intake
// ends with a final or error report and counts it; the JSON
// it prints carries no raw control characters, whatever texts an error
// report's status holds.
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <thread>

#define main testconsole_main
#include "tools/testconsole/testconsole.cpp"
#undef main

#include "common/foundation_samples.h"
#include "endpoint/record_builder.h"
#include "support/fuzz_support.h"

// The console's names live in an unnamed namespace of its file, or in one of
// its own once it has a header.
namespace testconsole {}
using namespace testconsole;

namespace {

// A final report: the 20-byte head, the whole-test time, the CPU trailer.
fuzz::bytes final_report(u8 code) {
    record_builder b(code);
    b.u8_(1).raw(std::string(16, '\x07').data(), 16).u32_(1234).u16_(8).u8_(1).u8_(2).u32_(55);
    return b.build();
}

int listen_any(u16* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

int connect_loopback(u16 port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Sends bytes on a connection of its own, closes the sending side and
// returns what the console answered until it closed (nothing when the
// console no longer listens).
fuzz::bytes deliver(u16 port, const u8* data, size_t size) {
    int fd = connect_loopback(port);
    if (fd < 0) return {};
    fuzz::bytes answers;
    std::thread reader([&] { answers = fuzz::drain(fd, 5000); });
    fuzz::send_all(fd, data, size);
    ::shutdown(fd, SHUT_WR);
    reader.join();
    ::close(fd);
    return answers;
}

void check_answers(const fuzz::bytes& answers) {
    FUZZ_REQUIRE(answers.size() % 3 == 0, "the console answers a report with three bytes");
    for (size_t i = 0; i < answers.size(); i += 3)
        FUZZ_REQUIRE(answers[i] == 0 && answers[i + 1] == 3 && answers[i + 2] == REPLY_OK, "the console answers REPLY_OK");
}

}  // namespace

void fuzz_init() { fuzz::init_endpoint_process(); }

std::vector<fuzz::bytes> fuzz_seeds() {
    // Two timing records of a TCP pair for a console of level 56 or more
    // (each with an empty extended block), a final report, an error report.
    record_builder timing(10);
    timing.u8_(0).raw(std::string(16, '\x07').data(), 16);
    for (u32 i = 0; i < 2; ++i) timing.u32_(100 + i).u32_(5000).u32_(5000).u32_(1).u32_(100).u16_(2);
    record_builder error(5);
    error.u8_(2).raw(std::string(16, '\x07').data(), 16).u16_(2);
    fuzz::bytes error_report = error.build();
    samples::append(error_report, samples::status_wire_form());
    marshal_put_u16(static_cast<u32>(error_report.size()), error_report.data());
    fuzz::bytes tcp{1};
    samples::append(tcp, timing.build());
    samples::append(tcp, final_report(17));
    samples::append(tcp, error_report);
    fuzz::bytes datagram{3};
    samples::append(datagram, timing.build());
    return {tcp, datagram};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 1 << 16) return 0;
    fuzz::quiet_alarm quiet;
    options o;
    o.console_version = (data[0] & 1) != 0 ? 71 : 40;
    o.protocol = (data[0] & 2) != 0 ? 5 : 2;
    o.timeout_s = 5;
    u16 port = 0;
    int listener = listen_any(&port);
    FUZZ_REQUIRE(listener >= 0, "the console's report port opens");
    result r;
    fuzz::bytes answers;
    fuzz::bytes last_answers;
    std::thread endpoint([&] {
        answers = deliver(port, data + 1, size - 1);
        const fuzz::bytes last = final_report(11);
        last_answers = deliver(port, last.data(), last.size());
    });
    take_reports(o, listener, r, 1);
    // A final report in the input already ended the intake: the terminating
    // connection is then refused, not left waiting.
    ::close(listener);
    endpoint.join();
    check_answers(answers);
    check_answers(last_answers);

    std::ostringstream json;
    std::streambuf* out = std::cout.rdbuf(json.rdbuf());
    print(r, true);
    std::cout.rdbuf(out);
    const std::string text = json.str();
    for (size_t i = 0; i + 1 < text.size(); ++i)
        FUZZ_REQUIRE(static_cast<unsigned char>(text[i]) >= 0x20, "the JSON carries no raw control characters");

    const step* reports = nullptr;
    for (const step& st : r.steps)
        if (st.name == "reports") reports = &st;
    FUZZ_REQUIRE(reports != nullptr, "the intake says what it took");
    long long finals = -1, errors = 0;
    for (const auto& [k, v] : reports->fields) {
        if (k == "final_reports") finals = std::stoll(v.text);
        if (k == "error_reports" || k == "e2_partner_closed") errors += std::stoll(v.text);
    }
    if (finals + errors < 1) std::printf("%s", text.c_str());
    FUZZ_REQUIRE(finals + errors >= 1, "the intake ends with a final or error report and counts it");
    return 0;
}
